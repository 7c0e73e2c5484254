#include "huge_pages.h"

#include <sys/mman.h>

#include <cstdlib>

namespace {

constexpr size_t kHugePage = size_t(2) << 20;

}  // namespace

void* AllocateHugePages(size_t bytes) {
    const size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    if (size < bytes) return nullptr;
    void* p = std::aligned_alloc(kHugePage, size);
#ifdef MADV_HUGEPAGE
    if (p) madvise(p, size, MADV_HUGEPAGE);  // a hint: without it, ordinary pages
#endif
    return p;
}
