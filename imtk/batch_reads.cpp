#include "batch_reads.h"

#include "chunk_reader.h"
#include "process_io.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace imtk {
namespace {

constexpr unsigned kRingEntries = 256;

// glibc wraps neither call; liburing would be one more package for two
// system calls and three mappings.
int RingSetup(unsigned entries, io_uring_params* p) {
    return static_cast<int>(syscall(SYS_io_uring_setup, entries, p));
}
int RingEnter(int fd, unsigned submit, unsigned wait) {
    return static_cast<int>(syscall(SYS_io_uring_enter, fd, submit, wait, wait ? IORING_ENTER_GETEVENTS : 0u,
                                    nullptr, 0));
}

unsigned Load(const unsigned* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void Store(unsigned* p, unsigned v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

}  // namespace

// The ring's file and its three shared mappings: the submission and
// completion queues' indexes, and the submission entries.
struct BatchReads::Ring {
    int fd = -1;
    void* sq = MAP_FAILED;
    size_t sqBytes = 0;
    void* cq = MAP_FAILED;
    size_t cqBytes = 0;
    io_uring_sqe* sqes = static_cast<io_uring_sqe*>(MAP_FAILED);
    size_t sqesBytes = 0;
    unsigned *sqTail = nullptr, *sqMask = nullptr, *sqArray = nullptr;
    unsigned *cqHead = nullptr, *cqTail = nullptr, *cqMask = nullptr;
    io_uring_cqe* cqes = nullptr;

    ~Ring() {
        if (sqes != MAP_FAILED) munmap(sqes, sqesBytes);
        if (cq != MAP_FAILED && cq != sq) munmap(cq, cqBytes);
        if (sq != MAP_FAILED) munmap(sq, sqBytes);
        if (fd >= 0) close(fd);
    }

    bool Open() {
        io_uring_params p;
        std::memset(&p, 0, sizeof p);
        fd = RingSetup(kRingEntries, &p);
        if (fd < 0 || p.sq_entries < kRingEntries) return false;
        sqBytes = p.sq_off.array + p.sq_entries * sizeof(unsigned);
        cqBytes = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
        if (p.features & IORING_FEAT_SINGLE_MMAP) sqBytes = cqBytes = std::max(sqBytes, cqBytes);
        sq = mmap(nullptr, sqBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
        if (sq == MAP_FAILED) return false;
        cq = (p.features & IORING_FEAT_SINGLE_MMAP)
                 ? sq
                 : mmap(nullptr, cqBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_CQ_RING);
        if (cq == MAP_FAILED) return false;
        sqesBytes = p.sq_entries * sizeof(io_uring_sqe);
        void* s = mmap(nullptr, sqesBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES);
        if (s == MAP_FAILED) return false;
        sqes = static_cast<io_uring_sqe*>(s);
        uint8_t* sqBase = static_cast<uint8_t*>(sq);
        uint8_t* cqBase = static_cast<uint8_t*>(cq);
        sqTail = reinterpret_cast<unsigned*>(sqBase + p.sq_off.tail);
        sqMask = reinterpret_cast<unsigned*>(sqBase + p.sq_off.ring_mask);
        sqArray = reinterpret_cast<unsigned*>(sqBase + p.sq_off.array);
        cqHead = reinterpret_cast<unsigned*>(cqBase + p.cq_off.head);
        cqTail = reinterpret_cast<unsigned*>(cqBase + p.cq_off.tail);
        cqMask = reinterpret_cast<unsigned*>(cqBase + p.cq_off.ring_mask);
        cqes = reinterpret_cast<io_uring_cqe*>(cqBase + p.cq_off.cqes);
        return true;
    }
};

BatchReads::BatchReads(int fd, size_t maxBatch, bool useRing)
    : fd_(fd), maxBatch_(std::min<size_t>(std::max<size_t>(maxBatch, 1), kRingEntries)) {
    queue_.reserve(maxBatch_);
    if (!useRing) return;
    ring_ = new Ring;
    if (!ring_->Open()) {
        delete ring_;
        ring_ = nullptr;
    }
}

BatchReads::~BatchReads() { delete ring_; }

size_t BatchReads::Add(int64_t offset, void* dst, size_t len) {
    queue_.push_back(Request{offset, dst, len});
    return queue_.size() - 1;
}

void BatchReads::RunOnRing(size_t n) {
    Ring& r = *ring_;
    const unsigned tail = *r.sqTail;  // only this thread moves it
    for (size_t i = 0; i < n; ++i) {
        const unsigned at = (tail + static_cast<unsigned>(i)) & *r.sqMask;
        io_uring_sqe& e = r.sqes[at];
        std::memset(&e, 0, sizeof e);
        e.opcode = IORING_OP_READ;
        e.fd = fd_;
        e.addr = reinterpret_cast<uintptr_t>(queue_[i].dst);
        e.len = static_cast<uint32_t>(queue_[i].len);
        e.off = static_cast<uint64_t>(queue_[i].offset);
        e.user_data = i;
        r.sqArray[at] = at;
    }
    Store(r.sqTail, tail + static_cast<unsigned>(n));
    int taken = RingEnter(r.fd, static_cast<unsigned>(n), static_cast<unsigned>(n));
    while (taken < 0 && errno == EINTR) taken = RingEnter(r.fd, static_cast<unsigned>(n), static_cast<unsigned>(n));
    if (taken < 0) {
        // Nothing was taken: the ring is given up for preads.
        delete ring_;
        ring_ = nullptr;
        return;
    }
    const size_t submitted = std::min(static_cast<size_t>(taken), n);
    size_t reaped = 0;
    while (reaped < submitted) {
        unsigned head = *r.cqHead;
        const unsigned end = Load(r.cqTail);
        if (head == end) {
            // Not done in place (a file not in the page cache): wait.
            const int got = RingEnter(r.fd, 0, 1);
            if (got < 0 && errno != EINTR) break;
            continue;
        }
        for (; head != end; ++head, ++reaped) {
            const io_uring_cqe& c = r.cqes[head & *r.cqMask];
            const size_t i = static_cast<size_t>(c.user_data);
            if (i >= n) continue;
            if (c.res > 0) CountBatchedBytesRead(c.res);
            done_[i] = c.res >= 0 && static_cast<size_t>(c.res) == queue_[i].len;
        }
        Store(r.cqHead, head);
    }
    if (reaped < submitted) {
        // The wait failed: the ring is given up (closing it cancels what is
        // in flight) and the reads not reaped are made again.
        delete ring_;
        ring_ = nullptr;
    }
}

void BatchReads::Run() {
    done_.assign(queue_.size(), 0);
    if (ring_ && !queue_.empty()) RunOnRing(queue_.size());
    // What the ring did not take or read in full is read here: a short read
    // is then the file's end or an error, not the ring's.
    for (size_t i = 0; i < queue_.size(); ++i)
        if (!done_[i]) done_[i] = ReadFully(fd_, queue_[i].dst, queue_[i].len, queue_[i].offset);
    queue_.clear();
}

}  // namespace imtk
