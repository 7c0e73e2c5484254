#include "picture_buffers.h"

#include "huge_pages.h"

#include <cstdint>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/cpu.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace imtk {
namespace {

// Smaller pictures would waste most of a huge page.
constexpr size_t kSmallest = size_t(1) << 20;

// What a pool's slabs need to be released, kept apart from PictureBuffers:
// a pool outlives it while pictures are held elsewhere.
struct SlabPool {
    SlabAllocator slabs;
    size_t size;
};

void FreeSlab(void* opaque, uint8_t* data) {
    const SlabPool* pool = static_cast<const SlabPool*>(opaque);
    pool->slabs.release(data, pool->size);
}

// Runs after the pool's last slab was freed.
void FreePool(void* opaque) { delete static_cast<SlabPool*>(opaque); }

// One picture's slab, zeroed as the library's own buffers are, so that a
// damaged picture never shows what memory held before.
AVBufferRef* AllocateSlab(void* opaque, size_t size) {
    SlabPool* pool = static_cast<SlabPool*>(opaque);
    void* p = pool->slabs.allocate(size);
    if (!p) return nullptr;
    std::memset(p, 0, size);
    AVBufferRef* ref = av_buffer_create(static_cast<uint8_t*>(p), size, FreeSlab, pool, 0);
    if (!ref) pool->slabs.release(p, size);
    return ref;
}

// Plane strides and offsets from what the library documents for callers'
// buffers: the coded size avcodec_align_dimensions2 gives, every stride a
// multiple of the alignment it gives for that plane, and padding after each
// plane for SIMD loops that run past the last row: a vector step, as wide
// as the alignment, plus AV_INPUT_BUFFER_PADDING_SIZE. False when the
// library's buffers are the ones to use.
bool Layout(AVCodecContext* dec, const AVFrame* frame, int linesize[4], size_t offset[4], size_t* total) {
    const AVPixelFormat format = static_cast<AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM)))
        return false;
    if (format != dec->pix_fmt || frame->width <= 0 || frame->height <= 0) return false;
    int w = frame->width, h = frame->height;
    int align[AV_NUM_DATA_POINTERS] = {0};
    avcodec_align_dimensions2(dec, &w, &h, align);
    // Every plane starts on the strictest alignment asked for, and on the
    // CPU's widest vector at least.
    size_t planeAlign = av_cpu_max_align();
    for (int i = 0; i < 4; ++i)
        if (align[i] > 0 && static_cast<size_t>(align[i]) > planeAlign) planeAlign = static_cast<size_t>(align[i]);
    if (planeAlign == 0 || (planeAlign & (planeAlign - 1)) != 0 || planeAlign >= 4096) return false;
    // A width that is a multiple of the alignment in every plane, chroma
    // included. Widening the picture rather than rounding each stride up
    // keeps chroma strides the luma stride shifted, as some decoders assume.
    const int step = static_cast<int>(planeAlign) << desc->log2_chroma_w;
    if (w > INT32_MAX - step) return false;
    w = (w + step - 1) / step * step;
    if (av_image_fill_linesizes(linesize, format, w) < 0) return false;
    for (int i = 0; i < 4; ++i)
        if (linesize[i] < 0 || (align[i] > 0 && linesize[i] % align[i] != 0)) return false;
    ptrdiff_t strides[4];
    size_t sizes[4];
    for (int i = 0; i < 4; ++i) strides[i] = linesize[i];
    if (av_image_fill_plane_sizes(sizes, format, h, strides) < 0) return false;
    const size_t pad = AV_INPUT_BUFFER_PADDING_SIZE + planeAlign;
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        offset[i] = at;
        if (sizes[i] == 0) continue;
        if (sizes[i] > SIZE_MAX / 2) return false;
        at += (sizes[i] + pad + planeAlign - 1) / planeAlign * planeAlign;
    }
    *total = at;
    return at >= kSmallest;
}

}  // namespace

const SlabAllocator kHugePageSlabs = {AllocateHugePages, FreeHugePages};

void PictureBuffers::AttachTo(AVCodecContext* dec) {
    dec->opaque = this;
    dec->get_buffer2 = GetBuffer;
}

AVBufferPool* PictureBuffers::PoolFor(size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pool_ || size_ != size) {
        // The old pool lives on until its last picture is released.
        pool_.reset();
        SlabPool* slabs = new (std::nothrow) SlabPool{slabs_, size};
        pool_.reset(slabs ? av_buffer_pool_init2(size, slabs, AllocateSlab, FreePool) : nullptr);
        if (!pool_) delete slabs;
        size_ = pool_ ? size : 0;
    }
    return pool_.get();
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
