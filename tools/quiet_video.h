// The video reader for command-line tools. VideoClass prints its progress
// and errors on standard output for the viewer's console; here those lines
// are caught instead, and a failure comes back as the reader's own reason.
#pragma once

#include <string>

#include "VideoClass.h"

class QuietVideo {
public:
    QuietVideo() = default;
    ~QuietVideo();
    QuietVideo(const QuietVideo&) = delete;
    QuietVideo& operator=(const QuietVideo&) = delete;

    // On failure *reason holds the reader's message ("Error Opening File.").
    bool Open(const std::string& path, std::string* reason);
    bool Load(int index, std::string* reason);

    int FrameCount() const { return video.FrameCount(); }
    int Width() const { return video.Width(); }
    int Height() const { return video.Height(); }
    // width * height * 3 bytes, bottom row first; valid after a Load.
    const unsigned char* Pixels() const { return video.PixelData(); }

private:
    VideoClass video;
    bool opened = false;
};
