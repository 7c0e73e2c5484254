// Drawing primitives: which pixels each one writes.
#include "ImageClass.h"
#include "image_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <utility>

namespace {

using Pixel = std::pair<int, int>;
// Three different values, so swapped channels fail the checks, and none is 255, so a correctly
// drawn pixel cannot pass for the white background.
constexpr unsigned char kR = 10, kG = 20, kB = 30;

// Draws on a white 9 x 8 image (not square, so swapped axes show) and lists
// the pixels that changed; each must hold exactly the drawing colour.
std::set<Pixel> Drawn(const std::function<void(ImageClass&)>& draw) {
    ScopedImage img(9, 8);
    draw(img);
    std::set<Pixel> changed;
    for (int y = 0; y < img.Height(); ++y) {
        for (int x = 0; x < img.Width(); ++x) {
            unsigned char r, g, b;
            img.GetPixel(x, y, &r, &g, &b);
            // Only pure white counts as untouched. A pixel of any other colour goes into the set,
            // and the checks below report it if a channel is wrong.
            if (r == 255 && g == 255 && b == 255) continue;
            changed.insert({x, y});
            EXPECT_EQ(r, kR) << x << "," << y;
            EXPECT_EQ(g, kG) << x << "," << y;
            EXPECT_EQ(b, kB) << x << "," << y;
        }
    }
    return changed;
}

// Needs x1 <= x2 and y1 <= y2, since a loop with reversed ends adds nothing; the reversed
// rectangle cases therefore pass ordered corners here. The set merges the corners that rows and
// columns share: 1, 1, 4, 3 gives 8 + 6 - 4 = 10 pixels.
std::set<Pixel> Outline(int x1, int y1, int x2, int y2) {
    std::set<Pixel> p;
    for (int x = x1; x <= x2; ++x) p.insert({x, y1}), p.insert({x, y2});
    for (int y = y1; y <= y2; ++y) p.insert({x1, y}), p.insert({x2, y});
    return p;
}

TEST(DrawingTest, PrimitivesWriteExactlyTheirPixels) {
    struct Case {
        const char* what;
        std::function<void(ImageClass&)> draw;
        std::set<Pixel> expected;
    };
    // Expected pixels are sets, so their listing order does not matter. A line has one pixel per
    // step along its longer axis, the other coordinate rounded: from 0, 0 to 3, 1 the row is 0.33
    // at x = 1 and 0.67 at x = 2, hence 0 and 1. Spans include both ends; HorizontalSpan takes its
    // row first, VerticalSpan its column.
    const Case cases[] = {
        {"line x-major", [](ImageClass& i) { i.DrawLine(0, 0, 3, 1, kR, kG, kB); }, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
        {"line x-major reversed", [](ImageClass& i) { i.DrawLine(3, 1, 0, 0, kR, kG, kB); },
         {{3, 1}, {2, 1}, {1, 0}, {0, 0}}},
        {"diagonal goes y-major", [](ImageClass& i) { i.DrawLine(0, 0, 2, 2, kR, kG, kB); }, {{0, 0}, {1, 1}, {2, 2}}},
        {"single point", [](ImageClass& i) { i.DrawLine(5, 5, 5, 5, kR, kG, kB); }, {{5, 5}}},
        {"vertical line", [](ImageClass& i) { i.DrawLine(2, 0, 2, 3, kR, kG, kB); }, {{2, 0}, {2, 1}, {2, 2}, {2, 3}}},
        {"falling line", [](ImageClass& i) { i.DrawLine(0, 2, 5, 0, kR, kG, kB); },
         {{0, 2}, {1, 2}, {2, 1}, {3, 1}, {4, 0}, {5, 0}}},
        {"steep line leftwards", [](ImageClass& i) { i.DrawLine(4, 0, 1, 6, kR, kG, kB); },
         {{4, 0}, {4, 1}, {3, 2}, {3, 3}, {2, 4}, {2, 5}, {1, 6}}},
        // Exact half-way at x = 3 (y = 2.5): 3 * 0.8333333f + 0.5 evaluated in
        // double stays just below 3, so the pixel is (3, 2).
        {"half-way point", [](ImageClass& i) { i.DrawLine(0, 0, 6, 5, kR, kG, kB); },
         {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {5, 4}, {6, 5}}},
        {"horizontal span, ends reversed", [](ImageClass& i) { i.HorizontalSpan(4, 7, 2, kR, kG, kB); },
         {{2, 4}, {3, 4}, {4, 4}, {5, 4}, {6, 4}, {7, 4}}},
        {"vertical span", [](ImageClass& i) { i.VerticalSpan(6, 1, 3, kR, kG, kB); }, {{6, 1}, {6, 2}, {6, 3}}},
        {"vertical span, ends reversed", [](ImageClass& i) { i.VerticalSpan(6, 7, 5, kR, kG, kB); },
         {{6, 5}, {6, 6}, {6, 7}}},
        // Ten boundary pixels; the inner (2, 2) and (3, 2) stay white.
        {"rectangle", [](ImageClass& i) { i.DrawRectangle(1, 1, 4, 3, kR, kG, kB); }, Outline(1, 1, 4, 3)},
        {"rectangle from top-right corner", [](ImageClass& i) { i.DrawRectangle(4, 3, 1, 1, kR, kG, kB); },
         Outline(1, 1, 4, 3)},
        {"rectangle from top-left corner", [](ImageClass& i) { i.DrawRectangle(1, 3, 4, 1, kR, kG, kB); },
         Outline(1, 1, 4, 3)},
    };
    for (const Case& c : cases) {
        // Names the case in failures raised inside Drawn too, where the messages give only
        // coordinates.
        SCOPED_TRACE(c.what);
        // Set equality catches missing as well as extra pixels, and each case draws on its own new
        // image.
        EXPECT_EQ(Drawn(c.draw), c.expected);
    }
}

}  // namespace
