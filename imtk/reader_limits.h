// Bounds on a reader's work beyond what any real file needs. Every field's
// default leaves the reader as it ships; the fuzz targets tighten them so
// that one input costs milliseconds, and run the same code otherwise.
// Set before any file is opened: the reader only reads them.
#pragma once

#include <cstdint>

namespace imtk {

struct ReaderLimits {
    // The decoder's picture size cap in pixels (0: the library's own). A few
    // header bytes can claim a 65535-pixel-wide picture.
    int64_t maxPixels = 0;
    // Chunks fed to the decoder per open file (0: no budget); past it the
    // stream ends there.
    long long chunkBudget = 0;
};

// The process's limits.
ReaderLimits& Limits();

}  // namespace imtk
