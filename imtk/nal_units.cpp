/*
 * Strips emulation-prevention bytes from NAL units and hashes units, in two helpers that keep no
 * state.
 */
#include "nal_units.h"

#include <algorithm>

namespace imtk {

std::vector<uint8_t> Unescape(const uint8_t* p, size_t n, size_t limit) {
    std::vector<uint8_t> out;
    out.reserve(std::min(n, limit));
    int zeros = 0;
    for (size_t i = 0; i < n && out.size() < limit; ++i) {
        // The zero count restarts after a dropped 3, so 00 00 03 00 00 03 yields four zeros.
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = (p[i] == 0) ? zeros + 1 : 0;
        out.push_back(p[i]);
    }
    return out;
}

uint64_t HashBytes(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h | 1;
}

}  // namespace imtk
