// The viewer's red-and-white view of the dark pixels.
#pragma once

#include "VideoClass.h"

// The viewer's fixed threshold: luminance 50 or less is dark.
constexpr int kViewerDarkThreshold = 50;

// Rewrites every pixel of the frame in place: red (255, 0, 0) when its
// luminance 0.3 R + 0.59 G + 0.11 B, truncated to an integer, is 50 or less,
// else white. `image` is a copy that shares the frame's buffer.
void HighlightDarkPixels(VideoClass image);
