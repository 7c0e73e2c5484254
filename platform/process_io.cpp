#include "process_io.h"

#include <atomic>
#include <fstream>
#include <string>

namespace {
std::atomic<long long> aioBytes{0};
}

void CountAioBytesRead(long long bytes) { aioBytes += bytes; }

long long ProcessBytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value + aioBytes;
    return -1;
}
