// framora-export: writes frames of an AVI video as BMP files.
//
//   framora-export [--highlight] VIDEO OUTDIR [INDEX ...]
//
// Frame i goes to OUTDIR/frame_%06d.bmp. The reader and the BMP module keep
// their own console lines on standard output; this tool's own messages go to
// standard error, one line per failure.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Highlight.h"
#include "VideoClass.h"

namespace {

const char kUsage[] =
    "usage: framora-export [--highlight] VIDEO OUTDIR [INDEX ...]\n"
    "\n"
    "Writes frames of the AVI file VIDEO as 24-bit BMP files OUTDIR/frame_NNNNNN.bmp\n"
    "(frame 0 is frame_000000.bmp). With INDEX arguments only those frames are\n"
    "written, in the order given; without them every frame is. OUTDIR is created\n"
    "when missing.\n"
    "\n"
    "  --highlight  paint dark pixels red and all others white, as the viewer's\n"
    "               highlight view does\n"
    "  -h, --help   show this help\n"
    "\n"
    "Exit status: 0 when every frame was written, 1 otherwise.\n";

struct Options {
    bool highlight = false;
    bool help = false;
    std::string video;
    std::string outDir;
    // Kept wider than int so that an index past INT_MAX is reported as out
    // of range rather than as malformed; the text is kept for messages.
    struct Index {
        long long value;
        std::string text;
    };
    std::vector<Index> indices;
};

// Decimal digits only: no sign, no spaces, no base prefix. Values beyond
// what any frame count can reach are clamped, as they are out of range anyway.
bool ParseIndex(const char* text, long long* value) {
    if (*text == '\0') return false;
    long long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        if (v <= LLONG_MAX / 10 - 9) v = v * 10 + (*p - '0');
    }
    *value = v;
    return true;
}

// Fills `error` and returns false on a bad command line.
bool ParseArguments(int argc, char** argv, Options* options, std::string* error) {
    std::vector<const char*> positional;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // "-5" is a (bad) index, not an option.
        const bool looksLikeOption = arg[0] == '-' && arg[1] != '\0' && !(arg[1] >= '0' && arg[1] <= '9');
        if (optionsEnded || !looksLikeOption) {
            positional.push_back(arg);
        } else if (std::strcmp(arg, "--") == 0) {
            optionsEnded = true;
        } else if (std::strcmp(arg, "--highlight") == 0) {
            options->highlight = true;
        } else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            options->help = true;
            return true;
        } else {
            *error = std::string("unknown option '") + arg + "' (try --help)";
            return false;
        }
    }
    if (positional.size() < 2) {
        *error = positional.empty() ? "missing VIDEO and OUTDIR (try --help)" : "missing OUTDIR (try --help)";
        return false;
    }
    options->video = positional[0];
    options->outDir = positional[1];
    for (size_t i = 2; i < positional.size(); ++i) {
        long long index;
        if (!ParseIndex(positional[i], &index)) {
            *error =
                std::string("invalid frame index '") + positional[i] + "': expected a non-negative integer";
            return false;
        }
        options->indices.push_back({index, positional[i]});
    }
    return true;
}

// Counter on standard error, rewritten in place; only when that is a terminal,
// so logs and pipes get nothing but real messages.
class Progress {
public:
    explicit Progress(int total) : total(total), shown(isatty(STDERR_FILENO) == 1) {}
    void Update(int done) {
        if (!shown) return;
        std::fprintf(stderr, "\rExporting frame %d/%d", done, total);
        std::fflush(stderr);
        lineOpen = true;
    }
    // Ends the counter's line so that what follows starts on a fresh one.
    void Finish() {
        if (lineOpen) std::fputc('\n', stderr);
        lineOpen = false;
    }

private:
    int total;
    bool shown;
    bool lineOpen = false;
};

// Prints one line on standard error. Standard output is flushed first, and
// ended when the BMP module left a message without a newline, so the two
// streams do not run together on a shared console.
void Fail(Progress* progress, bool stdoutLineOpen, const std::string& message) {
    if (stdoutLineOpen) std::fputc('\n', stdout);
    std::fflush(stdout);
    if (progress) progress->Finish();
    std::fprintf(stderr, "framora-export: %s\n", message.c_str());
}

std::string FramePath(const std::string& dir, int index) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%06d.bmp", index);
    return (std::filesystem::path(dir) / name).string();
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

int Export(VideoClass& video, const Options& options) {
    if (!video.OpenVideoFile(options.video.c_str())) {
        Fail(nullptr, false, "cannot open video '" + options.video + "'");
        return 1;
    }
    const int count = video.FrameCount();

    std::vector<int> frames;
    if (options.indices.empty()) {
        for (int i = 0; i < count; ++i) frames.push_back(i);
    } else {
        // All indices are checked before anything is written, so a typo does
        // not leave half an export behind.
        for (const Options::Index& index : options.indices) {
            if (index.value >= count) {
                Fail(nullptr, false,
                     "frame index " + index.text + " is out of range: '" + options.video + "' has " +
                         std::to_string(count) + (count == 1 ? " frame (0 to " : " frames (0 to ") +
                         std::to_string(count - 1) + ")");
                return 1;
            }
            frames.push_back(static_cast<int>(index.value));
        }
    }

    std::string error;
    if (!PrepareFolder(options.outDir, &error)) {
        Fail(nullptr, false, error);
        return 1;
    }

    Progress progress(static_cast<int>(frames.size()));
    for (size_t k = 0; k < frames.size(); ++k) {
        const int index = frames[k];
        progress.Update(static_cast<int>(k + 1));
        if (!video.LoadFrame(index)) {
            Fail(&progress, false,
                 "cannot read frame " + std::to_string(index) + " of '" + options.video + "'");
            return 1;
        }
        // The viewer's own pass; it rewrites the shared buffer in place.
        if (options.highlight) HighlightDarkPixels(video);
        const std::string path = FramePath(options.outDir, index);
        if (video.SaveBMP(path.c_str()) != 0) {
            Fail(&progress, true, "cannot write frame " + std::to_string(index) + " to '" + path + "'");
            return 1;
        }
    }
    progress.Finish();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!ParseArguments(argc, argv, &options, &error)) {
        Fail(nullptr, false, error);
        return 1;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    VideoClass video;
    const int status = Export(video, options);
    // Closing a handle that never opened is harmless.
    video.CloseVideoFile();
    video.Release();
    std::fflush(stdout);
    return status;
}
