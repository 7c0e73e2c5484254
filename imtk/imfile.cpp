// The toolkit's C entry points: thin wrappers over AviSource.
#include "imfile.h"

#include "avi_source.h"
#include "format_registry.h"

#include <cstring>
#include <new>

struct _imFile {
    std::unique_ptr<imtk::AviSource> source;
};

extern "C" {

imFile* imFileOpen(const char* file_name, int* error) {
    int dummy = 0;
    if (!error) error = &dummy;
    if (imtk::RegisteredAviFormats() == 0) {
        *error = IM_ERR_FORMAT;
        return nullptr;
    }
    std::unique_ptr<imtk::AviSource> source = imtk::AviSource::Open(file_name, error);
    if (!source) return nullptr;
    imFile* file = new (std::nothrow) _imFile;
    if (!file) {
        *error = IM_ERR_MEM;
        return nullptr;
    }
    file->source = std::move(source);
    *error = IM_ERR_NONE;
    return file;
}

void imFileGetInfo(imFile* file, char* format, char* compression, int* image_count) {
    if (format) std::strcpy(format, file ? "AVI" : "");
    if (compression) {
        compression[0] = '\0';
        if (file) {
            // The caller's field holds 13 characters and the NUL.
            std::strncat(compression, file->source->CompressionName().c_str(), 13);
        }
    }
    if (image_count) *image_count = file ? file->source->FrameCount() : 0;
}

int imFileReadImageInfo(imFile* file, int index, int* width, int* height, int* color_mode, int* data_type) {
    if (!file) return IM_ERR_ACCESS;
    int w = 0, h = 0, mode = 0;
    const int code = file->source->ReadInfo(index, &w, &h, &mode);
    if (code != IM_ERR_NONE) return code;
    if (width) *width = w;
    if (height) *height = h;
    if (color_mode) *color_mode = mode;
    if (data_type) *data_type = 0;
    return IM_ERR_NONE;
}

int imFileReadImageData(imFile* file, void* data, int convert2bitmap, int color_mode_flags) {
    if (!file) return IM_ERR_ACCESS;
    if (convert2bitmap) return IM_ERR_DATA;
    return file->source->ReadData(data, color_mode_flags);
}

void imFileGetPalette(imFile* file, long* palette, int* palette_count) {
    if (!file || !palette) {
        if (palette_count) *palette_count = 0;
        return;
    }
    int count = 0;
    file->source->Palette(palette, &count);
    if (palette_count) *palette_count = count;
}

void imFileClose(imFile* file) { delete file; }

}  // extern "C"
