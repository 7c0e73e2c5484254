// VideoClass::LoadFrame against the bare FFmpeg loop on the same files.
//
//   framora-bench-video H264.avi MJPEG.avi [benchmark flags]
//
// Sequential rows time open + every frame in order + close on both sides, so
// the reader's packet scan at open is part of its figure. Random rows time 50
// fixed random indices on an already open file. Wall time is the figure; the
// CPU time of all threads, which other processes on the machine disturb far
// less, is reported beside it.
#include "VideoClass.h"
#include "bare_decode.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kRandomCount = 50;

// VideoClass reports its progress on standard output; keep it out of the
// benchmark's report.
class QuietStdout {
public:
    // Without a buffer std::cout goes into the bad state and drops what is written to it. rdbuf
    // hands back the old buffer, which the destructor restores on early returns and exceptions
    // too.
    QuietStdout() : saved_(std::cout.rdbuf(nullptr)) {}
    ~QuietStdout() {
        std::cout.rdbuf(saved_);
        std::cout.clear();
    }

private:
    std::streambuf* saved_;
};

bool OpenVideo(VideoClass& video, const std::string& path) {
    QuietStdout quiet;
    return video.OpenVideoFile(path.c_str()) == 1;
}

void CloseVideo(VideoClass& video) {
    video.CloseVideoFile();
    video.Release();
}

// Needs an open decoder: ThreadCount gives 0 before that, and afterwards the number libavcodec
// settled on, as in "thread_count 0 -> 8, frame".
std::string ThreadLabel(const BareDecoder& bare) {
    return "thread_count 0 -> " + std::to_string(bare.ThreadCount()) + ", " + bare.ActiveThreading();
}

std::vector<int> RandomIndices(int count) {
    // The fixed seed makes the list depend on count alone, so the reader's row, the bare row and
    // CheckSameFrames visit the same pictures in the same order. count must be above zero because
    // it is the divisor; the results lie in 0..count - 1 and may repeat.
    std::mt19937 rng(20240601);
    std::vector<int> out(kRandomCount);
    for (int& i : out) i = static_cast<int>(rng() % static_cast<unsigned>(count));
    return out;
}

void FramoraSequential(benchmark::State& state, std::string path) {
    VideoClass video;
    int frames = 0;
    for (auto _ : state) {
        if (!OpenVideo(video, path)) {
            state.SkipWithError("OpenVideoFile failed");
            return;
        }
        frames = video.FrameCount();
        for (int i = 0; i < frames; ++i) {
            if (!video.LoadFrame(i)) {
                state.SkipWithError("LoadFrame failed");
                // Returning from inside the loop skips the CloseVideo at its end, so a failed
                // frame has to close the video here.
                CloseVideo(video);
                return;
            }
        }
        benchmark::DoNotOptimize(video.PixelData());
        CloseVideo(video);
    }
    state.counters["frames"] = frames;
    state.SetItemsProcessed(state.iterations() * frames);
}

void BareSequential(benchmark::State& state, std::string path) {
    int frames = 0;
    std::string label;
    for (auto _ : state) {
        // Built inside the loop so that its destructor, which frees the decoder and closes the
        // file, is timed as CloseVideo is on the reader's side.
        BareDecoder bare;
        const std::string err = bare.Open(path.c_str());
        if (!err.empty()) {
            state.SkipWithError(err.c_str());
            return;
        }
        // DecodeAll counts only the frames it converted, so one that failed shows up as a lower
        // frames counter, not as an error.
        frames = bare.DecodeAll();
        benchmark::DoNotOptimize(bare.Rgb());
        label = ThreadLabel(bare);
    }
    state.SetLabel(label);
    state.counters["frames"] = frames;
    state.SetItemsProcessed(state.iterations() * frames);
}

void FramoraRandom(benchmark::State& state, std::string path) {
    VideoClass video;
    if (!OpenVideo(video, path)) {
        state.SkipWithError("OpenVideoFile failed");
        return;
    }
    const std::vector<int> indices = RandomIndices(video.FrameCount());
    for (auto _ : state) {
        for (int i : indices) {
            if (!video.LoadFrame(i)) {
                state.SkipWithError("LoadFrame failed");
                break;
            }
        }
        benchmark::DoNotOptimize(video.PixelData());
    }
    CloseVideo(video);
    state.counters["frames"] = kRandomCount;
    state.SetItemsProcessed(state.iterations() * kRandomCount);
}

// BareDecoder offers no frame count, so the caller passes the reader's, which also gives both
// random rows the same indices.
void BareRandom(benchmark::State& state, std::string path, int frameCount) {
    BareDecoder bare;
    const std::string err = bare.Open(path.c_str());
    if (!err.empty()) {
        state.SkipWithError(err.c_str());
        return;
    }
    const std::vector<int> indices = RandomIndices(frameCount);
    for (auto _ : state) {
        for (int i : indices) {
            // Each call seeks to a key frame and decodes forward again, even when the wanted
            // picture is just ahead. An index 5 past its key frame takes 6 pictures out of the
            // decoder but converts only the last.
            if (!bare.DecodeAt(i)) {
                state.SkipWithError("bare decode to a random index failed");
                break;
            }
        }
        benchmark::DoNotOptimize(bare.Rgb());
    }
    state.SetLabel(ThreadLabel(bare));
    state.counters["frames"] = kRandomCount;
    state.SetItemsProcessed(state.iterations() * kRandomCount);
}

// Both sides must land on the same pictures, or the random rows would
// compare different work. Returns the frame count, or -1.
int CheckSameFrames(const std::string& path) {
    VideoClass video;
    if (!OpenVideo(video, path)) return -1;
    BareDecoder bare;
    const std::string err = bare.Open(path.c_str());
    const int count = video.FrameCount();
    int mismatches = 0;
    // Equal sizes are a precondition of the memcmp below, which reads one byte count from both
    // buffers. A failed open or a different size counts as all 50 mismatching, so these cases
    // share the report and the -1.
    if (err.empty() && bare.Width() == video.Width() && bare.Height() == video.Height()) {
        const size_t bytes = static_cast<size_t>(video.Width()) * video.Height() * 3;
        // The compare runs only when both sides delivered the frame. It is exact, so row order and
        // colour conversion must agree as well as the picture index.
        for (int i : RandomIndices(count))
            if (!video.LoadFrame(i) || !bare.DecodeAt(i) || std::memcmp(video.PixelData(), bare.Rgb(), bytes) != 0)
                ++mismatches;
    } else {
        mismatches = kRandomCount;
    }
    CloseVideo(video);
    if (mismatches) {
        std::fprintf(stderr, "%s: %d of %d random frames differ between the reader and the bare loop\n",
                     path.c_str(), mismatches, kRandomCount);
        return -1;
    }
    return count;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s H264.avi MJPEG.avi [benchmark flags]\n", argv[0]);
        return 2;
    }
    const std::string h264 = argv[1], mjpeg = argv[2];
    const int h264Frames = CheckSameFrames(h264);
    // Only the H.264 count is kept: BareRandom needs it, while the MJPEG file gets sequential rows
    // only.
    if (h264Frames < 0 || CheckSameFrames(mjpeg) < 0) return 1;

    for (const auto& [name, path] : {std::pair<std::string, std::string>{"h264", h264}, {"mjpeg", mjpeg}}) {
        // name and path refer to a list that lives only as long as this loop. The library keeps
        // its own copies of the name and arguments, so the rows can run later.
        benchmark::RegisterBenchmark(("LoadFrame/sequential/" + name).c_str(), FramoraSequential, path)
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime()
            ->UseRealTime();
        benchmark::RegisterBenchmark(("Bare/sequential/" + name).c_str(), BareSequential, path)
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime()
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("LoadFrame/random50/h264", FramoraRandom, h264)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
    benchmark::RegisterBenchmark("Bare/random50/h264", BareRandom, h264, h264Frames)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
