#include "frame_convert.h"

#include <cstdio>
#include <cstring>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace imtk {
namespace {

// Pixels the scaler's SIMD loops convert at a time (the widest of them).
constexpr int kGroup = 16;

// The full-range "J" formats are deprecated as scaler inputs: use the plain
// format and say full range instead.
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

// Whether the scaler's B, G, R output is exactly its R, G, B output with red
// and blue swapped. Only where each pixel's chroma is taken as it is, or
// where the unscaled converters do the whole job, are the two orders the
// same code: odd widths (the scaler then interpolates chroma at every
// pixel), sources with full-width, full-height chroma (RGB, grey, 4:4:4) and
// 8-bit 4:2:0 and 4:2:2 planar frames of even height. Everything else goes
// through the scaler's packing of shared chroma, whose SIMD code exists for
// some sample orders only and rounds otherwise than the plain code: the
// orders then differ by a mean of 0.3 to 0.9 per sample. The rule is kept
// to what tests/bgr_layout_test.cpp finds exact.
bool BgrIsSwappedRgb(AVPixelFormat plain, int width, int height) {
    if (width % 2 != 0) return true;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(plain);
    if (!desc) return false;
    if (desc->log2_chroma_w == 0 && desc->log2_chroma_h == 0) return true;
    const bool unscaled =
        plain == AV_PIX_FMT_YUV420P || plain == AV_PIX_FMT_YUVA420P || plain == AV_PIX_FMT_YUV422P;
    return unscaled && height % 2 == 0;
}

// Swaps the first and third sample of count pixels of bpp (3 or 4) bytes.
void SwapRedBlue(uint8_t* px, size_t count, int bpp) {
    if (bpp == 4) {
        for (size_t i = 0; i < count; ++i, px += 4) {
            uint32_t v;
            std::memcpy(&v, px, 4);
            v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
            std::memcpy(px, &v, 4);
        }
        return;
    }
    for (size_t i = 0; i < count; ++i, px += 3) std::swap(px[0], px[2]);
}

// FFmpeg's own log is silenced, and the console's standard output belongs to
// the reader's messages: a conversion that cannot be done is said on stderr,
// with what a developer needs to reproduce it.
void ReportFailure(const char* what, const AVFrame* frame, AVPixelFormat out) {
    const char* in = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
    std::fprintf(stderr, "framora: %s: %dx%d %s to %s\n", what, frame->width, frame->height, in ? in : "unknown",
                 av_get_pix_fmt_name(out));
}

}  // namespace

bool FrameConverter::ScalerSetup::operator==(const ScalerSetup& o) const {
    return width == o.width && height == o.height && src == o.src && out == o.out && colorspace == o.colorspace &&
           fullRange == o.fullRange;
}

// YUV sources: the frame's own matrix and range, once per scaler, as a
// context keeps them from frame to frame.
void FrameConverter::SetColorDetails(const ScalerSetup& setup) {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(setup.src));
    if (!desc || (desc->flags & AV_PIX_FMT_FLAG_RGB) || desc->nb_components < 3) return;
    int* invTable;
    int* table;
    int srcRange, dstRange, brightness, contrast, saturation;
    if (sws_getColorspaceDetails(sws_.get(), &invTable, &srcRange, &table, &dstRange, &brightness, &contrast,
                                 &saturation) >= 0) {
        const int* matrix = sws_getCoefficients(SwsColorspace(static_cast<AVColorSpace>(setup.colorspace)));
        sws_setColorspaceDetails(sws_.get(), matrix, setup.fullRange ? 1 : 0, table, dstRange, brightness, contrast,
                                 saturation);
    }
}

bool FrameConverter::WriteRgb(const AVFrame* frame, uint8_t* dst, bool alpha, bool topFirst, bool bgr) {
    const int w = frame->width, h = frame->height;
    bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat src = PlainFormat(static_cast<AVPixelFormat>(frame->format), &fullRange);
    // B, G, R comes straight from the scaler where that is exact (it saves a
    // pass over the frame); elsewhere R, G, B is written and swapped here.
    const bool swapAfter = bgr && !BgrIsSwappedRgb(src, w, h);
    const bool scalerBgr = bgr && !swapAfter;
    const AVPixelFormat out = alpha ? (scalerBgr ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGBA)
                                    : (scalerBgr ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_RGB24);
    const ScalerSetup setup{w, h, src, out, frame->colorspace, fullRange};
    if (!sws_ || !(setup == setup_)) {
        sws_.reset();
        // Bicubic is the scaler default of the ffmpeg tool; at equal sizes
        // it only decides chroma upsampling, and keeps our output next to
        // its.
        sws_.reset(sws_getContext(w, h, src, w, h, out, SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!sws_) {
            ReportFailure("cannot set up a scaler", frame, out);
            return false;
        }
        SetColorDetails(setup);
        setup_ = setup;
    }

    const int bpp = alpha ? 4 : 3;
    const int rowBytes = w * bpp;
    // The scaler's SIMD paths work in whole groups of pixels: where a row
    // has no room for a full group they either leave the last columns
    // unwritten or write the whole group past the row's end (24 bytes past
    // the buffer at widths of 8 mod 16). Only widths that are whole groups
    // are written in place; the rest go through wider scratch rows.
    const bool direct = w % kGroup == 0;
    const int scratchStride = ((w + kGroup - 1) / kGroup * kGroup) * bpp + 64;
    if (!direct) {
        const size_t need = static_cast<size_t>(scratchStride) * h;
        if (scratch_.size() < need) scratch_.resize(need);
    }
    uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
    int strides[4] = {0, 0, 0, 0};
    if (!direct) {
        planes[0] = scratch_.data();
        strides[0] = scratchStride;
    } else if (topFirst) {
        planes[0] = dst;
        strides[0] = rowBytes;
    } else {
        // Bottom row first: start at the last row and walk backwards.
        planes[0] = dst + static_cast<size_t>(h - 1) * rowBytes;
        strides[0] = -rowBytes;
    }
    if (sws_scale(sws_.get(), frame->data, frame->linesize, 0, h, planes, strides) != h) {
        ReportFailure("the scaler failed", frame, out);
        return false;
    }
    if (!direct) {
        for (int y = 0; y < h; ++y) {
            const int row = topFirst ? y : h - 1 - y;
            std::memcpy(dst + static_cast<size_t>(row) * rowBytes, scratch_.data() + static_cast<size_t>(y) * scratchStride,
                        static_cast<size_t>(rowBytes));
        }
    }
    if (swapAfter) SwapRedBlue(dst, static_cast<size_t>(w) * h, bpp);
    return true;
}

void FrameConverter::WriteIndices(const AVFrame* frame, uint8_t* dst, bool topFirst) {
    const int w = frame->width, h = frame->height;
    for (int y = 0; y < h; ++y) {
        const int row = topFirst ? y : h - 1 - y;
        std::memcpy(dst + static_cast<size_t>(row) * w, frame->data[0] + static_cast<ptrdiff_t>(y) * frame->linesize[0],
                    static_cast<size_t>(w));
    }
}

}  // namespace imtk
