// libFuzzer target: arbitrary bytes as a Matroska/WebM file, through the
// toolkit layer (a few frames read by index) and the block walker
// (fuzz_entry.h). Mutations go through the EBML element tree
// (ebml_mutator.h).
#include "ebml_mutator.h"
#include "fuzz_entry.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
    return fuzz::MutateEbml(data, size, max_size, seed, LLVMFuzzerMutate);
}

extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1, const uint8_t* data2,
                                            size_t size2, uint8_t* out, size_t max_out_size,
                                            unsigned int seed) {
    return fuzz::CrossOverEbml(data1, size1, data2, size2, out, max_out_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::RunMkvInput(data, size);
    return 0;
}
