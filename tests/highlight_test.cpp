// The dark-pixel kernel (highlight and count) against the raster's own
// luminance, pixel by pixel. The kernel runs 32 pixels at a time in integers
// where the CPU allows; the colours whose integer sum 30 R + 59 G + 11 B is
// exactly 100 x (threshold + 1) are where a fault would hide, so every
// colour is tried at several thresholds, in order and shuffled (a tie then
// sits at every position of a block), and the colours around the tie at
// every threshold.
#include "DarkPixels.h"
#include "Highlight.h"
#include "VideoClass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

namespace {

struct Frame : VideoClass {
    Frame(int w, int h) { Allocate(w, h); }
    ~Frame() { Release(); }
};

std::vector<unsigned char> Pixels(const std::vector<uint32_t>& colours) {
    std::vector<unsigned char> out;
    out.reserve(colours.size() * 3);
    for (uint32_t rgb : colours) {
        out.push_back(static_cast<unsigned char>(rgb >> 16));
        out.push_back(static_cast<unsigned char>(rgb >> 8));
        out.push_back(static_cast<unsigned char>(rgb));
    }
    return out;
}

// The rule as the raster states it: Intensity of a one-pixel image.
double Luminance(uint32_t rgb) {
    static Frame pixel(1, 1);
    pixel.PutPixel(0, 0, static_cast<unsigned char>(rgb >> 16), static_cast<unsigned char>(rgb >> 8),
                   static_cast<unsigned char>(rgb));
    return pixel.Intensity(0, 0);
}

// Compares a highlighted buffer and a count with the rule for `colours`;
// luminance[i] is the rule's luminance of colours[i].
void ExpectMatchesRule(const std::vector<uint32_t>& colours, const std::vector<double>& luminance,
                       int threshold) {
    std::vector<unsigned char> pixels = Pixels(colours);
    const DarkCount count = CountDark(pixels.data(), colours.size(), threshold);
    HighlightDark(pixels.data(), colours.size(), threshold);

    uint64_t dark = 0;
    double sum = 0;
    for (size_t i = 0; i < colours.size(); ++i) {
        const bool isDark = static_cast<int>(luminance[i]) <= threshold;
        dark += isDark;
        sum += luminance[i];
        const unsigned char* got = &pixels[3 * i];
        if (got[0] != 255 || got[1] != (isDark ? 0 : 255) || got[2] != (isDark ? 0 : 255)) {
            ADD_FAILURE() << "threshold " << threshold << ": pixel " << i << " (colour 0x" << std::hex
                          << colours[i] << std::dec << ", luminance " << luminance[i] << ") highlighted as "
                          << int(got[0]) << ", " << int(got[1]) << ", " << int(got[2]);
            return;
        }
    }
    EXPECT_EQ(count.dark, dark) << "threshold " << threshold;
    // The exact integer sum / 100 against the rule's doubles summed in order,
    // which drifts by a few ulps of the total at most.
    EXPECT_NEAR(static_cast<double>(count.weightedSum) / 100.0, sum, 1e-12 * sum + 1e-9)
        << "threshold " << threshold;
}

std::vector<double> LuminanceOf(const std::vector<uint32_t>& colours) {
    std::vector<double> out(colours.size());
    for (size_t i = 0; i < colours.size(); ++i) out[i] = Luminance(colours[i]);
    return out;
}

TEST(DarkPixelsTest, EveryColourAtSeveralThresholds) {
    std::vector<uint32_t> colours(1u << 24);
    std::iota(colours.begin(), colours.end(), 0u);
    const std::vector<double> luminance = LuminanceOf(colours);
    for (int threshold : {0, 50, 127, 200, 255}) ExpectMatchesRule(colours, luminance, threshold);

    std::shuffle(colours.begin(), colours.end(), std::mt19937(7));
    std::vector<double> shuffled(colours.size());
    for (size_t i = 0; i < colours.size(); ++i) shuffled[i] = luminance[colours[i]];
    for (int threshold : {50, 200}) ExpectMatchesRule(colours, shuffled, threshold);
}

TEST(DarkPixelsTest, ColoursAroundTheTieAtEveryThreshold) {
    // Beyond 0..255 the threshold saturates: nothing dark below, all above.
    for (int threshold = -2; threshold <= 257; ++threshold) {
        const int tie = 100 * (threshold + 1);
        std::vector<uint32_t> colours;
        for (int r = 0; r < 256; ++r)
            for (int g = 0; g < 256; ++g) {
                // Blues whose sum 30 R + 59 G + 11 B lies within 1 of the tie.
                const int rest = tie - 30 * r - 59 * g;
                for (int b = std::max(0, (rest - 1 + 10) / 11); b <= 255 && 11 * b <= rest + 1; ++b)
                    if (11 * b >= rest - 1) colours.push_back(uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b));
            }
        // Black, white and greys too, so that no list is empty; a length
        // that is not a whole number of 32-pixel blocks leaves a tail.
        colours.insert(colours.end(), {0x000000u, 0xFFFFFFu, 0x323232u, 0x333333u, 0x7F7F7Fu});
        std::shuffle(colours.begin(), colours.end(), std::mt19937(threshold + 100));
        if (colours.size() % 32 == 0) colours.push_back(0x101010u);
        ExpectMatchesRule(colours, LuminanceOf(colours), threshold);
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(DarkPixelsTest, SaturatedThresholds) {
    std::vector<unsigned char> pixels = Pixels({0x000000u, 0xFFFFFFu, 0x010203u});
    EXPECT_EQ(CountDark(pixels.data(), 3, -1).dark, 0u);
    EXPECT_EQ(CountDark(pixels.data(), 3, 255).dark, 3u);
    EXPECT_EQ(CountDark(pixels.data(), 3, 1000).dark, 3u);
    EXPECT_EQ(CountDark(pixels.data(), 0, 50).dark, 0u);
}

TEST(HighlightTest, ViewerPassUsesFifty) {
    // 50.99 stays red, 51.0 turns white; on a 47 x 33 frame of random
    // colours (a tail shorter than a block), rewritten through the copy.
    Frame frame(47, 33);
    const size_t count = 47 * 33;
    std::vector<uint32_t> colours(count);
    std::mt19937 random(11);
    for (uint32_t& c : colours) c = random() & 0xFFFFFFu;
    colours[0] = 0x333333u;  // grey 51: exactly 51.0
    colours[1] = 0x323232u;  // grey 50
    colours[2] = 0x00540Du;  // 0.59 * 84 + 0.11 * 13 = 50.99
    std::vector<unsigned char> pixels = Pixels(colours);
    std::memcpy(frame.PixelData(), pixels.data(), pixels.size());
    HighlightDarkPixels(frame);
    for (size_t i = 0; i < count; ++i) {
        const bool dark = static_cast<int>(Luminance(colours[i])) <= 50;
        const unsigned char* got = frame.PixelData() + 3 * i;
        ASSERT_TRUE(got[0] == 255 && got[1] == (dark ? 0 : 255) && got[2] == (dark ? 0 : 255)) << "pixel " << i;
    }
    EXPECT_EQ(frame.PixelData()[1], 255);  // grey 51 is white
    EXPECT_EQ(frame.PixelData()[4], 0);    // grey 50 is red
    EXPECT_EQ(frame.PixelData()[7], 0);    // 50.99 is red
}

}  // namespace
