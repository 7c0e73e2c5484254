// VideoClass as the viewer uses it: its console lines, exactly, and frames
// that land in the raster buffer as RGB.
#include "VideoClass.h"
#include "corpus_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

namespace {

// Captures what the reader writes on the console stream.
class Console {
public:
    Console() : old_(std::cout.rdbuf(out_.rdbuf())) {}
    ~Console() { std::cout.rdbuf(old_); }
    std::string Text() const { return out_.str(); }

private:
    std::ostringstream out_;
    std::streambuf* old_;
};

std::string WriteTemp(const std::string& name, const std::string& bytes) {
    const std::string path = ::testing::TempDir() + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return path;
}

const CorpusEntry* Find(const std::vector<CorpusEntry>& corpus, const std::string& name) {
    for (const CorpusEntry& e : corpus)
        if (e.name == name) return &e;
    return nullptr;
}

TEST(VideoClass, OpenFailuresPrintTheirLines) {
    std::string audioOnly;
    for (const BadEntry& b : ReadBadInputs())
        if (b.openError == IM_ERR_DATA) audioOnly = b.path;
    ASSERT_FALSE(audioOnly.empty()) << "corpus has no AVI without video";

    const struct {
        const char* what;
        std::string path;
        const char* lines;
    } cases[] = {
        {"missing", "/nonexistent/3KM.avi", "OpenVideoFile...\nCALL: imFileOpen\nErro: Error Opening File.\n"},
        {"directory", ::testing::TempDir(), "OpenVideoFile...\nCALL: imFileOpen\nErro: Error Opening File.\n"},
        {"not an AVI", WriteTemp("text.avi", "#EXTM3U\nfile:/etc/passwd\n"),
         "OpenVideoFile...\nCALL: imFileOpen\nErro: Invalid Format.\n"},
        {"empty", WriteTemp("empty.avi", ""), "OpenVideoFile...\nCALL: imFileOpen\nErro: Invalid Format.\n"},
        {"no video", audioOnly, "OpenVideoFile...\nCALL: imFileOpen\nErro: Image type not Suported.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        VideoClass video;
        Console console;
        EXPECT_EQ(video.OpenVideoFile(c.path.c_str()), 0);
        EXPECT_EQ(console.Text(), c.lines);
        EXPECT_EQ(video.PixelData(), nullptr);
    }
}

TEST(VideoClass, OpensLoadsAndRefusesThePastTheEndFrame) {
    const std::vector<CorpusEntry> corpus = ReadCorpus();
    const CorpusEntry* e = Find(corpus, "raw24");
    ASSERT_NE(e, nullptr);
    VideoClass video;
    {
        Console console;
        ASSERT_EQ(video.OpenVideoFile(e->file.c_str()), 1);
        EXPECT_EQ(console.Text(), "OpenVideoFile...\nCreating a new image...\nOpenVideoFile... Done.\n");
    }
    EXPECT_EQ(video.Width(), e->width);
    EXPECT_EQ(video.Height(), e->height);
    EXPECT_EQ(video.FrameCount(), e->frames);
    EXPECT_STREQ(video.FormatName(), "AVI");
    EXPECT_STREQ(video.CompressionName(), "NONE");

    const std::vector<unsigned char> ref = ReadFile(e->reference);
    const size_t frameBytes = static_cast<size_t>(e->width) * e->height * 3;
    for (int i : {e->frames - 1, 0, 1}) {
        Console console;
        ASSERT_EQ(video.LoadFrame(i), 1);
        EXPECT_EQ(console.Text(), "");
        EXPECT_EQ(0, std::memcmp(video.PixelData(), ref.data() + frameBytes * i, frameBytes)) << i;
    }
    {
        Console console;
        EXPECT_EQ(video.LoadFrame(video.FrameCount()), 0);
        EXPECT_EQ(console.Text(), "Error: 4 reading image info (ReadImageInfo).\nErro: Image type not Suported.\n");
    }
    video.CloseVideoFile();
    video.Release();
}

TEST(VideoClass, PaletteFramesBecomeRgb) {
    const std::vector<CorpusEntry> corpus = ReadCorpus();
    int seen = 0;
    for (const CorpusEntry& e : corpus) {
        const int space = imColorModeSpace(e.colorMode);
        if (space != IM_MAP && space != IM_GRAY && space != IM_BINARY) continue;
        SCOPED_TRACE(e.name);
        ++seen;
        VideoClass video;
        Console console;
        ASSERT_EQ(video.OpenVideoFile(e.file.c_str()), 1);
        const std::vector<unsigned char> ref = ReadFile(e.reference);
        const size_t frameBytes = static_cast<size_t>(e.width) * e.height * 3;
        for (int i = e.frames - 1; i >= 0; --i) {
            ASSERT_EQ(video.LoadFrame(i), 1);
            EXPECT_EQ(0, std::memcmp(video.PixelData(), ref.data() + frameBytes * i, frameBytes)) << i;
        }
        video.CloseVideoFile();
        video.Release();
    }
    EXPECT_GE(seen, 3);
}

TEST(VideoClass, FramesOfAnotherSizeAreRefused) {
    const auto rows = ReadTsv("resize.tsv");
    ASSERT_FALSE(rows.empty());
    for (const auto& r : rows) {
        SCOPED_TRACE(r[0]);
        const int changeAt = std::stoi(r[5]);
        VideoClass video;
        Console console;
        ASSERT_EQ(video.OpenVideoFile((CorpusDir() + "/" + r[1]).c_str()), 1);
        EXPECT_EQ(video.LoadFrame(0), 1);
        const std::string before = console.Text();
        EXPECT_EQ(video.LoadFrame(changeAt), 0);
        EXPECT_EQ(console.Text().substr(before.size()),
                  "Error: 4 reading image info (ReadImageInfo).\nErro: Image type not Suported.\n");
        video.CloseVideoFile();
        video.Release();
    }
}

TEST(VideoClass, ReportLines) {
    VideoClass video;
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
        Console console;
        video.ReportError(e.code);
        EXPECT_EQ(console.Text(), e.line);
    }
    Console console;
    video.ReportFileInfo(0x201);
    video.ReportFileInfo(0x502);
    EXPECT_EQ(console.Text(),
              "File Info....\nColor Mode: Map\nColor Mode PACKED\nSem ALPHA\nBottonUP\n"
              "File Info....\nColor Mode: Gray\nColor Mode NON PACKED\nCom ALPHA\nTopDown\n");
}

}  // namespace
