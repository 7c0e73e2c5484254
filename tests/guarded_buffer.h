// A buffer whose last byte ends a page that a PROT_NONE page follows, so a
// write (or read) of even one byte past the end faults at once, in any build:
// the sanitizers do not see writes made inside uninstrumented libraries
// such as libswscale.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>

class GuardedBuffer {
public:
    explicit GuardedBuffer(size_t size) : size_(size) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t dataPages = (size + page - 1) / page;
        mapped_ = (dataPages + 1) * page;
        void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("GuardedBuffer: mmap failed");
        base_ = static_cast<unsigned char*>(p);
        if (mprotect(base_ + dataPages * page, page, PROT_NONE) != 0) {
            munmap(base_, mapped_);
            throw std::runtime_error("GuardedBuffer: mprotect failed");
        }
        data_ = base_ + dataPages * page - size;
        std::memset(base_, 0xCD, dataPages * page);
    }
    ~GuardedBuffer() { munmap(base_, mapped_); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    size_t size() const { return size_; }
    // The bytes before the buffer on its first page: a write before the
    // start lands there (no guard; checked after the fact).
    bool HeadIntact() const {
        for (const unsigned char* p = base_; p < data_; ++p)
            if (*p != 0xCD) return false;
        return true;
    }

private:
    size_t size_;
    size_t mapped_ = 0;
    unsigned char* base_ = nullptr;
    unsigned char* data_ = nullptr;
};
