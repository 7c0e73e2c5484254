// Writes frames of a video, read through the toolkit in the order given, to
// standard output: for each, width * height * 3 bytes of R, G, B, top row
// first (the layout of ffmpeg's rgb24 raw video), so a test can set them
// beside FFmpeg's own decode.
//
//   frame_dump VIDEO [INDEX...]     without INDEX: every frame in order
//   frame_dump --count VIDEO        prints the frame count, and the bytes
//                                   the open read (/proc/self/io's rchar)
//
// Exits 1, naming the frame, when a frame cannot be read.
#include "imfile.h"
#include "process_io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

int main(int argc, char** argv) {
    const bool count = argc > 1 && std::strcmp(argv[1], "--count") == 0;
    if (argc < 2 + (count ? 1 : 0)) {
        std::fprintf(stderr, "usage: frame_dump [--count] VIDEO [INDEX...]\n");
        return 2;
    }
    const char* path = argv[count ? 2 : 1];
    imFormatAVI();
    imFormatMP4();
    imFormatMKV();
    int error = 0;
    const long long before = ProcessBytesRead();
    std::unique_ptr<imFile, void (*)(imFile*)> file(imFileOpen(path, &error), imFileClose);
    const long long opened = ProcessBytesRead() - before;
    if (!file) {
        std::fprintf(stderr, "frame_dump: cannot open %s: error %d\n", path, error);
        return 1;
    }
    int frames = 0;
    imFileGetInfo(file.get(), nullptr, nullptr, &frames);
    if (count) {
        std::printf("%d %lld\n", frames, opened);
        return 0;
    }
    std::vector<int> order;
    for (int i = 2; i < argc; ++i) order.push_back(std::atoi(argv[i]));
    if (argc == 2)
        for (int i = 0; i < frames; ++i) order.push_back(i);
    std::vector<unsigned char> rgb;
    for (int index : order) {
        int w = 0, h = 0, mode = 0, type = 0;
        int code = imFileReadImageInfo(file.get(), index, &w, &h, &mode, &type);
        if (code == IM_ERR_NONE) {
            rgb.assign(static_cast<size_t>(w) * h * 3, 0);
            code = imFileReadImageData(file.get(), rgb.data(), 0, IM_PACKED | IM_TOPDOWN);
        }
        if (code == IM_ERR_NONE && imColorModeSpace(mode) != IM_RGB) {
            uint32_t palette[256];
            int colors = 0;
            imFileGetPalette(file.get(), palette, &colors);
            imConvertMapToRGB(rgb.data(), w * h, 3, 1, palette, colors);
        }
        if (code != IM_ERR_NONE) {
            std::fprintf(stderr, "frame_dump: frame %d: error %d\n", index, code);
            return 1;
        }
        std::fwrite(rgb.data(), 1, rgb.size(), stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
