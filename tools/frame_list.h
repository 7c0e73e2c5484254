// The FRAMES arguments of the frame tools: which frames of a video to visit.
//
//   N        frame N
//   A-B      frames A to B, both included
//   A-B:K    every K-th frame from A up to B
//   A-       frames A to the last
//   A-:K     every K-th frame from A to the last
//
// Wherever a frame stands, a time may: 90.5s, 1m30s, 1h2m3.5s or
// 00:01:30(.5) (always two colons, so that a step's colon stays apart),
// meaning the frame on screen then: the last one whose presentation time
// (the stats' time column) is at or before it. A step may be a time too
// (A-B:2s): the frames on screen at A, A + 2 s, ... up to B.
//
// Numbers are decimal digits only. Several arguments may be given; a frame
// named twice is visited once, and frames are always visited in ascending
// order, whatever order they were named in.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// When the frames of a video are shown: times[i] is frame i's presentation
// time in seconds, ascending (empty when the file gives none); duration is
// how long the video lasts (negative when unknown).
struct Timeline {
    std::vector<double> times;
    double duration = -1;
};

class QuietVideo;

// The open video's timeline: the times as the stats' time column gives
// them (6 decimals), the duration as framora-info's.
Timeline VideoTimeline(const QuietVideo& video);

class FrameList {
public:
    // Every frame of a video of `frameCount` frames.
    static FrameList All(int frameCount);
    // The frames named by `args`. On a bad argument returns false and sets
    // *error to a line naming it and the valid range; `video` names the file
    // in that line.
    // `timeline` is asked for once, only when an argument holds a time.
    static bool Parse(const std::vector<std::string>& args, int frameCount, const std::string& video,
                      FrameList* list, std::string* error,
                      const std::function<Timeline()>& timeline = nullptr);

    // Whether `arg` has the form of a FRAMES argument, whatever the video:
    // a word that reads as one may be a forgotten OUTDIR's place taken.
    static bool LooksLikeFrames(const std::string& arg);

    // Leaves frame `index` out.
    void Remove(int index);

    size_t Size() const { return size; }
    // The first chosen frame at or after `from`, or -1.
    int Next(int from) const;

private:
    std::vector<bool> chosen;  // empty when every frame is
    int frameCount = 0;
    size_t size = 0;
};
