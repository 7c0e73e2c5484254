// framora-export: writes frames of a video (AVI, MP4/MOV, Matroska/WebM) as BMP or PNG files.
//
//   framora-export [OPTION ...] VIDEO OUTDIR [FRAMES ...]
//
// Frame i goes to OUTDIR/frame_%06d.bmp (or .png; --prefix replaces frame_). The frames asked for are
// decoded in file order whatever order they are named in, so each key-frame
// group is decoded once (groups may go to readers on other cores); writer
// threads encode and write while the readers decode the next frames.
// Standard output stays empty: messages go to standard error, one line per
// failure. A full disk, SIGINT and SIGTERM stop the export with one line
// saying how far it got; no temporary file is left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "DarkPixels.h"
#include "command_line.h"
#include "tool_main.h"
#include "frame_files.h"
#include "frame_list.h"
#include "frame_queue.h"
#include "open_failure.h"
#include "frame_reading.h"
#include "interruption.h"
#include "progress.h"
#include "VideoReader.h"

namespace {

const char kName[] = "framora-export";

const char kUsage[] =
    "usage: framora-export [-n] [-q] [--highlight [--threshold N]] [--format bmp|png] [--prefix NAME] VIDEO OUTDIR "
    "[FRAMES ...]\n"
    "\n"
    "Writes frames of VIDEO (AVI, MP4/MOV/3GP or Matroska/WebM) as 24-bit image\n"
    "files OUTDIR/frame_NNNNNN.bmp (or .png; frame 0 is frame_000000). OUTDIR is\n"
    "created when missing; existing files are replaced, unless -n. Frame N is the\n"
    "N-th picture a decode of the whole file shows (pictures an MP4 edit list cuts\n"
    "are not frames), turned upright as the file's display matrix says. Without\n"
    "FRAMES every frame is written. FRAMES:\n"
    "\n"
    "  N        frame N (the first frame is 0)\n"
    "  A-B      frames A to B, both included\n"
    "  A-B:K    every K-th frame from A up to B\n"
    "  A-       frames A to the last;  A-:K  every K-th of them\n"
    "  90.5s, 1m30s, 1h2m3.5s, 00:01:30(.5)\n"
    "           a time, wherever a frame number stands: the frame on screen then\n"
    "           (the last whose presentation time is at or before it)\n"
    "  A-B:2s   a step of time: the frames on screen at A, A + 2 s, ... up to B\n"
    "\n"
    "A frame named twice is written once.\n"
    "\n"
    "  --format bmp|png  file format: uncompressed BMP (default) or lossless PNG\n"
    "  --prefix NAME     name files NAME000123.bmp instead of frame_000123.bmp, so\n"
    "                    that exports of several videos can share OUTDIR (NAME\n"
    "                    is not empty and holds no '/')\n"
    "  --highlight       paint dark pixels red and all others white, as the\n"
    "                    viewer's highlight view does\n"
    "  --threshold N     with --highlight: a pixel is dark when its luminance\n"
    "                    0.3 R + 0.59 G + 0.11 B, truncated, is N or less\n"
    "                    (0 to 255; default 50, the viewer's)\n"
    "  -n, --skip-existing\n"
    "                    leave frame files that exist alone, so that a stopped\n"
    "                    export goes on where it stopped\n"
    "  -q, --quiet       no progress line (failures are still told)\n"
    "  -h, --help        show this help\n"
    "      --version     show the version\n"
    "\n"
    "A frame that cannot be read or written is reported on standard error and the\n"
    "others are still written (a frame file that is a FIFO no process reads is one\n"
    "that cannot be written). A full disk (or quota, or a read-only file system)\n"
    "stops the export at the first such error; so do SIGINT and SIGTERM. Either way\n"
    "one line tells how many frames were written, and no temporary file is left.\n"
    "A writer still blocked two seconds after the signal (a FIFO whose reader\n"
    "stopped reading) does not keep the export from ending.\n"
    "On a terminal, progress is shown on standard error.\n"
    "\n"
    "Exit status:\n"
    "  0  every frame was written\n"
    "  1  some frames could not be read or written, VIDEO could not be read, or\n"
    "     the export was stopped by a full disk\n"
    "  2  usage error (unknown option, bad FRAMES, missing arguments); nothing\n"
    "     was written\n"
    "Stopped by SIGINT or SIGTERM, it ends by that signal (a shell shows 130, 143).\n";

enum class Format { kBmp, kPng };

struct Options {
    bool highlight = false;
    int threshold = 50;
    Format format = Format::kBmp;
    std::string prefix = "frame_";
    bool thresholdGiven = false;
    bool skipExisting = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
    std::string video;
    std::string outDir;
    std::vector<std::string> frames;
};

// Needs no memory of its own: it also reports memory running out.
void Fail(const char* message) { Complain(kName, message); }
void Fail(const std::string& message) { Fail(message.c_str()); }

// A prefix is the start of a file name: OUTDIR says where the files go.
bool CheckPrefix(const std::string& prefix, std::string* error) {
    if (prefix.empty()) {
        *error = "--prefix is empty: frame files would be named by their number alone (the default is frame_)";
        return false;
    }
    if (prefix.find('/') != std::string::npos) {
        *error = "--prefix '" + prefix + "' holds a '/': NAME starts file names, and OUTDIR is their folder";
        return false;
    }
    return true;
}

bool ParseArguments(int argc, char** argv, Options* options, std::string* error) {
    std::vector<std::string> positional;
    const auto own = [&](int* i, std::string* why) {
        const char* arg = argv[*i];
        if (std::strcmp(arg, "--highlight") == 0) {
            options->highlight = true;
            return OptionUse::kTaken;
        }
        if (std::strcmp(arg, "--skip-existing") == 0 || std::strcmp(arg, "-n") == 0) {
            options->skipExisting = true;
            return OptionUse::kTaken;
        }
        if (std::strcmp(arg, "--quiet") == 0 || std::strcmp(arg, "-q") == 0) {
            options->quiet = true;
            return OptionUse::kTaken;
        }
        std::string value;
        bool matched = false;
        if (!OptionValue(argc, argv, i, "--threshold", &value, &matched, why)) return OptionUse::kBad;
        if (matched) {
            if (!ParseThreshold(value, &options->threshold, why)) return OptionUse::kBad;
            options->thresholdGiven = true;
            return OptionUse::kTaken;
        }
        if (!OptionValue(argc, argv, i, "--format", &value, &matched, why)) return OptionUse::kBad;
        if (matched) {
            if (value == "bmp") {
                options->format = Format::kBmp;
            } else if (value == "png") {
                options->format = Format::kPng;
            } else {
                *why = "--format takes bmp or png, not '" + value + "'";
                return OptionUse::kBad;
            }
            return OptionUse::kTaken;
        }
        if (!OptionValue(argc, argv, i, "--prefix", &value, &matched, why)) return OptionUse::kBad;
        if (!matched) return OptionUse::kUnknown;
        if (!CheckPrefix(value, why)) return OptionUse::kBad;
        options->prefix = value;
        return OptionUse::kTaken;
    };
    if (!WalkArguments(argc, argv, &positional, &options->help, &options->version, own, error)) return false;
    if (options->help || options->version) return true;
    if (options->thresholdGiven && !options->highlight) {
        *error = "--threshold is for --highlight, which was not given (try --help)";
        return false;
    }
    if (positional.size() < 2) {
        *error = positional.empty() ? "missing VIDEO and OUTDIR (try --help)" : "missing OUTDIR (try --help)";
        return false;
    }
    options->video = positional[0];
    options->outDir = positional[1];
    options->frames.assign(positional.begin() + 2, positional.end());
    // "framora-export clip.avi 5" most likely lost its OUTDIR: a folder
    // named 5 that does not exist yet is spelled ./5.
    std::error_code ec;
    if (FrameList::LooksLikeFrames(options->outDir) && !std::filesystem::is_directory(options->outDir, ec)) {
        *error = "OUTDIR '" + options->outDir +
                 "' reads as FRAMES: was OUTDIR forgotten? (for a folder of that name, write ./" + options->outDir +
                 ")";
        return false;
    }
    return true;
}

// Creates the folder with any missing parents and checks that files can be
// made in it.
bool PrepareFolder(const std::string& dir, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        *error = "cannot create folder '" + dir + "': " + ec.message();
        return false;
    }
    if (!std::filesystem::is_directory(dir, ec)) {
        *error = "cannot create folder '" + dir + "': " + std::strerror(ENOTDIR);
        return false;
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        *error = "cannot write to folder '" + dir + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

// Errors after which no further frame can be written either.
bool FillsDisk(int error) { return error == ENOSPC || error == EDQUOT || error == EROFS; }

// Whatever is at `path`, even a dangling link: -n leaves it alone.
bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// The BMP module prints its failures with printf. This tool says itself what
// failed, on standard error, so standard output goes to /dev/null while
// frames are written.
class SilencedStdout {
public:
    SilencedStdout() {
        std::fflush(stdout);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0) return;
        saved = ::dup(STDOUT_FILENO);
        if (saved >= 0 && ::dup2(null, STDOUT_FILENO) < 0) {
            ::close(saved);
            saved = -1;
        }
        ::close(null);
    }
    ~SilencedStdout() {
        if (saved < 0) return;
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }
    SilencedStdout(const SilencedStdout&) = delete;
    SilencedStdout& operator=(const SilencedStdout&) = delete;

private:
    int saved = -1;
};

int Export(const Options& options) {
    QuietVideo video;
    std::string reason;
    if (!video.Open(options.video, &reason)) {
        RefineOpenFailure(options.video, &reason);
        // "framora-export frames clip.avi": the arguments likely swapped.
        std::error_code ec;
        if (reason == std::strerror(ENOENT) && std::filesystem::is_regular_file(options.outDir, ec))
            reason += " (the order is VIDEO OUTDIR, and '" + options.outDir + "' is a file)";
        Fail(OpenFailure(options.video, reason));
        return kExitFailed;
    }
    // Every argument is checked, and the frame buffers had, before anything
    // is written, so a typo or a picture too large for memory does not leave
    // half an export behind.
    FrameList frames;
    std::string error;
    if (!FrameList::Parse(options.frames, video.FrameCount(), options.video, &frames, &error,
                          [&] { return VideoTimeline(video); })) {
        Fail(error);
        return kExitUsage;
    }

    const bool png = options.format == Format::kPng;
    const char* const extension = png ? "png" : "bmp";
    // Left out before reading starts, so that a resumed export decodes only
    // what it still has to write.
    if (options.skipExisting)
        for (int i = frames.Next(0); i >= 0; i = frames.Next(i + 1))
            if (Exists(FramePath(options.outDir, options.prefix, i, extension))) frames.Remove(i);
    if (frames.Size() == 0) {
        if (PrepareFolder(options.outDir, &error)) return kExitDone;
        Fail(error);
        return kExitFailed;
    }
    // PNG encoding costs several decodes, so it gets a writer per core; the
    // BMP module is not re-entrant, and one writer keeps up with decoding.
    const unsigned writers = png ? std::min(UsableCores(), 8u) : 1u;
    // BMP files store B, G, R: frames read in that order skip a pass over
    // every pixel. The highlight rule reads R, G, B.
    const bool bgr = !png && !options.highlight;
    video.SetBgr(bgr);
    const FrameReading reading(video, frames);
    // Sized for frame 0; a larger picture later makes its buffer larger.
    FrameQueue queue(writers + reading.Readers() + 1, video.Width(), video.Height());
    if (!PrepareFolder(options.outDir, &error)) {
        Fail(error);
        return kExitFailed;
    }
    Progress progress(frames.Size(), !options.quiet && StderrIsTerminal());
    std::atomic<bool> failed{false};
    std::atomic<bool> diskFull{false};
    std::atomic<size_t> written{0};
    SilencedStdout silenced;

    auto write = [&] {
        std::unique_ptr<PngFrameWriter> encoder(png ? new PngFrameWriter : nullptr);
        FrameQueue::Job job;
        while (queue.Next(&job)) {
            if (!job.pixels) {
                failed = true;
                progress.Message(kName, ReadFailure(job.index, options.video, job.failure));
                progress.Advance();
                continue;
            }
            // Each frame at its picture's own size.
            const int width = job.width, height = job.height;
            if (options.highlight)
                HighlightDark(job.pixels, static_cast<size_t>(width) * static_cast<size_t>(height), options.threshold);
            const std::string path = FramePath(options.outDir, options.prefix, job.index, extension);
            std::string why;
            errno = 0;
            HeldTarget held;
            const bool ok = held.Hold(path, &why) &&
                            (png ? encoder->Write(path, job.pixels, width, height, &why)
                                 : WriteBmpFrame(path, job.pixels, width, height, bgr, &why));
            const int cause = errno;
            queue.Return(job.pixels);
            if (ok) {
                ++written;
            } else {
                failed = true;
                // One line for a full disk, not one for every frame after
                // it; writers that meet it at the same time say nothing.
                const bool full = FillsDisk(cause);
                if (!full || !diskFull.exchange(true))
                    progress.Message(kName, "cannot write frame " + std::to_string(job.index) + " to '" + path +
                                                "': " + why);
                if (full) queue.Stop("the disk is full");
            }
            progress.Advance();
        }
    };
    // Signals stop the queue like a full disk: each writer finishes its
    // file (a temporary file is removed or renamed into place), and is
    // joined before the line is told; one still blocked two seconds later
    // (a FIFO whose reader stopped reading) is left to the signal.
    Finishing finishing;
    Interruption interruption([&] {
        queue.Stop("interrupted");
        finishing.Stopping();
    });
    // Fewer writers than asked for only go slower; without one nothing is
    // written at all.
    std::vector<std::thread> threads;
    threads.reserve(writers);
    for (unsigned i = 0; i < writers; ++i) {
        try {
            threads.emplace_back([&] {
                RunOrStop(queue, write);
                finishing.Finished();
            });
        } catch (const std::exception& e) {
            if (!threads.empty()) break;
            Fail(std::string("cannot start a writer thread: ") + FailureText(e));
            return kExitFailed;
        }
    }

    // From here on every thread's failure stops the queue, and each thread
    // is joined before the reason is told.
    RunOrStop(queue, [&] { reading.Read(video, queue); });
    queue.Close();
    if (finishing.Wait(threads.size(), std::chrono::seconds(2)))
        for (std::thread& t : threads) t.join();
    interruption.Finish();
    progress.Finish();
    const size_t total = frames.Size(), done = written;
    if (interruption.Signal() != 0) {
        Fail("interrupted: " + std::to_string(done) + " of " + std::to_string(total) + " frames written");
        interruption.Die();
    }
    if (diskFull) {
        Fail("export stopped: " + std::to_string(done) + " of " + std::to_string(total) + " frames written, " +
             std::to_string(total - done) + " left");
        return kExitFailed;
    }
    if (const char* why = queue.StopReason()) {
        Fail(why);
        return kExitFailed;
    }
    return failed ? kExitFailed : kExitDone;
}

}  // namespace

int main(int argc, char** argv) { return RunTool(kName, kUsage, argc, argv, &ParseArguments, &Export); }
