#include "packet_index.h"

#include "av_handles.h"
#include "chunk_reader.h"
#include "error_codes.h"
#include "iso_samples.h"
#include "keyframes.h"
#include "mkv_blocks.h"
#include "packed_mpeg4.h"
#include "saturate.h"
#include "vpx_shown.h"

#include <algorithm>
#include <climits>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace imtk {
namespace {

// Frame indices stay far from int overflow whatever a file claims.
constexpr int64_t kMaxFrames = INT_MAX / 2;
// Bytes of a chunk read first to find its picture header; eight times more
// each time these do not hold it (large parameter sets or user data).
constexpr uint32_t kHeadBytes = 64;
// MPEG-4 chunks this small may be placeholders without a coded picture
// (XviD's one-byte delay frames, not-coded VOPs): they are read at open.
constexpr uint32_t kPlaceholderBytes = 256;
// Room for the distinct parameter-set states kept for later group reads.
constexpr size_t kHeadersBudget = size_t(8) << 20;
// Bytes a real file may hold between two chunks of the stream beyond a
// frame's worth (other streams, junk chunks), while scanning without an
// index; and the slack above two uncompressed frames a chunk may take.
constexpr int64_t kScanSlack = int64_t(16) << 20;
constexpr uint64_t kChunkSlack = uint64_t(1) << 20;
// A timestamp that jumps further than this is not believed: the chunk is
// taken as the next frame.
constexpr int64_t kMaxFrameJump = int64_t(1) << 20;
// Bytes of the first chunk read for DivX's packed marker.
constexpr uint32_t kMarkerBytes = 4096;
// XviD's delay chunks before the first MPEG-4 chunk with headers that are
// looked past for the packed marker.
constexpr size_t kMaxLeadingDelays = 16;

bool IntraOnly(const AVCodecParameters* par) {
    const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
    return desc && (desc->props & AV_CODEC_PROP_INTRA_ONLY);
}

}  // namespace

uint64_t UncompressedFrameBytes(const AVCodecParameters* par) {
    // The header's sides, clamped to what a frame may have: no product of
    // them can overflow, whatever the file claims.
    const uint64_t w = static_cast<uint64_t>(std::min(std::max(par->width, 1), kMaxSide));
    const uint64_t h = static_cast<uint64_t>(std::min(std::max(par->height, 1), kMaxSide));
    return w * h * 4;
}

uint32_t MaxChunkBytes(const AVCodecParameters* par) {
    return static_cast<uint32_t>(
        std::min<uint64_t>(INT_MAX / 2, 2 * UncompressedFrameBytes(par) + kChunkSlack));
}

int ReadBudget::Check(void* opaque) {
    const ReadBudget* b = static_cast<const ReadBudget*>(opaque);
    if (!b || !b->active || !b->fmt || !b->fmt->pb) return 0;
    return b->fmt->pb->bytes_read - b->readAtLastChunk > b->allowance;
}

PacketIndex::PacketIndex() = default;

PacketIndex::~PacketIndex() = default;

int PacketIndex::Build(AVFormatContext* fmt, int stream, Container container, int fd, int64_t fileSize,
                       ReadBudget* budget) {
    const AVStream* st = fmt->streams[stream];
    container_ = container;
    headerBytes_ = container == Container::kAvi ? 8 : 0;
    par_ = st->codecpar;
    maxChunk_ = MaxChunkBytes(par_);
    scanner_.reset(new KeyframeScanner(par_->codec_id, par_->extradata, par_->extradata_size));
    packed_ = scanner_->Packed();
    reorders_ = par_->codec_id == AV_CODEC_ID_H264 || par_->codec_id == AV_CODEC_ID_MPEG4 ||
                par_->codec_id == AV_CODEC_ID_HEVC;
    const AVCodecDescriptor* desc = avcodec_descriptor_get(par_->codec_id);
    codecReorders_ = reorders_ || !desc || (desc->props & AV_CODEC_PROP_REORDER);
    streamTag_[0] = static_cast<char>('0' + stream / 10 % 10);
    streamTag_[1] = static_cast<char>('0' + stream % 10);

    if (container != Container::kAvi) {
        int code = IM_ERR_NONE;
        if (container == Container::kMp4) {
            source_ = "the container's sample tables";
            code = FromSampleIndex(fmt, stream, fileSize);
            if (code == IM_ERR_NONE) TakeIsoTimes(fmt, stream, fd, fileSize);
        } else {
            source_ = "block headers";
            code = FromMatroskaBlocks(stream, fd, fileSize);
        }
        if (code == IM_ERR_NONE) code = InspectIndexed(fd);
        if (code == IM_ERR_NONE) code = MarkHidden(fd);
        packing_.reset();
        par_ = nullptr;
        if (code != IM_ERR_NONE) return code;
        // Each sample is its own frame, but those an edit list cuts and
        // those that give no picture.
        for (size_t i = 0; i < pictures_.size(); ++i) pictures_[i].frame = static_cast<int32_t>(i);
        CountCuts();
        frameCount_ = PictureCount() - cut_;
        SettleTimes();
        return IM_ERR_NONE;
    }

    // Palette streams change their palette in chunks the index does not
    // list; files without an index have nothing else to go by.
    const bool paletted = par_->bits_per_coded_sample > 0 && par_->bits_per_coded_sample <= 8;
    bool scan = paletted || avformat_index_get_entries_count(st) == 0;
    int trailing = 0, cut = 0;
    int code = IM_ERR_NONE;
    if (!scan) {
        code = FromDemuxerIndex(fmt, stream, fileSize);
        // An index cut short (a file cut inside idx1) lists only some of
        // the chunks: the file is then read in full instead.
        if (code == IM_ERR_NONE) {
            trailing = TrailingDropped(fd, stream, fileSize, &cut);
            if (trailing < 0) {
                pictures_.clear();
                damaged_ = 0;  // counted again by the scan
                scan = true;
            }
        }
        if (code == IM_ERR_NONE && !scan) code = InspectIndexed(fd);
    }
    source_ = "the container's index";
    if (scan) {
        source_ = paletted ? "every packet read (palette changes)" : "every packet read (no index)";
        code = FromScan(fmt, stream, fileSize, budget);
        cut = 0;
        if (code == IM_ERR_NONE) trailing = std::max(0, TrailingDropped(fd, stream, fileSize, &cut));
    }
    packing_.reset();
    par_ = nullptr;
    if (code != IM_ERR_NONE) return code;
    damaged_ += cut;
    if (pictures_.empty())
        frameCount_ = 0;
    else
        frameCount_ = static_cast<int>(std::min<int64_t>(kMaxFrames, int64_t(frameCount_) + trailing));
    return IM_ERR_NONE;
}

int PacketIndex::FromDemuxerIndex(AVFormatContext* fmt, int stream, int64_t fileSize) {
    AVStream* st = fmt->streams[stream];
    const int n = avformat_index_get_entries_count(st);
    pictures_.reserve(static_cast<size_t>(n));
    int64_t lastFrame = -1;
    for (int i = 0; i < n; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (!e || e->size <= 0 || e->timestamp <= lastFrame) continue;
        if (e->pos < 0 || e->timestamp >= kMaxFrames) {
            ++damaged_;
            continue;
        }
        const uint64_t size = static_cast<uint64_t>(e->size);
        const uint64_t pos = static_cast<uint64_t>(e->pos);
        // A chunk that runs past the end of the file is cut short: it and
        // everything listed after it are not in the file. Entries whose
        // header lies past the end are counted here; a chunk that starts
        // inside the file is found cut by TrailingDropped.
        if (pos > static_cast<uint64_t>(fileSize) || static_cast<uint64_t>(fileSize) - pos < size + 8) {
            for (int j = i; j < n; ++j) {
                const AVIndexEntry* rest = avformat_index_get_entry(st, j);
                if (rest && rest->size > 0 && (rest->pos < 0 || rest->pos > fileSize - 8)) ++damaged_;
            }
            break;
        }
        Picture p;
        p.pos = e->pos + 8;
        p.size = static_cast<uint32_t>(size);
        p.frame = static_cast<int32_t>(e->timestamp);
        p.key = (e->flags & AVINDEX_KEYFRAME) != 0;
        pictures_.push_back(p);
        lastFrame = e->timestamp;
    }
    frameCount_ = static_cast<int>(lastFrame + 1);
    RejectOverlaps();
    return IM_ERR_NONE;
}

// MP4/MOV: the demuxer's index holds every sample of the moov box (and of
// fragments placed before it), with the edit list applied: samples it cuts
// are flagged to be decoded and not shown.
int PacketIndex::FromSampleIndex(AVFormatContext* fmt, int stream, int64_t fileSize) {
    AVStream* st = fmt->streams[stream];
    const int n = avformat_index_get_entries_count(st);
    pictures_.reserve(static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (!e || e->size <= 0) continue;  // an empty sample holds no picture
        const uint64_t size = static_cast<uint64_t>(e->size);
        const uint64_t pos = static_cast<uint64_t>(e->pos);
        if (e->pos < 0 || pos > static_cast<uint64_t>(fileSize) || static_cast<uint64_t>(fileSize) - pos < size ||
            pictures_.size() >= static_cast<size_t>(kMaxFrames)) {
            ++damaged_;  // past the end of a file cut short
            continue;
        }
        // The flags are a two-bit field: read as bits, whatever its sign.
        const unsigned flags = static_cast<unsigned>(e->flags) & 3u;
        Picture p;
        p.pos = e->pos;
        p.size = static_cast<uint32_t>(size);
        p.key = (flags & AVINDEX_KEYFRAME) != 0;
        p.cut = (flags & AVINDEX_DISCARD_FRAME) != 0;
        pictures_.push_back(p);
    }
    RejectOverlaps();
    return IM_ERR_NONE;
}

// A sample of a container that lists its own (MP4 fragments, Matroska
// blocks); false when it is not in the file.
bool PacketIndex::AddSample(int64_t pos, uint64_t size, bool key, int64_t fileSize) {
    if (size == 0) return false;  // holds no picture
    if (pos < 0 || static_cast<uint64_t>(pos) > static_cast<uint64_t>(fileSize) ||
        static_cast<uint64_t>(fileSize - pos) < size || pictures_.size() >= static_cast<size_t>(kMaxFrames)) {
        ++damaged_;
        return false;
    }
    Picture p;
    p.pos = pos;
    p.size = static_cast<uint32_t>(size);
    p.key = key;
    pictures_.push_back(p);
    return true;
}

// The demuxer's index has no presentation times, and none of the
// fragments after the moov (it is not given them): the track's own tables
// (iso_samples.h) give both. Samples are matched by position.
void PacketIndex::TakeIsoTimes(const AVFormatContext* fmt, int stream, int fd, int64_t fileSize) {
    const AVStream* st = fmt->streams[stream];
    IsoTrack track;
    IsoMoov* moov = isoMoov_;
    isoMoov_ = nullptr;  // the open's: not kept
    // A track whose tables the demuxer was not given was read at open.
    const bool hidden = moov && moov->hiddenTrackId != 0 && st->id > 0 &&
                        static_cast<uint32_t>(st->id) == moov->hiddenTrackId;
    if (hidden)
        track = std::move(moov->hiddenTrack);
    else if (st->id <= 0 || !ReadIsoTrack(fd, fileSize, static_cast<uint32_t>(st->id), &track, moov))
        return;
    if (track.timescale == 0) return;
    // Kept beside the samples, which are let go once the pictures are built.
    int64_t ahead = 0;  // the largest negative composition offset
    for (const IsoSample& s : track.samples) ahead = std::max(ahead, SatSub(s.dts, s.pts));
    const bool sampled = !track.samples.empty();
    const int64_t firstDts = sampled ? track.samples.front().dts : 0;
    if ((track.fragmented || hidden) && track.samples.size() > pictures_.size()) {
        if (track.fragmented) source_ = "the container's sample tables and fragment headers";
        // The demuxer saw the moov's samples only: its edit-list cuts of
        // those still hold.
        std::vector<int64_t> cutAt;
        for (const Picture& p : pictures_)
            if (p.cut) cutAt.push_back(p.pos);
        std::sort(cutAt.begin(), cutAt.end());
        HugeArray<Picture>().swap(pictures_);
        pictures_.reserve(track.samples.size());
        pts_.reserve(track.samples.size());
        for (const IsoSample& s : track.samples) {
            if (!AddSample(s.pos, s.size, s.key, fileSize)) continue;
            pictures_.back().cut = std::binary_search(cutAt.begin(), cutAt.end(), s.pos);
            pts_.push_back(s.pts);
        }
        // The samples are not needed past here: their memory goes before
        // the index's next arrays are made.
        track.samples.Release();
        RejectOverlaps();
    } else if (!IsoTimesByRun(track, DemuxerIgnoresEdits(fmt))) {
        return;
    }
    // As the demuxer shifts them: an empty edit delays the presentation,
    // the first edit's media time starts it.
    const uint32_t movie = track.movieTimescale ? track.movieTimescale : track.timescale;
    // Saturated: a crafted file's times can be any.
    ptsShift_ = SatSub(av_rescale_q(track.emptyEditDuration,
                                    AVRational{1, static_cast<int>(std::min<uint32_t>(movie, INT_MAX))},
                                    AVRational{1, static_cast<int>(std::min<uint32_t>(track.timescale, INT_MAX))}),
                       std::max<int64_t>(track.editMediaTime, 0));
    // Fragments' negative composition offsets: the demuxer moves
    // presentation times on by the largest of them.
    if (track.fragmented) ptsShift_ = SatAdd(ptsShift_, ahead);
    tickSeconds_ = 1.0 / track.timescale;
    if (sampled && track.decodeEnd > firstDts) {
        spanTicks_ = SatSub(track.decodeEnd, firstDts);
        timescale_ = track.timescale;
    }
}

// Whether the demuxer was told to leave the edit lists to the index.
bool PacketIndex::DemuxerIgnoresEdits(const AVFormatContext* fmt) {
    int64_t ignored = 0;
    return fmt->priv_data && av_opt_get_int(fmt->priv_data, "ignore_editlist", 0, &ignored) >= 0 && ignored != 0;
}

// The pictures' times from the track's samples, matched by position. The
// demuxer lists the samples again for each edit of the edit list (a sample
// no later than the one before starts a run): a run's pictures are shown
// after the previous run's, so each run's times are moved past the last
// one's. When the demuxer ignored the edit list, it is applied here: a
// picture whose time lies in no edit's media is cut. False, and no times,
// when a picture is not among the samples.
bool PacketIndex::IsoTimesByRun(const IsoTrack& track, bool applyEdits) {
    std::vector<std::pair<int64_t, uint32_t>> byPos;  // (position, sample number)
    byPos.reserve(track.samples.size());
    for (size_t k = 0; k < track.samples.size(); ++k) byPos.emplace_back(track.samples[k].pos, static_cast<uint32_t>(k));
    std::sort(byPos.begin(), byPos.end());
    const size_t n = pictures_.size();
    std::vector<uint32_t> sampleOf(n);
    uint32_t last = UINT32_MAX;
    for (size_t i = 0; i < n; ++i) {
        const int64_t pos = pictures_[i].pos;
        auto lo = std::lower_bound(byPos.begin(), byPos.end(), std::make_pair(pos, uint32_t{0}));
        auto hi = std::upper_bound(byPos.begin(), byPos.end(), std::make_pair(pos, UINT32_MAX));
        if (lo == hi) {
            pts_.clear();  // a sample the tables do not hold: no times
            return false;
        }
        // Samples sharing bytes: the next of them after the one before.
        auto next = last == UINT32_MAX ? lo : std::upper_bound(lo, hi, std::make_pair(pos, last));
        sampleOf[i] = (next == hi ? lo : next)->second;
        last = sampleOf[i];
    }
    pts_.assign(n, 0);
    int64_t shift = 0, runMin = INT64_MAX, runMax = INT64_MIN, prevMax = INT64_MIN;
    size_t runStart = 0;
    for (size_t i = 0; i <= n; ++i) {
        if (i == n || (i > runStart && sampleOf[i] <= sampleOf[i - 1])) {
            // The run [runStart, i) is shown after the one before it.
            shift = prevMax == INT64_MIN ? 0 : SatSub(SatAdd(prevMax, 1), runMin);
            for (size_t j = runStart; j < i; ++j) pts_[j] = SatAdd(track.samples[sampleOf[j]].pts, shift);
            prevMax = SatAdd(runMax, shift);
            runStart = i;
            runMin = INT64_MAX;
            runMax = INT64_MIN;
            if (i == n) break;
        }
        runMin = std::min(runMin, track.samples[sampleOf[i]].pts);
        runMax = std::max(runMax, track.samples[sampleOf[i]].pts);
    }
    if (!applyEdits) return true;
    // The edits' spans of media, merged; compared as the demuxer compares
    // them, with times moved up by the largest negative composition offset.
    std::vector<std::pair<int64_t, int64_t>> spans;
    const uint32_t movie = track.movieTimescale ? track.movieTimescale : track.timescale;
    for (const IsoEdit& e : track.edits) {
        if (e.mediaTime < 0) continue;
        const int64_t length = av_rescale(e.duration, track.timescale, movie);
        if (length > 0) spans.emplace_back(e.mediaTime, SatAdd(e.mediaTime, length));
    }
    if (spans.empty()) return true;
    std::sort(spans.begin(), spans.end());
    size_t out = 0;
    for (size_t k = 1; k < spans.size(); ++k) {
        if (spans[k].first <= spans[out].second)
            spans[out].second = std::max(spans[out].second, spans[k].second);
        else
            spans[++out] = spans[k];
    }
    spans.resize(out + 1);
    int64_t ahead = 0;
    for (const IsoSample& s : track.samples) ahead = std::max(ahead, SatSub(s.dts, s.pts));
    std::vector<bool> shown(n);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        const int64_t t = SatAdd(pts_[i], ahead);
        auto it = std::upper_bound(spans.begin(), spans.end(), std::make_pair(t, INT64_MAX));
        shown[i] = it != spans.begin() && t < (it - 1)->second;
        any = any || shown[i];
    }
    // An edit list that shows nothing of the track is not believed.
    if (any)
        for (size_t i = 0; i < n; ++i) pictures_[i].cut = !shown[i];
    return true;
}

bool PacketIndex::DecodeSpan(int64_t* ticks, uint32_t* timescale) const {
    if (timescale_ == 0) return false;
    *ticks = spanTicks_;
    *timescale = timescale_;
    return true;
}

// Matroska: the blocks' element headers, walked without their payloads
// (mkv_blocks.h).
int PacketIndex::FromMatroskaBlocks(int stream, int fd, int64_t fileSize) {
    std::vector<uint64_t> tracks;
    MkvTrack track;
    if (!ReadMkvStreamTracks(fd, fileSize, &tracks) || stream < 0 || static_cast<size_t>(stream) >= tracks.size() ||
        !ReadMkvTrack(fd, fileSize, tracks[static_cast<size_t>(stream)], &track))
        return IM_ERR_FORMAT;
    if (track.needsPackets) {
        source_ = "not read: " + track.why;
        return IM_ERR_COMPRESS;
    }
    prefix_ = track.strippedHeader;
    docType_ = track.docType;
    codecId_ = track.codecId;
    damaged_ += track.damaged;
    pictures_.reserve(track.blocks.size());
    pts_.reserve(track.blocks.size());
    for (const MkvBlock& b : track.blocks)
        if (AddSample(b.pos, b.size, b.key, fileSize)) pts_.push_back(b.pts);
    HugeArray<MkvBlock>().swap(track.blocks);  // let go before the index's next arrays are made
    tickSeconds_ = static_cast<double>(track.timestampScale) / 1e9;
    RejectOverlaps();
    return IM_ERR_NONE;
}

// VP8 and VP9 packets that give no picture (hidden frames not packed into
// a superframe) are decoded, as later pictures refer to them, but are not
// frames: the decoder shows none.
int PacketIndex::MarkHidden(int fd) {
    if (par_->codec_id != AV_CODEC_ID_VP8 && par_->codec_id != AV_CODEC_ID_VP9) return IM_ERR_NONE;
    const VpxCodec codec = par_->codec_id == AV_CODEC_ID_VP8 ? VpxCodec::kVp8 : VpxCodec::kVp9;
    for (Picture& p : pictures_) {
        bool shows = true;
        if (!VpxShowsPicture(fd, p.pos, p.size, codec, &shows)) return IM_ERR_ACCESS;
        if (!shows && !p.cut) {
            p.cut = true;
            ++hidden_;
        }
    }
    return IM_ERR_NONE;
}

// An edit list cuts the start of the presentation and its end: the cut
// pictures come first and last in display order. With presentation times
// those shown before the first uncut one are cut from the start; without,
// those decoded before the middle of the shown ones.
void PacketIndex::CountCuts() {
    cut_ = leadCut_ = 0;
    std::vector<int32_t> shown;
    int64_t firstShown = INT64_MAX;
    for (size_t i = 0; i < pictures_.size(); ++i) {
        if (pictures_[i].cut) continue;
        shown.push_back(static_cast<int32_t>(i));
        if (!pts_.empty()) firstShown = std::min(firstShown, pts_[i]);
    }
    const int32_t middle = shown.empty() ? INT32_MAX : shown[shown.size() / 2];
    for (size_t i = 0; i < pictures_.size(); ++i) {
        if (!pictures_[i].cut) continue;
        ++cut_;
        if (pts_.empty() ? static_cast<int32_t>(i) < middle : pts_[i] < firstShown) ++leadCut_;
    }
}

// Cut or hidden pictures between shown ones: the frames' display ordinals
// are listed, byOrdinal giving the picture at each ordinal.
void PacketIndex::ListShownOrdinals(const std::vector<uint32_t>& byOrdinal) {
    shownOrdinals_.clear();
    const size_t n = byOrdinal.size();
    size_t firstShown = n, lastShown = 0, shown = 0;
    for (size_t k = 0; k < n; ++k)
        if (!pictures_[byOrdinal[k]].cut) {
            firstShown = std::min(firstShown, k);
            lastShown = k;
            ++shown;
        }
    if (shown > 0 && lastShown - firstShown + 1 != shown) {
        shownOrdinals_.reserve(shown);
        for (size_t k = 0; k < n; ++k)
            if (!pictures_[byOrdinal[k]].cut) shownOrdinals_.push_back(static_cast<int32_t>(k));
    }
}

// The frames' presentation times, and the display order where the codec's
// own is not read, from the pictures' times; they are not kept.
//
// The display order is the order the decoder gives the pictures in, never
// the container's claim: a file's times may tie, repeat from group to group
// or contradict the bitstream, and a read that waits for a picture the
// decoder gives elsewhere fails. H.264, HEVC and MPEG-4 (reorders_ here) are
// read from the bitstream, a group at a time; a codec that never reorders
// is shown in decode order; any other follows the times inside each group
// (a group's pictures keep their span of ordinals, display_order.h), ties
// going by decode order, or the times of the whole stream while its key
// flags wait for a decode to confirm them.
void PacketIndex::SettleTimes() {
    if (pts_.size() != pictures_.size()) pts_.clear();
    if (pts_.empty()) {
        // Without times the display ordinal is the decode position.
        std::vector<uint32_t> inOrder(pictures_.size());
        for (size_t i = 0; i < inOrder.size(); ++i) inOrder[i] = static_cast<uint32_t>(i);
        ListShownOrdinals(inOrder);
        return;
    }
    const size_t n = pictures_.size();
    std::vector<uint32_t> byTime(n);
    for (size_t i = 0; i < n; ++i) byTime[i] = static_cast<uint32_t>(i);
    std::stable_sort(byTime.begin(), byTime.end(), [&](uint32_t a, uint32_t b) { return pts_[a] < pts_[b]; });
    frameTimes_.reserve(static_cast<size_t>(frameCount_));
    for (uint32_t i : byTime)
        if (!pictures_[i].cut) frameTimes_.push_back(static_cast<double>(SatAdd(pts_[i], ptsShift_)) * tickSeconds_);
    // Pictures in display order, as far as open knows it: a bitstream's
    // order read later, a group at a time, is taken to be the times'.
    std::vector<uint32_t> inOrder(n);
    for (size_t i = 0; i < n; ++i) inOrder[i] = static_cast<uint32_t>(i);
    if (!reorders_ && display_.empty() && codecReorders_) {
        // Key flags still to be checked by a decode may be dropped later,
        // joining groups: the times then order the whole stream.
        if (!keysVerified_) inOrder = byTime;
        for (size_t g = 0; g < keys_.size() && keysVerified_; ++g) {
            const size_t first = static_cast<size_t>(keys_[g]);
            const size_t end = g + 1 < keys_.size() ? static_cast<size_t>(keys_[g + 1]) : n;
            std::stable_sort(inOrder.begin() + static_cast<std::ptrdiff_t>(first),
                             inOrder.begin() + static_cast<std::ptrdiff_t>(end),
                             [&](uint32_t a, uint32_t b) { return pts_[a] < pts_[b]; });
        }
        bool sorted = true;
        for (size_t k = 0; k < n && sorted; ++k) sorted = inOrder[k] == k;
        reorders_ = !sorted;
        if (!sorted) {
            display_.assign(n, 0);
            for (size_t k = 0; k < n; ++k) display_[inOrder[k]] = static_cast<int32_t>(k);
        }
    }
    if (!display_.empty())
        for (size_t i = 0; i < n; ++i) inOrder[static_cast<size_t>(display_[i])] = static_cast<uint32_t>(i);
    ListShownOrdinals(reorders_ && display_.empty() ? byTime : inOrder);
    HugeArray<int64_t>().swap(pts_);
}

// An entry whose chunk (header and data) overlaps a chunk listed before it
// in the file is not a frame: entries that repeat a chunk or point inside
// one would make every pass over the index read the same bytes again. The
// frames after such an entry move up by one.
void PacketIndex::RejectOverlaps() {
    const size_t n = pictures_.size();
    auto begin = [&](size_t i) { return pictures_[i].pos - headerBytes_; };
    auto end = [&](size_t i) { return pictures_[i].pos + int64_t(pictures_[i].size); };
    // The sweep goes in file order; entries listed out of it are sorted
    // first, the entry listed first winning among entries at one place.
    std::vector<uint32_t> byPos(n);
    for (size_t i = 0; i < n; ++i) byPos[i] = static_cast<uint32_t>(i);
    if (!std::is_sorted(byPos.begin(), byPos.end(), [&](uint32_t a, uint32_t b) { return begin(a) < begin(b); }))
        std::stable_sort(byPos.begin(), byPos.end(), [&](uint32_t a, uint32_t b) { return begin(a) < begin(b); });
    std::vector<bool> reject(n, false);
    bool any = false;
    int64_t covered = INT64_MIN;
    // MP4: an entry whose bytes are exactly an earlier entry's is the same
    // picture shown again (ffprobe counts it); its bytes are read once at
    // open (InspectIndexed). Only a partial overlap is not a frame.
    int64_t lastBegin = INT64_MIN, lastEnd = INT64_MIN;
    for (uint32_t i : byPos) {
        if (container_ == Container::kMp4 && begin(i) == lastBegin && end(i) == lastEnd) {
            repeats_ = true;
            continue;
        }
        if (begin(i) < covered) {
            reject[i] = any = true;
            ++damaged_;
            continue;
        }
        covered = std::max(covered, end(i));
        lastBegin = begin(i);
        lastEnd = end(i);
    }
    if (any) Compact(reject, {}, nullptr);
}

// Removes the entries marked in `reject`, renumbering the frames after
// each, and the pictures marked in `drop`, whose frames then show the
// picture before. Either may be empty; traits, when given, follow.
void PacketIndex::Compact(const std::vector<bool>& reject, const std::vector<bool>& drop,
                          PacketTraitsList* traits) {
    // Most files have neither: no pass over the pictures then.
    if (std::find(reject.begin(), reject.end(), true) == reject.end() &&
        std::find(drop.begin(), drop.end(), true) == drop.end())
        return;
    size_t out = 0;
    int32_t removed = 0;
    for (size_t i = 0; i < pictures_.size(); ++i) {
        if (!reject.empty() && reject[i]) {
            ++removed;
            continue;
        }
        if (!drop.empty() && drop[i]) continue;
        pictures_[out] = pictures_[i];
        pictures_[out].frame -= removed;
        if (traits) (*traits)[out] = (*traits)[i];
        if (!pts_.empty()) pts_[out] = pts_[i];
        ++out;
    }
    pictures_.resize(out);
    if (!pts_.empty()) pts_.resize(out);
    if (traits) traits->resize(out);
    frameCount_ -= removed;
}

// Dropped (zero-size) chunks after the stream's last chunk with data: the
// demuxer lists none of them, and no later chunk's timestamp counts them.
// Walks the chunk headers that follow, up to the index or the end of the
// file; a chunk cut short ends the walk. -1 when a chunk of the stream with
// data follows: the index did not list it. *cut counts a chunk of the
// stream that the end of the file cuts short.
int PacketIndex::TrailingDropped(int fd, int stream, int64_t fileSize, int* cut) const {
    if (pictures_.empty()) return 0;
    constexpr int kMaxSteps = 1 << 16;
    const Picture& last = pictures_.back();
    int64_t pos = last.pos + last.size + (last.size & 1);
    const char digits[2] = {static_cast<char>('0' + stream / 10), static_cast<char>('0' + stream % 10)};
    int dropped = 0;
    for (int step = 0; step < kMaxSteps && pos >= 0 && fileSize - pos > 0; ++step) {
        unsigned char h[8];
        if (fileSize - pos < 8) {  // the file ends inside a chunk header
            const size_t left = static_cast<size_t>(fileSize - pos);
            if (left >= 3 && ReadFully(fd, h, left, pos) && h[0] == digits[0] && h[1] == digits[1] && h[2] == 'd')
                ++*cut;
            break;
        }
        if (!ReadFully(fd, h, 8, pos)) break;
        const uint32_t size = static_cast<uint32_t>(h[4]) | (static_cast<uint32_t>(h[5]) << 8) |
                              (static_cast<uint32_t>(h[6]) << 16) | (static_cast<uint32_t>(h[7]) << 24);
        if (std::memcmp(h, "LIST", 4) == 0 || std::memcmp(h, "RIFF", 4) == 0) {
            pos += 12;  // into the list: 'rec ' groups, OpenDML's AVIX parts
            continue;
        }
        if (std::memcmp(h, "idx1", 4) == 0) break;
        const bool ours = h[0] == digits[0] && h[1] == digits[1] && h[2] == 'd';
        if (static_cast<uint64_t>(fileSize - pos - 8) < size) {  // cut short
            if (ours) ++*cut;
            break;
        }
        if (ours) {
            if (size != 0) return -1;
            ++dropped;
        }
        pos += 8 + static_cast<int64_t>(size) + (size & 1);
    }
    return dropped;
}

// Packed MPEG-4: what the decoder decodes at this chunk when the chunks
// reach it whole and in file order (packed_mpeg4.h). A chunk that gives no
// picture is kept aside: it still goes to the decoder.
PacketTraits PacketIndex::Unpack(const Picture& p, const uint8_t* data, int size) {
    if (!packing_) packing_.reset(new PackedMpeg4);
    if (userData_.empty()) userData_ = UserDataOf(data, size);
    const PacketTraits t = packing_->Take(data, size, *scanner_);
    if (!t.picture) placeholders_.push_back(p);
    return t;
}

int PacketIndex::FromScan(AVFormatContext* fmt, int stream, int64_t fileSize, ReadBudget* budget) {
    PacketPtr owner(av_packet_alloc());
    AVPacket* pkt = owner.get();
    if (!pkt) return IM_ERR_MEM;
    // Bytes without a chunk of the stream that a real file may hold: a
    // whole uncompressed frame, twice the largest chunk so far, and room
    // for other streams' data between chunks.
    const int64_t frameBytes = static_cast<int64_t>(UncompressedFrameBytes(par_));
    budget->fmt = fmt;
    budget->allowance = kScanSlack + frameBytes;
    budget->readAtLastChunk = fmt->pb ? fmt->pb->bytes_read : 0;
    budget->active = true;

    PacketTraitsList traits;
    std::vector<bool> drop;
    const bool inspects = scanner_->Inspects();
    int64_t lastFrame = -1;
    int currentPalette = -1;
    int64_t largest = 0;
    bool headed = false;  // a chunk with headers was seen: the packed marker is looked for up to it
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index != stream) {
            av_packet_unref(pkt);
            continue;
        }
        budget->readAtLastChunk = fmt->pb->bytes_read;
        largest = std::max<int64_t>(largest, pkt->size);
        budget->allowance = kScanSlack + frameBytes + 2 * largest;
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
        if (frame == AV_NOPTS_VALUE || frame <= lastFrame || frame - lastFrame > kMaxFrameJump)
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
        PacketTraits t;
        if (inspects) {
            if (!headed && scanner_->PackedMarkerIn(pkt->data, pkt->size)) packed_ = true;
            headed = headed || HasStartCode(pkt->data, pkt->size);
            t = packed_ ? Unpack(p, pkt->data, pkt->size) : scanner_->Inspect(pkt->data, pkt->size);
        }
        pictures_.push_back(p);
        traits.push_back(t);
        drop.push_back(!t.picture);
        lastFrame = frame;
        av_packet_unref(pkt);
    }
    budget->active = false;
    frameCount_ = static_cast<int>(lastFrame + 1);
    Compact({}, drop, &traits);
    SettleKeysAndOrder(traits, true);
    return IM_ERR_NONE;
}

// Reads the chunk's header and first bytes, more when they do not hold its
// picture header, and inspects them. Each byte of the chunk is read once:
// a chunk without a picture header costs its size, not a multiple of it.
PacketIndex::Head PacketIndex::ReadHead(int fd, const Picture& p, KeyframeScanner& scanner,
                                        PacketTraits* traits) const {
    // The chunk header comes first in the buffer, read with the first bytes
    // in one call; the data follows it.
    std::vector<uint8_t> buf;
    const uint32_t size = std::min(p.size, maxChunk_);
    const size_t head = static_cast<size_t>(headerBytes_);
    uint32_t have = 0, want = std::min(size, kHeadBytes);
    for (;;) {
        buf.resize(head + want + AV_INPUT_BUFFER_PADDING_SIZE);
        if (have == 0) {
            if (!ReadFully(fd, buf.data(), head + want, p.pos - headerBytes_)) return Head::kUnreadable;
            if (head && (buf[0] != streamTag_[0] || buf[1] != streamTag_[1] || buf[2] != 'd')) return Head::kForeign;
        } else if (!ReadFully(fd, buf.data() + head + have, want - have, p.pos + have)) {
            return Head::kUnreadable;
        }
        have = want;
        std::memset(buf.data() + head + want, 0, AV_INPUT_BUFFER_PADDING_SIZE);
        if (prefix_.empty()) {
            *traits = scanner.Inspect(buf.data() + head, static_cast<int>(want));
        } else {
            std::vector<uint8_t> whole(prefix_);
            whole.insert(whole.end(), buf.begin() + static_cast<std::ptrdiff_t>(head), buf.end());
            *traits = scanner.Inspect(whole.data(), static_cast<int>(prefix_.size() + want));
        }
        if (traits->parsed || want >= size) break;
        want = static_cast<uint32_t>(std::min<uint64_t>(size, uint64_t(want) * 8));
    }
    // Without a picture header in the whole chunk, it holds no picture.
    if (!traits->parsed && want >= p.size && par_ && par_->codec_id == AV_CODEC_ID_MPEG4) traits->picture = false;
    if (!traits->parsed && want < p.size) traits->picture = true;
    return Head::kRead;
}

// Keeps the scanner's parameter sets as one of the distinct states, once,
// and gives its id. Past a total of kHeadersBudget bytes of states (or
// INT16_MAX states) a crafted stream that changes them at every key gets
// the latest state kept; the key chunk's own sets still apply when its
// group is read.
int16_t PacketIndex::KeepHeaders(std::unordered_map<std::string, int16_t>* known, size_t* bytes) {
    std::string state = scanner_->SaveHeaders();
    auto it = known->find(state);
    if (it != known->end()) return it->second;
    constexpr size_t kPerStateOverhead = 128;  // the map's node and the strings' own records
    if (headers_.size() >= INT16_MAX || *bytes + 2 * state.size() + kPerStateOverhead > kHeadersBudget)
        return static_cast<int16_t>(headers_.size() - 1);
    *bytes += 2 * state.size() + kPerStateOverhead;
    const int16_t id = static_cast<int16_t>(headers_.size());
    headers_.push_back(state);
    known->emplace(std::move(state), id);
    return id;
}

// Reads what the codec hides in its chunks: real key frames, placeholder
// chunks without a coded picture and, where every chunk must be read
// anyway, the display order.
int PacketIndex::InspectIndexed(int fd) {
    const size_t n = pictures_.size();
    std::vector<bool> drop(n, false), reject(n, false);
    // Each picture's traits are kept only where they are read after: for
    // the display order of a file read whole. An index of millions of
    // entries would hold them all at once.
    PacketTraitsList traits;
    if (!scanner_->Inspects()) {
        if (reorders_) traits.resize(n);
        SettleKeysAndOrder(traits, true);
        return IM_ERR_NONE;
    }

    // DivX marks packed streams in the user data of the first chunk with
    // headers; XviD's delay chunks may come before it.
    for (size_t i = 0; i < n && i < kMaxLeadingDelays && !packed_ && par_->codec_id == AV_CODEC_ID_MPEG4; ++i) {
        std::vector<uint8_t> head(std::min(pictures_[i].size, kMarkerBytes));
        if (!ReadFully(fd, head.data(), head.size(), pictures_[i].pos)) return IM_ERR_ACCESS;
        packed_ = scanner_->PackedMarkerIn(head.data(), static_cast<int>(head.size()));
        if (HasStartCode(head.data(), static_cast<int>(head.size()))) break;
    }
    // Packed streams must be read whole and in order to know which chunk
    // gives which picture, and Cinepak's strips lie all through the chunk:
    // such files are read in full.
    const bool whole = packed_ || par_->codec_id == AV_CODEC_ID_CINEPAK;
    if (whole) traits.resize(n);
    PacketPtr owner(whole ? av_packet_alloc() : nullptr);
    AVPacket* pkt = owner.get();
    if (whole && !pkt) return IM_ERR_MEM;
    uint32_t lastVersion = 0;
    int16_t lastHeaders = -1;
    std::unordered_map<std::string, int16_t> known;
    size_t headerBytes = 0;
    // Entries that repeat a sample (MP4, RejectOverlaps): read once, at the first.
    std::unordered_map<int64_t, uint32_t> firstAt;
    for (size_t i = 0; i < n; ++i) {
        Picture& p = pictures_[i];
        if (repeats_) {
            const auto seen = firstAt.emplace(p.pos, static_cast<uint32_t>(i));
            if (!seen.second) {
                const size_t f = seen.first->second;
                if (whole) traits[i] = traits[f];
                drop[i] = drop[f];
                reject[i] = reject[f];
                p.key = pictures_[f].key;
                p.headers = pictures_[f].headers;
                continue;
            }
        }
        const bool claimsKey = p.key || i == 0;
        PacketTraits t;
        if (whole && p.size > maxChunk_) {
            // Not read: no picture comes of it.
            ++damaged_;
        } else if (whole) {
            if (av_new_packet(pkt, static_cast<int>(prefix_.size() + p.size)) < 0) return IM_ERR_MEM;
            std::copy(prefix_.begin(), prefix_.end(), pkt->data);
            const bool read = ReadFully(fd, pkt->data + prefix_.size(), p.size, p.pos);
            if (read) t = packed_ ? Unpack(p, pkt->data, pkt->size) : scanner_->Inspect(pkt->data, pkt->size);
            av_packet_unref(pkt);
            if (!read) return IM_ERR_ACCESS;
        } else if (claimsKey || (par_->codec_id == AV_CODEC_ID_MPEG4 && p.size <= kPlaceholderBytes)) {
            const Head head = ReadHead(fd, p, *scanner_, &t);
            if (head == Head::kUnreadable) return IM_ERR_ACCESS;
            if (head == Head::kForeign) {
                reject[i] = true;  // another stream's chunk, or none: not a frame
                ++damaged_;
                continue;
            }
        } else {
            p.key = false;  // not flagged: not used as a start
            continue;
        }
        if (whole) traits[i] = t;
        drop[i] = !t.picture;
        p.key = t.parsed && t.key;
        if ((p.key || i == 0) && !whole) {
            // Keep the parameter sets this group is read with later.
            if (lastHeaders < 0 || scanner_->HeadersVersion() != lastVersion) {
                lastHeaders = KeepHeaders(&known, &headerBytes);
                lastVersion = scanner_->HeadersVersion();
            }
            p.headers = lastHeaders;
        }
    }
    Compact(reject, drop, whole ? &traits : nullptr);
    SettleKeysAndOrder(traits, whole);
    return IM_ERR_NONE;
}

// Settles which pictures a decode may start from, keeps their list, and
// the display order when every chunk was read (`ordered`).
void PacketIndex::SettleKeysAndOrder(const PacketTraitsList& traits, bool ordered) {
    pictures_.shrink_to_fit();
    if (pictures_.empty()) return;
    if (pictures_[0].headers < 0 && !headers_.empty()) pictures_[0].headers = 0;
    if (scanner_->Inspects()) {
        if (ordered)
            for (size_t i = 0; i < pictures_.size(); ++i) pictures_[i].key = traits[i].parsed && traits[i].key;
    } else if (container_ != Container::kAvi) {
        // MP4's sync-sample table and Matroska's key flags are the muxer's
        // word (old phones flag every picture): claims, checked before use.
        keysVerified_ = IntraOnly(par_);
    } else {
        // Without an index the demuxer flags every chunk as a key frame;
        // for codecs whose chunks are not read, only the first one is then
        // known to be safe. Other flags are claims, checked before use.
        const bool intraOnly = IntraOnly(par_);
        bool allFlaggedKey = true;
        for (const Picture& p : pictures_) allFlaggedKey &= p.key;
        for (Picture& p : pictures_) p.key = intraOnly || (p.key && !allFlaggedKey);
        keysVerified_ = intraOnly;
    }
    pictures_[0].key = true;
    redefinesHeaders_ = scanner_->RedefinesHeaders();
    if (!keysVerified_) {
        verdicts_.Reset(pictures_.size());
        verdicts_.Set(0, KeyVerdict::kHolds);  // every decode may start at the start
    }
    keys_.clear();
    for (size_t i = 0; i < pictures_.size(); ++i)
        if (pictures_[i].key) keys_.push_back(static_cast<int32_t>(i));
    keys_.shrink_to_fit();
    if (reorders_ && ordered) {
        const std::vector<int> order = KeyframeScanner::DisplayOrder(traits);
        display_.assign(order.begin(), order.end());
    }
    if (!reorders_) display_.clear();
    if (!ordered) return;
    headers_.clear();
}

bool PacketIndex::TimeOfFrame(int frame, double* seconds) const {
    if (frame < 0 || static_cast<size_t>(frame) >= frameTimes_.size()) return false;
    *seconds = frameTimes_[static_cast<size_t>(frame)];
    return true;
}

int PacketIndex::FrameOfOrdinal(int ordinal) const {
    if (container_ == Container::kAvi) return ordinal == 0 ? 0 : pictures_[ordinal].frame;
    if (!shownOrdinals_.empty()) {
        // A cut picture: the first frame shown after it.
        const auto it = std::lower_bound(shownOrdinals_.begin(), shownOrdinals_.end(), ordinal);
        return std::min(static_cast<int>(it - shownOrdinals_.begin()), frameCount_ - 1);
    }
    return std::max(0, std::min(ordinal - leadCut_, frameCount_ - 1));
}

int PacketIndex::OrdinalOfFrame(int frame) const {
    if (container_ != Container::kAvi)
        return shownOrdinals_.empty() ? frame + leadCut_ : shownOrdinals_[static_cast<size_t>(frame)];
    // The n-th chunk holding a picture shows the n-th picture in display
    // order; chunks without one show the picture before them.
    auto it = std::upper_bound(pictures_.begin(), pictures_.end(), frame,
                               [](int f, const Picture& p) { return f < p.frame; });
    return it == pictures_.begin() ? 0 : static_cast<int>(it - pictures_.begin()) - 1;
}

int PacketIndex::KeyAtOrBefore(int picture) const {
    auto it = std::upper_bound(keys_.begin(), keys_.end(), picture);
    return it == keys_.begin() ? 0 : *(it - 1);
}

bool PacketIndex::ReadGroupOrder(int fd, int first, int end, std::vector<int32_t>* order) const {
    PacketTraitsList traits;
    traits.reserve(static_cast<size_t>(end - first));
    const int id = pictures_[first].headers;
    KeyframeScanner scanner(*scanner_);
    if (id >= 0 && static_cast<size_t>(id) < headers_.size()) scanner.RestoreHeaders(headers_[id]);
    scanner.StartGroup();
    for (int j = first; j < end; ++j) {
        PacketTraits t;
        // Another stream's chunk gives no order: it keeps its place.
        if (ReadHead(fd, pictures_[j], scanner, &t) == Head::kUnreadable) return false;
        traits.push_back(t);
    }
    const std::vector<int> ranks = KeyframeScanner::DisplayOrder(traits);
    order->assign(ranks.begin(), ranks.end());
    return true;
}

}  // namespace imtk
