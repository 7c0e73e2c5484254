// How a picture is turned to be shown: the container's display matrix
// (phones record sideways and say so there), read as the ffmpeg tool reads
// it by default. Quarter turns and mirrors are applied to the frames read;
// other angles are only reported.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imtk {

enum class Turn {
    kNone,
    kClockwise,        // a quarter turn clockwise
    kCounterClockwise, // a quarter turn counter-clockwise
    kTranspose,        // mirrored across the main diagonal
    kAntiTranspose,    // mirrored across the other diagonal
    kMirrorX,          // left and right swapped
    kMirrorY,          // top and bottom swapped
    kHalfTurn,         // both
};

struct Orientation {
    Turn turn = Turn::kNone;
    int degrees = 0;  // counter-clockwise, 0 to 359, as ffprobe gives the matrix's rotation
};

// From a display matrix of 9 values (libavutil's layout); null gives none.
Orientation OrientationOf(const int32_t* matrix);

// Whether the turn swaps width and height.
bool SwapsSides(Turn turn);

// Writes the w x h picture `src` (rows top first, `pixel` bytes a pixel,
// rows back to back) turned into `dst`, rows top first unless bottomFirst.
void ApplyTurn(Turn turn, const uint8_t* src, int w, int h, size_t pixel, uint8_t* dst, bool bottomFirst);

}  // namespace imtk
