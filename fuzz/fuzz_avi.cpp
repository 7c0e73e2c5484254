// libFuzzer target: the toolkit layer opening arbitrary bytes as an AVI and
// reading a few of its frames by index. Built twice: fuzz_avi mutates
// through the RIFF tree (avi_mutator.h), fuzz_avi_bytes with libFuzzer's
// byte-level mutations only, to compare the two.
#include "fuzz_entry.h"

#ifndef FRAMORA_FUZZ_BYTES_ONLY
#include "avi_mutator.h"
#include "tree_mutator_entry.h"

FRAMORA_TREE_MUTATOR(fuzz::MutateAvi, fuzz::CrossOverAvi)
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::RunAviInput(data, size);
    return 0;
}
