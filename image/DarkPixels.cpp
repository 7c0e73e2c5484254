#include "DarkPixels.h"

#include <memory>
#include <mutex>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define FRAMORA_DARK_AVX2 1
#endif

namespace {

constexpr int kNoneDark = -1;
constexpr int kAllDark = 255;

int ClampThreshold(int threshold) {
    return threshold < kNoneDark ? kNoneDark : threshold > kAllDark ? kAllDark : threshold;
}

// The reference rule, written as ImageClass::Intensity writes it.
bool IsDark(int r, int g, int b, int threshold) {
    const double v =
        0.3 * static_cast<double>(r) + 0.59 * static_cast<double>(g) + 0.11 * static_cast<double>(b);
    return static_cast<int>(v) <= threshold;
}

// For each (red, green) the largest blue that still leaves the pixel dark, or
// -1 when none does: one look-up a pixel gives the double rule's answer. The
// luminance never falls as blue grows (each step of the sum rounds
// monotonically), so the limit is found from the integer estimate
// 30 R + 59 G + 11 B < 100 (threshold + 1) by stepping with the rule itself.
struct DarkLimit {
    short maxBlue[256 * 256];
    explicit DarkLimit(int threshold) {
        const int limit = 100 * (threshold + 1);
        for (int r = 0; r < 256; ++r) {
            for (int g = 0; g < 256; ++g) {
                const int room = limit - 1 - 30 * r - 59 * g;
                int b = room < 0 ? -1 : room / 11 > 255 ? 255 : room / 11;
                while (b < 255 && IsDark(r, g, b + 1, threshold)) ++b;
                while (b >= 0 && !IsDark(r, g, b, threshold)) --b;
                maxBlue[r * 256 + g] = static_cast<short>(b);
            }
        }
    }
};

// Built on first use, one per threshold (128 KiB each, about a millisecond).
const short* MaxBlue(int threshold) {
    static std::once_flag built[kAllDark - kNoneDark + 1];
    static std::unique_ptr<DarkLimit> tables[kAllDark - kNoneDark + 1];
    const int slot = threshold - kNoneDark;
    std::call_once(built[slot], [&] { tables[slot] = std::make_unique<DarkLimit>(threshold); });
    return tables[slot]->maxBlue;
}

void HighlightByTable(unsigned char* p, size_t count, const short* maxBlue) {
    for (size_t i = 0; i < count; ++i, p += 3) {
        const unsigned char gb = (p[2] <= maxBlue[p[0] * 256 + p[1]]) ? 0 : 255;
        p[0] = 255;
        p[1] = gb;
        p[2] = gb;
    }
}

void CountByTable(const unsigned char* p, size_t count, const short* maxBlue, DarkCount* total) {
    uint64_t dark = 0, sum = 0;
    for (size_t i = 0; i < count; ++i, p += 3) {
        dark += p[2] <= maxBlue[p[0] * 256 + p[1]];
        sum += 30u * p[0] + 59u * p[1] + 11u * p[2];
    }
    total->dark += dark;
    total->weightedSum += sum;
}

#ifdef FRAMORA_DARK_AVX2
// The table walk costs about 1 ns a pixel, seven times a memcpy of the frame.
// 32 pixels at a time instead: the integer sum S = 30 R + 59 G + 11 B is
// 100 x the luminance up to rounding far below 0.01, so with
// L = 100 (threshold + 1), S < L means dark and S > L light for certain; only
// S == L is decided by the double's rounding, and a block holding such a
// pixel is left to the table (checked over all 2^24 colours).

// pshufb indices for one 16-pixel (48-byte) group, loaded as three 16-byte
// parts: gather[c][s] pulls channel c of the pixels found in part s, scatter[s]
// places the green/blue result of each pixel into part s, red[s] marks the
// red bytes of part s (always 255).
struct Shuffles {
    unsigned char gather[3][3][16];
    unsigned char scatter[3][16];
    unsigned char red[3][16];
};

constexpr Shuffles MakeShuffles() {
    Shuffles m{};
    for (int c = 0; c < 3; ++c)
        for (int s = 0; s < 3; ++s)
            for (int i = 0; i < 16; ++i) {
                const int at = 3 * i + c - 16 * s;
                m.gather[c][s][i] = (at >= 0 && at < 16) ? static_cast<unsigned char>(at) : 0x80;
            }
    for (int s = 0; s < 3; ++s)
        for (int j = 0; j < 16; ++j) {
            const int at = 16 * s + j;
            m.scatter[s][j] = at % 3 == 0 ? 0x80 : static_cast<unsigned char>(at / 3);
            m.red[s][j] = at % 3 == 0 ? 0xFF : 0;
        }
    return m;
}

constexpr Shuffles kShuffles = MakeShuffles();

__attribute__((target("avx2"))) __m256i InBothLanes(const unsigned char* m) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m)));
}

// Lane 0 works on one 16-pixel group, lane 1 on the next.
__attribute__((target("avx2"))) __m256i LoadLanes(const unsigned char* lo, const unsigned char* hi) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
}

// One 32-pixel block, classified. sumLo/sumHi hold S of the pixels in 16-bit
// lanes (at most 25500); light has 0xFF for each light pixel, 0 for a dark
// one, in an order the scatter shuffles undo.
struct Block {
    __m256i sumLo, sumHi, light;
};

// Hands whole 32-pixel blocks from the start to sink.Take(p, block), and
// stops before the first block holding a pixel with S == L. Returns the
// number of pixels done. Both uses go through here, so they cannot disagree.
template <class Byte, class Sink>
__attribute__((target("avx2"))) size_t ClassifyBlocks(Byte* p, size_t count, int threshold, Sink& sink) {
    __m256i gather[3][3];
    for (int s = 0; s < 3; ++s)
        for (int c = 0; c < 3; ++c) gather[c][s] = InBothLanes(kShuffles.gather[c][s]);
    const __m256i weightRG = _mm256_set1_epi16(59 << 8 | 30);  // byte pairs (30, 59)
    const __m256i weightB = _mm256_set1_epi16(11);
    const short tieSum = static_cast<short>(100 * (threshold + 1));  // at most 25600
    const __m256i tie = _mm256_set1_epi16(tieSum);
    const __m256i belowTie = _mm256_set1_epi16(static_cast<short>(tieSum - 1));
    const __m256i zero = _mm256_setzero_si256();
    size_t done = 0;
    for (; done + 32 <= count; done += 32, p += 96) {
        const __m256i part[3] = {LoadLanes(p, p + 48), LoadLanes(p + 16, p + 64), LoadLanes(p + 32, p + 80)};
        __m256i channel[3];
        for (int c = 0; c < 3; ++c)
            channel[c] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(part[0], gather[c][0]),
                                                         _mm256_shuffle_epi8(part[1], gather[c][1])),
                                         _mm256_shuffle_epi8(part[2], gather[c][2]));
        Block block;
        block.sumLo =
            _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(channel[0], channel[1]), weightRG),
                             _mm256_mullo_epi16(_mm256_unpacklo_epi8(channel[2], zero), weightB));
        block.sumHi =
            _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(channel[0], channel[1]), weightRG),
                             _mm256_mullo_epi16(_mm256_unpackhi_epi8(channel[2], zero), weightB));
        const __m256i ties =
            _mm256_or_si256(_mm256_cmpeq_epi16(block.sumLo, tie), _mm256_cmpeq_epi16(block.sumHi, tie));
        if (!_mm256_testz_si256(ties, ties)) break;
        block.light = _mm256_packs_epi16(_mm256_cmpgt_epi16(block.sumLo, belowTie),
                                         _mm256_cmpgt_epi16(block.sumHi, belowTie));
        sink.Take(p, block);
    }
    return done;
}

class HighlightSink {
public:
    __attribute__((target("avx2"))) HighlightSink() {
        for (int s = 0; s < 3; ++s) {
            scatter[s] = InBothLanes(kShuffles.scatter[s]);
            red[s] = InBothLanes(kShuffles.red[s]);
        }
    }
    // The pixels are rewritten where they were read.
    __attribute__((target("avx2"))) void Take(unsigned char* p, const Block& block) {
        for (int s = 0; s < 3; ++s) {
            const __m256i out = _mm256_or_si256(_mm256_shuffle_epi8(block.light, scatter[s]), red[s]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * s), _mm256_castsi256_si128(out));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 48 + 16 * s), _mm256_extracti128_si256(out, 1));
        }
    }

private:
    __m256i scatter[3], red[3];
};

class CountSink {
public:
    __attribute__((target("avx2"))) CountSink() : ones(_mm256_set1_epi16(1)), sums(_mm256_setzero_si256()) {}
    __attribute__((target("avx2"))) void Take(const unsigned char*, const Block& block) {
        light += static_cast<uint64_t>(__builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(block.light))));
        // Eight 32-bit lanes gain at most 4 x 25500 a block: flushed long
        // before they could overflow.
        sums = _mm256_add_epi32(sums, _mm256_add_epi32(_mm256_madd_epi16(block.sumLo, ones),
                                                       _mm256_madd_epi16(block.sumHi, ones)));
        if (++blocks == kFlushEvery) Flush();
    }
    // Adds what the blocks so far hold to total; `pixels` is how many they were.
    __attribute__((target("avx2"))) void AddTo(DarkCount* total, size_t pixels) {
        Flush();
        total->dark += pixels - light;
        total->weightedSum += sum;
        light = 0;
        sum = 0;
    }

private:
    static constexpr int kFlushEvery = 1 << 14;
    __attribute__((target("avx2"))) void Flush() {
        alignas(32) uint32_t lanes[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sums);
        for (uint32_t v : lanes) sum += v;
        sums = _mm256_setzero_si256();
        blocks = 0;
    }
    __m256i ones, sums;
    int blocks = 0;
    uint64_t light = 0;
    uint64_t sum = 0;
};

bool HaveAvx2() { return __builtin_cpu_supports("avx2"); }
#endif

}  // namespace

void HighlightDark(unsigned char* rgb, size_t count, int threshold) {
    if (!rgb) return;
    threshold = ClampThreshold(threshold);
    const short* maxBlue = MaxBlue(threshold);
#ifdef FRAMORA_DARK_AVX2
    if (HaveAvx2()) {
        HighlightSink sink;
        while (count > 0) {
            const size_t fast = ClassifyBlocks(rgb, count, threshold, sink);
            rgb += 3 * fast;
            count -= fast;
            // The block that stopped the fast path (or the tail) by table.
            const size_t slow = count < 32 ? count : 32;
            HighlightByTable(rgb, slow, maxBlue);
            rgb += 3 * slow;
            count -= slow;
        }
        return;
    }
#endif
    HighlightByTable(rgb, count, maxBlue);
}

DarkCount CountDark(const unsigned char* rgb, size_t count, int threshold) {
    DarkCount total{0, 0};
    if (!rgb) return total;
    threshold = ClampThreshold(threshold);
    const short* maxBlue = MaxBlue(threshold);
#ifdef FRAMORA_DARK_AVX2
    if (HaveAvx2()) {
        CountSink sink;
        while (count > 0) {
            const size_t fast = ClassifyBlocks(rgb, count, threshold, sink);
            sink.AddTo(&total, fast);
            rgb += 3 * fast;
            count -= fast;
            const size_t slow = count < 32 ? count : 32;
            CountByTable(rgb, slow, maxBlue, &total);
            rgb += 3 * slow;
            count -= slow;
        }
        return total;
    }
#endif
    CountByTable(rgb, count, maxBlue, &total);
    return total;
}
