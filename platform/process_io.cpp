/*
 * Adds an atomic count of reported bytes to the kernel's rchar figure.
 */
#include "process_io.h"

#include <atomic>
#include <fstream>
#include <string>

namespace {
std::atomic<long long> batchedBytes{0};
}

void CountBatchedBytesRead(long long bytes) { batchedBytes += bytes; }

long long ProcessBytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value + batchedBytes;
    // Reached when the file does not open or has no rchar line.
    return -1;
}
