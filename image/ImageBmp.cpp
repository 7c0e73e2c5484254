#include "Bmp.h"
#include "ImageClass.h"

#include <cstdio>

int ImageClass::LoadBMP(const char* name) {
    Release();
    // Width and height change only when the picture is had: refused headers
    // and memory running out leave the previous size (and position and zoom),
    // without a buffer. The rows go from the file to the buffer without the
    // planes: the same samples, a third of the copying.
    const ImageClass previous = *this;
    int w = 0, h = 0;
    FILE* file = OpenBmpPixels(name, &w, &h);
    if (!file) return 0;
    ReleasePlanes();  // none are held after a load
    Allocate(w, h);
    if (!pixels) {
        std::fclose(file);
        std::printf("\nOut of memory.");
        *this = previous;
        return 0;
    }
    if (ReadBmpPixels(file, pixels)) {
        Release();
        *this = previous;
        return 0;
    }
    return 1;
}

int ImageClass::SaveBMP(const char* name) { return WriteBmp(name, pixels, width, height); }
