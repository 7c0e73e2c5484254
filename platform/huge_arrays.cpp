/*
 * Sends each array to the heap or to its own mapping by size, with an atomic total of mapped
 * bytes.
 */
#include "huge_arrays.h"

#include "huge_pages.h"

#include <atomic>
#include <cstdlib>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapOnly = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kHeapOnly = true;
#else
constexpr bool kHeapOnly = false;
#endif
#else
constexpr bool kHeapOnly = false;
#endif

std::atomic<size_t> mapped{0};

bool Huge(size_t bytes) { return !kHeapOnly && bytes >= kHugeArrayBytes; }

}  // namespace

void* AllocateArray(size_t bytes) {
    // malloc(0) may return null, which callers would take for memory running out.
    if (!Huge(bytes)) return std::malloc(bytes ? bytes : 1);
    void* p = AllocateHugeAligned(bytes);
    if (p) mapped += HugeAlignedBytes(bytes);
    return p;
}

// `bytes` must equal the size allocated: it alone picks free or unmapping, and sets what leaves
// the total.
void FreeArray(void* p, size_t bytes) {
    if (!p) return;
    if (!Huge(bytes)) return std::free(p);
    FreeHugeAligned(p, bytes);
    mapped -= HugeAlignedBytes(bytes);
}

size_t HugeArrayBytes() { return mapped; }
