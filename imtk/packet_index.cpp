#include "packet_index.h"

#include "chunk_reader.h"
#include "imfile.h"
#include "keyframes.h"

#include <algorithm>
#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

namespace imtk {
namespace {

// Frame indices stay far from int overflow whatever a file claims.
constexpr int64_t kMaxFrames = INT_MAX / 2;
// Bytes of a chunk read to find its picture header; more only when these
// do not hold it (a key frame with large parameter sets or user data).
constexpr uint32_t kHeadBytes = 64;

}  // namespace

int PacketIndex::Build(AVFormatContext* fmt, int stream, const std::string& path, int64_t fileSize,
                       ReadBudget* budget) {
    const AVStream* st = fmt->streams[stream];
    const AVCodecParameters* par = st->codecpar;
    // Palette streams change their palette in chunks the index does not
    // list; files without an index have nothing else to go by.
    const bool paletted = par->bits_per_coded_sample > 0 && par->bits_per_coded_sample <= 8;
    const bool indexed = avformat_index_get_entries_count(st) > 0;
    ChunkReader reader;
    if (!reader.Open(path)) return IM_ERR_OPEN;
    int code = IM_ERR_NONE;
    bool scan = !indexed || paletted;
    int trailing = 0;
    if (!scan) {
        code = FromDemuxerIndex(fmt, stream, fileSize);
        // An index cut short (a file cut inside idx1) lists only some of
        // the chunks: the file is then read in full instead.
        if (code == IM_ERR_NONE && !pictures_.empty()) {
            const Picture& last = pictures_.back();
            trailing = TrailingDropped(reader.Fd(), stream, last.pos + last.size + (last.size & 1), fileSize);
            if (trailing < 0) {
                pictures_.clear();
                scan = true;
            }
        }
    }
    if (scan) {
        code = FromScan(fmt, stream, fileSize, budget);
        if (code == IM_ERR_NONE && !pictures_.empty()) {
            const Picture& last = pictures_.back();
            trailing = std::max(0, TrailingDropped(reader.Fd(), stream, last.pos + last.size + (last.size & 1), fileSize));
        }
    }
    if (code != IM_ERR_NONE) return code;
    frameCount_ += trailing;
    return Inspect(fmt, stream, reader.Fd());
}

// Dropped (zero-size) chunks after the stream's last chunk with data: the
// demuxer lists none of them, and no later chunk's timestamp counts them.
// Walks the chunk headers that follow, up to the index or the end of the
// file; a chunk cut short ends the walk. -1 when a chunk of the stream with
// data follows: the index did not list it.
int PacketIndex::TrailingDropped(int fd, int stream, int64_t pos, int64_t fileSize) {
    constexpr int kMaxSteps = 1 << 16;
    const char digits[2] = {static_cast<char>('0' + stream / 10), static_cast<char>('0' + stream % 10)};
    int dropped = 0;
    for (int step = 0; step < kMaxSteps && pos >= 0 && fileSize - pos >= 8; ++step) {
        unsigned char h[8];
        if (!ReadFully(fd, h, 8, pos)) break;
        const uint32_t size = static_cast<uint32_t>(h[4]) | (static_cast<uint32_t>(h[5]) << 8) |
                              (static_cast<uint32_t>(h[6]) << 16) | (static_cast<uint32_t>(h[7]) << 24);
        if (std::memcmp(h, "LIST", 4) == 0 || std::memcmp(h, "RIFF", 4) == 0) {
            pos += 12;  // into the list: 'rec ' groups, OpenDML's AVIX parts
            continue;
        }
        if (std::memcmp(h, "idx1", 4) == 0) break;
        if (static_cast<uint64_t>(fileSize - pos - 8) < size) break;  // cut short
        if (h[0] == digits[0] && h[1] == digits[1] && h[2] == 'd') {
            if (size != 0) return -1;
            ++dropped;
        }
        pos += 8 + static_cast<int64_t>(size) + (size & 1);
    }
    return static_cast<int>(std::min<int64_t>(dropped, kMaxFrames - frameCount_));
}

int PacketIndex::FromDemuxerIndex(AVFormatContext* fmt, int stream, int64_t fileSize) {
    AVStream* st = fmt->streams[stream];
    const int n = avformat_index_get_entries_count(st);
    pictures_.reserve(static_cast<size_t>(n));
    int64_t lastFrame = -1;
    for (int i = 0; i < n; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (!e || e->size <= 0 || e->pos < 0 || e->timestamp <= lastFrame || e->timestamp >= kMaxFrames) continue;
        const uint64_t size = static_cast<uint64_t>(e->size);
        const uint64_t pos = static_cast<uint64_t>(e->pos);
        // A chunk that runs past the end of the file is cut short: it and
        // everything listed after it are not in the file.
        if (pos > static_cast<uint64_t>(fileSize) || static_cast<uint64_t>(fileSize) - pos < size + 8) break;
        Picture p;
        p.pos = e->pos + 8;
        p.size = static_cast<uint32_t>(size);
        p.frame = static_cast<int32_t>(e->timestamp);
        p.key = (e->flags & AVINDEX_KEYFRAME) != 0;
        pictures_.push_back(p);
        lastFrame = e->timestamp;
    }
    frameCount_ = static_cast<int>(lastFrame + 1);
    return IM_ERR_NONE;
}

int ReadBudget::Check(void* opaque) {
    const ReadBudget* b = static_cast<const ReadBudget*>(opaque);
    if (!b || !b->active || !b->fmt || !b->fmt->pb) return 0;
    return b->fmt->pb->bytes_read - b->readAtLastChunk > b->allowance;
}

int PacketIndex::FromScan(AVFormatContext* fmt, int stream, int64_t fileSize, ReadBudget* budget) {
    const AVCodecParameters* par = fmt->streams[stream]->codecpar;
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return IM_ERR_MEM;
    // Bytes without a chunk of the stream that a real file may hold: a
    // whole uncompressed frame, twice the largest chunk so far, and room
    // for other streams' data between chunks.
    const int64_t frameBytes = static_cast<int64_t>(std::max(par->width, 1)) * std::max(par->height, 1) * 4;
    budget->fmt = fmt;
    budget->allowance = (int64_t(16) << 20) + frameBytes;
    budget->readAtLastChunk = fmt->pb ? fmt->pb->bytes_read : 0;
    budget->active = true;

    int64_t lastFrame = -1;
    int currentPalette = -1;
    int64_t largest = 0;
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index != stream) {
            av_packet_unref(pkt);
            continue;
        }
        budget->readAtLastChunk = fmt->pb->bytes_read;
        largest = std::max<int64_t>(largest, pkt->size);
        budget->allowance = (int64_t(16) << 20) + frameBytes + 2 * largest;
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
        // Chunks count frames; a timestamp that does not move forward is
        // taken as the next frame.
        int64_t frame = pkt->dts;
        if (frame == AV_NOPTS_VALUE || frame <= lastFrame || frame - lastFrame > (int64_t(1) << 20))
            frame = lastFrame + 1;
        const bool cut = (pkt->flags & AV_PKT_FLAG_CORRUPT) != 0 || pkt->pos < 0 || pkt->size <= 0 ||
                         pkt->pos > fileSize || fileSize - pkt->pos < pkt->size;
        if (frame >= kMaxFrames || cut) {
            av_packet_unref(pkt);
            break;
        }
        Picture p;
        p.pos = pkt->pos;
        p.size = static_cast<uint32_t>(pkt->size);
        p.frame = static_cast<int32_t>(frame);
        p.palette = currentPalette;
        p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        pictures_.push_back(p);
        lastFrame = frame;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    budget->active = false;
    frameCount_ = static_cast<int>(lastFrame + 1);
    return IM_ERR_NONE;
}

// Reads what the codec hides in its chunks: real key frames, display order
// and placeholder chunks without a coded picture.
int PacketIndex::Inspect(AVFormatContext* fmt, int stream, int fd) {
    const AVCodecParameters* par = fmt->streams[stream]->codecpar;
    const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
    const bool intraOnly = desc && (desc->props & AV_CODEC_PROP_INTRA_ONLY);
    KeyframeScanner scanner(par->codec_id, par->extradata, par->extradata_size);
    const size_t n = pictures_.size();
    std::vector<PacketTraits> traits(n);
    std::vector<bool> drop(n, false);

    if (scanner.Inspects() && n > 0) {
        std::vector<uint8_t> buf;
        // MPEG-4 part 2 in packed form (DivX 5, XviD): its marker is in the
        // first chunk's user data or in the stream header.
        packed_ = scanner.Packed();
        AVBSFContext* bsf = nullptr;
        AVPacket* pkt = nullptr;
        for (size_t i = 0; i < n; ++i) {
            Picture& p = pictures_[i];
            const bool whole = packed_ || par->codec_id == AV_CODEC_ID_CINEPAK;
            uint32_t want = whole ? p.size : std::min(p.size, kHeadBytes);
            PacketTraits t;
            for (;;) {
                buf.resize(want + AV_INPUT_BUFFER_PADDING_SIZE);
                if (!ReadFully(fd, buf.data(), want, p.pos)) {
                    av_bsf_free(&bsf);
                    av_packet_free(&pkt);
                    return IM_ERR_ACCESS;
                }
                std::memset(buf.data() + want, 0, AV_INPUT_BUFFER_PADDING_SIZE);
                if (i == 0 && !packed_ && scanner.PackedMarkerIn(buf.data(), want)) {
                    packed_ = true;
                    if (want < p.size) {
                        want = p.size;
                        continue;
                    }
                }
                if (packed_) {
                    if (!bsf) {
                        const AVBitStreamFilter* f = av_bsf_get_by_name("mpeg4_unpack_bframes");
                        pkt = av_packet_alloc();
                        if (!f || !pkt || av_bsf_alloc(f, &bsf) < 0 ||
                            avcodec_parameters_copy(bsf->par_in, par) < 0 || av_bsf_init(bsf) < 0) {
                            av_bsf_free(&bsf);
                            av_packet_free(&pkt);
                            return IM_ERR_MEM;
                        }
                    }
                    if (av_new_packet(pkt, static_cast<int>(want)) < 0) {
                        av_bsf_free(&bsf);
                        av_packet_free(&pkt);
                        return IM_ERR_MEM;
                    }
                    std::memcpy(pkt->data, buf.data(), want);
                    if (av_bsf_send_packet(bsf, pkt) >= 0 && av_bsf_receive_packet(bsf, pkt) >= 0)
                        t = scanner.Inspect(pkt->data, pkt->size);
                    av_packet_unref(pkt);
                } else {
                    t = scanner.Inspect(buf.data(), static_cast<int>(want));
                }
                if (t.parsed || want >= p.size) break;
                want = std::min<uint32_t>(p.size, want * 8);
            }
            traits[i] = t;
            drop[i] = !t.picture && (t.parsed || want >= p.size);
        }
        av_bsf_free(&bsf);
        av_packet_free(&pkt);
    }

    // Without an index the demuxer flags every chunk as a key frame; for
    // codecs whose chunks are not read here, only the first one is then
    // known to be safe.
    bool allFlaggedKey = true;
    for (const Picture& p : pictures_) allFlaggedKey &= p.key;
    for (size_t i = 0; i < n; ++i) {
        Picture& p = pictures_[i];
        if (scanner.Inspects())
            p.key = traits[i].parsed && traits[i].key;
        else if (intraOnly)
            p.key = true;
        else if (allFlaggedKey)
            p.key = false;
    }
    keysVerified_ = scanner.Inspects() || intraOnly;

    // Placeholders hold no picture: their frames show the one before.
    if (std::find(drop.begin(), drop.end(), true) != drop.end()) {
        size_t out = 0;
        for (size_t i = 0; i < n; ++i) {
            if (drop[i]) continue;
            pictures_[out] = pictures_[i];
            traits[out] = traits[i];
            ++out;
        }
        pictures_.resize(out);
        traits.resize(out);
    }
    if (!pictures_.empty()) pictures_[0].key = true;
    Order(traits);
    if (pictures_.empty()) frameCount_ = 0;
    return IM_ERR_NONE;
}

void PacketIndex::Order(const std::vector<PacketTraits>& traits) {
    const std::vector<int> order = KeyframeScanner::DisplayOrder(traits);
    atOrdinal_.assign(pictures_.size(), 0);
    for (size_t i = 0; i < pictures_.size(); ++i) {
        pictures_[i].display = order[i];
        atOrdinal_[order[i]] = static_cast<int32_t>(i);
    }
}

int PacketIndex::OrdinalOfFrame(int frame) const {
    // The n-th chunk holding a picture shows the n-th picture in display
    // order; chunks without one show the picture before them.
    auto it = std::upper_bound(pictures_.begin(), pictures_.end(), frame,
                               [](int f, const Picture& p) { return f < p.frame; });
    return it == pictures_.begin() ? 0 : static_cast<int>(it - pictures_.begin()) - 1;
}

}  // namespace imtk
