// Bit and start-code reading shared by the key-frame scanner's codec parts
// (NAL units, for H.264 and HEVC, are nal_units.h's). Inline: they run on
// every chunk head read at open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace imtk {

// Exp-Golomb bit reader. Reading past the end gives zero bits and sets
// Overrun(): callers check it once, after the fields they need.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Overrun() const { return overrun_; }
    uint32_t Bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | Bit();
        return v;
    }
    uint32_t Bit() {
        if (pos_ >= size_ * 8) {
            overrun_ = true;
            return 0;
        }
        const uint32_t b = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
        ++pos_;
        return b;
    }
    // A code longer than 32 bits is no valid field: it counts as overrun.
    uint32_t Ue() {
        int zeros = 0;
        while (Bit() == 0) {
            if (overrun_ || ++zeros > 31) {
                overrun_ = true;
                return 0;
            }
        }
        if (zeros == 0) return 0;
        return ((1u << zeros) - 1) + Bits(zeros);
    }
    int64_t Se() {
        const int64_t k = Ue();
        return (k & 1) ? (k + 1) / 2 : -(k / 2);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool overrun_ = false;
};

// Position of the first 00 00 01 at or after `from` (at most n), or n.
// memchr finds the 01s: far faster than a compare per byte.
inline size_t FindStartCode(const uint8_t* d, size_t from, size_t n) {
    for (size_t k = from + 2; k < n;) {
        const void* hit = std::memchr(d + k, 1, n - k);
        if (!hit) return n;
        k = static_cast<size_t>(static_cast<const uint8_t*>(hit) - d);
        if (d[k - 1] == 0 && d[k - 2] == 0) return k - 2;
        ++k;
    }
    return n;
}

}  // namespace imtk
