// The highlight pass against the raster's own luminance, pixel by pixel.
// The pass runs 32 pixels at a time in integers where the CPU allows; the
// colours whose integer sum is exactly on the threshold are where a fault
// would hide, so every colour is tried, in order and shuffled (a tie then
// sits at every position of a block), and on a size that leaves a tail.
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

// What the viewer's rule gives for the picture held in `source`.
std::vector<unsigned char> Expected(const ImageClass& source) {
    std::vector<unsigned char> out;
    out.reserve(static_cast<size_t>(source.Width()) * source.Height() * 3);
    for (int y = 0; y < source.Height(); ++y) {
        for (int x = 0; x < source.Width(); ++x) {
            const bool dark = static_cast<int>(source.Intensity(x, y)) <= 50;
            out.push_back(255);
            out.push_back(dark ? 0 : 255);
            out.push_back(dark ? 0 : 255);
        }
    }
    return out;
}

struct Case {
    const char* what;
    int width, height;
    bool shuffled;  // colours in a random order instead of counting up
};

TEST(HighlightTest, MatchesTruncatedLuminanceForEveryColour) {
    const Case cases[] = {
        {"all 2^24 colours in order", 4096, 4096, false},
        {"all 2^24 colours shuffled", 4096, 4096, true},
        {"47 x 33: a tail shorter than a block", 47, 33, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t count = static_cast<size_t>(c.width) * c.height;
        std::vector<uint32_t> colours(count);
        std::iota(colours.begin(), colours.end(), 0u);
        if (c.shuffled) std::shuffle(colours.begin(), colours.end(), std::mt19937(7));

        Frame source(c.width, c.height), frame(c.width, c.height);
        ASSERT_NE(frame.PixelData(), nullptr);
        unsigned char* p = source.PixelData();
        for (uint32_t rgb : colours) {
            *p++ = static_cast<unsigned char>(rgb >> 16);
            *p++ = static_cast<unsigned char>(rgb >> 8);
            *p++ = static_cast<unsigned char>(rgb);
        }
        source.CopyPixelsTo(frame);
        HighlightDarkPixels(frame);

        const std::vector<unsigned char> expected = Expected(source);
        const unsigned char* got = frame.PixelData();
        const auto diff = std::mismatch(expected.begin(), expected.end(), got);
        if (diff.first != expected.end()) {
            const size_t pixel = static_cast<size_t>(diff.first - expected.begin()) / 3;
            const unsigned char* in = source.PixelData() + pixel * 3;
            ADD_FAILURE() << "pixel " << pixel << " (" << int(in[0]) << ", " << int(in[1]) << ", " << int(in[2])
                          << ") highlighted wrongly";
        }
    }
}

}  // namespace
