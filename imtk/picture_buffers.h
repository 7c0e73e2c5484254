// Picture buffers for a decoder, in slabs the kernel may back with huge
// pages. A decoder's pictures are a few MiB each at 720p and up, and fresh
// memory costs a page fault per 4 KiB on first touch: on a virtual machine
// that can cost more than decoding the row the page holds (figures:
// bench/README.md, "Figures behind the comments"). Pictures under
// a MiB, and codecs that manage their own buffers, keep the library's
// allocator.
#pragma once

#include "av_handles.h"

#include <cstddef>
#include <mutex>

namespace imtk {

// Where the slabs come from. A slab's size is a whole multiple of its
// planes' alignment (a power of two, less than a page): memory that starts
// on a page, or that ends on one, is aligned enough. `allocate` returns null
// when memory runs out; `release` gets the size the slab was asked with and
// may run on any thread.
struct SlabAllocator {
    void* (*allocate)(size_t bytes);
    void (*release)(void* slab, size_t bytes);
};

// Whole 2 MiB pages (platform/huge_pages.h).
extern const SlabAllocator kHugePageSlabs;

class PictureBuffers {
public:
    explicit PictureBuffers(const SlabAllocator& slabs = kHugePageSlabs) : slabs_(slabs) {}
    // Pictures still held elsewhere stay valid: the pool goes when the last
    // of its buffers comes back.
    ~PictureBuffers() = default;
    PictureBuffers(const PictureBuffers&) = delete;
    PictureBuffers& operator=(const PictureBuffers&) = delete;

    // Installs the buffers on `dec` before it is opened. They must outlive
    // the decoder.
    void AttachTo(AVCodecContext* dec);

private:
    static int GetBuffer(AVCodecContext* dec, AVFrame* frame, int flags);
    AVBufferPool* PoolFor(size_t size);

    const SlabAllocator slabs_;
    std::mutex mutex_;  // frame threads ask for buffers at once
    PoolPtr pool_;
    size_t size_ = 0;
};

}  // namespace imtk
