// libFuzzer target: the BMP reader on arbitrary file contents.
#include "fuzz_entry.h"

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The module reports every refusal with printf; libFuzzer writes to
    // stderr, so stdout can go.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::RunBmpInput(data, size);
    return 0;
}
