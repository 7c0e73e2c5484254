// A byte buffer whose last byte ends a page, followed by a page that cannot
// be touched: a write one byte past the end faults at once, even from code
// that no sanitizer sees (libswscale's SIMD, any other uninstrumented
// library). Writes before the start are not caught at once: the bytes
// between the mapping's start and the buffer hold a filler that
// HeadIntact() checks afterwards.
//
// Header-only so the fuzz targets and the tests share it.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace fuzz {

class GuardedBuffer {
public:
    // size may be 0: data() then points at the guard page itself.
    explicit GuardedBuffer(size_t size) : size_(size), capacity_(size) {
        const size_t page = PageSize();
        const size_t dataPages = (size + page - 1) / page;
        mapped_ = (dataPages + 1) * page;
        void* p = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            mapped_ = 0;
            return;
        }
        base_ = static_cast<uint8_t*>(p);
        if (mprotect(base_ + dataPages * page, page, PROT_NONE) != 0) {
            munmap(base_, mapped_);
            base_ = nullptr;
            mapped_ = 0;
            return;
        }
        data_ = base_ + dataPages * page - size;
        // Fresh pages are zero; a recognisable filler shows unwritten bytes.
        std::memset(base_, kFiller, dataPages * page);
    }
    ~GuardedBuffer() {
        if (base_) munmap(base_, mapped_);
    }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    // Null when the mapping failed (out of address space).
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

    // Reuses the mapping for a buffer of `size` bytes (at most the size it
    // was made with), still ending at the guard page; null when too large.
    // Saves a fresh mapping, its page faults and its unmapping per use.
    uint8_t* Place(size_t size) {
        if (!data_ || size > capacity_) return nullptr;
        data_ += size_;
        data_ -= size;
        size_ = size;
        std::memset(data_, kFiller, size);
        return data_;
    }

    // No byte before the buffer was written.
    bool HeadIntact() const {
        for (const uint8_t* p = base_; p && p < data_; ++p)
            if (*p != kFiller) return false;
        return true;
    }

    static size_t PageSize() {
        const long page = sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<size_t>(page) : 4096;
    }

private:
    static constexpr uint8_t kFiller = 0xA5;
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t mapped_ = 0;
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
};

}  // namespace fuzz
