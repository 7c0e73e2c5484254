// Files whose numbers lie: H.264 parameter sets with ids and sizes far out
// of range, headers and indexes that claim frames the file does not hold,
// a one-frame file padded to 3 GB. Each opens and reads what is there or is
// refused with its code; nothing writes out of bounds (frames land in
// guarded buffers; the sanitizer build catches the rest).
#include "guarded_buffer.h"
#include "reader_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>

using fuzz::GuardedBuffer;

namespace {

class ReaderHostile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        imFormatAVI();
    }
};

// Every frame of an open file read into a guarded buffer; each frame either
// decodes or gives code 2. "" when all is well.
std::string ReadAllFrames(imFile* f, int count) {
    std::ostringstream why;
    for (int i = 0; i < count; ++i) {
        int w = 0, h = 0, mode = 0, type = 0;
        const int code = imFileReadImageInfo(f, i, &w, &h, &mode, &type);
        if (code == IM_ERR_ACCESS) continue;
        if (code != 0) {
            why << "frame " << i << ": ReadImageInfo gave " << code;
            break;
        }
        if (w <= 0 || h <= 0 || w > 65536 || h > 65536) {
            why << "frame " << i << ": size " << w << "x" << h;
            break;
        }
        if (imColorModeSpace(mode) != IM_RGB) continue;  // only the RGB codecs here
        GuardedBuffer px(static_cast<size_t>(w) * h * 3);
        if (imFileReadImageData(f, px.data(), 0, IM_PACKED) != 0) {
            why << "frame " << i << ": ReadImageData failed after ReadImageInfo succeeded";
            break;
        }
    }
    return why.str();
}

// Open refused with code 3, or open with count frames (-1: any count) that
// each decode or give code 2.
std::string OpensOrIsRefused(const std::string& path, int count) {
    int err = -1;
    FileHandle f = OpenFile(path, &err);
    if (err == IM_ERR_FORMAT && !f) return "";
    if (err != 0 || !f) return "open gave code " + std::to_string(err);
    int n = 0;
    imFileGetInfo(f.get(), nullptr, nullptr, &n);
    if (count >= 0 && n != count)
        return "count " + std::to_string(n) + ", the file holds " + std::to_string(count);
    return ReadAllFrames(f.get(), std::min(n, 1000));
}

TEST_F(ReaderHostile, ParameterSetsOutOfRangeAreRefusedOrDecoded) {
    const std::vector<HostileEntry> cases = ReadHostile("h264");
    ASSERT_FALSE(cases.empty()) << "no crafted H.264 files in " << CorpusDir();
    for (const HostileEntry& e : cases) {
        SCOPED_TRACE(e.name);
        EXPECT_CLEAN_IN_CHILD(OpensOrIsRefused(e.file, -1));
    }
}

TEST_F(ReaderHostile, FrameCountIsTheChunksTheFileHolds) {
    const std::vector<HostileEntry> cases = ReadHostile("count");
    ASSERT_FALSE(cases.empty());
    for (const HostileEntry& e : cases) {
        SCOPED_TRACE(e.name);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_CLEAN_IN_CHILD(OpensOrIsRefused(e.file, e.expected));
        std::cout << e.name << ": " << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
                  << " s\n";
    }
}

// A one-frame file followed by sparse zeros up to 3 GB, with the RIFF size
// left as it was (the zeros trail the RIFF list) or grown to cover them.
TEST_F(ReaderHostile, SparsePaddingTo3GB) {
    const std::string src = CorpusDir() + "/one_frame.avi";
    const std::vector<unsigned char> bytes = ReadFile(src);
    ASSERT_GT(bytes.size(), 12u) << src;
    const off_t padded = 3LL * 1024 * 1024 * 1024;
    for (bool growRiff : {false, true}) {
        SCOPED_TRACE(growRiff ? "RIFF size covers the padding" : "RIFF size as written");
        std::vector<unsigned char> head = bytes;
        if (growRiff) {
            const uint32_t riff = static_cast<uint32_t>(padded - 8);
            for (int k = 0; k < 4; ++k) head[4 + k] = static_cast<unsigned char>(riff >> (8 * k));
        }
        const std::string path = ::testing::TempDir() + "sparse_3gb.avi";
        const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
        ASSERT_EQ(::ftruncate(fd, padded), 0);
        ::close(fd);
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        ASSERT_EQ(st.st_size, padded);
        ASSERT_LT(st.st_blocks * 512LL, 64LL * 1024 * 1024) << "the temp dir's filesystem has no sparse files";

        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_CLEAN_IN_CHILD(OpensOrIsRefused(path, 1));
        std::cout << (growRiff ? "sparse, RIFF grown" : "sparse, RIFF as written") << ": "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << " s\n";
        std::remove(path.c_str());
    }
}

}  // namespace
