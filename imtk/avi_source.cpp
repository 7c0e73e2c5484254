#include "avi_source.h"

#include "frame_convert.h"
#include "imfile.h"
#include "keyframes.h"

#include <sys/stat.h>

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

// Larger pictures are refused before anything is allocated for them.
constexpr int kMaxSide = 16384;
// Frame indices stay far from int overflow whatever the chunk counts claim.
constexpr int64_t kMaxFrames = INT_MAX / 2;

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
    if (tag == MKTAG('c', 'v', 'i', 'd')) return "CINEPACK";
    return FourCC(tag);
}

// The file's length as its RIFF header gives it, or -1 when the header is
// short. A file cut short holds fewer chunks than its header counts.
int64_t RiffEnd(FILE* f) {
    unsigned char h[8];
    if (std::fread(h, 1, 8, f) != 8) return -1;
    return (h[4] | (h[5] << 8) | (h[6] << 16) | (static_cast<int64_t>(h[7]) << 24)) + 8;
}

}  // namespace

std::unique_ptr<AviSource> AviSource::Open(const char* path, int* error) {
    *error = IM_ERR_OPEN;
    if (!path) return nullptr;
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    FILE* probe = std::fopen(path, "rb");
    if (!probe) return nullptr;
    const int64_t riffEnd = RiffEnd(probe);
    std::fclose(probe);

    std::unique_ptr<AviSource> src(new AviSource);
    // Only the AVI demuxer and only the local file: a crafted file cannot
    // make the library open other files or reach the network.
    const AVInputFormat* avi = av_find_input_format("avi");
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "format_whitelist", "avi", 0);
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    const std::string url = std::string("file:") + path;
    const int ret = avformat_open_input(&src->fmt_, url.c_str(), avi, &opts);
    av_dict_free(&opts);
    if (ret < 0) {
        src->fmt_ = nullptr;
        if (ret == AVERROR(ENOMEM))
            *error = IM_ERR_MEM;
        else if (ret == AVERROR(ENOENT) || ret == AVERROR(EACCES) || ret == AVERROR(EISDIR))
            *error = IM_ERR_OPEN;
        else
            *error = IM_ERR_FORMAT;
        return nullptr;
    }

    for (unsigned i = 0; i < src->fmt_->nb_streams; ++i) {
        AVStream* s = src->fmt_->streams[i];
        if (src->stream_ < 0 && s->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(s->disposition & AV_DISPOSITION_ATTACHED_PIC))
            src->stream_ = static_cast<int>(i);
        else
            s->discard = AVDISCARD_ALL;
    }
    if (src->stream_ < 0) {
        *error = IM_ERR_DATA;
        return nullptr;
    }

    const AVCodecParameters* par = src->fmt_->streams[src->stream_]->codecpar;
    src->compression_ = CompressionOf(par);
    if (par->codec_id == AV_CODEC_ID_RAWVIDEO) {
        // The demuxer marks raw rows stored bottom row first with this tail.
        static const char kMark[] = "BottomUp";
        const bool bottomUp = par->extradata_size >= 9 &&
                              std::memcmp(par->extradata + par->extradata_size - 9, kMark, 9) == 0;
        src->topDown_ = !bottomUp;
        src->alpha_ = par->bits_per_coded_sample == 32;
    }
    if (par->bits_per_coded_sample > 0 && par->bits_per_coded_sample <= 8)
        src->paletteSize_ = 1 << par->bits_per_coded_sample;

    const int scan = src->Scan();
    if (scan != IM_ERR_NONE) {
        *error = scan;
        return nullptr;
    }
    const int64_t headerCount = src->fmt_->streams[src->stream_]->nb_frames;
    // Trailing dropped chunks show the picture before them, so they need at
    // least one chunk with a picture.
    if (!src->pictures_.empty() && headerCount > src->frameCount_ && headerCount <= kMaxFrames &&
        riffEnd >= 0 && st.st_size >= riffEnd)
        src->frameCount_ = static_cast<int>(headerCount);

    src->pkt_ = av_packet_alloc();
    src->cur_ = av_frame_alloc();
    src->tmp_ = av_frame_alloc();
    src->converter_.reset(new FrameConverter);
    if (!src->pkt_ || !src->cur_ || !src->tmp_) {
        *error = IM_ERR_MEM;
        return nullptr;
    }
    *error = IM_ERR_NONE;
    return src;
}

AviSource::~AviSource() {
    av_frame_free(&cur_);
    av_frame_free(&tmp_);
    av_packet_free(&pkt_);
    avcodec_free_context(&dec_);
    avformat_close_input(&fmt_);
}

// One pass over the packets: frame indices, key frames, display order and
// the palette in force at each picture.
int AviSource::Scan() {
    const AVCodecParameters* par = fmt_->streams[stream_]->codecpar;
    KeyframeScanner scanner(par->codec_id, par->extradata, par->extradata_size);
    const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
    const bool intraOnly = desc && (desc->props & AV_CODEC_PROP_INTRA_ONLY);

    std::vector<PacketTraits> traits;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return IM_ERR_MEM;
    int64_t lastDts = -1;
    bool allFlaggedKey = true;
    int currentPalette = -1;
    while (av_read_frame(fmt_, pkt) >= 0) {
        if (pkt->stream_index != stream_) {
            av_packet_unref(pkt);
            continue;
        }
        int64_t dts = pkt->dts;
        // Chunks count frames; anything odd is taken as the next frame.
        if (dts == AV_NOPTS_VALUE || dts <= lastDts || dts - lastDts > 1000000) dts = lastDts + 1;
        if (dts >= kMaxFrames) {
            av_packet_unref(pkt);
            break;
        }
        size_t palSize = 0;
        const uint8_t* pal = av_packet_get_side_data(pkt, AV_PKT_DATA_PALETTE, &palSize);
        if (pal && palSize == AVPALETTE_SIZE) {
            std::vector<uint32_t> entries(AVPALETTE_COUNT);
            std::memcpy(entries.data(), pal, AVPALETTE_SIZE);
            if (currentPalette < 0 || palettes_[currentPalette] != entries) {
                palettes_.push_back(std::move(entries));
                currentPalette = static_cast<int>(palettes_.size()) - 1;
            }
        }
        PacketTraits t = scanner.Inspect(pkt->data, pkt->size);
        allFlaggedKey &= (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        Picture p;
        p.dts = dts;
        p.cut = (pkt->flags & AV_PKT_FLAG_CORRUPT) != 0;
        p.display = 0;
        p.palette = currentPalette;
        p.key = t.parsed ? t.key : ((pkt->flags & AV_PKT_FLAG_KEY) != 0 || intraOnly);
        pictures_.push_back(p);
        traits.push_back(t);
        lastDts = dts;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    // A chunk cut short by the end of the file is not a frame the file holds.
    while (!pictures_.empty() && pictures_.back().cut) {
        pictures_.pop_back();
        traits.pop_back();
        lastDts = pictures_.empty() ? -1 : pictures_.back().dts;
    }

    if (!pictures_.empty()) {
        // Without an idx1 index the demuxer flags every chunk as a key frame;
        // for codecs whose packets are not read here, only the first one is
        // then known to be safe.
        if (allFlaggedKey && !intraOnly && !scanner.Inspects())
            for (size_t i = 1; i < pictures_.size(); ++i) pictures_[i].key = false;
        pictures_[0].key = true;
    }
    const std::vector<int> order = KeyframeScanner::DisplayOrder(traits);
    pictureAtOrdinal_.assign(pictures_.size(), 0);
    for (size_t i = 0; i < pictures_.size(); ++i) {
        pictures_[i].display = order[i];
        pictureAtOrdinal_[order[i]] = static_cast<int>(i);
    }
    frameCount_ = pictures_.empty() ? 0 : static_cast<int>(lastDts + 1);
    return IM_ERR_NONE;
}

int AviSource::OpenDecoder() {
    if (dec_) return IM_ERR_NONE;
    if (decoderFailed_) return IM_ERR_ACCESS;
    const AVCodecParameters* par = fmt_->streams[stream_]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    dec_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!dec_ || avcodec_parameters_to_context(dec_, par) < 0) {
        decoderFailed_ = true;
        avcodec_free_context(&dec_);
        return IM_ERR_ACCESS;
    }
    dec_->thread_count = 0;  // one per core
    dec_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_open2(dec_, codec, nullptr) < 0) {
        decoderFailed_ = true;
        avcodec_free_context(&dec_);
        return IM_ERR_ACCESS;
    }
    return IM_ERR_NONE;
}

int AviSource::PictureOfDts(int64_t dts) const {
    auto it = std::lower_bound(pictures_.begin(), pictures_.end(), dts,
                               [](const Picture& p, int64_t d) { return p.dts < d; });
    if (it == pictures_.end() || it->dts != dts) return -1;
    return static_cast<int>(it - pictures_.begin());
}

// The latest packet at or before the target in decode order from which a
// decode shows the target: a key frame whose own picture is not shown after
// the target (else the target is one of its leading pictures, which need the
// group before it).
int AviSource::StartKey(int ordinal) const {
    const int target = pictureAtOrdinal_[ordinal];
    for (int j = target; j > 0; --j)
        if (pictures_[j].key && pictures_[j].display <= ordinal) return j;
    return 0;
}

bool AviSource::SeekTo(int picture) {
    if (running_ || draining_) avcodec_flush_buffers(dec_);
    // A packet the last seek read but nobody sent (DecodeTo gives up after
    // its last retry's seek): av_read_frame would overwrite it unreleased.
    av_packet_unref(pkt_);
    running_ = false;
    draining_ = false;
    lastOutput_ = -1;
    lastPaletteSent_ = -1;
    havePending_ = false;
    nextPicture_ = picture;
    av_frame_unref(cur_);
    curOrdinal_ = -1;
    const int64_t ts = pictures_[picture].dts;
    if (av_seek_frame(fmt_, stream_, ts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0 &&
        av_seek_frame(fmt_, stream_, pictures_[0].dts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0)
        return false;
    // Read up to the wanted packet; the seek may land before it.
    while (av_read_frame(fmt_, pkt_) >= 0) {
        if (pkt_->stream_index == stream_ && pkt_->dts != AV_NOPTS_VALUE && pkt_->dts >= ts) {
            if (pkt_->dts == ts) {
                havePending_ = true;
                return true;
            }
            av_packet_unref(pkt_);
            return false;
        }
        av_packet_unref(pkt_);
    }
    return false;
}

void AviSource::AttachPalette(AVPacket* pkt, int picture) {
    const int id = pictures_[picture].palette;
    if (id < 0) return;
    size_t size = 0;
    uint8_t* existing = av_packet_get_side_data(pkt, AV_PKT_DATA_PALETTE, &size);
    if (id == lastPaletteSent_ && !existing) return;
    // A palette reaches the decoder once; after a seek it is given again,
    // and the one in force at this picture always wins.
    uint8_t* dst = (existing && size == AVPALETTE_SIZE)
                       ? existing
                       : av_packet_new_side_data(pkt, AV_PKT_DATA_PALETTE, AVPALETTE_SIZE);
    if (!dst) return;
    std::memcpy(dst, palettes_[id].data(), AVPALETTE_SIZE);
    lastPaletteSent_ = id;
}

// Sends the next packet of the stream, or starts draining at the end.
bool AviSource::FeedNext() {
    if (draining_) return false;
    for (;;) {
        if (!havePending_) {
            if (av_read_frame(fmt_, pkt_) < 0) break;
            if (pkt_->stream_index != stream_) {
                av_packet_unref(pkt_);
                continue;
            }
        }
        havePending_ = false;
        const int j = pkt_->dts == AV_NOPTS_VALUE ? nextPicture_ : PictureOfDts(pkt_->dts);
        if (j < 0) {
            av_packet_unref(pkt_);
            continue;
        }
        // AVI has decode times only: the packet's index rides through the
        // decoder as its pts and names the picture that comes out.
        pkt_->pts = pictures_[j].dts;
        AttachPalette(pkt_, j);
        nextPicture_ = j + 1;
        running_ = true;
        const int ret = avcodec_send_packet(dec_, pkt_);
        av_packet_unref(pkt_);
        (void)ret;  // a damaged packet is skipped; its frame holds the one before
        return true;
    }
    // End of the stream: drain, or B-frame streams lose their last pictures.
    avcodec_send_packet(dec_, nullptr);
    draining_ = true;
    return true;
}

int AviSource::DecodeTo(int ordinal) {
    if (curOrdinal_ == ordinal) return IM_ERR_NONE;
    int start = StartKey(ordinal);
    // Draining still moves forward: the pictures the decoder holds at the end
    // of the stream (its reorder delay and one per frame thread) come out
    // without a new seek and decode of the whole last group.
    const bool forward = running_ && lastOutput_ < ordinal && nextPicture_ >= start;
    if (!forward) {
        if (!SeekTo(start)) return IM_ERR_ACCESS;
    }
    for (int attempts = 0; attempts < 4; ++attempts) {
        for (;;) {
            const int ret = avcodec_receive_frame(dec_, tmp_);
            if (ret == AVERROR(EAGAIN)) {
                if (!FeedNext()) break;
                continue;
            }
            if (ret < 0) {  // drained (or failed): the decoder needs a flush
                running_ = false;
                break;
            }
            const int j = tmp_->pts == AV_NOPTS_VALUE ? -1 : PictureOfDts(tmp_->pts);
            if (j < 0) {
                av_frame_unref(tmp_);
                continue;
            }
            const int got = pictures_[j].display;
            lastOutput_ = got;
            if (got <= ordinal) {
                av_frame_unref(cur_);
                av_frame_move_ref(cur_, tmp_);
                curOrdinal_ = got;
                if (got == ordinal) return IM_ERR_NONE;
            } else {
                av_frame_unref(tmp_);
                if (curOrdinal_ >= 0 && curOrdinal_ < ordinal && cur_->data[0]) {
                    // The target never came out (a damaged packet): hold
                    // the picture before it.
                    return IM_ERR_NONE;
                }
                break;  // landed past the target: start further back
            }
        }
        if (cur_->data[0] && curOrdinal_ >= 0 && curOrdinal_ < ordinal && !running_ && draining_)
            return IM_ERR_NONE;  // stream ended before the target decoded
        if (start == 0) break;
        // Open groups can put the first decoded picture past the target.
        int earlier = start - 1;
        while (earlier > 0 && !pictures_[earlier].key) --earlier;
        start = earlier;
        if (!SeekTo(start)) return IM_ERR_ACCESS;
    }
    if (cur_->data[0] && curOrdinal_ >= 0) return IM_ERR_NONE;
    return IM_ERR_ACCESS;
}

int AviSource::ColorModeOf(const AVFrame* frame) const {
    int mode = IM_RGB | IM_PACKED;
    if (frame->format == AV_PIX_FMT_PAL8) {
        const uint32_t* pal = reinterpret_cast<const uint32_t*>(frame->data[1]);
        bool grey = true, binary = true;
        for (int i = 0; i < paletteSize_; ++i) {
            const uint32_t c = pal[i] & 0xFFFFFF;
            const uint32_t r = c >> 16, g = (c >> 8) & 0xFF, b = c & 0xFF;
            grey &= r == g && g == b;
            binary &= c == 0 || c == 0xFFFFFF;
        }
        mode = binary ? IM_BINARY : grey ? IM_GRAY : IM_MAP;
    } else {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
        if (alpha_ || (d && (d->flags & AV_PIX_FMT_FLAG_ALPHA))) mode |= IM_ALPHA;
    }
    if (topDown_) mode |= IM_TOPDOWN;
    return mode;
}

int AviSource::ReadInfo(int index, int* width, int* height, int* colorMode) {
    if (index < 0 || index >= frameCount_) return IM_ERR_DATA;
    const int open = OpenDecoder();
    if (open != IM_ERR_NONE) return open;
    // Frame index -> picture: a dropped chunk shows the picture before it.
    auto it = std::upper_bound(pictures_.begin(), pictures_.end(), static_cast<int64_t>(index),
                               [](int64_t d, const Picture& p) { return d < p.dts; });
    // The n-th chunk holding data shows the n-th picture in display order.
    const int ordinal = it == pictures_.begin() ? 0 : static_cast<int>(it - pictures_.begin()) - 1;
    const int code = DecodeTo(ordinal);
    if (code != IM_ERR_NONE) return code;
    if (!SizeOk(cur_->width, cur_->height)) return IM_ERR_DATA;
    *width = cur_->width;
    *height = cur_->height;
    *colorMode = ColorModeOf(cur_);
    return IM_ERR_NONE;
}

int AviSource::ReadData(void* dst, int flags) {
    if (!cur_->data[0] || !dst) return IM_ERR_ACCESS;
    const int mode = ColorModeOf(cur_);
    if (flags == -1) flags = mode;
    const bool topFirst = (flags & IM_TOPDOWN) != 0;
    uint8_t* out = static_cast<uint8_t*>(dst);
    if (cur_->format == AV_PIX_FMT_PAL8) {
        FrameConverter::WriteIndices(cur_, out, topFirst);
        return IM_ERR_NONE;
    }
    const bool alpha = (flags & IM_ALPHA) != 0 && (mode & IM_ALPHA) != 0;
    return converter_->WriteRgb(cur_, out, alpha, topFirst) ? IM_ERR_NONE : IM_ERR_ACCESS;
}

void AviSource::Palette(long* palette, int* count) const {
    if (cur_->data[0] && cur_->format == AV_PIX_FMT_PAL8) {
        const uint32_t* pal = reinterpret_cast<const uint32_t*>(cur_->data[1]);
        for (int i = 0; i < paletteSize_; ++i) palette[i] = static_cast<long>(pal[i] & 0xFFFFFF);
        *count = paletteSize_;
        return;
    }
    for (int i = 0; i < 256; ++i) palette[i] = (static_cast<long>(i) << 16) | (i << 8) | i;
    *count = 256;
}

}  // namespace imtk
