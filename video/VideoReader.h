// The quiet reader: the toolkit calls that open a video and read its frames
// (RGB, bottom row first, palettes expanded), with every failure handed back
// as the toolkit's code or a reason in a user's words. It prints nothing:
// VideoClass puts its console lines on top of it, the frame tools and the
// viewer print the reasons in their own way.
//
// A plain value, like VideoClass: copies share the open file, nothing is
// closed by a destructor, and Close is called once, by whoever owns the
// file (QuietVideo closes its own).
#pragma once

#include <string>

#include "imfile.h"

// Seconds with 6 decimals, as the tools print times.
std::string Seconds(double seconds);

// The line a tool gives for a video it could not open:
// "cannot open video 'VIDEO': WHY".
std::string OpenFailure(const std::string& video, const std::string& why);

class VideoReader {
public:
    // ---- The toolkit's steps, each giving its code -------------------------

    // imFileOpen; the handle is kept, even a null one. A file already open
    // is not closed first.
    int OpenFile(const char* name);
    // imFileGetInfo: format (10 chars), compression (14 chars), frame count.
    void GetInfo(char* format, char* compression, int* count) const;
    // imFileReadImageInfo; the frame then is the one ReadData writes.
    int ReadInfo(int index, int* width, int* height, int* colorMode, int* dataType);
    // The frame of the last ReadInfo into dst, three samples per pixel,
    // bottom row first (B, G, R after SetBgr(true)); palette frames (Map,
    // Gray, Binary) expanded through their palette. dst holds the frame's
    // width * height * 3 bytes.
    int ReadData(unsigned char* dst);
    // Closes the file and forgets it; nothing when none is open.
    void Close();
    bool IsOpen() const { return file != nullptr; }

    // ---- Whole steps, each giving a reason ----------------------------------

    // Opens the file and reads frame 0 for its size. Frames are decoded on
    // the calling thread until SetDecodeThreads says otherwise. On failure
    // nothing stays open and *reason says why in a user's terms, without
    // the path: the system's reason ("No such file or directory", "Is a
    // directory", "Permission denied", "not a regular file"), "not a video
    // file the frame tools read (...)", "the file has no video stream", "the
    // video track is compressed or encrypted by the container, which is not
    // read", "the installed FFmpeg cannot decode its codec 'XXXX'" or "the
    // file has no frames"; else the reader's text.
    bool Open(const std::string& path, std::string* reason);
    // A second reader of the file `other` has open, for another thread:
    // the file's index is shared, not built again, and frame 0 is not read
    // (its size is other's). The same B, G, R setting as other; frames are
    // decoded on the calling thread. Call on the thread that uses other.
    bool OpenSibling(const VideoReader& other, std::string* reason);
    bool SetDecodeThreads(int threads);
    // The key frame a read of frame `index` decodes from (imFileGetKeyFrame).
    int KeyFrame(int index) const;
    // The open file's stream facts (imFileGetStreamInfo); false when none
    // is open.
    bool StreamInfo(imStreamInfo* info) const;
    // When frame `index` is shown, in seconds (imFileGetFrameTime, as
    // Seconds writes it); "" when the file gives no time.
    std::string TimeAt(int index) const;
    // Frame `index` at its own size, in two steps, for callers whose
    // buffers fit each picture: Decode tells the picture's size (as it is
    // written: turned upright), checked against the reader's limits, then
    // WriteDecoded writes it into dst (*width * *height * 3 bytes).
    bool Decode(int index, int* width, int* height, std::string* reason);
    bool WriteDecoded(unsigned char* dst, std::string* reason);
    // Samples B, G, R from then on, the order of BMP files, instead of
    // R, G, B.
    void SetBgr(bool on) { bgr = on; }

    // Frame 0's, as Open read them.
    int FrameCount() const { return frameCount; }
    int Width() const { return width; }
    int Height() const { return height; }

    // The text of a code, with what the reader said of the failure when it
    // said more (imLastFailure): VideoClass's text without its console line.
    static std::string Reason(int code);
    // Why an open that failed with `code` failed, in a user's terms, from
    // what the failed steps left: with no file open, OpenFile's reason (the
    // system's, or the file's kind); with one, a file without frames or a
    // codec without a decoder, else the code's text. As Open says it, so
    // that a caller of the single steps need not open the file again.
    std::string Refusal(int code) const;

private:
    // Why OpenFile's code `code` happened, in a user's terms.
    std::string OpenRefusal(int code) const;

    imFile* file = nullptr;
    int openErrno = 0;  // the system's reason for OpenFile's failure; 0 when none
    int frameCount = 0, width = 0, height = 0;
    bool bgr = false;
    int decodedWidth = 0, decodedHeight = 0, decodedMode = 0;  // of the last ReadInfo
};

// A VideoReader that closes its file when it goes: the frame tools' and
// the viewer's reader for reasons.
class QuietVideo : public VideoReader {
public:
    // Registers the toolkit's AVI, MP4/MOV and Matroska/WebM formats.
    QuietVideo();
    ~QuietVideo() { Close(); }
    QuietVideo(const QuietVideo&) = delete;
    QuietVideo& operator=(const QuietVideo&) = delete;
};
