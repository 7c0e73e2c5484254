#include "Bmp.h"
#include "ImageClass.h"

#include <cstdio>

int ImageClass::LoadBMP(const char* name) {
    Release();
    // Width and height change only when the read succeeds.
    if (ReadBmpPlanes(name, &width, &height)) return 0;
    Allocate(width, height);
    if (!pixels) {
        ReleasePlanes();
        std::printf("\nOut of memory.");
        return 0;
    }
    PlanesToImage(pixels);
    ReleasePlanes();
    return 1;
}

int ImageClass::SaveBMP(const char* name) { return WriteBmp(name, pixels, width, height); }
