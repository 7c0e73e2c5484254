// Reading the chosen frames of a video into a FrameQueue. Frames of one
// key-frame group are read by one reader, in order, so each group is decoded
// at most once. When the frames fall in several groups and the machine has
// several cores, one reader per core takes whole groups, each with a handle
// of its own (a sibling of the first: the file's index is built once) and a
// decoder on its own thread: a decoder's frame threads
// leave cores idle while frames wait on each other, and independent groups
// do not. Otherwise one reader decodes with the decoder's frame threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

class FrameList;
class FrameQueue;
class QuietVideo;

class FrameReading {
public:
    // `video` is open; its key frames split `frames` into runs.
    FrameReading(const QuietVideo& video, const FrameList& frames);

    // Readers that Read() runs; the queue needs a buffer for each.
    unsigned Readers() const { return readers; }

    // Reads every frame into a buffer of the queue and submits it, or its
    // failure; returns when all are submitted or the queue is stopped. Jobs
    // go in in ascending order with one reader, in no set order with
    // several. Other readers are siblings of `video`; one that cannot open
    // or whose thread cannot start leaves its share to the rest. Throws
    // only before any reader thread starts; a reader that fails later stops
    // the queue.
    void Read(QuietVideo& video, FrameQueue& queue) const;

private:
    void ReadRuns(QuietVideo& video, FrameQueue& queue, std::atomic<size_t>& nextRun) const;

    std::vector<int> frames;       // ascending
    std::vector<size_t> runStart;  // where each run starts in `frames`, and the end
    unsigned readers = 1;
};

// Cores this process may run on.
unsigned UsableCores();

// Readers to use at most: FRAMORA_READERS when it holds 1 to 8, else the
// usable cores.
unsigned ReadersAsked();

// The line a tool gives for a frame it could not read:
// "cannot read frame N of 'VIDEO': WHY".
std::string ReadFailure(int index, const std::string& video, const std::string& why);
