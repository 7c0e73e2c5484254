// framora-info: what the reader finds in videos, one block per file.
//
//   framora-info [--json] VIDEO...
//
// The counts are the reader's own (the frame tools and the viewer see the
// same frames); the stream facts come from the file's headers and the index
// built when it is opened: no frame is decoded but the first, for its size.
// --sizes decodes every frame (decodes only: nothing is converted) to count
// the picture sizes the file holds, which only a decode can tell.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "command_line.h"
#include "tool_main.h"
#include "frame_queue.h"
#include "open_failure.h"
#include "json_text.h"
#include "VideoReader.h"

namespace {

const char kName[] = "framora-info";

// The labels described here are the ones PrintText and PrintJson write, so a renamed or added fact
// has to be changed in all three places.
const char kUsage[] =
    "usage: framora-info [--json] VIDEO...\n"
    "       framora-info --sizes [--json] VIDEO...\n"
    "\n"
    "Tells, for each VIDEO (AVI, MP4/MOV/3GP or Matroska/WebM), what the reader\n"
    "finds in it, one block per file, blocks apart by an empty line:\n"
    "\n"
    "  file            the path as given\n"
    "  format          the container: AVI, MP4, MOV, MKV or WebM (the DocType)\n"
    "  frames          frame count: one frame per chunk of the video stream (AVI),\n"
    "                  per picture shown (MP4/MOV, Matroska)\n"
    "  width, height   size of frame 0, in pixels\n"
    "  fourcc          the codec's four-character code ([N] for a byte that is\n"
    "                  not a letter, digit, space, '.', '-' or '_'); for a\n"
    "                  Matroska track without one, its CodecID (V_MPEG4/ISO/AVC)\n"
    "  codec           the codec's name, and its long name in parentheses\n"
    "  frame_rate      frames per second, as the fraction NUM/DEN\n"
    "  duration        in seconds (6 decimals): frames over the frame rate (AVI),\n"
    "                  the stream's duration as the container gives it (others)\n"
    "  key_frames      frames a decode can start from\n"
    "  dropped_chunks  dropped or placeholder chunks: frames with no picture of\n"
    "                  their own, which show the one before\n"
    "  damaged_chunks  chunks found damaged at open and not read as frames\n"
    "  cut_frames      pictures an MP4/MOV edit list cuts: decoded, not frames\n"
    "  rotation        the display matrix's rotation as ffprobe gives it: degrees\n"
    "                  counter-clockwise, -180 to 180 (a picture shown turned a\n"
    "                  quarter clockwise is -90); \"(applied)\" when frames are read turned\n"
    "                  (quarter turns and mirrors are, as the ffmpeg tool does)\n"
    "  sample_aspect_ratio\n"
    "                  a pixel's width:height as the file says (not applied)\n"
    "  index           how the frame index was built: from the container's index\n"
    "                  or tables, from block headers, or by reading every packet\n"
    "\n"
    "With --sizes, also, after height:\n"
    "\n"
    "  sizes           the picture sizes the file holds, WIDTHxHEIGHT in the order\n"
    "                  they first appear, after their count: more than one when\n"
    "                  the pictures change size (the frame tools give each frame\n"
    "                  at its own size); \", N frames not decoded\" when some\n"
    "                  could not be. Every frame is decoded to learn them: the\n"
    "                  index does not know the sizes, and a stream may change\n"
    "                  size at any picture.\n"
    "\n"
    "frame_rate and duration read \"unknown\" when the file gives none, and so\n"
    "does sample_aspect_ratio.\n"
    "\n"
    "  --json         one JSON document instead: an array with an object per\n"
    "                 VIDEO, in the order given, with the members above (numbers\n"
    "                 as numbers, codec and codec_long_name apart, rotation a\n"
    "                 number and rotation_applied true or false, null for an\n"
    "                 unknown value); a file that cannot be opened gets\n"
    "                 {\"file\": ..., \"error\": REASON}. Bytes of a path that are\n"
    "                 not UTF-8 appear as U+FFFD. With --sizes, \"sizes\" is an\n"
    "                 array of \"WIDTHxHEIGHT\" strings and \"undecoded_frames\"\n"
    "                 the frames that could not be decoded.\n"
    "  --sizes        decode every frame to count the picture sizes (slow: a\n"
    "                 whole decode of each file)\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "A file that cannot be opened gets the line\n"
    "\"framora-info: cannot open video 'VIDEO': REASON\" on standard error.\n"
    "Exit status: 0 when every file was told, 1 when one or more could not be\n"
    "opened, 2 for a usage error.\n";

struct Options {
    bool json = false;
    bool sizes = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> videos;
};

// What is told of one file.
struct Facts {
    std::string path;
    std::string error;  // empty when the file was opened
    int frames = 0, width = 0, height = 0;
    imStreamInfo stream{};
    // With --sizes: the distinct picture sizes in order of first
    // appearance, and the frames whose picture could not be had.
    bool sizesCounted = false;
    std::vector<std::pair<int, int>> sizes;
    int undecoded = 0;
};

void Fail(const std::string& message) { Complain(kName, message.c_str()); }

// WalkArguments goes through the command line and fills the videos and the help and version flags;
// the callback adds the two options that belong to this tool. False means that *error says what is
// wrong.
bool ParseArguments(int argc, char** argv, Options* options, std::string* error) {
    const auto own = [&](int* i, std::string*) {
        const char* arg = argv[*i];
        if (std::strcmp(arg, "--json") == 0) {
            options->json = true;
        } else if (std::strcmp(arg, "--sizes") == 0) {
            options->sizes = true;
        } else {
            // An argument that is neither option is handed back as unknown, with nothing changed
            // in the options.
            return OptionUse::kUnknown;
        }
        return OptionUse::kTaken;
    };
    if (!WalkArguments(argc, argv, &options->videos, &options->help, &options->version, own, error)) return false;
    // This comes before the check for a VIDEO, so that --help or --version alone is not a usage
    // error.
    if (options->help || options->version) return true;
    if (options->videos.empty()) {
        *error = "missing VIDEO (try --help)";
        return false;
    }
    return true;
}

// The code as ffprobe writes it: letters, digits and " .-_" as they are,
// other bytes as [N]; first character in the low byte.
std::string FourCC(unsigned long tag) {
    std::string text;
    // The bytes are taken from the lowest up: 0x31637661 gives 0x61, 0x76, 0x63, 0x31, which reads
    // "avc1".
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = static_cast<unsigned char>((tag >> (8 * i)) & 0xFF);
        // The test for 0 is needed because strchr also finds the string's closing NUL: without it
        // a zero byte would go into the text raw instead of as "[0]". The byte is unsigned because
        // isalnum is undefined for negative values.
        if (std::isalnum(c) || (c != 0 && std::strchr(" .-_", c))) {
            text += static_cast<char>(c);
        } else {
            text += '[' + std::to_string(c) + ']';
        }
    }
    return text;
}

// ffprobe's sign: counter-clockwise from -180 to 180, -180 for a half
// turn (the reader gives 0 to 359).
int Rotation(const imStreamInfo& s) { return s.rotation >= 180 ? s.rotation - 360 : s.rotation; }

// The FourCC, or Matroska's CodecID where the track has none (ffprobe
// shows [0][0][0][0] there, which says nothing).
std::string Tag(const imStreamInfo& s) { return s.fourcc == 0 && s.codec_id[0] ? s.codec_id : FourCC(s.fourcc); }

// Both parts must be above 0, so a fraction with a zero denominator is never printed; the callers
// write "unknown" or null instead.
bool RateKnown(const imStreamInfo& s) { return s.rate_num > 0 && s.rate_den > 0; }

// The fraction is written as the stream holds it, neither reduced nor divided: 30000 and 1001 give
// "30000/1001".
std::string Rate(const imStreamInfo& s) {
    return std::to_string(s.rate_num) + "/" + std::to_string(s.rate_den);
}

// Only a negative duration means unknown; 0 is a value and is printed as one.
bool DurationKnown(const imStreamInfo& s) { return s.duration >= 0; }

std::string Sar(const imStreamInfo& s) { return std::to_string(s.sar_num) + ":" + std::to_string(s.sar_den); }

bool SarKnown(const imStreamInfo& s) { return s.sar_num > 0 && s.sar_den > 0; }

// Every frame decoded in order, each once: the sizes its pictures have.
void CountSizes(QuietVideo& video, Facts* f) {
    // Set before the loop, so that a count that finds no size still prints its line, as "sizes: 0
    // ()", and is told apart from a count that was not asked for.
    f->sizesCounted = true;
    // The same setting FrameReading uses for a lone reader, which leaves the decoder its frame
    // threads.
    video.SetDecodeThreads(0);
    // The set answers whether a size was met before, and the vector keeps the order. Pictures of
    // 640x480, 320x240 and 640x480 again leave two entries, 640x480 first, because the third
    // insert reports nothing new.
    std::set<std::pair<int, int>> seen;
    std::string reason;
    for (int i = 0; i < f->frames; ++i) {
        int w = 0, h = 0;
        // A frame that fails is counted and the loop goes on; its reason is not kept, as only the
        // number is printed.
        if (!video.Decode(i, &w, &h, &reason)) {
            ++f->undecoded;
        } else if (seen.insert({w, h}).second) {
            f->sizes.push_back({w, h});
        }
    }
}

// Text and JSON both take their sizes from here, so the two spell them alike.
std::string SizeText(const std::pair<int, int>& size) {
    return std::to_string(size.first) + "x" + std::to_string(size.second);
}

// Failure travels inside the result: a non-empty `error` is what Run and PrintJson go by, and the
// other facts then keep their defaults.
Facts Examine(const std::string& path, bool countSizes) {
    Facts f;
    f.path = path;
    QuietVideo video;
    if (!video.Open(path, &f.error)) {
        RefineOpenFailure(path, &f.error);
        // The error must not stay empty after a failed open, or Run would take the file for an
        // opened one and print a block of zeros.
        if (f.error.empty()) f.error = "cannot be read";
        return f;
    }
    // The frame count has to be set before CountSizes runs, since that loops up to it.
    f.frames = video.FrameCount();
    f.width = video.Width();
    f.height = video.Height();
    video.StreamInfo(&f.stream);
    if (countSizes) CountSizes(video, &f);
    return f;
}

// Run calls this for opened files only, so there is no branch for an error here.
void PrintText(const Facts& f) {
    const imStreamInfo& s = f.stream;
    std::printf("file: %s\n", f.path.c_str());
    std::printf("format: %s\n", s.format);
    std::printf("frames: %d\nwidth: %d\nheight: %d\n", f.frames, f.width, f.height);
    if (f.sizesCounted) {
        std::string list;
        // The separator goes before each size but the first: two sizes print as "sizes: 2
        // (640x480, 320x240)", and three failed frames add ", 3 frames not decoded" after the
        // bracket.
        for (const std::pair<int, int>& size : f.sizes) list += (list.empty() ? "" : ", ") + SizeText(size);
        std::printf("sizes: %zu (%s)", f.sizes.size(), list.c_str());
        if (f.undecoded > 0) std::printf(", %d frames not decoded", f.undecoded);
        std::printf("\n");
    }
    std::printf("fourcc: %s\n", Tag(s).c_str());
    // Without a long name the parentheses are left out too, so the line never ends in an empty
    // pair.
    if (s.codec_long[0])
        std::printf("codec: %s (%s)\n", s.codec[0] ? s.codec : "unknown", s.codec_long);
    else
        std::printf("codec: %s\n", s.codec[0] ? s.codec : "unknown");
    // The string Rate returns lives until the printf call is over, which is long enough here; a
    // pointer to it kept in a variable for a later statement would dangle. The same holds for the
    // other c_str() calls on temporaries.
    std::printf("frame_rate: %s\n", RateKnown(s) ? Rate(s).c_str() : "unknown");
    std::printf("duration: %s\n", DurationKnown(s) ? Seconds(s.duration).c_str() : "unknown");
    std::printf("key_frames: %d\ndropped_chunks: %d\ndamaged_chunks: %d\n", s.key_frames, s.dropped_chunks,
                s.damaged_chunks);
    std::printf("cut_frames: %d\n", s.cut_pictures);
    std::printf("rotation: %d%s\n", Rotation(s), s.rotation_applied ? " (applied)" : "");
    std::printf("sample_aspect_ratio: %s\n", SarKnown(s) ? Sar(s).c_str() : "unknown");
    std::printf("index: %s\n", s.index_source);
}

// Writes one object with no comma or line break after its closing brace: Run adds those, since
// only it knows whether another object follows.
void PrintJson(const Facts& f) {
    std::printf("  {\n    \"file\": %s,\n", JsonString(f.path).c_str());
    // An unopened file gets just its path and the reason; the object is closed here, so no default
    // value passes for a fact.
    if (!f.error.empty()) {
        std::printf("    \"error\": %s\n  }", JsonString(f.error).c_str());
        return;
    }
    const imStreamInfo& s = f.stream;
    std::printf("    \"format\": %s,\n", JsonString(s.format).c_str());
    std::printf("    \"frames\": %d,\n    \"width\": %d,\n    \"height\": %d,\n", f.frames, f.width, f.height);
    if (f.sizesCounted) {
        std::string list;
        for (const std::pair<int, int>& size : f.sizes) list += (list.empty() ? "" : ", ") + JsonString(SizeText(size));
        // Unlike the text form, this gives the number of undecoded frames even when it is 0, so a
        // reader of the JSON finds both members whenever sizes were counted.
        std::printf("    \"sizes\": [%s],\n    \"undecoded_frames\": %d,\n", list.c_str(), f.undecoded);
    }
    std::printf("    \"fourcc\": %s,\n", JsonString(Tag(s)).c_str());
    std::printf("    \"codec\": %s,\n    \"codec_long_name\": %s,\n", JsonString(s.codec).c_str(),
                JsonString(s.codec_long).c_str());
    // The rate is quoted because a fraction is no JSON number, while null must stay unquoted. The
    // duration below is a plain number and gets no quotes either way.
    std::printf("    \"frame_rate\": %s,\n", RateKnown(s) ? JsonString(Rate(s)).c_str() : "null");
    std::printf("    \"duration\": %s,\n", DurationKnown(s) ? Seconds(s.duration).c_str() : "null");
    std::printf("    \"key_frames\": %d,\n    \"dropped_chunks\": %d,\n    \"damaged_chunks\": %d,\n",
                s.key_frames, s.dropped_chunks, s.damaged_chunks);
    std::printf("    \"cut_frames\": %d,\n    \"rotation\": %d,\n    \"rotation_applied\": %s,\n", s.cut_pictures,
                Rotation(s), s.rotation_applied ? "true" : "false");
    std::printf("    \"sample_aspect_ratio\": %s,\n", SarKnown(s) ? JsonString(Sar(s)).c_str() : "null");
    // The last member, and so the one without a comma; a new member is best added above it.
    std::printf("    \"index\": %s\n  }", JsonString(s.index_source).c_str());
}

// Each file is examined and printed before the next is opened, and one that fails does not keep
// the rest from being told. `failed` stays set from the first failure on and goes into the exit
// status.
int Run(const Options& options) {
    bool failed = false, told = false;
    if (options.json) std::printf("[\n");
    for (size_t i = 0; i < options.videos.size(); ++i) {
        const Facts f = Examine(options.videos[i], options.sizes);
        if (!f.error.empty()) {
            failed = true;
            // What came before reaches a shared console first.
            std::fflush(stdout);
            Fail(OpenFailure(f.path, f.error));
        }
        if (options.json) {
            // The index is enough here, because in JSON every file gets an object, opened or not.
            if (i > 0) std::printf(",\n");
            PrintJson(f);
        } else if (f.error.empty()) {
            // The text form skips unopened files, so the index would not do: if the first of three
            // files fails, the empty line belongs only between the second and the third. `told`
            // turns true with the first block printed.
            if (told) std::printf("\n");
            told = true;
            PrintText(f);
        }
    }
    // The line break comes first because the last object ends without one.
    if (options.json) std::printf("\n]\n");
    return OutputStatus(kName, failed);
}

}  // namespace

// ParseArguments and Run share nothing but the Options that one fills and the other reads.
int main(int argc, char** argv) { return RunTool(kName, kUsage, argc, argv, &ParseArguments, &Run); }
