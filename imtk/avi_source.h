// One open AVI file: its video stream's packet table, a decoder, and exact
// random access to frames by index.
//
// Frame i is the i-th chunk of the video stream. A zero-size (dropped) chunk
// shows the picture before it. Pictures are numbered in display order; a
// request decodes forward from the current position when that reaches the
// target, else seeks to the nearest packet a decode can start from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace imtk {

class FrameConverter;

class AviSource {
public:
    // Returns null and sets *error (toolkit codes) on failure.
    static std::unique_ptr<AviSource> Open(const char* path, int* error);
    ~AviSource();
    AviSource(const AviSource&) = delete;
    AviSource& operator=(const AviSource&) = delete;

    int FrameCount() const { return frameCount_; }
    const std::string& CompressionName() const { return compression_; }

    // Decodes frame `index` (kept as the current frame) and reports it.
    int ReadInfo(int index, int* width, int* height, int* colorMode);
    // Writes the current frame; flags as the toolkit's ReadImageData.
    int ReadData(void* dst, int flags);
    // Palette of the current frame, 0x00RRGGBB.
    void Palette(long* palette, int* count) const;

private:
    struct Picture {
        int64_t dts;      // frame index of its chunk
        int display;      // display ordinal
        int palette;      // index into palettes_, or -1
        bool key;
        bool cut;         // chunk cut short (truncated file)
    };

    AviSource() = default;
    int Scan();
    int OpenDecoder();
    int StartKey(int ordinal) const;
    int PictureOfDts(int64_t dts) const;
    bool SeekTo(int picture);
    bool FeedNext();
    int DecodeTo(int ordinal);
    void AttachPalette(AVPacket* pkt, int picture);
    int ColorModeOf(const AVFrame* frame) const;

    AVFormatContext* fmt_ = nullptr;
    AVCodecContext* dec_ = nullptr;
    AVPacket* pkt_ = nullptr;
    AVFrame* cur_ = nullptr;   // the current frame
    AVFrame* tmp_ = nullptr;
    std::unique_ptr<FrameConverter> converter_;
    int stream_ = -1;
    std::string compression_;
    bool topDown_ = false;     // raw rows stored top row first
    bool alpha_ = false;       // 32-bit raw stream
    int paletteSize_ = 256;

    std::vector<Picture> pictures_;               // decode order
    std::vector<int> pictureAtOrdinal_;
    std::vector<std::vector<uint32_t>> palettes_;
    int frameCount_ = 0;

    // Decoder state.
    bool decoderFailed_ = false;
    bool running_ = false;     // fed since the last flush, not drained
    bool draining_ = false;
    int nextPicture_ = 0;      // next packet to feed, in decode order
    bool havePending_ = false; // pkt_ holds that packet already
    int lastOutput_ = -1;      // display ordinal of the last decoded output
    int curOrdinal_ = -1;      // display ordinal held in cur_
    int lastPaletteSent_ = -1;
};

}  // namespace imtk
