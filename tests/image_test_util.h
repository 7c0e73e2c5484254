// ImageClass helpers shared by the raster and BMP tests.
#pragma once

#include "ImageClass.h"
#include "test_util.h"

// ImageClass has no destructor by design; tests release through this so the
// leak checker sees only real leaks.
class ScopedImage : public ImageClass {
public:
    using ImageClass::ImageClass;
    ~ScopedImage() { Release(); }
    ScopedImage(const ScopedImage&) = delete;
    ScopedImage& operator=(const ScopedImage&) = delete;
};

inline Bytes BufferOf(const ImageClass& img) {
    const unsigned char* p = img.PixelData();
    if (!p) return Bytes();
    return Bytes(p, p + static_cast<size_t>(img.Width()) * img.Height() * 3);
}
