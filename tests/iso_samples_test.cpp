// The ISO sample table reader against libavformat: on MP4, MOV and 3GP
// files the ffmpeg tool writes here (B-frames, edit lists, negative
// composition offsets, fragments with and without sidx, a second track in
// every fragment), every sample's position, size, key flag and times are
// those of libavformat's packets for the same stream. Then what ffmpeg does
// not write, on files built byte by byte: stz2, co64, 64-bit box sizes,
// version 1 headers and edit lists, and track fragments placed by every
// rule of ISO 14496-12.
#include "iso_box_builder.h"
#include "iso_samples.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

using namespace isotest;

namespace {

struct Packet {
    int64_t pos, pts, dts;
    int size;
    bool key;
};

// The first video stream's ID and packets, as av_read_frame gives them.
bool Demux(const std::string& path, int* streamId, std::vector<Packet>* packets) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return false;
    int index = -1;
    for (unsigned i = 0; i < fmt->nb_streams && index < 0; ++i)
        if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) index = static_cast<int>(i);
    AVPacket* pkt = av_packet_alloc();
    if (index >= 0 && pkt) {
        *streamId = fmt->streams[index]->id;
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == index)
                packets->push_back({pkt->pos, pkt->pts, pkt->dts, pkt->size, (pkt->flags & AV_PKT_FLAG_KEY) != 0});
            av_packet_unref(pkt);
        }
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return index >= 0;
}

class IsoFiles : public ::testing::Test {
protected:
    // H.264 with three B-frames, key frames every 12, and AAC beside it.
    static void SetUpTestSuite() {
        source_ = new std::string(ScratchDir() / "source.mp4");
        if (!RunProgram({FRAMORA_FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "testsrc=s=160x120:r=25:d=3", "-f", "lavfi", "-i", "sine=r=48000:d=3", "-c:v", "libx264",
                         "-bf", "3", "-g", "12", "-keyint_min", "12", "-c:a", "aac", *source_}))
            source_->clear();
    }
    static void TearDownTestSuite() {
        delete source_;
        source_ = nullptr;
    }
    // The source remuxed with the options before the input and after it.
    static std::string Remux(const std::string& name, const std::vector<std::string>& inputOptions,
                             const std::vector<std::string>& outputOptions) {
        std::vector<std::string> args = {FRAMORA_FFMPEG, "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
        args.insert(args.end(), inputOptions.begin(), inputOptions.end());
        args.insert(args.end(), {"-i", *source_, "-c", "copy"});
        args.insert(args.end(), outputOptions.begin(), outputOptions.end());
        const std::string path = ScratchDir() / name;
        args.push_back(path);
        return RunProgram(args) ? path : "";
    }
    static std::string* source_;
};
std::string* IsoFiles::source_ = nullptr;

struct FileCase {
    const char* name;
    std::vector<std::string> inputOptions, outputOptions;
    bool fragmented;
};

const FileCase kFileCases[] = {
    {"plain.mp4", {}, {}, false},
    {"cut.mp4", {"-ss", "0.52"}, {}, false},
    {"negative_cts.mp4", {}, {"-movflags", "+negative_cts_offsets"}, false},
    {"plain.mov", {}, {}, false},
    {"plain.3gp", {}, {}, false},
    {"frag_moof_base.mp4", {}, {"-movflags", "+frag_keyframe+empty_moov+default_base_moof"}, true},
    {"frag_sidx.mp4", {}, {"-movflags", "+frag_keyframe+empty_moov+default_base_moof+global_sidx"}, true},
    {"frag_dash.mp4", {}, {"-movflags", "+frag_keyframe+empty_moov+separate_moof"}, true},
    {"frag_explicit_base.mp4", {}, {"-movflags", "+frag_keyframe+empty_moov"}, true},
    {"frag_negative_cts.mp4",
     {},
     {"-movflags", "+frag_keyframe+empty_moov+default_base_moof+negative_cts_offsets"},
     true},
};

// libavformat moves every timestamp by the edit list: the first non-empty
// edit's media time comes first, after the empty edits' duration. So its
// times are the track's plus a shift that is the same for every sample.
TEST_F(IsoFiles, EverySampleIsLibavformatsPacket) {
    ASSERT_FALSE(source_->empty()) << "ffmpeg could not write the source";
    for (const FileCase& c : kFileCases) {
        SCOPED_TRACE(c.name);
        const std::string path = Remux(c.name, c.inputOptions, c.outputOptions);
        ASSERT_FALSE(path.empty());
        int streamId = -1;
        std::vector<Packet> packets;
        ASSERT_TRUE(Demux(path, &streamId, &packets));

        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const int64_t size = lseek(fd, 0, SEEK_END);
        imtk::IsoTrack track;
        const bool read = imtk::ReadIsoTrack(fd, size, static_cast<uint32_t>(streamId), &track);
        close(fd);
        ASSERT_TRUE(read);
        EXPECT_EQ(track.damaged, 0);
        EXPECT_EQ(track.fragmented, c.fragmented);
        EXPECT_GT(track.timescale, 0u);
        EXPECT_GT(track.movieTimescale, 0u);
        // ffmpeg writes one edit, for B-frames' delay or the cut's start,
        // but none in an empty moov.
        EXPECT_EQ(track.editCount, c.fragmented ? 0 : 1);
        EXPECT_EQ(track.editMediaTime >= 0, !c.fragmented);

        const int64_t shift = av_rescale(track.emptyEditDuration, track.timescale, track.movieTimescale) -
                              std::max<int64_t>(track.editMediaTime, 0);
        // With negative composition offsets libavformat keeps every sample
        // shown after it is decoded by the largest of them: it moves decode
        // times back for ctts, presentation times forward for truns.
        int64_t reorder = 0;
        for (const imtk::IsoSample& s : track.samples) reorder = std::max(reorder, s.dts - s.pts);
        const int64_t dtsShift = c.fragmented ? 0 : reorder, ptsShift = c.fragmented ? reorder : 0;
        ASSERT_EQ(track.samples.size(), packets.size());
        int keys = 0;
        for (size_t i = 0; i < packets.size(); ++i) {
            const imtk::IsoSample& s = track.samples[i];
            const Packet& p = packets[i];
            SCOPED_TRACE("sample " + std::to_string(i));
            ASSERT_EQ(s.pos, p.pos);
            ASSERT_EQ(s.size, static_cast<uint32_t>(p.size));
            ASSERT_EQ(s.key, p.key);
            ASSERT_EQ(s.dts + shift - dtsShift, p.dts);
            ASSERT_EQ(s.pts + shift + ptsShift, p.pts);
            keys += s.key;
        }
        // Real B-frames: presentation order is not decode order.
        EXPECT_GE(keys, 5);
        bool reordered = false;
        for (size_t i = 1; i < track.samples.size(); ++i) reordered |= track.samples[i].pts < track.samples[i - 1].pts;
        EXPECT_TRUE(reordered);
    }
}

TEST_F(IsoFiles, OtherTracksAndMissingTracksAreTold) {
    ASSERT_FALSE(source_->empty());
    const std::string path = Remux("tracks.mp4", {}, {});
    ASSERT_FALSE(path.empty());
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int64_t size = lseek(fd, 0, SEEK_END);
    imtk::IsoTrack audio, none;
    EXPECT_TRUE(imtk::ReadIsoTrack(fd, size, 2, &audio));
    EXPECT_EQ(audio.timescale, 48000u);
    EXPECT_GT(audio.samples.size(), 100u);
    EXPECT_FALSE(imtk::ReadIsoTrack(fd, size, 3, &none));
    EXPECT_TRUE(none.samples.empty());
    close(fd);
}

// stz2 with 16- and 4-bit sizes, co64, stsc runs of several chunks, a
// 64-bit mdat size, version 1 mvhd/mdhd/elst with two empty edits.
TEST(IsoTables, CompactSizesWideOffsetsAndVersionOneHeaders) {
    const Bytes data(60, 0x11);
    // ftyp 20, large mdat header 16: data at 36.
    for (int bits : {16, 4}) {
        SCOPED_TRACE(bits);
        const Bytes sizes =
            bits == 16 ? Cat({Be(0, 3), Be(16, 1), U32s({5}), Be(10, 2), Be(12, 2), Be(8, 2), Be(14, 2), Be(15, 2)})
                       : Cat({Be(0, 3), Be(4, 1), U32s({5}), Bytes{0xAC, 0x8E, 0xF0}});
        const Bytes stbl = Cat({FullBox("stz2", 0, 0, sizes),
                                FullBox("co64", 0, 0, Cat({U32s({3}), Be(36, 8), Be(36 + 22, 8), Be(36 + 44, 8)})),
                                FullBox("stsc", 0, 0, U32s({2, 1, 2, 1, 3, 1, 1})),
                                FullBox("stts", 0, 0, U32s({2, 2, 10, 3, 20}))});
        const Bytes edts = Box("edts", FullBox("elst", 1, 0,
                                               Cat({U32s({3}), Be(500, 8), Be(~0ull, 8), U32s({0x10000}), Be(250, 8),
                                                    Be(~0ull, 8), U32s({0x10000}), Be(9000, 8), Be(7, 8),
                                                    U32s({0x10000})})));
        const Bytes mvhd = FullBox("mvhd", 1, 0, Cat({Be(0, 16), Be(600, 4), Be(0, 8), Be(0, 80)}));
        const Bytes trak = Box("trak", Cat({FullBox("tkhd", 1, 3, Cat({Be(0, 16), Be(9, 4), Be(0, 80)})), edts,
                                            Box("mdia", Cat({FullBox("mdhd", 1, 0, Cat({Be(0, 16), Be(30000, 4),
                                                                                        Be(0, 8), Be(0, 4)})),
                                                             Box("minf", Box("stbl", stbl))}))}));
        const Read r = ReadTrack("compact.mp4", Cat({Ftyp(), LargeBox("mdat", data), Box("moov", Cat({mvhd, trak}))}),
                                 9);
        ASSERT_TRUE(r.ok);
        const imtk::IsoTrack& t = r.track;
        EXPECT_EQ(t.damaged, 0);
        EXPECT_EQ(t.movieTimescale, 600u);
        EXPECT_EQ(t.timescale, 30000u);
        EXPECT_EQ(t.editCount, 3);
        EXPECT_EQ(t.emptyEditDuration, 750);
        EXPECT_EQ(t.editMediaTime, 7);
        EXPECT_FALSE(t.fragmented);
        // 4-bit sizes: 10, 12, 8, 14, 15.
        const int64_t pos[] = {36, 46, 58, 66, 80};
        const uint32_t size[] = {10, 12, 8, 14, 15};
        const int64_t dts[] = {0, 10, 20, 40, 60};
        ASSERT_EQ(t.samples.size(), 5u);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(t.samples[i].pos, pos[i]) << i;
            EXPECT_EQ(t.samples[i].size, size[i]) << i;
            EXPECT_EQ(t.samples[i].dts, dts[i]) << i;
            EXPECT_EQ(t.samples[i].pts, dts[i]) << i;
            EXPECT_TRUE(t.samples[i].key) << i;  // no stss
        }
    }
}

// Two moofs. The first holds track 2's fragment first, with no base of its
// own (so the moof's start), no per-sample fields (trex's size) and a tfdt
// v0, then track 1's, whose base is therefore where track 2's data ends,
// with a tfdt v1 and two runs, the second following the first's data. The
// second moof names its base offset, has no tfdt (times go on) and default
// size and flags in tfhd, first_sample_flags overriding them.
TEST(IsoFragments, EveryPlacementRuleAndDefault) {
    const Bytes trex1 = FullBox("trex", 0, 0, U32s({1, 1, 10, 0, 0x10000}));
    const Bytes trex2 = FullBox("trex", 0, 0, U32s({2, 1, 5, 4, 0}));
    const Bytes moov = Box("moov", Cat({Mvhd(1000), Trak(1, {}, {}), Trak(2, {}, {}),
                                        Box("mvex", Cat({trex2, trex1}))}));
    auto moof1 = [](uint32_t audioOffset) {
        const Bytes audio = Box("traf", Cat({FullBox("tfhd", 0, 0, U32s({2})), FullBox("tfdt", 0, 0, U32s({100})),
                                             FullBox("trun", 0, 0x1, U32s({3, audioOffset}))}));
        const Bytes video = Box(
            "traf", Cat({FullBox("tfhd", 0, 0, U32s({1})), FullBox("tfdt", 1, 0, Be(1000, 8)),
                         FullBox("trun", 0, 0x204, U32s({2, 0, 5, 6})),
                         FullBox("trun", 1, 0xE00, U32s({2, 7, 0x10000, static_cast<uint32_t>(-3), 8, 0, 4}))}));
        return Box("moof", Cat({FullBox("mfhd", 0, 0, U32s({1})), audio, video}));
    };
    const int64_t moof1At = static_cast<int64_t>(Ftyp().size() + moov.size());
    const Bytes m1 = moof1(static_cast<uint32_t>(moof1(0).size() + 8));
    const Bytes mdat1 = Box("mdat", Bytes(12 + 26, 0x22));
    const int64_t moof2At = moof1At + static_cast<int64_t>(m1.size() + mdat1.size());
    auto moof2 = [](uint64_t base) {
        return Box("moof", Box("traf", Cat({FullBox("tfhd", 0, 0x31, Cat({U32s({1}), Be(base, 8), U32s({9, 0x10000})})),
                                            FullBox("trun", 0, 0x5, U32s({2, 0, 0}))})));
    };
    const int64_t data2At = moof2At + static_cast<int64_t>(moof2(0).size()) + 8;
    const Bytes file = Cat({Ftyp(), moov, m1, mdat1, moof2(static_cast<uint64_t>(data2At)), Box("mdat", Bytes(18, 3))});

    const Read r = ReadTrack("fragments.mp4", file);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.track.fragmented);
    EXPECT_EQ(r.track.damaged, 0);
    const int64_t data1At = moof1At + static_cast<int64_t>(m1.size()) + 8 + 12;
    const imtk::IsoSample want[] = {
        {data1At, 5, 1000, 1000, true},       {data1At + 5, 6, 1010, 1010, false},
        {data1At + 11, 7, 1020, 1017, false}, {data1At + 18, 8, 1030, 1034, true},
        {data2At, 9, 1040, 1040, true},       {data2At + 9, 9, 1050, 1050, false},
    };
    ASSERT_EQ(r.track.samples.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        const imtk::IsoSample& s = r.track.samples[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(s.pos, want[i].pos);
        EXPECT_EQ(s.size, want[i].size);
        EXPECT_EQ(s.dts, want[i].dts);
        EXPECT_EQ(s.pts, want[i].pts);
        EXPECT_EQ(s.key, want[i].key);
    }
    // Track 2 from the same moofs: trex's size and duration, a tfdt v0.
    const Read audio = ReadTrack("fragments.mp4", file, 2);
    ASSERT_TRUE(audio.ok);
    ASSERT_EQ(audio.track.samples.size(), 3u);
    EXPECT_EQ(audio.track.samples[2].pos, moof1At + static_cast<int64_t>(m1.size()) + 8 + 8);
    EXPECT_EQ(audio.track.samples[2].dts, 110);
}

}  // namespace
