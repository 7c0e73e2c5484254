// The text every program prints for --version: "NAME (Framora) X.Y".
#pragma once

#include <cstdio>

#ifndef FRAMORA_VERSION
#error "FRAMORA_VERSION comes from the project's version in CMakeLists.txt"
#endif

inline void PrintVersion(const char* program) { std::printf("%s (Framora) %s\n", program, FRAMORA_VERSION); }
