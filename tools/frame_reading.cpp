#include "frame_reading.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "frame_list.h"
#include "frame_queue.h"
#include "VideoReader.h"

namespace {

// Each reader holds a decoder's pictures: at most eight sets of them.
constexpr unsigned kMaxReaders = 8;

}  // namespace

unsigned UsableCores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    return std::max(1u, std::thread::hardware_concurrency());
}

std::string ReadFailure(int index, const std::string& video, const std::string& why) {
    return "cannot read frame " + std::to_string(index) + " of '" + video + "': " + why;
}

FrameReading::FrameReading(const QuietVideo& video, const FrameList& list) {
    frames.reserve(list.Size());
    int runKey = -1;
    for (int index = list.Next(0); index >= 0; index = list.Next(index + 1)) {
        const int key = video.KeyFrame(index);
        if (runStart.empty() || key != runKey) runStart.push_back(frames.size());
        runKey = key;
        frames.push_back(index);
    }
    const size_t runs = runStart.size();
    runStart.push_back(frames.size());
    // Even runs of 50 frames and 1 went faster on two single-threaded
    // readers than on one frame-threaded one (720p H.264, 2 cores): frame
    // threads cost a start-up of their own.
    readers = static_cast<unsigned>(std::min<size_t>({ReadersAsked(), kMaxReaders, runs}));
    if (readers < 2) readers = 1;
}

unsigned ReadersAsked() {
    // FRAMORA_READERS=N (1 to 8) sets the count whatever the cores: the
    // tests run the several-reader path on one core too.
    if (const char* asked = std::getenv("FRAMORA_READERS")) {
        char* end = nullptr;
        const long n = std::strtol(asked, &end, 10);
        if (end != asked && *end == '\0' && n >= 1 && n <= static_cast<long>(kMaxReaders))
            return static_cast<unsigned>(n);
    }
    return UsableCores();
}

void FrameReading::ReadRuns(QuietVideo& video, FrameQueue& queue, std::atomic<size_t>& nextRun) const {
    std::string reason;
    for (;;) {
        // Runs go out in file order, each to the first reader free.
        const size_t r = nextRun++;
        if (r + 1 >= runStart.size()) return;
        for (size_t i = runStart[r]; i < runStart[r + 1]; ++i) {
            // Straight into a queue buffer: the workers take it as it is.
            unsigned char* buffer = queue.TakeFree();
            if (!buffer) return;  // stopped
            // Each picture at its own size: a file may change size between
            // pictures, and its pictures are not resampled.
            int width = 0, height = 0;
            bool read = video.Decode(frames[i], &width, &height, &reason);
            if (read) {
                buffer = queue.Fit(buffer, width, height);
                read = video.WriteDecoded(buffer, &reason);
            }
            if (read) {
                queue.Submit(frames[i], buffer, width, height);
            } else {
                queue.Return(buffer);
                queue.SubmitFailure(frames[i], reason);
            }
        }
    }
}

void FrameReading::Read(QuietVideo& video, FrameQueue& queue) const {
    std::atomic<size_t> nextRun{0};
    if (readers == 1) {
        video.SetDecodeThreads(0);
        RunOrStop(queue, [&] { ReadRuns(video, queue, nextRun); });
        return;
    }
    video.SetDecodeThreads(1);
    // Siblings are opened here, on the thread that uses `video`; they read
    // nothing of the file until their first frame.
    std::vector<std::unique_ptr<QuietVideo>> siblings;
    siblings.reserve(readers - 1);
    std::string reason;
    for (unsigned i = 1; i < readers; ++i) {
        std::unique_ptr<QuietVideo> sibling(new QuietVideo);
        if (!sibling->OpenSibling(video, &reason)) break;
        siblings.push_back(std::move(sibling));
    }
    std::vector<std::thread> others;
    others.reserve(siblings.size());
    for (const std::unique_ptr<QuietVideo>& sibling : siblings) {
        // Without a thread, the readers there are take every run.
        try {
            QuietVideo* own = sibling.get();
            others.emplace_back([this, own, &queue, &nextRun] {
                RunOrStop(queue, [&] { ReadRuns(*own, queue, nextRun); });
            });
        } catch (const std::exception&) {
            break;
        }
    }
    RunOrStop(queue, [&] { ReadRuns(video, queue, nextRun); });
    for (std::thread& t : others) t.join();
}
