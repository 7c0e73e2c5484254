// A fixed set of frame buffers passed from the reader to the workers that
// write or measure the frames, and back: memory stays flat however many
// frames there are, and the reader waits when the workers fall behind.
// Jobs come out in the order they went in.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class FrameQueue {
public:
    struct Job {
        int index = -1;
        unsigned char* pixels = nullptr;  // null: the frame could not be read
        std::string failure;              // why, when pixels is null
    };

    FrameQueue(size_t buffers, size_t bytes);

    // Waits for a free buffer.
    unsigned char* TakeFree();
    void Submit(int index, unsigned char* pixels);
    // A frame that could not be read, in its place among the others.
    void SubmitFailure(int index, const std::string& why);
    // Waits for the next job; false once closed and drained.
    bool Next(Job* job);
    void Return(unsigned char* pixels);
    void Close();

private:
    struct FreeBuffer {
        void operator()(unsigned char* p) const;
    };
    void Push(Job job);

    std::vector<std::unique_ptr<unsigned char, FreeBuffer>> storage;
    std::mutex mutex;
    std::condition_variable queued, freed;
    std::vector<unsigned char*> free;
    std::deque<Job> jobs;
    bool closed = false;
};
