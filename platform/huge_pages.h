// Large buffers that are filled soon after they are allocated (frames,
// decoded pictures), in whole 2 MiB pages the kernel may back with huge
// pages: a 720p frame then costs two page faults instead of 675, and on a
// virtual machine a fault can cost more than converting the frame's rows.
//
// They are mappings of their own, not heap memory: a malloc replacement
// (Electric Fence, a leak checker) neither sees nor has to release them.
#pragma once

#include <cstddef>

// At least `bytes`, 2 MiB-aligned and zero; null when memory runs out.
// Release with FreeHugePages and the same `bytes`.
void* AllocateHugePages(size_t bytes);
void FreeHugePages(void* p, size_t bytes);

// At least `bytes`, in whole small pages, from a 2 MiB boundary and zero:
// the whole huge pages inside may be backed by huge pages, the rest by
// small ones. For what is filled little by little (an array that grows)
// and must not hold more than it needs. Release with FreeHugeAligned and
// the same `bytes`.
void* AllocateHugeAligned(size_t bytes);
void FreeHugeAligned(void* p, size_t bytes);
// The bytes AllocateHugeAligned maps for `bytes` (whole small pages); 0
// when that overflows.
size_t HugeAlignedBytes(size_t bytes);
