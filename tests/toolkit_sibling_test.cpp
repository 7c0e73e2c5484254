// Sibling handles (imFileOpenSibling): a second handle on an open file that
// shares its index instead of reading the file again, reads the same frames
// as the first on threads of its own, and outlives the first.
#include "corpus_util.h"
#include "imfile.h"
#include "process_io.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

FileHandle Sibling(imFile* file, int* err) { return FileHandle(imFileOpenSibling(file, err), imFileClose); }

// Bytes this process has read so far.
long long BytesRead() {
    const long long n = ProcessBytesRead();
    if (n < 0) ADD_FAILURE() << "no rchar in /proc/self/io";
    return n < 0 ? 0 : n;
}

constexpr int kWidth = 4, kHeight = 2;  // rows of 12 bytes: no padding
constexpr int kFrameBytes = kWidth * kHeight * 3;

// Frame i of RawClip as the toolkit gives it (R, G, B, bottom row first):
// pixel p is (p * 30, i / 256, i % 256), so every frame differs.
std::vector<unsigned char> RawFrame(int i) {
    std::vector<unsigned char> rgb(kFrameBytes);
    for (int p = 0; p < kWidth * kHeight; ++p) {
        rgb[3 * p] = static_cast<unsigned char>(p * 30);
        rgb[3 * p + 1] = static_cast<unsigned char>((i >> 8) & 0xFF);
        rgb[3 * p + 2] = static_cast<unsigned char>(i & 0xFF);
    }
    return rgb;
}

void Append(Bytes& out, const char* id, const Bytes& payload) {
    out.insert(out.end(), id, id + 4);
    const size_t at = out.size();
    out.resize(at + 4);
    PutLE(out, at, 4, static_cast<uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    if (payload.size() & 1) out.push_back(0);
}

Bytes List(const char* type, const Bytes& payload) {
    Bytes body(type, type + 4);
    body.insert(body.end(), payload.begin(), payload.end());
    Bytes out;
    Append(out, "LIST", body);
    return out;
}

Bytes Fields(std::initializer_list<uint32_t> values) {
    Bytes out(values.size() * 4);
    size_t at = 0;
    for (uint32_t v : values) PutLE(out, (at++) * 4, 4, v);
    return out;
}

// An uncompressed 24-bit AVI of `frames` tiny frames with an idx1 index of
// 16 bytes a frame: opening it is mostly reading the index.
Bytes RawClip(int frames) {
    const uint32_t n = static_cast<uint32_t>(frames);
    Bytes avih = Fields({40000, 0, 0, 0x10, n, 0, 1, kFrameBytes, kWidth, kHeight, 0, 0, 0, 0});
    Bytes strh = Fields({0x73646976 /* vids */, 0, 0, 0, 0, 1, 25, 0, n, kFrameBytes, 0xFFFFFFFF, 0, 0,
                         kWidth | (kHeight << 16)});
    Bytes strf = Fields({40, kWidth, kHeight, 1 | (24 << 16), 0, kFrameBytes, 0, 0, 0, 0});
    Bytes strl;
    Append(strl, "strh", strh);
    Append(strl, "strf", strf);
    Bytes hdrl;
    Append(hdrl, "avih", avih);
    const Bytes strlList = List("strl", strl);
    hdrl.insert(hdrl.end(), strlList.begin(), strlList.end());

    Bytes movi, idx1;
    for (int i = 0; i < frames; ++i) {
        const std::vector<unsigned char> rgb = RawFrame(i);
        Bytes bgr(kFrameBytes);
        for (int p = 0; p < kWidth * kHeight; ++p) {
            bgr[3 * p] = rgb[3 * p + 2];
            bgr[3 * p + 1] = rgb[3 * p + 1];
            bgr[3 * p + 2] = rgb[3 * p];
        }
        const Bytes entry = Fields({0x62643030 /* 00db */, 0x10, static_cast<uint32_t>(4 + movi.size()),
                                    kFrameBytes});
        idx1.insert(idx1.end(), entry.begin(), entry.end());
        Append(movi, "00db", bgr);
    }
    Bytes body = {'A', 'V', 'I', ' '};
    for (const Bytes& part : {List("hdrl", hdrl), List("movi", movi)}) body.insert(body.end(), part.begin(), part.end());
    Append(body, "idx1", idx1);
    Bytes file;
    Append(file, "RIFF", body);
    return file;
}

// Frame i as R, G, B bytes, bottom row first, palettes expanded; empty when
// it cannot be read.
std::vector<unsigned char> ReadFrame(imFile* f, int i) {
    int w = 0, h = 0, mode = 0, type = 0;
    if (imFileReadImageInfo(f, i, &w, &h, &mode, &type) != IM_ERR_NONE) return {};
    std::vector<unsigned char> out(static_cast<size_t>(w) * h * 3);
    if (imFileReadImageData(f, out.data(), 0, IM_PACKED) != IM_ERR_NONE) return {};
    const int space = imColorModeSpace(mode);
    if (space == IM_MAP || space == IM_GRAY || space == IM_BINARY) {
        uint32_t pal[256];
        int count = 0;
        imFileGetPalette(f, pal, &count);
        imConvertMapToRGB(out.data(), w * h, 3, 1, pal, count);
    }
    return out;
}

class ToolkitSibling : public ::testing::Test {
protected:
    static void SetUpTestSuite() { imFormatAVI(); }
};

TEST_F(ToolkitSibling, OpensWithoutReadingTheFile) {
    constexpr int kFrames = 50000;
    const std::string path = ScratchFile("long_index.avi", RawClip(kFrames));
    int err = -1;
    const long long before = BytesRead();
    FileHandle first = OpenFile(path, &err);
    const long long afterFirst = BytesRead();
    ASSERT_TRUE(first) << err;
    FileHandle sibling = Sibling(first.get(), &err);
    const long long afterSibling = BytesRead();
    ASSERT_TRUE(sibling) << err;
    EXPECT_EQ(err, IM_ERR_NONE);

    // The first open reads the whole index (16 bytes a frame); the sibling
    // reads nothing but what asking /proc for the count costs.
    EXPECT_GT(afterFirst - before, 16LL * kFrames);
    EXPECT_LT(afterSibling - afterFirst, 4096) << "first open read " << afterFirst - before;
    RecordProperty("first_open_bytes", std::to_string(afterFirst - before));
    RecordProperty("sibling_open_bytes", std::to_string(afterSibling - afterFirst));

    int count = 0;
    imFileGetInfo(sibling.get(), nullptr, nullptr, &count);
    EXPECT_EQ(count, kFrames);
    for (int i : {0, 12345, kFrames - 1}) EXPECT_EQ(ReadFrame(sibling.get(), i), RawFrame(i)) << "frame " << i;
}

TEST_F(ToolkitSibling, ThreadsReadTheFramesOfTheFirstHandle) {
    // H.264 with B-frames: each handle learns its groups' display order on
    // its own from the shared index. A palette stream whose palette changes:
    // the shared palettes. Three handles read at once, in different orders.
    int tried = 0;
    for (const CorpusEntry& e : ReadCorpus()) {
        if (e.name != "h264" && e.name != "pal8_changes") continue;
        SCOPED_TRACE(e.name);
        ++tried;
        int err = -1;
        FileHandle first = OpenFile(e.file, &err);
        ASSERT_TRUE(first) << err;
        std::vector<std::vector<unsigned char>> expected;
        for (int i = 0; i < e.frames; ++i) {
            expected.push_back(ReadFrame(first.get(), i));
            ASSERT_FALSE(expected.back().empty()) << "frame " << i;
        }
        FileHandle a = Sibling(first.get(), &err);
        ASSERT_TRUE(a) << err;
        FileHandle b = Sibling(first.get(), &err);
        ASSERT_TRUE(b) << err;

        std::vector<int> backwards(e.frames), strided;
        for (int i = 0; i < e.frames; ++i) backwards[i] = e.frames - 1 - i;
        for (int s = 0; s < 7; ++s)
            for (int i = s; i < e.frames; i += 7) strided.push_back(i);
        std::vector<int> forwards(backwards.rbegin(), backwards.rend());
        std::atomic<int> mismatches{0};
        auto readAll = [&](imFile* f, const std::vector<int>& order) {
            for (int i : order)
                if (ReadFrame(f, i) != expected[i]) ++mismatches;
        };
        std::thread ta(readAll, a.get(), backwards);
        std::thread tb(readAll, b.get(), strided);
        readAll(first.get(), forwards);
        ta.join();
        tb.join();
        EXPECT_EQ(mismatches.load(), 0);
    }
    EXPECT_EQ(tried, 2) << "corpus entries missing";
}

TEST_F(ToolkitSibling, OutlivesTheFirstHandle) {
    constexpr int kFrames = 30;
    const std::string path = ScratchFile("outlives.avi", RawClip(kFrames));
    int err = -1;
    FileHandle first = OpenFile(path, &err);
    ASSERT_TRUE(first) << err;
    ASSERT_EQ(ReadFrame(first.get(), 3), RawFrame(3));
    FileHandle sibling = Sibling(first.get(), &err);
    ASSERT_TRUE(sibling) << err;
    first.reset();
    // The index lives on with the sibling, and a sibling of it shares it.
    FileHandle second = Sibling(sibling.get(), &err);
    ASSERT_TRUE(second) << err;
    sibling.reset();
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(ReadFrame(second.get(), i), RawFrame(i)) << "frame " << i;
}

TEST_F(ToolkitSibling, ReadsTheFileOpenedNotOneReplacedUnderItsName) {
    const std::string path = ScratchFile("replaced.avi", RawClip(10));
    // Same size, other bytes: a read by name would give other pixels.
    const std::string other = ScratchFile("other.avi", Bytes(RawClip(10).size(), 0x5A));
    int err = -1;
    FileHandle first = OpenFile(path, &err);
    ASSERT_TRUE(first) << err;
    ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
    // The new file's chunks lie elsewhere: the index must only ever be
    // read over the file it was built from, which the sibling shares.
    FileHandle sibling = Sibling(first.get(), &err);
    ASSERT_TRUE(sibling) << err;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ReadFrame(sibling.get(), i), RawFrame(i)) << "frame " << i;
    EXPECT_EQ(ReadFrame(first.get(), 9), RawFrame(9));

    err = -1;
    EXPECT_EQ(imFileOpenSibling(nullptr, &err), nullptr);
    EXPECT_EQ(err, IM_ERR_ACCESS);
}

}  // namespace
