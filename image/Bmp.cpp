#include "Bmp.h"

#include "atomic_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

BmpState BmpPlanes = {};

namespace {

constexpr int kFileHeaderSize = 14;
constexpr int kInfoHeaderSize = 40;
constexpr int kHeadersSize = kFileHeaderSize + kInfoHeaderSize;
constexpr uint16_t kMagic = 0x4D42;  // "BM"

uint16_t ReadUint16LE(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t ReadUint32LE(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int32_t ReadInt32LE(const unsigned char* p) { return static_cast<int32_t>(ReadUint32LE(p)); }

void WriteUint16LE(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void WriteUint32LE(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void WriteInt32LE(unsigned char* p, int32_t v) { WriteUint32LE(p, static_cast<uint32_t>(v)); }

// ImageClass addresses samples with int offsets, so a picture must fit in
// INT32_MAX bytes; this also keeps every size field of a written file in range.
bool SizeIsUsable(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width * height <= INT32_MAX / 3;
}

size_t PaddedRowSize(int width) {
    const size_t row = static_cast<size_t>(width) * 3;
    return row + (4 - row % 4) % 4;
}

// A file cut short reads as 255 past its end, but a few bytes may not stand
// for gigabytes: past this much missing pixel data the header is refused, so
// a tiny file cannot make a load allocate and fill up to 2 GiB.
constexpr int64_t kMaxMissingBytes = int64_t(64) << 20;

bool MissingIsBounded(FILE* f, int width, int64_t rows) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0) return false;
    const int64_t present = static_cast<int64_t>(st.st_size) - kHeadersSize;
    const int64_t wanted = static_cast<int64_t>(PaddedRowSize(width)) * rows;
    return wanted - present <= kMaxMissingBytes;
}

void ParseHeaders(const unsigned char* h, BmpFileHeader* file, BmpInfoHeader* info) {
    file->type = ReadUint16LE(h + 0);
    file->fileSize = ReadUint32LE(h + 2);
    file->reserved1 = ReadUint16LE(h + 6);
    file->reserved2 = ReadUint16LE(h + 8);
    file->pixelOffset = ReadUint32LE(h + 10);
    const unsigned char* i = h + kFileHeaderSize;
    info->headerSize = ReadUint32LE(i + 0);
    info->width = ReadInt32LE(i + 4);
    info->height = ReadInt32LE(i + 8);
    info->planes = ReadUint16LE(i + 12);
    info->bitsPerPixel = ReadUint16LE(i + 14);
    info->compression = ReadUint32LE(i + 16);
    info->imageSize = ReadUint32LE(i + 20);
    info->xPixelsPerMetre = ReadInt32LE(i + 24);
    info->yPixelsPerMetre = ReadInt32LE(i + 28);
    info->coloursUsed = ReadUint32LE(i + 32);
    info->coloursImportant = ReadUint32LE(i + 36);
}

void SerializeHeaders(const BmpFileHeader& file, const BmpInfoHeader& info, unsigned char* h) {
    WriteUint16LE(h + 0, file.type);
    WriteUint32LE(h + 2, file.fileSize);
    WriteUint16LE(h + 6, file.reserved1);
    WriteUint16LE(h + 8, file.reserved2);
    WriteUint32LE(h + 10, file.pixelOffset);
    unsigned char* i = h + kFileHeaderSize;
    WriteUint32LE(i + 0, info.headerSize);
    WriteInt32LE(i + 4, info.width);
    WriteInt32LE(i + 8, info.height);
    WriteUint16LE(i + 12, info.planes);
    WriteUint16LE(i + 14, info.bitsPerPixel);
    WriteUint32LE(i + 16, info.compression);
    WriteUint32LE(i + 20, info.imageSize);
    WriteInt32LE(i + 24, info.xPixelsPerMetre);
    WriteInt32LE(i + 28, info.yPixelsPerMetre);
    WriteUint32LE(i + 32, info.coloursUsed);
    WriteUint32LE(i + 36, info.coloursImportant);
}

// Opens a file to read a picture from, or returns null: a regular file or a
// pipe (`producer | prog /dev/stdin`, or a FIFO, whose open waits for a
// writer as cat's does). A device could stream for ever and a directory
// cannot be read. Anything but a FIFO is opened without blocking
// (O_NONBLOCK), so that a FIFO put in its place cannot hold the open up.
FILE* OpenForReading(const char* name, bool* isPipe) {
    if (!name) return nullptr;
    struct stat st;
    const bool fifo = stat(name, &st) == 0 && S_ISFIFO(st.st_mode);
    const int fd = open(name, O_RDONLY | (fifo ? 0 : O_NONBLOCK) | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE* f = nullptr;
    if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
        *isPipe = S_ISFIFO(st.st_mode);
        const int flags = fcntl(fd, F_GETFL);
        if (flags != -1 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) f = fdopen(fd, "rb");
    }
    if (!f) close(fd);
    return f;
}

// A pipe tells nothing of its size, so the check on missing bytes could not
// be made: its pixel bytes are first taken into a file in memory as they
// arrive, at most `wanted` of them, behind the headers. Memory then grows
// only with bytes that really came. Returns that file positioned at the
// pixel rows, or null when memory ran out.
FILE* SpoolPipe(FILE* pipe, const unsigned char* headers, int64_t wanted) {
    const int fd = memfd_create("bmp-pipe", MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    FILE* spool = fdopen(fd, "w+b");
    if (!spool) {
        close(fd);
        return nullptr;
    }
    bool ok = std::fwrite(headers, 1, kHeadersSize, spool) == static_cast<size_t>(kHeadersSize);
    unsigned char block[65536];
    while (ok && wanted > 0) {
        const size_t ask = wanted < static_cast<int64_t>(sizeof block) ? static_cast<size_t>(wanted) : sizeof block;
        // A read error ends the data as the end of the pipe does.
        const size_t got = std::fread(block, 1, ask, pipe);
        if (got == 0) break;
        ok = std::fwrite(block, 1, got, spool) == got;
        wanted -= static_cast<int64_t>(got);
    }
    ok = ok && std::fflush(spool) == 0 && std::fseek(spool, kHeadersSize, SEEK_SET) == 0;
    if (!ok) {
        std::fclose(spool);
        return nullptr;
    }
    return spool;
}

// Opens the file and reads and checks both headers. On success returns the
// open file with the picture size and row order; on failure it has printed
// the message, closed the file and returns null.
FILE* OpenAndCheck(const char* name, int* width, int* height, bool* topDown) {
    bool isPipe = false;
    FILE* f = OpenForReading(name, &isPipe);
    if (!f) {
        std::printf("\nFile not found.");
        return nullptr;
    }
    unsigned char raw[kHeadersSize];
    const size_t got = std::fread(raw, 1, sizeof raw, f);
    if (std::ferror(f)) {
        std::fclose(f);
        std::printf("\nFile not found.");
        return nullptr;
    }
    bool valid = got == sizeof raw;
    int64_t rows = 0;
    if (valid) {
        ParseHeaders(raw, &BmpPlanes.fileHeader, &BmpPlanes.infoHeader);
        const BmpFileHeader& fh = BmpPlanes.fileHeader;
        const BmpInfoHeader& ih = BmpPlanes.infoHeader;
        // Height is negated in 64 bits: -INT32_MIN does not fit an int.
        rows = ih.height < 0 ? -static_cast<int64_t>(ih.height) : ih.height;
        valid = fh.type == kMagic && fh.pixelOffset == kHeadersSize &&
                ih.headerSize == kInfoHeaderSize && ih.planes == 1 && ih.bitsPerPixel == 24 &&
                ih.compression == 0 && SizeIsUsable(ih.width, rows);
    }
    const int32_t w = BmpPlanes.infoHeader.width;
    if (valid && isPipe) {
        FILE* spool = SpoolPipe(f, raw, static_cast<int64_t>(PaddedRowSize(w)) * rows);
        std::fclose(f);
        f = spool;
        if (!f) {
            std::printf("\nOut of memory.");
            return nullptr;
        }
    }
    valid = valid && MissingIsBounded(f, w, rows);
    if (!valid) {
        std::fclose(f);
        std::printf("Error: Invalid bitmap image.");
        return nullptr;
    }
    *width = w;
    *height = static_cast<int>(rows);
    *topDown = BmpPlanes.infoHeader.height < 0;
    return f;
}

// Allocates the three planes for BmpPlanes' size; on failure none is held.
bool AllocatePlanes() {
    ReleasePlanes();
    const size_t bytes = static_cast<size_t>(BmpPlanes.width) * BmpPlanes.height;
    BmpPlanes.red = static_cast<unsigned char*>(std::malloc(bytes));
    BmpPlanes.green = static_cast<unsigned char*>(std::malloc(bytes));
    BmpPlanes.blue = static_cast<unsigned char*>(std::malloc(bytes));
    if (BmpPlanes.red && BmpPlanes.green && BmpPlanes.blue) return true;
    ReleasePlanes();
    return false;
}

// Rows travel in blocks of about this size: one library call per block
// rather than per row keeps the system calls few on wide pictures.
constexpr size_t kBlockBytes = size_t(1) << 20;

int RowsPerBlock(size_t rowSize, int height) {
    const size_t rows = kBlockBytes / rowSize;
    if (rows < 1) return 1;
    return rows < static_cast<size_t>(height) ? static_cast<int>(rows) : height;
}

// R, G, B in the buffer and B, G, R in the file: the same swap both ways.
// With AVX2 the compiler turns it into byte shuffles, twice as fast; the
// right copy is picked once, when the program loads. Not under
// ThreadSanitizer: the picking runs before its runtime is set up, and the
// program dies at load.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FRAMORA_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define FRAMORA_TSAN 1
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(FRAMORA_TSAN)
__attribute__((target_clones("avx2", "default")))
#endif
void SwapRedBlue(const unsigned char* in, unsigned char* out, int width) {
    for (int x = 0; x < width; ++x) {
        const unsigned char r = in[3 * x], g = in[3 * x + 1], b = in[3 * x + 2];
        out[3 * x] = b;
        out[3 * x + 1] = g;
        out[3 * x + 2] = r;
    }
}

}  // namespace

int ReadBmpSize(const char* name, int* width, int* height) {
    int w = 0, h = 0;
    bool topDown = false;
    FILE* f = OpenAndCheck(name, &w, &h, &topDown);
    if (!f) return 1;
    std::fclose(f);
    *width = w;
    *height = h;
    return 0;
}

int ReadBmpPlanes(const char* name, int* width, int* height) {
    int w = 0, h = 0;
    bool topDown = false;
    FILE* f = OpenAndCheck(name, &w, &h, &topDown);
    if (!f) return 1;

    BmpPlanes.width = w;
    BmpPlanes.height = h;
    const size_t rowSize = PaddedRowSize(w);
    unsigned char* row = nullptr;
    if (!AllocatePlanes() || !(row = static_cast<unsigned char*>(std::malloc(rowSize)))) {
        ReleasePlanes();
        std::fclose(f);
        std::printf("\nOut of memory.");
        return 1;
    }

    // A short file leaves the rest of the row buffer at 255, which is what
    // reading past the end one byte at a time would have stored.
    for (int i = 0; i < h; ++i) {
        std::memset(row, 0xFF, rowSize);
        std::fread(row, 1, rowSize, f);
        const int planeRow = topDown ? i : h - 1 - i;
        const size_t base = static_cast<size_t>(planeRow) * w;
        for (int x = 0; x < w; ++x) {
            const unsigned char* p = row + static_cast<size_t>(x) * 3;
            BmpPlanes.blue[base + x] = p[0];
            BmpPlanes.green[base + x] = p[1];
            BmpPlanes.red[base + x] = p[2];
        }
    }
    std::free(row);
    std::fclose(f);
    *width = w;
    *height = h;
    return 0;
}

int PlanesToImage(unsigned char* buffer) {
    if (!buffer || !BmpPlanes.red || !BmpPlanes.green || !BmpPlanes.blue) return 1;
    const int w = BmpPlanes.width;
    const int h = BmpPlanes.height;
    for (int y = 0; y < h; ++y) {
        const size_t plane = static_cast<size_t>(y) * w;
        unsigned char* out = buffer + static_cast<size_t>(h - y - 1) * w * 3;
        for (int x = 0; x < w; ++x) {
            out[x * 3 + 0] = BmpPlanes.red[plane + x];
            out[x * 3 + 1] = BmpPlanes.green[plane + x];
            out[x * 3 + 2] = BmpPlanes.blue[plane + x];
        }
    }
    return 0;
}

int ReleasePlanes() {
    std::free(BmpPlanes.red);
    std::free(BmpPlanes.green);
    std::free(BmpPlanes.blue);
    BmpPlanes.red = nullptr;
    BmpPlanes.green = nullptr;
    BmpPlanes.blue = nullptr;
    return 0;
}

int CopyImageClassToBmp(const unsigned char* buffer) {
    if (!buffer || !SizeIsUsable(BmpPlanes.width, BmpPlanes.height)) return 1;
    if (!AllocatePlanes()) {
        std::printf("\nOut of memory - CopyImageClassToBmp.");
        return 1;
    }
    const int w = BmpPlanes.width;
    const int h = BmpPlanes.height;
    for (int y = 0; y < h; ++y) {
        const size_t plane = static_cast<size_t>(y) * w;
        const unsigned char* in = buffer + static_cast<size_t>(h - y - 1) * w * 3;
        for (int x = 0; x < w; ++x) {
            BmpPlanes.red[plane + x] = in[x * 3 + 0];
            BmpPlanes.green[plane + x] = in[x * 3 + 1];
            BmpPlanes.blue[plane + x] = in[x * 3 + 2];
        }
    }
    return 0;
}

namespace {

// WriteBmp and WriteBmpBgr: rows in the buffer's sample order (`bgr`: the
// file's own) or in ImageClass's.
int WriteBmpRows(const char* name, const unsigned char* buffer, int width, int height, bool bgr) {
    if (!name || !buffer || !SizeIsUsable(width, height)) {
        std::printf("\nCould not write to file.");
        return 1;
    }
    BmpPlanes.width = width;
    BmpPlanes.height = height;
    ReleasePlanes();

    const size_t rowSize = PaddedRowSize(width);
    const uint32_t imageSize = static_cast<uint32_t>(rowSize * static_cast<size_t>(height));
    BmpPlanes.fileHeader = BmpFileHeader{kMagic, kHeadersSize + imageSize, 0, 0, kHeadersSize};
    BmpPlanes.infoHeader = BmpInfoHeader{kInfoHeaderSize, width, height, 1, 24, 0, imageSize, 0, 0, 0, 0};

    // Rows already in the file's order and without padding go out as they
    // are, a block's size per write: one write of a whole picture just
    // converted on another core was measured to cost the kernel twice the
    // time. The rest go through a block of whole rows.
    const size_t pixelBytes = static_cast<size_t>(width) * 3;
    const bool direct = bgr && rowSize == pixelBytes;
    const int blockRows = direct ? 0 : RowsPerBlock(rowSize, height);
    unsigned char* block = direct ? nullptr : static_cast<unsigned char*>(std::malloc(rowSize * blockRows));
    if (!direct && !block) {
        // The rows go out without planes: the block is WriteBmp's own.
        std::printf("\nOut of memory - WriteBmp.");
        return 1;
    }
    // Only the pad bytes are zeroed, once: the pixels overwrite the rest.
    for (int i = 0; i < blockRows; ++i) std::memset(block + i * rowSize + pixelBytes, 0, rowSize - pixelBytes);

    // Written beside the target and renamed over it once complete: a failed
    // save leaves an existing file as it was.
    AtomicFile file;
    bool ok = file.Open(name);
    if (ok) {
        unsigned char headers[kHeadersSize];
        SerializeHeaders(BmpPlanes.fileHeader, BmpPlanes.infoHeader, headers);
        ok = file.Write(headers, sizeof headers);
        // The buffer's row 0 is the bottom of the picture, the file's first.
        for (size_t at = 0; direct && ok && at < imageSize; at += kBlockBytes) {
            const size_t bytes = imageSize - at < kBlockBytes ? imageSize - at : kBlockBytes;
            ok = file.Write(buffer + at, bytes);
        }
        for (int y = 0; ok && !direct && y < height; y += blockRows) {
            const int rows = height - y < blockRows ? height - y : blockRows;
            for (int i = 0; i < rows; ++i) {
                const unsigned char* row = buffer + static_cast<size_t>(y + i) * pixelBytes;
                if (bgr)
                    std::memcpy(block + i * rowSize, row, pixelBytes);
                else
                    SwapRedBlue(row, block + i * rowSize, width);
            }
            ok = file.Write(block, rowSize * rows);
        }
        ok = ok && file.Commit();
    }
    // Callers learn the cause from errno: keep it past the clean-up.
    const int cause = errno;
    std::free(block);
    if (!ok) {
        file.Abandon();
        std::printf("\nCould not write to file.");
        errno = cause;
        return 1;
    }
    return 0;
}

}  // namespace

int WriteBmp(const char* name, const unsigned char* buffer, int width, int height) {
    return WriteBmpRows(name, buffer, width, height, false);
}

int WriteBmpBgr(const char* name, const unsigned char* buffer, int width, int height) {
    return WriteBmpRows(name, buffer, width, height, true);
}

FILE* OpenBmpPixels(const char* name, int* width, int* height) {
    int w = 0, h = 0;
    bool topDown = false;
    FILE* f = OpenAndCheck(name, &w, &h, &topDown);
    if (!f) return nullptr;
    BmpPlanes.width = w;
    BmpPlanes.height = h;
    *width = w;
    *height = h;
    return f;
}

int ReadBmpPixels(FILE* file, unsigned char* buffer) {
    const int w = BmpPlanes.width;
    const int h = BmpPlanes.height;
    const bool topDown = BmpPlanes.infoHeader.height < 0;
    const size_t rowSize = PaddedRowSize(w);
    const int blockRows = RowsPerBlock(rowSize, h);
    unsigned char* block = static_cast<unsigned char*>(std::malloc(rowSize * blockRows));
    if (!block) {
        std::fclose(file);
        std::printf("\nOut of memory.");
        return 1;
    }
    const size_t bufferRow = static_cast<size_t>(w) * 3;
    for (int i = 0; i < h; i += blockRows) {
        const int rows = h - i < blockRows ? h - i : blockRows;
        const size_t want = rowSize * rows;
        const size_t got = std::fread(block, 1, want, file);
        // What a short file lacks reads as 255, as in ReadBmpPlanes.
        if (got < want) std::memset(block + got, 0xFF, want - got);
        for (int j = 0; j < rows; ++j) {
            const int row = topDown ? h - 1 - (i + j) : i + j;
            SwapRedBlue(block + j * rowSize, buffer + static_cast<size_t>(row) * bufferRow, w);
        }
    }
    std::free(block);
    std::fclose(file);
    return 0;
}
