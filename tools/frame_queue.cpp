/*
 * Frame buffers travel in a circle: TakeFree hands one out, Submit sends it on as a job, Next
 * gives the job to a consumer, and Return makes the buffer free again. One mutex guards the lists
 * and flags; `queued` wakes threads waiting for a job and `freed` those waiting for a buffer.
 * Close lets the queued jobs drain, while Stop ends both waits at once. `storage` owns the memory
 * throughout, so the pointers in circulation are only borrowed.
 */
#include "frame_queue.h"

#include <cstdio>
#include <stdexcept>
#include <utility>

#include "huge_pages.h"

namespace {

// Copies at most size - 1 characters and the NUL, without allocating.
void CopyText(char* dst, size_t size, const char* src) { std::snprintf(dst, size, "%s", src ? src : ""); }

}  // namespace

OutOfMemory::OutOfMemory(const char* what) noexcept { CopyText(text, sizeof text, what); }

const char* FailureText(const std::exception& e) noexcept {
    // OutOfMemory is itself a std::bad_alloc, so it has to be tested first or its own text would
    // be lost to the general one.
    if (dynamic_cast<const OutOfMemory*>(&e)) return e.what();
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "not enough memory";
    return e.what();
}

void FrameQueue::FreeBuffer::operator()(unsigned char* p) const { FreeHugePages(p, bytes); }

FrameQueue::FrameQueue(size_t buffers, int width, int height) : width(width), height(height) {
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
    try {
        // Both reserves come before any buffer is had: a fresh block then cannot be lost to a
        // failing emplace_back, and Return can push without allocating.
        storage.reserve(buffers);
        free.reserve(buffers);
        for (size_t i = 0; i < buffers; ++i) {
            void* p = AllocateHugePages(bytes);
            if (!p) throw std::bad_alloc();
            storage.emplace_back(static_cast<unsigned char*>(p), FreeBuffer{bytes});
            free.push_back(storage.back().get());
        }
    } catch (const std::bad_alloc&) {
        // The whole set is what the run needs: the line names all of it.
        char what[160];
        std::snprintf(what, sizeof what, "not enough memory for %zu frame buffers of %dx%d", buffers, width,
                      height);
        throw OutOfMemory(what);
    }
}

unsigned char* FrameQueue::TakeFree() {
    std::unique_lock<std::mutex> lock(mutex);
    freed.wait(lock, [this] { return !free.empty() || stopped; });
    if (stopped) return nullptr;
    unsigned char* buffer = free.back();
    free.pop_back();
    return buffer;
}

void FrameQueue::Submit(int index, unsigned char* pixels) { Submit(index, pixels, width, height); }

void FrameQueue::Submit(int index, unsigned char* pixels, int w, int h) {
    Push(Job{index, pixels, std::string(), w, h});
}

void FrameQueue::SubmitFailure(int index, const std::string& why) { Push(Job{index, nullptr, why, 0, 0}); }

unsigned char* FrameQueue::Fit(unsigned char* buffer, int w, int h) {
    const size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
    std::lock_guard<std::mutex> lock(mutex);
    for (std::unique_ptr<unsigned char, FreeBuffer>& slot : storage) {
        if (slot.get() != buffer) continue;
        if (slot.get_deleter().bytes >= bytes) return buffer;
        // The old buffer goes before the new one is had: memory never
        // holds both.
        slot.reset();
        // If this fails, the caller's pointer is already dead and must not go back through Return.
        void* p = AllocateHugePages(bytes);
        if (!p) {
            // The slot is empty now: the buffer is gone with the run.
            char what[160];
            std::snprintf(what, sizeof what, "not enough memory for a frame buffer of %dx%d", w, h);
            throw OutOfMemory(what);
        }
        slot = std::unique_ptr<unsigned char, FreeBuffer>(static_cast<unsigned char*>(p), FreeBuffer{bytes});
        return slot.get();
    }
    throw std::logic_error("a frame buffer that is not the queue's");
}

void FrameQueue::Push(Job job) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        jobs.push_back(std::move(job));
    }
    queued.notify_one();
}

bool FrameQueue::Next(Job* job) {
    std::unique_lock<std::mutex> lock(mutex);
    queued.wait(lock, [this] { return !jobs.empty() || closed || stopped; });
    // Closing alone does not end the loop of a consumer: jobs still queued are handed out first.
    // Stopping does, even with jobs left.
    if (jobs.empty() || stopped) return false;
    *job = std::move(jobs.front());
    jobs.pop_front();
    return true;
}

void FrameQueue::Return(unsigned char* pixels) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        free.push_back(pixels);  // within the capacity reserved: never allocates
    }
    freed.notify_one();
}

void FrameQueue::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    queued.notify_all();
}

void FrameQueue::Stop(const char* reason) noexcept {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The reason goes into a fixed array because Stop may be called when memory has run out.
        if (!stopped) CopyText(stopReason, sizeof stopReason, reason);
        stopped = true;
    }
    queued.notify_all();
    freed.notify_all();
}

const char* FrameQueue::StopReason() {
    std::lock_guard<std::mutex> lock(mutex);
    // The pointer stays good after the lock is released, since the text is written once, by the
    // first Stop, and not changed again.
    return stopped ? stopReason : nullptr;
}
