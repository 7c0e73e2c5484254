#include "frame_list.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "command_line.h"
#include "VideoReader.h"

namespace {

// One end of a range, or a step: frames, or a time in seconds.
struct Point {
    bool time = false;
    long long frames = 0;
    double seconds = 0;
};

struct Parts {
    Point first, last, step;
    bool toEnd = false;  // "A-": to the last frame
};

// Times are compared at a tenth of the 6 decimals the stats print, so that
// 1m0.1s names the frame whose time column reads 60.100000.
constexpr double kSlack = 1e-7;

// Digits, then optionally '.' and digits; false for anything else.
bool ParseSeconds(const std::string& text, double* value) {
    const size_t dot = text.find('.');
    long long whole = 0, fraction = 0;
    if (!ParseDecimal(text.substr(0, dot).c_str(), &whole)) return false;
    if (dot != std::string::npos && !ParseDecimal(text.substr(dot + 1).c_str(), &fraction)) return false;
    *value = std::strtod(text.c_str(), nullptr);
    return std::isfinite(*value);
}

// 90.5s, 1m30s, 1h2m3.5s, 2m, 1h (units in that order, a fraction on the
// seconds only), or HH:MM:SS(.frac) with two colons exactly.
bool ParseTime(const std::string& text, double* seconds) {
    if (std::count(text.begin(), text.end(), ':') == 2) {
        const size_t a = text.find(':'), b = text.find(':', a + 1);
        long long h = 0, m = 0;
        double s = 0;
        if (!ParseDecimal(text.substr(0, a).c_str(), &h) || !ParseDecimal(text.substr(a + 1, b - a - 1).c_str(), &m) ||
            !ParseSeconds(text.substr(b + 1), &s) || m >= 60 || s >= 60 || h > 1000000)
            return false;
        *seconds = static_cast<double>(h) * 3600 + static_cast<double>(m) * 60 + s;
        return true;
    }
    const char units[] = "hms";
    const double scale[] = {3600, 60, 1};
    double total = 0;
    size_t pos = 0;
    int unit = 0;
    while (pos < text.size()) {
        const size_t end = text.find_first_of("hms", pos);
        if (end == std::string::npos) return false;
        while (unit < 3 && units[unit] != text[end]) ++unit;
        if (unit == 3) return false;  // a unit out of order, or twice
        const std::string number = text.substr(pos, end - pos);
        double value = 0;
        long long whole = 0;
        if (unit == 2 ? !ParseSeconds(number, &value) : !ParseDecimal(number.c_str(), &whole)) return false;
        if (unit < 2) {
            if (whole > 1000000000LL) return false;
            value = static_cast<double>(whole);
        }
        total += value * scale[unit];
        ++unit;
        pos = end + 1;
    }
    if (pos == 0) return false;
    *seconds = total;
    return true;
}

bool ParsePoint(const std::string& text, Point* point) {
    point->time = false;
    if (ParseDecimal(text.c_str(), &point->frames)) return true;
    point->time = true;
    return ParseTime(text, &point->seconds);
}

// A range without its step: N, A-B or A-.
bool ParseRange(const std::string& text, Parts* parts) {
    const size_t dash = text.find('-');
    if (dash == std::string::npos) {
        parts->toEnd = false;
        if (!ParsePoint(text, &parts->first)) return false;
        parts->last = parts->first;
        return true;
    }
    if (!ParsePoint(text.substr(0, dash), &parts->first)) return false;
    parts->toEnd = dash + 1 == text.size();
    return parts->toEnd || ParsePoint(text.substr(dash + 1), &parts->last);
}

// The argument's form, whatever the video. A step's colon is the last one,
// where the rest is no clock time: two colons always make one.
bool ParseParts(const std::string& arg, Parts* parts) {
    parts->step = Point{false, 1, 0};
    if (ParseRange(arg, parts)) return true;
    const size_t colon = arg.rfind(':');
    if (colon == std::string::npos) return false;
    const std::string range = arg.substr(0, colon);
    // "N:K" is no form: a step belongs to a range.
    return range.find('-') != std::string::npos && ParseRange(range, parts) &&
           ParsePoint(arg.substr(colon + 1), &parts->step);
}

enum class Verdict { kOk, kJunk, kNegative, kBackwards, kBadStep, kBadTimeStep, kPastEnd, kPastEndTime, kNoTimes };

struct Resolver {
    int frameCount;
    const std::function<Timeline()>& source;
    Timeline timeline;
    bool asked = false;

    // The timeline, asked for once; false when the file gives no times.
    bool Times() {
        if (!asked) {
            asked = true;
            if (source) timeline = source();
        }
        return !timeline.times.empty() && timeline.times.size() == static_cast<size_t>(frameCount);
    }
    bool PastEnd(double t) const {
        const double last = timeline.times.back();
        return timeline.duration >= 0 ? t >= timeline.duration - kSlack && t > last + kSlack : t > last + kSlack;
    }
    // The frame on screen at t: the last one shown at or before it.
    long long FrameAt(double t) const {
        const auto& times = timeline.times;
        const auto at = std::upper_bound(times.begin(), times.end(), t + kSlack);
        return at == times.begin() ? 0 : (at - times.begin()) - 1;
    }
};

// Resolves a point to a frame; kOk or why not.
Verdict Resolve(const Point& p, Resolver& r, long long* frame) {
    if (!p.time) {
        *frame = p.frames;
        return Verdict::kOk;
    }
    if (!r.Times()) return Verdict::kNoTimes;
    if (r.PastEnd(p.seconds)) return Verdict::kPastEndTime;
    *frame = r.FrameAt(p.seconds);
    return Verdict::kOk;
}

// The frames an argument names, marked in `chosen`.
Verdict Apply(const std::string& arg, Resolver& r, std::vector<bool>* chosen, size_t* size) {
    if (arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9') return Verdict::kNegative;
    Parts parts;
    if (!ParseParts(arg, &parts)) return Verdict::kJunk;
    if (parts.step.time && !(parts.step.seconds > 0)) return Verdict::kBadTimeStep;
    if (!parts.step.time && parts.step.frames < 1) return Verdict::kBadStep;
    const int frameCount = r.frameCount;
    long long first = 0, last = frameCount - 1LL;
    Verdict v = Resolve(parts.first, r, &first);
    if (v != Verdict::kOk) return v;
    if (!parts.toEnd && (v = Resolve(parts.last, r, &last)) != Verdict::kOk) return v;
    if (first >= frameCount || last >= frameCount) return Verdict::kPastEnd;
    if (first > last) return Verdict::kBackwards;
    auto mark = [&](long long i) {
        if (!(*chosen)[static_cast<size_t>(i)]) {
            (*chosen)[static_cast<size_t>(i)] = true;
            ++*size;
        }
    };
    if (!parts.step.time) {
        // A step past the end visits the first frame only; capped so that
        // stepping cannot overflow.
        const long long step = std::min<long long>(parts.step.frames, frameCount);
        for (long long i = first; i <= last; i += step) mark(i);
        return Verdict::kOk;
    }
    // One frame per step of time: frame i is taken when a step's time
    // falls while it is on screen, from its own time to the next frame's
    // (to the range's end for the last). Linear in the frames, whatever
    // the step.
    if (!r.Times()) return Verdict::kNoTimes;
    const auto& times = r.timeline.times;
    const double start = parts.first.time ? parts.first.seconds : times[static_cast<size_t>(first)];
    // The range's end is a moment, included; "A-" ends with the video,
    // which is over at its duration.
    const double duration = r.timeline.duration;
    const bool endsWithVideo = parts.toEnd && duration > times.back();
    const double end = endsWithVideo ? duration
                       : parts.toEnd  ? times.back()
                       : parts.last.time ? parts.last.seconds
                                         : times[static_cast<size_t>(last)];
    const double step = parts.step.seconds;
    mark(first);
    for (long long i = first + 1; i <= last; ++i) {
        const double shown = times[static_cast<size_t>(i)];
        const double k = std::ceil((shown - start) / step - kSlack);
        const double t = start + k * step;
        const bool taken = i < last ? t < times[static_cast<size_t>(i) + 1] - kSlack
                                    : endsWithVideo ? t < end - kSlack : t <= end + kSlack;
        if (taken) mark(i);
    }
    return Verdict::kOk;
}

std::string ValidRange(int frameCount, const std::string& video) {
    if (frameCount <= 0) return "'" + video + "' has no frames";
    if (frameCount == 1) return "'" + video + "' has one frame, 0";
    return "'" + video + "' has frames 0 to " + std::to_string(frameCount - 1);
}

}  // namespace

Timeline VideoTimeline(const QuietVideo& video) {
    Timeline timeline;
    imStreamInfo info{};
    if (video.StreamInfo(&info)) timeline.duration = info.duration;
    timeline.times.reserve(static_cast<size_t>(video.FrameCount()));
    for (int i = 0; i < video.FrameCount(); ++i) {
        const std::string time = video.TimeAt(i);
        if (time.empty()) return Timeline();
        timeline.times.push_back(std::strtod(time.c_str(), nullptr));
    }
    return timeline;
}

FrameList FrameList::All(int frameCount) {
    FrameList list;
    list.frameCount = frameCount > 0 ? frameCount : 0;
    list.size = static_cast<size_t>(list.frameCount);
    return list;
}

bool FrameList::Parse(const std::vector<std::string>& args, int frameCount, const std::string& video,
                      FrameList* list, std::string* error, const std::function<Timeline()>& timeline) {
    if (args.empty()) {
        *list = All(frameCount);
        return true;
    }
    FrameList out;
    out.frameCount = frameCount > 0 ? frameCount : 0;
    out.chosen.assign(static_cast<size_t>(out.frameCount), false);
    Resolver resolver{out.frameCount, timeline, Timeline{}, false};
    for (const std::string& arg : args) {
        const char* why = nullptr;
        std::string range = ValidRange(frameCount, video);
        switch (Apply(arg, resolver, &out.chosen, &out.size)) {
        case Verdict::kOk: break;
        case Verdict::kJunk:
            why = "not a frame or range (N, A-B, A-B:K, A- or A-:K)";
            break;
        case Verdict::kNegative: why = "frames are numbered from 0"; break;
        case Verdict::kBackwards: why = "the range ends before it starts"; break;
        case Verdict::kBadStep: why = "the step must be 1 or more"; break;
        case Verdict::kBadTimeStep: why = "the step must be a time past 0"; break;
        case Verdict::kPastEnd: why = "past the last frame"; break;
        case Verdict::kPastEndTime:
            why = "past the end";
            if (resolver.asked && !resolver.timeline.times.empty() && resolver.timeline.duration >= 0)
                range += ", and lasts " + Seconds(resolver.timeline.duration) + " seconds";
            break;
        case Verdict::kNoTimes: why = "the file gives no times for its frames"; break;
        }
        if (why) {
            *error = "frames '" + arg + "': " + why + "; " + range;
            return false;
        }
    }
    *list = std::move(out);
    return true;
}

bool FrameList::LooksLikeFrames(const std::string& arg) {
    if (arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9') return true;
    Parts parts;
    return ParseParts(arg, &parts);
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
