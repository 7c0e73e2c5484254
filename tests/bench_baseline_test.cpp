// The benchmarks' bare FFmpeg loop (bench/bare_decode.cpp) must give the
// toolkit's pictures byte for byte, or the benchmark rows time different
// work. Each case is a small clip of a kind of stream the benchmarks read,
// or of a format or matrix the converter maps, made here with the ffmpeg
// tool; the 4:4:0 and 4:1:1 JPEG samplings, which ffmpeg's encoder lacks,
// come from ImageMagick. Widths are whole groups of 16, like the
// benchmarks' 1280.
#include "bare_decode.h"
#include "imfile.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 64, kHeight = 48, kFrames = 8;

struct Clip {
    const char* name;
    // ffmpeg output options; empty for the JPEG clips made with ImageMagick.
    std::vector<std::string> encode;
    const char* sampling;  // ImageMagick -sampling-factor of the JPEG clips
    const char* kind;      // BareDecoder::FrameFormat() of its decoded frames
};

std::vector<std::string> H264(const char* colorspace) {
    // B-frames and short groups, so frames come out reordered and seeks land
    // inside groups.
    return {"-c:v", "libx264", "-preset", "fast", "-bf", "2", "-g", "4", "-pix_fmt", "yuv420p",
            "-colorspace", colorspace};
}

std::vector<std::string> Mjpeg(const char* pixFmt) { return {"-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", pixFmt}; }

const Clip kClips[] = {
    {"h264_bt709", H264("bt709"), nullptr, "yuv420p bt709"},
    {"mjpeg_yuvj420p", Mjpeg("yuvj420p"), nullptr, "yuvj420p bt470bg"},
    {"mjpeg_yuvj422p", Mjpeg("yuvj422p"), nullptr, "yuvj422p bt470bg"},
    {"mjpeg_yuvj444p", Mjpeg("yuvj444p"), nullptr, "yuvj444p bt470bg"},
    {"jpeg_yuvj440p", {}, "1x2", "yuvj440p bt470bg"},
    {"jpeg_yuvj411p", {}, "4x1", "yuvj411p bt470bg"},
    {"h264_bt2020nc", H264("bt2020nc"), nullptr, "yuv420p bt2020nc"},
    {"h264_bt2020c", H264("bt2020c"), nullptr, "yuv420p bt2020c"},
    {"h264_fcc", H264("fcc"), nullptr, "yuv420p fcc"},
    {"h264_smpte240m", H264("smpte240m"), nullptr, "yuv420p smpte240m"},
};

// Writes the clip into the scratch folder; empty when that failed.
std::string MakeClip(const Clip& clip, int width = kWidth, int height = kHeight) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string out = ScratchDir() / (std::string(clip.name) + "_" + size + ".avi");
    const std::vector<std::string> ffmpeg = {FRAMORA_FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    const std::string source = "testsrc2=size=" + size + ":rate=25";
    std::vector<std::string> args = ffmpeg;
    args.insert(args.end(), {"-f", "lavfi", "-i", source, "-frames:v", std::to_string(kFrames)});
    if (!clip.encode.empty()) {
        args.insert(args.end(), clip.encode.begin(), clip.encode.end());
        args.push_back(out);
        return RunProgram(args) ? out : "";
    }
    // JPEG clips: PNG frames, each made a JPEG with the sampling asked for,
    // then stored as they are in an MJPEG AVI.
    const std::string frames = out.substr(0, out.size() - 4);
    args.push_back(frames + "_%d.png");
    std::vector<std::string> convert = {FRAMORA_CONVERT};
    for (int i = 1; i <= kFrames; ++i) convert.push_back(frames + "_" + std::to_string(i) + ".png");
    convert.insert(convert.end(), {"-sampling-factor", clip.sampling, "-quality", "90", frames + "_%d.jpg"});
    std::vector<std::string> mux = ffmpeg;
    mux.insert(mux.end(), {"-framerate", "25", "-start_number", "0", "-i", frames + "_%d.jpg", "-c:v", "copy", out});
    return RunProgram(args) && RunProgram(convert) && RunProgram(mux) ? out : "";
}

// Every frame as the toolkit gives it: bottom-up RGB24. `threads` as
// imFileSetDecodeThreads.
std::vector<Bytes> ToolkitFrames(const std::string& path, int width = kWidth, int height = kHeight,
                                 int threads = 0) {
    static const bool registered = (imFormatAVI(), true);
    (void)registered;
    std::vector<Bytes> frames;
    int err = 0;
    imFile* file = imFileOpen(path.c_str(), &err);
    if (!file) {
        ADD_FAILURE() << "imFileOpen: error " << err;
        return frames;
    }
    int count = 0;
    imFileGetInfo(file, nullptr, nullptr, &count);
    EXPECT_EQ(imFileSetDecodeThreads(file, threads), IM_ERR_NONE);
    for (int i = 0; i < count; ++i) {
        int w = 0, h = 0, mode = 0, type = 0;
        Bytes rgb;
        if (imFileReadImageInfo(file, i, &w, &h, &mode, &type) == IM_ERR_NONE && w == width && h == height) {
            rgb.resize(static_cast<size_t>(w) * h * 3);
            if (imFileReadImageData(file, rgb.data(), 0, 0) != IM_ERR_NONE) rgb.clear();
        }
        if (rgb.empty()) ADD_FAILURE() << "toolkit frame " << i << " unreadable or not " << width << "x" << height;
        frames.push_back(rgb);
    }
    imFileClose(file);
    return frames;
}

// "" when equal, else where the first difference is.
std::string Difference(const Bytes& expected, const BareDecoder& bare, int width = kWidth, int height = kHeight) {
    const size_t bytes = static_cast<size_t>(bare.Width()) * bare.Height() * 3;
    if (bare.Width() != width || bare.Height() != height) return "baseline size differs";
    if (expected.size() != bytes) return "no toolkit frame";
    for (size_t i = 0; i < bytes; ++i) {
        if (expected[i] != bare.Rgb()[i]) {
            const size_t pixel = i / 3;
            return "first at row " + std::to_string(pixel / width) + " (from the bottom), column " +
                   std::to_string(pixel % width) + ", sample " + std::to_string(i % 3) + ": toolkit " +
                   std::to_string(expected[i]) + ", baseline " + std::to_string(bare.Rgb()[i]);
        }
    }
    return "";
}

// Test names and messages show the clip's name, not its bytes.
void PrintTo(const Clip& clip, std::ostream* os) { *os << clip.name; }

class BenchBaseline : public testing::TestWithParam<Clip> {};

TEST_P(BenchBaseline, SamePicturesAsTheToolkit) {
    const Clip& clip = GetParam();
    const std::string path = MakeClip(clip);
    ASSERT_FALSE(path.empty());
    const std::vector<Bytes> expected = ToolkitFrames(path);
    ASSERT_EQ(expected.size(), static_cast<size_t>(kFrames));

    // Every frame in order, the benchmarks' sequential rows.
    {
        BareDecoder bare;
        ASSERT_EQ(bare.Open(path.c_str()), "");
        const int converted = bare.DecodeAll([&](int i) {
            EXPECT_EQ(bare.FrameFormat(), clip.kind) << "frame " << i << ": the clip is not the kind it stands for";
            EXPECT_EQ(Difference(i < kFrames ? expected[i] : Bytes(), bare), "") << "sequential frame " << i;
        });
        EXPECT_EQ(converted, kFrames);
    }
    // Each frame by seeking, the benchmarks' random rows.
    BareDecoder bare;
    ASSERT_EQ(bare.Open(path.c_str()), "");
    for (int i = kFrames - 1; i >= 0; --i) {
        ASSERT_TRUE(bare.DecodeAt(i)) << "frame " << i;
        EXPECT_EQ(Difference(expected[i], bare), "") << "frame " << i << " by seeking";
    }
}

// Where the scaler cannot write rows in place the reader goes through
// scratch rows; the baseline does not, so it must refuse such files rather
// than time a conversion that spills over its rows.
TEST(BenchBaselineWidth, RefusesWidthsThatAreNotWholeGroups) {
    const std::string path = MakeClip(kClips[0], 72);
    ASSERT_FALSE(path.empty());
    BareDecoder bare;
    EXPECT_EQ(bare.Open(path.c_str()), "width 72 is not a whole number of 16-pixel groups");
}

// Pictures of a MiB and more come from the reader's own buffers, in huge
// pages; the baseline's from the library's allocator. The pictures are the
// same, with the decoder's frame threads and on one thread, in 4:2:0 with
// reordering and in 4:2:2.
TEST(BenchBaselineLarge, OwnPictureBuffersGiveTheSamePictures) {
    const int width = 1280, height = 720;
    for (const Clip& clip : {kClips[0], kClips[2]}) {
        SCOPED_TRACE(clip.name);
        const std::string path = MakeClip(clip, width, height);
        ASSERT_FALSE(path.empty());
        for (int threads : {0, 1}) {
            SCOPED_TRACE(threads ? "one thread" : "frame threads");
            const std::vector<Bytes> expected = ToolkitFrames(path, width, height, threads);
            ASSERT_EQ(expected.size(), static_cast<size_t>(kFrames));
            BareDecoder bare;
            ASSERT_EQ(bare.Open(path.c_str()), "");
            const int converted = bare.DecodeAll([&](int i) {
                EXPECT_EQ(Difference(i < kFrames ? expected[i] : Bytes(), bare, width, height), "") << "frame " << i;
            });
            EXPECT_EQ(converted, kFrames);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, BenchBaseline, testing::ValuesIn(kClips),
                         [](const testing::TestParamInfo<Clip>& info) { return std::string(info.param.name); });

}  // namespace
