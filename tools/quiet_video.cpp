#include "quiet_video.h"

#include <iostream>
#include <mutex>
#include <sstream>

namespace {

// std::cout is the process's: readers on other threads wait their turn.
std::mutex consoleTaken;

// Points std::cout at a string for its lifetime.
class CaughtConsole {
public:
    CaughtConsole() : lock(consoleTaken), saved(std::cout.rdbuf(text.rdbuf())) {}
    ~CaughtConsole() { std::cout.rdbuf(saved); }
    CaughtConsole(const CaughtConsole&) = delete;
    CaughtConsole& operator=(const CaughtConsole&) = delete;

    // The reader ends every failure with "Erro: " and the code's text.
    std::string Reason() const {
        const std::string all = text.str();
        const size_t at = all.rfind("Erro: ");
        if (at == std::string::npos) return "unknown error";
        std::string reason = all.substr(at + 6);
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
        return reason;
    }

private:
    std::lock_guard<std::mutex> lock;
    std::ostringstream text;
    std::streambuf* saved;
};

}  // namespace

QuietVideo::~QuietVideo() { imFileClose(file); }

std::string QuietVideo::Reason(int code) {
    CaughtConsole quiet;
    messages.ReportError(code);
    return quiet.Reason();
}

bool QuietVideo::Open(const std::string& path, std::string* reason) {
    imFileClose(file);
    file = nullptr;
    int error = 0;
    imFile* opened = imFileOpen(path.c_str(), &error);
    if (error != IM_ERR_NONE || !opened) {
        imFileClose(opened);
        *reason = Reason(error != IM_ERR_NONE ? error : IM_ERR_OPEN);
        return false;
    }
    char format[10], compression[14];
    int count = 0, w = 0, h = 0, mode = 0, type = 0;
    imFileGetInfo(opened, format, compression, &count);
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

bool QuietVideo::LoadInto(int index, unsigned char* dst, std::string* reason) {
    if (!file) {
        *reason = "no video open";
        return false;
    }
    int w = 0, h = 0, mode = 0, type = 0;
    int code = imFileReadImageInfo(file, index, &w, &h, &mode, &type);
    // The caller's buffer holds frames of frame 0's size only.
    if (code == IM_ERR_NONE && (w != width || h != height)) code = IM_ERR_DATA;
    if (code == IM_ERR_NONE) code = imFileReadImageData(file, dst, 0, IM_PACKED | (bgr ? IM_BGR : 0));
    if (code != IM_ERR_NONE) {
        *reason = Reason(code);
        return false;
    }
    const int space = imColorModeSpace(mode);
    if (space == IM_MAP || space == IM_GRAY || space == IM_BINARY) {
        long palette[256];
        int paletteCount = 0;
        imFileGetPalette(file, palette, &paletteCount);
        // B, G, R: the palette's red and blue swap places, not every pixel's.
        if (bgr)
            for (int i = 0; i < paletteCount; ++i) {
                const long c = palette[i];
                palette[i] = ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
            }
        imConvertMapToRGB(dst, w * h, 3, 1, palette, paletteCount);
    }
    return true;
}

bool QuietVideo::Load(int index, std::string* reason) {
    pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    return LoadInto(index, pixels.data(), reason);
}
