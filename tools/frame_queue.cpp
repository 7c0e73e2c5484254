#include "frame_queue.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "huge_pages.h"

namespace {

unsigned char* AllocateBuffer(size_t bytes) {
    void* p = AllocateHugePages(bytes);
    if (!p) throw std::bad_alloc();
    return static_cast<unsigned char*>(p);
}

}  // namespace

void FrameQueue::FreeBuffer::operator()(unsigned char* p) const { std::free(p); }

FrameQueue::FrameQueue(size_t buffers, size_t bytes) {
    for (size_t i = 0; i < buffers; ++i) {
        storage.emplace_back(AllocateBuffer(bytes));
        free.push_back(storage.back().get());
    }
}

unsigned char* FrameQueue::TakeFree() {
    std::unique_lock<std::mutex> lock(mutex);
    freed.wait(lock, [this] { return !free.empty(); });
    unsigned char* buffer = free.back();
    free.pop_back();
    return buffer;
}

void FrameQueue::Submit(int index, unsigned char* pixels) { Push(Job{index, pixels, std::string()}); }

void FrameQueue::SubmitFailure(int index, const std::string& why) { Push(Job{index, nullptr, why}); }

void FrameQueue::Push(Job job) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        jobs.push_back(std::move(job));
    }
    queued.notify_one();
}

bool FrameQueue::Next(Job* job) {
    std::unique_lock<std::mutex> lock(mutex);
    queued.wait(lock, [this] { return !jobs.empty() || closed; });
    if (jobs.empty()) return false;
    *job = std::move(jobs.front());
    jobs.pop_front();
    return true;
}

void FrameQueue::Return(unsigned char* pixels) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        free.push_back(pixels);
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
