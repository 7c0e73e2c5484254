// Many small positioned reads of one file, with few system calls.
//
// Walking a long Matroska file's block headers takes a read per video
// frame (90,000 for a 720p hour), and on virtual machines the system call,
// not the copy, is most of a small read's cost. An io_uring takes a batch
// of reads in one system call and, for a file in the page cache, does them
// there and then, in a fraction of the time the same reads take one by one.
// (Linux AIO does as well, but a process holding an AIO context waits at
// exit for each one it set up.) Figures: bench/README.md, "Figures behind
// the comments". Where no io_uring can be set up (an old kernel, a seccomp
// filter, kernel.io_uring_disabled), each read is a pread: the same
// results, more calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imtk {

class BatchReads {
public:
    // Up to `maxBatch` (at most 256) reads of `fd` per Run. `useRing`
    // false: preads only.
    BatchReads(int fd, size_t maxBatch, bool useRing = true);
    ~BatchReads();
    BatchReads(const BatchReads&) = delete;
    BatchReads& operator=(const BatchReads&) = delete;

    size_t MaxBatch() const { return maxBatch_; }
    bool UsesRing() const { return ring_ != nullptr; }

    // Queues a read of `len` bytes at `offset` into `dst`, which must stay
    // valid until Run returns; returns the request's number in the batch.
    // At most MaxBatch() requests per batch.
    size_t Add(int64_t offset, void* dst, size_t len);
    // Does the queued reads and empties the queue. Complete(i) then says
    // whether request i read all its bytes (a short read, at the end of
    // the file or on an error, is not complete).
    void Run();
    bool Complete(size_t request) const { return request < done_.size() && done_[request]; }

private:
    struct Request {
        int64_t offset;
        void* dst;
        size_t len;
    };
    struct Ring;
    // Submits queue_[0, n) to the ring and waits for them; those it does
    // not read in full are left for Run to read.
    void RunOnRing(size_t n);

    int fd_;
    size_t maxBatch_;
    Ring* ring_ = nullptr;
    std::vector<Request> queue_;
    std::vector<char> done_;
};

}  // namespace imtk
