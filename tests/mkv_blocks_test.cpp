// The Matroska block walk against libavformat's own demuxer: every block of
// a track must be the packet av_read_frame gives for that stream (size, key
// flag, pts, and the bytes at its position), over files the ffmpeg tool
// writes here and files built byte by byte. Hostile files, built here too,
// show that the walk's reads, work and memory follow what the file holds.
#include "mkv_blocks.h"
#include "test_util.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace {

// libavformat's warnings about the crafted files' made-up codec.
const int kQuietLibav = [] {
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}();

// --- Running the walk and the demuxer --------------------------------------

struct Walked {
    bool ok = false;
    imtk::MkvTrack track;
};

Walked Walk(const std::string& path, uint64_t trackNumber) {
    Walked w;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return w;
    }
    struct stat st;
    if (fstat(fd, &st) == 0) w.ok = imtk::ReadMkvTrack(fd, st.st_size, trackNumber, &w.track);
    close(fd);
    return w;
}

// TrackNumbers of the file's streams, in stream order.
std::vector<uint64_t> StreamTracks(const std::string& path) {
    std::vector<uint64_t> numbers;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !imtk::ReadMkvStreamTracks(fd, st.st_size, &numbers))
        ADD_FAILURE() << "no stream tracks in " << path;
    if (fd >= 0) close(fd);
    return numbers;
}

// The TrackNumber of a stream the demuxer read.
uint64_t TrackOf(const std::string& path, const struct Demuxed& d);

struct Packet {
    Bytes data;
    int64_t pts = 0;
    bool key = false;
};

struct Demuxed {
    int streams = 0;  // streams in the file
    int stream = -1;  // index of the one read, -1 when there is none
    AVRational timeBase{0, 1};
    std::vector<Packet> packets;
};

// The packets of the file's stream `stream`, or of its first of `type` when
// stream is -1, as libavformat reads them.
Demuxed Demux(const std::string& path, AVMediaType type, int stream = -1) {
    Demuxed d;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "libavformat cannot open " << path;
        return d;
    }
    d.streams = static_cast<int>(fmt->nb_streams);
    for (unsigned i = 0; i < fmt->nb_streams && stream < 0; ++i)
        if (fmt->streams[i]->codecpar->codec_type == type) stream = static_cast<int>(i);
    if (stream >= 0 && stream < d.streams) {
        d.stream = stream;
        d.timeBase = fmt->streams[stream]->time_base;
        AVPacket* pkt = av_packet_alloc();
        while (pkt && av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index == stream) {
                Packet p;
                p.data.assign(pkt->data, pkt->data + pkt->size);
                p.pts = pkt->pts;
                p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
                d.packets.push_back(std::move(p));
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    } else {
        ADD_FAILURE() << path << " has no such stream";
    }
    avformat_close_input(&fmt);
    return d;
}

uint64_t TrackOf(const std::string& path, const Demuxed& d) {
    const std::vector<uint64_t> numbers = StreamTracks(path);
    EXPECT_EQ(numbers.size(), static_cast<size_t>(d.streams)) << path;
    return d.stream >= 0 && static_cast<size_t>(d.stream) < numbers.size() ? numbers[d.stream] : 0;
}

// Each block is the packet: size, key flag, pts, and its bytes at pos (after
// the stripped header, put back); a tick lasts the stream's time base.
void ExpectSameFrames(const std::string& path, const imtk::MkvTrack& track, const Demuxed& demuxed) {
    EXPECT_EQ(static_cast<int64_t>(track.timestampScale) * demuxed.timeBase.den,
              int64_t{1000000000} * demuxed.timeBase.num)
        << path;
    ASSERT_EQ(track.blocks.size(), demuxed.packets.size()) << path;
    const Bytes file = ReadFileBytes(path);
    for (size_t i = 0; i < track.blocks.size(); ++i) {
        const imtk::MkvBlock& b = track.blocks[i];
        const Packet& p = demuxed.packets[i];
        SCOPED_TRACE(path + " block " + std::to_string(i));
        ASSERT_LE(static_cast<uint64_t>(b.pos) + b.size, file.size());
        Bytes data(track.strippedHeader.begin(), track.strippedHeader.end());
        data.insert(data.end(), file.begin() + b.pos, file.begin() + b.pos + b.size);
        EXPECT_EQ(data, p.data);
        EXPECT_EQ(b.key, p.key);
        EXPECT_EQ(b.pts, p.pts);
    }
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

bool Ffmpeg(const std::string& args, const std::string& out, bool pipe = false) {
    const std::string cmd = std::string(FRAMORA_FFMPEG) + " -nostdin -hide_banner -loglevel error -y " + args +
                            (pipe ? " - > " : " ") + Quoted(out);
    return RunProgram({"/bin/sh", "-c", cmd});
}

// --- Files written by the ffmpeg tool ---------------------------------------

const char kVideo[] = "-f lavfi -i testsrc=size=320x240:rate=25 -t 3 ";
const char kAudio[] = "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 ";
const char kH264[] = "-c:v libx264 -preset ultrafast -bf 2 -g 12 ";

// Rewrites every `every`-th Cluster's size as unknown (all ones, in the
// field's own length), as browser recorders write them.
Bytes UnknownSizeClusters(Bytes file, int every) {
    int seen = 0;
    for (size_t i = 0; i + 5 < file.size(); ++i) {
        if (file[i] != 0x1F || file[i + 1] != 0x43 || file[i + 2] != 0xB6 || file[i + 3] != 0x75) continue;
        if (seen++ % every != 0) continue;
        const uint8_t first = file[i + 4];
        int len = 1;
        while (len <= 8 && !(first & (0x80 >> (len - 1)))) ++len;
        if (len > 8 || i + 4 + len > file.size()) continue;
        file[i + 4] = static_cast<uint8_t>(first | (0xFF >> len));
        for (int k = 1; k < len; ++k) file[i + 4 + k] = 0xFF;
    }
    return file;
}

struct FfmpegCase {
    const char* name;
    std::string args;
    bool pipe;          // written to a pipe: no Cues, unknown-size Segment
    int unknownEvery;   // every n-th Cluster then rewritten with an unknown size (0: none)
    bool audio;         // an audio track interleaved, compared too
    const char* ext;
};

class FfmpegFiles : public ::testing::TestWithParam<FfmpegCase> {};

TEST_P(FfmpegFiles, BlocksArePacketsOfTheDemuxer) {
    const FfmpegCase& c = GetParam();
    const std::string path = ScratchDir() / (std::string(c.name) + c.ext);
    ASSERT_TRUE(Ffmpeg(c.args, path, c.pipe));
    if (c.unknownEvery > 0) {
        ASSERT_TRUE(WriteFileBytes(path, UnknownSizeClusters(ReadFileBytes(path), c.unknownEvery)));
    }
    const int64_t fileSize = static_cast<int64_t>(ReadFileBytes(path).size());

    const Demuxed video = Demux(path, AVMEDIA_TYPE_VIDEO);
    const Walked walked = Walk(path, TrackOf(path, video));
    ASSERT_TRUE(walked.ok);
    EXPECT_FALSE(walked.track.needsPackets) << walked.track.why;
    EXPECT_EQ(walked.track.damaged, 0);
    EXPECT_EQ(walked.track.timestampScale, 1000000u);
    EXPECT_GT(walked.track.blocks.size(), 50u);
    ExpectSameFrames(path, walked.track, video);
    // Headers only: a small part of the file.
    EXPECT_LT(walked.track.bytesRead * 4, fileSize) << walked.track.bytesRead << " of " << fileSize;

    if (c.audio) {
        const Demuxed audio = Demux(path, AVMEDIA_TYPE_AUDIO);
        const Walked walkedAudio = Walk(path, TrackOf(path, audio));
        ASSERT_TRUE(walkedAudio.ok);
        EXPECT_FALSE(walkedAudio.track.needsPackets) << walkedAudio.track.why;
        ExpectSameFrames(path, walkedAudio.track, audio);
    }
}

const std::string kWithAudio = std::string(kVideo) + kAudio + kH264 + "-c:a aac -b:a 64k ";
// Over 64 MiB in a hundred Clusters, with audio between: walked on threads.
const std::string kLarge =
    "-f lavfi -i testsrc=size=480x360:rate=25 -t 12 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 12 "
    "-c:v rawvideo -pix_fmt yuv420p -c:a aac -b:a 64k -cluster_size_limit 700000 ";

INSTANTIATE_TEST_SUITE_P(
    Mkv, FfmpegFiles,
    ::testing::Values(
        FfmpegCase{"h264_cues", std::string(kVideo) + kH264, false, 0, false, ".mkv"},
        FfmpegCase{"h264_aac", kWithAudio, false, 0, true, ".mkv"},
        FfmpegCase{"h264_aac_pipe", kWithAudio + "-f matroska", true, 0, true, ".mkv"},
        FfmpegCase{"h264_aac_unknown_clusters", kWithAudio + "-f matroska", true, 1, true, ".mkv"},
        // Audio first: the video's track number is 2.
        FfmpegCase{"aac_h264", std::string(kAudio) + kVideo + "-map 1:v -map 0:a " + kH264 + "-c:a aac", false,
                   0, true, ".mkv"},
        FfmpegCase{"vp9", std::string(kVideo) + "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 10", false,
                   0, false, ".webm"},
        // VP9 with alpha: each frame a BlockGroup (Block, BlockAdditions,
        // ReferenceBlock for all but key frames).
        FfmpegCase{"vp9_alpha_blockgroups",
                   std::string(kVideo) + "-vf format=yuva420p -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 10",
                   false, 0, false, ".webm"},
        FfmpegCase{"vp9_alpha_pipe",
                   std::string(kVideo) + "-vf format=yuva420p -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 10 "
                                         "-f webm",
                   true, 1, false, ".webm"},
        FfmpegCase{"large_on_threads", kLarge, false, 0, true, ".mkv"},
        // Unknown sizes among known ones: the threads' runs end at each.
        FfmpegCase{"large_some_unknown_clusters", kLarge + "-f matroska", true, 7, true, ".mkv"}),
    [](const ::testing::TestParamInfo<FfmpegCase>& info) { return std::string(info.param.name); });

TEST(MkvBlocks, TrackNumberFiveOfFfmpeg) {
    const std::string path = ScratchDir() / "track5.webm";
    ASSERT_TRUE(Ffmpeg(std::string(kVideo) +
                           "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -f webm -dash 1 -dash_track_number 5",
                       path));
    EXPECT_EQ(StreamTracks(path), (std::vector<uint64_t>{5}));
    const Walked walked = Walk(path, 5);
    ASSERT_TRUE(walked.ok);
    ExpectSameFrames(path, walked.track, Demux(path, AVMEDIA_TYPE_VIDEO));
    EXPECT_FALSE(Walk(path, 1).ok);
}

// A file cut short: every whole block before the cut is the demuxer's
// packet; the block cut by the end is damage, not a frame.
TEST(MkvBlocks, FileCutShort) {
    const std::string whole = ScratchDir() / "whole.mkv";
    ASSERT_TRUE(Ffmpeg(kWithAudio, whole));
    Bytes bytes = ReadFileBytes(whole);
    const Walked full = Walk(whole, 1);
    ASSERT_TRUE(full.ok);
    // Cut inside the data of a block in the middle.
    const imtk::MkvBlock& middle = full.track.blocks[full.track.blocks.size() / 2];
    ASSERT_GT(middle.size, 4u);
    bytes.resize(static_cast<size_t>(middle.pos) + middle.size / 2);
    const std::string cut = ScratchFile("cut.mkv", bytes);

    const Walked walked = Walk(cut, 1);
    ASSERT_TRUE(walked.ok);
    EXPECT_EQ(walked.track.damaged, 1);
    ASSERT_EQ(walked.track.blocks.size(), full.track.blocks.size() / 2);
    ExpectSameFrames(cut, walked.track, Demux(cut, AVMEDIA_TYPE_VIDEO));
}

// --- Damage in files the ffmpeg tool writes ---------------------------------

// Places of the Cluster IDs in a file.
std::vector<size_t> ClusterIds(const Bytes& file) {
    std::vector<size_t> at;
    for (size_t i = 0; i + 4 <= file.size(); ++i)
        if (file[i] == 0x1F && file[i + 1] == 0x43 && file[i + 2] == 0xB6 && file[i + 3] == 0x75) at.push_back(i);
    return at;
}

// Rewrites the size of the element whose ID (4 bytes) is at `at`, in the
// size field's own length; false when it does not fit there.
bool SetSize(Bytes* file, size_t at, uint64_t size) {
    const uint8_t first = (*file)[at + 4];
    int len = 1;
    while (len <= 8 && !(first & (0x80 >> (len - 1)))) ++len;
    if (len > 8 || size >= (uint64_t{1} << (7 * len)) - 1) return false;
    for (int i = len - 1; i >= 1; --i, size >>= 8) (*file)[at + 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(size);
    (*file)[at + 4] = static_cast<uint8_t>((0x80 >> (len - 1)) | size);
    return true;
}

// The Segment's payload end, and its size grown by `more` (ffmpeg writes
// it in 8 bytes).
size_t SegmentEnd(const Bytes& file, size_t* sizeAt) {
    const uint8_t id[] = {0x18, 0x53, 0x80, 0x67};
    *sizeAt = static_cast<size_t>(std::search(file.begin(), file.end(), id, id + 4) - file.begin()) + 4;
    uint64_t size = 0;
    for (int i = 1; i < 8; ++i) size = (size << 8) | file[*sizeAt + static_cast<size_t>(i)];
    return *sizeAt + 8 + static_cast<size_t>(size);
}
void GrowSegment(Bytes* file, uint64_t more) {
    size_t sizeAt = 0;
    uint64_t size = SegmentEnd(*file, &sizeAt) - sizeAt - 8 + more;
    for (int i = 7; i >= 1; --i, size >>= 8) (*file)[sizeAt + static_cast<size_t>(i)] = static_cast<uint8_t>(size);
}

// Writes `file` with a Void of `hole` bytes (a hole in the file, so
// sparse) before its first Cluster, the Segment grown to hold it.
bool WriteWithVoid(const std::string& path, Bytes file, uint64_t hole) {
    const size_t first = ClusterIds(file).front();
    const Bytes header = {0xEC, 0x01, static_cast<uint8_t>(hole >> 48), static_cast<uint8_t>(hole >> 40),
                          static_cast<uint8_t>(hole >> 32), static_cast<uint8_t>(hole >> 24),
                          static_cast<uint8_t>(hole >> 16), static_cast<uint8_t>(hole >> 8), static_cast<uint8_t>(hole)};
    GrowSegment(&file, header.size() + hole);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(file.data(), 1, first, f) == first &&
              std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
              std::fseek(f, static_cast<long>(hole), SEEK_CUR) == 0 &&
              std::fwrite(file.data() + first, 1, file.size() - first, f) == file.size() - first;
    return std::fclose(f) == 0 && ok;
}

// Damage the demuxer reads past, found again at the next Cluster: blocks
// are the demuxer's packets, in the walk in file order and the batched walk
// of a long Segment alike (the same file after a Void of 64 MiB), and what
// was skipped counts as damage. Reads stay within the headers and a bounded
// search.
TEST(MkvBounds, DamageIsLeftAtTheNextCluster) {
    // Raw 320x240 frames, each a Cluster of 115 KB: 50 Clusters.
    const std::string basePath = ScratchDir() / "damage_base.mkv";
    ASSERT_TRUE(Ffmpeg("-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v rawvideo -pix_fmt yuv420p", basePath));
    const Bytes base = ReadFileBytes(basePath);
    const std::vector<size_t> clusters = ClusterIds(base);
    ASSERT_GE(clusters.size(), 20u);
    const Walked intact = Walk(basePath, 1);
    ASSERT_TRUE(intact.ok);
    ASSERT_EQ(intact.track.damaged, 0);
    size_t sizeAt = 0;
    const size_t segmentEnd = SegmentEnd(base, &sizeAt);
    const auto inserted = [&](size_t at, const Bytes& junk) {
        Bytes f = base;
        f.insert(f.begin() + static_cast<long>(at), junk.begin(), junk.end());
        GrowSegment(&f, junk.size());
        return f;
    };
    Bytes junk(40);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 97 + 13);
    const struct {
        const char* name;
        Bytes file;
        int damaged;
    } rows[] = {
        // Cluster 3 claims the next one and part of the one after.
        {"overlap", [&] {
             Bytes f = base;
             EXPECT_TRUE(SetSize(&f, clusters[3], clusters[5] - clusters[3] + 300));
             return f;
         }(), 1},
        // The fourth last Cluster claims past the Segment's end.
        {"past_segment", [&] {
             Bytes f = base;
             const size_t at = clusters[clusters.size() - 4];
             EXPECT_TRUE(SetSize(&f, at, segmentEnd - at + 1000));
             return f;
         }(), 1},
        {"zeros_between", inserted(clusters[7], Bytes(64, 0)), 1},
        {"junk_between", inserted(clusters[7], junk), 1},
        // A block's ID zeroed: the rest of its Cluster is lost.
        {"bad_block_id", [&] {
             Bytes f = base;
             const imtk::MkvBlock& b = intact.track.blocks[9];
             f[static_cast<size_t>(b.pos) - 12] = 0;  // inside its header: 0xA3, 8-byte size, 4-byte block header
             return f;
         }(), 1},
    };
    for (const auto& row : rows) {
        for (const bool batched : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (batched ? " batched" : ""));
            const std::string path = ScratchDir() / (std::string("damage_") + row.name + (batched ? "_long" : "") + ".mkv");
            if (batched) {
                ASSERT_TRUE(WriteWithVoid(path, row.file, uint64_t{64} << 20));
            } else {
                ASSERT_TRUE(WriteFileBytes(path, row.file));
            }
            const Walked walked = Walk(path, 1);
            ASSERT_TRUE(walked.ok);
            const Demuxed demuxed = Demux(path, AVMEDIA_TYPE_VIDEO);
            EXPECT_GT(demuxed.packets.size(), intact.track.blocks.size() - 5);
            ExpectSameFrames(path, walked.track, demuxed);
            EXPECT_EQ(walked.track.damaged, row.damaged);
            EXPECT_LE(walked.track.bytesRead, 2 * intact.track.bytesRead + (256 << 10));
        }
    }
}

// --- Files built byte by byte ------------------------------------------------

Bytes Id(uint32_t id) {
    Bytes b;
    for (int shift = 24; shift >= 0; shift -= 8)
        if ((id >> shift) || !b.empty()) b.push_back(static_cast<uint8_t>(id >> shift));
    return b;
}

// A size field of `len` bytes (8 when 0 is given).
Bytes Size(uint64_t size, int len = 8) {
    Bytes b(static_cast<size_t>(len));
    for (int i = len - 1; i >= 0; --i, size >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(size);
    b[0] |= static_cast<uint8_t>(0x80 >> (len - 1));
    return b;
}

const Bytes kUnknown = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes El(uint32_t id, const Bytes& payload) { return Cat({Id(id), Size(payload.size()), payload}); }
Bytes Uint(uint32_t id, uint64_t v) {
    Bytes p;
    for (int shift = 56; shift >= 0; shift -= 8)
        if ((v >> shift) || !p.empty() || shift == 0) p.push_back(static_cast<uint8_t>(v >> shift));
    return El(id, p);
}
Bytes Str(uint32_t id, const std::string& s) { return El(id, Bytes(s.begin(), s.end())); }

// The block header's track number as a vint of the shortest length.
Bytes TrackVint(uint64_t n) { return n < 127 ? Bytes{static_cast<uint8_t>(0x80 | n)} : Size(n, 2); }

Bytes BlockBody(uint64_t track, int16_t rel, uint8_t flags, const Bytes& frame) {
    return Cat({TrackVint(track), {static_cast<uint8_t>(static_cast<uint16_t>(rel) >> 8), static_cast<uint8_t>(rel)},
                {flags}, frame});
}
Bytes Simple(uint64_t track, int16_t rel, bool key, const Bytes& frame, uint8_t more = 0) {
    return El(0xA3, BlockBody(track, rel, static_cast<uint8_t>((key ? 0x80 : 0) | more), frame));
}
Bytes Group(uint64_t track, int16_t rel, bool referenced, const Bytes& frame) {
    return El(0xA0, Cat({El(0xA1, BlockBody(track, rel, 0, frame)), Uint(0x9B, 1),
                         referenced ? El(0xFB, {0xFF}) : Bytes{}}));
}
Bytes Cluster(uint64_t time, const Bytes& children) { return El(0x1F43B675, Cat({Uint(0xE7, time), children})); }

Bytes Ebml(const std::string& docType = "matroska") {
    return El(0x1A45DFA3, Cat({Uint(0x4286, 1), Uint(0x42F7, 1), Uint(0x42F2, 4), Uint(0x42F3, 8),
                               Str(0x4282, docType), Uint(0x4287, 4), Uint(0x4285, 2)}));
}

Bytes Entry(uint64_t number, const Bytes& encodings = {}, uint64_t type = 1, const char* codec = "V_TEST") {
    return El(0xAE, Cat({Uint(0xD7, number), Uint(0x73C5, number), Uint(0x83, type),
                         codec ? Str(0x86, codec) : Bytes{}, El(0xE0, Cat({Uint(0xB0, 16), Uint(0xBA, 16)})),
                         encodings}));
}

Bytes Info(uint64_t scale = 1000000) { return El(0x1549A966, Cat({Uint(0x2AD7B1, scale), Str(0x4D80, "t")})); }

Bytes File(const Bytes& tracks, const Bytes& clusters, uint64_t scale = 1000000) {
    return Cat({Ebml(), El(0x18538067, Cat({Info(scale), El(0x1654AE6B, tracks), clusters}))});
}

Bytes Frame(int n) {
    Bytes f(static_cast<size_t>(5 + n % 7));
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(n * 31 + static_cast<int>(i));
    return f;
}

// ContentEncodings with one encoding.
Bytes Encoding(const Bytes& inside) { return El(0x6D80, El(0x6240, inside)); }
Bytes Compression(uint64_t algo, const Bytes& settings) {
    return El(0x5034, Cat({Uint(0x4254, algo), settings.empty() ? Bytes{} : El(0x4255, settings)}));
}

struct BuiltCase {
    const char* name;
    uint64_t track;
    Bytes file;
};

class BuiltFiles : public ::testing::TestWithParam<BuiltCase> {};

TEST_P(BuiltFiles, BlocksArePacketsOfTheDemuxer) {
    const BuiltCase& c = GetParam();
    const std::string path = ScratchFile(std::string(c.name) + ".mkv", c.file);
    const Walked walked = Walk(path, c.track);
    ASSERT_TRUE(walked.ok);
    EXPECT_FALSE(walked.track.needsPackets) << walked.track.why;
    EXPECT_EQ(walked.track.damaged, 0);
    EXPECT_FALSE(walked.track.blocks.empty());
    const std::vector<uint64_t> numbers = StreamTracks(path);
    const auto at = std::find(numbers.begin(), numbers.end(), c.track);
    ASSERT_NE(at, numbers.end());
    const Demuxed demuxed = Demux(path, AVMEDIA_TYPE_VIDEO, static_cast<int>(at - numbers.begin()));
    EXPECT_EQ(static_cast<size_t>(demuxed.streams), numbers.size());
    ExpectSameFrames(path, walked.track, demuxed);
}

Bytes MixedClusters(uint64_t track) {
    Bytes clusters;
    for (int c = 0; c < 3; ++c) {
        Bytes children;
        for (int i = 0; i < 6; ++i) {
            const int n = c * 6 + i;
            // Relative timestamps run backwards too (B-frames); other tracks interleave.
            const int16_t rel = static_cast<int16_t>(i * 40 - 80);
            children = Cat({children, i % 2 ? Group(track, rel, i != 3, Frame(n)) : Simple(track, rel, i == 0, Frame(n)),
                            Simple(track + 1, rel, true, Frame(n + 100))});
        }
        clusters = Cat({clusters, El(0xEC, Bytes(3)), Cluster(1000 + c * 240, Cat({El(0xBF, Bytes(4)), children}))});
    }
    return clusters;
}

// MediaRecorder's layout: unknown-size Segment and Clusters.
Bytes Recorder() {
    Bytes out = Cat({Ebml("webm"), Id(0x18538067), kUnknown, Info(), El(0x1654AE6B, Cat({Entry(1), Entry(2)}))});
    for (int c = 0; c < 3; ++c) {
        out = Cat({out, Id(0x1F43B675), kUnknown, Uint(0xE7, c * 100)});
        for (int i = 0; i < 4; ++i) out = Cat({out, Simple(1, static_cast<int16_t>(i * 25), i == 0, Frame(c * 4 + i))});
    }
    // Cues after the last unknown-size Cluster end it.
    return Cat({out, El(0x1C53BB6B, El(0xBB, Uint(0xB3, 0)))});
}

// Tracks after the Clusters, which the demuxer finds through the SeekHead.
// A second Info and Tracks are ignored.
Bytes TracksAfterClusters() {
    const Bytes head = Cat({Info(), MixedClusters(2)});
    const auto seekHead = [](uint64_t tracksAt) {
        Bytes at(8);
        for (int i = 7; i >= 0; --i, tracksAt >>= 8) at[static_cast<size_t>(i)] = static_cast<uint8_t>(tracksAt);
        return El(0x114D9B74, El(0x4DBB, Cat({El(0x53AB, Id(0x1654AE6B)), El(0x53AC, at)})));
    };
    const size_t seekHeadSize = seekHead(0).size();
    return Cat({Ebml(), El(0x18538067, Cat({seekHead(seekHeadSize + head.size()), head,
                                            El(0x1654AE6B, Cat({Entry(2), Entry(3)})), Info(5),
                                            El(0x1654AE6B, Cat({Entry(4), Entry(3), Entry(2)}))}))});
}

INSTANTIATE_TEST_SUITE_P(
    Mkv, BuiltFiles,
    ::testing::Values(
        BuiltCase{"simple_and_groups", 1, File(Cat({Entry(1), Entry(2)}), MixedClusters(1))},
        BuiltCase{"two_byte_track_number", 200, File(Cat({Entry(200), Entry(201)}), MixedClusters(200))},
        BuiltCase{"timestamp_scale", 1, File(Cat({Entry(1), Entry(2)}), MixedClusters(1), 333333)},
        BuiltCase{"header_stripped", 1,
                  File(Cat({Entry(1, Encoding(Cat({Uint(0x5032, 1), Compression(3, {0xFF, 0xD8, 0xFF})}))), Entry(2)}),
                       MixedClusters(1))},
        // An encoding of the private data only leaves the frames as they are.
        BuiltCase{"private_data_compressed", 1,
                  File(Cat({Entry(1, Encoding(Cat({Uint(0x5032, 2), Compression(0, {})}))), Entry(2)}),
                       MixedClusters(1))},
        BuiltCase{"recorder_unknown_sizes", 1, Recorder()},
        // Tracks after the Clusters, named by the SeekHead; a second Tracks
        // and Info are ignored.
        BuiltCase{"tracks_after_clusters", 2, TracksAfterClusters()}),
    [](const ::testing::TestParamInfo<BuiltCase>& info) { return std::string(info.param.name); });

// Tracks the demuxer makes no stream of shift the streams after them: each
// stream's packets are the blocks of the TrackNumber listed for it.
TEST(MkvBlocks, StreamsMapToTrackNumbers) {
    const Bytes tracks = Cat({Entry(9), Entry(4, {}, 3, "V_TEST"), Entry(7, {}, 1, nullptr),
                              Entry(8, {}, 2, "V_TEST"), Entry(6, {}, 1, ""), Entry(3, {}, 2, "A_PCM/INT/LIT"),
                              Entry(2, {}, 0x11, "S_TEXT/UTF8"), Entry(5)});
    Bytes children;
    for (uint64_t track : {2, 3, 4, 5, 6, 7, 8, 9})
        for (int i = 0; i < 3; ++i) children = Cat({children, Simple(track, static_cast<int16_t>(i), true, Frame(i))});
    const std::string path = ScratchFile("mapped.mkv", File(tracks, Cluster(0, children)));
    const std::vector<uint64_t> numbers = StreamTracks(path);
    EXPECT_EQ(numbers, (std::vector<uint64_t>{9, 3, 2, 5}));
    for (size_t i = 0; i < numbers.size(); ++i) {
        SCOPED_TRACE(i);
        const Demuxed d = Demux(path, AVMEDIA_TYPE_UNKNOWN, static_cast<int>(i));
        EXPECT_EQ(d.streams, static_cast<int>(numbers.size()));
        const Walked walked = Walk(path, numbers[i]);
        ASSERT_TRUE(walked.ok);
        ExpectSameFrames(path, walked.track, d);
    }
}

TEST(MkvBlocks, StrippedHeaderIsReported) {
    const std::string path = ScratchFile(
        "stripped.mkv", File(Entry(1, Encoding(Compression(3, {0xFF, 0xD8}))), Cluster(0, Simple(1, 0, true, Frame(1)))));
    const Walked walked = Walk(path, 1);
    ASSERT_TRUE(walked.ok);
    EXPECT_FALSE(walked.track.needsPackets);
    EXPECT_EQ(walked.track.strippedHeader, (std::vector<uint8_t>{0xFF, 0xD8}));
}

// Laced blocks: each laced frame is a frame of its own, with the bytes the
// demuxer gives for it; the first alone is a key.
TEST(MkvBlocks, LacedFramesAreFramesOfTheirOwn) {
    const Bytes a(3, 0xA1), b(300, 0xB2), c(3, 0xC3);
    const Bytes frames = Cat({a, b, c});
    const struct {
        const char* name;
        uint8_t lacing;
        Bytes header;  // frame count - 1, then the sizes the lacing lists
        std::vector<Bytes> laced;
    } rows[] = {
        {"xiph", 0x02, {2, 3, 255, 45}, {a, b, c}},
        // 3, then 300 - 3 as a two-byte signed difference: 297 + 8191.
        {"ebml", 0x06, {2, 0x83, 0x61, 0x28}, {a, b, c}},
        {"fixed", 0x04, {2}, {Bytes(frames.begin(), frames.begin() + 102), Bytes(frames.begin() + 102,
                              frames.begin() + 204), Bytes(frames.begin() + 204, frames.end())}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes body = Cat({row.header, frames});
        const std::string path = ScratchFile(std::string("laced_") + row.name + ".mkv",
                                             File(Entry(1), Cluster(0, Cat({Simple(1, 0, true, body, row.lacing),
                                                                            Simple(1, 40, false, Frame(9))}))));
        const Walked walked = Walk(path, 1);
        ASSERT_TRUE(walked.ok);
        EXPECT_FALSE(walked.track.needsPackets);
        const Demuxed d = Demux(path, AVMEDIA_TYPE_VIDEO, 0);
        ASSERT_EQ(walked.track.blocks.size(), 4u) << walked.track.damaged;
        ASSERT_EQ(d.packets.size(), 4u);
        const Bytes file = ReadFileBytes(path);
        for (size_t i = 0; i < 4; ++i) {
            const imtk::MkvBlock& blk = walked.track.blocks[i];
            EXPECT_EQ(Bytes(file.begin() + blk.pos, file.begin() + blk.pos + blk.size), d.packets[i].data) << i;
            if (i < 3) {
                EXPECT_EQ(d.packets[i].data, row.laced[i]) << i;
            }
            EXPECT_EQ(blk.key, i == 0) << i;
        }
    }
    // A lace header that lists more than the block holds is damage.
    const Walked bad = Walk(ScratchFile("laced_bad.mkv", File(Entry(1), Cluster(0, Simple(1, 0, true,
                                                                  Cat({Bytes{1, 255, 255, 9}, a}), 0x02)))), 1);
    ASSERT_TRUE(bad.ok);
    EXPECT_TRUE(bad.track.blocks.empty());
    EXPECT_EQ(bad.track.damaged, 1);
}

// Files whose blocks cannot be taken as they lie.
TEST(MkvBlocks, NeedsPackets) {
    const Bytes cluster = Cluster(0, Simple(1, 0, true, Frame(1)));
    const struct {
        const char* name;
        Bytes file;
        const char* why;
    } rows[] = {
        {"zlib", File(Entry(1, Encoding(Compression(0, {}))), cluster), "compressed track"},
        {"lzo", File(Entry(1, Encoding(Compression(2, {}))), cluster), "compressed track"},
        {"encrypted", File(Entry(1, Encoding(Cat({Uint(0x5033, 1), El(0x5035, Uint(0x47E1, 5))}))), cluster),
         "encrypted track"},
        {"two_encodings",
         File(Entry(1, El(0x6D80, Cat({El(0x6240, Compression(3, {1})), El(0x6240, Compression(3, {2}))}))), cluster),
         "compressed track"},
        // A stripped header longer than any real one is left to the demuxer.
        {"long_stripped_header", File(Entry(1, Encoding(Compression(3, Bytes(70000, 7)))), cluster),
         "compressed track"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Walked walked = Walk(ScratchFile(std::string(row.name) + ".mkv", row.file), 1);
        ASSERT_TRUE(walked.ok);
        EXPECT_TRUE(walked.track.needsPackets);
        EXPECT_EQ(walked.track.why, row.why);
    }
    // Another track's laced blocks are no concern.
    const Walked other = Walk(ScratchFile("other_laced.mkv", File(Cat({Entry(1), Entry(2)}),
                                                                  Cluster(0, Cat({Simple(2, 0, true, Frame(1), 0x06),
                                                                                  Simple(1, 0, true, Frame(2))})))),
                              1);
    ASSERT_TRUE(other.ok);
    EXPECT_FALSE(other.track.needsPackets);
    EXPECT_EQ(other.track.blocks.size(), 1u);
}

TEST(MkvBlocks, NotMatroskaOrNoSuchTrack) {
    const Bytes clusters = Cluster(0, Simple(1, 0, true, Frame(1)));
    const Bytes good = File(Entry(1), clusters);
    const struct {
        const char* name;
        Bytes file;
        uint64_t track;
    } rows[] = {
        {"empty", {}, 1},
        {"riff", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}, 1},
        {"other_doctype", Cat({Ebml("mpeg"), El(0x18538067, Cat({El(0x1654AE6B, Entry(1)), clusters}))}), 1},
        {"ebml_header_cut", Bytes(good.begin(), good.begin() + 20), 1},
        {"no_such_track", good, 2},
        {"track_zero", good, 0},
        {"no_segment", Ebml(), 1},
        {"huge_ebml_header", Cat({Id(0x1A45DFA3), Size(1ull << 40), Bytes(64)}), 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Walked walked = Walk(ScratchFile(std::string(row.name) + ".bin", row.file), row.track);
        EXPECT_FALSE(walked.ok);
        EXPECT_TRUE(walked.track.blocks.empty());
    }
}

// --- Hostile files: reads, work and memory follow what the file holds -------

// Damaged structures: the walk keeps what is whole, counts what is not, and
// reads no more than headers.
TEST(MkvBounds, DamagedElements) {
    const Bytes tracks = El(0x1654AE6B, Entry(1));
    const Bytes good = Cluster(500, Simple(1, 0, true, Frame(9)));
    const auto segment = [&](const Bytes& children) { return Cat({Ebml(), El(0x18538067, Cat({tracks, children}))}); };
    const struct {
        const char* name;
        Bytes file;
        size_t blocks;  // whole blocks found
        int damaged;
    } rows[] = {
        // A block claiming more than its Cluster holds: the Cluster is left,
        // the next one walked.
        {"block_past_cluster",
         segment(Cat({El(0x1F43B675, Cat({Uint(0xE7, 0), Id(0xA3), Size(1000), BlockBody(1, 0, 0x80, Frame(1))})),
                      good})),
         1, 1},
        // Sizes that would wrap the position around or pass the file's end:
        // the walk goes on at the next Cluster, as the demuxer's does.
        {"size_near_max", segment(Cat({Id(0xEC), Size(~0ull >> 9), good})), 1, 1},
        {"cluster_size_near_max", segment(Cat({good, Id(0x1F43B675), Size((~0ull >> 8) - 1), Bytes(9)})), 1, 1},
        {"tags_size_past_end", segment(Cat({good, Id(0x1254C367), Size(1ull << 50), Bytes(10), good})), 2, 1},
        // Zero-size elements move on by their header.
        {"zero_sizes", segment(Cat({El(0xEC, {}), El(0x1F43B675, {}), El(0x1F43B675, Cat({El(0xA3, {}), El(0xA0, {})})),
                                    good})),
         1, 1},
        // A block too short for its own header, then a whole one.
        {"short_block", segment(Cluster(0, Cat({El(0xA3, {0x81, 0}), Simple(1, 0, true, Frame(2))}))), 1, 1},
        {"bad_track_vint", segment(Cluster(0, Cat({El(0xA3, {0, 0, 0, 0}), Simple(1, 0, true, Frame(2))}))), 1, 1},
        // A byte that starts no element: the walk goes on at the next Cluster.
        {"bad_id", segment(Cat({good, Bytes{0x00, 0x81}, good})), 2, 1},
        // An unknown size where none may be.
        {"unknown_size_group", segment(Cluster(0, Cat({Id(0xA0), kUnknown, El(0xA1, BlockBody(1, 0, 0, Frame(1)))}))),
         0, 1},
        // An unknown-size Cluster that never ends stops at the end of the file.
        {"endless_cluster", segment(Cat({Id(0x1F43B675), kUnknown, Uint(0xE7, 7), Simple(1, 0, true, Frame(3)),
                                         El(0xEC, Bytes(100)), Simple(1, 1, false, Frame(4))})),
         2, 0},
        // The last block cut by the end of the file.
        {"cut_block", [&] {
             Bytes f = segment(Cat({good, good}));
             f.resize(f.size() - 3);
             return f;
         }(),
         1, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = ScratchFile(std::string(row.name) + ".mkv", row.file);
        const Walked walked = Walk(path, 1);
        ASSERT_TRUE(walked.ok);
        EXPECT_EQ(walked.track.blocks.size(), row.blocks);
        EXPECT_EQ(walked.track.damaged, row.damaged);
        // Headers only, and no byte past the file (a few re-read where reads overlap).
        EXPECT_LE(walked.track.bytesRead, static_cast<int64_t>(row.file.size()) + 64);
        for (const imtk::MkvBlock& b : walked.track.blocks)
            EXPECT_LE(static_cast<uint64_t>(b.pos) + b.size, row.file.size());
    }
}

// Elements nested 100,000 deep (BlockGroups in BlockGroups) are skipped by
// size: the walk descends a fixed number of levels, whatever the file nests.
TEST(MkvBounds, DeepNestingIsSkipped) {
    constexpr int kDepth = 100000;
    const Bytes inner = El(0xA1, BlockBody(1, 0, 0, Frame(1)));
    Bytes nest;
    for (int level = kDepth; level >= 1; --level) {
        // Each level's payload: the levels inside it (9 header bytes each) and the Block.
        const Bytes header = Cat({Id(0xA0), Size(inner.size() + 9ull * static_cast<uint64_t>(level - 1))});
        nest.insert(nest.end(), header.begin(), header.end());
    }
    nest.insert(nest.end(), inner.begin(), inner.end());
    const Bytes file = File(Entry(1), Cluster(0, Cat({nest, Simple(1, 0, true, Frame(2))})));
    const Walked walked = Walk(ScratchFile("deep.mkv", file), 1);
    ASSERT_TRUE(walked.ok);
    EXPECT_EQ(walked.track.blocks.size(), 1u);  // the outer group holds no Block of its own
    EXPECT_LT(walked.track.bytesRead, 4096);
}

// Millions of tiny blocks: every one is found, each byte read about once,
// in time linear in the blocks (a few system calls per window of headers).
TEST(MkvBounds, MillionsOfTinyBlocks) {
    constexpr int kBlocks = 2000000;
    const Bytes block = Simple(1, 1, true, {0x42});
    Bytes clusterBody = Uint(0xE7, 0);
    clusterBody.reserve(block.size() * kBlocks + 16);
    for (int i = 0; i < kBlocks; ++i) clusterBody.insert(clusterBody.end(), block.begin(), block.end());
    const Bytes file = File(Entry(1), El(0x1F43B675, clusterBody));
    const std::string path = ScratchFile("tiny.mkv", file);
    const auto start = std::chrono::steady_clock::now();
    const Walked walked = Walk(path, 1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(walked.ok);
    EXPECT_EQ(walked.track.blocks.size(), static_cast<size_t>(kBlocks));
    EXPECT_LE(walked.track.bytesRead, static_cast<int64_t>(file.size() + file.size() / 16));
    // Memory: the blocks found, within the vector's doubling.
    EXPECT_LE(walked.track.blocks.capacity(), 2u * kBlocks);
    // Generous: many times what a release build takes.
    EXPECT_LT(seconds, 20.0);
    std::printf("%d tiny blocks: %.3f s, %lld bytes read of %zu\n", kBlocks, seconds,
                static_cast<long long>(walked.track.bytesRead), file.size());
}

// A Segment of 64 MiB or more has its large clusters listed, then walked
// in batches on threads: eight million empty Clusters (40 MB, after 30 MiB
// of Void written as a hole) must cost no memory in their number, and
// little time. Listing them all before walking held 16 bytes each (128 MB).
TEST(MkvBounds, MillionsOfEmptyClustersInALongSegment) {
    constexpr size_t kClusters = 8000000;
    constexpr uint64_t kVoid = uint64_t{30} << 20;
    const std::string path = ScratchDir() / "empty_clusters.mkv";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const Bytes head = Cat({Ebml(), Id(0x18538067), Size(0, 8), Info(), El(0x1654AE6B, Entry(1)), Id(0xEC),
                                Size(kVoid)});
        Bytes unknown = head;
        // The Segment's size: unknown (all ones).
        const size_t at = Ebml().size() + Id(0x18538067).size();
        unknown[at] = 0x01;
        std::fill(unknown.begin() + static_cast<long>(at) + 1, unknown.begin() + static_cast<long>(at) + 8, 0xFF);
        ASSERT_EQ(std::fwrite(unknown.data(), 1, unknown.size(), f), unknown.size());
        ASSERT_EQ(std::fseek(f, static_cast<long>(kVoid), SEEK_CUR), 0);
        const Bytes cluster = Cat({Id(0x1F43B675), Size(0, 1)});
        Bytes run;
        for (int i = 0; i < 100000; ++i) run.insert(run.end(), cluster.begin(), cluster.end());
        for (size_t i = 0; i < kClusters / 100000; ++i) ASSERT_EQ(std::fwrite(run.data(), 1, run.size(), f), run.size());
        ASSERT_EQ(std::fclose(f), 0);
    }
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    const Walked walked = Walk(path, 1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    getrusage(RUSAGE_SELF, &after);
    ASSERT_TRUE(walked.ok);
    EXPECT_TRUE(walked.track.blocks.empty());
    EXPECT_EQ(walked.track.damaged, 0);
    const long grewMiB = (after.ru_maxrss - before.ru_maxrss) / 1024;
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer's quarantine of freed memory is no measure of it.)
    EXPECT_LT(grewMiB, 32) << "MiB more at the peak";
#endif
    // Generous: many times what a release build takes.
    EXPECT_LT(seconds, 30.0);
    std::printf("%zu empty clusters: %.3f s, peak %ld MiB higher\n", kClusters, seconds, grewMiB);
}

// Damage after every Cluster: each is left by a search, and no byte is
// searched twice, so reads stay within the file and work linear in it.
TEST(MkvBounds, DamageAfterEveryCluster) {
    constexpr int kClusters = 200000;
    const Bytes unit = Cat({Cluster(0, Simple(1, 0, true, Frame(1))), Bytes{0x00, 0x81, 0x00}});
    Bytes clusters;
    clusters.reserve(unit.size() * kClusters);
    for (int i = 0; i < kClusters; ++i) clusters.insert(clusters.end(), unit.begin(), unit.end());
    const Bytes file = File(Entry(1), clusters);
    const Walked walked = Walk(ScratchFile("damage_everywhere.mkv", file), 1);
    ASSERT_TRUE(walked.ok);
    EXPECT_EQ(walked.track.blocks.size(), static_cast<size_t>(kClusters));
    EXPECT_EQ(walked.track.damaged, kClusters);
    EXPECT_LE(walked.track.bytesRead, static_cast<int64_t>(file.size() + file.size() / 8));
}

// Large frames: per block, only its few header bytes are read.
TEST(MkvBounds, HeaderBytesPerBlock) {
    Bytes children;
    constexpr int kBlocks = 200;
    for (int i = 0; i < kBlocks; ++i) children = Cat({children, Simple(1, 0, true, Bytes(3000, 1))});
    const Bytes file = File(Entry(1), Cluster(0, children));
    const Walked walked = Walk(ScratchFile("large_frames.mkv", file), 1);
    ASSERT_TRUE(walked.ok);
    ASSERT_EQ(walked.track.blocks.size(), static_cast<size_t>(kBlocks));
    // 16 bytes per block (ID, 8-byte size, track number, timestamp, flags),
    // plus the file's headers.
    EXPECT_LE(walked.track.bytesRead, kBlocks * 16 + 2048);
}

}  // namespace
