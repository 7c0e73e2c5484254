/*
 * Settles a key flag by decoding its packet in a fresh decoder, so no earlier picture can help it,
 * and keeps the verdicts in an array of atomics. Reset replaces that array without
 * synchronisation, so it has to finish before threads share the verdicts.
 */
#include "keyframes_alone.h"

#include "av_handles.h"
#include "reader_limits.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace imtk {

void KeyVerdicts::Reset(size_t pictures) {
    v_.reset(new std::atomic<uint8_t>[pictures]);
    for (size_t i = 0; i < pictures; ++i) v_[i].store(0, std::memory_order_relaxed);
    size_ = pictures;
}

KeyVerdict DecodeAlone(const AVCodecParameters* par, AVPacket* pkt, AVFrame* out) {
    av_frame_unref(out);
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    CodecPtr owner(codec ? avcodec_alloc_context3(codec) : nullptr);
    AVCodecContext* dec = owner.get();
    if (!dec) return KeyVerdict::kUnsure;
    if (Limits().maxPixels > 0) dec->max_pixels = Limits().maxPixels;
    dec->thread_count = 1;
    // A decoder that cannot be set up says nothing about the key, hence kUnsure and not kFails.
    if (avcodec_parameters_to_context(dec, par) < 0 || avcodec_open2(dec, codec, nullptr) < 0)
        return KeyVerdict::kUnsure;
    pkt->flags |= AV_PKT_FLAG_KEY;
    if (avcodec_send_packet(dec, pkt) < 0) return KeyVerdict::kFails;
    // The null packet starts draining: a decoder that holds pictures back would otherwise ask for
    // more input, and a good key would count as kFails.
    avcodec_send_packet(dec, nullptr);
    if (avcodec_receive_frame(dec, out) < 0) return KeyVerdict::kFails;
    if (out->decode_error_flags || (out->flags & AV_FRAME_FLAG_CORRUPT)) return KeyVerdict::kFails;
    switch (out->pict_type) {
    case AV_PICTURE_TYPE_I:
        return out->key_frame ? KeyVerdict::kHolds : KeyVerdict::kUnsure;
    case AV_PICTURE_TYPE_P:
    case AV_PICTURE_TYPE_B:
    case AV_PICTURE_TYPE_S:
    case AV_PICTURE_TYPE_SP:
        return KeyVerdict::kFails;  // predicted from pictures it was not given
    default:
        return KeyVerdict::kUnsure;
    }
}

}  // namespace imtk
