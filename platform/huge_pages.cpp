#include "huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

// Whole huge pages; 0 when that overflows.
size_t Rounded(size_t bytes) {
    const size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    return size < bytes ? 0 : size;
}

}  // namespace

size_t HugeAlignedBytes(size_t bytes) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t size = (bytes + page - 1) / page * page;
    return size < bytes ? 0 : size;
}

void* AllocateHugeAligned(size_t bytes) {
    const size_t size = HugeAlignedBytes(bytes);
    if (size == 0 || size + kHugePage < size) return nullptr;
    // mmap aligns to a small page only: map a huge page more than needed and
    // give back what lies outside the aligned range, so that what is left is
    // exactly [p, p + size) and the free needs only the size.
    void* mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    uint8_t* const base = static_cast<uint8_t*>(mapped);
    const uintptr_t at = reinterpret_cast<uintptr_t>(base);
    uint8_t* const p = base + ((kHugePage - at % kHugePage) % kHugePage);
    if (p > base) munmap(base, static_cast<size_t>(p - base));
    uint8_t* const end = base + size + kHugePage;
    if (end > p + size) munmap(p + size, static_cast<size_t>(end - (p + size)));
#ifdef MADV_HUGEPAGE
    madvise(p, size, MADV_HUGEPAGE);  // a hint: without it, ordinary pages
#endif
    return p;
}

void FreeHugeAligned(void* p, size_t bytes) {
    if (p) munmap(p, HugeAlignedBytes(bytes));
}

void* AllocateHugePages(size_t bytes) {
    const size_t size = Rounded(bytes);
    return size == 0 ? nullptr : AllocateHugeAligned(size);
}

void FreeHugePages(void* p, size_t bytes) {
    if (p) munmap(p, Rounded(bytes));
}
