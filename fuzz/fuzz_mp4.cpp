// libFuzzer target: arbitrary bytes as an MP4/MOV/3GP file, through the
// toolkit layer (a few frames read by index) and the box walker's sample
// tables (fuzz_entry.h). Mutations go through the box tree (iso_mutator.h).
#include "fuzz_entry.h"
#include "iso_mutator.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    return fuzz::MutateIso(data, size, max_size, seed, LLVMFuzzerMutate);
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1, const uint8_t* data2,
                                            size_t size2, uint8_t* out, size_t max_out_size,
                                            unsigned int seed) {
    return fuzz::CrossOverIso(data1, size1, data2, size2, out, max_out_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::RunMp4Input(data, size);
    return 0;
}
