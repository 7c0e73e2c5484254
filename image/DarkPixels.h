// Dark pixels of an RGB buffer: those whose luminance 0.3 R + 0.59 G + 0.11 B,
// computed as ImageClass::Intensity computes it (double, added left to right)
// and truncated to an integer, is at most a threshold.
//
// One pass in memory order, with two uses: the highlight view repaints the
// dark pixels red and the rest white; the frame statistics count them. Both
// give the same answer as the double expression for every one of the 2^24
// colours and every threshold. Safe to call from several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>

// Rewrites `count` pixels (R, G, B bytes, interleaved) in place: red
// (255, 0, 0) when dark, else white. A threshold below 0 makes no pixel dark,
// one of 255 or more every pixel.
void HighlightDark(unsigned char* rgb, size_t count, int threshold);

struct DarkCount {
    uint64_t dark;         // pixels whose truncated luminance is <= threshold
    uint64_t weightedSum;  // sum of 30 R + 59 G + 11 B over all pixels
};

// Counts without writing. weightedSum / (100 * count) is the mean of the
// untruncated luminance, closer to the exact mean of the per-pixel doubles
// (each within 1e-13 of its integer weighted sum / 100) than any running
// double sum of them would be.
DarkCount CountDark(const unsigned char* rgb, size_t count, int threshold);
