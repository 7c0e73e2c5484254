/*
 * Opens an AVI file once, learns its video stream's layout and serves frames by index from that.
 * Open lets the demuxer read the file through AvioFile, copies what it finds into a Stream, builds
 * the packet index and closes the demuxer; Attach then adds a decode cursor and a pixel converter.
 * Sibling shares the same Stream but gets its own cursor, so each handle keeps its own position.
 * ReadInfo moves the cursor to a frame, and ReadData and Palette work on whichever frame the
 * cursor holds, so ReadInfo comes first.
 */
#include "avi_source.h"

#include "avio_file.h"
#include "decode_cursor.h"
#include "frame_convert.h"
#include "imfile.h"
#include "packet_index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace imtk {
namespace {

// Pictures larger than kMaxSide are refused before anything is allocated
// for them.
bool SizeOk(int w, int h) {
    // The sign tests run first, so the casts to unsigned further on never see a negative side. The
    // product is taken in 64 bits, and four bytes a pixel must still fit an int.
    return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && static_cast<int64_t>(w) * h * 4 <= INT_MAX &&
           av_image_check_size(static_cast<unsigned>(w), static_cast<unsigned>(h), 0, nullptr) >= 0;
}

// Reads the tag lowest byte first: 0x34363248 gives "H264". Bytes outside printable ASCII become
// '?', and padding spaces at the end are dropped.
std::string FourCC(uint32_t tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s += (c >= 32 && c < 127) ? c : '?';
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Several tags, numeric or spelled out, share one name; a tag matched by no case is named by its
// own four characters.
std::string CompressionOf(const AVCodecParameters* par) {
    const uint32_t tag = par->codec_tag;
    if (tag == 0 || tag == 3 || tag == MKTAG('D', 'I', 'B', ' ') || tag == MKTAG('R', 'G', 'B', ' ') ||
        tag == MKTAG('R', 'A', 'W', ' '))
        return "NONE";
    if (tag == 1 || tag == 2 || tag == MKTAG('m', 'r', 'l', 'e') || tag == MKTAG('R', 'L', 'E', ' '))
        return "RLE";
    if (tag == MKTAG('c', 'v', 'i', 'd') || tag == MKTAG('C', 'V', 'I', 'D')) return "CINEPACK";
    return FourCC(tag);
}

}  // namespace

// What the open learns about the file; shared by a source and its siblings
// and never changed after the open, so that they need no lock to read it.
struct AviSource::Stream {
    Stream() = default;
    ~Stream() { avcodec_parameters_free(&par); }
    // A copy would hold the same par and free it a second time.
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    ChunkReader file;  // the file the index describes, opened once
    AVCodecParameters* par = nullptr;  // the stream's, kept after the demuxer closes
    PacketIndex index;
    std::string compression;
    // Both stay 0 when the demuxer gives no usable time base.
    int rateNum = 0, rateDen = 0;  // frames per second, from the stream header
    bool topDown = false;  // raw rows stored top row first
    bool alpha = false;    // 32-bit raw stream
    int paletteSize = 256;
};

AviSource::AviSource() = default;

// The error is preset to IM_ERR_OPEN, so the first returns need not set it. Later failures
// overwrite it, and Attach's result replaces it at the end.
std::unique_ptr<AviSource> AviSource::Open(const char* path, int* error) {
    *error = IM_ERR_OPEN;
    if (!path) return nullptr;
    std::shared_ptr<Stream> stream = std::make_shared<Stream>();
    if (!stream->file.Open(path)) return nullptr;

    // Allocated by hand because the custom reader and its flag must be in place before
    // avformat_open_input runs.
    AVFormatContext* fmt = avformat_alloc_context();
    if (!fmt) {
        *error = IM_ERR_MEM;
        return nullptr;
    }
    // One budget spans the whole open: the demuxer's reads check it through AvioFile, and the
    // index build gets the same object.
    ReadBudget budget;
    // The demuxer reads the open file, not the path. Declared before the
    // demuxer's owner below, so that it outlives the demuxer.
    AvioFile input(stream->file, &ReadBudget::Check, &budget);
    if (!input.Context()) {
        // Nothing owns the context yet, so this path frees it itself.
        avformat_free_context(fmt);
        *error = IM_ERR_MEM;
        return nullptr;
    }
    fmt->pb = input.Context();
    // Tells libavformat that pb belongs to the caller, so closing the demuxer leaves it for
    // AvioFile to free.
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Only the AVI demuxer, and no protocol besides the local file: a
    // crafted file cannot make the library open other files or reach the
    // network.
    const AVInputFormat* avi = av_find_input_format("avi");
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "format_whitelist", "avi", 0);
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    // On failure avformat_open_input frees the context and nulls fmt, so the error path below has
    // nothing to release. With pb set, the data comes from there and the path serves only as a
    // name.
    const int ret = avformat_open_input(&fmt, path, avi, &opts);
    // The call leaves the options it did not use in the dictionary, so it is freed whether or not
    // the open succeeded.
    av_dict_free(&opts);
    if (ret < 0) {
        if (ret == AVERROR(ENOMEM))
            *error = IM_ERR_MEM;
        else if (ret == AVERROR(ENOENT) || ret == AVERROR(EACCES) || ret == AVERROR(EISDIR))
            *error = IM_ERR_OPEN;
        else
            *error = IM_ERR_FORMAT;
        return nullptr;
    }
    // The demuxer is needed only to build the index.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> demuxer(
        fmt, [](AVFormatContext* f) { avformat_close_input(&f); });

    // The first video stream that is not an attached picture is taken; the others are discarded so
    // that the demuxer skips their packets.
    int video = -1;
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        AVStream* s = fmt->streams[i];
        if (video < 0 && s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(s->disposition & AV_DISPOSITION_ATTACHED_PIC))
            video = static_cast<int>(i);
        else
            s->discard = AVDISCARD_ALL;
    }
    if (video < 0) {
        *error = IM_ERR_DATA;
        return nullptr;
    }

    const AVCodecParameters* par = fmt->streams[video]->codecpar;
    // A deep copy, since the demuxer's own parameters go when it is closed while decoders still
    // need these.
    stream->par = avcodec_parameters_alloc();
    if (!stream->par || avcodec_parameters_copy(stream->par, par) < 0) {
        *error = IM_ERR_MEM;
        return nullptr;
    }
    stream->compression = CompressionOf(par);
    // The demuxer's time base is the header's scale / rate: one tick a frame.
    const AVRational tick = fmt->streams[video]->time_base;
    // The rate is the tick inverted: a time base of 1001/30000 gives 30000/1001 frames per second.
    if (tick.num > 0 && tick.den > 0) {
        stream->rateNum = tick.den;
        stream->rateDen = tick.num;
    }
    if (par->codec_id == AV_CODEC_ID_RAWVIDEO) {
        // The demuxer marks raw rows stored bottom row first with this tail.
        static const char kMark[] = "BottomUp";
        // Nine bytes are the eight letters and their terminating zero. The length is tested first,
        // so the comparison cannot start before the extradata.
        const bool bottomUp = par->extradata_size >= 9 &&
                              std::memcmp(par->extradata + par->extradata_size - 9, kMark, 9) == 0;
        stream->topDown = !bottomUp;
        stream->alpha = par->bits_per_coded_sample == 32;
    }
    // A depth of 4 gives 1 << 4 = 16 entries; an unset depth or one above 8 keeps 256.
    if (par->bits_per_coded_sample > 0 && par->bits_per_coded_sample <= 8)
        stream->paletteSize = 1 << par->bits_per_coded_sample;

    // Needs the demuxer still open, and the discard flags above already set.
    const int built = stream->index.Build(fmt, video, stream->file.Fd(), stream->file.Size(), &budget);
    if (built != IM_ERR_NONE) {
        *error = built;
        return nullptr;
    }
    // From here fmt and par dangle; only the copies in stream may be used.
    demuxer.reset();

    std::unique_ptr<AviSource> src(new AviSource);
    *error = src->Attach(std::move(stream));
    if (*error != IM_ERR_NONE) return nullptr;
    return src;
}

// Neither opens nor indexes the file again. The Stream lives until the last source holding it is
// gone.
std::unique_ptr<AviSource> AviSource::Sibling(int* error) const {
    std::unique_ptr<AviSource> src(new AviSource);
    *error = src->Attach(stream_);
    if (*error != IM_ERR_NONE) return nullptr;
    return src;
}

// A decoder of its own over the shared stream and file. The cursor
// keeps per-handle whatever it learns while reading (display order of
// groups, which key flags hold): the shared index is only read.
int AviSource::Attach(std::shared_ptr<const Stream> stream) {
    // Set first, because the cursor is built from the index and parameters it holds. If the cursor
    // fails to open, converter_ stays null and the callers drop the source.
    stream_ = std::move(stream);
    cursor_.reset(new DecodeCursor(stream_->index, stream_->par));
    const int opened = cursor_->Open(stream_->file);
    if (opened != IM_ERR_NONE) return opened;
    converter_.reset(new FrameConverter);
    return IM_ERR_NONE;
}

// Defaulted here rather than in the header, because the owned types must be complete where they
// are destroyed.
AviSource::~AviSource() = default;

int AviSource::FrameCount() const { return stream_->index.FrameCount(); }

const std::string& AviSource::CompressionName() const { return stream_->compression; }

bool AviSource::Decodable() const { return avcodec_find_decoder(stream_->par->codec_id) != nullptr; }

const AVFrame* AviSource::Current() const { return cursor_->Current(); }

// Classifies a palette frame by its colours, not by the pixels that use them. Black and white
// alone give IM_BINARY, adding 0x808080 gives IM_GRAY, and adding 0xFF0000 gives IM_MAP. Such a
// mode replaces the packed RGB default.
int AviSource::ColorModeOf(const AVFrame* frame) const {
    int mode = IM_RGB | IM_PACKED;
    if (frame->format == AV_PIX_FMT_PAL8) {
        const uint32_t* pal = reinterpret_cast<const uint32_t*>(frame->data[1]);
        bool grey = true, binary = true;
        for (int i = 0; i < stream_->paletteSize; ++i) {
            const uint32_t c = pal[i] & 0xFFFFFF;
            const uint32_t r = c >> 16, g = (c >> 8) & 0xFF, b = c & 0xFF;
            grey &= r == g && g == b;
            binary &= c == 0 || c == 0xFFFFFF;
        }
        // Binary is tested first, since a black and white palette also passes as grey.
        mode = binary ? IM_BINARY : grey ? IM_GRAY : IM_MAP;
    } else {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
        if (stream_->alpha || (d && (d->flags & AV_PIX_FMT_FLAG_ALPHA))) mode |= IM_ALPHA;
    }
    if (stream_->topDown) mode |= IM_TOPDOWN;
    return mode;
}

// The frame index becomes a display ordinal, which the cursor decodes to. The outputs are written
// only on success.
int AviSource::ReadInfo(int index, int* width, int* height, int* colorMode) {
    if (index < 0 || index >= stream_->index.FrameCount()) return IM_ERR_DATA;
    const int code = cursor_->DecodeTo(stream_->index.OrdinalOfFrame(index));
    if (code != IM_ERR_NONE) return code;
    const AVFrame* cur = Current();
    // Checked on the decoded picture, whose size need not match the stream header's.
    if (!SizeOk(cur->width, cur->height)) return IM_ERR_DATA;
    *width = cur->width;
    *height = cur->height;
    *colorMode = ColorModeOf(cur);
    return IM_ERR_NONE;
}

// Goes from frame to ordinal, to the key of its group, and back to a frame index. Without pictures
// there are no groups, so each frame answers for itself; an index out of range gives -1.
int AviSource::KeyFrame(int index) {
    if (index < 0 || index >= stream_->index.FrameCount()) return -1;
    if (stream_->index.PictureCount() == 0) return index;
    return stream_->index.FrameOfOrdinal(cursor_->GroupKeyOf(stream_->index.OrdinalOfFrame(index)));
}

long long AviSource::ChunksDecoded() const { return cursor_->ChunksFed(); }

void AviSource::SetDecodeThreads(int threads) { cursor_->SetThreads(threads); }

// Converts the current frame without decoding. Flags of -1 mean the frame's own mode, stored row
// order included.
int AviSource::ReadData(void* dst, int flags) {
    const AVFrame* cur = Current();
    if (!cur || !cur->data[0] || !dst) return IM_ERR_ACCESS;
    const int mode = ColorModeOf(cur);
    if (flags == -1) flags = mode;
    const bool topFirst = (flags & IM_TOPDOWN) != 0;
    uint8_t* out = static_cast<uint8_t*>(dst);
    // Palette frames are written as indices whatever colour flags are passed; only the row order
    // is honoured.
    if (cur->format == AV_PIX_FMT_PAL8) {
        FrameConverter::WriteIndices(cur, out, topFirst);
        return IM_ERR_NONE;
    }
    // Alpha is written only when it is both asked for and present in the frame.
    const bool alpha = (flags & IM_ALPHA) != 0 && (mode & IM_ALPHA) != 0;
    return converter_->WriteRgb(cur, out, alpha, topFirst, (flags & IM_BGR) != 0) ? IM_ERR_NONE : IM_ERR_ACCESS;
}

void AviSource::Facts(imStreamInfo* info) const {
    const PacketIndex& index = stream_->index;
    *info = imStreamInfo{};
    info->fourcc = stream_->par->codec_tag;
    // For a codec id without a descriptor both names stay as the reset above left them; longer
    // names are cut to fit.
    if (const AVCodecDescriptor* d = avcodec_descriptor_get(stream_->par->codec_id)) {
        std::snprintf(info->codec, sizeof info->codec, "%s", d->name ? d->name : "");
        std::snprintf(info->codec_long, sizeof info->codec_long, "%s", d->long_name ? d->long_name : "");
    }
    info->rate_num = stream_->rateNum;
    info->rate_den = stream_->rateDen;
    info->key_frames = index.PictureCount() == 0 ? 0 : static_cast<int>(index.Keys().size());
    // Chunks that carry no picture: 100 frames with 97 pictures give 3.
    info->dropped_chunks = index.FrameCount() - index.PictureCount();
    info->damaged_chunks = index.Damaged();
}

// The caller provides room for 256 entries, as the fallback fills them all. A palette frame may
// set fewer, and count says how many.
void AviSource::Palette(uint32_t* palette, int* count) const {
    const AVFrame* cur = Current();
    if (cur && cur->data[0] && cur->format == AV_PIX_FMT_PAL8) {
        const uint32_t* pal = reinterpret_cast<const uint32_t*>(cur->data[1]);
        for (int i = 0; i < stream_->paletteSize; ++i) palette[i] = pal[i] & 0xFFFFFF;
        *count = stream_->paletteSize;
        return;
    }
    // Without a current palette frame the answer is a grey ramp: entry 128 is 0x808080.
    for (uint32_t i = 0; i < 256; ++i) palette[i] = (i << 16) | (i << 8) | i;
    *count = 256;
}

}  // namespace imtk
