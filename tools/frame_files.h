// Writing one frame as an image file. Every writer goes through AtomicFile:
// an existing regular file with one link is left as it was unless the new
// one is complete (written beside it under a temporary name and renamed over
// it, with its mode); anything else is written in place. A failed write
// leaves the system's cause in errno (ENOSPC for a full disk), or 0 when it
// had none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// DIR/PREFIXNNNNNN.EXT (six digits at least; the tool's default prefix is
// frame_).
std::string FramePath(const std::string& dir, const std::string& prefix, int index, const char* extension);

// A 24-bit BMP file through the BMP module, from R, G, B samples or, when
// `bgr`, from B, G, R. The module is not re-entrant: call from one thread at
// a time.
bool WriteBmpFrame(const std::string& path, const unsigned char* pixels, int width, int height, bool bgr,
                   std::string* error);

// A frame file that exists and is no regular file or folder (a FIFO, a
// device), opened for writing without waiting and held open while the frame
// is written: a FIFO no one reads would otherwise hold its writer in open()
// for good, and while it is held the writer's own open finds the reader
// there. Anything else is left to the writer.
class HeldTarget {
public:
    HeldTarget() = default;
    ~HeldTarget();
    HeldTarget(const HeldTarget&) = delete;
    HeldTarget& operator=(const HeldTarget&) = delete;

    // False, with errno and *error saying why, when `path` cannot be opened
    // without waiting.
    bool Hold(const std::string& path, std::string* error);

private:
    int fd = -1;
};

// `size` bytes to `path`, atomically as above.
bool WriteFileAtomically(const std::string& path, const uint8_t* data, size_t size, std::string* error);

// 24-bit PNG files (lossless) through libavcodec's PNG encoder. One per
// thread; the encoder is kept from frame to frame.
class PngFrameWriter {
public:
    PngFrameWriter();
    ~PngFrameWriter();
    PngFrameWriter(const PngFrameWriter&) = delete;
    PngFrameWriter& operator=(const PngFrameWriter&) = delete;

    // `rgb` as in ImageClass: width * height * 3 bytes, bottom row first.
    bool Write(const std::string& path, const unsigned char* rgb, int width, int height, std::string* error);

private:
    bool Prepare(int width, int height, std::string* error);

    struct Encoder;  // libavcodec's: the encoder, its frame and its packet
    std::unique_ptr<Encoder> encoder;
};
