// libFuzzer target: the toolkit layer opening arbitrary bytes as an AVI and
// reading a few of its frames by index. Built twice: fuzz_avi mutates
// through the RIFF tree (avi_mutator.h), fuzz_avi_bytes with libFuzzer's
// byte-level mutations only, to compare the two.
#include "fuzz_entry.h"

#ifndef FRAMORA_FUZZ_BYTES_ONLY
#include "avi_mutator.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    return fuzz::MutateAvi(data, size, max_size, seed, LLVMFuzzerMutate);
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1, const uint8_t* data2,
                                            size_t size2, uint8_t* out, size_t max_out_size,
                                            unsigned int seed) {
    return fuzz::CrossOverAvi(data1, size1, data2, size2, out, max_out_size, seed);
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::RunAviInput(data, size);
    return 0;
}
