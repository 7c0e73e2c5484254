// Sums of times and offsets read from a file: a crafted file can make any
// of them reach the ends of int64_t, where they stay instead of wrapping.
#pragma once

#include <cstdint>

namespace imtk {

inline int64_t SatAdd(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

inline int64_t SatSub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
    return r;
}

}  // namespace imtk
