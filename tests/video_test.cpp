// VideoClass as the viewer uses it: its console lines, exactly, and frames
// that land in the raster buffer as RGB.
#include "VideoClass.h"
#include "VideoErrors.h"
#include "corpus_util.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace {

// The result points into the caller's vector, so that vector must outlive it and stay unmodified.
// An unknown name gives null, which callers assert against before dereferencing.
const CorpusEntry* Find(const std::vector<CorpusEntry>& corpus, const std::string& name) {
    for (const CorpusEntry& e : corpus)
        if (e.name == name) return &e;
    return nullptr;
}

// Each failure is checked three ways: a return of 0, the exact console text, and no pixel buffer
// left behind. Every case gets a fresh VideoClass, so nothing carries over from the case before.
TEST(VideoClass, OpenFailuresPrintTheirLines) {
    std::string audioOnly;
    // An entry that the toolkit refuses at open with IM_ERR_DATA stands for the file without
    // video. If several match, the last one is used; if none does, the string stays empty and the
    // assertion below stops the test.
    for (const BadEntry& b : ReadBadInputs())
        if (b.openError == IM_ERR_DATA) audioOnly = b.path;
    ASSERT_FALSE(audioOnly.empty()) << "corpus has no AVI without video";

    // Building this table also creates the scratch files, so each path exists before the loop
    // starts. The spelling in the expected lines is part of what is compared, so a corrected
    // message would fail here.
    const struct {
        const char* what;
        std::string path;
        const char* lines;
    } cases[] = {
        {"missing", "/nonexistent/3KM.avi", "OpenVideoFile...\nCALL: imFileOpen\nErro: Error Opening File.\n"},
        {"directory", ScratchDir().path(), "OpenVideoFile...\nCALL: imFileOpen\nErro: Error Opening File.\n"},
        {"not an AVI", ScratchFile("text.avi", std::string("#EXTM3U\nfile:/etc/passwd\n")),
         "OpenVideoFile...\nCALL: imFileOpen\nErro: Invalid Format.\n"},
        {"empty", ScratchFile("empty.avi", Bytes()), "OpenVideoFile...\nCALL: imFileOpen\nErro: Invalid Format.\n"},
        {"no video", audioOnly, "OpenVideoFile...\nCALL: imFileOpen\nErro: Image type not Suported.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VideoClass video;
        int opened = -1;
        // The close runs inside the capture, so the comparison with c.lines also proves that
        // closing after a failed open prints nothing.
        const std::string out = CaptureStdout([&] {
            opened = video.OpenVideoFile(c.path.c_str());
            // Nothing is open, so nothing to close and nothing to report.
            video.CloseVideoFile();
        });
        EXPECT_EQ(opened, 0);
        EXPECT_EQ(out, c.lines);
        EXPECT_EQ(video.PixelData(), nullptr);
    }
}

TEST(VideoClass, OpensLoadsAndRefusesThePastTheEndFrame) {
    const std::vector<CorpusEntry> corpus = ReadCorpus();
    const CorpusEntry* e = Find(corpus, "raw24");
    ASSERT_NE(e, nullptr);
    VideoClass video;
    int opened = 0;
    const std::string out = CaptureStdout([&] { opened = video.OpenVideoFile(e->file.c_str()); });
    ASSERT_EQ(opened, 1) << out;
    // A successful open prints no "CALL:" line; that prefix is expected only where a toolkit call
    // failed.
    EXPECT_EQ(out, "OpenVideoFile...\nCreating a new image...\nOpenVideoFile... Done.\n");
    EXPECT_EQ(video.Width(), e->width);
    EXPECT_EQ(video.Height(), e->height);
    EXPECT_EQ(video.FrameCount(), e->frames);
    EXPECT_STREQ(video.FormatName(), "AVI");
    EXPECT_STREQ(video.CompressionName(), "NONE");

    const std::vector<unsigned char> ref = ReadFile(e->reference);
    const size_t frameBytes = static_cast<size_t>(e->width) * e->height * 3;
    // Last frame first, then 0, then 1: a jump to the end, a jump back and a single step forward.
    // The same buffer is compared after each load, so pixels left from the previous frame would
    // show.
    for (int i : {e->frames - 1, 0, 1}) {
        int loaded = -1;
        // A load that succeeds must be silent. Starting from -1 tells a lambda that never assigned
        // the result from one that got 0.
        EXPECT_EQ(CaptureStdout([&] { loaded = video.LoadFrame(i); }), "");
        ASSERT_EQ(loaded, 1);
        EXPECT_EQ(0, std::memcmp(video.PixelData(), ref.data() + frameBytes * i, frameBytes)) << i;
    }
    int loaded = -1;
    // FrameCount() is one more than the last valid index. The refusal prints two lines: the
    // failing step with its code, 4, then the text ReportError gives for that code.
    EXPECT_EQ(CaptureStdout([&] { loaded = video.LoadFrame(video.FrameCount()); }),
              "Error: 4 reading image info (ReadImageInfo).\nErro: Image type not Suported.\n");
    EXPECT_EQ(loaded, 0);
    video.CloseVideoFile();
    video.Release();
}

// A frame read whose buffer cannot be had: the open names the step that
// failed, not the frame read before it. A one-frame RLE file of a kilobyte
// claims 16000 x 16000 pixels; with 350 MB to spare its frame decodes
// (256 MB of indices) and the RGB buffer (768 MB) does not fit. (Between
// about 500 and 900 MB the decode itself runs out, and from 1000 MB both
// fit.)
TEST(VideoClass, OpenThatRunsOutOfMemoryNamesTheImage) {
    if (!kAddressLimitWorks) GTEST_SKIP() << "the sanitized build cannot run under an address space limit";
    const std::string path = ScratchDir() / "huge_rle.avi";
    // The Python program sits in single quotes so the shell leaves its double quotes alone, and
    // the output path travels separately as sys.argv[1]. The tests directory is put on sys.path so
    // that the import finds frame_tools_util.
    const std::string cmd = std::string(FRAMORA_PYTHON) + " -c 'import sys; sys.path.insert(0, \"" +
                            FRAMORA_TESTS_DIR + "\"); from frame_tools_util import huge_rle; huge_rle(sys.argv[1])' '" +
                            path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // 350 << 20 is 367,001,600 bytes: above the 256,000,000 of 16000 x 16000 one-byte indices,
    // below the 768,000,000 of the RGB buffer. The lambda reports through its bool, so it prints
    // what it got to stderr before returning false.
    EXPECT_TRUE(RunWithAddressHeadroom(size_t(350) << 20, [&] {
        VideoClass video;
        int opened = -1;
        const std::string out = CaptureStdout([&] { opened = video.OpenVideoFile(path.c_str()); });
        video.CloseVideoFile();
        // "Creating a new image..." shows that the open got past reading the frame; code 6 then
        // names Allocate as the failing step.
        const std::string expected =
            "OpenVideoFile...\nCreating a new image...\nError: 6 creating a new image (Allocate).\n"
            "Erro: Insuficient memory.\n";
        if (opened != 0 || out != expected || video.PixelData()) {
            std::fprintf(stderr, "OpenVideoFile gave %d and:\n%s", opened, out.c_str());
            return false;
        }
        return true;
    }));
}

// Close forgets the handle: what comes after it is refused with the reader's
// own lines instead of reaching a freed file. A second open releases the
// first file and buffer (the sanitizer build would report them leaked) and
// sizes the buffer for the new file.
TEST(VideoClass, CloseAndReopen) {
    const std::vector<CorpusEntry> corpus = ReadCorpus();
    const CorpusEntry* first = Find(corpus, "raw24");
    const CorpusEntry* second = Find(corpus, "cinepak");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // The widths must differ, or a reopen that kept the first file's dimensions could go
    // unnoticed.
    ASSERT_NE(first->width, second->width);

    VideoClass video;
    int opened = 0;
    std::string out = CaptureStdout([&] { opened = video.OpenVideoFile(first->file.c_str()); });
    ASSERT_EQ(opened, 1) << out;
    ASSERT_EQ(video.LoadFrame(1), 1);

    // Reopen without closing: the new file's frames and size.
    out = CaptureStdout([&] { opened = video.OpenVideoFile(second->file.c_str()); });
    ASSERT_EQ(opened, 1) << out;
    EXPECT_EQ(video.Width(), second->width);
    EXPECT_EQ(video.Height(), second->height);
    EXPECT_EQ(video.FrameCount(), second->frames);
    const std::vector<unsigned char> ref = ReadFile(second->reference);
    const size_t frameBytes = static_cast<size_t>(second->width) * second->height * 3;
    // Frame 2 is loaded directly after the reopen, so the new file must be at least three frames
    // long.
    ASSERT_EQ(video.LoadFrame(2), 1);
    EXPECT_EQ(0, std::memcmp(video.PixelData(), ref.data() + frameBytes * 2, frameBytes));

    // Reopen onto a file that fails: neither file nor buffer is left.
    out = CaptureStdout([&] { opened = video.OpenVideoFile("/nonexistent/3KM.avi"); });
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(video.PixelData(), nullptr);
    int loaded = -1;
    // After the failed reopen no file is open, so the load fails with code 2 at its first step,
    // reading the image info.
    out = CaptureStdout([&] { loaded = video.LoadFrame(0); });
    EXPECT_EQ(loaded, 0);
    EXPECT_EQ(out, "Error: 2 reading image info (ReadImageInfo).\nErro: Error Accessing File.\n");

    // The same object must still open a good file after a failed open and a refused load.
    out = CaptureStdout([&] { opened = video.OpenVideoFile(first->file.c_str()); });
    ASSERT_EQ(opened, 1) << out;
    video.CloseVideoFile();
    out = CaptureStdout([&] {
        loaded = video.LoadFrame(0);
        video.CloseVideoFile();
    });
    EXPECT_EQ(loaded, 0);
    // The first two lines come from LoadFrame, the last two from the second close. Unlike a close
    // after a failed open, which is silent, a repeated close after a successful open reports an
    // error.
    EXPECT_EQ(out,
              "Error: 2 reading image info (ReadImageInfo).\nErro: Error Accessing File.\n"
              "CALL: imFileClose\nErro: Error Accessing File.\n");
    video.Release();
}

TEST(VideoClass, PaletteFramesBecomeRgb) {
    const std::vector<CorpusEntry> corpus = ReadCorpus();
    int seen = 0;
    for (const CorpusEntry& e : corpus) {
        const int space = imColorModeSpace(e.colorMode);
        // Only these three colour spaces deliver palette indices that need expanding; other files
        // are skipped.
        if (space != IM_MAP && space != IM_GRAY && space != IM_BINARY) continue;
        SCOPED_TRACE(e.name);
        ++seen;
        VideoClass video;
        int opened = 0;
        const std::string out = CaptureStdout([&] { opened = video.OpenVideoFile(e.file.c_str()); });
        ASSERT_EQ(opened, 1) << out;
        const std::vector<unsigned char> ref = ReadFile(e.reference);
        const size_t frameBytes = static_cast<size_t>(e.width) * e.height * 3;
        // Going backwards, each frame is loaded after its successor, so a palette or picture kept
        // from the later frame would break the exact comparison.
        for (int i = e.frames - 1; i >= 0; --i) {
            ASSERT_EQ(video.LoadFrame(i), 1);
            EXPECT_EQ(0, std::memcmp(video.PixelData(), ref.data() + frameBytes * i, frameBytes)) << i;
        }
        video.CloseVideoFile();
        video.Release();
    }
    // Without this minimum, a corpus lacking palette files would pass with the loop body never
    // run.
    EXPECT_GE(seen, 3);
}

TEST(VideoClass, FramesOfAnotherSizeAreRefused) {
    const auto rows = ReadTsv("resize.tsv");
    ASSERT_FALSE(rows.empty());
    for (const auto& r : rows) {
        SCOPED_TRACE(r[0]);
        // Column 5 holds the index of a frame whose size differs from the first; column 1 is the
        // file name relative to the corpus directory.
        const int changeAt = std::stoi(r[5]);
        VideoClass video;
        int opened = 0;
        std::string out = CaptureStdout([&] { opened = video.OpenVideoFile((CorpusDir() + "/" + r[1]).c_str()); });
        ASSERT_EQ(opened, 1) << out;
        // Frame 0 has to load first, which shows that the later refusal comes from the changed
        // size and not from an unreadable file.
        EXPECT_EQ(video.LoadFrame(0), 1);
        int loaded = -1;
        out = CaptureStdout([&] { loaded = video.LoadFrame(changeAt); });
        EXPECT_EQ(loaded, 0);
        EXPECT_EQ(out, "Error: 4 reading image info (ReadImageInfo).\nErro: Image type not Suported.\n");
        video.CloseVideoFile();
        video.Release();
    }
}

TEST(VideoClass, ReportLines) {
    VideoClass video;
    // Codes 1 to 6 have texts of their own; 0 and 7 lie just outside that range and both fall back
    // to the unknown-error line.
    const struct {
        int code;
        const char* line;
    } errors[] = {{0, "Erro: Unkown error.\n"},
                  {1, "Erro: Error Opening File.\n"},
                  {2, "Erro: Error Accessing File.\n"},
                  {3, "Erro: Invalid Format.\n"},
                  {4, "Erro: Image type not Suported.\n"},
                  {5, "Erro: Invalid or unsupported compression.\n"},
                  {6, "Erro: Insuficient memory.\n"},
                  {7, "Erro: Unkown error.\n"}};
    for (const auto& e : errors) {
        // Declared inside the loop, so each code's text is compared on its own rather than added
        // to the previous ones.
        StdoutCapture console;
        video.ReportError(e.code);
        EXPECT_EQ(console.Text(), e.line);
        // The tools' reasons are the same texts, without the console.
        EXPECT_EQ("Erro: " + std::string(VideoErrorMessage(e.code)) + "\n", e.line);
    }
    StdoutCapture console;
    // The two modes are complements, so each flag is printed both set and clear. In 0x201 the low
    // byte 1 is Map and 0x200 is the packed bit; in 0x502 the low byte 2 is Gray, packed is clear,
    // and the bits 0x100 and 0x400 turn on alpha and top-down. No file needs to be open.
    video.ReportFileInfo(0x201);
    video.ReportFileInfo(0x502);
    EXPECT_EQ(console.Text(),
              "File Info....\nColor Mode: Map\nColor Mode PACKED\nSem ALPHA\nBottonUP\n"
              "File Info....\nColor Mode: Gray\nColor Mode NON PACKED\nCom ALPHA\nTopDown\n");
}

}  // namespace
