#include "bare_decode.h"

#include <algorithm>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

// Pixels the scaler's SIMD loops convert at a time (the widest of them).
constexpr int kGroup = 16;

// What the reader's converter does with a decoded frame before scaling,
// written again here so that the baseline shares no code with it:
//  - the full-range "J" formats (YUVJ420P, 422P, 444P, 440P, 411P: every one
//    libavutil has) go in as their plain format with full range, as the
//    scaler wants them;
//  - YUV frames with three or more components get the frame's own matrix
//    (BT.709, FCC, BT.470BG, SMPTE 170M, SMPTE 240M, BT.2020 constant and
//    non-constant luminance; anything else the scaler's BT.601 default) and
//    its range; gray, palette and RGB frames keep the scaler's defaults.
// tests/bench_baseline_test.cpp checks that both give the same bytes.
AVPixelFormat PlainFormat(AVPixelFormat f, bool* fullRange) {
    switch (f) {
    case AV_PIX_FMT_YUVJ420P: *fullRange = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: *fullRange = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: *fullRange = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: *fullRange = true; return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: *fullRange = true; return AV_PIX_FMT_YUV411P;
    default: return f;
    }
}

int SwsColorspace(AVColorSpace cs) {
    switch (cs) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_BT470BG: return SWS_CS_ITU601;
    case AVCOL_SPC_SMPTE170M: return SWS_CS_SMPTE170M;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    default: return SWS_CS_DEFAULT;
    }
}

bool TakesMatrix(AVPixelFormat f) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(f);
    return desc && !(desc->flags & AV_PIX_FMT_FLAG_RGB) && desc->nb_components >= 3;
}

}  // namespace

BareDecoder::~BareDecoder() {
    sws_freeContext(sws_);
    av_frame_free(&frame_);
    av_packet_free(&pkt_);
    avcodec_free_context(&dec_);
    avformat_close_input(&fmt_);
}

std::string BareDecoder::Open(const char* path) {
    if (avformat_open_input(&fmt_, path, av_find_input_format("avi"), nullptr) < 0) {
        fmt_ = nullptr;
        return std::string("cannot open ") + path;
    }
    stream_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream_ < 0) return "no video stream";
    for (unsigned i = 0; i < fmt_->nb_streams; ++i)
        if (static_cast<int>(i) != stream_) fmt_->streams[i]->discard = AVDISCARD_ALL;
    AVStream* st = fmt_->streams[stream_];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return "no decoder";
    dec_ = avcodec_alloc_context3(codec);
    if (!dec_ || avcodec_parameters_to_context(dec_, st->codecpar) < 0) return "decoder setup failed";
    dec_->thread_count = 0;
    dec_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_open2(dec_, codec, nullptr) < 0) return "decoder open failed";
    pkt_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    width_ = st->codecpar->width;
    height_ = st->codecpar->height;
    // The scaler's SIMD loops write 16 pixels at a time: in rows that are not
    // a whole number of those they spill into the next row or leave columns
    // unwritten. The reader goes through wider scratch rows there; this loop
    // converts in place only, so it does not pretend to do the same work.
    if (width_ <= 0 || height_ <= 0 || width_ % kGroup != 0)
        return "width " + std::to_string(width_) + " is not a whole number of " + std::to_string(kGroup) +
               "-pixel groups";
    rgb_.resize(static_cast<size_t>(width_) * height_ * 3);
    const int entries = avformat_index_get_entries_count(st);
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (e->flags & AVINDEX_KEYFRAME) keys_.push_back(e->timestamp);
    }
    return "";
}

std::string BareDecoder::FrameFormat() const {
    const char* fmt = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format_));
    const char* cs = av_color_space_name(static_cast<AVColorSpace>(colorspace_));
    return std::string(fmt ? fmt : "none") + " " + (cs ? cs : "unknown");
}

int BareDecoder::ThreadCount() const { return dec_ ? dec_->thread_count : 0; }

std::string BareDecoder::ActiveThreading() const {
    if (!dec_) return "";
    std::string s;
    if (dec_->active_thread_type & FF_THREAD_FRAME) s = "frame";
    if (dec_->active_thread_type & FF_THREAD_SLICE) s += s.empty() ? "slice" : "+slice";
    return s.empty() ? "none" : s;
}

bool BareDecoder::Convert(const AVFrame* f) {
    if (f->buf[0]) {
        buffers_.insert(f->buf[0]->data);
        size_t bytes = 0;
        for (int i = 0; i < AV_NUM_DATA_POINTERS && f->buf[i]; ++i) bytes += f->buf[i]->size;
        pictureBytes_ = bytes;
    }
    bool fullRange = f->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat src = PlainFormat(static_cast<AVPixelFormat>(f->format), &fullRange);
    sws_ = sws_getCachedContext(sws_, f->width, f->height, src, f->width, f->height, AV_PIX_FMT_RGB24,
                                SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws_ || f->width != width_ || f->height != height_) return false;
    format_ = f->format;
    colorspace_ = f->colorspace;
    int *inv, *table, srcRange, dstRange, brightness, contrast, saturation;
    if (TakesMatrix(src) && sws_getColorspaceDetails(sws_, &inv, &srcRange, &table, &dstRange, &brightness,
                                                     &contrast, &saturation) >= 0)
        sws_setColorspaceDetails(sws_, sws_getCoefficients(SwsColorspace(f->colorspace)), fullRange ? 1 : 0,
                                 table, dstRange, brightness, contrast, saturation);
    const int row = width_ * 3;
    uint8_t* planes[4] = {rgb_.data() + static_cast<size_t>(height_ - 1) * row, nullptr, nullptr, nullptr};
    int strides[4] = {-row, 0, 0, 0};
    return sws_scale(sws_, f->data, f->linesize, 0, f->height, planes, strides) == f->height;
}

int BareDecoder::DecodeAll(const std::function<void(int)>& onFrame) {
    int converted = 0;
    int shown = 0;
    bool eof = false;
    while (!eof) {
        if (av_read_frame(fmt_, pkt_) < 0) {
            eof = true;
            avcodec_send_packet(dec_, nullptr);
        } else if (pkt_->stream_index != stream_) {
            av_packet_unref(pkt_);
            continue;
        } else {
            avcodec_send_packet(dec_, pkt_);
            av_packet_unref(pkt_);
        }
        while (avcodec_receive_frame(dec_, frame_) == 0) {
            if (Convert(frame_)) {
                ++converted;
                if (onFrame) onFrame(shown);
            }
            ++shown;
            av_frame_unref(frame_);
        }
    }
    return converted;
}

int BareDecoder::KeyAtOrBefore(int index) const {
    auto it = std::upper_bound(keys_.begin(), keys_.end(), static_cast<int64_t>(index));
    return it == keys_.begin() ? 0 : static_cast<int>(*(it - 1));
}

bool BareDecoder::DecodeAt(int index) {
    const int key = KeyAtOrBefore(index);
    if (av_seek_frame(fmt_, stream_, key, AVSEEK_FLAG_BACKWARD) < 0) return false;
    avcodec_flush_buffers(dec_);
    int shown = key;  // display position of the next output
    bool eof = false;
    while (!eof) {
        if (av_read_frame(fmt_, pkt_) < 0) {
            eof = true;
            avcodec_send_packet(dec_, nullptr);
        } else if (pkt_->stream_index != stream_) {
            av_packet_unref(pkt_);
            continue;
        } else {
            avcodec_send_packet(dec_, pkt_);
            av_packet_unref(pkt_);
        }
        while (avcodec_receive_frame(dec_, frame_) == 0) {
            if (shown++ == index) {
                const bool ok = Convert(frame_);
                av_frame_unref(frame_);
                return ok;
            }
            av_frame_unref(frame_);
        }
    }
    return false;
}
