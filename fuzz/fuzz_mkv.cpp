// libFuzzer target: arbitrary bytes as a Matroska/WebM file, through the
// toolkit layer (a few frames read by index) and the block walker
// (fuzz_entry.h). Mutations go through the EBML element tree
// (ebml_mutator.h).
#include "ebml_mutator.h"
#include "fuzz_entry.h"
#include "tree_mutator_entry.h"

FRAMORA_TREE_MUTATOR(fuzz::MutateEbml, fuzz::CrossOverEbml)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::RunMkvInput(data, size);
    return 0;
}
