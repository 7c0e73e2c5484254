#include "picture_buffers.h"

#include "huge_pages.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace imtk {
namespace {

// Smaller pictures would waste most of a huge page.
constexpr size_t kSmallest = size_t(1) << 20;
// The library pads each plane by 16 bytes and its stride alignment, at most
// 64, less one, for SIMD loops that read past the end.
constexpr size_t kPlanePad = 16 + 64;
constexpr size_t kPlaneAlign = 64;

void FreeSlab(void*, uint8_t* data) { std::free(data); }

// One picture's slab, zeroed as the library's own buffers are, so that a
// damaged picture never shows what memory held before.
AVBufferRef* AllocateSlab(void*, size_t size) {
    void* p = AllocateHugePages(size);
    if (!p) return nullptr;
    std::memset(p, 0, size);
    AVBufferRef* ref = av_buffer_create(static_cast<uint8_t*>(p), size, FreeSlab, nullptr, 0);
    if (!ref) std::free(p);
    return ref;
}

// Plane strides and sizes as the library lays out its own pictures: the
// coded size aligned for the codec, each stride a multiple of the alignment
// the codec asks of it. False when the library's layout is the one to use.
bool Layout(AVCodecContext* dec, const AVFrame* frame, int linesize[4], size_t offset[4], size_t* total) {
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM)))
        return false;
    if (format != dec->pix_fmt || frame->width <= 0 || frame->height <= 0) return false;
    int w = frame->width, h = frame->height;
    int align[AV_NUM_DATA_POINTERS];
    avcodec_align_dimensions2(dec, &w, &h, align);
    for (;;) {
        if (av_image_fill_linesizes(linesize, format, w) < 0) return false;
        bool aligned = true;
        for (int i = 0; i < 4; ++i) aligned &= align[i] <= 0 || linesize[i] % align[i] == 0;
        if (aligned) break;
        // The lowest set bit of w: doubles its alignment each round.
        if (w > INT32_MAX / 2) return false;
        w += w & ~(w - 1);
    }
    ptrdiff_t strides[4];
    size_t sizes[4];
    for (int i = 0; i < 4; ++i) strides[i] = linesize[i];
    if (av_image_fill_plane_sizes(sizes, format, h, strides) < 0) return false;
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        offset[i] = at;
        if (sizes[i] == 0) continue;
        at += (sizes[i] + kPlanePad + kPlaneAlign - 1) / kPlaneAlign * kPlaneAlign;
    }
    *total = at;
    return at >= kSmallest;
}

}  // namespace

PictureBuffers::~PictureBuffers() { av_buffer_pool_uninit(&pool_); }

void PictureBuffers::AttachTo(AVCodecContext* dec) {
    dec->opaque = this;
    dec->get_buffer2 = GetBuffer;
}

AVBufferPool* PictureBuffers::PoolFor(size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pool_ || size_ != size) {
        // The old pool lives on until its last picture is released.
        av_buffer_pool_uninit(&pool_);
        pool_ = av_buffer_pool_init2(size, this, AllocateSlab, nullptr);
        size_ = pool_ ? size : 0;
    }
    return pool_;
}

int PictureBuffers::GetBuffer(AVCodecContext* dec, AVFrame* frame, int flags) {
    PictureBuffers* self = static_cast<PictureBuffers*>(dec->opaque);
    int linesize[4];
    size_t offset[4], total = 0;
    // Codecs without direct rendering must get the library's buffers.
    if (!self || dec->codec_type != AVMEDIA_TYPE_VIDEO || !(dec->codec->capabilities & AV_CODEC_CAP_DR1) ||
        !Layout(dec, frame, linesize, offset, &total))
        return avcodec_default_get_buffer2(dec, frame, flags);
    AVBufferPool* pool = self->PoolFor(total);
    AVBufferRef* buf = pool ? av_buffer_pool_get(pool) : nullptr;
    if (!buf) return AVERROR(ENOMEM);
    frame->buf[0] = buf;
    for (int i = 0; i < 4; ++i) {
        frame->linesize[i] = linesize[i];
        frame->data[i] = linesize[i] ? buf->data + offset[i] : nullptr;
    }
    frame->extended_data = frame->data;
    return 0;
}

}  // namespace imtk
