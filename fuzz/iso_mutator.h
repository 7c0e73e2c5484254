// Structure-aware mutation of MP4/MOV/3GP files for libFuzzer: the input is
// read as a box tree (iso_tree.h), one to a few edits are made where the
// sample table readers decide (box sizes and their 64-bit form, table entry
// counts and entries of stsz/stco/co64/stsc/stts/ctts/stss/elst, the
// fragment boxes tfhd/trun/tfdt, time scales and track ids, avcC/hvcC
// parameter sets, boxes duplicated, dropped, swapped or moved), and the
// tree is written back with consistent sizes unless a size was the edit.
// Chunk offsets (stco/co64) and fragment data offsets (trun) follow the
// data they pointed at when an edit moved it, most of the time. Anything
// that is not a box tree falls back to byte-level mutation.
#pragma once

#include "mutator_rng.h"

#include <cstddef>
#include <cstdint>

namespace fuzz {

// Mutates data[0, size) in place into at most maxSize bytes; returns the new
// size. The same seed and input give the same output.
size_t MutateIso(uint8_t* data, size_t size, size_t maxSize, unsigned seed, ByteMutator bytes);

// Splices boxes of b into a (in place of a box of the same type, or into
// any container): writes at most maxOut bytes to out and returns how many
// (0 when nothing could be made).
size_t CrossOverIso(const uint8_t* a, size_t sizeA, const uint8_t* b, size_t sizeB, uint8_t* out,
                    size_t maxOut, unsigned seed);

}  // namespace fuzz
