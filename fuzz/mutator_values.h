// New values for integer fields, shared by the mutators: values on the
// readers' bounds (signedness, 32-bit limits, small tables) and small steps
// from the old value. Big-endian loads and stores, as MP4 and Matroska
// store their numbers.
#pragma once

#include "mutator_rng.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

inline uint64_t FieldMask(int bytes) { return bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1; }

// Values on the MP4 and Matroska readers' bounds.
constexpr uint64_t kContainerValues[] = {0,          1,          2,          3,          4,
                                         7,          8,          15,         16,         31,
                                         32,         63,         64,         127,        128,
                                         255,        256,        1000,       1024,       4096,
                                         0x7FFF,     0x8000,     0xFFFF,     0x10000,    1000000,
                                         0x3FFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF,
                                         0x100000000ull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull};

// A new value for a field of `bytes` bytes (1 to 8) that held `old`: two
// times in seven one of `interesting`.
template <size_t N>
uint64_t NewFieldValue(Rng& rng, uint64_t old, int bytes, const uint64_t (&interesting)[N]) {
    uint64_t v;
    switch (rng.Below(7)) {
    case 0:
    case 1: v = Pick(rng, interesting); break;
    case 2: v = old + 1 + rng.Below(16); break;
    case 3: v = old - 1 - rng.Below(16); break;
    case 4: v = rng.OneIn(2) ? old * 2 + rng.Below(2) : old / 2; break;
    case 5: v = old ^ (1ull << rng.Below(8 * bytes)); break;
    default: v = rng.Next(); break;
    }
    // Small negative values, which a signed reading makes of huge ones.
    if (rng.OneIn(8)) v = -v;
    return v & FieldMask(bytes);
}

inline uint64_t NewFieldValue(Rng& rng, uint64_t old, int bytes) {
    return NewFieldValue(rng, old, bytes, kContainerValues);
}

inline uint64_t LoadBe(const std::vector<uint8_t>& d, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | d[at + i];
    return v;
}

inline void StoreBe(std::vector<uint8_t>* d, size_t at, int bytes, uint64_t v) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) (*d)[at + i] = uint8_t(v);
}

// Gives `bytes` (libFuzzer's byte mutator) room to grow d by up to `room`
// bytes and keeps what it made. It writes a byte even when it may not:
// never hand it an empty buffer.
inline bool MutateBytes(ByteMutator bytes, std::vector<uint8_t>* d, size_t room) {
    const size_t size = d->size();
    d->resize(size + std::min<size_t>(room, 64));
    if (d->empty() || !bytes) {
        d->resize(size);
        return false;
    }
    d->resize(bytes(d->data(), size, d->size()));
    return true;
}

}  // namespace fuzz
