// What opening a file costs the reader: bytes read from the file (rchar of
// /proc/self/io, and what was read through AIO) and memory held by the open file (the packet index and the
// decoder before its first frame), per frame of the file.
//
//   framora-open-probe VIDEO   prints: frames open_bytes file_bytes heap_bytes
#include "huge_arrays.h"
#include "imfile.h"
#include "process_io.h"

#include <malloc.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s VIDEO\n", argv[0]);
        return 2;
    }
    struct stat st;
    if (stat(argv[1], &st) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    imFormatAVI();
    imFormatMP4();
    imFormatMKV();
    const long long rcharBefore = ProcessBytesRead();
    const struct mallinfo2 before = mallinfo2();
    const size_t arraysBefore = HugeArrayBytes();
    int err = 0;
    imFile* f = imFileOpen(argv[1], &err);
    if (!f) {
        std::fprintf(stderr, "open failed: %d\n", err);
        return 1;
    }
    const struct mallinfo2 after = mallinfo2();
    // Large blocks are mapped on their own and counted apart; so are the
    // index's long arrays.
    const size_t heap = (after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd) +
                        (HugeArrayBytes() - arraysBefore);
    const long long rcharAfter = ProcessBytesRead();
    int frames = 0;
    imFileGetInfo(f, nullptr, nullptr, &frames);
    std::printf("%d %lld %lld %zu\n", frames, rcharAfter - rcharBefore, static_cast<long long>(st.st_size),
                heap);
    imFileClose(f);
    return 0;
}
