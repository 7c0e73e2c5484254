// The toolkit layer over the fixture corpus: every frame against the ffmpeg
// tool's decode, random access against sequential decoding, and the codes
// for inputs it must refuse.
#include "corpus_util.h"
#include "imfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

namespace {

// Opens a corpus file with frame 0 read: its size and colour mode. A null
// handle when the open or the read fails.
FileHandle OpenAtFirstFrame(const CorpusEntry& e, int* width, int* height, int* mode) {
    int err = 0, type = 0;
    FileHandle file = OpenFile(e.file, &err);
    if (file && imFileReadImageInfo(file.get(), 0, width, height, mode, &type) != IM_ERR_NONE) file.reset();
    return file;
}

class Toolkit : public ::testing::Test {
protected:
    static void SetUpTestSuite() { imFormatAVI(); }
};

// Reads frame i as the viewer does: bottom-up RGB, palettes expanded.
int ReadRgb(imFile* f, int i, std::vector<unsigned char>* out, int* mode = nullptr) {
    int w = 0, h = 0, m = 0, t = -1;
    int code = imFileReadImageInfo(f, i, &w, &h, &m, &t);
    if (code) return code;
    EXPECT_EQ(t, 0);
    out->assign(static_cast<size_t>(w) * h * 3 + 16, 0xCD);
    code = imFileReadImageData(f, out->data(), 0, IM_PACKED);
    if (code) return code;
    const int space = imColorModeSpace(m);
    if (space == IM_MAP || space == IM_GRAY || space == IM_BINARY) {
        uint32_t pal[256];
        int count = 0;
        imFileGetPalette(f, pal, &count);
        imConvertMapToRGB(out->data(), w * h, 3, 1, pal, count);
    }
    // Nothing past the frame is touched.
    for (size_t k = static_cast<size_t>(w) * h * 3; k < out->size(); ++k) EXPECT_EQ((*out)[k], 0xCD);
    out->resize(static_cast<size_t>(w) * h * 3);
    if (mode) *mode = m;
    return 0;
}

// The corpus make_corpus.sh writes lists over 40 files: a loop over fewer
// (an empty or cut manifest) would pass without testing anything.
constexpr size_t kMinCorpusFiles = 40;

std::vector<CorpusEntry> Corpus() {
    std::vector<CorpusEntry> corpus = ReadCorpus();
    EXPECT_GE(corpus.size(), kMinCorpusFiles) << "corpus manifest in " << CorpusDir();
    return corpus;
}

TEST_F(Toolkit, CorpusIsThere) { ASSERT_GE(ReadCorpus().size(), kMinCorpusFiles) << "no corpus in " << CorpusDir(); }

TEST_F(Toolkit, EveryFrameMatchesTheReferenceDecode) {
    for (const CorpusEntry& e : Corpus()) {
        SCOPED_TRACE(e.name);
        int err = -1;
        FileHandle file = OpenFile(e.file, &err);
        imFile* f = file.get();
        ASSERT_EQ(err, 0);
        ASSERT_NE(f, nullptr);
        char format[10], compression[14];
        int count = 0;
        imFileGetInfo(f, format, compression, &count);
        EXPECT_STREQ(format, "AVI");
        EXPECT_EQ(compression, e.compression);
        EXPECT_EQ(count, e.frames);

        const std::vector<unsigned char> ref = ReadFile(e.reference);
        const size_t frameBytes = static_cast<size_t>(e.width) * e.height * 3;
        ASSERT_EQ(ref.size(), frameBytes * e.frames);
        std::vector<unsigned char> px;
        for (int i = 0; i < std::min(count, e.frames); ++i) {
            int mode = 0;
            ASSERT_EQ(ReadRgb(f, i, &px, &mode), 0) << "frame " << i;
            if (i == 0) {
                EXPECT_EQ(mode, e.colorMode) << std::hex << mode;
            }
            ASSERT_EQ(px.size(), frameBytes);
            if (e.Concealed(i)) continue;
            EXPECT_LE(MaxDiff(px.data(), ref.data() + frameBytes * i, frameBytes), e.tolerance) << "frame " << i;
        }
        // One past the end is refused.
        int w, h, m, t;
        EXPECT_EQ(imFileReadImageInfo(f, count, &w, &h, &m, &t), IM_ERR_DATA);
        EXPECT_EQ(imFileReadImageInfo(f, -1, &w, &h, &m, &t), IM_ERR_DATA);
    }
}

TEST_F(Toolkit, RandomAccessEqualsSequentialDecode) {
    for (const CorpusEntry& e : Corpus()) {
        SCOPED_TRACE(e.name);
        int err = -1;
        FileHandle file = OpenFile(e.file, &err);
        imFile* f = file.get();
        ASSERT_NE(f, nullptr);
        int count = 0;
        imFileGetInfo(f, nullptr, nullptr, &count);
        std::vector<std::vector<unsigned char>> sequential(count);
        for (int i = 0; i < count; ++i) ASSERT_EQ(ReadRgb(f, i, &sequential[i]), 0);

        std::vector<int> order(count);
        for (int i = 0; i < count; ++i) order[i] = i;
        std::vector<std::pair<const char*, std::vector<int>>> orders;
        std::vector<int> backward(order.rbegin(), order.rend());
        std::vector<int> shuffled = order;
        std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(1234));
        orders.push_back({"backward", backward});
        orders.push_back({"shuffled", shuffled});
        for (const auto& o : orders) {
            std::vector<unsigned char> px;
            for (int i : o.second) {
                ASSERT_EQ(ReadRgb(f, i, &px), 0) << o.first << " frame " << i;
                if (!e.Concealed(i)) {
                    EXPECT_TRUE(px == sequential[i]) << o.first << " frame " << i;
                }
            }
        }
    }
}

TEST_F(Toolkit, RefusedInputsGiveTheirCodes) {
    const std::vector<BadEntry> bad = ReadBadInputs();
    ASSERT_FALSE(bad.empty());
    for (const BadEntry& b : bad) {
        SCOPED_TRACE(b.name);
        int err = -1;
        FileHandle file = OpenFile(b.path, &err);
        imFile* f = file.get();
        EXPECT_EQ(err, b.openError);
        if (b.openError != 0) {
            EXPECT_EQ(f, nullptr);
            continue;
        }
        ASSERT_NE(f, nullptr);
        int w, h, m, t;
        EXPECT_EQ(imFileReadImageInfo(f, 0, &w, &h, &m, &t), b.infoError);
    }
}

TEST_F(Toolkit, LayoutsOnRequest) {
    // 32-bit and top-down files: -1 gives the file's own layout, the packed
    // request gives three bytes bottom row first.
    int tested = 0;
    for (const CorpusEntry& e : Corpus()) {
        if (!(e.colorMode & (IM_ALPHA | IM_TOPDOWN)) || imColorModeSpace(e.colorMode) != IM_RGB) continue;
        ++tested;
        SCOPED_TRACE(e.name);
        int w, h, m;
        FileHandle file = OpenAtFirstFrame(e, &w, &h, &m);
        imFile* f = file.get();
        ASSERT_NE(f, nullptr);
        const int bpp = (m & IM_ALPHA) ? 4 : 3;
        std::vector<unsigned char> own(static_cast<size_t>(w) * h * bpp), packed(static_cast<size_t>(w) * h * 3);
        ASSERT_EQ(imFileReadImageData(f, own.data(), 0, -1), 0);
        ASSERT_EQ(imFileReadImageData(f, packed.data(), 0, IM_PACKED), 0);
        for (int y = 0; y < h; ++y) {
            const int ownRow = (m & IM_TOPDOWN) ? h - 1 - y : y;
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(own[(static_cast<size_t>(ownRow) * w + x) * bpp + c],
                              packed[(static_cast<size_t>(y) * w + x) * 3 + c]);
        }
    }
    // The corpus holds 32-bit and top-down files: some must have been tested.
    EXPECT_GE(tested, 2);
}

TEST(ToolkitNames, ColourSpacesAndMapExpansion) {
    const char* names[] = {"RGB", "Map", "Gray", "Binary", "CMYK", "Y'CbCr", "CIE L*a*b*", "CIE L*u*v*", "CIE XYZ"};
    for (int i = 0; i < 9; ++i) EXPECT_STREQ(imColorModeSpaceName(i | IM_PACKED | IM_ALPHA), names[i]);

    // In place from the last pixel: indices 2, 0, 1 become three RGB triples.
    unsigned char buf[9] = {2, 0, 1, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    const uint32_t pal[3] = {0x102030, 0x405060, 0x708090};
    imConvertMapToRGB(buf, 3, 3, 1, pal, 3);
    const unsigned char want[9] = {0x70, 0x80, 0x90, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    EXPECT_EQ(0, std::memcmp(buf, want, 9));
}

}  // namespace

// Reading a file in runs, each from the key frame its frames name, through
// single-threaded handles taking the runs out of order, gives what one
// handle reading forwards gives.
TEST_F(Toolkit, RunsFromKeyFramesReadAsSequentialDecode) {
    for (const CorpusEntry& e : Corpus()) {
        SCOPED_TRACE(e.name);
        int err = -1;
        FileHandle file = OpenFile(e.file, &err), single = OpenFile(e.file, &err);
        imFile* f = file.get();
        imFile* s = single.get();
        ASSERT_NE(f, nullptr);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(imFileSetDecodeThreads(s, 1), 0);
        int count = 0;
        imFileGetInfo(f, nullptr, nullptr, &count);
        std::vector<std::vector<unsigned char>> sequential(count);
        for (int i = 0; i < count; ++i) ASSERT_EQ(ReadRgb(f, i, &sequential[i]), 0);

        std::vector<std::pair<int, int>> runs;  // first and last frame
        for (int i = 0; i < count; ++i) {
            const int key = imFileGetKeyFrame(f, i);
            ASSERT_GE(key, 0) << "frame " << i;
            ASSERT_LE(key, i) << "frame " << i;
            if (runs.empty() || key != runs.back().first) {
                ASSERT_TRUE(runs.empty() || key > runs.back().first) << "frame " << i;
                runs.push_back({key, i});
            }
            runs.back().second = i;
        }
        EXPECT_EQ(runs.front().first, 0);
        std::reverse(runs.begin(), runs.end());
        std::vector<unsigned char> px;
        for (const auto& run : runs)
            for (int i = run.first; i <= run.second; ++i) {
                ASSERT_EQ(ReadRgb(s, i, &px), 0) << "frame " << i;
                if (!e.Concealed(i)) {
                    EXPECT_TRUE(px == sequential[i]) << "frame " << i;
                }
            }
        // The index's keys: a closed group every 10 frames; every frame of
        // an uncompressed stream.
        if (e.name == "h264_closed") {
            EXPECT_EQ(runs.size(), 3u);
        }
        if (e.compression == "NONE") {
            EXPECT_EQ(runs.size(), static_cast<size_t>(count));
        }
        EXPECT_EQ(imFileGetKeyFrame(f, count), -1);
        EXPECT_EQ(imFileGetKeyFrame(f, -1), -1);
    }
}

// IM_BGR swaps the outer samples of RGB frames, with and without alpha and
// in either row order; palette frames still give indices.
TEST_F(Toolkit, BgrOrderSwapsRedAndBlue) {
    for (const CorpusEntry& e : Corpus()) {
        SCOPED_TRACE(e.name);
        int w, h, m;
        FileHandle file = OpenAtFirstFrame(e, &w, &h, &m);
        imFile* f = file.get();
        ASSERT_NE(f, nullptr);
        const bool rgb = imColorModeSpace(m) == IM_RGB;
        for (int flags : {int{IM_PACKED}, IM_PACKED | IM_TOPDOWN, IM_PACKED | IM_ALPHA}) {
            const int bpp = rgb ? ((flags & IM_ALPHA) && (m & IM_ALPHA) ? 4 : 3) : 1;
            std::vector<unsigned char> plain(static_cast<size_t>(w) * h * bpp), bgr(plain.size());
            ASSERT_EQ(imFileReadImageData(f, plain.data(), 0, flags), 0);
            ASSERT_EQ(imFileReadImageData(f, bgr.data(), 0, flags | IM_BGR), 0);
            if (rgb)
                for (size_t i = 0; i < plain.size(); i += bpp) std::swap(plain[i], plain[i + 2]);
            EXPECT_TRUE(plain == bgr) << "flags " << std::hex << flags;
        }
    }
}

TEST_F(Toolkit, DecodeThreadsRefuseNegativeCounts) {
    const std::vector<CorpusEntry> corpus = ReadCorpus();
    ASSERT_FALSE(corpus.empty());
    int err = -1;
    FileHandle file = OpenFile(corpus.front().file, &err);
    ASSERT_NE(file.get(), nullptr);
    EXPECT_EQ(imFileSetDecodeThreads(file.get(), -1), IM_ERR_DATA);
    EXPECT_EQ(imFileSetDecodeThreads(file.get(), 1000), 0);
    std::vector<unsigned char> px;
    EXPECT_EQ(ReadRgb(file.get(), 0, &px), 0);
}

// AVI gives no presentation times: frame i is shown at i over the rate.
// Out of range, and without somewhere to put the time, is an error.
TEST_F(Toolkit, FrameTimesOfAnAviFileComeFromItsRate) {
    const std::vector<CorpusEntry> corpus = ReadCorpus();
    ASSERT_FALSE(corpus.empty());
    int err = -1;
    FileHandle file = OpenFile(corpus.front().file, &err);
    ASSERT_NE(file.get(), nullptr);
    imStreamInfo info;
    ASSERT_EQ(imFileGetStreamInfo(file.get(), &info), IM_ERR_NONE);
    ASSERT_GT(info.rate_num, 0);
    int count = 0;
    imFileGetInfo(file.get(), nullptr, nullptr, &count);
    double seconds = -1;
    for (int i : {0, 1, count - 1}) {
        EXPECT_EQ(imFileGetFrameTime(file.get(), i, &seconds), IM_ERR_NONE);
        EXPECT_DOUBLE_EQ(seconds, static_cast<double>(i) * info.rate_den / info.rate_num) << i;
    }
    EXPECT_EQ(imFileGetFrameTime(file.get(), -1, &seconds), IM_ERR_DATA);
    EXPECT_EQ(imFileGetFrameTime(file.get(), count, &seconds), IM_ERR_DATA);
    EXPECT_EQ(imFileGetFrameTime(file.get(), 0, nullptr), IM_ERR_ACCESS);
    EXPECT_EQ(imFileGetFrameTime(nullptr, 0, &seconds), IM_ERR_ACCESS);
    EXPECT_STREQ(info.format, "AVI");
    EXPECT_DOUBLE_EQ(info.duration, static_cast<double>(count) * info.rate_den / info.rate_num);
}
