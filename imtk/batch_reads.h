// Many small positioned reads of one file, with few system calls.
//
// Walking a long Matroska file's block headers takes a read per video
// frame (90,000 for a 720p hour), and on virtual machines the system call,
// not the copy, is most of a small read's cost. Linux's AIO takes a batch
// of reads in one io_submit and, for a file in the page cache, does them
// there and then; so a batch of 256 costs about what three preads do.
// Where AIO cannot be set up (an old kernel, a seccomp filter, the
// system's aio-max-nr used up), each read is a pread: the same results,
// more calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imtk {

class BatchReads {
public:
    // Up to `maxBatch` (at most 256) reads of `fd` per Run. `useAio` false:
    // preads only.
    BatchReads(int fd, size_t maxBatch, bool useAio = true);
    ~BatchReads();
    BatchReads(const BatchReads&) = delete;
    BatchReads& operator=(const BatchReads&) = delete;

    size_t MaxBatch() const { return maxBatch_; }
    bool UsesAio() const { return aio_ != 0; }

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
    void RunPread(size_t from);

    int fd_;
    size_t maxBatch_;
    unsigned long aio_ = 0;  // the kernel's aio_context_t; 0: none
    std::vector<Request> queue_;
    std::vector<char> done_;
};

}  // namespace imtk
