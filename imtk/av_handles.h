// Owners for FFmpeg's objects, so that every path out of a function, thrown
// allocation failures included, releases them.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/buffer.h>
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

using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatFree>;

struct FormatClose {
    // Frees a context avformat_open_input has not opened too.
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct ParametersFree {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
struct AvioFree {
    // libavformat may have replaced the buffer: the one it holds is freed.
    void operator()(AVIOContext* c) const {
        av_freep(&c->buffer);
        avio_context_free(&c);
    }
};
struct BytesFree {
    void operator()(unsigned char* p) const { av_free(p); }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatClose>;
using ParametersPtr = std::unique_ptr<AVCodecParameters, ParametersFree>;
using AvioPtr = std::unique_ptr<AVIOContext, AvioFree>;
using BytesPtr = std::unique_ptr<unsigned char, BytesFree>;

struct ScalerFree {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
using ScalerPtr = std::unique_ptr<SwsContext, ScalerFree>;

struct PoolUninit {
    // The pool itself goes when its last buffer is released.
    void operator()(AVBufferPool* p) const { av_buffer_pool_uninit(&p); }
};
using PoolPtr = std::unique_ptr<AVBufferPool, PoolUninit>;

// Options handed to libavformat, which may take some and leave others:
// what is left at the end is freed.
class Options {
public:
    Options() = default;
    ~Options() { av_dict_free(&dict_); }
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    AVDictionary** Slot() { return &dict_; }

private:
    AVDictionary* dict_ = nullptr;
};

}  // namespace imtk
