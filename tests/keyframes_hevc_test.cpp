// The key-frame scanner over HEVC: files libx265 writes here (Matroska, MP4
// and raw Annex B, packets from FFmpeg's demuxers) against their own
// presentation times and key flags, whole and a group at a time as the
// reader reads them; and hand-made streams for the picture order count
// rules and hostile ids, lengths and cuts.
#include "keyframes.h"
#include "test_util.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <vector>

namespace {

using imtk::KeyframeScanner;
using imtk::PacketTraits;
using imtk::PacketTraitsList;

// ---- Files made by ffmpeg -------------------------------------------------

struct Packet {
    Bytes data;
    int64_t pts = AV_NOPTS_VALUE;
    bool key = false;
};

struct Stream {
    Bytes extradata;
    std::vector<Packet> packets;
};

Stream ReadStream(const std::string& path) {
    Stream s;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return s;
    }
    const int index = avformat_find_stream_info(fmt, nullptr) >= 0
                          ? av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0)
                          : -1;
    AVPacket* pkt = av_packet_alloc();
    if (index >= 0 && pkt) {
        const AVCodecParameters* par = fmt->streams[index]->codecpar;
        EXPECT_EQ(par->codec_id, AV_CODEC_ID_HEVC) << path;
        if (par->extradata) s.extradata.assign(par->extradata, par->extradata + par->extradata_size);
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == index)
                s.packets.push_back({Bytes(pkt->data, pkt->data + pkt->size), pkt->pts,
                                     (pkt->flags & AV_PKT_FLAG_KEY) != 0});
            av_packet_unref(pkt);
        }
    } else {
        ADD_FAILURE() << "no video stream in " << path;
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return s;
}

// Inspects the packet the way the reader does: a short head first, more of
// it while the slice header is not all there. Each head is a copy of its
// own size, so that a read past it shows under AddressSanitizer.
PacketTraits InspectByHeads(KeyframeScanner& scanner, const Bytes& packet) {
    size_t want = std::min<size_t>(packet.size(), 8);
    for (;;) {
        const Bytes head(packet.begin(), packet.begin() + want);
        const PacketTraits t = scanner.Inspect(head.data(), static_cast<int>(head.size()));
        if (t.parsed || want == packet.size()) return t;
        want = std::min(packet.size(), want * 2);
    }
}

std::string Describe(const PacketTraits& t) {
    return "key " + std::to_string(t.key) + " parsed " + std::to_string(t.parsed) + " group " +
           std::to_string(t.group) + " poc " + std::to_string(t.poc);
}

bool SameTraits(const PacketTraits& a, const PacketTraits& b) {
    return a.key == b.key && a.parsed == b.parsed && a.order == b.order && a.group == b.group && a.poc == b.poc;
}

// Rank of each value among `values`.
std::vector<int> Ranks(const std::vector<int64_t>& values) {
    std::vector<int> idx(values.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return values[a] < values[b]; });
    std::vector<int> rank(values.size());
    for (size_t r = 0; r < idx.size(); ++r) rank[idx[r]] = static_cast<int>(r);
    return rank;
}

struct Clip {
    const char* name;
    const char* params;  // libx265's, after log-level=0
    bool leading;        // some pictures show before a key decoded ahead of them
};

const Clip kClips[] = {
    {"default", "", false},
    {"open_gop", "keyint=20:min-keyint=20", true},  // CRA pictures with RASL ones
    {"closed_gop", "keyint=30:open-gop=0", false},
    {"closed_gop_radl", "keyint=30:min-keyint=30:open-gop=0:radl=2", true},  // IDR pictures with RADL ones
    {"no_bframes", "bframes=0:keyint=25", false},
    {"b_pyramid", "bframes=6:b-pyramid=1:keyint=40", true},
    {"short_keyint", "keyint=4:min-keyint=1", true},
    {"poc_wraps", "log2-max-poc-lsb=4:bframes=7:temporal-layers=1:keyint=60", true},  // counts wrap every 16
    {"temporal_layers", "temporal-layers=1:keyint=30", true},
    {"slices", "slices=3:keyint=30", true},
};

void PrintTo(const Clip& clip, std::ostream* os) { *os << clip.name; }

class HevcClipTest : public ::testing::TestWithParam<Clip> {};

// Encodes to Matroska once, and copies the same packets into MP4 and a raw
// Annex B stream.
std::vector<std::string> MakeClip(const Clip& clip) {
    const std::string base = ScratchDir() / clip.name;
    const std::vector<std::string> common = {FRAMORA_FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    std::vector<std::string> encode = common;
    const std::string params = std::string("log-level=0") + (*clip.params ? ":" : "") + clip.params;
    for (const char* a : {"-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25", "-frames:v", "90", "-c:v", "libx265",
                          "-x265-params"})
        encode.push_back(a);
    encode.push_back(params);
    encode.push_back(base + ".mkv");
    if (!RunProgram(encode)) return {};
    std::vector<std::string> paths = {base + ".mkv"};
    for (const char* ext : {".mp4", ".hevc"}) {
        std::vector<std::string> copy = common;
        for (const std::string& a : {std::string("-i"), base + ".mkv", std::string("-c"), std::string("copy")})
            copy.push_back(a);
        copy.push_back(base + ext);
        if (!RunProgram(copy)) return {};
        paths.push_back(base + ext);
    }
    return paths;
}

TEST_P(HevcClipTest, OrderAndKeysMatchTheDemuxer) {
    const Clip& clip = GetParam();
    const std::vector<std::string> paths = MakeClip(clip);
    ASSERT_EQ(paths.size(), 3u);
    // The raw stream has no times: the Matroska file's, for the same
    // packets, are the truth for all three.
    const Stream truth = ReadStream(paths[0]);
    ASSERT_FALSE(truth.packets.empty());
    std::vector<int64_t> pts;
    for (const Packet& p : truth.packets) pts.push_back(p.pts);
    const std::vector<int> shown = Ranks(pts);

    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const Stream s = ReadStream(path);
        ASSERT_EQ(s.packets.size(), truth.packets.size());
        const int extraSize = static_cast<int>(s.extradata.size());
        KeyframeScanner whole(AV_CODEC_ID_HEVC, s.extradata.data(), extraSize);
        KeyframeScanner byHeads(AV_CODEC_ID_HEVC, s.extradata.data(), extraSize);
        ASSERT_TRUE(whole.Inspects());
        const uint32_t version = whole.HeadersVersion();
        PacketTraitsList traits;
        std::map<size_t, std::string> saved;  // at each key, as the reader keeps them
        int keys = 0, leading = 0;
        for (size_t i = 0; i < s.packets.size(); ++i) {
            const Packet& p = s.packets[i];
            const PacketTraits t = whole.Inspect(p.data.data(), static_cast<int>(p.data.size()));
            const PacketTraits h = InspectByHeads(byHeads, p.data);
            EXPECT_TRUE(t.parsed) << "packet " << i;
            EXPECT_TRUE(SameTraits(t, h)) << "packet " << i << ": " << Describe(t) << " / " << Describe(h);
            // Every muxer here flags exactly the IRAP pictures.
            EXPECT_EQ(t.key, p.key) << "packet " << i;
            if (t.key) {
                saved[i] = whole.SaveHeaders();
                ++keys;
            }
            traits.push_back(t);
        }
        EXPECT_EQ(KeyframeScanner::DisplayOrder(traits), shown);
        // Sets repeated unchanged in the packets are no new state.
        EXPECT_EQ(whole.HeadersVersion(), version);
        for (size_t i = 0; i < traits.size(); ++i)
            for (const auto& [k, unused] : saved)
                if (k < i && shown[i] < shown[k]) ++leading;
        EXPECT_EQ(leading > 0, clip.leading) << leading << " pictures shown before an earlier key";

        // Each group on its own, from a copy of the finished scanner with
        // the sets in force at its key: the same order within the group.
        for (auto it = saved.begin(); it != saved.end(); ++it) {
            const size_t first = it->first;
            const size_t end = std::next(it) == saved.end() ? s.packets.size() : std::next(it)->first;
            KeyframeScanner group(whole);
            group.RestoreHeaders(it->second);
            group.StartGroup();
            PacketTraitsList groupTraits;
            std::vector<int64_t> wholeRanks;
            for (size_t j = first; j < end; ++j) {
                groupTraits.push_back(InspectByHeads(group, s.packets[j].data));
                EXPECT_TRUE(groupTraits.back().parsed) << "packet " << j;
                wholeRanks.push_back(shown[j]);
            }
            EXPECT_EQ(KeyframeScanner::DisplayOrder(groupTraits), Ranks(wholeRanks)) << "group at " << first;
        }
        EXPECT_GE(keys, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, HevcClipTest, ::testing::ValuesIn(kClips),
                         [](const ::testing::TestParamInfo<Clip>& info) { return std::string(info.param.name); });

// Every cut of the first packets of a raw stream (parameter sets, then the
// slice): a cut either leaves the packet unparsed, changing nothing, or
// gives what the whole packet gives.
TEST(HevcCuts, EveryCutOfAPacketHeadIsUnparsedOrRight) {
    const std::vector<std::string> paths = MakeClip({"cuts", "keyint=8:min-keyint=8", true});
    ASSERT_EQ(paths.size(), 3u);
    for (const std::string& path : {paths[1], paths[2]}) {
        SCOPED_TRACE(path);
        const Stream s = ReadStream(path);
        ASSERT_GE(s.packets.size(), 12u);
        KeyframeScanner scanner(AV_CODEC_ID_HEVC, s.extradata.data(), static_cast<int>(s.extradata.size()));
        for (size_t i = 0; i < 12; ++i) {
            const Bytes& data = s.packets[i].data;
            KeyframeScanner reference(scanner);
            const PacketTraits full = reference.Inspect(data.data(), static_cast<int>(data.size()));
            ASSERT_TRUE(full.parsed);
            bool parsedOnce = false;
            // Every cut in the first bytes, where the headers are; fewer
            // in the slice data after them.
            for (size_t cut = 1; cut < data.size(); cut += cut < 400 ? 1 : 37) {
                KeyframeScanner probe(scanner);
                const Bytes head(data.begin(), data.begin() + cut);
                const PacketTraits t = probe.Inspect(head.data(), static_cast<int>(cut));
                if (t.parsed) {
                    EXPECT_TRUE(SameTraits(t, full)) << "packet " << i << " cut at " << cut;
                    parsedOnce = true;
                } else {
                    const PacketTraits again = probe.Inspect(data.data(), static_cast<int>(data.size()));
                    EXPECT_TRUE(SameTraits(again, full)) << "packet " << i << " cut at " << cut;
                }
            }
            EXPECT_TRUE(parsedOnce) << "packet " << i;
            scanner.Inspect(data.data(), static_cast<int>(data.size()));
        }
    }
}

// ---- Hand-made streams ----------------------------------------------------

// Writes RBSP bits, and NAL units with emulation-prevention bytes.
class BitWriter {
public:
    void Bit(uint32_t b) {
        if (bit_ == 0) bytes_.push_back(0);
        if (b) bytes_.back() |= static_cast<unsigned char>(0x80 >> bit_);
        bit_ = (bit_ + 1) & 7;
    }
    // n may pass 64: the bits past the value's are zeros.
    void Bits(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) Bit(i < 64 ? (v >> i) & 1 : 0);
    }
    void Ue(uint64_t v) {
        const uint64_t x = v + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        Bits(0, len);
        Bits(x, len + 1);
    }
    // The NAL unit: its two header bytes, then the escaped payload with
    // its stop bit.
    Bytes Nal(int type, int temporalId = 0) {
        Bit(1);
        while (bit_) Bit(0);
        Bytes nal = {static_cast<unsigned char>(type << 1), static_cast<unsigned char>(temporalId + 1)};
        int zeros = 0;
        for (unsigned char b : bytes_) {
            if (zeros >= 2 && b <= 3) {
                nal.push_back(3);
                zeros = 0;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            nal.push_back(b);
        }
        return nal;
    }

private:
    Bytes bytes_;
    int bit_ = 0;
};

constexpr int kTrailN = 0, kTrailR = 1, kRadlN = 6, kRaslN = 8, kRaslR = 9, kBlaWLp = 16, kIdrWRadl = 19, kCra = 21;
constexpr int kEndOfSequence = 36;

struct SpsFields {
    uint64_t id = 0;
    uint64_t log2MaxPocLsbMinus4 = 4;
    uint32_t maxSubLayersMinus1 = 0;
    uint64_t chroma = 1;
    bool separateColourPlane = false;
};

// A profile of all zeros but its idc: the compatibility and constraint
// flags give runs of zero bytes, so the unit carries escapes.
Bytes MakeSps(const SpsFields& f) {
    BitWriter w;
    w.Bits(0, 4);
    w.Bits(f.maxSubLayersMinus1, 3);
    w.Bit(1);
    w.Bits(1, 8);    // profile space, tier, Main profile
    w.Bits(0, 80);   // compatibility and constraint flags
    w.Bits(93, 8);   // level
    for (uint32_t i = 0; i < f.maxSubLayersMinus1; ++i) w.Bits(3, 2);  // profile and level present
    if (f.maxSubLayersMinus1 > 0) w.Bits(0, 2 * (8 - static_cast<int>(std::min(f.maxSubLayersMinus1, 8u))));
    for (uint32_t i = 0; i < f.maxSubLayersMinus1; ++i) {
        w.Bits(1, 8);
        w.Bits(0, 80);
        w.Bits(90, 8);
    }
    w.Ue(f.id);
    w.Ue(f.chroma);
    if (f.chroma == 3) w.Bit(f.separateColourPlane);
    w.Ue(176);
    w.Ue(144);
    w.Bit(1);  // conformance window
    for (int i = 0; i < 4; ++i) w.Ue(i);
    w.Ue(0);
    w.Ue(0);
    w.Ue(f.log2MaxPocLsbMinus4);
    w.Ue(1);  // what follows is not read
    return w.Nal(33);
}

struct PpsFields {
    uint64_t id = 0;
    uint64_t spsId = 0;
    bool outputFlagPresent = false;
    uint32_t extraSliceHeaderBits = 0;
};

Bytes MakePps(const PpsFields& f) {
    BitWriter w;
    w.Ue(f.id);
    w.Ue(f.spsId);
    w.Bit(1);  // dependent slice segments enabled
    w.Bit(f.outputFlagPresent);
    w.Bits(f.extraSliceHeaderBits, 3);
    w.Bits(0x2D, 8);
    return w.Nal(34);
}

struct SliceFields {
    int type = kTrailR;
    int temporalId = 0;
    uint64_t lsb = 0;
    uint64_t ppsId = 0;
    bool first = true;
};

// The layout the sets give: extra bits, output flag, colour plane.
struct Layout {
    int log2MaxPocLsb = 8;
    uint32_t extraBits = 0;
    bool outputFlag = false;
    bool separateColourPlane = false;
};

Bytes MakeSlice(const SliceFields& f, const Layout& l) {
    BitWriter w;
    w.Bit(f.first);
    if (f.type >= 16 && f.type <= 23) w.Bit(0);
    w.Ue(f.ppsId);
    if (!f.first) {
        w.Bit(0);
        w.Bits(5, 8);
    }
    w.Bits(0, static_cast<int>(l.extraBits));
    w.Ue(f.type >= 16 ? 2 : 1);
    if (l.outputFlag) w.Bit(1);
    if (l.separateColourPlane) w.Bits(0, 2);
    if (f.type != kIdrWRadl && f.type != 20) w.Bits(f.lsb, l.log2MaxPocLsb);
    w.Bits(0xB7, 8);  // the rest of the header and slice data, unread
    return w.Nal(f.type, f.temporalId);
}

Bytes AnnexB(const std::vector<Bytes>& nals) {
    Bytes out;
    for (const Bytes& n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

Bytes LengthPrefixed(const std::vector<Bytes>& nals, int lengthSize) {
    Bytes out;
    for (const Bytes& n : nals) {
        for (int k = lengthSize - 1; k >= 0; --k) out.push_back(static_cast<unsigned char>(n.size() >> (8 * k)));
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// An hvcC record holding the units, one array each.
Bytes Hvcc(const std::vector<Bytes>& nals, int lengthSize) {
    Bytes out(23, 0);
    out[0] = 1;
    out[21] = static_cast<unsigned char>(0xFC | (lengthSize - 1));
    out[22] = static_cast<unsigned char>(nals.size());
    for (const Bytes& n : nals) {
        out.insert(out.end(), {static_cast<unsigned char>(n[0] >> 1), 0, 1});
        out.push_back(static_cast<unsigned char>(n.size() >> 8));
        out.push_back(static_cast<unsigned char>(n.size()));
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

PacketTraits InspectBytes(KeyframeScanner& s, const Bytes& b) {
    return s.Inspect(b.data(), static_cast<int>(b.size()));
}

bool HasEscape(const Bytes& nal) {
    for (size_t i = 2; i < nal.size(); ++i)
        if (nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) return true;
    return false;
}

// Picture order counts, MaxPicOrderCntLsb 16, against H.265 8.3.1 worked
// by hand: wrapping both ways, counted against the last temporal layer 0
// picture that is not leading or sub-layer non-reference, afresh at IDR,
// BLA and a CRA after an end of sequence.
TEST(HevcPictureOrder, CountsFollowTheStandard) {
    struct Step {
        SliceFields slice;
        bool endOfSequenceAfter;
        int64_t poc;
        int64_t group;
        bool key;
    };
    const Step steps[] = {
        {{kIdrWRadl}, false, 0, 1, true},
        {{kTrailR, 0, 7}, false, 7, 1, false},
        {{kTrailR, 1, 14}, false, 14, 1, false},  // temporal layer 1: not counted against
        {{kTrailR, 0, 1}, false, 1, 1, false},    // 1 after 7: no wrap
        {{kTrailR, 0, 9}, false, 9, 1, false},
        {{kTrailN, 0, 0}, false, 16, 1, false},   // sub-layer non-reference: not counted against
        {{kTrailR, 0, 15}, false, 15, 1, false},  // 15 after 9
        {{kTrailR, 0, 5}, false, 21, 1, false},   // wraps up
        {{kCra, 0, 12}, false, 28, 1, true},      // a CRA mid-stream continues the count
        {{kRaslN, 0, 10}, false, 26, 1, false},   // its leading pictures show before it
        {{kRaslR, 0, 2}, false, 18 + 16, 1, false},  // RASL: not counted against (base stays 28)
        {{kTrailR, 0, 13}, true, 29, 1, false},
        {{kCra, 0, 3}, false, 3, 2, true},        // after an end of sequence: afresh
        {{kRadlN, 0, 1}, false, 1, 2, false},
        {{kTrailR, 0, 14}, false, -2, 2, false},  // wraps down
        {{kBlaWLp, 0, 6}, false, 6, 3, true},
        {{kTrailR, 0, 8}, false, 8, 3, false},
    };
    Layout l4;
    l4.log2MaxPocLsb = 4;
    SpsFields sps;
    sps.log2MaxPocLsbMinus4 = 0;
    const Bytes extradata = AnnexB({MakeSps(sps), MakePps({})});
    KeyframeScanner scanner(AV_CODEC_ID_HEVC, extradata.data(), static_cast<int>(extradata.size()));
    for (const Step& st : steps) {
        std::vector<Bytes> nals = {MakeSlice(st.slice, l4)};
        if (st.endOfSequenceAfter) nals.push_back({kEndOfSequence << 1, 1});
        const PacketTraits t = InspectBytes(scanner, AnnexB(nals));
        SCOPED_TRACE("type " + std::to_string(st.slice.type) + " lsb " + std::to_string(st.slice.lsb));
        EXPECT_TRUE(t.parsed);
        EXPECT_EQ(t.poc, st.poc);
        EXPECT_EQ(t.group, st.group);
        EXPECT_EQ(t.key, st.key);
        EXPECT_EQ(t.order, PacketTraits::kPictureOrder);
    }
}

// Fields before the count, in every layout the sets allow, and sets whose
// ids, sizes or layers are out of range: those leave the sets in force.
TEST(HevcParameterSets, LayoutsAndOutOfRangeSets) {
    struct Case {
        const char* name;
        SpsFields sps;
        PpsFields pps;
        Layout layout;
    };
    SpsFields wide;
    wide.log2MaxPocLsbMinus4 = 12;
    wide.maxSubLayersMinus1 = 6;
    wide.chroma = 3;
    wide.separateColourPlane = true;
    SpsFields narrowAt15;
    narrowAt15.id = 15;
    narrowAt15.log2MaxPocLsbMinus4 = 1;
    narrowAt15.maxSubLayersMinus1 = 2;
    const Case cases[] = {
        {"plain", {}, {}, {}},
        {"sub-layers, 4:4:4 planes, 16-bit counts", wide, {}, {16, 0, false, true}},
        {"extra bits and output flag", {}, {63, 0, true, 7}, {8, 7, true, false}},
        {"last ids", narrowAt15, {63, 15, false, 2}, {5, 2, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sps = MakeSps(c.sps);
        EXPECT_TRUE(HasEscape(sps));
        KeyframeScanner scanner(AV_CODEC_ID_HEVC, nullptr, 0);
        InspectBytes(scanner, AnnexB({sps, MakePps(c.pps)}));
        SliceFields slice{kTrailR, 0, 0, c.pps.id};
        // Past half the range from 0: counted as wrapping down.
        slice.lsb = (uint64_t(1) << (c.layout.log2MaxPocLsb - 1)) + 1;
        const Bytes nal = MakeSlice(slice, c.layout);
        const PacketTraits t = InspectBytes(scanner, AnnexB({nal}));
        EXPECT_TRUE(t.parsed);
        EXPECT_EQ(t.poc, int64_t(slice.lsb) - (int64_t(1) << c.layout.log2MaxPocLsb));
        const uint32_t version = scanner.HeadersVersion();
        const std::string saved = scanner.SaveHeaders();

        // Sets no decoder takes: ids past the tables (also past 32 bits),
        // sizes past the standard's, another layer's, and cut ones.
        SpsFields bad = c.sps;
        std::vector<Bytes> hostile;
        for (uint64_t id : {uint64_t(16), uint64_t(1000), uint64_t(1) << 40}) {
            bad = c.sps;
            bad.id = id;
            hostile.push_back(MakeSps(bad));
        }
        bad = c.sps;
        bad.log2MaxPocLsbMinus4 = 13;
        hostile.push_back(MakeSps(bad));
        bad = c.sps;
        bad.maxSubLayersMinus1 = 7;
        hostile.push_back(MakeSps(bad));
        bad = c.sps;
        bad.chroma = 4;
        hostile.push_back(MakeSps(bad));
        for (PpsFields p : {PpsFields{64, 0, true, 1}, PpsFields{c.pps.id, 16, true, 1},
                            PpsFields{uint64_t(1) << 33, 0, true, 1}})
            hostile.push_back(MakePps(p));
        Bytes otherLayer = MakePps({c.pps.id, c.sps.id, true, 1});
        otherLayer[1] |= 1 << 3;
        hostile.push_back(otherLayer);
        Bytes cut = MakeSps({c.sps.id, 0, c.sps.maxSubLayersMinus1});
        cut.resize(cut.size() / 2);
        hostile.push_back(cut);
        for (const Bytes& h : hostile) InspectBytes(scanner, AnnexB({h}));
        EXPECT_EQ(scanner.HeadersVersion(), version);
        EXPECT_EQ(scanner.SaveHeaders(), saved);
        EXPECT_EQ(InspectBytes(scanner, AnnexB({nal})).poc, t.poc);

        // Slices naming a set out of range, or one never seen.
        for (uint64_t ppsId : {uint64_t(64), uint64_t(c.pps.id == 0 ? 1 : 0), uint64_t(1) << 35}) {
            SliceFields s = slice;
            s.ppsId = ppsId;
            EXPECT_FALSE(InspectBytes(scanner, AnnexB({MakeSlice(s, c.layout)})).parsed) << ppsId;
        }
        // A packet starting inside a picture gives no order.
        SliceFields later = slice;
        later.first = false;
        EXPECT_FALSE(InspectBytes(scanner, AnnexB({MakeSlice(later, c.layout)})).parsed);

        // A set that changes is a new state; the saved one comes back whole.
        PpsFields changed = c.pps;
        changed.outputFlagPresent = !changed.outputFlagPresent;
        InspectBytes(scanner, AnnexB({MakePps(changed)}));
        EXPECT_EQ(scanner.HeadersVersion(), version + 1);
        EXPECT_NE(scanner.SaveHeaders(), saved);
        scanner.RestoreHeaders(saved);
        EXPECT_EQ(scanner.SaveHeaders(), saved);
        EXPECT_EQ(InspectBytes(scanner, AnnexB({nal})).poc, t.poc);
    }
}

// The hvcC form: the record's length size, and lengths and counts larger
// than what holds them.
TEST(HevcLengths, RecordLengthSizeAndOversizedLengths) {
    SpsFields spsFields;
    spsFields.log2MaxPocLsbMinus4 = 2;
    const Bytes sps = MakeSps(spsFields), pps = MakePps({});
    const Layout layout{6, 0, false, false};
    const Bytes idr = MakeSlice({kIdrWRadl}, layout), trail = MakeSlice({kTrailR, 0, 5}, layout);
    for (int lengthSize : {1, 2, 4}) {
        SCOPED_TRACE(lengthSize);
        const Bytes record = Hvcc({sps, pps}, lengthSize);
        KeyframeScanner scanner(AV_CODEC_ID_HEVC, record.data(), static_cast<int>(record.size()));
        EXPECT_EQ(InspectBytes(scanner, LengthPrefixed({idr}, lengthSize)).key, true);
        EXPECT_EQ(InspectBytes(scanner, LengthPrefixed({trail}, lengthSize)).poc, 5);
        // A length past the packet's end: the unit is what the packet holds.
        Bytes longer = LengthPrefixed({trail}, lengthSize);
        for (int k = 0; k < lengthSize; ++k) longer[k] = 0xFF;
        KeyframeScanner copy(scanner);
        const PacketTraits t = InspectBytes(copy, longer);
        EXPECT_TRUE(t.parsed);
        EXPECT_EQ(t.poc, 5);
        // Fewer bytes than a length: nothing.
        const Bytes stub(longer.begin(), longer.begin() + std::min(lengthSize, 3));
        EXPECT_FALSE(InspectBytes(copy, stub).parsed);
    }
    // A record claiming 255 arrays of 65535 units in a few bytes, or a
    // unit longer than the record: the sets it does hold are read.
    Bytes record = Hvcc({sps, pps}, 4);
    Bytes claims = record;
    claims[22] = 0xFF;
    claims.insert(claims.end(), {0x22, 0xFF, 0xFF, 0x00, 0x05, 0x44});
    Bytes overlong = record;
    overlong[22] = 3;
    overlong.insert(overlong.end(), {0x22, 0x00, 0x01, 0xFF, 0xFF, 0x44, 0x01});
    const Bytes cutInSet(record.begin(), record.begin() + 30), cutInHeader(record.begin(), record.begin() + 22);
    for (const Bytes& r : {claims, overlong, cutInSet, cutInHeader}) {
        KeyframeScanner scanner(AV_CODEC_ID_HEVC, r.data(), static_cast<int>(r.size()));
        const PacketTraits t = InspectBytes(scanner, LengthPrefixed({trail}, 4));
        EXPECT_EQ(t.parsed, r.size() > 30) << r.size();
        EXPECT_EQ(t.poc, t.parsed ? 5 : 0);
    }
}

}  // namespace
