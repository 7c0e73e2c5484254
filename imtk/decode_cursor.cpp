#include "decode_cursor.h"

#include "av_handles.h"
#include "display_order.h"
#include "imfile.h"
#include "packet_index.h"
#include "picture_buffers.h"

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

#ifdef FRAMORA_FUZZING
// Chunks fed to the decoder per open in the fuzz build: enough for the four
// reads of a small input, most of whose groups are shorter.
constexpr int kFuzzChunkBudget = 32;
#endif

AVCodecContext* NewDecoder(const AVCodecParameters* par, int threads, PictureBuffers* buffers) {
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    AVCodecContext* dec = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!dec) return nullptr;
#ifdef FRAMORA_FUZZING
    threads = 1;  // one input at a time, no thread start-up per input
    // A few header bytes can claim a 65535-pixel-wide picture, whose frames
    // and tables cost the fuzzer a second per input in fresh pages. Twice
    // the entry code's conversion bound (256 K pixels) keeps pictures that
    // are decoded but not converted; larger ones fail to decode, a path
    // smaller inputs reach too.
    dec->max_pixels = int64_t{1} << 19;
#endif
    dec->thread_count = threads;
    if (buffers) buffers->AttachTo(dec);
    dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_parameters_to_context(dec, par) < 0 || avcodec_open2(dec, codec, nullptr) < 0)
        avcodec_free_context(&dec);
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

DecodeCursor::~DecodeCursor() {
    av_frame_free(&cur_);
    av_frame_free(&tmp_);
    av_packet_free(&pkt_);
    avcodec_free_context(&dec_);
}

int DecodeCursor::Open(const std::string& path) {
    if (!reader_.Open(path)) return IM_ERR_OPEN;
    pkt_ = av_packet_alloc();
    cur_ = av_frame_alloc();
    tmp_ = av_frame_alloc();
    if (!pkt_ || !cur_ || !tmp_) return IM_ERR_MEM;
    // A codec without a decoder still opens; its frames cannot be read. The
    // decoder itself waits for the first read, which may ask for threads.
    decodable_ = avcodec_find_decoder(par_->codec_id) != nullptr;
    if (!index_.KeysVerified()) keyChecked_.assign(static_cast<size_t>(index_.PictureCount()), 0);
    order_.reset(new DisplayOrder(index_, reader_.Fd()));
    return IM_ERR_NONE;
}

void DecodeCursor::SetThreads(int threads) {
    if (threads == threads_) return;
    threads_ = threads;
    if (!dec_) return;  // made with them at the next read
    Seek(0);  // drops the old decoder's state and picture; the next read seeks
    avcodec_free_context(&dec_);
}

bool DecodeCursor::HasDecoder() {
    if (!dec_ && decodable_) {
        dec_ = NewDecoder(par_, threads_, buffers_.get());
        decodable_ = dec_ != nullptr;  // one that fails to open is not tried again
    }
    return dec_ != nullptr;
}

int DecodeCursor::UsableKeyAtOrBefore(int picture) {
    int j = index_.KeyAtOrBefore(picture);
    while (j > 0 && !Usable(j)) j = index_.KeyAtOrBefore(j - 1);
    return j;
}

bool DecodeCursor::Usable(int picture) { return keyChecked_.empty() || keyChecked_[picture] == 1; }

bool DecodeCursor::Seek(int picture) {
    if (st_.running || st_.draining) avcodec_flush_buffers(dec_);
    st_ = State();
    st_.next = picture;
    av_frame_unref(cur_);
    return true;
}

bool DecodeCursor::Send(AVPacket* pkt) {
    // Packed MPEG-4 goes whole, as in the file: the decoder unpacks it.
    if (!index_.Packed()) return avcodec_send_packet(dec_, pkt) >= 0;
    const bool start = st_.lastChunkFed < 0;
    st_.lastChunkFed = index_.At(static_cast<int>(pkt->pts)).frame;
    const std::vector<uint8_t>& user = index_.UserData();
    if (!start || user.empty()) return avcodec_send_packet(dec_, pkt) >= 0;
    // A decode that starts here is first told what the stream's first
    // chunk says of its writer (packet_index.h).
    PacketPtr owner(av_packet_alloc());
    AVPacket* first = owner.get();
    if (!first || av_new_packet(first, static_cast<int>(user.size()) + pkt->size) < 0 ||
        av_packet_copy_props(first, pkt) < 0)
        return false;
    std::memcpy(first->data, user.data(), user.size());
    std::memcpy(first->data + user.size(), pkt->data, static_cast<size_t>(pkt->size));
    return avcodec_send_packet(dec_, first) >= 0;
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
    if (it->size > index_.MaxChunk() || av_new_packet(pkt_, static_cast<int>(it->size)) < 0) return true;
    if (reader_.Read(pkt_->data, it->size, it->pos)) {
        pkt_->pts = pkt_->dts = -1;  // gives no picture; one that came would be dropped
        avcodec_send_packet(dec_, pkt_);
    }
    av_packet_unref(pkt_);
    return true;
}

// Sends the next chunk, or starts draining after the last one.
bool DecodeCursor::FeedNext() {
    if (st_.draining) return false;
    if (st_.next >= index_.PictureCount()) {
        // End of the stream: drain, or B-frame streams lose their last pictures.
        avcodec_send_packet(dec_, nullptr);
        st_.draining = true;
        return true;
    }
#ifdef FRAMORA_FUZZING
    // Bounded work per input: past this many chunks since the open, the
    // stream ends here. Longer decodes run the same code again and again,
    // and cost the fuzzer more than they find.
    if (chunksFed_ >= kFuzzChunkBudget) return false;
#endif
    if (SendPlaceholder()) return true;
    ++chunksFed_;
    const int j = st_.next++;
    const Picture& p = index_.At(j);
    st_.running = true;
    // A chunk far larger than an uncompressed frame is not one: it is not
    // read (its picture never comes out), whatever size the index claims.
    if (p.size > index_.MaxChunk() || av_new_packet(pkt_, static_cast<int>(p.size)) < 0) return true;
    if (!reader_.Read(pkt_->data, p.size, p.pos)) {
        av_packet_unref(pkt_);
        return true;  // unreadable: its picture never comes out
    }
    // The chunk's decode position rides through the decoder as its
    // timestamp and names the picture that comes out.
    pkt_->pts = pkt_->dts = j;
    if (p.key) pkt_->flags |= AV_PKT_FLAG_KEY;
    if (p.palette >= 0 && p.palette != st_.lastPaletteSent) {
        // A palette reaches the decoder once; after a seek it is given again.
        uint8_t* dst = av_packet_new_side_data(pkt_, AV_PKT_DATA_PALETTE, AVPALETTE_SIZE);
        if (dst) {
            std::memcpy(dst, index_.Palette(p.palette).data(), AVPALETTE_SIZE);
            st_.lastPaletteSent = p.palette;
        }
    }
    Send(pkt_);  // a damaged chunk is skipped: its picture never comes out
    av_packet_unref(pkt_);
    return true;
}

void DecodeCursor::CheckKey(int picture, const AVFrame* frame) {
    if (keyChecked_.empty() || keyChecked_[picture] != 0 || !index_.At(picture).key) return;
    keyChecked_[picture] = 2;
    const Picture& p = index_.At(picture);
    CodecPtr aloneOwner(NewDecoder(par_, 1, nullptr));
    PacketPtr pktOwner(av_packet_alloc());
    FramePtr outOwner(av_frame_alloc());
    AVCodecContext* alone = aloneOwner.get();
    AVPacket* pkt = pktOwner.get();
    AVFrame* out = outOwner.get();
    if (alone && pkt && out && p.size <= index_.MaxChunk() && av_new_packet(pkt, static_cast<int>(p.size)) >= 0 &&
        reader_.Read(pkt->data, p.size, p.pos)) {
        pkt->pts = picture;
        pkt->flags |= AV_PKT_FLAG_KEY;
        if (p.palette >= 0) {
            uint8_t* dst = av_packet_new_side_data(pkt, AV_PKT_DATA_PALETTE, AVPALETTE_SIZE);
            if (dst) std::memcpy(dst, index_.Palette(p.palette).data(), AVPALETTE_SIZE);
        }
        if (avcodec_send_packet(alone, pkt) >= 0) {
            avcodec_send_packet(alone, nullptr);
            if (avcodec_receive_frame(alone, out) >= 0 && SamePicture(out, frame)) keyChecked_[picture] = 1;
        }
    }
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
        const int ret = avcodec_receive_frame(dec_, tmp_);
        if (ret == AVERROR(EAGAIN)) {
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
            av_frame_unref(tmp_);
            continue;
        }
        CheckKey(static_cast<int>(j), tmp_);
        const int got = order_->Display(static_cast<int>(j));
        st_.lastOutput = got;
        if (got < ordinal) {
            av_frame_unref(tmp_);
            continue;
        }
        // A picture past the target is kept too: it is the next one asked
        // for when the target's chunk is damaged.
        av_frame_unref(cur_);
        av_frame_move_ref(cur_, tmp_);
        st_.current = got;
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

int DecodeCursor::DecodeTo(int ordinal) {
    if (!HasDecoder()) return IM_ERR_ACCESS;
    if (st_.current == ordinal && cur_->data[0]) return IM_ERR_NONE;
    int start = StartOf(ordinal);
    // Forward from where the decoder is when no better start lies between:
    // reading frame n + 1 after n never seeks. Draining still moves forward.
    bool seeked = !(st_.running && st_.lastOutput < ordinal && st_.next >= start);
    if (seeked) Seek(start);
    for (int retries = 0;;) {
        if (Run(ordinal)) return IM_ERR_NONE;
        if (!seeked) {
            seeked = true;
        } else {
            // From a start that should show it, the target did not come
            // out: once more from the group before (a picture may refer
            // past its key), then it is damaged.
            if (start == 0 || retries++ >= 1) return IM_ERR_ACCESS;
            start = UsableKeyAtOrBefore(start - 1);
        }
        Seek(start);
    }
}

}  // namespace imtk
