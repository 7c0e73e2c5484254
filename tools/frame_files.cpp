#include "frame_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "Bmp.h"
#include "atomic_file.h"
#include "av_handles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

std::string FramePath(const std::string& dir, const std::string& prefix, int index, const char* extension) {
    char name[48];
    std::snprintf(name, sizeof name, "%06d.%s", index, extension);
    return (std::filesystem::path(dir) / (prefix + name)).string();
}

bool WriteBmpFrame(const std::string& path, const unsigned char* pixels, int width, int height, bool bgr,
                   std::string* error) {
    errno = 0;
    if ((bgr ? WriteBmpBgr : WriteBmp)(path.c_str(), pixels, width, height) == 0) return true;
    // The module says only "Could not write to file." (on standard output);
    // what the system said is more use.
    *error = errno != 0 ? std::strerror(errno) : "the BMP module could not write it";
    return false;
}

HeldTarget::~HeldTarget() {
    if (fd >= 0) ::close(fd);
}

bool HeldTarget::Hold(const std::string& path, std::string* error) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return true;
    fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return true;
    const int cause = errno;
    *error = cause == ENXIO && S_ISFIFO(st.st_mode) ? "a FIFO that no process reads" : std::strerror(cause);
    errno = cause;
    return false;
}

namespace {

std::string AvError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return text;
}

// The frame's pixels stay the caller's: nothing to free.
void KeepBuffer(void*, uint8_t*) {}

}  // namespace

bool WriteFileAtomically(const std::string& path, const uint8_t* data, size_t size, std::string* error) {
    AtomicFile file;
    return file.Open(path, error) && file.Write(data, size, error) && file.Commit(error);
}

struct PngFrameWriter::Encoder {
    imtk::CodecPtr codec;
    imtk::FramePtr frame;
    imtk::PacketPtr packet;
};

PngFrameWriter::PngFrameWriter() = default;
PngFrameWriter::~PngFrameWriter() = default;

bool PngFrameWriter::Prepare(int width, int height, std::string* error) {
    if (encoder && encoder->codec->width == width && encoder->codec->height == height) return true;
    encoder.reset();
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!codec) {
        *error = "libavcodec has no PNG encoder";
        return false;
    }
    std::unique_ptr<Encoder> made(new Encoder{imtk::CodecPtr(avcodec_alloc_context3(codec)),
                                              imtk::FramePtr(av_frame_alloc()), imtk::PacketPtr(av_packet_alloc())});
    if (!made->codec || !made->frame || !made->packet) {
        *error = "out of memory for the PNG encoder";
        return false;
    }
    AVCodecContext* settings = made->codec.get();
    settings->width = width;
    settings->height = height;
    settings->pix_fmt = AV_PIX_FMT_RGB24;
    settings->time_base = AVRational{1, 25};
    // Frames are spread over writer threads already.
    settings->thread_count = 1;
    // Each row as its difference from the row above, deflated at zlib level
    // 4: on video frames a few per cent smaller than the encoder's default
    // (no filter, level 6) at about two thirds of its time.
    settings->compression_level = 4;
    imtk::Options options;
    av_dict_set(options.Slot(), "pred", "up", 0);
    const int code = avcodec_open2(settings, codec, options.Slot());
    if (code < 0) {
        *error = "cannot open the PNG encoder for " + std::to_string(width) + "x" + std::to_string(height) +
                 " RGB24: " + AvError(code);
        return false;
    }
    encoder = std::move(made);
    return true;
}

bool PngFrameWriter::Write(const std::string& path, const unsigned char* rgb, int width, int height,
                           std::string* error) {
    errno = 0;
    if (!Prepare(width, height, error)) return false;
    const size_t row = static_cast<size_t>(width) * 3;
    const size_t bytes = row * static_cast<size_t>(height);
    AVFrame* frame = encoder->frame.get();
    AVPacket* packet = encoder->packet.get();
    // The encoder reads the top row first: start at the buffer's last row
    // and step back. Wrapped without a copy, so the encoder need not make one.
    frame->buf[0] = av_buffer_create(const_cast<uint8_t*>(rgb), bytes, KeepBuffer, nullptr, AV_BUFFER_FLAG_READONLY);
    if (!frame->buf[0]) {
        *error = "out of memory for the PNG encoder";
        return false;
    }
    frame->data[0] = const_cast<uint8_t*>(rgb) + row * static_cast<size_t>(height - 1);
    frame->linesize[0] = -static_cast<int>(row);
    frame->format = AV_PIX_FMT_RGB24;
    frame->width = width;
    frame->height = height;
    int code = avcodec_send_frame(encoder->codec.get(), frame);
    av_frame_unref(frame);
    if (code >= 0) code = avcodec_receive_packet(encoder->codec.get(), packet);
    if (code < 0) {
        *error = "PNG encoding failed: " + AvError(code);
        // A failed encoder may hold a half-done frame: start afresh.
        encoder.reset();
        errno = 0;
        return false;
    }
    const bool ok = WriteFileAtomically(path, packet->data, static_cast<size_t>(packet->size), error);
    av_packet_unref(packet);
    return ok;
}
