// Bounded work and memory on any input: a small file must not make the reader
// hold memory, read bytes or feed chunks out of proportion to the file. Each
// row is one fixture written by tests/fixtures/bounds_fixtures.py and one
// bound, measured in a forked child so that the figures are this file's
// alone: heap from the allocator's statistics, bytes read from rchar of
// /proc/self/io, decoder work from imFileChunksDecoded. The TSCC row checks
// that a chunk without a picture costs no more than holding the frame before.
#include "guarded_buffer.h"
#include "huge_arrays.h"
#include "process_io.h"
#include "reader_util.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// Exported by every sanitizer runtime; GCC ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

constexpr long long kMiB = 1 << 20;

std::string FixtureDir() {
    const char* dir = std::getenv("FRAMORA_BOUNDS");
    return dir ? dir : "bounds";
}

// Memory in use: the heap, and the index's long arrays, which are mapped
// apart (huge_arrays.h). AddressSanitizer's allocator replaces malloc's
// arenas, so mallinfo2 sees nothing there: its own statistics stand in.
long long HeapInUse() {
    const long long arrays = static_cast<long long>(HugeArrayBytes());
#if defined(__SANITIZE_ADDRESS__)
    return arrays + static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    return arrays + static_cast<long long>(m.uordblks + m.hblkhd);  // large blocks are mapped apart
#endif
}

long long FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string Fail(const std::string& what, long long got, long long bound) {
    return what + ": " + std::to_string(got) + " > bound " + std::to_string(bound);
}

enum class Measure { HeldMemory, BytesRead, ChunksFed, HoldsPrevious };

struct Row {
    const char* name;
    const char* file;
    Measure measure;
    int frames;  // expected frame count
    const char* why;
};

// frames: entries that overlap another or point inside one are no frames of
// their own, so the overlap files hold one frame whatever their index says.
// Neither is an entry at a chunk whose header is not the stream's, where the
// header is read at open (key entries); other entries' chunks are not read
// at open, so such a one stays a frame that gives no picture.
const Row kRows[] = {
    {"param_switch_100k", "param_switch.avi", Measure::HeldMemory, 100000,
     "100,000 key entries alternating between two chunks whose PPS differ in one flag"},
    {"overlap_keys", "overlap_keys.avi", Measure::BytesRead, 1,
     "1,000 key entries alternating between a 1 MiB chunk and 2 bytes into it"},
    {"overlap_nonkeys", "overlap_nonkeys.avi", Measure::BytesRead, 1,
     "the same, only the first entry a key"},
    {"foreign_header_keys", "foreign_keys.avi", Measure::BytesRead, 1,
     "key entries alternating between the video chunk and an audio '01wb' chunk"},
    {"foreign_header_nonkeys", "foreign_nonkeys.avi", Measure::BytesRead, 2,
     "the same, only the first entry a key"},
    {"damaged_group_300", "group300_damaged.avi", Measure::ChunksFed, 300,
     "one group of 300 frames with B-frames, every 10th chunk giving no picture"},
    {"long_group_20k", "group20k.avi", Measure::ChunksFed, 20000, "one group of 20,000 frames"},
    // FFmpeg's TSCC decoder takes a chunk that does not inflate as "nothing
    // changed": no picture and no error, so the frame is the one before it.
    {"tscc_unchanged", "tscc_unchanged.avi", Measure::HoldsPrevious, 40,
     "TSCC, every third chunk the 2-byte 'unchanged' chunk"},
};

class ReaderBounds : public ::testing::TestWithParam<Row> {};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// Appends a failure to the others, so that one fault does not hide another.
void Add(std::string& why, const std::string& more) {
    if (more.empty()) return;
    if (!why.empty()) why += "; ";
    why += more;
}

std::string CheckCount(imFile* f, int expected) {
    int count = -1;
    imFileGetInfo(f, nullptr, nullptr, &count);
    if (count != expected)
        return "frame count " + std::to_string(count) + ", expected " + std::to_string(expected);
    return "";
}

// Heap held by the open file: at most 64 bytes an index entry and 16 MiB for
// the decoder and the libraries. The frames still decode afterwards.
std::string HeldMemory(const std::string& path, const Row& row) {
    const long long before = HeapInUse();
    int err = -1;
    FileHandle f = OpenFile(path, &err);
    const long long held = HeapInUse() - before;
    if (!f) return "open failed: " + std::to_string(err);
    const long long bound = 64LL * row.frames + 16 * kMiB;
    std::string why = CheckCount(f.get(), row.frames);
    if (held > bound) Add(why, Fail("heap held by the open file", held, bound));
    for (int i : {0, 1, 2, row.frames - 1}) {
        int w, h, mode, type;
        int code = imFileReadImageInfo(f.get(), i, &w, &h, &mode, &type);
        // Frames land right before an inaccessible page: libswscale's
        // writes are not instrumented.
        fuzz::GuardedBuffer px(code == 0 ? static_cast<size_t>(w) * h * 3 : 0);
        if (code == 0) code = imFileReadImageData(f.get(), px.data(), 0, IM_PACKED);
        if (code != 0) {
            Add(why, "frame " + std::to_string(i) + ": code " + std::to_string(code));
            break;
        }
    }
    return why;
}

// Bytes read at open, and at the first read (of frame 0, which starts the
// group): each at most the file once and 16 MiB. The 0xFF chunk holds no
// picture, so that read may fail; it must not read without end on the way.
std::string BytesReadAtOpenAndFirstRead(const std::string& path, const Row& row) {
    const long long bound = FileSize(path) + 16 * kMiB;
    const long long before = ProcessBytesRead();
    int err = -1;
    FileHandle f = OpenFile(path, &err);
    const long long atOpen = ProcessBytesRead() - before;
    if (!f) return "open failed: " + std::to_string(err);
    std::string why;
    if (atOpen > bound) Add(why, Fail("bytes read at open", atOpen, bound));
    Add(why, CheckCount(f.get(), row.frames));
    const long long beforeRead = ProcessBytesRead();
    int w, h, mode, type;
    const int code = imFileReadImageInfo(f.get(), 0, &w, &h, &mode, &type);
    const long long atRead = ProcessBytesRead() - beforeRead;
    if (atRead > bound) Add(why, Fail("bytes read by the first read (code " + std::to_string(code) + ")", atRead, bound));
    return why;
}

// Every frame read in order: each chunk fed to the decoder at most twice, and
// a few more for its reorder delay. The loop stops as soon as the budget is
// spent, so a reader that re-decodes the group fails in seconds, not hours.
// Frames after a damaged chunk may lack a picture (code 2); most must not.
std::string ChunksFed(const std::string& path, const Row& row) {
    int err = -1;
    FileHandle f = OpenFile(path, &err);
    if (!f) return "open failed: " + std::to_string(err);
    if (std::string why = CheckCount(f.get(), row.frames); !why.empty()) return why;
    const long long budget = 2LL * row.frames + 16;
    int pictures = 0;
    for (int i = 0; i < row.frames; ++i) {
        int w, h, mode, type;
        const int code = imFileReadImageInfo(f.get(), i, &w, &h, &mode, &type);
        if (code == 0) {
            fuzz::GuardedBuffer px(static_cast<size_t>(w) * h * 3);
            if (imFileReadImageData(f.get(), px.data(), 0, IM_PACKED) != 0) return "frame " + std::to_string(i) + " data";
            ++pictures;
        } else if (code != IM_ERR_ACCESS) {
            return "frame " + std::to_string(i) + ": code " + std::to_string(code);
        }
        const long long fed = imFileChunksDecoded(f.get());
        if (fed > budget)
            return Fail("chunks fed by the time frame " + std::to_string(i) + " of " + std::to_string(row.frames) +
                            " was read",
                        fed, budget);
    }
    if (pictures < row.frames / 2)
        return "only " + std::to_string(pictures) + " of " + std::to_string(row.frames) + " frames gave a picture";
    return "";
}

// Every frame equals the reference (FFmpeg's decode in order, a frame without
// a picture holding the one before), read in order, backwards and shuffled:
// a frame without a picture shows the previous one, whatever was read before.
std::string HoldsPrevious(const std::string& path, const Row& row) {
    const std::string refPath = path.substr(0, path.size() - 4) + ".rgb";
    const std::vector<unsigned char> ref = ReadFile(refPath);
    if (ref.empty() || ref.size() % row.frames) return refPath + ": no reference";
    const size_t frameBytes = ref.size() / row.frames;
    int err = -1;
    FileHandle f = OpenFile(path, &err);
    if (!f) return "open failed: " + std::to_string(err);
    if (std::string why = CheckCount(f.get(), row.frames); !why.empty()) return why;
    std::vector<int> sequential(row.frames), backward, shuffled;
    for (int i = 0; i < row.frames; ++i) sequential[i] = i;
    backward.assign(sequential.rbegin(), sequential.rend());
    shuffled = sequential;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    const std::pair<const char*, const std::vector<int>*> orders[] = {
        {"sequential", &sequential}, {"backward", &backward}, {"shuffled", &shuffled}};
    for (const auto& order : orders) {
        for (int i : *order.second) {
            const std::string where = std::string(order.first) + " frame " + std::to_string(i);
            int w, h, mode, type;
            if (const int code = imFileReadImageInfo(f.get(), i, &w, &h, &mode, &type))
                return where + ": code " + std::to_string(code);
            if (static_cast<size_t>(w) * h * 3 != frameBytes) return where + ": size differs from the reference";
            fuzz::GuardedBuffer px(frameBytes);
            // Top row first, as the reference holds it.
            if (const int code = imFileReadImageData(f.get(), px.data(), 0, IM_PACKED | IM_TOPDOWN))
                return where + " data: code " + std::to_string(code);
            if (!std::equal(px.data(), px.data() + frameBytes, ref.begin() + frameBytes * i))
                return where + ": pixels differ";
        }
    }
    return "";
}

TEST_P(ReaderBounds, StaysWithinItsBound) {
    const Row& row = GetParam();
    SCOPED_TRACE(row.why);
    imFormatAVI();
    const std::string path = FixtureDir() + "/" + row.file;
    ASSERT_GT(FileSize(path), 0) << path << " missing: tests/fixtures/bounds_fixtures.py all makes it";
    switch (row.measure) {
        case Measure::HeldMemory:
            EXPECT_CLEAN_IN_CHILD(HeldMemory(path, row));
            break;
        case Measure::BytesRead:
            EXPECT_CLEAN_IN_CHILD(BytesReadAtOpenAndFirstRead(path, row));
            break;
        case Measure::ChunksFed:
            EXPECT_CLEAN_IN_CHILD(ChunksFed(path, row));
            break;
        case Measure::HoldsPrevious:
            EXPECT_CLEAN_IN_CHILD(HoldsPrevious(path, row));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ReaderBounds, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
