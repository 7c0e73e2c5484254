// Resident memory of the reader while it steps through a whole video.
//
//   framora-rss-probe VIDEO [EVERY] [PASSES]
//
// Prints "stage <name> <VmRSS kB> <threads>" for the steps of opening, then
// "frame <pass> <index> <VmRSS kB> <threads>" every EVERY frames (default 10)
// while VideoClass::LoadFrame reads every frame in order, PASSES times
// (default 3: the viewer wraps to frame 0 after the last one), and last the
// parts that can be sized: "size <what> <bytes or count>".
#include "VideoClass.h"
#include "bare_decode.h"
#include "imfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

struct Status {
    long rssKb = -1;
    int threads = -1;
};

Status ReadStatus() {
    Status s;
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return s;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) s.rssKb = std::atol(line + 6);
        if (std::strncmp(line, "Threads:", 8) == 0) s.threads = std::atoi(line + 8);
    }
    std::fclose(f);
    return s;
}

void PrintStage(const char* name) {
    const Status s = ReadStatus();
    std::printf("stage %s %ld %d\n", name, s.rssKb, s.threads);
}

void PrintFrame(int pass, int index) {
    const Status s = ReadStatus();
    std::printf("frame %d %d %ld %d\n", pass, index, s.rssKb, s.threads);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: %s VIDEO [EVERY] [PASSES]\n", argv[0]);
        return 2;
    }
    const int every = argc >= 3 ? std::atoi(argv[2]) : 10;
    const int passes = argc >= 4 ? std::atoi(argv[3]) : 3;
    if (every <= 0 || passes <= 0) {
        std::fprintf(stderr, "EVERY and PASSES must be positive numbers\n");
        return 2;
    }
    PrintStage("start");

    // The demuxer and the reader's packet table alone: open and scan, no
    // decoder yet.
    imFormatAVI();
    int error = 0;
    imFile* scanOnly = imFileOpen(argv[1], &error);
    if (!scanOnly) {
        std::fprintf(stderr, "cannot open %s (toolkit error %d)\n", argv[1], error);
        return 1;
    }
    int count = 0;
    imFileGetInfo(scanOnly, nullptr, nullptr, &count);
    PrintStage("scanned");
    imFileClose(scanOnly);

    // VideoClass reports its steps on standard output; keep ours readable.
    std::streambuf* saved = std::cout.rdbuf(nullptr);
    VideoClass video;
    const int opened = video.OpenVideoFile(argv[1]);
    std::cout.rdbuf(saved);
    std::cout.clear();
    if (!opened) {
        std::fprintf(stderr, "OpenVideoFile failed on %s\n", argv[1]);
        return 1;
    }
    PrintStage("opened");  // decoder and its threads up, frame 0 decoded

    const int frames = video.FrameCount();
    for (int pass = 1; pass <= passes; ++pass) {
        for (int i = 0; i < frames; ++i) {
            if (!video.LoadFrame(i)) {
                std::fprintf(stderr, "LoadFrame(%d) failed\n", i);
                return 1;
            }
            if (i % every == 0 || i == frames - 1) PrintFrame(pass, i);
        }
    }
    const size_t rgbBytes = static_cast<size_t>(video.Width()) * video.Height() * 3;
    video.CloseVideoFile();
    video.Release();
    PrintStage("closed");

    // The decoder's picture pool, seen from a bare decoder with the same
    // settings: how many distinct pictures it hands out, and their size.
    BareDecoder bare;
    if (bare.Open(argv[1]).empty()) bare.DecodeAll();
    std::printf("size rgb_buffer %zu\n", rgbBytes);
    // Estimate: the reader keeps a 24-byte record per picture and a 4-byte
    // display map entry; the demuxer its own 24-byte index entry.
    std::printf("size packet_table %zu\n", static_cast<size_t>(count) * (24 + 4 + 24));
    std::printf("size frame_count %d\n", frames);
    std::printf("size decoder_threads %d\n", bare.ThreadCount());
    std::printf("size pool_pictures %d\n", bare.PoolFrames());
    std::printf("size picture_bytes %zu\n", bare.PictureBytes());
    return 0;
}
