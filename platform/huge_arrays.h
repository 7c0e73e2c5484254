// An allocator for arrays that grow with the video: the index of a 720p
// hour holds 90,000 entries per array. From kHugeArrayBytes up, an array
// is mapped from a 2 MiB boundary (huge_pages.h), so that each whole 2 MiB
// of it can be one huge page: each 4 KiB page touched for the first time
// costs a page fault, dear on a virtual machine, and for a long video's
// index they add up to a visible part of the open; one huge page takes the
// place of 512 such faults (figures: bench/README.md, "Figures behind the
// comments"). The mapping holds no more than the array's own pages. Smaller arrays, and all of
// them under AddressSanitizer (which sees only its heap), come from the
// heap.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <vector>

constexpr size_t kHugeArrayBytes = size_t(2) << 20;

void* AllocateArray(size_t bytes);  // null when memory runs out
void FreeArray(void* p, size_t bytes);
// Bytes mapped by AllocateArray outside the heap, which heap statistics
// (mallinfo2) do not count.
size_t HugeArrayBytes();

template <class T>
struct HugeArrayAllocator {
    using value_type = T;
    HugeArrayAllocator() = default;
    template <class U>
    HugeArrayAllocator(const HugeArrayAllocator<U>&) {}
    T* allocate(size_t n) {
        if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        void* p = AllocateArray(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) { FreeArray(p, n * sizeof(T)); }
};

template <class T, class U>
bool operator==(const HugeArrayAllocator<T>&, const HugeArrayAllocator<U>&) {
    return true;
}
template <class T, class U>
bool operator!=(const HugeArrayAllocator<T>&, const HugeArrayAllocator<U>&) {
    return false;
}

template <class T>
using HugeArray = std::vector<T, HugeArrayAllocator<T>>;
