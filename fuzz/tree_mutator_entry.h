// libFuzzer's custom mutator and crossover entry points for a target whose
// mutations go through a format's tree: MUTATE(data, size, max_size, seed,
// byteMutator) and CROSS_OVER(data1, size1, data2, size2, out, max_out_size,
// seed), as the AVI, MP4 and Matroska mutators declare them.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

#define FRAMORA_TREE_MUTATOR(MUTATE, CROSS_OVER)                                                                  \
    extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {  \
        return MUTATE(data, size, max_size, seed, LLVMFuzzerMutate);                                              \
    }                                                                                                             \
    extern "C" size_t LLVMFuzzerCustomCrossOver(const uint8_t* data1, size_t size1, const uint8_t* data2,         \
                                                size_t size2, uint8_t* out, size_t max_out_size, unsigned int seed) { \
        return CROSS_OVER(data1, size1, data2, size2, out, max_out_size, seed);                                   \
    }
