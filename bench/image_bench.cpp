// The raster passes against the machine's memory and file bandwidth.
//
//   framora-bench-image WORKDIR [benchmark flags]
//
// HighlightDarkPixels on a 1920 x 1080 frame against memcpy of its buffer;
// SaveBMP + LoadBMP of a 4096 x 2160 image against fwrite + fread of as many
// bytes, one file each, in WORKDIR.
#include "Highlight.h"
#include "ImageClass.h"
#include "VideoClass.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Smooth shapes with some grain, about a third of it dark: the highlight's
// table look-ups then wander as they do on a real frame, not over one entry.
void FillLikeAPhoto(unsigned char* p, int w, int h) {
    uint32_t seed = 12345;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x, p += 3) {
            seed = seed * 1664525u + 1013904223u;
            // The top four bits of the state give 0 to 15, so the grain runs from -8 to 7. The low
            // bits of such a generator repeat after short periods and would show as a pattern.
            const int grain = static_cast<int>(seed >> 28) - 8;
            const double base = 110 + 100 * std::sin(x / 97.0) * std::cos(y / 61.0);
            const double r = base + 40 * std::sin((x + y) / 37.0) + grain;
            const double g = base + 30 * std::cos(x / 23.0) + grain;
            const double b = base - 50 * std::sin(y / 29.0) + grain;
            // The sums can leave the byte range: red lies between 10 - 40 - 8 = -38 and 210 + 40 +
            // 7 = 257. Converting such a double to unsigned char is undefined in C++, so each
            // channel is clamped first.
            p[0] = static_cast<unsigned char>(std::fmin(255, std::fmax(0, r)));
            p[1] = static_cast<unsigned char>(std::fmin(255, std::fmax(0, g)));
            p[2] = static_cast<unsigned char>(std::fmin(255, std::fmax(0, b)));
        }
    }
}

constexpr int kFrameW = 1920, kFrameH = 1080;
constexpr int kBmpW = 4096, kBmpH = 2160;

void Highlight(benchmark::State& state) {
    VideoClass frame;
    frame.Allocate(kFrameW, kFrameH);
    const size_t bytes = static_cast<size_t>(kFrameW) * kFrameH * 3;
    std::vector<unsigned char> pristine(bytes);
    FillLikeAPhoto(pristine.data(), kFrameW, kFrameH);
    for (auto _ : state) {
        // The pass rewrites the frame in place: give it the photo each time.
        state.PauseTiming();
        std::memcpy(frame.PixelData(), pristine.data(), bytes);
        state.ResumeTiming();
        HighlightDarkPixels(frame);
        // Makes the compiler assume memory is read here, so the stores of the pass count as used
        // and stay in the timed part.
        benchmark::ClobberMemory();
    }
    frame.Release();
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

void Memcpy(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(kFrameW) * kFrameH * 3;
    std::vector<unsigned char> src(bytes), dst(bytes);
    FillLikeAPhoto(src.data(), kFrameW, kFrameH);
    for (auto _ : state) {
        state.PauseTiming();  // same timer overhead as the highlight row
        state.ResumeTiming();
        std::memcpy(dst.data(), src.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

size_t BmpFileSize(int w, int h) {
    const size_t row = static_cast<size_t>(w) * 3;
    // Rows are padded to a multiple of 4. A width of 5 gives 15 bytes and 4 - 3 = 1 of padding; a
    // width of 4096 gives 12288, where the outer % 4 turns 4 into 0. The 4096 x 2160 file is thus
    // 12288 * 2160 + 54 = 26542134 bytes.
    return 54 + (row + (4 - row % 4) % 4) * static_cast<size_t>(h);
}

void SaveLoadBmp(benchmark::State& state, std::string dir) {
    const std::string path = dir + "/bench-save-load.bmp";
    ImageClass image(kBmpW, kBmpH);
    FillLikeAPhoto(image.PixelData(), kBmpW, kBmpH);
    for (auto _ : state) {
        // Success is 0 from SaveBMP but 1 from LoadBMP. A failed save skips the load, and the
        // break leads to the clean-up below, so the file is removed on that path too.
        if (image.SaveBMP(path.c_str()) != 0 || image.LoadBMP(path.c_str()) != 1) {
            state.SkipWithError("SaveBMP or LoadBMP failed");
            break;
        }
        benchmark::DoNotOptimize(image.PixelData());
    }
    image.Release();
    std::remove(path.c_str());
    // One file size is counted per iteration although the data goes out and comes back;
    // WriteReadFile counts the same way, so the two rates compare directly.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(BmpFileSize(kBmpW, kBmpH)));
}

void WriteReadFile(benchmark::State& state, std::string dir) {
    const std::string path = dir + "/bench-write-read.bin";
    const size_t bytes = BmpFileSize(kBmpW, kBmpH);
    std::vector<unsigned char> buffer(bytes);
    // 26542134 / 3 / 4096 rounds down to 2160 rows, so the fill stays inside the buffer and the
    // last 54 bytes keep their zeros.
    FillLikeAPhoto(buffer.data(), kBmpW, static_cast<int>(bytes / 3 / kBmpW));
    for (auto _ : state) {
        FILE* out = std::fopen(path.c_str(), "wb");
        const bool wrote = out && std::fwrite(buffer.data(), 1, bytes, out) == bytes;
        // Buffered data may reach the file only at fclose, so its result counts as part of the
        // write. It runs after a short write too, which keeps the handle from leaking.
        const bool closed = out && std::fclose(out) == 0;
        FILE* in = std::fopen(path.c_str(), "rb");
        const bool read = in && std::fread(buffer.data(), 1, bytes, in) == bytes;
        if (in) std::fclose(in);
        if (!wrote || !closed || !read) {
            state.SkipWithError("fwrite or fread failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

}  // namespace

int main(int argc, char** argv) {
    // Initialize takes the flags it knows out of argv and lowers argc, so the count check must
    // follow it; an unknown flag is left over and ends in the usage message.
    benchmark::Initialize(&argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s WORKDIR [benchmark flags]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    benchmark::RegisterBenchmark("HighlightDarkPixels/1920x1080", Highlight)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Memcpy/1920x1080", Memcpy)->Unit(benchmark::kMicrosecond);
    // Wall time drives the iteration count and the rates here, since time spent waiting for the
    // disk uses no CPU.
    benchmark::RegisterBenchmark("SaveLoadBMP/4096x2160", SaveLoadBmp, dir)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
    benchmark::RegisterBenchmark("FwriteFread/4096x2160", WriteReadFile, dir)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
