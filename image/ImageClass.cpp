#include "ImageClass.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// No GL state is set here: an image may live without a GL context (the frame
// tools, a global object built before the window). Draw sets the unpack
// alignment in the context it draws in.
ImageClass::ImageClass()
    : positionX(0), positionY(0), zoomX(1.0f), zoomY(1.0f), pixels(nullptr), width(0), height(0) {}

ImageClass::ImageClass(int w, int h) : pixels(nullptr) {
    Allocate(w, h);
    positionX = 0;
    positionY = 0;
    zoomX = 1.0f;
    zoomY = 1.0f;
}

void ImageClass::Allocate(int w, int h) {
    width = w;
    height = h;
    positionX = 0;
    positionY = 0;
    zoomX = 1.0f;
    zoomY = 1.0f;
    pixels = nullptr;
    // Offsets are computed in int: refuse what they cannot address.
    if (w > 0 && h > 0 && static_cast<int64_t>(w) * h <= INT32_MAX / 3) {
        const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
        pixels = static_cast<unsigned char*>(std::malloc(bytes));
        if (pixels) std::memset(pixels, 255, bytes);
    }
}

void ImageClass::Release() {
    if (pixels) {
        std::free(pixels);
        pixels = nullptr;
    }
}

void ImageClass::SetPosition(int x, int y) {
    positionX = x;
    positionY = y;
}

void ImageClass::SetZoomX(float zoom) { zoomX = zoom; }
void ImageClass::SetZoomY(float zoom) { zoomY = zoom; }

void ImageClass::PutPixel(int x, int y, unsigned char r, unsigned char g, unsigned char b) {
    unsigned char* p = pixels + (y * width + x) * 3;
    p[0] = r;
    p[1] = g;
    p[2] = b;
}

void ImageClass::GetPixel(int x, int y, unsigned char* r, unsigned char* g, unsigned char* b) const {
    const unsigned char* p = pixels + (y * width + x) * 3;
    *r = p[0];
    *g = p[1];
    *b = p[2];
}

double ImageClass::Intensity(int x, int y) const {
    const unsigned char* p = pixels + (y * width + x) * 3;
    return 0.3 * static_cast<double>(p[0]) + 0.59 * static_cast<double>(p[1]) +
           0.11 * static_cast<double>(p[2]);
}

void ImageClass::FillWhite() {
    if (pixels) std::memset(pixels, 255, static_cast<size_t>(Width()) * Height() * 3);
}

void ImageClass::CopyPixelsTo(ImageClass& target) const {
    std::memcpy(target.PixelData(), pixels, static_cast<size_t>(width) * height * 3);
}
