#include "process_io.h"

#include <fstream>
#include <string>

long long ProcessBytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}
