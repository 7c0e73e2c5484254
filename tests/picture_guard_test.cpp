// The reader's own picture buffers under decoders that write past their rows
// and planes (SIMD loops, edge emulation): each slab of a large picture is
// placed so that it ends right before a page that cannot be touched, so a
// write past the padding the layout leaves faults at once, from whatever
// code. The decoders run as the reader sets them up (frame and slice
// threads, the thread count the library picks), on clips the ffmpeg tool
// writes here, and every picture must equal a decode into the library's own
// buffers.
#include "guarded_buffer.h"
#include "picture_buffers.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

namespace {

// The guarded slabs, by address; the allocator has no state of its own.
struct GuardedSlabs {
    std::mutex mutex;
    std::map<void*, std::unique_ptr<fuzz::GuardedBuffer>> live;
    int made = 0;
    std::string trouble;  // a slab released wrongly or written before its start
};

GuardedSlabs& Slabs() {
    static GuardedSlabs slabs;
    return slabs;
}

void* AllocateGuarded(size_t bytes) {
    auto buffer = std::make_unique<fuzz::GuardedBuffer>(bytes);
    void* p = buffer->data();
    if (!p) return nullptr;
    std::lock_guard<std::mutex> lock(Slabs().mutex);
    Slabs().live[p] = std::move(buffer);
    ++Slabs().made;
    return p;
}

void ReleaseGuarded(void* p, size_t bytes) {
    GuardedSlabs& slabs = Slabs();
    std::lock_guard<std::mutex> lock(slabs.mutex);
    auto it = slabs.live.find(p);
    if (it == slabs.live.end() || it->second->size() != bytes)
        slabs.trouble = "a slab released with another address or size";
    else if (!it->second->HeadIntact())
        slabs.trouble = "a write before a slab's start";
    if (it != slabs.live.end()) slabs.live.erase(it);
}

const imtk::SlabAllocator kGuardedSlabs = {AllocateGuarded, ReleaseGuarded};

struct Clip {
    const char* name;
    int width, height;
    std::vector<std::string> encode;  // ffmpeg output options
};

void PrintTo(const Clip& clip, std::ostream* os) { *os << clip.name; }

constexpr int kFrames = 6;

// 1080 rows are coded as 1088: the layout's height alignment matters there.
const Clip kClips[] = {
    {"h264_1080p", 1920, 1080, {"-c:v", "libx264", "-preset", "fast", "-bf", "2", "-g", "4", "-pix_fmt", "yuv420p"}},
    {"mpeg4_720p", 1280, 720, {"-c:v", "mpeg4", "-bf", "1", "-g", "4", "-q:v", "4"}},
    {"mjpeg_422_720p", 1280, 720, {"-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj422p"}},
    {"huffyuv_rgb_720p", 1280, 720, {"-c:v", "huffyuv", "-pix_fmt", "rgb24"}},
    {"ffv1_10bit_720p", 1280, 720, {"-c:v", "ffv1", "-slices", "4", "-pix_fmt", "yuv420p10le"}},
};

std::string MakeClip(const Clip& clip) {
    const std::string size = std::to_string(clip.width) + "x" + std::to_string(clip.height);
    const std::string out = ScratchDir() / (std::string(clip.name) + ".avi");
    std::vector<std::string> args = {FRAMORA_FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                     "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25",
                                     "-frames:v", std::to_string(kFrames)};
    args.insert(args.end(), clip.encode.begin(), clip.encode.end());
    args.push_back(out);
    return RunProgram(args) ? out : "";
}

// Every picture of the file, its visible planes packed, in decoding order;
// into slabs from `slabs`, or the library's own buffers when null.
std::vector<Bytes> Decode(const std::string& path, const imtk::SlabAllocator* slabs) {
    std::vector<Bytes> pictures;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return pictures;
    }
    std::unique_ptr<imtk::PictureBuffers> buffers;
    AVCodecContext* dec = nullptr;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const int stream = avformat_find_stream_info(fmt, nullptr) >= 0
                           ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                           : -1;
    const AVCodec* codec = stream >= 0 ? avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id) : nullptr;
    if (codec) dec = avcodec_alloc_context3(codec);
    if (dec && avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar) >= 0) {
        if (slabs) {
            buffers = std::make_unique<imtk::PictureBuffers>(*slabs);
            buffers->AttachTo(dec);
        }
        dec->thread_count = 0;
        dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    }
    if (!dec || !pkt || !frame || avcodec_open2(dec, codec, nullptr) < 0) {
        ADD_FAILURE() << "cannot set up a decoder for " << path;
    } else {
        bool more = true;
        while (more) {
            more = av_read_frame(fmt, pkt) >= 0;
            if (more && pkt->stream_index != stream) {
                av_packet_unref(pkt);
                continue;
            }
            EXPECT_GE(avcodec_send_packet(dec, more ? pkt : nullptr), 0);
            av_packet_unref(pkt);
            while (avcodec_receive_frame(dec, frame) >= 0) {
                const AVPixelFormat format = static_cast<AVPixelFormat>(frame->format);
                const int size = av_image_get_buffer_size(format, frame->width, frame->height, 1);
                Bytes picture(size > 0 ? static_cast<size_t>(size) : 0);
                EXPECT_GT(av_image_copy_to_buffer(picture.data(), size, frame->data, frame->linesize, format,
                                                  frame->width, frame->height, 1),
                          0);
                pictures.push_back(std::move(picture));
                av_frame_unref(frame);
            }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    avformat_close_input(&fmt);
    return pictures;
}

class PictureGuard : public testing::TestWithParam<Clip> {};

TEST_P(PictureGuard, LargePicturesStayInsideTheirSlabs) {
    const Clip& clip = GetParam();
    const std::string path = MakeClip(clip);
    ASSERT_FALSE(path.empty());
    const std::vector<Bytes> expected = Decode(path, nullptr);
    ASSERT_EQ(expected.size(), static_cast<size_t>(kFrames));

    const int madeBefore = Slabs().made;
    const std::vector<Bytes> got = Decode(path, &kGuardedSlabs);
    std::lock_guard<std::mutex> lock(Slabs().mutex);
    EXPECT_GT(Slabs().made, madeBefore) << "the pictures did not come from the slabs";
    EXPECT_TRUE(Slabs().live.empty()) << "slabs left after the decoder went";
    EXPECT_EQ(Slabs().trouble, "");
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(Clips, PictureGuard, testing::ValuesIn(kClips),
                         [](const testing::TestParamInfo<Clip>& info) { return std::string(info.param.name); });

}  // namespace
