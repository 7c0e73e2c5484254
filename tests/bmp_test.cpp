// BMP files: layout on disk, refusals, short and top-down files, failed
// saves, and agreement with independent BMP readers and writers.
#include "Bmp.h"
#include "ImageClass.h"
#include "image_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// The independent reader and writer, found when the tests were configured.
const char* const kConvert = FRAMORA_CONVERT;
const char* const kPython = FRAMORA_PYTHON;

uint32_t U32At(const Bytes& b, size_t off) { return GetLE(b, off, 4); }
uint16_t U16At(const Bytes& b, size_t off) { return static_cast<uint16_t>(GetLE(b, off, 2)); }

// A well-formed 24-bit header followed by the given pixel bytes.
Bytes BmpFile(int32_t width, int32_t height, const Bytes& pixelBytes) {
    Bytes b(54, 0);
    for (unsigned char byte : pixelBytes) b.push_back(byte);
    PutLE(b, 0, 2, 0x4D42);
    PutLE(b, 2, 4, uint32_t(54 + pixelBytes.size()));
    PutLE(b, 10, 4, 54);
    PutLE(b, 14, 4, 40);
    PutLE(b, 18, 4, uint32_t(width));
    PutLE(b, 22, 4, uint32_t(height));
    PutLE(b, 26, 2, 1);
    PutLE(b, 28, 2, 24);
    PutLE(b, 34, 4, uint32_t(pixelBytes.size()));
    return b;
}

std::set<std::string> Entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Channels differ from each other and from pixel to pixel, so a swapped
// channel, row or column shows.
void FillPattern(ImageClass& img) {
    for (int y = 0; y < img.Height(); ++y)
        for (int x = 0; x < img.Width(); ++x)
            img.PutPixel(x, y, (x * 37 + y * 11 + 5) & 255, (x * 3 + y * 29 + 90) & 255, (200 - x * 13 - y * 7) & 255);
}

// The buffer with its rows in top-to-bottom order, as raw RGB dumps hold them.
Bytes TopDown(const ImageClass& img) {
    const Bytes buf = BufferOf(img);
    const size_t row = size_t(img.Width()) * 3;
    Bytes out;
    for (int y = img.Height() - 1; y >= 0; --y) out.insert(out.end(), buf.begin() + y * row, buf.begin() + (y + 1) * row);
    return out;
}

bool IsExecutable(const char* path) { return access(path, X_OK) == 0; }

// Two ways from a file to an ImageClass: LoadBMP, which reads the rows
// straight into the buffer, and the module's plane path (ReadBmpPlanes,
// PlanesToImage, ReleasePlanes), which nothing else calls. Both must accept,
// refuse and report the same files in the same way.
struct Loader {
    const char* name;
    int (*load)(ImageClass& image, const char* path);  // 1 on success, as LoadBMP
};

int LoadThroughPlanes(ImageClass& image, const char* path) {
    image.Release();
    int w = -1, h = -1;
    if (ReadBmpPlanes(path, &w, &h) != 0) {
        // Out-parameters are written only on success, and no plane is kept.
        EXPECT_EQ(w, -1);
        EXPECT_EQ(h, -1);
        EXPECT_EQ(BmpPlanes.red, nullptr);
        return 0;
    }
    if (w != BmpPlanes.width || h != BmpPlanes.height || !BmpPlanes.red) {
        ADD_FAILURE() << "ReadBmpPlanes gave " << w << "x" << h << ", planes " << BmpPlanes.width << "x"
                      << BmpPlanes.height;
        ReleasePlanes();
        return 0;
    }
    image.Allocate(w, h);
    const int result = PlanesToImage(image.PixelData());
    ReleasePlanes();
    return result == 0 ? 1 : 0;
}

const Loader kLoaders[] = {
    {"LoadBMP", [](ImageClass& image, const char* path) { return image.LoadBMP(path); }},
    {"Planes", LoadThroughPlanes},
};

// Test listings name the reader, not the bytes of its record.
void PrintTo(const Loader& loader, std::ostream* os) { *os << loader.name; }

class BmpLoadTest : public ::testing::TestWithParam<Loader> {
protected:
    int Load(ImageClass& image, const std::string& path) { return GetParam().load(image, path.c_str()); }
};

TEST_P(BmpLoadTest, SavedRowsArePaddedBottomUpBgrAndLoadBack) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const int kHeight = 3;
    // Width 1 to 4: 3, 6, 9 and 12 sample bytes, padded with 1, 2, 3 and 0.
    const size_t kPad[] = {1, 2, 3, 0};
    for (int width = 1; width <= 4; ++width) {
        SCOPED_TRACE("width " + std::to_string(width));
        const size_t pad = kPad[width - 1];
        const std::string path = dir / ("w" + std::to_string(width) + ".bmp");

        ScopedImage img(width, kHeight);
        FillPattern(img);
        ASSERT_EQ(img.SaveBMP(path.c_str()), 0);

        const Bytes file = ReadFileBytes(path);
        const size_t rowSize = width * 3 + pad;
        ASSERT_EQ(file.size(), 54 + rowSize * kHeight);
        // File row i is image row i (bottom first), each pixel blue, green, red.
        for (int y = 0; y < kHeight; ++y) {
            const unsigned char* row = file.data() + 54 + y * rowSize;
            for (int x = 0; x < width; ++x) {
                unsigned char r, g, b;
                img.GetPixel(x, y, &r, &g, &b);
                EXPECT_EQ(row[x * 3 + 0], b) << x << "," << y;
                EXPECT_EQ(row[x * 3 + 1], g) << x << "," << y;
                EXPECT_EQ(row[x * 3 + 2], r) << x << "," << y;
            }
            for (size_t p = 0; p < pad; ++p) EXPECT_EQ(row[width * 3 + p], 0) << "pad of row " << y;
        }

        // Loading replaces an existing buffer and resets position and zoom.
        ScopedImage loaded(9, 9);
        loaded.SetPosition(4, -2);
        loaded.SetZoomX(3.0f);
        loaded.SetZoomY(-1.0f);
        int result = -1;
        EXPECT_EQ(CaptureStdout([&] { result = Load(loaded, path); }), "");
        EXPECT_EQ(result, 1);
        EXPECT_EQ(loaded.Width(), width);
        EXPECT_EQ(loaded.Height(), kHeight);
        EXPECT_EQ(BufferOf(loaded), BufferOf(img));
        EXPECT_EQ(loaded.PositionX(), 0);
        EXPECT_EQ(loaded.PositionY(), 0);
        EXPECT_EQ(loaded.ZoomX(), 1.0f);
        EXPECT_EQ(loaded.ZoomY(), 1.0f);
        EXPECT_EQ(BmpPlanes.red, nullptr);

        int w = 0, h = 0;
        EXPECT_EQ(ReadBmpSize(path.c_str(), &w, &h), 0);
        EXPECT_EQ(w, width);
        EXPECT_EQ(h, kHeight);
    }
}

// Rows handed over in the file's B, G, R order give the very file the
// R, G, B rows give: padded widths through the block, unpadded ones (width 4)
// straight from the buffer.
TEST(BmpTest, BgrRowsWriteTheSameFileAsRgbRows) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    for (int width = 1; width <= 4; ++width) {
        SCOPED_TRACE("width " + std::to_string(width));
        ScopedImage img(width, 5);
        FillPattern(img);
        Bytes bgr = BufferOf(img);
        for (size_t i = 0; i < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
        const std::string fromRgb = dir / "rgb.bmp", fromBgr = dir / "bgr.bmp";
        ASSERT_EQ(WriteBmp(fromRgb.c_str(), img.PixelData(), width, 5), 0);
        ASSERT_EQ(WriteBmpBgr(fromBgr.c_str(), bgr.data(), width, 5), 0);
        EXPECT_EQ(ReadFileBytes(fromBgr), ReadFileBytes(fromRgb));
    }
}

TEST(BmpTest, SavedHeaderHoldsFixedValuesAndSizes) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir / "3x2.bmp";
    ScopedImage img(3, 2);
    ASSERT_EQ(img.SaveBMP(path.c_str()), 0);

    const Bytes f = ReadFileBytes(path);
    ASSERT_EQ(f.size(), 78u);
    EXPECT_EQ(f[0], 'B');
    EXPECT_EQ(f[1], 'M');
    EXPECT_EQ(U32At(f, 2), 78u);   // file size
    EXPECT_EQ(U16At(f, 6), 0u);    // reserved
    EXPECT_EQ(U16At(f, 8), 0u);
    EXPECT_EQ(U32At(f, 10), 54u);  // pixel data offset
    EXPECT_EQ(U32At(f, 14), 40u);  // information header size
    EXPECT_EQ(U32At(f, 18), 3u);
    EXPECT_EQ(U32At(f, 22), 2u);
    EXPECT_EQ(U16At(f, 26), 1u);   // planes
    EXPECT_EQ(U16At(f, 28), 24u);  // bits per pixel
    EXPECT_EQ(U32At(f, 30), 0u);   // compression
    EXPECT_EQ(U32At(f, 34), 24u);  // image size: 12-byte rows, 2 of them
    for (size_t off = 38; off < 54; off += 4) EXPECT_EQ(U32At(f, off), 0u) << "offset " << off;
}

TEST_P(BmpLoadTest, RefusesEveryOtherLayoutAndUnusableSizes) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir / "bad.bmp";
    const Bytes onePixel = BmpFile(1, 1, {10, 20, 30, 0});

    struct Field {
        size_t offset;
        int size;
        uint32_t value;
    };
    struct Refusal {
        const char* what;
        std::vector<Field> fields;
        long keepBytes;  // -1: the whole file
    };
    const Refusal cases[] = {
        {"byte-swapped magic", {{0, 2, 0x424D}}, -1},
        {"pixel data at 58", {{10, 4, 58}}, -1},
        {"pixel offset with high bits", {{10, 4, 0x10036}}, -1},
        {"108-byte information header", {{14, 4, 108}}, -1},
        {"12-byte information header", {{14, 4, 12}}, -1},
        {"two planes", {{26, 2, 2}}, -1},
        {"32 bits per pixel", {{28, 2, 32}}, -1},
        {"8-bit palette", {{28, 2, 8}}, -1},
        {"RLE compression", {{30, 4, 1}}, -1},
        {"compression with high bits", {{30, 4, 0x01000000}}, -1},
        {"zero width", {{18, 4, 0}}, -1},
        {"zero height", {{22, 4, 0}}, -1},
        {"negative width", {{18, 4, 0xFFFFFFFFu}}, -1},
        {"height INT32_MIN", {{22, 4, 0x80000000u}}, -1},
        {"width*height*3 wraps to 0 in 32 bits", {{18, 4, 65536}, {22, 4, 65536}}, -1},
        {"width*height beyond int offsets", {{18, 4, 715827883}, {22, 4, 1}}, -1},
        {"top-down beyond int offsets", {{18, 4, 46341}, {22, 4, uint32_t(-46341)}}, -1},
        {"header cut at 53 bytes", {}, 53},
        {"empty file", {}, 0},
    };

    {
        // The unpatched file is fine, so each refusal below comes from its patch.
        WriteFileBytes(path, onePixel);
        ScopedImage img;
        ASSERT_EQ(Load(img, path), 1);
    }
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = onePixel;
        for (const Field& f : c.fields) PutLE(bytes, f.offset, f.size, f.value);
        if (c.keepBytes >= 0) bytes.resize(size_t(c.keepBytes));
        WriteFileBytes(path, bytes);

        ScopedImage img(5, 4);
        img.SetPosition(3, 3);
        int result = -1;
        std::string out = CaptureStdout([&] { result = Load(img, path); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, "Error: Invalid bitmap image.");
        EXPECT_EQ(img.PixelData(), nullptr);
        EXPECT_EQ(img.Width(), 5);
        EXPECT_EQ(img.Height(), 4);
        EXPECT_EQ(img.PositionX(), 3);
        EXPECT_EQ(BmpPlanes.red, nullptr);
        EXPECT_EQ(BmpPlanes.green, nullptr);
        EXPECT_EQ(BmpPlanes.blue, nullptr);

        int w = -1, h = -1;
        out = CaptureStdout([&] { result = ReadBmpSize(path.c_str(), &w, &h); });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(out, "Error: Invalid bitmap image.");
        EXPECT_EQ(w, -1);
        EXPECT_EQ(h, -1);
    }
}

TEST_P(BmpLoadTest, ShortFileLoadsWithMissingSamplesAt255) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir / "short.bmp";
    // A 2x2 file that ends after the first pixel and the blue of the second
    // of its bottom row.
    WriteFileBytes(path, BmpFile(2, 2, {1, 2, 3, 4}));

    ScopedImage img;
    int result = -1;
    EXPECT_EQ(CaptureStdout([&] { result = Load(img, path); }), "");
    EXPECT_EQ(result, 1);
    ASSERT_EQ(img.Width(), 2);
    ASSERT_EQ(img.Height(), 2);
    EXPECT_EQ(BufferOf(img), (Bytes{3, 2, 1, 255, 255, 4, 255, 255, 255, 255, 255, 255}));
}

TEST_P(BmpLoadTest, TopDownFileLoadsUpright) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir / "topdown.bmp";
    // Negative height: the first row in the file is the top of the picture.
    WriteFileBytes(path, BmpFile(2, -2, {
                                            30, 20, 10, 60, 50, 40, 0, 0,     // top row, B G R
                                            90, 80, 70, 120, 110, 100, 0, 0,  // bottom row
                                        }));
    int w = 0, h = 0;
    ASSERT_EQ(ReadBmpSize(path.c_str(), &w, &h), 0);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 2);

    ScopedImage img;
    ASSERT_EQ(Load(img, path), 1);
    EXPECT_EQ(img.Height(), 2);
    EXPECT_EQ(BufferOf(img), (Bytes{70, 80, 90, 100, 110, 120, 10, 20, 30, 40, 50, 60}));
}

// A device could stream for ever and a folder cannot be read: neither is
// opened.
TEST_P(BmpLoadTest, DevicesAndFoldersReportFileNotFound) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::filesystem::create_directory(dir / "adir.bmp");
    for (const std::string& path : {dir / "missing.bmp", dir / "adir.bmp", std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        ScopedImage img(2, 2);
        int result = -1;
        std::string out = CaptureStdout([&] { result = Load(img, path); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, "\nFile not found.");
        EXPECT_EQ(img.PixelData(), nullptr);
        EXPECT_EQ(BmpPlanes.red, nullptr);

        int w = -1, h = -1;
        out = CaptureStdout([&] { result = ReadBmpSize(path.c_str(), &w, &h); });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(out, "\nFile not found.");
    }
}

// The other end of a pipe: writes the bytes from a thread of its own, then
// closes its end: the write end `fd`, or else the FIFO, opened once a reader
// has it open. A reader that stops early makes the writes fail (EPIPE; the
// test ignores SIGPIPE), and one that never opens the FIFO leaves nothing to
// wait for: the destructor ends the open's retries.
class Producer {
public:
    Producer(int fd, const std::string& fifo, Bytes bytes)
        : thread_([this, fd, fifo, bytes = std::move(bytes)] {
              int out = fd;
              while (out < 0 && !stop_) {
                  out = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                  if (out < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
              if (out >= 0 && fd < 0) fcntl(out, F_SETFL, fcntl(out, F_GETFL) & ~O_NONBLOCK);
              for (size_t at = 0; out >= 0 && at < bytes.size();) {
                  const ssize_t n = write(out, bytes.data() + at, bytes.size() - at);
                  if (n <= 0) break;
                  at += static_cast<size_t>(n);
              }
              if (out >= 0) close(out);
          }) {}
    ~Producer() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct LoadResult {
    int result;
    std::string console;
    int width, height;
    Bytes pixels;
    bool operator==(const LoadResult& o) const {
        return result == o.result && console == o.console && width == o.width && height == o.height &&
               pixels == o.pixels;
    }
};

std::ostream& operator<<(std::ostream& os, const LoadResult& r) {
    return os << r.result << " \"" << r.console << "\" " << r.width << "x" << r.height << ", " << r.pixels.size()
              << " bytes";
}

// `producer | prog /dev/stdin`, or a FIFO: the same bytes load from a pipe
// as from a regular file, whole, cut short (255 for what is missing), or
// claiming far more than comes (refused, as from a file). A pipe carries
// more than its buffer (64 KiB) here, so the reader waits for the writer.
TEST_P(BmpLoadTest, PipesLoadAsRegularFilesWithTheSameBytes) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ScopedImage picture(301, 200);  // 904-byte rows, 180 KB: three pipe buffers
    FillPattern(picture);
    ASSERT_EQ(picture.SaveBMP((dir / "whole.bmp").c_str()), 0);
    const Bytes whole = ReadFileBytes(dir / "whole.bmp");
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"whole", whole},
        {"cut short", Bytes(whole.begin(), whole.end() - 1000)},
        {"claims 20000 x 20000", BmpFile(20000, 20000, Bytes(3000, 7))},
        {"no whole header", Bytes(whole.begin(), whole.begin() + 30)},
    };
    auto oldHandler = std::signal(SIGPIPE, SIG_IGN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto load = [&](const std::string& path) {
            ScopedImage img;
            LoadResult r{};
            r.console = CaptureStdout([&] { r.result = Load(img, path); });
            r.width = img.Width();
            r.height = img.Height();
            r.pixels = BufferOf(img);
            return r;
        };
        const std::string file = dir / "file.bmp";
        ASSERT_TRUE(WriteFileBytes(file, c.bytes));
        const LoadResult fromFile = load(file);

        // The pipe as standard input, as a shell gives it.
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        const int savedStdin = dup(STDIN_FILENO);
        ASSERT_GE(savedStdin, 0);
        ASSERT_EQ(dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
        close(ends[0]);
        LoadResult fromStdin;
        {
            Producer producer(ends[1], "", c.bytes);
            fromStdin = load("/dev/stdin");
            // The producer's end is closed once it is done: a reader that
            // stopped early has left data behind, which the close drops.
            dup2(savedStdin, STDIN_FILENO);
        }
        close(savedStdin);
        EXPECT_EQ(fromStdin, fromFile);

        const std::string fifo = dir / "fifo.bmp";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        LoadResult fromFifo;
        {
            Producer producer(-1, fifo, c.bytes);
            fromFifo = load(fifo);
        }
        unlink(fifo.c_str());
        EXPECT_EQ(fromFifo, fromFile);
    }
    std::signal(SIGPIPE, oldHandler);

    // And what a regular file gives is right: the picture, 255 past the
    // end, the refusals.
    ScopedImage img;
    ASSERT_EQ(Load(img, dir / "whole.bmp"), 1);
    EXPECT_EQ(BufferOf(img), BufferOf(picture));
    ASSERT_TRUE(WriteFileBytes(dir / "big.bmp", cases[2].bytes));
    EXPECT_EQ(CaptureStdout([&] { Load(img, dir / "big.bmp"); }), "Error: Invalid bitmap image.");
}

TEST(BmpTest, SaveThatCannotCompleteReturns1AndCreatesNothing) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::filesystem::create_directory(dir / "taken.bmp");
    ScopedImage img(3, 2);
    ScopedImage noBuffer;

    struct Case {
        const char* what;
        ImageClass* image;
        std::string path;
    };
    const Case cases[] = {
        {"directory does not exist", &img, dir / "nodir/out.bmp"},
        {"target is a directory", &img, dir / "taken.bmp"},
        {"image without a buffer", &noBuffer, dir / "empty.bmp"},
    };
    const std::set<std::string> before = Entries(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int result = -1;
        std::string out = CaptureStdout([&] { result = c.image->SaveBMP(c.path.c_str()); });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(out, "\nCould not write to file.");
        EXPECT_EQ(Entries(dir.path()), before);
        EXPECT_EQ(BmpPlanes.red, nullptr);
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "taken.bmp"));
}

TEST(BmpTest, FailedWriteLeavesExistingFileIntact) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir / "keep.bmp";
    ScopedImage small(3, 2);
    ASSERT_EQ(small.SaveBMP(path.c_str()), 0);
    const Bytes original = ReadFileBytes(path);

    // A file-size limit makes the writes past 1000 bytes fail (EFBIG), as a
    // full disk would.
    ScopedImage big(100, 100);
    FillPattern(big);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = 1000;
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    int result = -1, newResult = -1;
    const std::string out = CaptureStdout([&] { result = big.SaveBMP(path.c_str()); });
    // A new file that cannot be completed is removed again.
    const std::string outNew = CaptureStdout([&] { newResult = big.SaveBMP((dir / "new.bmp").c_str()); });
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(newResult, 1);
    EXPECT_EQ(outNew, "\nCould not write to file.");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out, "\nCould not write to file.");
    EXPECT_EQ(ReadFileBytes(path), original);
    EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"keep.bmp"});

    // With room again, the same save replaces the file and leaves nothing else.
    ASSERT_EQ(big.SaveBMP(path.c_str()), 0);
    EXPECT_EQ(ReadFileBytes(path).size(), 54u + 300u * 100u);
    EXPECT_EQ(Entries(dir.path()), std::set<std::string>{"keep.bmp"});
}

// A save never reuses a name it did not create: files others prepared in a
// shared folder, under names an earlier writer would have picked (target,
// process id, attempt), neither make it fail nor receive the picture.
TEST(BmpTest, SaveIgnoresFilesPreparedBesideTheTarget) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string path = dir / "shared.bmp";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = path + "." + std::to_string(getpid()) + "." + std::to_string(attempt) + ".tmp";
        ASSERT_TRUE(WriteFileBytes(name, std::string("not yours")));
    }
    ASSERT_EQ(symlink((dir / "elsewhere.bmp").c_str(), (path + ".tmp").c_str()), 0);
    const std::set<std::string> before = Entries(dir.path());

    ScopedImage img(5, 4);
    FillPattern(img);
    int result = -1;
    EXPECT_EQ(CaptureStdout([&] { result = img.SaveBMP(path.c_str()); }), "");
    EXPECT_EQ(result, 0);
    std::set<std::string> after = before;
    after.insert("shared.bmp");
    EXPECT_EQ(Entries(dir.path()), after);
    EXPECT_EQ(ReadFileBytes(path).size(), 54u + 16u * 4u);

    // The file gets the permissions a plain create would give it.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// What is at `path`, as lstat sees it: type, permission bits, links.
std::string Describe(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "nothing";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISLNK(st.st_mode)) {
        char to[512];
        const ssize_t n = readlink(path.c_str(), to, sizeof to);
        return "symlink to " + std::string(to, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (S_ISFIFO(st.st_mode)) return std::string("FIFO ") + mode;
    if (S_ISREG(st.st_mode)) return std::string("file ") + mode + ", " + std::to_string(st.st_nlink) + " link(s)";
    return "other";
}

// The picture PIL reads from the file, R, G, B, top row first; empty when it
// cannot read one.
Bytes PilPixels(const std::string& path) {
    const std::string cmd = std::string(kPython) +
                            " -c 'import sys; from PIL import Image; "
                            "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert(\"RGB\").tobytes())' '" +
                            path + "' 2>/dev/null";
    Bytes bytes;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return bytes;
    unsigned char block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, p)) > 0) bytes.insert(bytes.end(), block, block + got);
    pclose(p);
    return bytes;
}

// Whatever a FIFO's writer sends, read from a thread of its own.
class FifoReader {
public:
    explicit FifoReader(const std::string& fifo)
        : fifo_(fifo), thread_([this] {
              const int fd = open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
              unsigned char block[65536];
              ssize_t n;
              while (fd >= 0 && (n = read(fd, block, sizeof block)) > 0) bytes_.insert(bytes_.end(), block, block + n);
              if (fd >= 0) close(fd);
          }) {}
    // What came; a writer that never opened the FIFO is stood in for, so the
    // reader stops.
    Bytes Finish() {
        const int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
        thread_.join();
        return bytes_;
    }

private:
    std::string fifo_;
    Bytes bytes_;
    std::thread thread_;
};

// A save replaces a lone regular file by a complete new one with the old
// one's mode, and writes anything else in place as cp does: the target keeps
// its type, links and mode. A target the caller may not write is refused.
// Root may write any file and create files in any folder (access(W_OK) says
// so, and cp overwrites such files as root), so two rows expect the picture
// when the test runs as root and the refusal otherwise. Each row states the
// target afterwards, the console and the picture PIL reads where it should
// have landed (or the old one, still there).
TEST(BmpTest, SaveKeepsWhatTheTargetIsAndRefusesWhatMayNotBeWritten) {
    ASSERT_TRUE(IsExecutable(kPython)) << kPython << " is needed for this test";
    const bool root = geteuid() == 0;
    const mode_t mask = umask(0);
    umask(mask);
    char newMode[8];
    std::snprintf(newMode, sizeof newMode, "%04o", static_cast<unsigned>(0666 & ~mask));

    ScopedImage before(4, 3), picture(47, 33);
    FillPattern(picture);
    before.FillWhite();
    before.PutPixel(0, 0, 10, 200, 30);
    TempDir scratch;
    ASSERT_TRUE(scratch.ok());
    ASSERT_EQ(before.SaveBMP((scratch / "old.bmp").c_str()), 0);
    const Bytes oldFile = ReadFileBytes(scratch / "old.bmp");
    const Bytes oldPixels = TopDown(before), newPixels = TopDown(picture);
    const std::string longName = std::string(246, 'n') + ".bmp";  // 250 characters

    // Each row prepares its target in its own folder `d`: an old picture
    // with the given mode.
    auto old = [&](const std::string& path, mode_t mode) {
        WriteFileBytes(path, oldFile);
        chmod(path.c_str(), mode);
    };
    struct Row {
        const char* what;
        std::function<std::string(const std::string& d)> prepare;  // the target
        bool saved;
        const char* target;         // its state afterwards; "": a new file's
        std::string readBack;       // where the picture lands, in `d`; "": the target
        std::string readBackState;  // that file's state afterwards
    };
    const Row rows[] = {
        {"0600 file", [&](const std::string& d) { old(d + "/f.bmp", 0600); return d + "/f.bmp"; }, true,
         "file 0600, 1 link(s)", "", ""},
        {"0444 file", [&](const std::string& d) { old(d + "/f.bmp", 0444); return d + "/f.bmp"; }, root,
         "file 0444, 1 link(s)", "", ""},
        {"symlink", [&](const std::string& d) {
             old(d + "/real.bmp", 0640);
             symlink("real.bmp", (d + "/link.bmp").c_str());
             return d + "/link.bmp";
         }, true, "symlink to real.bmp", "real.bmp", "file 0640, 1 link(s)"},
        {"dangling symlink", [&](const std::string& d) {
             symlink("gone.bmp", (d + "/link.bmp").c_str());
             return d + "/link.bmp";
         }, false, "symlink to gone.bmp", "", ""},
        {"hard link", [&](const std::string& d) {
             old(d + "/a.bmp", 0640);
             link((d + "/a.bmp").c_str(), (d + "/b.bmp").c_str());
             return d + "/a.bmp";
         }, true, "file 0640, 2 link(s)", "b.bmp", "file 0640, 2 link(s)"},
        {"FIFO", [&](const std::string& d) {
             mkfifo((d + "/pipe.bmp").c_str(), 0600);
             chmod((d + "/pipe.bmp").c_str(), 0620);
             return d + "/pipe.bmp";
         }, true, "FIFO 0620", "", ""},
        {"250-character name, new", [&](const std::string& d) { return d + "/" + longName; }, true,
         "", "", ""},
        {"250-character name, existing", [&](const std::string& d) {
             old(d + "/" + longName, 0600);
             return d + "/" + longName;
         }, true, "file 0600, 1 link(s)", "", ""},
        // Written in place: the folder takes no new file beside it.
        {"file in a read-only folder", [&](const std::string& d) {
             mkdir((d + "/ro").c_str(), 0755);
             old(d + "/ro/f.bmp", 0644);
             chmod((d + "/ro").c_str(), 0555);
             return d + "/ro/f.bmp";
         }, true, "file 0644, 1 link(s)", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        const std::string target = row.prepare(dir.path());
        const std::set<std::string> entries = Entries(dir.path());
        const bool existed = Describe(target) != "nothing";
        std::unique_ptr<FifoReader> reader;
        if (Describe(target).rfind("FIFO", 0) == 0) reader = std::make_unique<FifoReader>(target);

        int result = -1;
        const std::string out = CaptureStdout([&] { result = picture.SaveBMP(target.c_str()); });
        EXPECT_EQ(result, row.saved ? 0 : 1);
        EXPECT_EQ(out, row.saved ? "" : "\nCould not write to file.");
        EXPECT_EQ(Describe(target), *row.target ? std::string(row.target) : std::string("file ") + newMode + ", 1 link(s)");
        std::string readBack = row.readBack.empty() ? target : dir / row.readBack;
        if (!row.readBack.empty()) {
            EXPECT_EQ(Describe(readBack), row.readBackState);
        }
        if (reader) {
            readBack = scratch / "from_fifo.bmp";
            WriteFileBytes(readBack, reader->Finish());
        }
        if (row.saved || Describe(readBack).rfind("file", 0) == 0) {
            EXPECT_TRUE(PilPixels(readBack) == (row.saved ? newPixels : oldPixels))
                << "PIL does not read the " << (row.saved ? "new" : "old") << " picture from " << readBack;
        }
        // Nothing left beside the target, nothing created on a refusal.
        std::set<std::string> after = entries;
        if (row.saved && !existed) after.insert(std::filesystem::path(target).filename().string());
        EXPECT_EQ(Entries(dir.path()), after);
        if (std::filesystem::exists(dir / "ro")) {
            EXPECT_EQ(Entries(dir / "ro"), std::set<std::string>{"f.bmp"});
            chmod((dir / "ro").c_str(), 0755);
        }
    }
}

// What the table above can only show for a caller that is not root: a
// target the caller may not write is refused, and left as it was. Run as
// root, the saves go to a child that becomes nobody first.
TEST(BmpTest, SaveRefusesTargetsTheCallerMayNotWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "not root: the table above refuses these targets itself";
    constexpr uid_t kNobody = 65534;
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ScopedImage before(4, 3), picture(5, 2);
    before.FillWhite();
    FillPattern(picture);
    // The file's own mode forbids it, in a folder that would take a new
    // file and in one that would not. (A file the caller may write in a
    // folder that takes no new file is written in place: see
    // SaveWritesInPlaceWhatItCannotReplace.)
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(mkdir((dir / "ro").c_str(), 0755), 0);
    const std::string targets[] = {dir / "f0444.bmp", dir / "ro/f0444.bmp"};
    const mode_t modes[] = {0444, 0444};
    ASSERT_EQ(before.SaveBMP(targets[0].c_str()), 0);
    ASSERT_EQ(before.SaveBMP(targets[1].c_str()), 0);
    ASSERT_EQ(chmod((dir / "ro").c_str(), 0555), 0);
    const Bytes oldFile = ReadFileBytes(targets[0]);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(chmod(targets[i].c_str(), modes[i]), 0);

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(targets[i]);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // 1: could not become nobody; 2: saved; 3: refused with another
            // line; 0: refused as it should be.
            if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
            int result = -1;
            const std::string out = CaptureStdout([&] { result = picture.SaveBMP(targets[i].c_str()); });
            _exit(result == 0 ? 2 : out == "\nCould not write to file." ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(ReadFileBytes(targets[i]), oldFile);
        struct stat st;
        ASSERT_EQ(stat(targets[i].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, modes[i]);
    }
    EXPECT_EQ(Entries(dir / "ro"), std::set<std::string>{"f0444.bmp"});
    chmod((dir / "ro").c_str(), 0755);
}

// A file's extended attributes, name to value; ACLs are among them.
std::map<std::string, std::string> Attributes(const std::string& path) {
    std::map<std::string, std::string> attributes;
    char names[4096];
    const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t size = lgetxattr(path.c_str(), names + at, value, sizeof value);
        attributes[names + at] = size >= 0 ? std::string(value, static_cast<size_t>(size)) : "<unreadable>";
    }
    return attributes;
}

// A POSIX ACL as the kernel stores it in system.posix_acl_*: the owner rw,
// user `reader` r, the group r, the mask r, others nothing.
std::string AclGranting(uid_t reader) {
    std::string acl;
    auto put = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    put(2, 4);  // version
    const struct { uint16_t tag, perm; uint32_t id; } entries[] = {
        {0x01, 6, 0xFFFFFFFF}, {0x02, 4, reader}, {0x04, 4, 0xFFFFFFFF}, {0x10, 4, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}};
    for (const auto& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return acl;
}

// Where a new file could not be all the old one was, or the folder takes no
// new file, a save writes the old file in place, as a plain overwrite does:
// same inode, owner, group, mode and attributes. Elsewhere it still replaces
// the file, carrying its attributes and ACL over. Each save runs in a child
// that becomes nobody first, with no other group.
TEST(BmpTest, SaveWritesInPlaceWhatItCannotReplace) {
    if (geteuid() != 0) GTEST_SKIP() << "not root: files of several users cannot be prepared";
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNogroup = 65534;
    ScopedImage before(4, 3), picture(5, 2);
    before.FillWhite();
    FillPattern(picture);
    TempDir scratch;
    ASSERT_TRUE(scratch.ok());
    ASSERT_EQ(picture.SaveBMP((scratch / "new.bmp").c_str()), 0);
    const Bytes newFile = ReadFileBytes(scratch / "new.bmp");
    const std::string acl = AclGranting(1);

    struct Row {
        const char* what;
        mode_t folderMode;
        uid_t folderOwner, fileOwner;
        gid_t fileGroup;
        mode_t fileMode;
        bool userAttribute, fileAcl, folderDefaultAcl;
        bool replaced;  // a new inode, renamed over the old
    };
    const Row rows[] = {
        {"another user's world-writable file in a sticky folder", 01777, 0, 0, 0, 0666, false, false, false, false},
        {"own file in a folder that takes no new file", 0555, 0, kNobody, kNogroup, 0644, false, false, false, false},
        {"own file of a group the saver is not in", 0755, kNobody, kNobody, 0, 0664, false, false, false, false},
        {"own file with an attribute and an ACL", 0755, kNobody, kNobody, kNogroup, 0640, true, true, false, true},
        {"own file without an ACL, folder with a default one", 0755, kNobody, kNobody, kNogroup, 0600, true, false,
         true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir top;
        ASSERT_TRUE(top.ok());
        ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
        const std::string folder = top / "d", target = folder + "/f.bmp";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(before.SaveBMP(target.c_str()), 0);
        // After the file, which so has none of its own: a new file beside it
        // inherits one.
        if (row.folderDefaultAcl) {
            ASSERT_EQ(setxattr(folder.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0)
                << std::strerror(errno);
        }
        if (row.userAttribute) {
            ASSERT_EQ(setxattr(target.c_str(), "user.note", "kept", 4, 0), 0) << std::strerror(errno);
        }
        if (row.fileAcl) {
            ASSERT_EQ(setxattr(target.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
                << std::strerror(errno);
        }
        ASSERT_EQ(chown(target.c_str(), row.fileOwner, row.fileGroup), 0);
        ASSERT_EQ(chmod(target.c_str(), row.fileMode), 0);
        ASSERT_EQ(chown(folder.c_str(), row.folderOwner, 0), 0);
        ASSERT_EQ(chmod(folder.c_str(), row.folderMode), 0);
        struct stat old;
        ASSERT_EQ(stat(target.c_str(), &old), 0);
        const auto attributes = Attributes(target);

        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // 1: could not become nobody; 2: refused; 0: saved.
            if (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(kNobody) != 0) _exit(1);
            int result = -1;
            const std::string out = CaptureStdout([&] { result = picture.SaveBMP(target.c_str()); });
            _exit(result == 0 && out.empty() ? 0 : 2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(ReadFileBytes(target), newFile);
        struct stat now;
        ASSERT_EQ(stat(target.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino != old.st_ino, row.replaced);
        EXPECT_EQ(now.st_uid, old.st_uid);
        EXPECT_EQ(now.st_gid, old.st_gid);
        EXPECT_EQ(now.st_mode, old.st_mode);
        EXPECT_EQ(now.st_nlink, 1u);
        EXPECT_EQ(Attributes(target), attributes);
        EXPECT_EQ(Entries(folder), std::set<std::string>{"f.bmp"});
        chmod(folder.c_str(), 0755);
    }
}

// Memory running out for the picture leaves the image as a refused file
// does: no buffer, the previous size.
TEST(BmpTest, LoadThatRunsOutOfMemoryKeepsThePreviousSize) {
    if (!kAddressLimitWorks) GTEST_SKIP() << "the sanitized build cannot run under an address space limit";
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // 9000 x 9000 (243 MB) in a sparse file: all its bytes are there, and
    // none takes disk space.
    const std::string path = dir / "large.bmp";
    ASSERT_TRUE(WriteFileBytes(path, BmpFile(9000, 9000, {})));
    ASSERT_EQ(truncate(path.c_str(), 54 + 27000L * 9000), 0);
    EXPECT_TRUE(RunWithAddressHeadroom(size_t(64) << 20, [&] {
        ScopedImage img(5, 4);
        int result = -1;
        const std::string out = CaptureStdout([&] { result = img.LoadBMP(path.c_str()); });
        const bool ok = result == 0 && out == "\nOut of memory." && img.Width() == 5 && img.Height() == 4 &&
                        !img.PixelData();
        if (!ok)
            std::fprintf(stderr, "LoadBMP gave %d, \"%s\", %dx%d, buffer %p\n", result, out.c_str(), img.Width(),
                         img.Height(), static_cast<void*>(img.PixelData()));
        return ok;
    }));
}

// The plane half of the module: CopyImageClassToBmp splits a buffer into the
// planes ReadBmpPlanes makes of the saved file, plane row 0 at the top, and
// PlanesToImage joins them back into the same buffer.
TEST(BmpTest, PlanesSplitAndJoinTheBuffersOfSavedFiles) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::pair<int, int> sizes[] = {{1, 3}, {2, 3}, {3, 3}, {4, 3}, {47, 33}};
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        ScopedImage img(width, height);
        FillPattern(img);
        const std::string path = dir / "planes.bmp";
        ASSERT_EQ(img.SaveBMP(path.c_str()), 0);

        BmpPlanes.width = width;
        BmpPlanes.height = height;
        ASSERT_EQ(CopyImageClassToBmp(img.PixelData()), 0);
        const size_t n = static_cast<size_t>(width) * height;
        const Bytes red(BmpPlanes.red, BmpPlanes.red + n), green(BmpPlanes.green, BmpPlanes.green + n),
            blue(BmpPlanes.blue, BmpPlanes.blue + n);
        ReleasePlanes();
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                unsigned char r, g, b;
                img.GetPixel(x, height - 1 - y, &r, &g, &b);
                const size_t i = static_cast<size_t>(y) * width + x;
                ASSERT_EQ(Bytes({red[i], green[i], blue[i]}), Bytes({r, g, b})) << x << "," << y;
            }

        int w = 0, h = 0;
        ASSERT_EQ(ReadBmpPlanes(path.c_str(), &w, &h), 0);
        EXPECT_EQ(Bytes(BmpPlanes.red, BmpPlanes.red + n), red);
        EXPECT_EQ(Bytes(BmpPlanes.green, BmpPlanes.green + n), green);
        EXPECT_EQ(Bytes(BmpPlanes.blue, BmpPlanes.blue + n), blue);
        ScopedImage joined(width, height);
        EXPECT_EQ(PlanesToImage(joined.PixelData()), 0);
        EXPECT_EQ(BufferOf(joined), BufferOf(img));
        ReleasePlanes();
    }

    // Without a buffer, a usable size or planes there is nothing to do.
    BmpPlanes.width = 2;
    BmpPlanes.height = 2;
    EXPECT_EQ(CopyImageClassToBmp(nullptr), 1);
    EXPECT_EQ(BmpPlanes.red, nullptr);
    ScopedImage img(2, 2);
    EXPECT_EQ(PlanesToImage(img.PixelData()), 1);
    BmpPlanes.width = 0;
    EXPECT_EQ(CopyImageClassToBmp(img.PixelData()), 1);
    EXPECT_EQ(BmpPlanes.red, nullptr);
}

TEST(BmpTest, ImageMagickReadsSavedFileWithSamePixels) {
    ASSERT_TRUE(IsExecutable(kConvert)) << kConvert << " is needed for this test";
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string bmp = dir / "odd.bmp";
    const std::string raw = dir / "odd.rgb";
    ScopedImage img(47, 33);  // 141-byte rows: 3 pad bytes
    FillPattern(img);
    ASSERT_EQ(img.SaveBMP(bmp.c_str()), 0);

    const std::string cmd = std::string(kConvert) + " '" + bmp + "' -depth 8 'rgb:" + raw + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    EXPECT_EQ(ReadFileBytes(raw), TopDown(img));
}

TEST_P(BmpLoadTest, LoadsFileWrittenByPil) {
    ASSERT_TRUE(IsExecutable(kPython)) << kPython << " is needed for this test";
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string script = dir / "make.py";
    const std::string bmp = dir / "pil.bmp";
    const std::string raw = dir / "pil.rgb";
    WriteFileBytes(script, [] {
        const std::string s =
            "import sys\n"
            "from PIL import Image\n"
            "w, h = 47, 33\n"
            "img = Image.new('RGB', (w, h))\n"
            "img.putdata([((x * 7 + y) % 256, (y * 9) % 256, (250 - x * 5) % 256)\n"
            "             for y in range(h) for x in range(w)])\n"
            "img.save(sys.argv[1], 'BMP')\n"
            "open(sys.argv[2], 'wb').write(img.tobytes())\n";
        return Bytes(s.begin(), s.end());
    }());
    const std::string cmd = std::string(kPython) + " '" + script + "' '" + bmp + "' '" + raw + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    ScopedImage img;
    ASSERT_EQ(Load(img, bmp), 1);
    EXPECT_EQ(img.Width(), 47);
    EXPECT_EQ(img.Height(), 33);
    const Bytes expected = ReadFileBytes(raw);
    ASSERT_EQ(expected.size(), 47u * 33u * 3u);
    EXPECT_EQ(TopDown(img), expected);
}

INSTANTIATE_TEST_SUITE_P(BothReaders, BmpLoadTest, ::testing::ValuesIn(kLoaders),
                         [](const ::testing::TestParamInfo<Loader>& info) { return std::string(info.param.name); });

}  // namespace
