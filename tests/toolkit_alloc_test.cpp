// Memory running out inside the toolkit: every C entry point reports it as a
// code (IM_ERR_MEM) instead of letting std::bad_alloc escape to a C caller,
// and leaks nothing on the way out (the sanitizer build checks that).
//
// This program replaces operator new: once armed, the N-th allocation and
// every later one fail. Each case first counts the allocations of a whole
// open-read-close sequence, then runs it again once for every N.
#include "corpus_util.h"
#include "imfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

// -1: allocations succeed. Otherwise the number of allocations still allowed.
// Atomic in case the reader allocates from a worker thread.
std::atomic<long> allowedAllocations{-1};
std::atomic<long> allocations{0};

void* Allocate(std::size_t size) {
    if (allowedAllocations.load() >= 0) {
        ++allocations;
        if (allowedAllocations.fetch_sub(1) <= 0) {
            allowedAllocations = 0;
            return nullptr;
        }
    }
    return std::malloc(size ? size : 1);
}

}  // namespace

void* operator new(std::size_t size) {
    if (void* p = Allocate(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Allocations fail from the (allowed + 1)-th on while it lives; -1 only counts.
class FailingNew {
public:
    explicit FailingNew(long allowed) {
        allocations = 0;
        allowedAllocations = allowed < 0 ? LONG_MAX : allowed;
    }
    ~FailingNew() { allowedAllocations = -1; }
    FailingNew(const FailingNew&) = delete;
    FailingNew& operator=(const FailingNew&) = delete;
};

// The codes of every call that returns one, in order. A fixed array: the
// test itself must not allocate while allocations fail.
struct Outcome {
    int codes[16];
    int count = 0;
    void Add(int code) {
        if (count < 16) codes[count++] = code;
    }
};

// Opens the file, reads the information and pixels of a few frames (forward,
// back to the start, and the last one) with the palette, and closes it,
// exactly as a C caller would. Any code is accepted except that the first
// failure must be IM_ERR_MEM; exceptions must not reach this function.
Outcome Sequence(const CorpusEntry& e, std::vector<unsigned char>& pixels) {
    Outcome out;
    int error = -1;
    imFile* file = imFileOpen(e.file.c_str(), &error);
    out.Add(error);
    if (!file) return out;
    char format[10], compression[14];
    int count = 0;
    imFileGetInfo(file, format, compression, &count);
    for (int index : {0, 1, 2, 0, e.frames - 1}) {
        int w = 0, h = 0, mode = 0, type = 0;
        out.Add(imFileReadImageInfo(file, index, &w, &h, &mode, &type));
        out.Add(imFileReadImageData(file, pixels.data(), 0, IM_PACKED));
        uint32_t palette[256];
        int paletteCount = 0;
        imFileGetPalette(file, palette, &paletteCount);
    }
    imFileClose(file);
    return out;
}

TEST(ToolkitAllocation, EveryFailedAllocationBecomesACode) {
    imFormatAVI();
    const std::vector<CorpusEntry> corpus = ReadCorpus();
    // Uncompressed, a changing palette and H.264: the reader's three paths.
    int tested = 0;
    for (const CorpusEntry& e : corpus) {
        if (e.name != "raw24" && e.name != "pal8_changes" && e.name != "h264") continue;
        SCOPED_TRACE(e.name);
        ++tested;
        std::vector<unsigned char> pixels(static_cast<size_t>(e.width) * e.height * 4);

        long total = 0;
        {
            Outcome clean;
            {
                FailingNew counting(-1);
                clean = Sequence(e, pixels);
                total = allocations;
            }
            ASSERT_EQ(clean.count, 11);
            for (int i = 0; i < clean.count; ++i) ASSERT_EQ(clean.codes[i], IM_ERR_NONE) << i;
        }
        ASSERT_GT(total, 0) << "the toolkit allocated nothing with new: nothing was tested";

        for (long allowed = 0; allowed < total; ++allowed) {
            Outcome failed;
            {
                FailingNew failing(allowed);
                failed = Sequence(e, pixels);
            }
            int first = IM_ERR_NONE;
            for (int i = 0; i < failed.count && first == IM_ERR_NONE; ++i) first = failed.codes[i];
            // Some allocations may be retried or optional; those that are not
            // must surface as IM_ERR_MEM, never as an exception or a crash.
            if (first != IM_ERR_NONE) {
                EXPECT_EQ(first, IM_ERR_MEM) << "allocation " << allowed + 1 << " of " << total;
            }
        }
    }
    EXPECT_EQ(tested, 3);
}

}  // namespace
