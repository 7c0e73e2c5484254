// The baseline the reader is measured against: FFmpeg's own decode loop
// (libavformat -> libavcodec -> libswscale) with nothing of Framora in it,
// but the same work per frame: bottom-up RGB24, bicubic scaler, the frame's
// own matrix and range, and the reader's decoder thread settings. Which
// formats and matrices it maps is listed in bare_decode.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

class BareDecoder {
public:
    BareDecoder() = default;
    ~BareDecoder();
    BareDecoder(const BareDecoder&) = delete;
    BareDecoder& operator=(const BareDecoder&) = delete;

    // Opens the file with the AVI demuxer and the decoder with
    // thread_count 0 and frame | slice threads. Empty string on success;
    // widths that are not a multiple of 16 are refused (see Open).
    std::string Open(const char* path);

    // Decodes every frame in order, draining at the end, and converts each;
    // onFrame, when given, sees each converted frame (its display position)
    // while Rgb() holds it. Returns the number of frames converted.
    int DecodeAll(const std::function<void(int)>& onFrame = nullptr);

    // Seeks to the key frame at or before `index` (from the file's index),
    // decodes forward to display position `index` and converts that frame.
    // Assumes closed groups: the key frame is the first picture of its group.
    bool DecodeAt(int index);

    // The last converted frame, w * h * 3 bytes, bottom row first.
    const uint8_t* Rgb() const { return rgb_.data(); }
    int Width() const { return width_; }
    int Height() const { return height_; }
    // Pixel format and colour space names of the last converted frame as
    // the decoder gave it, e.g. "yuvj440p bt470bg".
    std::string FrameFormat() const;
    // What libavcodec chose for thread_count 0, and the threading in use.
    int ThreadCount() const;
    std::string ActiveThreading() const;
    // Distinct picture buffers the decoder has handed out so far: the size of
    // its frame pool (references, reordering, one in flight per thread), and
    // the bytes of one such picture, all planes with their padding.
    int PoolFrames() const { return static_cast<int>(buffers_.size()); }
    size_t PictureBytes() const { return pictureBytes_; }

private:
    bool Convert(const AVFrame* frame);
    int KeyAtOrBefore(int index) const;

    AVFormatContext* fmt_ = nullptr;
    AVCodecContext* dec_ = nullptr;
    AVPacket* pkt_ = nullptr;
    AVFrame* frame_ = nullptr;
    SwsContext* sws_ = nullptr;
    int stream_ = -1;
    int width_ = 0;
    int height_ = 0;
    int format_ = -1;  // AVPixelFormat of the last converted frame
    int colorspace_ = -1;  // its AVColorSpace
    std::vector<int64_t> keys_;  // key frame timestamps from the index
    std::vector<uint8_t> rgb_;
    std::set<const void*> buffers_;
    size_t pictureBytes_ = 0;
};
