// A fixed set of frame buffers passed from the reader to the workers that
// write or measure the frames, and back: memory stays flat however many
// frames there are, and the reader waits when the workers fall behind. A
// picture larger than the buffer it is read into gets that buffer made
// larger: each buffer grows to the largest picture it has held, never past
// the reader's limits on a picture's size, and the set keeps its count.
// Jobs come out in the order they went in.
//
// A thread that meets a failure it cannot carry on from (memory running
// out) stops the queue: every thread then finds no more work and ends, and
// the tool reports the one reason instead of the process ending in
// std::terminate.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// Memory that could not be had, saying what it was for. The text is kept
// in the object itself: reporting it must not need memory.
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(const char* what) noexcept;
    const char* what() const noexcept override { return text; }

private:
    char text[160];
};

// The line a tool prints for an exception it could not carry on from:
// OutOfMemory's own text, "not enough memory" for other allocation
// failures, else the exception's text. Needs no memory.
const char* FailureText(const std::exception& e) noexcept;

class FrameQueue {
public:
    struct Job {
        int index = -1;
        unsigned char* pixels = nullptr;  // null: the frame could not be read
        std::string failure;              // why, when pixels is null
        int width = 0, height = 0;        // the picture's own size
    };

    // `buffers` frames of width x height RGB pixels; throws OutOfMemory
    // naming them when they cannot all be had.
    FrameQueue(size_t buffers, int width, int height);

    // Waits for a free buffer; null once the queue is stopped.
    unsigned char* TakeFree();
    // A frame of the size the queue was made for.
    void Submit(int index, unsigned char* pixels);
    // A frame of its own size, in a buffer Fit gave for it.
    void Submit(int index, unsigned char* pixels, int width, int height);
    // A buffer taken with TakeFree, made to hold width x height RGB pixels
    // (both 1 or more): the same buffer when it holds them already, else a
    // larger one in its place (the old one is freed, its pixels lost).
    // Throws OutOfMemory naming the size when it cannot be had.
    unsigned char* Fit(unsigned char* buffer, int width, int height);
    // A frame that could not be read, in its place among the others.
    void SubmitFailure(int index, const std::string& why);
    // Waits for the next job; false once closed and drained, or stopped.
    bool Next(Job* job);
    void Return(unsigned char* pixels);
    void Close();

    // Ends the run early for every thread: TakeFree and Next give nothing
    // more, jobs still queued are dropped. The first reason is kept.
    void Stop(const char* reason) noexcept;
    // The reason of the first Stop, or null when the queue was not stopped.
    const char* StopReason();

private:
    struct FreeBuffer {
        size_t bytes;
        void operator()(unsigned char* p) const;
    };
    void Push(Job job);

    int width = 0, height = 0;  // what each buffer holds at least
    std::vector<std::unique_ptr<unsigned char, FreeBuffer>> storage;
    std::mutex mutex;
    std::condition_variable queued, freed;
    std::vector<unsigned char*> free;
    std::deque<Job> jobs;
    bool closed = false;
    bool stopped = false;
    char stopReason[160] = {0};
};

// Runs fn, a thread's work over the queue; what it throws stops the queue
// with the exception's text instead of leaving the thread.
template <typename Fn>
void RunOrStop(FrameQueue& queue, Fn&& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        queue.Stop(FailureText(e));
    } catch (...) {
        queue.Stop("unexpected failure");
    }
}
