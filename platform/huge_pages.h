// Large buffers that are filled soon after they are allocated (frames,
// decoded pictures), in whole 2 MiB pages the kernel may back with huge
// pages: a 720p frame then costs two page faults instead of 675, and on a
// virtual machine a fault can cost more than converting the frame's rows.
#pragma once

#include <cstddef>

// At least `bytes`, 2 MiB-aligned; null when memory runs out. Release with
// std::free.
void* AllocateHugePages(size_t bytes);
