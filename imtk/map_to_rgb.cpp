#include "imfile.h"

void imConvertMapToRGB(unsigned char* data, int count, int depth, int packed, const long* palette,
                       int palette_count) {
    if (!data || count <= 0 || depth != 3 || !packed || !palette) return;
    // In place: from the last pixel backwards, so no index is overwritten
    // before it is read.
    for (int i = count - 1; i >= 0; --i) {
        const int index = data[i];
        const long c = index < palette_count ? palette[index] : 0;
        unsigned char* out = data + static_cast<long>(i) * 3;
        out[0] = static_cast<unsigned char>((c >> 16) & 0xFF);
        out[1] = static_cast<unsigned char>((c >> 8) & 0xFF);
        out[2] = static_cast<unsigned char>(c & 0xFF);
    }
}
