#include "Highlight.h"

#include <cstddef>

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

}  // namespace

void HighlightDarkPixels(VideoClass image) {
    unsigned char* p = image.PixelData();
    if (!p || image.Width() <= 0 || image.Height() <= 0) return;
    const short* maxBlue = Limits().maxBlue;
    const size_t count = static_cast<size_t>(image.Width()) * static_cast<size_t>(image.Height());
    for (size_t i = 0; i < count; ++i, p += 3) {
        const unsigned char gb = (p[2] <= maxBlue[p[0] * 256 + p[1]]) ? 0 : 255;
        p[0] = 255;
        p[1] = gb;
        p[2] = gb;
    }
}
