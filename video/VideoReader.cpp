#include "VideoReader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "VideoErrors.h"

std::string Seconds(double seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}

std::string OpenFailure(const std::string& video, const std::string& why) {
    return "cannot open video '" + video + "': " + why;
}

int VideoReader::OpenFile(const char* name) {
    int error = 0;
    errno = 0;
    file = imFileOpen(name, &error);
    // The toolkit leaves the system's reason in errno for a file it could
    // not open: kept now, as it is the answer to why.
    openErrno = error == IM_ERR_OPEN ? errno : 0;
    return error;
}

void VideoReader::GetInfo(char* format, char* compression, int* count) const {
    imFileGetInfo(file, format, compression, count);
}

int VideoReader::ReadInfo(int index, int* w, int* h, int* colorMode, int* dataType) {
    decodedWidth = decodedHeight = 0;
    const int code = imFileReadImageInfo(file, index, w, h, colorMode, dataType);
    if (code == IM_ERR_NONE) {
        decodedWidth = *w;
        decodedHeight = *h;
        decodedMode = *colorMode;
    }
    return code;
}

int VideoReader::ReadData(unsigned char* dst) {
    // Three samples per pixel, bottom row first: the layout of an
    // ImageClass buffer, whatever the file stores (32-bit or top-down
    // streams).
    const int code = imFileReadImageData(file, dst, 0, IM_PACKED | (bgr ? IM_BGR : 0));
    if (code != IM_ERR_NONE) return code;
    // Palette frames arrive as one index per pixel, whether the toolkit
    // calls them Map, Gray or Binary.
    const int space = imColorModeSpace(decodedMode);
    if (space == IM_MAP || space == IM_GRAY || space == IM_BINARY) {
        uint32_t palette[256];
        int paletteCount = 0;
        imFileGetPalette(file, palette, &paletteCount);
        // B, G, R: the palette's red and blue swap places, not every pixel's.
        if (bgr)
            for (int i = 0; i < paletteCount; ++i) {
                const uint32_t c = palette[i];
                palette[i] = ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
            }
        imConvertMapToRGB(dst, decodedWidth * decodedHeight, 3, 1, palette, paletteCount);
    }
    return IM_ERR_NONE;
}

void VideoReader::Close() {
    imFileClose(file);
    file = nullptr;
}

std::string VideoReader::Reason(int code) { return *imLastFailure() ? imLastFailure() : VideoErrorMessage(code); }

std::string VideoReader::OpenRefusal(int code) const {
    if (*imLastFailure()) return imLastFailure();
    switch (code) {
    case IM_ERR_OPEN:
        // The toolkit opens only regular files; anything else that is no
        // folder it refuses as EINVAL.
        if (openErrno == EINVAL) return "not a regular file";
        return openErrno != 0 ? std::strerror(openErrno) : VideoErrorMessage(code);
    case IM_ERR_FORMAT: return "not a video file the frame tools read (AVI, MP4/MOV, Matroska/WebM)";
    case IM_ERR_DATA: return "the file has no video stream";
    // Only a Matroska track the container compresses (zlib, LZO) or
    // encrypts is refused so.
    case IM_ERR_COMPRESS: return "the video track is compressed or encrypted by the container, which is not read";
    default: return VideoErrorMessage(code);
    }
}

std::string VideoReader::Refusal(int code) const {
    if (!file) return OpenRefusal(code != IM_ERR_NONE ? code : IM_ERR_OPEN);
    char format[10], compression[14];
    int count = 0;
    GetInfo(format, compression, &count);
    // A codec without a decoder and a file without frames open; only the
    // read of frame 0 fails, with codes that do not tell them apart.
    if (count <= 0) return "the file has no frames";
    if (imFileCanDecode(file) == 0)
        return "the installed FFmpeg cannot decode its codec '" + std::string(compression) + "'";
    return Reason(code);
}

bool VideoReader::Open(const std::string& path, std::string* reason) {
    Close();
    int code = OpenFile(path.c_str());
    if (code == IM_ERR_NONE && !file) code = IM_ERR_OPEN;
    char format[10], compression[14];
    int count = 0, w = 0, h = 0, mode = 0, type = 0;
    if (code == IM_ERR_NONE) {
        GetInfo(format, compression, &count);
        if (count <= 0 || imFileCanDecode(file) == 0) code = IM_ERR_DATA;
    }
    // One frame gains nothing from threads: they only cost start-up.
    if (code == IM_ERR_NONE) code = imFileSetDecodeThreads(file, 1);
    if (code == IM_ERR_NONE) code = ReadInfo(0, &w, &h, &mode, &type);
    if (code != IM_ERR_NONE) {
        *reason = Refusal(code);
        Close();
        return false;
    }
    frameCount = count;
    width = w;
    height = h;
    return true;
}

bool VideoReader::OpenSibling(const VideoReader& other, std::string* reason) {
    Close();
    int error = 0;
    imFile* opened = other.file ? imFileOpenSibling(other.file, &error) : nullptr;
    if (!opened) {
        *reason = Reason(other.file && error != IM_ERR_NONE ? error : IM_ERR_OPEN);
        return false;
    }
    const int code = imFileSetDecodeThreads(opened, 1);
    if (code != IM_ERR_NONE) {
        imFileClose(opened);
        *reason = Reason(code);
        return false;
    }
    file = opened;
    frameCount = other.frameCount;
    width = other.width;
    height = other.height;
    bgr = other.bgr;
    return true;
}

bool VideoReader::SetDecodeThreads(int threads) {
    return file && imFileSetDecodeThreads(file, threads) == IM_ERR_NONE;
}

int VideoReader::KeyFrame(int index) const { return file ? imFileGetKeyFrame(file, index) : -1; }

bool VideoReader::StreamInfo(imStreamInfo* info) const {
    return file && imFileGetStreamInfo(file, info) == IM_ERR_NONE;
}

std::string VideoReader::TimeAt(int index) const {
    double seconds = 0;
    return file && imFileGetFrameTime(file, index, &seconds) == IM_ERR_NONE ? Seconds(seconds) : "";
}

bool VideoReader::Decode(int index, int* w, int* h, std::string* reason) {
    if (!file) {
        decodedWidth = decodedHeight = 0;
        *reason = "no video open";
        return false;
    }
    int mode = 0, type = 0;
    // The toolkit refuses a picture larger than its limits before it is
    // told: the sizes it gives are ones a buffer may be made for.
    const int code = ReadInfo(index, w, h, &mode, &type);
    if (code != IM_ERR_NONE) {
        *reason = Reason(code);
        return false;
    }
    return true;
}

bool VideoReader::WriteDecoded(unsigned char* dst, std::string* reason) {
    if (!file || decodedWidth <= 0) {
        *reason = "no frame decoded";
        return false;
    }
    const int code = ReadData(dst);
    if (code != IM_ERR_NONE) {
        *reason = Reason(code);
        return false;
    }
    return true;
}

QuietVideo::QuietVideo() {
    imFormatAVI();
    imFormatMP4();
    imFormatMKV();
}
