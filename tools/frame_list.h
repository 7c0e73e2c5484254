// The FRAMES arguments of the frame tools: which frames of a video to visit.
//
//   N        frame N
//   A-B      frames A to B, both included
//   A-B:K    every K-th frame from A up to B
//   A-       frames A to the last
//   A-:K     every K-th frame from A to the last
//
// Numbers are decimal digits only. Several arguments may be given; a frame
// named twice is visited once, and frames are always visited in ascending
// order, whatever order they were named in.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class FrameList {
public:
    // Every frame of a video of `frameCount` frames.
    static FrameList All(int frameCount);
    // The frames named by `args`. On a bad argument returns false and sets
    // *error to a line naming it and the valid range; `video` names the file
    // in that line.
    static bool Parse(const std::vector<std::string>& args, int frameCount, const std::string& video,
                      FrameList* list, std::string* error);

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
