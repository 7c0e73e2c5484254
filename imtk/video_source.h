// One open video file (AVI, MP4/MOV or Matroska/WebM): its video stream's
// packet table, a decoder, and exact random access to frames by index.
//
// Frame i is the i-th chunk of the video stream (see packet_index.h); the
// decode cursor (decode_cursor.h) brings each frame's picture, and the
// converter writes it in the toolkit's layouts.
//
// What the open learns about the file (the packet index, the stream's codec
// parameters, its layout) does not change afterwards: siblings of a source
// share it, read-only, with the open file itself (read with pread only),
// and each has a decoder and a position of its own, so that each may run on
// a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVCodecParameters;
struct AVFrame;
struct _imStreamInfo;
typedef struct _imStreamInfo imStreamInfo;

namespace imtk {

class DecodeCursor;
class FrameConverter;
class PacketIndex;

// The containers a caller lets Open read, as bits.
enum ContainerSet : unsigned { kReadsAvi = 1, kReadsMp4 = 2, kReadsMatroska = 4 };

class VideoSource {
public:
    // Returns null and sets *error (toolkit codes) on failure. `containers`
    // is a ContainerSet: a file of another container is IM_ERR_FORMAT.
    static std::unique_ptr<VideoSource> Open(const char* path, unsigned containers, int* error);
    // Another source over the same open file, sharing this one's index;
    // null and *error set on failure. Reads nothing of the file.
    std::unique_ptr<VideoSource> Sibling(int* error) const;
    ~VideoSource();
    VideoSource(const VideoSource&) = delete;
    VideoSource& operator=(const VideoSource&) = delete;

    int FrameCount() const;
    const std::string& CompressionName() const;
    // "AVI", "MP4", "MOV", "MKV" or "WEBM".
    const char* FormatName() const;
    // Whether the installed FFmpeg has a decoder for the stream's codec.
    bool Decodable() const;

    // Decodes frame `index` (kept as the current frame) and reports it.
    int ReadInfo(int index, int* width, int* height, int* colorMode);
    // Writes the current frame; flags as the toolkit's ReadImageData.
    int ReadData(void* dst, int flags);
    // The key frame a read of frame `index` decodes from, or -1 when
    // index is out of range (see imFileGetKeyFrame).
    int KeyFrame(int index);
    // Decoding threads, as imFileSetDecodeThreads.
    void SetDecodeThreads(int threads);
    // Chunks fed to the decoder since the open.
    long long ChunksDecoded() const;
    // Palette of the current frame, 0x00RRGGBB.
    void Palette(uint32_t* palette, int* count) const;
    // The stream's facts, as imFileGetStreamInfo gives them.
    void Facts(imStreamInfo* info) const;
    // When frame `index` is shown, as imFileGetFrameTime.
    int FrameTime(int index, double* seconds) const;

private:
    struct Stream;

    VideoSource();
    int Attach(std::shared_ptr<const Stream> stream);
    int ColorModeOf(const AVFrame* frame) const;
    const AVFrame* Current() const;

    // Declared first, so destroyed last: the cursor refers to its index and
    // codec parameters.
    std::shared_ptr<const Stream> stream_;
    std::unique_ptr<DecodeCursor> cursor_;
    std::unique_ptr<FrameConverter> converter_;
    std::vector<uint8_t> turned_;  // a frame before its turn, when it has one
};

}  // namespace imtk
