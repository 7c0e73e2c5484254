#include "frame_list.h"

#include <climits>

#include "command_line.h"

namespace {

struct Span {
    long long first, last, step;  // last < 0: to the last frame
};

// Splits the text at the first occurrence of `mark`; false when absent.
bool SplitAt(const std::string& text, char mark, std::string* head, std::string* tail) {
    const size_t at = text.find(mark);
    if (at == std::string::npos) return false;
    *head = text.substr(0, at);
    *tail = text.substr(at + 1);
    return true;
}

enum class Verdict { kOk, kJunk, kNegative, kBackwards, kBadStep, kPastEnd };

Verdict ParseSpan(const std::string& arg, int frameCount, Span* span) {
    if (arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9') return Verdict::kNegative;
    std::string range = arg, step, first, last;
    span->step = 1;
    if (SplitAt(arg, ':', &range, &step) && !ParseDecimal(step.c_str(), &span->step)) return Verdict::kJunk;
    if (!SplitAt(range, '-', &first, &last)) {
        if (range.size() != arg.size()) return Verdict::kJunk;  // "N:K" is no form
        first = last = range;
    }
    if (!ParseDecimal(first.c_str(), &span->first)) return Verdict::kJunk;
    if (last.empty()) {
        span->last = frameCount - 1LL;
    } else if (!ParseDecimal(last.c_str(), &span->last)) {
        return Verdict::kJunk;
    }
    if (span->step < 1) return Verdict::kBadStep;
    if (span->first >= frameCount || span->last >= frameCount) return Verdict::kPastEnd;
    if (span->first > span->last) return Verdict::kBackwards;
    // A step past the end visits the first frame only; capped so that
    // stepping cannot overflow.
    if (span->step > frameCount) span->step = frameCount;
    return Verdict::kOk;
}

std::string ValidRange(int frameCount, const std::string& video) {
    if (frameCount <= 0) return "'" + video + "' has no frames";
    if (frameCount == 1) return "'" + video + "' has one frame, 0";
    return "'" + video + "' has frames 0 to " + std::to_string(frameCount - 1);
}

}  // namespace

FrameList FrameList::All(int frameCount) {
    FrameList list;
    list.frameCount = frameCount > 0 ? frameCount : 0;
    list.size = static_cast<size_t>(list.frameCount);
    return list;
}

bool FrameList::Parse(const std::vector<std::string>& args, int frameCount, const std::string& video,
                      FrameList* list, std::string* error) {
    if (args.empty()) {
        *list = All(frameCount);
        return true;
    }
    FrameList out;
    out.frameCount = frameCount > 0 ? frameCount : 0;
    out.chosen.assign(static_cast<size_t>(out.frameCount), false);
    for (const std::string& arg : args) {
        Span span{};
        const char* why = nullptr;
        switch (ParseSpan(arg, out.frameCount, &span)) {
        case Verdict::kOk: break;
        case Verdict::kJunk: why = "not a frame or range (N, A-B, A-B:K, A- or A-:K)"; break;
        case Verdict::kNegative: why = "frames are numbered from 0"; break;
        case Verdict::kBackwards: why = "the range ends before it starts"; break;
        case Verdict::kBadStep: why = "the step must be 1 or more"; break;
        case Verdict::kPastEnd: why = "past the last frame"; break;
        }
        if (why) {
            *error = "frames '" + arg + "': " + why + "; " + ValidRange(frameCount, video);
            return false;
        }
        for (long long i = span.first; i <= span.last; i += span.step) {
            if (!out.chosen[static_cast<size_t>(i)]) {
                out.chosen[static_cast<size_t>(i)] = true;
                ++out.size;
            }
        }
    }
    *list = std::move(out);
    return true;
}

bool FrameList::LooksLikeFrames(const std::string& arg) {
    Span span{};
    // The most frames a video can have: only the form counts.
    return ParseSpan(arg, INT_MAX, &span) != Verdict::kJunk;
}

void FrameList::Remove(int index) {
    if (index < 0 || index >= frameCount) return;
    if (chosen.empty()) chosen.assign(static_cast<size_t>(frameCount), true);
    if (!chosen[static_cast<size_t>(index)]) return;
    chosen[static_cast<size_t>(index)] = false;
    --size;
}

int FrameList::Next(int from) const {
    if (from < 0) from = 0;
    if (chosen.empty()) return from < frameCount ? from : -1;
    for (int i = from; i < frameCount; ++i)
        if (chosen[static_cast<size_t>(i)]) return i;
    return -1;
}
