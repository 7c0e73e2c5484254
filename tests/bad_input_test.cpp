// Damaged and hostile files through both readers, as the viewer and the
// export tool meet them: each ends with an error in the system's own words,
// and nothing crashes, hangs or writes out of bounds (the sanitizer build
// runs this too).
#include "ImageClass.h"
#include "VideoClass.h"
#include "corpus_util.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

std::vector<unsigned char> RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    return v;
}

// Opens like the viewer and reads every frame in order and backwards.
// Returns what the reader printed; *opened tells whether the open worked.
std::string PlayVideo(const std::string& path, bool* opened, int* failedFrames) {
    StdoutCapture capture;
    VideoClass video;
    *opened = video.OpenVideoFile(path.c_str()) == 1;
    *failedFrames = 0;
    if (*opened) {
        const int n = std::min(video.FrameCount(), 64);
        for (int i = 0; i < n; ++i) *failedFrames += video.LoadFrame(i) ? 0 : 1;
        for (int i = n - 1; i >= 0; --i) *failedFrames += video.LoadFrame(i) ? 0 : 1;
    }
    // A file whose first frame cannot be read stays open: the caller closes it.
    video.CloseVideoFile();
    video.Release();
    return capture.Text();
}

const CorpusEntry& Fixture(const std::string& name) {
    static const std::vector<CorpusEntry> corpus = ReadCorpus();
    for (const CorpusEntry& e : corpus)
        if (e.name == name) return e;
    static CorpusEntry none;
    ADD_FAILURE() << "no fixture " << name;
    return none;
}

TEST(BadInput, Videos) {
    const std::vector<unsigned char> raw = ReadFile(Fixture("raw24").file);
    const std::vector<unsigned char> mpeg4 = ReadFile(Fixture("mpeg4_bframes").file);
    ASSERT_GT(raw.size(), 6000u);
    ASSERT_GT(mpeg4.size(), 6000u);

    // The stream format's picture size, right after "strf", its length and biSize.
    auto strf = [](const std::vector<unsigned char>& v) {
        for (size_t i = 0; i + 4 < v.size(); ++i)
            if (std::memcmp(&v[i], "strf", 4) == 0) return i + 12;
        return size_t{0};
    };
    auto withSize = [&](std::vector<unsigned char> v, int32_t w, int32_t h) {
        const size_t at = strf(v);
        EXPECT_NE(at, 0u);
        PutLE(v, at, 4, static_cast<uint32_t>(w));
        PutLE(v, at + 4, 4, static_cast<uint32_t>(h));
        return v;
    };
    auto cut = [](const std::vector<unsigned char>& v, size_t n) {
        return std::vector<unsigned char>(v.begin(), v.begin() + std::min(n, v.size()));
    };

    // What the viewer's reader prints for each kind of file, whole.
    const std::string notAvi = "OpenVideoFile...\nCALL: imFileOpen\nErro: Invalid Format.\n";
    const std::string noVideo = "OpenVideoFile...\nCALL: imFileOpen\nErro: Image type not Suported.\n";
    // Headers whole, no chunk: no frame 0.
    const std::string noFrames =
        "OpenVideoFile...\nError: 4 reading image info (ReadImageInfo).\nErro: Image type not Suported.\n";
    // Sizes the reader refuses: frame 0 cannot be decoded.
    const std::string undecodable =
        "OpenVideoFile...\nError: 2 reading image info (ReadImageInfo).\nErro: Error Accessing File.\n";
    // Cut files play the chunks they hold, every frame read without a line.
    const std::string plays = "OpenVideoFile...\nCreating a new image...\nOpenVideoFile... Done.\n";
    const struct {
        std::string name;
        std::string path;
        std::string exact;  // the whole output, in order and backwards
    } cases[] = {
        {"random bytes", ScratchFile("random.avi", RandomBytes(4096, 7)), notAvi},
        {"RIFF then random", ScratchFile("riff.avi", [&] {
             auto v = RandomBytes(4096, 8);
             std::memcpy(v.data(), "RIFF\x00\x10\x00\x00" "AVI ", 12);
             return v;
         }()), noVideo},
        {"zero length", ScratchFile("zero.avi", Bytes()), notAvi},
        {"directory", ScratchDir().path(), "OpenVideoFile...\nCALL: imFileOpen\nErro: Error Opening File.\n"},
        {"cut at 12", ScratchFile("cut12.avi", cut(raw, 12)), notAvi},
        {"cut at 100", ScratchFile("cut100.avi", cut(raw, 100)), notAvi},
        {"cut at 1000", ScratchFile("cut1000.avi", cut(raw, 1000)), noFrames},
        {"cut in first frame", ScratchFile("cutf0.avi", cut(raw, 6000)), noFrames},
        {"cut in the middle", ScratchFile("cutmid.avi", cut(raw, raw.size() / 2)), plays},
        {"cut before the index", ScratchFile("cutidx.avi", cut(raw, raw.size() - 40)), plays},
        {"mpeg4 cut in the middle", ScratchFile("cutmp4.avi", cut(mpeg4, mpeg4.size() / 2 + 17)), plays},
        {"huge raw size", ScratchFile("huge.avi", withSize(raw, 1000000, 1000000)), undecodable},
        {"negative width", ScratchFile("negw.avi", withSize(raw, -161, 97)), undecodable},
        {"zero size", ScratchFile("zerosize.avi", withSize(raw, 0, 0)), undecodable},
        {"huge mpeg4 size", ScratchFile("hugemp4.avi", withSize(mpeg4, 65535, 65535)), undecodable},
        {"raw size larger than its chunks", ScratchFile("bigger.avi", withSize(raw, 1610, 970)), undecodable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool opened = false;
        int failed = 0;
        const std::string out = PlayVideo(c.path, &opened, &failed);
        EXPECT_EQ(out, c.exact);
        EXPECT_EQ(opened, c.exact == plays);
        EXPECT_EQ(failed, 0);
    }
}

TEST(BadInput, FramesThatChangeSize) {
    const auto rows = ReadTsv("resize.tsv");
    ASSERT_FALSE(rows.empty());
    for (const auto& r : rows) {
        bool opened = false;
        int failed = 0;
        const std::string out = PlayVideo(CorpusDir() + "/" + r[1], &opened, &failed);
        EXPECT_TRUE(opened);
        // Every frame past the change is refused, in order and backwards.
        EXPECT_EQ(failed, 2 * (std::stoi(r[4]) - std::stoi(r[5])));
        EXPECT_NE(out.find("Error: 4 reading image info (ReadImageInfo).\nErro: Image type not Suported.\n"),
                  std::string::npos);
    }
}

TEST(BadInput, Bitmaps) {
    // A valid 5 x 3 file to damage.
    ImageClass good(5, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) good.PutPixel(x, y, x * 40, y * 80, 7);
    const std::string goodPath = ScratchDir() / "good.bmp";
    int saved = -1;
    const std::string out = CaptureStdout([&] { saved = good.SaveBMP(goodPath.c_str()); });
    ASSERT_EQ(saved, 0) << out;
    good.Release();
    const std::vector<unsigned char> bytes = ReadFile(goodPath);
    auto cut = [&](size_t n) { return std::vector<unsigned char>(bytes.begin(), bytes.begin() + n); };
    auto withSize = [&](int32_t w, int32_t h) {
        std::vector<unsigned char> v = bytes;
        PutLE(v, 18, 4, static_cast<uint32_t>(w));
        PutLE(v, 22, 4, static_cast<uint32_t>(h));
        return v;
    };

    const char* invalid = "Error: Invalid bitmap image.";
    const struct {
        const char* name;
        std::string path;
        const char* message;  // null: loads (short files fill with 255)
    } cases[] = {
        {"random bytes", ScratchFile("random.bmp", RandomBytes(300, 3)), invalid},
        {"zero length", ScratchFile("zero.bmp", Bytes()), invalid},
        {"directory", ScratchDir().path(), "\nFile not found."},
        {"cut at 10", ScratchFile("cut10.bmp", cut(10)), invalid},
        {"cut at 30", ScratchFile("cut30.bmp", cut(30)), invalid},
        {"cut at 53", ScratchFile("cut53.bmp", cut(53)), invalid},
        {"cut at 54", ScratchFile("cut54.bmp", cut(54)), nullptr},
        {"cut in the pixels", ScratchFile("cut60.bmp", cut(60)), nullptr},
        {"huge size", ScratchFile("huge.bmp", withSize(1 << 20, 1 << 20)), invalid},
        {"overflowing size", ScratchFile("overflow.bmp", withSize(0x7FFFFFFF, 0x7FFFFFFF)), invalid},
        {"negative width", ScratchFile("negw.bmp", withSize(-5, 3)), invalid},
        {"lowest height", ScratchFile("minh.bmp", withSize(5, INT32_MIN)), invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageClass image;
        StdoutCapture capture;
        const int ok = image.LoadBMP(c.path.c_str());
        const std::string out = capture.Text();
        if (c.message) {
            EXPECT_EQ(ok, 0);
            EXPECT_EQ(out, c.message);
            EXPECT_EQ(image.PixelData(), nullptr);
        } else {
            EXPECT_EQ(ok, 1);
            EXPECT_EQ(out, "");
            EXPECT_EQ(image.Width(), 5);
            EXPECT_EQ(image.Height(), 3);
        }
        image.Release();
    }
}

}  // namespace
