#include "batch_reads.h"

#include "chunk_reader.h"
#include "process_io.h"

#include <linux/aio_abi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace imtk {
namespace {

// glibc wraps none of the AIO calls; libaio would be one more package for
// three system calls.
long IoSetup(unsigned n, aio_context_t* ctx) { return syscall(SYS_io_setup, n, ctx); }
long IoDestroy(aio_context_t ctx) { return syscall(SYS_io_destroy, ctx); }
long IoSubmit(aio_context_t ctx, long n, iocb** cbs) { return syscall(SYS_io_submit, ctx, n, cbs); }
long IoGetEvents(aio_context_t ctx, long min, long max, io_event* events) {
    return syscall(SYS_io_getevents, ctx, min, max, events, nullptr);
}

// io_destroy waits out an RCU grace period, about 10 ms here: more than
// the batches it served save on a short walk. So contexts, once made, are
// kept for the next walk of the process (the kernel frees them at exit);
// there are never more than walks have run at once.
constexpr unsigned kContextEvents = 256;
std::mutex poolLock;
std::vector<aio_context_t>* pool = new std::vector<aio_context_t>;  // never freed: used until exit

aio_context_t TakeContext() {
    {
        std::lock_guard<std::mutex> hold(poolLock);
        if (!pool->empty()) {
            const aio_context_t ctx = pool->back();
            pool->pop_back();
            return ctx;
        }
    }
    aio_context_t ctx = 0;
    return IoSetup(kContextEvents, &ctx) == 0 ? ctx : 0;
}

void GiveBack(aio_context_t ctx) {
    std::lock_guard<std::mutex> hold(poolLock);
    try {
        pool->push_back(ctx);
    } catch (...) {
        IoDestroy(ctx);
    }
}

}  // namespace

BatchReads::BatchReads(int fd, size_t maxBatch, bool useAio)
    : fd_(fd), maxBatch_(std::min<size_t>(std::max<size_t>(maxBatch, 1), kContextEvents)) {
    queue_.reserve(maxBatch_);
    if (useAio) aio_ = TakeContext();
}

BatchReads::~BatchReads() {
    // Every read of a Run is reaped before it returns: the context is idle.
    if (aio_) GiveBack(aio_);
}

size_t BatchReads::Add(int64_t offset, void* dst, size_t len) {
    queue_.push_back(Request{offset, dst, len});
    return queue_.size() - 1;
}

void BatchReads::RunPread(size_t from) {
    for (size_t i = from; i < queue_.size(); ++i)
        done_[i] = ReadFully(fd_, queue_[i].dst, queue_[i].len, queue_[i].offset);
}

void BatchReads::Run() {
    done_.assign(queue_.size(), 0);
    size_t submitted = 0;
    if (aio_ && !queue_.empty()) {
        std::vector<iocb> cbs(queue_.size());
        std::vector<iocb*> ptrs(queue_.size());
        for (size_t i = 0; i < queue_.size(); ++i) {
            std::memset(&cbs[i], 0, sizeof cbs[i]);
            cbs[i].aio_data = i;
            cbs[i].aio_fildes = static_cast<uint32_t>(fd_);
            cbs[i].aio_lio_opcode = IOCB_CMD_PREAD;
            cbs[i].aio_buf = reinterpret_cast<uintptr_t>(queue_[i].dst);
            cbs[i].aio_nbytes = queue_[i].len;
            cbs[i].aio_offset = queue_[i].offset;
            ptrs[i] = &cbs[i];
        }
        // The kernel may take part of a batch; what it refuses is read
        // with pread below.
        while (submitted < queue_.size()) {
            const long n = IoSubmit(aio_, static_cast<long>(queue_.size() - submitted), ptrs.data() + submitted);
            if (n > 0) submitted += static_cast<size_t>(n);
            if (n <= 0 && errno != EINTR) break;
        }
        std::vector<io_event> events(submitted ? submitted : 1);
        size_t reaped = 0;
        while (reaped < submitted) {
            const long n = IoGetEvents(aio_, 1, static_cast<long>(submitted - reaped), events.data());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The context is unusable: forget it, and read what is
                // left, its destruction waiting for what is in flight.
                IoDestroy(aio_);
                aio_ = 0;
                for (size_t i = 0; i < submitted; ++i) done_[i] = 2;
                break;
            }
            for (long k = 0; k < n; ++k) {
                const size_t i = static_cast<size_t>(events[k].data);
                if (events[k].res > 0) CountAioBytesRead(events[k].res);
                if (i < queue_.size())
                    done_[i] = events[k].res >= 0 && static_cast<uint64_t>(events[k].res) == queue_[i].len;
            }
            reaped += static_cast<size_t>(n);
        }
        for (size_t i = 0; i < submitted; ++i)
            if (done_[i] == 2) done_[i] = ReadFully(fd_, queue_[i].dst, queue_[i].len, queue_[i].offset);
    }
    RunPread(submitted);
    queue_.clear();
}

}  // namespace imtk
