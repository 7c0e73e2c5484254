// Structure-aware mutation of AVI files for libFuzzer: the input is read as
// a RIFF tree, one to a few edits are made where the reader's decisions
// are (header fields, index entries, stream chunks, codec headers inside
// them), and the tree is written back with consistent sizes unless a size
// itself was the edit. Anything else falls back to byte-level mutation.
#pragma once

#include "mutator_rng.h"

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Mutates data[0, size) in place into at most maxSize bytes; returns the new
// size. The same seed and input give the same output.
size_t MutateAvi(uint8_t* data, size_t size, size_t maxSize, unsigned seed, ByteMutator bytes);

// Grafts chunks or lists of b into a: writes at most maxOut bytes to out and
// returns how many (0 when nothing could be made).
size_t CrossOverAvi(const uint8_t* a, size_t sizeA, const uint8_t* b, size_t sizeB, uint8_t* out,
                    size_t maxOut, unsigned seed);

}  // namespace fuzz
