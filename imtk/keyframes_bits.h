// Bit, start-code and NAL unit reading shared by the key-frame scanner's
// codec parts (H.264 and HEVC frame their NAL units alike). Inline: they
// run on every chunk head read at open.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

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

// The payload of a NAL unit without its emulation-prevention bytes, at
// most `limit` bytes of it: header fields sit in the first bytes.
inline std::vector<uint8_t> Unescape(const uint8_t* p, size_t n, size_t limit) {
    std::vector<uint8_t> out;
    out.reserve(std::min(n, limit));
    int zeros = 0;
    for (size_t i = 0; i < n && out.size() < limit; ++i) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = (p[i] == 0) ? zeros + 1 : 0;
        out.push_back(p[i]);
    }
    return out;
}

// FNV-1a of a NAL unit: tells parameter sets apart without keeping their
// bytes. Never 0, which stands for "none".
inline uint64_t HashBytes(const uint8_t* p, size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h | 1;
}

// A valid parameter set (its id then in range) replaces the one at its id;
// a change bumps the version.
template <typename Set>
void Keep(Set* table, uint32_t id, const Set& set, uint32_t* version) {
    if (set.valid && !(table[id] == set)) {
        table[id] = set;
        ++*version;
    }
}

// Calls fn(nal, size) for each NAL unit of an Annex B packet, or of a
// length-prefixed one when lengthSize > 0.
template <typename Fn>
void ForEachNal(const uint8_t* d, size_t n, int lengthSize, Fn fn) {
    if (lengthSize > 0) {
        size_t i = 0;
        while (i + lengthSize <= n) {
            size_t len = 0;
            for (int k = 0; k < lengthSize; ++k) len = (len << 8) | d[i + k];
            i += lengthSize;
            if (len > n - i) len = n - i;
            if (len) fn(d + i, len);
            i += len;
        }
        return;
    }
    size_t s = FindStartCode(d, 0, n);
    while (s < n) {
        const size_t begin = s + 3;
        size_t next = FindStartCode(d, begin, n);
        size_t end = next;
        while (end > begin && d[end - 1] == 0) --end;  // trailing zeros of a 4-byte start code
        if (end > begin) fn(d + begin, end - begin);
        s = next;
    }
}

}  // namespace imtk
