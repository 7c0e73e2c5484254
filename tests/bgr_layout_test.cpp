// B, G, R frames are byte for byte the R, G, B frames with red and blue
// swapped, for every pixel format a decoder can hand the scaler and at odd
// and even widths and heights: the BMP export asks for B, G, R and must save
// the frame every other reader of the toolkit sees.
#include "frame_convert.h"
#include "imfile.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace {

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A frame of the format with pseudo-random samples, each within the
// format's depth so high-bit-depth planes hold valid values.
FramePtr RandomFrame(AVPixelFormat format, int width, int height, std::mt19937* rng) {
    FramePtr frame(av_frame_alloc());
    if (!frame) return nullptr;
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    const int depth = desc->comp[0].depth, shift = desc->comp[0].shift;
    for (int p = 0; p < 4 && frame->data[p]; ++p) {
        const int rows = (p == 1 || p == 2) ? AV_CEIL_RSHIFT(height, desc->log2_chroma_h) : height;
        for (int y = 0; y < rows; ++y) {
            uint8_t* row = frame->data[p] + static_cast<ptrdiff_t>(y) * frame->linesize[p];
            if (depth > 8) {
                for (int x = 0; x + 1 < frame->linesize[p]; x += 2) {
                    const unsigned v = ((*rng)() & ((1u << depth) - 1)) << shift;
                    row[x] = static_cast<uint8_t>(v);
                    row[x + 1] = static_cast<uint8_t>(v >> 8);
                }
            } else {
                for (int x = 0; x < frame->linesize[p]; ++x) row[x] = static_cast<uint8_t>((*rng)());
            }
        }
    }
    return frame;
}

// The first pixel where bgr is not rgb with its outer samples swapped, or
// -1.
long FirstMismatch(const std::vector<uint8_t>& rgb, const std::vector<uint8_t>& bgr, int bpp) {
    for (size_t i = 0; i < rgb.size(); i += bpp)
        for (int c = 0; c < bpp; ++c) {
            const int swapped = c == 0 ? 2 : c == 2 ? 0 : c;
            if (bgr[i + c] != rgb[i + swapped]) return static_cast<long>(i / bpp);
        }
    return -1;
}

// What decoders of AVI streams give: 4:2:0 (MPEG-4, H.264, MJPEG's full
// range), 4:2:2 (MJPEG, huffyuv, DV PAL), 4:4:4, 4:1:0 (Indeo 3, Sorenson),
// 4:1:1 (DV NTSC), 4:4:0 (MJPEG), 10-bit (H.264 Hi10, CineForm, v210),
// alpha planes, grey, semi-planar and packed YUV and raw RGB in all its
// depths. Palette frames never reach the scaler.
const char* const kFormats[] = {
    "yuv420p", "yuvj420p", "yuva420p", "yuv422p", "yuvj422p", "yuv444p", "yuvj444p", "yuva444p",
    "yuv440p", "yuvj440p", "yuv410p", "yuv411p", "yuvj411p",
    "yuv420p10le", "yuv422p10le", "yuv444p10le",
    "gray", "gray16le", "nv12", "nv21", "p010le", "yuyv422", "uyvy422",
    "rgb555le", "rgb565le", "rgb24", "bgr24", "bgra", "bgr0", "rgba", "gbrp", "gbrap", "monow",
};

TEST(BgrLayout, EveryFormatAndSizeGivesTheRgbFrameSwapped) {
    // Widths: whole SIMD groups (written in place), other even widths, odd
    // ones; odd and even heights.
    const int widths[] = {2, 64, 326, 327};
    const int heights[] = {3, 18, 241, 242};
    std::mt19937 rng(2024);
    imtk::FrameConverter converter;  // one for all, as the reader keeps one
    for (const char* name : kFormats) {
        const AVPixelFormat format = av_get_pix_fmt(name);
        ASSERT_NE(format, AV_PIX_FMT_NONE) << name;
        for (int w : widths)
            for (int h : heights) {
                FramePtr frame = RandomFrame(format, w, h, &rng);
                ASSERT_TRUE(frame) << name;
                // Both ranges: they give the scaler other tables.
                if ((w + h) % 2 == 0) frame->color_range = AVCOL_RANGE_JPEG;
                for (bool alpha : {false, true})
                    for (bool topFirst : {true, false}) {
                        SCOPED_TRACE(std::string(name) + " " + std::to_string(w) + "x" + std::to_string(h) +
                                     (alpha ? " with alpha" : "") + (topFirst ? " top first" : " bottom first"));
                        const int bpp = alpha ? 4 : 3;
                        std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * bpp), bgr(rgb.size());
                        ASSERT_TRUE(converter.WriteRgb(frame.get(), rgb.data(), alpha, topFirst, false));
                        ASSERT_TRUE(converter.WriteRgb(frame.get(), bgr.data(), alpha, topFirst, true));
                        const long at = FirstMismatch(rgb, bgr, bpp);
                        ASSERT_EQ(at, -1) << "first differing pixel: column " << at % w << ", row " << at / w;
                    }
            }
    }
}

// Through the toolkit, on files the ffmpeg tool writes: 4:2:0 of odd height,
// 4:1:0 and 10-bit 4:2:2, each of which the scaler converts to B, G, R with
// other rounding than to R, G, B.
class BgrLayoutFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() { imFormatAVI(); }
    void SetUp() override {
        char tmpl[] = "/tmp/framora-bgr-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (const std::string& f : made_) std::remove(f.c_str());
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    // Encodes the rgb24 test pattern at the size with the codec's options;
    // "" when ffmpeg fails.
    std::string Make(const std::string& name, const std::string& size, const std::string& codec) {
        const std::string path = dir_ + "/" + name + ".avi";
        const std::string cmd = std::string("\"") + FRAMORA_FFMPEG +
                                "\" -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=s=" + size +
                                ":r=25:d=0.2 " + codec + " \"" + path + "\"";
        made_.push_back(path);
        return std::system(cmd.c_str()) == 0 ? path : "";
    }
    std::string dir_;
    std::vector<std::string> made_;
};

TEST_F(BgrLayoutFiles, ReadImageDataGivesTheRgbFrameSwapped) {
    struct Case {
        const char* name;
        int width, height;
        const char* codec;
    };
    const Case cases[] = {
        {"mpeg4_odd_height", 326, 241, "-c:v mpeg4 -pix_fmt yuv420p"},
        {"svq1_410", 160, 120, "-c:v svq1 -pix_fmt yuv410p"},
        {"cineform_422_10bit", 320, 240, "-c:v cfhd -pix_fmt yuv422p10le"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Make(c.name, std::to_string(c.width) + "x" + std::to_string(c.height), c.codec);
        ASSERT_FALSE(path.empty()) << "ffmpeg could not write " << c.name;
        int err = -1;
        std::unique_ptr<imFile, decltype(&imFileClose)> file(imFileOpen(path.c_str(), &err), imFileClose);
        ASSERT_NE(file.get(), nullptr) << "open error " << err;
        int count = 0;
        imFileGetInfo(file.get(), nullptr, nullptr, &count);
        ASSERT_GT(count, 1);
        for (int i : {0, count - 1}) {
            int w = 0, h = 0, mode = 0, type = 0;
            ASSERT_EQ(imFileReadImageInfo(file.get(), i, &w, &h, &mode, &type), IM_ERR_NONE);
            ASSERT_EQ(w, c.width);
            ASSERT_EQ(h, c.height);
            for (int flags : {int{IM_PACKED}, IM_PACKED | IM_TOPDOWN}) {
                std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3), bgr(rgb.size());
                ASSERT_EQ(imFileReadImageData(file.get(), rgb.data(), 0, flags), IM_ERR_NONE);
                ASSERT_EQ(imFileReadImageData(file.get(), bgr.data(), 0, flags | IM_BGR), IM_ERR_NONE);
                const long at = FirstMismatch(rgb, bgr, 3);
                EXPECT_EQ(at, -1) << "frame " << i << ", flags " << std::hex << flags << std::dec
                                  << ": first differing pixel " << at;
            }
        }
    }
}

}  // namespace
