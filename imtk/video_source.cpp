#include "video_source.h"

#include "av_handles.h"
#include "avio_file.h"
#include "failure_reason.h"
#include "iso_samples.h"
#include "orientation.h"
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
#include <string>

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
    return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && static_cast<int64_t>(w) * h * 4 <= INT_MAX &&
           av_image_check_size(static_cast<unsigned>(w), static_cast<unsigned>(h), 0, nullptr) >= 0;
}

std::string FourCC(uint32_t tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s += (c >= 32 && c < 127) ? c : '?';
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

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

// Demuxers by the containers a caller lets Open read: no other is ever
// tried, however a file probes.
std::string Demuxers(unsigned containers) {
    std::string list;
    if (containers & kReadsAvi) list += "avi,";
    if (containers & kReadsMp4) list += "mov,mp4,m4a,3gp,3g2,mj2,";
    if (containers & kReadsMatroska) list += "matroska,webm,";
    if (!list.empty()) list.pop_back();
    return list;
}

// AVI files are taken by their RIFF header, as before other containers
// were read: a damaged AVI file is still read as one, not probed as
// something else.
bool LooksLikeAvi(const ChunkReader& file) {
    unsigned char h[12];
    return file.Size() >= 12 && file.Read(h, sizeof h, 0) && std::memcmp(h, "RIFF", 4) == 0 &&
           std::memcmp(h + 8, "AVI", 3) == 0;
}

Container ContainerOf(const AVInputFormat* f) {
    if (std::strcmp(f->name, "avi") == 0) return Container::kAvi;
    if (std::strncmp(f->name, "matroska", 8) == 0) return Container::kMatroska;
    return Container::kMp4;
}

}  // namespace

// What the open learns about the file; shared by a source and its siblings
// and never changed after the open, so that they need no lock to read it.
struct VideoSource::Stream {
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    ChunkReader file;  // the file the index describes, opened once
    Container container = Container::kAvi;
    const char* formatName = "AVI";
    Orientation orientation;
    int sarNum = 0, sarDen = 0;  // pixel aspect ratio; 0 when unknown
    double duration = -1;  // seconds, as the container says; AVI: from the rate
    ParametersPtr par;  // the stream's, kept after the demuxer closes
    PacketIndex index;
    std::string compression;
    int rateNum = 0, rateDen = 0;  // frames per second, from the stream header
    bool topDown = false;  // raw rows stored top row first
    bool alpha = false;    // 32-bit raw stream
    int paletteSize = 256;
};

VideoSource::VideoSource() = default;

std::unique_ptr<VideoSource> VideoSource::Open(const char* path, unsigned containers, int* error) {
    *error = IM_ERR_OPEN;
    if (!path) return nullptr;
    std::shared_ptr<Stream> stream = std::make_shared<Stream>();
    if (!stream->file.Open(path)) {
        // errno is the caller's answer to why (imFileOpen): freeing the
        // stream must not change it.
        const int why = errno;
        stream.reset();
        errno = why;
        return nullptr;
    }

    ReadBudget budget;
    // An MP4's moov, read once for all its readers; outlives the demuxer.
    IsoMoov moov;
    // The demuxer reads the open file, not the path. Declared before the
    // demuxer's owner, so that it outlives the demuxer.
    AvioFile input(stream->file, &ReadBudget::Check, &budget);
    // The demuxer is needed only to build the index.
    FormatPtr fmt(avformat_alloc_context());
    if (!fmt || !input.Context()) {
        *error = IM_ERR_MEM;
        return nullptr;
    }
    fmt->pb = input.Context();
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    // Only the demuxers of the containers asked for, and no protocol
    // besides the local file: a crafted file cannot make the library open
    // other files or reach the network.
    const bool avi = (containers & kReadsAvi) && ((containers & ~kReadsAvi) == 0 || LooksLikeAvi(stream->file));
    const std::string demuxers = Demuxers(avi ? unsigned(kReadsAvi) : containers & ~unsigned(kReadsAvi));
    if (demuxers.empty()) {
        *error = IM_ERR_FORMAT;
        return nullptr;
    }
    bool editsMultiply = false;
    if (!avi && (containers & kReadsMp4)) {
        int64_t demuxerBytes = stream->file.Size();
        if (!IsoDemuxerView(stream->file.Fd(), stream->file.Size(), &demuxerBytes, &editsMultiply, &moov)) {
            *error = IM_ERR_FORMAT;
            return nullptr;
        }
        input.EndAt(demuxerBytes);
        HideSampleTables(stream->file.Fd(), stream->file.Size(), &moov);
        if (moov.payloadPos >= 0) input.Serve(moov.payloadPos, moov.payload.data(), moov.payload.size());
        // libavformat refuses more streams than its limit as if memory ran out.
        const size_t tracks = moov.payloadPos >= 0 ? IsoTrackCount(moov) : 0;
        if (fmt->max_streams > 0 && tracks > static_cast<size_t>(fmt->max_streams)) {
            SetFailure("the file has " + std::to_string(tracks) + " tracks, more than the " +
                       std::to_string(fmt->max_streams) + " the reader takes");
            *error = IM_ERR_FORMAT;
            return nullptr;
        }
    }
    Options opts;
    av_dict_set(opts.Slot(), "format_whitelist", demuxers.c_str(), 0);
    av_dict_set(opts.Slot(), "protocol_whitelist", "file", 0);
    // The index applies such edit lists itself (packet_index.h).
    if (editsMultiply) av_dict_set(opts.Slot(), "ignore_editlist", "1", 0);
    // A failed open frees the context.
    AVFormatContext* opening = fmt.release();
    const int ret = avformat_open_input(&opening, path, avi ? av_find_input_format("avi") : nullptr, opts.Slot());
    fmt.reset(opening);
    RestoreSampleTables(&moov);
    if (moov.hiddenTrackId != 0) {
        // The demuxer has read the moov; the index needs the track read
        // from it only, which is held apart: the moov's bytes are let go.
        input.Serve(0, nullptr, 0);
        std::vector<uint8_t>().swap(moov.payload);
        moov.payloadPos = -1;
    }
    if (ret < 0) {
        // A table that claims more than the file holds makes libavformat
        // ask for the memory first, or give up: said as what it is.
        const std::string overclaim = moov.payloadPos >= 0 ? IsoOverclaim(moov) : "";
        if (!overclaim.empty()) {
            SetFailure("a sample table claims more entries than the file holds (" + overclaim + ")");
            *error = IM_ERR_FORMAT;
        } else if (ret == AVERROR(ENOMEM))
            *error = IM_ERR_MEM;
        else if (ret == AVERROR(ENOENT) || ret == AVERROR(EACCES) || ret == AVERROR(EISDIR))
            *error = IM_ERR_OPEN;
        else
            *error = IM_ERR_FORMAT;
        return nullptr;
    }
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

    stream->container = ContainerOf(fmt->iformat);
    if (stream->container == Container::kMp4) {
        const AVDictionaryEntry* brand = av_dict_get(fmt->metadata, "major_brand", nullptr, 0);
        stream->formatName = brand && std::strncmp(brand->value, "qt", 2) == 0 ? "MOV" : "MP4";
    } else if (stream->container == Container::kMatroska) {
        stream->formatName = "MKV";
    }
    AVStream* vs = fmt->streams[video];
    size_t matrixSize = 0;
    const uint8_t* matrix = av_stream_get_side_data(vs, AV_PKT_DATA_DISPLAYMATRIX, &matrixSize);
    if (matrix && matrixSize >= 9 * sizeof(int32_t))
        stream->orientation = OrientationOf(reinterpret_cast<const int32_t*>(matrix));
    const AVRational sar = vs->sample_aspect_ratio.num > 0 ? vs->sample_aspect_ratio : vs->codecpar->sample_aspect_ratio;
    if (sar.num > 0 && sar.den > 0) {
        stream->sarNum = sar.num;
        stream->sarDen = sar.den;
    }

    // A track whose sample tables the demuxer was not given: the duration
    // and rate it would have worked out from them (the headers' duration,
    // at most the samples', and one sample a sample duration).
    const bool hidden = moov.hiddenTrackId != 0 && vs->id > 0 && static_cast<uint32_t>(vs->id) == moov.hiddenTrackId;
    int64_t vsDuration = vs->duration;
    AVRational vsRate = vs->avg_frame_rate;
    if (hidden) {
        const int64_t ticks = moov.hiddenTrack.decodeEnd;
        vsDuration = vsDuration != AV_NOPTS_VALUE && vsDuration > 0 ? std::min(vsDuration, ticks) : ticks;
        av_reduce(&vsRate.num, &vsRate.den, moov.hiddenTrack.timescale, moov.hiddenSampleTicks, INT_MAX);
    }
    if (vsDuration != AV_NOPTS_VALUE && vsDuration > 0 && vs->time_base.num > 0 && vs->time_base.den > 0)
        stream->duration = static_cast<double>(vsDuration) * vs->time_base.num / vs->time_base.den;
    else if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
        stream->duration = static_cast<double>(fmt->duration) / AV_TIME_BASE;

    const AVCodecParameters* par = vs->codecpar;
    stream->par.reset(avcodec_parameters_alloc());
    if (!stream->par || avcodec_parameters_copy(stream->par.get(), par) < 0) {
        *error = IM_ERR_MEM;
        return nullptr;
    }
    stream->compression = CompressionOf(par);
    // The demuxer's time base is the header's scale / rate: one tick a frame.
    const AVRational tick = stream->container == Container::kAvi ? fmt->streams[video]->time_base
                            : vsRate.num > 0               ? av_inv_q(vsRate)
                                                           : av_inv_q(vs->r_frame_rate);
    if (tick.num > 0 && tick.den > 0) {
        stream->rateNum = tick.den;
        stream->rateDen = tick.num;
    }
    if (par->codec_id == AV_CODEC_ID_RAWVIDEO) {
        // The demuxer marks raw rows stored bottom row first with this tail.
        static const char kMark[] = "BottomUp";
        const bool bottomUp = par->extradata_size >= 9 &&
                              std::memcmp(par->extradata + par->extradata_size - 9, kMark, 9) == 0;
        stream->topDown = !bottomUp;
        stream->alpha = par->bits_per_coded_sample == 32;
    }
    if (par->bits_per_coded_sample > 0 && par->bits_per_coded_sample <= 8)
        stream->paletteSize = 1 << par->bits_per_coded_sample;

    stream->index.UseIsoMoov(&moov);
    const int built = stream->index.Build(fmt.get(), video, stream->container, stream->file.Fd(), stream->file.Size(), &budget);
    stream->index.UseIsoMoov(nullptr);
    if (built != IM_ERR_NONE) {
        *error = built;
        return nullptr;
    }
    // Fragments the demuxer was not given: the rate and duration it works
    // out from their samples, as it would (samples over their durations).
    int64_t spanTicks = 0;
    uint32_t timescale = 0;
    if (stream->index.DecodeSpan(&spanTicks, &timescale)) {
        if (stream->rateNum <= 0 && stream->index.PictureCount() > 0)
            av_reduce(&stream->rateNum, &stream->rateDen, int64_t{stream->index.PictureCount()} * timescale, spanTicks,
                      INT_MAX);
        if (stream->duration <= 0) stream->duration = static_cast<double>(spanTicks) / timescale;
    }
    fmt.reset();

    std::unique_ptr<VideoSource> src(new VideoSource);
    *error = src->Attach(std::move(stream));
    if (*error != IM_ERR_NONE) return nullptr;
    return src;
}

std::unique_ptr<VideoSource> VideoSource::Sibling(int* error) const {
    std::unique_ptr<VideoSource> src(new VideoSource);
    *error = src->Attach(stream_);
    if (*error != IM_ERR_NONE) return nullptr;
    return src;
}

// A decoder of its own over the shared stream and file. The cursor
// keeps per-handle whatever it learns while reading (display order of
// groups, which key flags hold): the shared index is only read.
int VideoSource::Attach(std::shared_ptr<const Stream> stream) {
    stream_ = std::move(stream);
    cursor_.reset(new DecodeCursor(stream_->index, stream_->par.get()));
    const int opened = cursor_->Open(stream_->file);
    if (opened != IM_ERR_NONE) return opened;
    converter_.reset(new FrameConverter);
    return IM_ERR_NONE;
}

VideoSource::~VideoSource() = default;

int VideoSource::FrameCount() const { return stream_->index.FrameCount(); }

const std::string& VideoSource::CompressionName() const { return stream_->compression; }

const char* VideoSource::FormatName() const { return stream_->formatName; }

bool VideoSource::Decodable() const { return avcodec_find_decoder(stream_->par->codec_id) != nullptr; }

const AVFrame* VideoSource::Current() const { return cursor_->Current(); }

int VideoSource::ColorModeOf(const AVFrame* frame) const {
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
        mode = binary ? IM_BINARY : grey ? IM_GRAY : IM_MAP;
    } else {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
        if (stream_->alpha || (d && (d->flags & AV_PIX_FMT_FLAG_ALPHA))) mode |= IM_ALPHA;
    }
    if (stream_->topDown) mode |= IM_TOPDOWN;
    return mode;
}

int VideoSource::ReadInfo(int index, int* width, int* height, int* colorMode) {
    if (index < 0 || index >= stream_->index.FrameCount()) return IM_ERR_DATA;
    const int ordinal = stream_->index.OrdinalOfFrame(index);
    const int code = cursor_->DecodeTo(ordinal);
    if (code == IM_ERR_ACCESS && ordinal >= 0 && ordinal < stream_->index.PictureCount()) {
        // Its data, in decode order, said in the refusal.
        const std::vector<int32_t>& display = stream_->index.Display();
        const auto at = display.empty() ? display.end() : std::find(display.begin(), display.end(), ordinal);
        const int decoded = display.empty() ? ordinal : at == display.end() ? -1 : static_cast<int>(at - display.begin());
        std::string why = "frame " + std::to_string(index) + " could not be decoded";
        if (decoded >= 0) {
            const Picture& p = stream_->index.At(decoded);
            why += ": the decoder gives no picture for its " + std::to_string(p.size) + (p.size == 1 ? " byte" : " bytes") +
                   " at offset " + std::to_string(p.pos);
        }
        SetFailure(why);
    }
    if (code != IM_ERR_NONE) return code;
    const AVFrame* cur = Current();
    if (!SizeOk(cur->width, cur->height)) return IM_ERR_DATA;
    const bool swaps = SwapsSides(stream_->orientation.turn);
    *width = swaps ? cur->height : cur->width;
    *height = swaps ? cur->width : cur->height;
    *colorMode = ColorModeOf(cur);
    return IM_ERR_NONE;
}

int VideoSource::KeyFrame(int index) {
    if (index < 0 || index >= stream_->index.FrameCount()) return -1;
    if (stream_->index.PictureCount() == 0) return index;
    return stream_->index.FrameOfOrdinal(cursor_->GroupKeyOf(stream_->index.OrdinalOfFrame(index)));
}

long long VideoSource::ChunksDecoded() const { return cursor_->ChunksFed(); }

void VideoSource::SetDecodeThreads(int threads) { cursor_->SetThreads(threads); }

int VideoSource::ReadData(void* dst, int flags) {
    const AVFrame* cur = Current();
    if (!cur || !cur->data[0] || !dst) return IM_ERR_ACCESS;
    const int mode = ColorModeOf(cur);
    if (flags == -1) flags = mode;
    bool topFirst = (flags & IM_TOPDOWN) != 0;
    uint8_t* out = static_cast<uint8_t*>(dst);
    const Turn turn = stream_->orientation.turn;
    const bool paletted = cur->format == AV_PIX_FMT_PAL8;
    const bool alpha = !paletted && (flags & IM_ALPHA) != 0 && (mode & IM_ALPHA) != 0;
    const size_t pixel = paletted ? 1 : alpha ? 4 : 3;
    if (turn != Turn::kNone) {
        // Written upright first, then turned into the caller's buffer.
        turned_.resize(static_cast<size_t>(cur->width) * static_cast<size_t>(cur->height) * pixel);
        out = turned_.data();
        topFirst = true;
    }
    if (paletted)
        FrameConverter::WriteIndices(cur, out, topFirst);
    else if (!converter_->WriteRgb(cur, out, alpha, topFirst, (flags & IM_BGR) != 0))
        return IM_ERR_ACCESS;
    if (turn != Turn::kNone)
        ApplyTurn(turn, turned_.data(), cur->width, cur->height, pixel, static_cast<uint8_t*>(dst),
                  (flags & IM_TOPDOWN) == 0);
    return IM_ERR_NONE;
}

void VideoSource::Facts(imStreamInfo* info) const {
    const PacketIndex& index = stream_->index;
    *info = imStreamInfo{};
    info->fourcc = stream_->par->codec_tag;
    if (const AVCodecDescriptor* d = avcodec_descriptor_get(stream_->par->codec_id)) {
        std::snprintf(info->codec, sizeof info->codec, "%s", d->name ? d->name : "");
        std::snprintf(info->codec_long, sizeof info->codec_long, "%s", d->long_name ? d->long_name : "");
    }
    info->rate_num = stream_->rateNum;
    info->rate_den = stream_->rateDen;
    info->key_frames = index.PictureCount() == 0 ? 0 : static_cast<int>(index.Keys().size());
    const bool avi = stream_->container == Container::kAvi;
    info->dropped_chunks = avi ? index.FrameCount() - index.PictureCount() : 0;
    info->damaged_chunks = index.Damaged();
    std::snprintf(info->format, sizeof info->format, "%s", stream_->formatName);
    // The reader's name stays MKV for both; here the file's own DocType.
    if (stream_->container == Container::kMatroska && index.DocType() == "webm")
        std::snprintf(info->format, sizeof info->format, "WebM");
    std::snprintf(info->codec_id, sizeof info->codec_id, "%s", index.CodecId().c_str());
    info->cut_pictures = index.Cut();
    info->duration = avi ? (info->rate_num > 0 ? static_cast<double>(index.FrameCount()) * info->rate_den /
                                                     info->rate_num
                                               : -1)
                         : stream_->duration;
    info->rotation = stream_->orientation.degrees;
    info->rotation_applied = stream_->orientation.turn != Turn::kNone;
    info->sar_num = stream_->sarNum;
    info->sar_den = stream_->sarDen;
    // Else the bitstream's own, once a frame was decoded.
    const AVFrame* cur = Current();
    if (info->sar_num == 0 && cur && cur->data[0] && cur->sample_aspect_ratio.num > 0 &&
        cur->sample_aspect_ratio.den > 0) {
        info->sar_num = cur->sample_aspect_ratio.num;
        info->sar_den = cur->sample_aspect_ratio.den;
    }
    std::snprintf(info->index_source, sizeof info->index_source, "%s", index.Source().c_str());
}

int VideoSource::FrameTime(int index, double* seconds) const {
    if (index < 0 || index >= FrameCount()) return IM_ERR_DATA;
    if (stream_->container == Container::kAvi) {
        if (stream_->rateNum <= 0 || stream_->rateDen <= 0) return IM_ERR_DATA;
        *seconds = static_cast<double>(index) * stream_->rateDen / stream_->rateNum;
        return IM_ERR_NONE;
    }
    return stream_->index.TimeOfFrame(index, seconds) ? IM_ERR_NONE : IM_ERR_DATA;
}

void VideoSource::Palette(uint32_t* palette, int* count) const {
    const AVFrame* cur = Current();
    if (cur && cur->data[0] && cur->format == AV_PIX_FMT_PAL8) {
        const uint32_t* pal = reinterpret_cast<const uint32_t*>(cur->data[1]);
        for (int i = 0; i < stream_->paletteSize; ++i) palette[i] = pal[i] & 0xFFFFFF;
        *count = stream_->paletteSize;
        return;
    }
    for (uint32_t i = 0; i < 256; ++i) palette[i] = (i << 16) | (i << 8) | i;
    *count = 256;
}

}  // namespace imtk
