// Owners for FFmpeg's objects, so that every path out of a function, thrown
// allocation failures included, releases them.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace imtk {

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};

// A muxer's context, before or after its header is written (not one that
// avformat_open_input opened: that one is closed, not freed).
struct OutputFormatFree {
    void operator()(AVFormatContext* f) const { avformat_free_context(f); }
};
struct ScaleFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
// An I/O context made by avio_alloc_context, with the buffer it holds then.
struct IoContextFree {
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
// Options left over after a call that took what it knew.
struct DictionaryFree {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};
// Bytes from av_malloc, until something takes them over.
struct MemoryFree {
    void operator()(void* p) const { av_free(p); }
};

using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatFree>;
using ScalePtr = std::unique_ptr<SwsContext, ScaleFree>;
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextFree>;
using DictionaryPtr = std::unique_ptr<AVDictionary, DictionaryFree>;
using MemoryPtr = std::unique_ptr<unsigned char, MemoryFree>;

}  // namespace imtk
