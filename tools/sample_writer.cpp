// framora-sample: writes a short MPEG-4 part 2 AVI for the viewer to play.
//
//   framora-sample OUT.avi [--frames N] [--width W --height H]
//
// The pictures move and hold both dark and light areas, so stepping through
// frames and the dark-pixel highlight both have something to show: a light
// gradient, a grey ramp across the threshold, dark bars scrolling sideways, a
// dark disc on a Lissajous path, and the frame number in binary as a row of
// dark and light squares along the top. Output goes to a new file beside
// OUT.avi (AtomicFile) and is renamed over it at the end, so a failed run
// never leaves a half-written file where a good one was.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "av_handles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "atomic_file.h"
#include "version.h"

namespace {

constexpr int kDefaultFrames = 75; // three seconds at 25 fps
constexpr int kDefaultWidth = 322; // rows of 966 bytes: not a multiple of 4
constexpr int kDefaultHeight = 242;
constexpr int kFps = 25;
constexpr int kMinSide = 16;
constexpr int kMaxSide = 4096;
constexpr int kMaxFrames = 100000;

struct Options {
    const char* out = nullptr;
    int frames = kDefaultFrames;
    int width = kDefaultWidth;
    int height = kDefaultHeight;
};

// The whole help on `out`: stdout when asked for, stderr after a usage error.
void Usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: framora-sample OUT.avi [--frames N] [--width W --height H]\n"
                 "\n"
                 "Writes a short MPEG-4 part 2 AVI at %d frames a second to OUT.avi, with\n"
                 "moving dark and light areas for the viewer and the frame tools. It is written\n"
                 "beside OUT.avi and renamed over it at the end: a failed run leaves what was\n"
                 "there.\n"
                 "\n"
                 "  --frames N     N in 1..%d (default %d)\n"
                 "  --width W      W in %d..%d (default %d)\n"
                 "  --height H     H in %d..%d (default %d)\n"
                 "  -h, --help     show this help and exit\n"
                 "      --version  show the version and exit\n"
                 "\n"
                 "Exit status: 0 when the file was written, 1 when it could not be, 2 for a\n"
                 "usage error.\n",
                 kFps, kMaxFrames, kDefaultFrames, kMinSide, kMaxSide, kDefaultWidth, kMinSide, kMaxSide,
                 kDefaultHeight);
}

bool ParseInt(const char* text, int lo, int hi, int* value) {
    if (!text || !*text) return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *value = static_cast<int>(v);
    return true;
}

// Returns false (after printing why) when the command line is not usable.
bool ParseOptions(int argc, char** argv, Options* opt) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        int* target = nullptr;
        int lo = kMinSide, hi = kMaxSide;
        if (arg == "--frames") {
            target = &opt->frames;
            lo = 1;
            hi = kMaxFrames;
        } else if (arg == "--width") {
            target = &opt->width;
        } else if (arg == "--height") {
            target = &opt->height;
        } else if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            std::exit(0);
        } else if (arg == "--version") {
            PrintVersion("framora-sample");
            std::exit(0);
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "framora-sample: unknown option '%s'\n", arg.c_str());
            Usage(stderr);
            return false;
        } else if (!opt->out) {
            opt->out = argv[i];
            continue;
        } else {
            std::fprintf(stderr, "framora-sample: more than one output file given\n");
            Usage(stderr);
            return false;
        }
        const char* value = i + 1 < argc ? argv[++i] : nullptr;
        if (!ParseInt(value, lo, hi, target)) {
            std::fprintf(stderr, "framora-sample: %s needs a whole number in %d..%d\n",
                         arg.c_str(), lo, hi);
            return false;
        }
    }
    if (!opt->out) {
        std::fprintf(stderr, "framora-sample: no output file given\n");
        Usage(stderr);
        return false;
    }
    return true;
}

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

unsigned char Clamp(double v) {
    return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : std::lround(v));
}

// Paints frame `index` of `count` into a packed RGB24 picture (top row first).
void DrawFrame(std::vector<unsigned char>& rgb, int w, int h, int index, int count) {
    const double pi = 3.14159265358979323846;
    const double t = count > 1 ? static_cast<double>(index) / count : 0.0;
    // Disc path: one full Lissajous loop over the clip.
    const double cx = w * (0.5 + 0.3 * std::sin(2 * pi * t));
    const double cy = h * (0.55 + 0.2 * std::sin(4 * pi * t));
    const double radius = (w < h ? w : h) / 6.0;
    const int cell = w / 20 > 4 ? w / 20 : 4;       // binary counter squares
    const int barTop = h * 3 / 4, barBottom = h * 7 / 8;
    const int rampTop = h / 8 + cell, rampBottom = rampTop + h / 10;
    const int period = 24, shift = index * 3;       // bars move 3 px a frame

    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            // Light background: pale blue at the left to pale yellow at the right.
            double u = w > 1 ? static_cast<double>(x) / (w - 1) : 0.0;
            double v = h > 1 ? static_cast<double>(y) / (h - 1) : 0.0;
            double r = 170 + 85 * u, g = 200 + 40 * v, b = 255 - 80 * u;

            if (y < cell && x < 16 * cell) {
                // Frame number, most significant bit first; bit set = dark.
                int bit = 15 - x / cell;
                bool edge = x % cell == 0 || y == cell - 1;
                bool on = (index >> bit) & 1;
                r = g = b = edge ? 128 : on ? 20 : 235;
            } else if (y >= rampTop && y < rampBottom) {
                // Grey ramp crossing the dark threshold, fixed in place.
                r = g = b = 255.0 * u;
            } else if (y >= barTop && y < barBottom && ((x + shift) % period) < period / 3) {
                r = 40;
                g = 20;
                b = 10;
            }
            double dx = x - cx, dy = y - cy;
            if (dx * dx + dy * dy <= radius * radius) {
                // Dark disc with a lighter ring so its motion is easy to follow.
                bool ring = dx * dx + dy * dy >= 0.7 * radius * radius;
                r = ring ? 90 : 15;
                g = ring ? 20 : 15;
                b = ring ? 20 : 60;
            }
            p[0] = Clamp(r);
            p[1] = Clamp(g);
            p[2] = Clamp(b);
        }
    }
}

// The muxer writes through these to the AtomicFile's descriptor; it seeks
// back to fill in sizes, so the file must seek too.
#if LIBAVFORMAT_VERSION_MAJOR >= 61
using IoBytes = const uint8_t*;
#else
using IoBytes = uint8_t*;
#endif

int WriteToFile(void* opaque, IoBytes bytes, int size) {
    AtomicFile* file = static_cast<AtomicFile*>(opaque);
    return file->Write(bytes, static_cast<size_t>(size)) ? size : AVERROR(errno);
}

int64_t SeekInFile(void* opaque, int64_t offset, int whence) {
    const int fd = static_cast<AtomicFile*>(opaque)->Fd();
    if (whence & AVSEEK_SIZE) {
        struct stat st;
        return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t at = lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
}

constexpr int kIoBufferSize = 32768;

// Everything the writer holds, each released by its owner on every way out.
// Declared in the order they must go: the scaler, the encoder's frame and
// packet, the encoder, the muxer, and last the I/O context the muxer writes to.
struct Writer {
    imtk::AvioPtr io;
    imtk::OutputFormatPtr fmt;
    imtk::CodecPtr enc;
    imtk::PacketPtr pkt;
    imtk::FramePtr frame;
    imtk::ScalerPtr sws;
};

bool Fail(const char* what, int code) {
    std::fprintf(stderr, "framora-sample: %s: %s\n", what, AvError(code).c_str());
    return false;
}

// Moves every packet the encoder has ready into the file.
bool DrainEncoder(Writer& wr, AVStream* st) {
    for (;;) {
        int ret = avcodec_receive_packet(wr.enc.get(), wr.pkt.get());
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return true;
        if (ret < 0) return Fail("encoding a frame failed", ret);
        av_packet_rescale_ts(wr.pkt.get(), wr.enc->time_base, st->time_base);
        wr.pkt->stream_index = st->index;
        ret = av_interleaved_write_frame(wr.fmt.get(), wr.pkt.get());
        if (ret < 0) return Fail("writing a frame failed", ret);
    }
}

bool WriteSample(const Options& opt, AtomicFile& file) {
    Writer wr;
    AVFormatContext* muxer = nullptr;
    int ret = avformat_alloc_output_context2(&muxer, nullptr, "avi", opt.out);
    wr.fmt.reset(muxer);
    if (ret < 0) return Fail("cannot set up the AVI muxer", ret);
    wr.fmt->flags |= AVFMT_FLAG_BITEXACT;

    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    if (!codec) {
        std::fprintf(stderr, "framora-sample: this FFmpeg has no MPEG-4 part 2 encoder\n");
        return false;
    }
    AVStream* st = avformat_new_stream(wr.fmt.get(), nullptr);
    wr.enc.reset(avcodec_alloc_context3(codec));
    wr.frame.reset(av_frame_alloc());
    wr.pkt.reset(av_packet_alloc());
    if (!st || !wr.enc || !wr.frame || !wr.pkt) return Fail("out of memory", AVERROR(ENOMEM));

    wr.enc->width = opt.width;
    wr.enc->height = opt.height;
    wr.enc->pix_fmt = AV_PIX_FMT_YUV420P;
    wr.enc->time_base = AVRational{1, kFps};
    wr.enc->framerate = AVRational{kFps, 1};
    wr.enc->gop_size = kFps; // a key frame a second keeps seeking cheap
    wr.enc->max_b_frames = 0;
    wr.enc->thread_count = 1;  // same bytes on every machine
    wr.enc->flags |= AV_CODEC_FLAG_QSCALE | AV_CODEC_FLAG_BITEXACT;
    wr.enc->global_quality = FF_QP2LAMBDA * 4;
    if (wr.fmt->oformat->flags & AVFMT_GLOBALHEADER) wr.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ret = avcodec_open2(wr.enc.get(), codec, nullptr);
    if (ret < 0) return Fail("cannot open the MPEG-4 encoder", ret);
    ret = avcodec_parameters_from_context(st->codecpar, wr.enc.get());
    if (ret < 0) return Fail("cannot set the stream parameters", ret);
    st->time_base = wr.enc->time_base;

    wr.frame->format = wr.enc->pix_fmt;
    wr.frame->width = opt.width;
    wr.frame->height = opt.height;
    ret = av_frame_get_buffer(wr.frame.get(), 0);
    if (ret < 0) return Fail("cannot allocate a frame", ret);

    wr.sws.reset(sws_getContext(opt.width, opt.height, AV_PIX_FMT_RGB24, opt.width, opt.height,
                                AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!wr.sws) {
        std::fprintf(stderr, "framora-sample: cannot convert rgb24 %dx%d to yuv420p\n",
                     opt.width, opt.height);
        return false;
    }

    imtk::BytesPtr ioBuffer(static_cast<unsigned char*>(av_malloc(kIoBufferSize)));
    if (ioBuffer)
        wr.io.reset(avio_alloc_context(ioBuffer.get(), kIoBufferSize, 1, &file, nullptr, WriteToFile, SeekInFile));
    if (!wr.io) return Fail("out of memory", AVERROR(ENOMEM));
    ioBuffer.release();  // the I/O context's now
    wr.fmt->pb = wr.io.get();
    wr.fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    ret = avformat_write_header(wr.fmt.get(), nullptr);
    if (ret < 0) return Fail("cannot write the AVI header", ret);

    std::vector<unsigned char> rgb(static_cast<size_t>(opt.width) * opt.height * 3);
    for (int i = 0; i < opt.frames; ++i) {
        DrawFrame(rgb, opt.width, opt.height, i, opt.frames);
        ret = av_frame_make_writable(wr.frame.get());
        if (ret < 0) return Fail("cannot reuse the frame buffer", ret);
        const uint8_t* src[1] = {rgb.data()};
        const int srcStride[1] = {opt.width * 3};
        sws_scale(wr.sws.get(), src, srcStride, 0, opt.height, wr.frame->data, wr.frame->linesize);
        wr.frame->pts = i;
        ret = avcodec_send_frame(wr.enc.get(), wr.frame.get());
        if (ret < 0) return Fail("encoding a frame failed", ret);
        if (!DrainEncoder(wr, st)) return false;
    }
    ret = avcodec_send_frame(wr.enc.get(), nullptr);
    if (ret < 0) return Fail("flushing the encoder failed", ret);
    if (!DrainEncoder(wr, st)) return false;

    ret = av_write_trailer(wr.fmt.get());
    if (ret < 0) return Fail("cannot finish the AVI file", ret);
    avio_flush(wr.io.get());
    if (wr.io->error < 0) return Fail(("cannot write '" + std::string(opt.out) + "'").c_str(), wr.io->error);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options opt;
    // A usage error is told apart from a failed write, as the frame tools
    // do.
    if (!ParseOptions(argc, argv, &opt)) return 2;
    av_log_set_level(AV_LOG_ERROR);

    AtomicFile file;
    std::string error;
    if (!file.Open(opt.out, &error)) {
        std::fprintf(stderr, "framora-sample: cannot create a file beside '%s': %s\n", opt.out, error.c_str());
        return 1;
    }
    // On failure the file's destructor removes what was written.
    if (!WriteSample(opt, file)) return 1;
    if (!file.Commit(&error)) {
        std::fprintf(stderr, "framora-sample: cannot replace '%s': %s\n", opt.out, error.c_str());
        return 1;
    }
    return 0;
}
