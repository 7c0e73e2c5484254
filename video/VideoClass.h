// An ImageClass whose buffer receives, on request, any frame of a video.
//
// OpenVideoFile sizes the buffer once, from frame 0; LoadFrame(i) writes
// frame i there as bottom-up RGB, ready for Draw(). The reading is
// VideoReader's; failures are reported on standard output (a line saying
// what failed, then the code's text) and turned into a 0 result. Like
// ImageClass, no destructor, and a copy shares the file and the buffer:
// call CloseVideoFile and Release once.
#pragma once

#include <string>

#include "ImageClass.h"
#include "VideoReader.h"
#include "imfile.h"

class VideoClass : public ImageClass {
public:
    // Registers the toolkit's AVI format.
    VideoClass();

    // 1 when the file is open and the buffer sized, 0 on failure. A file and
    // buffer the object already holds are released first.
    int OpenVideoFile(const char* name);
    // Why the last OpenVideoFile failed, in a user's words, as the frame
    // tools say it (VideoReader::Refusal); "" after one that succeeded.
    const std::string& FailureReason() const { return failure; }
    // 1 when frame `index` is in the buffer as RGB, 0 on failure (also when
    // no file is open).
    int LoadFrame(int index);
    int FrameCount() const { return imageCount; }
    // Closes the toolkit file and forgets its handle. A second close prints
    // "CALL: imFileClose" and the error's text and does nothing else; after
    // an open that failed without leaving a file open it does nothing.
    void CloseVideoFile();

    void ReportError(int code);
    void ReportFileInfo(int colourMode);

    const char* FormatName() const { return formatName; }
    const char* CompressionName() const { return compressionName; }
    int FrameWidth() const { return frameWidth; }
    int FrameHeight() const { return frameHeight; }
    int ColorMode() const { return colorMode; }
    int DataType() const { return dataType; }

private:
    VideoReader reader;  // the toolkit's file, read quietly
    std::string failure;  // FailureReason
    char formatName[10];
    char compressionName[14];
    int imageCount;
    int frameWidth;
    int frameHeight;
    int colorMode;
    int dataType;
};
