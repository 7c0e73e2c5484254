// The mutators' randomness: libFuzzer hands each call a seed, and the same
// seed must give the same mutation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

// libFuzzer's contract (LLVMFuzzerMutate): mutates data[0, size) in place,
// never past max, and returns the new size.
using ByteMutator = size_t (*)(uint8_t* data, size_t size, size_t max);

class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t Next() {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n); n > 0.
    size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
    bool OneIn(size_t n) { return Below(n) == 0; }

private:
    uint64_t s_;
};

template <typename T, size_t N>
const T& Pick(Rng& rng, const T (&items)[N]) {
    return items[rng.Below(N)];
}

}  // namespace fuzz
