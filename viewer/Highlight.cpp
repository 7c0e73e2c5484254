#include "Highlight.h"

#include <cstddef>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define FRAMORA_HIGHLIGHT_AVX2 1
#endif

namespace {

// For each (red, green) the largest blue that still leaves the pixel dark,
// or -1 when none does. It is derived from the very expression the raster's
// Intensity uses, so the result is identical, at one table look-up a pixel.
struct DarkLimit {
    short maxBlue[256 * 256];
    DarkLimit() {
        for (int r = 0; r < 256; ++r) {
            for (int g = 0; g < 256; ++g) {
                int limit = -1;
                for (int b = 0; b < 256; ++b) {
                    const double v = 0.3 * static_cast<double>(r) + 0.59 * static_cast<double>(g) +
                                     0.11 * static_cast<double>(b);
                    if (static_cast<int>(v) > 50) break;
                    limit = b;
                }
                maxBlue[r * 256 + g] = static_cast<short>(limit);
            }
        }
    }
};

const DarkLimit& Limits() {
    static const DarkLimit limits;
    return limits;
}

void HighlightByTable(unsigned char* p, size_t count) {
    const short* maxBlue = Limits().maxBlue;
    for (size_t i = 0; i < count; ++i, p += 3) {
        const unsigned char gb = (p[2] <= maxBlue[p[0] * 256 + p[1]]) ? 0 : 255;
        p[0] = 255;
        p[1] = gb;
        p[2] = gb;
    }
}

#ifdef FRAMORA_HIGHLIGHT_AVX2
// The table walk costs about 1 ns a pixel, seven times a memcpy of the frame.
// 32 pixels at a time instead: in integers, 30 R + 59 G + 11 B < 5100 is the
// same test as the truncated double luminance <= 50 for every colour except
// some whose sum is exactly 5100, where the double's rounding decides; a
// group holding such a pixel is left to the table (checked over all 2^24
// colours).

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

// Rewrites whole 32-pixel blocks from the start; stops before the first block
// holding a pixel whose sum is 5100. Returns the number of pixels done.
__attribute__((target("avx2"))) size_t HighlightBlocks(unsigned char* p, size_t count) {
    __m256i gather[3][3], scatter[3], red[3];
    for (int s = 0; s < 3; ++s) {
        for (int c = 0; c < 3; ++c) gather[c][s] = InBothLanes(kShuffles.gather[c][s]);
        scatter[s] = InBothLanes(kShuffles.scatter[s]);
        red[s] = InBothLanes(kShuffles.red[s]);
    }
    const __m256i weightRG = _mm256_set1_epi16(59 << 8 | 30);  // byte pairs (30, 59)
    const __m256i weightB = _mm256_set1_epi16(11);
    const __m256i limit = _mm256_set1_epi16(5100);
    const __m256i belowLimit = _mm256_set1_epi16(5099);
    const __m256i zero = _mm256_setzero_si256();
    size_t done = 0;
    for (; done + 32 <= count; done += 32, p += 96) {
        const __m256i part[3] = {LoadLanes(p, p + 48), LoadLanes(p + 16, p + 64), LoadLanes(p + 32, p + 80)};
        __m256i channel[3];
        for (int c = 0; c < 3; ++c)
            channel[c] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(part[0], gather[c][0]),
                                                         _mm256_shuffle_epi8(part[1], gather[c][1])),
                                         _mm256_shuffle_epi8(part[2], gather[c][2]));
        // Sums fit in 16 bits: at most 100 * 255.
        const __m256i sumLo =
            _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpacklo_epi8(channel[0], channel[1]), weightRG),
                             _mm256_mullo_epi16(_mm256_unpacklo_epi8(channel[2], zero), weightB));
        const __m256i sumHi =
            _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_unpackhi_epi8(channel[0], channel[1]), weightRG),
                             _mm256_mullo_epi16(_mm256_unpackhi_epi8(channel[2], zero), weightB));
        const __m256i tie = _mm256_or_si256(_mm256_cmpeq_epi16(sumLo, limit), _mm256_cmpeq_epi16(sumHi, limit));
        if (!_mm256_testz_si256(tie, tie)) break;
        const __m256i light = _mm256_packs_epi16(_mm256_cmpgt_epi16(sumLo, belowLimit),
                                                 _mm256_cmpgt_epi16(sumHi, belowLimit));
        for (int s = 0; s < 3; ++s) {
            const __m256i out = _mm256_or_si256(_mm256_shuffle_epi8(light, scatter[s]), red[s]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * s), _mm256_castsi256_si128(out));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 48 + 16 * s), _mm256_extracti128_si256(out, 1));
        }
    }
    return done;
}
#endif

}  // namespace

void HighlightDarkPixels(VideoClass image) {
    unsigned char* p = image.PixelData();
    if (!p || image.Width() <= 0 || image.Height() <= 0) return;
    size_t count = static_cast<size_t>(image.Width()) * static_cast<size_t>(image.Height());
#ifdef FRAMORA_HIGHLIGHT_AVX2
    if (__builtin_cpu_supports("avx2")) {
        while (count > 0) {
            const size_t fast = HighlightBlocks(p, count);
            p += 3 * fast;
            count -= fast;
            // The block that stopped the fast path (or the tail) by table.
            const size_t slow = count < 32 ? count : 32;
            HighlightByTable(p, slow);
            p += 3 * slow;
            count -= slow;
        }
        return;
    }
#endif
    HighlightByTable(p, count);
}
