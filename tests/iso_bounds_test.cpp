// The ISO sample table reader on hostile files built here byte by byte:
// counts larger than their boxes, expansions past the sample count, sizes
// the file cannot hold, chunks and samples past its end, broken box sizes,
// deep nesting, an oversized moov, and fragments that repeat or claim
// without end. Each keeps the reader's memory and reads to what the file
// really holds, and counts as damage.
#include "iso_box_builder.h"
#include "iso_samples.h"
#include "process_io.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

using namespace isotest;

namespace {

// Bytes the process read while fn ran, less what asking costs.
long long BytesReadBy(const std::function<void()>& fn) {
    const long long a = ProcessBytesRead();
    const long long b = ProcessBytesRead();
    fn();
    const long long c = ProcessBytesRead();
    return c - b - (b - a);
}

// Runs fn where an allocation of more than 64 MiB fails, when the build
// allows such a limit. A failed allocation fails the test; it must not
// reach the test runner in the child, which would go on with other tests.
void WithBoundedMemory(const std::function<bool()>& fn) {
    const auto guarded = [&fn] {
        try {
            return fn();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return false;
        }
    };
    if (kAddressLimitWorks)
        EXPECT_TRUE(RunWithAddressHeadroom(size_t{64} << 20, guarded));
    else
        EXPECT_TRUE(guarded());
}

// Expected sample counts: exact, or at most one per byte of the file.
constexpr size_t kFileBound = SIZE_MAX;
bool SampleCountIs(size_t count, size_t expected, size_t fileSize) {
    return expected == kFileBound ? count <= fileSize : count == expected;
}

struct TableCase {
    const char* name;
    std::function<void(Tables*)> change;
    size_t samples;  // what the reader keeps
    bool damaged;
};

constexpr uint64_t kHuge = 0xFFFFFFFF;

const TableCase kTableCases[] = {
    {"untouched", [](Tables*) {}, 4, false},
    // Counts past their box's entries.
    {"stsz_count", [](Tables* t) { t->stsz = FullBox("stsz", 0, 0, U32s({0, kHuge, 10, 20, 30, 40})); }, 4, true},
    {"stz2_count",
     [](Tables* t) { t->stsz = FullBox("stz2", 0, 0, Cat({Be(8, 4), U32s({kHuge}), Bytes{10, 20, 30, 40}})); }, 4,
     true},
    {"stco_count", [](Tables* t) { t->stco = FullBox("stco", 0, 0, U32s({kHuge, 28, 58})); }, 4, true},
    {"co64_count", [](Tables* t) { t->stco = FullBox("co64", 0, 0, Cat({U32s({kHuge}), Be(28, 8), Be(58, 8)})); }, 4,
     true},
    {"stsc_count", [](Tables* t) { t->stsc = FullBox("stsc", 0, 0, U32s({kHuge, 1, 2, 1})); }, 4, true},
    {"stts_count", [](Tables* t) { t->stts = FullBox("stts", 0, 0, U32s({kHuge, 4, 100})); }, 4, true},
    {"ctts_count", [](Tables* t) { t->ctts = FullBox("ctts", 0, 0, U32s({kHuge, 4, 200})); }, 4, true},
    {"stss_count", [](Tables* t) { t->stss = FullBox("stss", 0, 0, U32s({kHuge, 1, 3})); }, 4, true},
    {"elst_count",
     [](Tables* t) { t->edts = Box("edts", FullBox("elst", 0, 0, U32s({kHuge, 100, 0, 0x10000}))); }, 4, true},
    // Expansions past the sample count.
    {"stsc_samples_per_chunk", [](Tables* t) { t->stsc = FullBox("stsc", 0, 0, U32s({1, 1, kHuge, 1})); }, 4,
     false},
    {"stts_sample_count", [](Tables* t) { t->stts = FullBox("stts", 0, 0, U32s({1, kHuge, 100})); }, 4, false},
    {"ctts_sample_count", [](Tables* t) { t->ctts = FullBox("ctts", 0, 0, U32s({1, kHuge, 1})); }, 4, false},
    // Fixed sizes the file cannot hold: one byte each, as many as fit.
    {"stsz_fixed_count",
     [](Tables* t) {
         t->stsz = FullBox("stsz", 0, 0, U32s({1, kHuge}));
         t->stsc = FullBox("stsc", 0, 0, U32s({1, 1, kHuge, 1}));
         t->stco = FullBox("stco", 0, 0, U32s({1, 28}));
     },
     kFileBound, true},
    {"stsz_fixed_size", [](Tables* t) { t->stsz = FullBox("stsz", 0, 0, U32s({kHuge, kHuge})); }, 0, true},
    // Chunks and samples past the end.
    {"stco_past_end", [](Tables* t) { t->stco = FullBox("stco", 0, 0, U32s({2, 28, 0xFFFFFFF0})); }, 2, true},
    {"co64_past_end",
     [](Tables* t) { t->stco = FullBox("co64", 0, 0, Cat({U32s({2}), Be(~0ull, 8), Be(INT64_MAX, 8)})); }, 0, true},
    {"sample_past_end", [](Tables* t) { t->stsz = FullBox("stsz", 0, 0, U32s({0, 4, 10, 20, kHuge, 40})); }, 2,
     true},
    {"stsc_first_chunk_zero_and_backwards",
     [](Tables* t) { t->stsc = FullBox("stsc", 0, 0, U32s({3, 0, 5, 1, 1, 2, 1, 1, 7, 1})); }, 4, true},
    // Broken box sizes end the walk of their parent.
    {"child_smaller_than_header", [](Tables* t) { t->stsz = Cat({Be(4, 4), Bytes{'f', 'r', 'e', 'e'}, t->stsz}); },
     0, true},
    {"child_past_parent", [](Tables* t) { t->stss = Cat({Be(1000, 4), Bytes{'s', 't', 's', 's'}}); }, 4, true},
};

TEST(IsoBounds, TablesHoldWhatTheirBoxesHold) {
    for (const TableCase& c : kTableCases) {
        SCOPED_TRACE(c.name);
        Tables t;
        c.change(&t);
        const Bytes file = Movie(t);
        const std::string path = ScratchFile(std::string(c.name) + ".mp4", file);
        WithBoundedMemory([&] {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            imtk::IsoTrack track;
            bool ok = false;
            const long long read =
                BytesReadBy([&] { ok = imtk::ReadIsoTrack(fd, static_cast<int64_t>(file.size()), 1, &track); });
            close(fd);
            bool good = ok;
            // The moov and at most 16 bytes of each other top-level box
            // (ftyp, mdat).
            const size_t moovSize = file.size() - Ftyp().size() - 108;
            good &= read <= static_cast<long long>(moovSize + 2 * 16);
            good &= SampleCountIs(track.samples.size(), c.samples, file.size());
            good &= (track.damaged > 0) == c.damaged;
            for (const imtk::IsoSample& s : track.samples)
                good &= s.pos >= 0 && s.pos <= static_cast<int64_t>(file.size()) &&
                        s.size <= file.size() - static_cast<size_t>(s.pos);
            if (!good)
                std::fprintf(stderr, "%s: ok %d, %zu samples, %d damaged, %lld bytes read\n", c.name, ok,
                             track.samples.size(), track.damaged, read);
            return good;
        });
    }
}

// Counts and times survive the cuts: a cut chunk's samples still take
// their place in stts, ctts and stss.
TEST(IsoBounds, CutChunkKeepsLaterSamplesTimed) {
    Tables t;
    t.stco = FullBox("stco", 0, 0, U32s({2, 0xFFFFFFF0, 28}));
    t.stsz = FullBox("stsz", 0, 0, U32s({0, 4, 10, 20, 10, 20}));
    const Read r = ReadTrack("cut_chunk.mp4", Movie(t));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.track.damaged, 1);
    ASSERT_EQ(r.track.samples.size(), 2u);
    EXPECT_EQ(r.track.samples[0].pos, 28);
    EXPECT_EQ(r.track.samples[0].dts, 200);
    EXPECT_EQ(r.track.samples[0].pts, 400);
    EXPECT_TRUE(r.track.samples[0].key);
    EXPECT_FALSE(r.track.samples[1].key);
}

struct FileCase {
    const char* name;
    Bytes file;
    bool ok;
    size_t samples;
    bool damaged;
};

TEST(IsoBounds, BrokenTopLevelAndDeepBoxes) {
    const Bytes moov = Box("moov", Cat({Mvhd(1000), Trak(1, {}, Tables().Stbl())}));
    Bytes deep = Box("stbl", Tables().Stbl());
    for (int i = 0; i < 2000; ++i) deep = Box(i % 2 ? "trak" : "stbl", deep);
    const FileCase cases[] = {
        {"moov_after_short_largesize", Cat({Ftyp(), Be(1, 4), Bytes{'f', 'r', 'e', 'e'}, Be(8, 8), moov}), false, 0,
         true},
        {"moov_past_end", Cat({Ftyp(), Be(moov.size() + 1, 4), Bytes(moov.begin() + 4, moov.end())}), false, 0, true},
        {"size_zero_mdat_last", Cat({Ftyp(), Box("mdat", Bytes(100, 0)), moov, Be(0, 4), Bytes{'m', 'd', 'a', 't'}}),
         true, 4, false},
        {"trak_smaller_than_header", Cat({Ftyp(), Box("moov", Cat({Be(7, 4), Bytes{'t', 'r', 'a', 'k'}}))}), false, 0,
         true},
        {"deep_nesting", Cat({Ftyp(), Box("moov", Cat({Mvhd(1000), Box("trak", Cat({Tkhd(1), deep}))}))}), true, 0,
         false},
        {"no_moov", Cat({Ftyp(), Box("mdat", Bytes(100, 0))}), false, 0, false},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = ReadTrack(std::string(c.name) + ".mp4", c.file);
        ASSERT_EQ(r.ok, c.ok);
        if (!r.ok) continue;
        EXPECT_EQ(r.track.damaged > 0, c.damaged);
        EXPECT_EQ(r.track.samples.size(), c.samples);
    }
}

// A sparse file: a moov header claiming 257 MiB, all of it inside the file.
TEST(IsoBounds, MoovLargerThan256MiBIsRefused) {
    const int64_t moovSize = (int64_t{257} << 20);
    const Bytes head = Cat({Ftyp(), Be(static_cast<uint64_t>(moovSize), 4), Bytes{'m', 'o', 'o', 'v'},
                            Box("mvhd", Bytes(100, 0))});
    const std::string path = ScratchFile("huge_moov.mp4", head);
    ASSERT_EQ(truncate(path.c_str(), 20 + moovSize + 8), 0);
    WithBoundedMemory([&] {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        imtk::IsoTrack track;
        bool ok = true;
        const long long read = BytesReadBy([&] { ok = imtk::ReadIsoTrack(fd, 20 + moovSize + 8, 1, &track); });
        close(fd);
        if (ok || read > 64) std::fprintf(stderr, "ok %d, %lld bytes read\n", ok, read);
        return !ok && read <= 64;
    });
}

// The fragmented movie the fragment cases add moofs to: track 1, trex
// defaults of 10 ticks and non-sync.
Bytes FragmentedMoov() {
    return Box("moov", Cat({Mvhd(1000), Trak(1, {}, {}),
                            Box("mvex", FullBox("trex", 0, 0, U32s({1, 1, 10, 0, 0x10000})))}));
}
// A moof of one traf for track 1 (default-base-is-moof), its trun given.
Bytes Moof(const Bytes& trun, uint32_t tfhdFlags = 0x020000, const Bytes& tfhdFields = {}) {
    return Box("moof", Box("traf", Cat({FullBox("tfhd", 0, tfhdFlags, Cat({U32s({1}), tfhdFields})), trun})));
}

// Many top-level boxes, each moof with one 4-byte sample in the mdat after
// it, then a large mdat of which only the header is read: the reads are
// the moov, the moofs, and at most 16 bytes of each top-level box.
TEST(IsoBounds, FragmentWalkReadsMoofsAndHeadersOnly) {
    const int kMoofs = 3000;
    Bytes file = Cat({Ftyp(), FragmentedMoov()});
    // The sample starts after the moof and the mdat's header.
    const size_t moofSize = Moof(FullBox("trun", 0, 0x201, U32s({1, 0, 4}))).size();
    const Bytes moof = Moof(FullBox("trun", 0, 0x201, U32s({1, static_cast<uint32_t>(moofSize + 8), 4})));
    const Bytes group = Cat({Box("free", Bytes()), moof, Box("mdat", Bytes(4, 1))});
    for (int i = 0; i < kMoofs; ++i) file.insert(file.end(), group.begin(), group.end());
    const size_t moofBytes = moofSize * kMoofs;
    const int64_t tail = int64_t{1} << 30;
    const Bytes tailHeader = Cat({Be(1, 4), Bytes{'m', 'd', 'a', 't'}, Be(static_cast<uint64_t>(tail), 8)});
    file.insert(file.end(), tailHeader.begin(), tailHeader.end());
    const std::string path = ScratchFile("many_moofs.mp4", file);
    const int64_t size = static_cast<int64_t>(file.size()) - 16 + tail;
    ASSERT_EQ(truncate(path.c_str(), size), 0);

    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    imtk::IsoTrack track;
    bool ok = false;
    const long long read = BytesReadBy([&] { ok = imtk::ReadIsoTrack(fd, size, 1, &track); });
    ASSERT_TRUE(ok);
    close(fd);
    const long long boxes = 2 + 3LL * kMoofs + 1;
    EXPECT_LE(read, static_cast<long long>(FragmentedMoov().size() + moofBytes) + 16 * boxes);
    EXPECT_EQ(track.damaged, 0);
    ASSERT_EQ(track.samples.size(), static_cast<size_t>(kMoofs));
    EXPECT_EQ(track.samples.back().dts, 10 * (kMoofs - 1));
}

struct RunCase {
    const char* name;
    Bytes moofs;  // after the moov
    size_t samples;
};

// Runs that claim more samples than they hold, again and again.
TEST(IsoBounds, FragmentRunsHoldWhatTheFileHolds) {
    // No per-sample fields, default size 1 (tfhd): 2^32 - 1 samples each.
    Bytes repeated;
    const Bytes claim = Moof(FullBox("trun", 0, 0, U32s({kHuge})), 0x020010, U32s({1}));
    for (int i = 0; i < 1000; ++i) repeated.insert(repeated.end(), claim.begin(), claim.end());
    const RunCase cases[] = {
        {"default_size_repeated", repeated, kFileBound},
        {"default_size_zero", Moof(FullBox("trun", 0, 0, U32s({kHuge}))), 0},
        {"sizes_past_box", Moof(FullBox("trun", 0, 0x200, U32s({kHuge, 1, 1, 1}))), 3},
        {"data_offset_negative", Moof(FullBox("trun", 0, 0x201, U32s({1, 0x80000000, 4}))), 0},
        {"base_past_end", Moof(FullBox("trun", 0, 0x200, U32s({1, 4})), 0x1, Be(~0ull, 8)), 0},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = Cat({Ftyp(), FragmentedMoov(), c.moofs});
        const std::string path = ScratchFile(std::string(c.name) + ".mp4", file);
        WithBoundedMemory([&] {
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            imtk::IsoTrack track;
            const bool ok = imtk::ReadIsoTrack(fd, static_cast<int64_t>(file.size()), 1, &track);
            close(fd);
            const bool good =
                ok && track.damaged > 0 && SampleCountIs(track.samples.size(), c.samples, file.size());
            if (!good)
                std::fprintf(stderr, "%s: ok %d, %zu samples, %d damaged\n", c.name, ok, track.samples.size(),
                             track.damaged);
            return good;
        });
    }
}

}  // namespace
