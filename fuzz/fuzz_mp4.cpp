// libFuzzer target: arbitrary bytes as an MP4/MOV/3GP file, through the
// toolkit layer (a few frames read by index) and the box walker's sample
// tables (fuzz_entry.h). Mutations go through the box tree (iso_mutator.h).
#include "fuzz_entry.h"
#include "iso_mutator.h"
#include "tree_mutator_entry.h"

FRAMORA_TREE_MUTATOR(fuzz::MutateIso, fuzz::CrossOverIso)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::RunMp4Input(data, size);
    return 0;
}
