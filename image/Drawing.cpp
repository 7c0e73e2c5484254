#include "ImageClass.h"

#include <cstdlib>
#include <utility>

void ImageClass::HorizontalSpan(int y, int x1, int x2, unsigned char r, unsigned char g, unsigned char b) {
    if (x1 > x2) std::swap(x1, x2);
    for (int x = x1; x <= x2; ++x) PutPixel(x, y, r, g, b);
}

// Ordered like HorizontalSpan, so a rectangle given top corner first still
// gets its sides.
void ImageClass::VerticalSpan(int x, int y1, int y2, unsigned char r, unsigned char g, unsigned char b) {
    if (y1 > y2) std::swap(y1, y2);
    for (int y = y1; y <= y2; ++y) PutPixel(x, y, r, g, b);
}

void ImageClass::DrawRectangle(int x1, int y1, int x2, int y2, unsigned char r, unsigned char g,
                               unsigned char b) {
    HorizontalSpan(y1, x1, x2, r, g, b);
    HorizontalSpan(y2, x1, x2, r, g, b);
    VerticalSpan(x1, y1, y2, r, g, b);
    VerticalSpan(x2, y1, y2, r, g, b);
}

// Steps along the longer axis and takes the other coordinate from the line's
// equation. Slope and intercept are kept as float; the coordinate is then
// evaluated wholly in double and truncated toward zero. Pixel choices on
// half-way points depend on exactly this arithmetic (evaluating x * m + c in
// float instead moves some of them), so keep it as it is.
void ImageClass::DrawLine(int x1, int y1, int x2, int y2, unsigned char r, unsigned char g, unsigned char b) {
    const int dx = x2 - x1;
    const int dy = y2 - y1;
    int x = x1;
    int y = y1;
    PutPixel(x, y, r, g, b);

    if (std::abs(dx) > std::abs(dy)) {
        const float m = static_cast<float>(dy) / static_cast<float>(dx);
        const float c = y1 - x1 * m;
        const int step = dx >= 0 ? 1 : -1;
        while (x != x2) {
            x += step;
            y = static_cast<int>(static_cast<double>(x) * m + static_cast<double>(c) + 0.5);
            PutPixel(x, y, r, g, b);
        }
    } else {
        if (dy == 0) return;
        const float m = static_cast<float>(dx) / static_cast<float>(dy);
        const float c = x1 - y1 * m;
        const int step = dy >= 0 ? 1 : -1;
        while (y != y2) {
            y += step;
            x = static_cast<int>(static_cast<double>(y) * m + static_cast<double>(c) + 0.5);
            PutPixel(x, y, r, g, b);
        }
    }
}
