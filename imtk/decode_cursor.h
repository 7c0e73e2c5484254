// The decoder's position in one stream: feeds chunks in decode order, seeks
// to key pictures, drains at the end, and hands out the picture a frame
// shows. Chunk data is read straight from the file at the offsets the
// packet index gives, so the index and the decoder share one numbering.
#pragma once

#include "av_handles.h"
#include "chunk_reader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVCodecParameters;
struct AVFrame;
struct AVPacket;

namespace imtk {

class DisplayOrder;
class PacketIndex;
class PictureBuffers;

class DecodeCursor {
public:
    DecodeCursor(const PacketIndex& index, const AVCodecParameters* par);
    ~DecodeCursor();
    DecodeCursor(const DecodeCursor&) = delete;
    DecodeCursor& operator=(const DecodeCursor&) = delete;

    // Readies reading `file` (which outlives the cursor); the decoder
    // waits for the first read. A toolkit error code.
    int Open(const ChunkReader& file);
    // Decodes the picture with display ordinal `ordinal` into Current().
    // IM_ERR_ACCESS when it cannot be decoded (a damaged chunk).
    int DecodeTo(int ordinal);
    const AVFrame* Current() const { return cur_.get(); }
    // Chunks fed to the decoder since Open.
    long long ChunksFed() const { return chunksFed_; }
    // Decoding threads: 0 one per core (the default), n at most n. A change
    // restarts the decoder; the next read seeks.
    void SetThreads(int threads);
    // The latest key picture at or before decode position `picture` that a
    // decode may start from (0 when none): from the key flags, and for
    // flags the bitstream did not confirm, from a decode of the key alone
    // the first time any reader of the file asks (keyframes_alone.h).
    int UsableKeyAtOrBefore(int picture);
    // The key picture that starts the group of the picture with display
    // ordinal `ordinal`, as UsableKeyAtOrBefore finds it. Open groups and
    // damage may still make a read start earlier.
    int GroupKeyOf(int ordinal);

private:
    struct State {
        bool running = false;     // fed since the last flush, not drained
        bool draining = false;
        int origin = 0;           // where this run of decoding started
        int next = 0;             // next picture to feed, in decode order
        int lastOutput = -1;      // display ordinal of the last output
        int current = -1;         // display ordinal held in cur_
        int lastPaletteSent = -1;
        int fed = -1;             // the last chunk fed, until it gives its picture
        bool fedAccepted = false; // the decoder took it without an error
        int lastChunkFed = -1;    // frame index of the chunk last fed, packed streams
    };

    int StartOf(int ordinal);
    int EarliestStartOf(int ordinal);
    int GroupBefore(int start);
    void Shown(int ordinal);
    void Seek(int picture);
    bool Run(int ordinal);
    bool FeedNext();
    bool Send(AVPacket* pkt);
    bool SendPlaceholder();
    bool Usable(int picture);
    bool ReadAlone(int picture, AVPacket* pkt);
    bool HasDecoder();
    void CheckKey(int picture, const AVFrame* frame);

    const PacketIndex& index_;
    std::unique_ptr<DisplayOrder> order_;
    const AVCodecParameters* par_;
    // The decoder's picture buffers; freed after the decoder and its pictures.
    std::unique_ptr<PictureBuffers> buffers_;
    const ChunkReader* file_ = nullptr;
    // Declared after buffers_, so destroyed before them.
    PacketPtr pkt_;
    FramePtr cur_;
    FramePtr tmp_;
    CodecPtr dec_;
    State st_;
    int threads_ = 0;
    bool decodable_ = false;  // the codec has a decoder; made at the first read
    long long chunksFed_ = 0;  // since the open
    // The decoder gives each chunk's picture before it takes the next (no
    // frame threads, no reordering, no delay): a chunk it takes without an
    // error and without a picture is then known to mean "unchanged".
    bool immediate_ = false;
    // Per display ordinal: 1 when a decode from the earliest start that
    // could show it did not (its chunk is damaged), so no read decodes the
    // group again for it.
    std::vector<uint8_t> damaged_;
};

}  // namespace imtk
