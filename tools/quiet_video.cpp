#include "quiet_video.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "VideoErrors.h"

namespace {

// Why imFileOpen refused `path`. The toolkit's codes say only what kind of
// failure it was; for a file it could not open, the system says why.
std::string OpenRefusal(const std::string& path, int code) {
    if (*imLastFailure()) return imLastFailure();
    switch (code) {
    case IM_ERR_OPEN: {
        // Non-blocking, so that a FIFO cannot hold the tool up.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return std::strerror(errno);
        struct stat st;
        const bool statted = ::fstat(fd, &st) == 0;
        ::close(fd);
        if (statted && S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
        if (statted && !S_ISREG(st.st_mode)) return "not a regular file";
        return VideoErrorMessage(code);
    }
    case IM_ERR_FORMAT: return "not a video file the frame tools read (AVI, MP4/MOV, Matroska/WebM)";
    case IM_ERR_DATA: return "the file has no video stream";
    // Only a Matroska track the container compresses (zlib, LZO) or
    // encrypts is refused so.
    case IM_ERR_COMPRESS: return "the video track is compressed or encrypted by the container, which is not read";
    default: return VideoErrorMessage(code);
    }
}

}  // namespace

std::string Seconds(double seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}

std::string OpenFailure(const std::string& video, const std::string& why) {
    return "cannot open video '" + video + "': " + why;
}

QuietVideo::QuietVideo() {
    imFormatAVI();
    imFormatMP4();
    imFormatMKV();
}

QuietVideo::~QuietVideo() { imFileClose(file); }

std::string QuietVideo::Reason(int code) { return *imLastFailure() ? imLastFailure() : VideoErrorMessage(code); }

bool QuietVideo::Open(const std::string& path, std::string* reason) {
    imFileClose(file);
    file = nullptr;
    int error = 0;
    imFile* opened = imFileOpen(path.c_str(), &error);
    if (error != IM_ERR_NONE || !opened) {
        imFileClose(opened);
        *reason = OpenRefusal(path, error != IM_ERR_NONE ? error : IM_ERR_OPEN);
        return false;
    }
    char format[10], compression[14];
    int count = 0, w = 0, h = 0, mode = 0, type = 0;
    imFileGetInfo(opened, format, compression, &count);
    // A codec without a decoder and a file without frames open; only the
    // read of frame 0 fails, with codes that do not tell them apart.
    const bool noFrames = count <= 0, undecodable = !noFrames && imFileCanDecode(opened) == 0;
    if (noFrames || undecodable) {
        imFileClose(opened);
        *reason = noFrames ? std::string("the file has no frames")
                           : "the installed FFmpeg cannot decode its codec '" + std::string(compression) + "'";
        return false;
    }
    // One frame gains nothing from threads: they only cost start-up.
    int code = imFileSetDecodeThreads(opened, 1);
    if (code == IM_ERR_NONE) code = imFileReadImageInfo(opened, 0, &w, &h, &mode, &type);
    if (code != IM_ERR_NONE) {
        imFileClose(opened);
        *reason = Reason(code);
        return false;
    }
    file = opened;
    frameCount = count;
    width = w;
    height = h;
    return true;
}

bool QuietVideo::OpenSibling(const QuietVideo& other, std::string* reason) {
    imFileClose(file);
    file = nullptr;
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

bool QuietVideo::SetDecodeThreads(int threads) {
    return file && imFileSetDecodeThreads(file, threads) == IM_ERR_NONE;
}

int QuietVideo::KeyFrame(int index) const { return file ? imFileGetKeyFrame(file, index) : -1; }

bool QuietVideo::StreamInfo(imStreamInfo* info) const {
    return file && imFileGetStreamInfo(file, info) == IM_ERR_NONE;
}

std::string QuietVideo::TimeAt(int index) const {
    double seconds = 0;
    return file && imFileGetFrameTime(file, index, &seconds) == IM_ERR_NONE ? Seconds(seconds) : "";
}

bool QuietVideo::LoadInto(int index, unsigned char* dst, std::string* reason) {
    int w = 0, h = 0;
    if (!Decode(index, &w, &h, reason)) return false;
    // The caller's buffer holds frames of frame 0's size only.
    if (w != width || h != height) {
        *reason = Reason(IM_ERR_DATA);
        return false;
    }
    return WriteDecoded(dst, reason);
}

bool QuietVideo::Decode(int index, int* w, int* h, std::string* reason) {
    decodedWidth = decodedHeight = 0;
    if (!file) {
        *reason = "no video open";
        return false;
    }
    int mode = 0, type = 0;
    // The toolkit refuses a picture larger than its limits before it is
    // told: the sizes it gives are ones a buffer may be made for.
    const int code = imFileReadImageInfo(file, index, w, h, &mode, &type);
    if (code != IM_ERR_NONE) {
        *reason = Reason(code);
        return false;
    }
    decodedWidth = *w;
    decodedHeight = *h;
    decodedMode = mode;
    return true;
}

bool QuietVideo::WriteDecoded(unsigned char* dst, std::string* reason) {
    if (!file || decodedWidth <= 0) {
        *reason = "no frame decoded";
        return false;
    }
    const int code = imFileReadImageData(file, dst, 0, IM_PACKED | (bgr ? IM_BGR : 0));
    if (code != IM_ERR_NONE) {
        *reason = Reason(code);
        return false;
    }
    const int space = imColorModeSpace(decodedMode);
    if (space == IM_MAP || space == IM_GRAY || space == IM_BINARY) {
        uint32_t palette[256];
        int paletteCount = 0;
        imFileGetPalette(file, palette, &paletteCount);
        // B, G, R: the palette's red and blue swap places, not every pixel's.
        if (bgr)
            for (int i = 0; i < paletteCount; ++i) {
                const long c = palette[i];
                palette[i] = ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
            }
        imConvertMapToRGB(dst, decodedWidth * decodedHeight, 3, 1, palette, paletteCount);
    }
    return true;
}

bool QuietVideo::Load(int index, std::string* reason) {
    pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    return LoadInto(index, pixels.data(), reason);
}
