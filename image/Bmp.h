// Reader and writer for uncompressed 24-bit Windows BMP files.
//
// One layout only: a 14-byte file header, a 40-byte information header,
// 24 bits per pixel, no compression, pixel data at byte 54. Anything else is
// refused. ReadBmpPlanes and CopyImageClassToBmp hold a picture as three
// colour planes in the one module-wide record BmpPlanes; LoadBMP and WriteBmp
// move the same bytes between file and ImageClass buffer directly, and leave
// the headers and size of the last file there. The module is not re-entrant:
// one read or write at a time, on one thread.
//
// Every function returns 0 on success and 1 on failure, and reports failures
// with printf, without a trailing newline. Readers open regular files and
// pipes (`producer | prog /dev/stdin`, FIFOs); a device or a directory is
// "\nFile not found.". A pipe's pixel bytes are read into memory as they
// arrive, never more than the header claims, before the checks a regular
// file's size gets.
#pragma once

#include <cstdint>
#include <cstdio>

struct BmpFileHeader {
    uint16_t type;
    uint32_t fileSize;
    uint16_t reserved1;
    uint16_t reserved2;
    uint32_t pixelOffset;
};

// Fields in file order.
struct BmpInfoHeader {
    uint32_t headerSize;
    int32_t width;
    int32_t height;  // negative: rows stored top row first
    uint16_t planes;
    uint16_t bitsPerPixel;
    uint32_t compression;
    uint32_t imageSize;
    int32_t xPixelsPerMetre;
    int32_t yPixelsPerMetre;
    uint32_t coloursUsed;
    uint32_t coloursImportant;
};

struct BmpState {
    // The headers of the last file read or written.
    BmpFileHeader fileHeader;
    BmpInfoHeader infoHeader;
    // Size in use; always positive while planes are held.
    int width;
    int height;
    // width * height bytes each, or null. Plane rows run top to bottom: the
    // sample of column x in row y counted from the top is at y * width + x.
    unsigned char* red;
    unsigned char* green;
    unsigned char* blue;
};

extern BmpState BmpPlanes;

// Reads and checks the headers only; on success stores the picture size
// (height always positive, also for top-down files).
int ReadBmpSize(const char* name, int* width, int* height);
// Reads the headers and all pixel rows into the planes. Samples missing from
// a short file read as 255. The out-parameters are written only on success.
int ReadBmpPlanes(const char* name, int* width, int* height);
// Interleaves the planes into an ImageClass buffer of BmpPlanes' size.
int PlanesToImage(unsigned char* buffer);
int ReleasePlanes();
// Splits an ImageClass buffer of BmpPlanes' size into newly allocated planes.
int CopyImageClassToBmp(const unsigned char* buffer);
// Writes an ImageClass buffer as a BMP file, through AtomicFile: an existing
// regular file with one link is replaced by a complete new file with its
// owner, group, extended attributes and mode, so a failed save leaves it as
// it was; where the new file could not keep all of them, or the folder takes
// no new file, it is written in place, as are new files, symlinks, files
// with several links, FIFOs and devices. A target the caller may not write
// is refused ("\nCould not write to file.", errno EACCES). On failure errno
// tells why. The rows go from the buffer to the file directly: no planes are
// held afterwards.
int WriteBmp(const char* name, const unsigned char* buffer, int width, int height);
// The same from rows already in the file's sample order, B, G, R (still
// bottom row first): when they need no padding either, they are written
// straight from the buffer.
int WriteBmpBgr(const char* name, const unsigned char* buffer, int width, int height);

// LoadBMP's path, which skips the planes (two extra copies of the picture).
// OpenBmpPixels reads and checks the headers as ReadBmpPlanes does, stores the
// size in BmpPlanes and the out-parameters, and returns the file positioned at
// the pixel rows, or null after printing the refusal. ReadBmpPixels then reads
// every row into an ImageClass buffer of that size, with the same samples
// ReadBmpPlanes followed by PlanesToImage would give (255 past the end of a
// short file), and closes the file.
FILE* OpenBmpPixels(const char* name, int* width, int* height);
int ReadBmpPixels(FILE* file, unsigned char* buffer);
