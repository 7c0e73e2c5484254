// The video reader for command-line tools. It reads frames as VideoClass
// does (same toolkit calls, same layout: RGB, bottom row first, palettes
// expanded), but into any buffer the caller names, so that a tool hands
// decoded frames on without a copy, and each at its own size when a file
// changes size; and it keeps the console quiet: a failure comes back as a
// reason text for the caller to print. Each thread may have a reader of its own,
// opened as a sibling of the first.
#pragma once

#include <string>
#include <vector>

#include "imfile.h"

// Seconds with 6 decimals, as the tools print times.
std::string Seconds(double seconds);

// The line a tool gives for a video it could not open:
// "cannot open video 'VIDEO': WHY".
std::string OpenFailure(const std::string& video, const std::string& why);

class QuietVideo {
public:
    // Registers the toolkit's AVI format, as VideoClass does.
    QuietVideo();
    ~QuietVideo();
    QuietVideo(const QuietVideo&) = delete;
    QuietVideo& operator=(const QuietVideo&) = delete;

    // Reads frame 0 for its size. Frames are decoded on the calling thread
    // until SetDecodeThreads says otherwise (imFileSetDecodeThreads). On
    // failure *reason says why in a user's terms, without the path: the
    // system's reason ("No such file or directory", "Is a directory",
    // "Permission denied"), "not a video file the frame tools read (...)", "the file has no video
    // stream", "the video track is compressed or encrypted by the container,
    // which is not read", "the installed FFmpeg cannot decode its codec 'XXXX'" or
    // "the file has no frames"; else the reader's text.
    bool Open(const std::string& path, std::string* reason);
    // A second reader of the file `other` has open, for another thread:
    // the file's index is shared, not built again, and frame 0 is not read
    // (its size is other's). The same B, G, R setting as other; frames are
    // decoded on the calling thread. Call on the thread that uses other.
    bool OpenSibling(const QuietVideo& other, std::string* reason);
    bool SetDecodeThreads(int threads);
    // The key frame a read of frame `index` decodes from (imFileGetKeyFrame).
    int KeyFrame(int index) const;
    // The open file's stream facts (imFileGetStreamInfo); false when none
    // is open.
    bool StreamInfo(imStreamInfo* info) const;
    // When frame `index` is shown, in seconds (imFileGetFrameTime, as
    // Seconds writes it); "" when the file gives no time.
    std::string TimeAt(int index) const;
    // Frame `index` into dst (Width() * Height() * 3 bytes): a frame of
    // another size than frame 0 is refused, as VideoClass refuses it.
    bool LoadInto(int index, unsigned char* dst, std::string* reason);
    // Frame `index` at its own size, in two steps, for callers whose
    // buffers fit each picture: Decode tells the picture's size (as it is
    // written: turned upright), checked against the reader's limits, then
    // WriteDecoded writes it into dst (*width * *height * 3 bytes).
    bool Decode(int index, int* width, int* height, std::string* reason);
    bool WriteDecoded(unsigned char* dst, std::string* reason);
    // Samples B, G, R from then on, the order of BMP files, instead of
    // R, G, B.
    void SetBgr(bool on) { bgr = on; }
    bool Bgr() const { return bgr; }
    // Frame `index` into the reader's own buffer, Pixels().
    bool Load(int index, std::string* reason);

    int FrameCount() const { return frameCount; }
    int Width() const { return width; }
    int Height() const { return height; }
    const unsigned char* Pixels() const { return pixels.data(); }

private:
    // VideoClass's text for the code, without its console line.
    static std::string Reason(int code);

    imFile* file = nullptr;
    int frameCount = 0, width = 0, height = 0;
    bool bgr = false;
    int decodedWidth = 0, decodedHeight = 0, decodedMode = 0;  // of the last Decode
    std::vector<unsigned char> pixels;
};
