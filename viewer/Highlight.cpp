#include "Highlight.h"

#include "DarkPixels.h"

#include <cstddef>

void HighlightDarkPixels(VideoClass image) {
    unsigned char* p = image.PixelData();
    if (!p || image.Width() <= 0 || image.Height() <= 0) return;
    // Every pixel is rewritten on its own, so memory order gives what the
    // column-by-column walk gives.
    HighlightDark(p, static_cast<size_t>(image.Width()) * static_cast<size_t>(image.Height()),
                  kViewerDarkThreshold);
}
