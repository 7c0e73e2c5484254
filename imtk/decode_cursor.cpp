#include "decode_cursor.h"

#include "av_handles.h"
#include "display_order.h"
#include "error_codes.h"
#include "keyframes_alone.h"
#include "packet_index.h"
#include "picture_buffers.h"
#include "reader_limits.h"

#include <algorithm>
#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

namespace imtk {

namespace {

// Chunks fed past a target before it is given up: more than H.264's
// deepest reordering (16) and a frame thread per core.
constexpr int kMaxOutputDelay = 64;

CodecPtr NewDecoder(const AVCodecParameters* par, int threads, PictureBuffers* buffers) {
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    CodecPtr dec(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!dec) return nullptr;
    if (Limits().maxPixels > 0) dec->max_pixels = Limits().maxPixels;
    dec->thread_count = threads;
    if (buffers) buffers->AttachTo(dec.get());
    dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_parameters_to_context(dec.get(), par) < 0 || avcodec_open2(dec.get(), codec, nullptr) < 0)
        dec.reset();
    return dec;
}

bool SamePicture(const AVFrame* a, const AVFrame* b) {
    if (a->format != b->format || a->width != b->width || a->height != b->height) return false;
    const int size = av_image_get_buffer_size(static_cast<AVPixelFormat>(a->format), a->width, a->height, 1);
    if (size <= 0) return false;
    std::vector<uint8_t> x(static_cast<size_t>(size)), y(static_cast<size_t>(size));
    if (av_image_copy_to_buffer(x.data(), size, a->data, a->linesize, static_cast<AVPixelFormat>(a->format),
                                a->width, a->height, 1) < 0 ||
        av_image_copy_to_buffer(y.data(), size, b->data, b->linesize, static_cast<AVPixelFormat>(b->format),
                                b->width, b->height, 1) < 0)
        return false;
    return x == y;
}

}  // namespace

DecodeCursor::DecodeCursor(const PacketIndex& index, const AVCodecParameters* par)
    : index_(index), par_(par), buffers_(new PictureBuffers) {}

// Members go in reverse order: the decoder and its pictures before the
// picture buffers they came from.
DecodeCursor::~DecodeCursor() = default;

int DecodeCursor::Open(const ChunkReader& file) {
    file_ = &file;
    pkt_.reset(av_packet_alloc());
    cur_.reset(av_frame_alloc());
    tmp_.reset(av_frame_alloc());
    if (!pkt_ || !cur_ || !tmp_) return IM_ERR_MEM;
    // A codec without a decoder still opens; its frames cannot be read. The
    // decoder itself waits for the first read, which may ask for threads.
    decodable_ = avcodec_find_decoder(par_->codec_id) != nullptr;
    damaged_.assign(static_cast<size_t>(index_.PictureCount()), 0);
    order_.reset(new DisplayOrder(index_, file_->Fd()));
    return IM_ERR_NONE;
}

void DecodeCursor::SetThreads(int threads) {
    if (threads == threads_) return;
    threads_ = threads;
    if (!dec_) return;  // made with them at the next read
    Seek(0);  // drops the old decoder's state and picture; the next read seeks
    dec_.reset();
}

bool DecodeCursor::HasDecoder() {
    if (!dec_ && decodable_) {
        dec_ = NewDecoder(par_, threads_, buffers_.get());
        decodable_ = dec_ != nullptr;  // one that fails to open is not tried again
        immediate_ = dec_ && !index_.ReordersPictures() && !(dec_->active_thread_type & FF_THREAD_FRAME) &&
                     !(dec_->codec->capabilities & AV_CODEC_CAP_DELAY) && dec_->has_b_frames == 0;
    }
    return dec_ != nullptr;
}

int DecodeCursor::UsableKeyAtOrBefore(int picture) {
    int j = index_.KeyAtOrBefore(picture);
    while (j > 0 && !Usable(j)) j = index_.KeyAtOrBefore(j - 1);
    return j;
}

// A group's pictures fill the same span of display ordinals as of decode
// positions, so the key before the ordinal taken as a decode position
// starts its group, without reading the group's order.
int DecodeCursor::GroupKeyOf(int ordinal) { return UsableKeyAtOrBefore(ordinal); }

// A key flag the bitstream did not confirm is checked the first time a
// read would start there; where the decode alone cannot tell, the key waits
// for CheckKey.
bool DecodeCursor::Usable(int picture) {
    const KeyVerdicts& verdicts = index_.Verdicts();
    if (verdicts.Empty()) return true;
    KeyVerdict verdict = verdicts.Get(static_cast<size_t>(picture));
    if (verdict == KeyVerdict::kUnchecked) {
        PacketPtr pktOwner(av_packet_alloc());
        FramePtr outOwner(av_frame_alloc());
        // Unreadable, or no memory: not settled, not used this time.
        if (!pktOwner || !outOwner || !ReadAlone(picture, pktOwner.get())) return false;
        verdict = DecodeAlone(par_, pktOwner.get(), outOwner.get());
        verdicts.Set(static_cast<size_t>(picture), verdict);
    }
    return verdict == KeyVerdict::kHolds;
}

// The chunk of `picture` as a decode that starts there gets it.
bool DecodeCursor::ReadAlone(int picture, AVPacket* pkt) {
    const Picture& p = index_.At(picture);
    const std::vector<uint8_t>& prefix = index_.Prefix();
    if (p.size > index_.MaxChunk() || av_new_packet(pkt, static_cast<int>(prefix.size() + p.size)) < 0) return false;
    std::copy(prefix.begin(), prefix.end(), pkt->data);
    if (!file_->Read(pkt->data + prefix.size(), p.size, p.pos)) return false;
    pkt->pts = picture;
    if (p.palette >= 0) {
        uint8_t* dst = av_packet_new_side_data(pkt, AV_PKT_DATA_PALETTE, AVPALETTE_SIZE);
        if (dst) std::memcpy(dst, index_.Palette(p.palette).data(), AVPALETTE_SIZE);
    }
    return true;
}

void DecodeCursor::Seek(int picture) {
    // A flush keeps the parameter sets the decoder has seen: where packets
    // redefine the stream header's, a decode from an earlier key needs a
    // new decoder.
    if (index_.RedefinesHeaders() && dec_ && st_.next > st_.origin) {
        dec_.reset();
        HasDecoder();
    } else if (st_.running || st_.draining) {
        avcodec_flush_buffers(dec_.get());
    }
    st_ = State();
    st_.origin = st_.next = picture;
    av_frame_unref(cur_.get());
}

bool DecodeCursor::Send(AVPacket* pkt) {
    // Packed MPEG-4 goes whole, as in the file: the decoder unpacks it.
    if (!index_.Packed()) return avcodec_send_packet(dec_.get(), pkt) >= 0;
    const bool start = st_.lastChunkFed < 0;
    st_.lastChunkFed = index_.At(static_cast<int>(pkt->pts)).frame;
    const std::vector<uint8_t>& user = index_.UserData();
    if (!start || user.empty()) return avcodec_send_packet(dec_.get(), pkt) >= 0;
    // A decode that starts here is first told what the stream's first
    // chunk says of its writer (packet_index.h).
    PacketPtr owner(av_packet_alloc());
    AVPacket* first = owner.get();
    if (!first || av_new_packet(first, static_cast<int>(user.size()) + pkt->size) < 0 ||
        av_packet_copy_props(first, pkt) < 0)
        return false;
    std::memcpy(first->data, user.data(), user.size());
    std::memcpy(first->data + user.size(), pkt->data, static_cast<size_t>(pkt->size));
    return avcodec_send_packet(dec_.get(), first) >= 0;
}

// Packed MPEG-4: the next chunk without a picture before the next picture's
// chunk, when the decode did not start after it, goes to the decoder as in
// a decode of the whole stream (packet_index.h). True when one was sent.
bool DecodeCursor::SendPlaceholder() {
    if (!index_.Packed() || st_.lastChunkFed < 0 || st_.next >= index_.PictureCount()) return false;
    const std::vector<Picture>& held = index_.Placeholders();
    auto it = std::upper_bound(held.begin(), held.end(), st_.lastChunkFed,
                               [](int frame, const Picture& p) { return frame < p.frame; });
    if (it == held.end() || it->frame >= index_.At(st_.next).frame) return false;
    st_.lastChunkFed = it->frame;
    ++chunksFed_;
    if (it->size > index_.MaxChunk() || av_new_packet(pkt_.get(), static_cast<int>(it->size)) < 0) return true;
    if (file_->Read(pkt_->data, it->size, it->pos)) {
        pkt_->pts = pkt_->dts = -1;  // gives no picture; one that came would be dropped
        avcodec_send_packet(dec_.get(), pkt_.get());
    }
    av_packet_unref(pkt_.get());
    return true;
}

// Sends the next chunk, or starts draining after the last one.
bool DecodeCursor::FeedNext() {
    if (st_.draining) return false;
    if (st_.next >= index_.PictureCount()) {
        // End of the stream: drain, or B-frame streams lose their last pictures.
        avcodec_send_packet(dec_.get(), nullptr);
        st_.draining = true;
        return true;
    }
    if (Limits().chunkBudget > 0 && chunksFed_ >= Limits().chunkBudget) return false;
    if (SendPlaceholder()) return true;
    ++chunksFed_;
    const int j = st_.next++;
    const Picture& p = index_.At(j);
    st_.running = true;
    st_.fed = j;
    st_.fedAccepted = false;
    // A chunk far larger than an uncompressed frame is not one: it is not
    // read (its picture never comes out), whatever size the index claims.
    const std::vector<uint8_t>& prefix = index_.Prefix();
    if (p.size > index_.MaxChunk() || av_new_packet(pkt_.get(), static_cast<int>(prefix.size() + p.size)) < 0)
        return true;
    std::copy(prefix.begin(), prefix.end(), pkt_->data);
    if (!file_->Read(pkt_->data + prefix.size(), p.size, p.pos)) {
        av_packet_unref(pkt_.get());
        return true;  // unreadable: its picture never comes out
    }
    // The chunk's decode position rides through the decoder as its
    // timestamp and names the picture that comes out.
    pkt_->pts = pkt_->dts = j;
    if (p.key) pkt_->flags |= AV_PKT_FLAG_KEY;
    if (p.palette >= 0 && p.palette != st_.lastPaletteSent) {
        // A palette reaches the decoder once; after a seek it is given again.
        uint8_t* dst = av_packet_new_side_data(pkt_.get(), AV_PKT_DATA_PALETTE, AVPALETTE_SIZE);
        if (dst) {
            std::memcpy(dst, index_.Palette(p.palette).data(), AVPALETTE_SIZE);
            st_.lastPaletteSent = p.palette;
        }
    }
    // A damaged chunk is skipped: its picture never comes out.
    st_.fedAccepted = Send(pkt_.get());
    av_packet_unref(pkt_.get());
    return true;
}

// A key flag still unsettled when a decode from before it passes it: it
// holds when the key decoded alone gives the same picture.
void DecodeCursor::CheckKey(int picture, const AVFrame* frame) {
    const KeyVerdicts& verdicts = index_.Verdicts();
    if (verdicts.Empty() || st_.origin >= picture || !index_.At(picture).key) return;
    const KeyVerdict known = verdicts.Get(static_cast<size_t>(picture));
    if (known == KeyVerdict::kHolds || known == KeyVerdict::kFails) return;
    PacketPtr pktOwner(av_packet_alloc());
    FramePtr outOwner(av_frame_alloc());
    if (!pktOwner || !outOwner || !ReadAlone(picture, pktOwner.get())) return;
    const KeyVerdict alone = DecodeAlone(par_, pktOwner.get(), outOwner.get());
    const bool same = alone != KeyVerdict::kFails && outOwner->data[0] && SamePicture(outOwner.get(), frame);
    verdicts.Set(static_cast<size_t>(picture), same ? KeyVerdict::kHolds : KeyVerdict::kFails);
}

// Records that the picture with display ordinal `ordinal` came out (or,
// for a chunk that means "unchanged", that the picture before stands for
// it). Ordinals passed over in between did not come out: where this run
// started early enough to show them, their chunks are damaged.
void DecodeCursor::Shown(int ordinal) {
    const int from = st_.lastOutput >= 0 || st_.origin == 0 ? st_.lastOutput + 1 : ordinal;
    for (int o = from; o < ordinal; ++o)
        if (st_.origin <= EarliestStartOf(o)) damaged_[o] = 1;
    st_.lastOutput = std::max(st_.lastOutput, ordinal);
}

// Decodes until the target comes out (true) or a later picture does, or the
// stream ends, without it (false).
bool DecodeCursor::Run(int ordinal) {
    // A picture comes out at most a reorder depth and a frame thread per
    // core after its chunk went in: when that many more chunks gave nothing
    // at or past the target, its chunk is damaged, and decoding on to the
    // end of a broken file would cost every later chunk.
    const int lastFeed = std::min(index_.PictureCount(), order_->PictureAt(ordinal) + kMaxOutputDelay);
    for (;;) {
        const int ret = avcodec_receive_frame(dec_.get(), tmp_.get());
        if (ret == AVERROR(EAGAIN)) {
            if (immediate_ && st_.fed >= 0) {
                // The chunk just fed gave no picture. Taken without an
                // error, it means "unchanged" (screen codecs send such
                // chunks): its frame shows the picture before, as a
                // zero-size chunk does.
                const int j = st_.fed;
                st_.fed = -1;
                // (A hidden VP8/VP9 frame gives none and stands for none.)
                if (st_.fedAccepted && cur_->data[0] && st_.lastOutput == j - 1 && !index_.At(j).cut) {
                    Shown(j);
                    st_.current = j;
                    if (j == ordinal) return true;
                    if (j > ordinal) return false;
                }
            }
            if (st_.next > lastFeed && st_.next < index_.PictureCount()) return false;
            if (!FeedNext()) return false;
            continue;
        }
        if (ret < 0) {  // drained (or failed): the decoder needs a flush
            st_.running = false;
            return false;
        }
        const int64_t j = tmp_->pts;
        if (j < 0 || j >= index_.PictureCount()) {
            av_frame_unref(tmp_.get());
            continue;
        }
        if (j == st_.fed) st_.fed = -1;
        CheckKey(static_cast<int>(j), tmp_.get());
        const int got = order_->Display(static_cast<int>(j));
        Shown(got);
        // The latest picture is kept even before the target: a chunk that
        // means "unchanged" shows it. A picture past the target is kept
        // too: it is the next one asked for when the target's chunk is
        // damaged.
        av_frame_unref(cur_.get());
        av_frame_move_ref(cur_.get(), tmp_.get());
        st_.current = got;
        if (got < ordinal) continue;
        return got == ordinal;
    }
}

// The latest key picture at or before the target in decode order from which
// a decode shows the target: one whose own picture is not shown after the
// target (else the target is one of its leading pictures, which need the
// group before it).
int DecodeCursor::StartOf(int ordinal) {
    for (int j = UsableKeyAtOrBefore(order_->PictureAt(ordinal)); j > 0; j = UsableKeyAtOrBefore(j - 1))
        if (order_->Display(j) <= ordinal) return j;
    return 0;
}

// The earliest start a read of `ordinal` tries: the group before its own
// start (a picture may refer past its key). A run from there or before that
// does not show it shows that its chunk is damaged.
int DecodeCursor::EarliestStartOf(int ordinal) { return GroupBefore(StartOf(ordinal)); }

int DecodeCursor::GroupBefore(int start) { return start == 0 ? 0 : UsableKeyAtOrBefore(start - 1); }

int DecodeCursor::DecodeTo(int ordinal) {
    if (!HasDecoder()) return IM_ERR_ACCESS;
    if (st_.current == ordinal && cur_->data[0]) return IM_ERR_NONE;
    if (damaged_[ordinal]) return IM_ERR_ACCESS;
    const int start = StartOf(ordinal);
    // Forward from where the decoder is when no better start lies between:
    // reading frame n + 1 after n never seeks. Draining still moves forward.
    if (!(st_.running && st_.lastOutput < ordinal && st_.next >= start)) Seek(start);
    for (;;) {
        if (!dec_) return IM_ERR_ACCESS;  // a new one that did not open
        if (Run(ordinal)) return IM_ERR_NONE;
        // Not from its own start: once from there. From there: once more
        // from the group before. From there or earlier: damaged, for good.
        const int earliest = GroupBefore(start);
        if (st_.origin <= earliest) {
            damaged_[ordinal] = 1;
            return IM_ERR_ACCESS;
        }
        Seek(st_.origin > start ? start : earliest);
    }
}

}  // namespace imtk
