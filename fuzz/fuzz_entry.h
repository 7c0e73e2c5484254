// What the fuzzers do with one input, shared with the regression test so a
// kept input replays exactly the calls that once failed.
//
// The readers take a file name (the box and element walkers an open file),
// so the bytes go to a temporary file first:
// one per process, created on first use in $TMPDIR (default /tmp) and
// rewritten for every input.
#pragma once

#include "Bmp.h"
#include "guarded_buffer.h"
#include "ImageClass.h"
#include "imfile.h"
#include "iso_samples.h"
#include "mkv_blocks.h"
#include "reader_limits.h"

extern "C" {
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace fuzz {

class TempFile {
public:
    explicit TempFile(const char* suffix) {
        const char* dir = std::getenv("TMPDIR");
        std::string name = std::string(dir && *dir ? dir : "/tmp") + "/framora-fuzz-XXXXXX" + suffix;
        const int fd = mkstemps(&name[0], static_cast<int>(std::string(suffix).size()));
        if (fd < 0) {
            std::perror("fuzz: cannot create a temporary file");
            std::abort();
        }
        close(fd);
        path_ = name;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Replaces the file's contents; returns its name.
    const char* Write(const uint8_t* data, size_t size) {
        FILE* f = std::fopen(path_.c_str(), "wb");
        if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) {
            std::perror("fuzz: cannot write the temporary file");
            std::abort();
        }
        return path_.c_str();
    }

private:
    std::string path_;
};

// Loops over every byte of an input that only check or hash it are left
// out of the coverage instrumentation: a callback per byte compared would
// cost more than the reader's work, and finds nothing.
#if defined(__clang__)
#define FRAMORA_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define FRAMORA_NO_COVERAGE
#endif

// Larger pictures are loaded but not compared, to keep the fuzzer fast.
constexpr int64_t kMaxCheckedPixels = int64_t(1) << 20;

// Compares a loaded image with the file read independently: rows of B, G, R
// padded to 4 bytes from byte 54, bottom row first unless the height is
// negative, and 255 for whatever lies past the end of the file.
FRAMORA_NO_COVERAGE inline void CheckBmpPixels(const ImageClass& image, const uint8_t* data, size_t size) {
    const int w = image.Width(), h = image.Height();
    const bool topDown = static_cast<int32_t>(data[22] | data[23] << 8 | data[24] << 16 |
                                              static_cast<uint32_t>(data[25]) << 24) < 0;
    const size_t rowSize = (static_cast<size_t>(w) * 3 + 3) / 4 * 4;
    const unsigned char* pixels = image.PixelData();
    for (int y = 0; y < h; ++y) {  // y counts from the bottom, as in the buffer
        const size_t fileRow = topDown ? static_cast<size_t>(h - 1 - y) : static_cast<size_t>(y);
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                const size_t at = 54 + fileRow * rowSize + static_cast<size_t>(x) * 3 + (2 - c);
                const unsigned char want = at < size ? data[at] : 255;
                if (pixels[(static_cast<size_t>(y) * w + x) * 3 + c] != want) std::abort();
            }
        }
    }
}

// The BMP module: size only, then a full load into an image, checked
// against the file's bytes.
inline void RunBmpInput(const uint8_t* data, size_t size) {
    static TempFile file(".bmp");
    const char* name = file.Write(data, size);
    int w = 0, h = 0;
    if (ReadBmpSize(name, &w, &h) == 0 && (w <= 0 || h <= 0)) std::abort();
    ImageClass image;
    if (image.LoadBMP(name)) {
        // A loaded image must be exactly what the header said; touching the
        // last sample makes ASan check the buffer really is that large.
        if (image.Width() != w || image.Height() != h || !image.PixelData()) std::abort();
        volatile unsigned char last = image.PixelData()[static_cast<size_t>(w) * h * 3 - 1];
        (void)last;
        if (static_cast<int64_t>(w) * h <= kMaxCheckedPixels) CheckBmpPixels(image, data, size);
    }
    image.Release();
}

// The AVI target's work per input is bounded, so that an input costs
// milliseconds: a cap on the bytes taken, a few frames read, and no pixels
// converted for pictures larger than kMaxAviPixels (their info is still read,
// which decodes them).
constexpr size_t kMaxAviInput = size_t{4} << 20;
constexpr int64_t kMaxAviPixels = int64_t{1} << 18;

// Reads the current frame as the toolkit reported it, into buffers exactly
// the size the toolkit documents whose last byte ends a page before an
// inaccessible one: a write past the end faults, whoever makes it.
inline void ReadCurrentFrame(imFile* f, int width, int height, int mode, int flags) {
    if (width <= 0 || height <= 0) std::abort();
    if (static_cast<int64_t>(width) * height > kMaxAviPixels) return;
    // Two guarded regions for the process, each buffer placed at their end.
    static GuardedBuffer indexRegion(kMaxAviPixels), rgbRegion(kMaxAviPixels * 4);
    const size_t pixels = static_cast<size_t>(width) * height;
    const int space = imColorModeSpace(mode);
    if (space == IM_MAP || space == IM_GRAY || space == IM_BINARY) {
        uint8_t* indices = indexRegion.Place(pixels);
        if (!indices) std::abort();
        if (imFileReadImageData(f, indices, 0, flags) != IM_ERR_NONE) return;
        uint32_t palette[256];
        int count = 0;
        imFileGetPalette(f, palette, &count);
        if (count < 0 || count > 256) std::abort();
        uint8_t* rgb = rgbRegion.Place(pixels * 3);
        if (!rgb) std::abort();
        std::copy(indices, indices + pixels, rgb);
        imConvertMapToRGB(rgb, static_cast<int>(pixels), 3, 1, palette, count);
        return;
    }
    const int asked = flags == -1 ? mode : flags;
    const int depth = (asked & IM_ALPHA) && (mode & IM_ALPHA) ? 4 : 3;
    uint8_t* rgb = rgbRegion.Place(pixels * depth);
    if (!rgb) std::abort();
    imFileReadImageData(f, rgb, 0, flags);
}

FRAMORA_NO_COVERAGE inline uint64_t Fnv1a(const uint8_t* data, size_t size) {
    uint64_t hash = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
    return hash;
}

// The reader's limits for the video targets, set once per process before
// any file is opened. Longer decodes run the same code again and again and
// cost more than they find: 32 chunks per input is enough for the reads of
// a small input, most of whose groups are shorter. Pictures are capped at
// twice the conversion bound (kMaxAviPixels): larger ones are decoded, in
// fresh pages, at many times the cost of a small input; they fail to
// decode, a path smaller inputs reach too.
inline void SetVideoLimits() {
    imtk::Limits().chunkBudget = 32;
    imtk::Limits().maxPixels = 2 * kMaxAviPixels;
}

// Opens the named file (the input's bytes) through the toolkit and reads a
// few frames by index: the first two (a forward step), the middle and the
// last the file claims (seeks), and two indices out of range. Each seek
// costs the demuxer's parser and the decoder's state afresh, so more frames
// would cost more than they find.
inline void ReadSomeFrames(const char* name, const uint8_t* data, size_t size) {
    int error = -1;
    imFile* f = imFileOpen(name, &error);
    if (!f) {
        if (error == IM_ERR_NONE) std::abort();
        return;
    }
    char format[10] = {}, compression[14] = {};
    int count = -1;
    imFileGetInfo(f, format, compression, &count);
    if (count < 0) std::abort();

    // The layout asked for follows the input (FNV-1a hash), one per input:
    // each change of layout sets up the scaler again, which costs more than
    // a small frame's decode.
    static const int kFlags[] = {IM_PACKED, -1, IM_PACKED | IM_TOPDOWN, IM_PACKED | IM_ALPHA, IM_PACKED | IM_BGR};
    const int flags = kFlags[(Fnv1a(data, size) >> 32) % 5];

    // One decoding thread for most inputs (a frame-threaded decoder sets up
    // a context per thread at every open, which costs more than a small
    // input's decode); frame threads for one input in four, so that their
    // paths are fuzzed too.
    imFileSetDecodeThreads(f, (Fnv1a(data, size) >> 16) % 4 == 0 ? 2 : 1);

    std::vector<int> order;
    if (count > 0) order = {0, std::min(1, count - 1), count / 2, count - 1};
    order.push_back(-1);
    order.push_back(count);

    for (int index : order) {
        // The key frame a read starts from is at or before the frame.
        const int key = imFileGetKeyFrame(f, index);
        int w = 0, h = 0, mode = 0, type = -1;
        const int code = imFileReadImageInfo(f, index, &w, &h, &mode, &type);
        if (index < 0 || index >= count) {
            if (code != IM_ERR_DATA || key != -1) std::abort();
            continue;
        }
        if (key > index || (key < 0 && code == IM_ERR_NONE)) std::abort();
        if (code != IM_ERR_NONE) continue;
        if (type != 0) std::abort();
        ReadCurrentFrame(f, w, h, mode, flags);
    }
    imFileClose(f);
}

// Opens the bytes as an AVI and reads a few of its frames (ReadSomeFrames).
inline void RunAviInput(const uint8_t* data, size_t size) {
    static TempFile file(".avi");
    static const bool ready = [] {
        imFormatAVI();
        SetVideoLimits();
        return true;
    }();
    (void)ready;
    ReadSomeFrames(file.Write(data, std::min(size, kMaxAviInput)), data, size);
}

// A file's samples or blocks all lie inside it, as the box and element
// walkers promise.
template <typename Items>
void CheckInsideFile(const Items& items, int64_t fileSize) {
    for (const auto& s : items)
        if (s.pos < 0 || s.pos > fileSize || int64_t{s.size} > fileSize - s.pos) std::abort();
}

// Writes the input (cut to kMaxAviInput) to `file`, lets `walk(fd, size)`
// check the container's own walker on it, then reads a few of its frames
// through the toolkit (ReadSomeFrames).
template <class Walk>
void RunContainerInput(TempFile& file, const uint8_t* data, size_t size, Walk walk) {
    size = std::min(size, kMaxAviInput);
    const char* name = file.Write(data, size);
    const int fd = open(name, O_RDONLY);
    if (fd < 0) std::abort();
    walk(fd, static_cast<int64_t>(size));
    close(fd);
    ReadSomeFrames(name, data, size);
}

// Largest single allocation FFmpeg may make in the MP4 target: far above
// what a decoder needs for the pictures the entry decodes.
constexpr size_t kMaxMp4Allocation = size_t{32} << 20;

// The input as an MP4/MOV/3GP file: the toolkit's reading of a few frames,
// and the box walker's sample table of the tracks the file may hold (ids 1
// and 2, as muxers number them, and one taken from the input's hash).
inline void RunMp4Input(const uint8_t* data, size_t size) {
    static TempFile file(".mp4");
    static const bool ready = [] {
        imFormatMP4();
        SetVideoLimits();
        // libavformat's MP4 demuxer allocates and clears the index entries
        // a trun box claims before reading them: a few bytes claiming 2^25
        // samples cost a gigabyte (FINDINGS.md, 10).
        // Any one allocation of FFmpeg's is capped for the fuzzer, so that
        // such a claim fails at once and the open's failure paths are
        // fuzzed instead.
        av_max_alloc(kMaxMp4Allocation);
        return true;
    }();
    (void)ready;
    RunContainerInput(file, data, size, [data](int fd, int64_t fileSize) {
        const uint32_t ids[] = {1, 2, static_cast<uint32_t>(Fnv1a(data, static_cast<size_t>(fileSize)) >> 40)};
        for (uint32_t id : ids) {
            imtk::IsoTrack track;
            if (imtk::ReadIsoTrack(fd, fileSize, id, &track)) {
                CheckInsideFile(track.samples, fileSize);
                if (track.damaged < 0) std::abort();
            }
        }
    });
}

// The input as a Matroska/WebM file: the toolkit's reading of a few frames,
// and the block walker's blocks of each track the demuxer would make a
// stream of (at most four), and of track 1.
inline void RunMkvInput(const uint8_t* data, size_t size) {
    static TempFile file(".mkv");
    static const bool ready = [] {
        imFormatMKV();
        SetVideoLimits();
        return true;
    }();
    (void)ready;
    RunContainerInput(file, data, size, [](int fd, int64_t fileSize) {
        std::vector<uint64_t> tracks;
        if (imtk::ReadMkvStreamTracks(fd, fileSize, &tracks) && tracks.size() > 4) tracks.resize(4);
        tracks.push_back(1);
        for (uint64_t number : tracks) {
            imtk::MkvTrack track;
            if (imtk::ReadMkvTrack(fd, fileSize, number, &track)) {
                CheckInsideFile(track.blocks, fileSize);
                if (track.damaged < 0 || track.bytesRead < 0) std::abort();
            }
        }
    });
}

}  // namespace fuzz
