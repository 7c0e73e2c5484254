// framora-stats: dark-pixel statistics of the frames of a video, as CSV.
//
//   framora-stats [-q] [--threshold N] VIDEO [FRAMES ...]
//
//   frame,dark_pixels,dark_fraction,mean_luminance,time
//   0,1234,0.011846,143.208,0.000000
//
// A pixel is dark when its luminance 0.3 R + 0.59 G + 0.11 B (the viewer's
// rule, truncated) is N or less. Rows come in ascending frame order; a frame
// that cannot be read gets no row and a line on standard error. SIGINT and
// SIGTERM stop it after the row being written: the output ends with whole
// rows, and one line tells how many.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DarkPixels.h"
#include "command_line.h"
#include "tool_main.h"
#include "frame_list.h"
#include "frame_queue.h"
#include "open_failure.h"
#include "frame_reading.h"
#include "interruption.h"
#include "progress.h"
#include "VideoReader.h"

namespace {

const char kName[] = "framora-stats";

const char kUsage[] =
    "usage: framora-stats [-q] [--threshold N] VIDEO [FRAMES ...]\n"
    "\n"
    "Prints, as CSV on standard output, one row per frame of VIDEO (AVI, MP4/MOV/3GP\n"
    "or Matroska/WebM):\n"
    "\n"
    "  frame,dark_pixels,dark_fraction,mean_luminance,time\n"
    "\n"
    "dark_pixels counts the pixels whose luminance 0.3 R + 0.59 G + 0.11 B,\n"
    "truncated, is N or less; dark_fraction is that count over the frame's pixels\n"
    "(6 decimals); mean_luminance the mean luminance, not truncated (3 decimals);\n"
    "time when the frame is shown, in seconds: its presentation time in MP4/MOV and\n"
    "Matroska files, its index over the frame rate in AVI files (6 decimals; empty\n"
    "when the file gives none).\n"
    "Rows are in ascending frame order. Without FRAMES every frame is measured.\n"
    "FRAMES: N, A-B (both included), A-B:K (every K-th), A- and A-:K (to the last).\n"
    "A time may stand for any frame number: 90.5s, 1m30s, 1h2m3.5s or 00:01:30(.5),\n"
    "the frame on screen then (the last whose time is at or before it); and a step\n"
    "may be a time: A-B:2s takes the frames on screen at A, A + 2 s, ... up to B.\n"
    "\n"
    "  --threshold N  0 to 255; default 50, the viewer's\n"
    "  -q, --quiet    no progress line (failures are still told)\n"
    "  -h, --help     show this help\n"
    "      --version  show the version\n"
    "\n"
    "A frame that cannot be read gets no row and a line on standard error. When\n"
    "standard error is a terminal and standard output is not, progress is shown\n"
    "on standard error. SIGINT and SIGTERM stop it: the output ends with whole\n"
    "rows, and one line tells how many frames were written. When the reader of\n"
    "standard output goes away (| head), it stops without a word.\n"
    "\n"
    "Exit status:\n"
    "  0  every frame was measured\n"
    "  1  some frames could not be read, or VIDEO could not be read\n"
    "  2  usage error (unknown option, bad FRAMES, missing VIDEO); no rows\n"
    "Stopped by SIGINT or SIGTERM, it ends by that signal (a shell shows 130, 143).\n";

struct Options {
    int threshold = 50;
    bool quiet = false;
    bool help = false;
    bool version = false;
    std::string video;
    std::vector<std::string> frames;
};

// Needs no memory of its own: it also reports memory running out.
void Fail(const char* message) { Complain(kName, message); }
void Fail(const std::string& message) { Fail(message.c_str()); }

bool ParseArguments(int argc, char** argv, Options* options, std::string* error) {
    std::vector<std::string> positional;
    const auto own = [&](int* i, std::string* why) {
        const char* arg = argv[*i];
        if (std::strcmp(arg, "--quiet") == 0 || std::strcmp(arg, "-q") == 0) {
            options->quiet = true;
            return OptionUse::kTaken;
        }
        std::string value;
        bool matched = false;
        if (!OptionValue(argc, argv, i, "--threshold", &value, &matched, why)) return OptionUse::kBad;
        if (!matched) return OptionUse::kUnknown;
        return ParseThreshold(value, &options->threshold, why) ? OptionUse::kTaken : OptionUse::kBad;
    };
    if (!WalkArguments(argc, argv, &positional, &options->help, &options->version, own, error)) return false;
    if (options->help || options->version) return true;
    if (positional.empty()) {
        *error = "missing VIDEO (try --help)";
        return false;
    }
    options->video = positional[0];
    options->frames.assign(positional.begin() + 1, positional.end());
    return true;
}

int Measure(const Options& options) {
    QuietVideo video;
    std::string reason;
    if (!video.Open(options.video, &reason)) {
        RefineOpenFailure(options.video, &reason);
        Fail(OpenFailure(options.video, reason));
        return kExitFailed;
    }
    FrameList frames;
    std::string error;
    if (!FrameList::Parse(options.frames, video.FrameCount(), options.video, &frames, &error,
                          [&] { return VideoTimeline(video); })) {
        Fail(error);
        return kExitUsage;
    }

    // The frame buffers first: a picture too large for memory, or a thread
    // that cannot start, gets its one line and no header.
    const FrameReading reading(video, frames);
    FrameQueue queue(reading.Readers() + 2, video.Width(), video.Height());
    // A counter only where it cannot mix with the rows on one terminal.
    Progress progress(frames.Size(), !options.quiet && StderrIsTerminal() && isatty(STDOUT_FILENO) != 1);
    bool failed = false;
    // Rows handed to standard output, and whether its reader went away.
    std::atomic<size_t> written{0};
    bool outputGone = false;

    // Counting runs on its own thread while the readers decode the next
    // frames. Readers on several cores finish frames out of order: a row,
    // or a failure's line, waits until those of the frames before it are out.
    auto measure = [&] {
        struct Outcome {
            bool measured;
            std::string text;  // the row, or why the frame could not be read
        };
        std::map<int, Outcome> waiting;
        int next = frames.Next(0);
        FrameQueue::Job job;
        while (queue.Next(&job)) {
            if (job.pixels) {
                // Over the picture's own pixels: a file may change size.
                const size_t pixels = static_cast<size_t>(job.width) * static_cast<size_t>(job.height);
                const DarkCount count = CountDark(job.pixels, pixels, options.threshold);
                queue.Return(job.pixels);
                const double n = static_cast<double>(pixels);
                const std::string time = video.TimeAt(job.index);
                char row[160];
                std::snprintf(row, sizeof row, "%d,%llu,%.6f,%.3f,%s\n", job.index,
                              static_cast<unsigned long long>(count.dark), static_cast<double>(count.dark) / n,
                              static_cast<double>(count.weightedSum) / (100.0 * n), time.c_str());
                waiting.emplace(job.index, Outcome{true, row});
            } else {
                waiting.emplace(job.index, Outcome{false, job.failure});
            }
            for (auto it = waiting.begin(); it != waiting.end() && it->first == next; it = waiting.erase(it)) {
                if (it->second.measured) {
                    if (std::fputs(it->second.text.c_str(), stdout) == EOF) {
                        // No reader left (| head): nothing more to measure
                        // or to say. Other write errors are told at the end.
                        outputGone = errno == EPIPE;
                        queue.Stop("cannot write to standard output");
                        return;
                    }
                    ++written;
                } else {
                    failed = true;
                    // Rows before the message reach a shared console first.
                    std::fflush(stdout);
                    progress.Message(kName, ReadFailure(next, options.video, it->second.text));
                }
                progress.Advance();
                next = frames.Next(next + 1);
            }
        }
    };
    // A signal stops the queue: the counter ends after the row it is
    // writing, and is waited for two seconds at most (standard output may be a
    // pipe no one reads).
    Finishing finishing;
    std::thread counter;
    try {
        counter = std::thread([&] {
            RunOrStop(queue, measure);
            finishing.Finished();
        });
    } catch (const std::exception& e) {
        Fail(std::string("cannot start the counting thread: ") + FailureText(e));
        return kExitFailed;
    }
    Interruption interruption([&] {
        queue.Stop("interrupted");
        finishing.Stopping();
    });
    // Its first row comes after frames are read, below.
    std::printf("frame,dark_pixels,dark_fraction,mean_luminance,time\n");
    // From here on every thread's failure stops the queue, and the counter
    // is joined before the reason is told.
    RunOrStop(queue, [&] { reading.Read(video, queue); });
    queue.Close();
    const bool counted = finishing.Wait(1, std::chrono::seconds(2));
    if (counted) counter.join();
    interruption.Finish();
    progress.Finish();
    if (interruption.Signal() != 0) {
        // A counter still blocked holds standard output: the rows it has
        // cannot be flushed.
        if (counted) std::fflush(stdout);
        Fail("interrupted: " + std::to_string(written) + " of " + std::to_string(frames.Size()) +
             " frames written");
        interruption.Die();
    }
    if (outputGone) return kExitFailed;
    if (const char* why = queue.StopReason()) {
        std::fflush(stdout);
        Fail(why);
        return kExitFailed;
    }
    return OutputStatus(kName, failed);
}

}  // namespace

int main(int argc, char** argv) { return RunTool(kName, kUsage, argc, argv, &ParseArguments, &Measure); }
