// The toolkit's C entry points (everything imfile.h declares): format
// registration, thin wrappers over VideoSource, palette expansion and colour
// space names.
//
// C callers cannot catch C++ exceptions, so none leaves this file: each entry
// point turns std::bad_alloc into IM_ERR_MEM and anything else into
// IM_ERR_ACCESS. A file whose reader threw part way may hold half-updated
// state, so it only reports IM_ERR_ACCESS from then on, until it is closed.
#include "imfile.h"
#include "error_codes.h"
#include "failure_reason.h"

#include "video_source.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
#include <libavutil/log.h>
}

// The reader's codes are handed on as they stand.
constexpr bool SameCode(imtk::ErrorCode inner, imErrorCodes outer) { return int(inner) == int(outer); }
static_assert(SameCode(imtk::IM_ERR_NONE, IM_ERR_NONE) && SameCode(imtk::IM_ERR_OPEN, IM_ERR_OPEN) &&
                  SameCode(imtk::IM_ERR_ACCESS, IM_ERR_ACCESS) && SameCode(imtk::IM_ERR_FORMAT, IM_ERR_FORMAT) &&
                  SameCode(imtk::IM_ERR_DATA, IM_ERR_DATA) && SameCode(imtk::IM_ERR_COMPRESS, IM_ERR_COMPRESS) &&
                  SameCode(imtk::IM_ERR_MEM, IM_ERR_MEM),
              "the reader's error codes are the public header's");

struct _imFile {
    std::unique_ptr<imtk::VideoSource> source;
    bool broken = false;
};

namespace {

// The containers registered so far, as ContainerSet bits.
std::atomic<unsigned> registered{0};

void Register(unsigned container) {
    // The library's own log goes to stderr; keep it quiet so a damaged file
    // does not flood the console. FRAMORA_AV_LOG=1 turns it back on.
    if (registered.fetch_or(container) == 0 && !std::getenv("FRAMORA_AV_LOG")) av_log_set_level(AV_LOG_QUIET);
}

// Runs fn, which returns a toolkit code, and maps what it throws to a code.
template <typename Fn>
int Guarded(imFile* file, Fn fn) noexcept {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        if (file) file->broken = true;
        return IM_ERR_MEM;
    } catch (...) {
        if (file) file->broken = true;
        return IM_ERR_ACCESS;
    }
}

bool Usable(const imFile* file) { return file && !file->broken; }

}  // namespace

extern "C" {

void imFormatAVI(void) { Register(imtk::kReadsAvi); }

void imFormatMP4(void) { Register(imtk::kReadsMp4); }

void imFormatMKV(void) { Register(imtk::kReadsMatroska); }

const char* imLastFailure(void) { return imtk::FailureText().c_str(); }

imFile* imFileOpen(const char* file_name, int* error) {
    imtk::ClearFailure();
    int dummy = 0;
    if (!error) error = &dummy;
    const unsigned containers = registered.load();
    if (containers == 0) {
        *error = IM_ERR_FORMAT;
        return nullptr;
    }
    imFile* file = nullptr;
    *error = Guarded(nullptr, [&] {
        int code = IM_ERR_NONE;
        std::unique_ptr<imtk::VideoSource> source = imtk::VideoSource::Open(file_name, containers, &code);
        if (!source) return code != IM_ERR_NONE ? code : IM_ERR_ACCESS;
        file = new _imFile;
        file->source = std::move(source);
        return static_cast<int>(IM_ERR_NONE);
    });
    return file;
}

imFile* imFileOpenSibling(imFile* file, int* error) {
    int dummy = 0;
    if (!error) error = &dummy;
    if (!Usable(file)) {
        *error = IM_ERR_ACCESS;
        return nullptr;
    }
    imFile* sibling = nullptr;
    // A failure here leaves `file` as it was: nothing of it is changed.
    *error = Guarded(nullptr, [&] {
        int code = IM_ERR_NONE;
        std::unique_ptr<imtk::VideoSource> source = file->source->Sibling(&code);
        if (!source) return code != IM_ERR_NONE ? code : IM_ERR_ACCESS;
        sibling = new _imFile;
        sibling->source = std::move(source);
        return static_cast<int>(IM_ERR_NONE);
    });
    return sibling;
}

void imFileGetInfo(imFile* file, char* format, char* compression, int* image_count) {
    if (format) std::strcpy(format, Usable(file) ? file->source->FormatName() : "");
    if (compression) {
        compression[0] = '\0';
        if (Usable(file)) {
            // The caller's field holds 13 characters and the NUL.
            std::strncat(compression, file->source->CompressionName().c_str(), 13);
        }
    }
    if (image_count) *image_count = Usable(file) ? file->source->FrameCount() : 0;
}

int imFileReadImageInfo(imFile* file, int index, int* width, int* height, int* color_mode, int* data_type) {
    imtk::ClearFailure();
    if (!Usable(file)) return IM_ERR_ACCESS;
    int w = 0, h = 0, mode = 0;
    const int code = Guarded(file, [&] { return file->source->ReadInfo(index, &w, &h, &mode); });
    if (code != IM_ERR_NONE) return code;
    if (width) *width = w;
    if (height) *height = h;
    if (color_mode) *color_mode = mode;
    if (data_type) *data_type = 0;
    return IM_ERR_NONE;
}

int imFileReadImageData(imFile* file, void* data, int convert2bitmap, int color_mode_flags) {
    if (!Usable(file)) return IM_ERR_ACCESS;
    if (convert2bitmap) return IM_ERR_DATA;
    return Guarded(file, [&] { return file->source->ReadData(data, color_mode_flags); });
}

int imFileGetKeyFrame(imFile* file, int index) {
    if (!Usable(file)) return -1;
    int key = -1;
    if (Guarded(file, [&] {
            key = file->source->KeyFrame(index);
            return static_cast<int>(IM_ERR_NONE);
        }) != IM_ERR_NONE)
        return -1;
    return key;
}

int imFileSetDecodeThreads(imFile* file, int threads) {
    if (!Usable(file)) return IM_ERR_ACCESS;
    if (threads < 0) return IM_ERR_DATA;
    return Guarded(file, [&] {
        // More threads than frames in flight only cost memory and start-up.
        file->source->SetDecodeThreads(threads < 16 ? threads : 16);
        return static_cast<int>(IM_ERR_NONE);
    });
}

long long imFileChunksDecoded(imFile* file) { return Usable(file) ? file->source->ChunksDecoded() : -1; }

void imFileGetPalette(imFile* file, uint32_t* palette, int* palette_count) {
    int count = 0;
    if (Usable(file) && palette) {
        if (Guarded(file, [&] {
                file->source->Palette(palette, &count);
                return static_cast<int>(IM_ERR_NONE);
            }) != IM_ERR_NONE)
            count = 0;
    }
    if (palette_count) *palette_count = count;
}

int imFileGetStreamInfo(imFile* file, imStreamInfo* info) {
    if (!Usable(file) || !info) return IM_ERR_ACCESS;
    file->source->Facts(info);
    return IM_ERR_NONE;
}

int imFileGetFrameTime(imFile* file, int index, double* seconds) {
    if (!Usable(file) || !seconds) return IM_ERR_ACCESS;
    return file->source->FrameTime(index, seconds);
}

void imFileClose(imFile* file) { delete file; }

void imConvertMapToRGB(unsigned char* data, int count, int depth, int packed, const uint32_t* palette,
                       int palette_count) {
    if (!data || count <= 0 || depth != 3 || !packed || !palette) return;
    // In place: from the last pixel backwards, so no index is overwritten
    // before it is read.
    for (int i = count - 1; i >= 0; --i) {
        const int index = data[i];
        const uint32_t c = index < palette_count ? palette[index] : 0;
        unsigned char* out = data + static_cast<size_t>(i) * 3;
        out[0] = static_cast<unsigned char>((c >> 16) & 0xFF);
        out[1] = static_cast<unsigned char>((c >> 8) & 0xFF);
        out[2] = static_cast<unsigned char>(c & 0xFF);
    }
}

const char* imColorModeSpaceName(int color_mode) {
    static const char* const names[] = {"RGB",        "Map",        "Gray",       "Binary", "CMYK",
                                        "Y'CbCr",     "CIE L*a*b*", "CIE L*u*v*", "CIE XYZ"};
    const int space = imColorModeSpace(color_mode);
    return space < 9 ? names[space] : "";
}

int imFileCanDecode(imFile* file) {
    if (!Usable(file)) return -1;
    return file->source->Decodable() ? 1 : 0;
}

}  // extern "C"
