// Reads every frame of a video in order through the toolkit, as RGB: the
// work whose CPU time bench/bounds_rows.sh sets beside the ffmpeg tool's.
//
//   framora-read-all-probe VIDEO   prints: frames chunks_fed no_picture
//
// no_picture counts the frames the reader reported as undecodable (code 2);
// any other failure ends the run.
#include "imfile.h"

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s VIDEO\n", argv[0]);
        return 2;
    }
    imFormatAVI();
    int err = 0;
    imFile* f = imFileOpen(argv[1], &err);
    if (!f) {
        std::fprintf(stderr, "open failed: %d\n", err);
        return 1;
    }
    int frames = 0;
    imFileGetInfo(f, nullptr, nullptr, &frames);
    std::vector<unsigned char> px;
    int noPicture = 0;
    for (int i = 0; i < frames; ++i) {
        int w = 0, h = 0, mode = 0, type = 0;
        const int code = imFileReadImageInfo(f, i, &w, &h, &mode, &type);
        if (code == IM_ERR_ACCESS) {
            ++noPicture;
            continue;
        }
        px.resize(static_cast<size_t>(w) * h * 3);
        if (code != 0 || imFileReadImageData(f, px.data(), 0, IM_PACKED) != 0) {
            std::fprintf(stderr, "frame %d: code %d\n", i, code);
            imFileClose(f);
            return 1;
        }
    }
    std::printf("%d %lld %d\n", frames, imFileChunksDecoded(f), noPicture);
    imFileClose(f);
    return 0;
}
