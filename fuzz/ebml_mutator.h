// Structure-aware mutation of Matroska/WebM files for libFuzzer: the input
// is read as an EBML element tree (ebml_tree.h), one to a few edits are made
// where the block walker decides (element IDs; size vints: off by a little,
// unknown, over-long, huge; block headers: track number and its vint
// length, relative timestamp, flags and lacing bits with lace headers;
// Cluster Timestamp, TrackNumber, TimestampScale, CodecID, DocType,
// ContentEncoding elements added or edited; ReferenceBlock added or
// dropped; elements duplicated, dropped, swapped or moved), and the tree is
// written back with consistent sizes unless a size was the edit. Anything
// that is not an EBML tree falls back to byte-level mutation.
#pragma once

#include "mutator_rng.h"

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Mutates data[0, size) in place into at most maxSize bytes; returns the new
// size. The same seed and input give the same output.
size_t MutateEbml(uint8_t* data, size_t size, size_t maxSize, unsigned seed, ByteMutator bytes);

// Splices elements of b into a (in place of an element with the same ID, or
// into any master): writes at most maxOut bytes to out and returns how many
// (0 when nothing could be made).
size_t CrossOverEbml(const uint8_t* a, size_t sizeA, const uint8_t* b, size_t sizeB, uint8_t* out,
                     size_t maxOut, unsigned seed);

}  // namespace fuzz
