// libFuzzer target: the toolkit layer opening arbitrary bytes as an AVI and
// reading its frames by index.
#include "fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::RunAviInput(data, size);
    return 0;
}
