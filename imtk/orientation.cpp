/*
 * Turns a display matrix into one of eight turns plus an angle, then applies such a turn by
 * copying pixels. OrientationOf picks the turn, SwapsSides tells whether the output is h x w, and
 * ApplyTurn relies on it to size its rows.
 */
#include "orientation.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/display.h>
}

namespace imtk {

Orientation OrientationOf(const int32_t* m) {
    Orientation o;
    if (!m) return o;
    const double angle = av_display_rotation_get(m);  // counter-clockwise
    if (std::isnan(angle)) return o;
    // Rounding makes the tests below exact: 89.4 degrees clockwise becomes 89, which sets degrees
    // but no turn.
    double theta = -std::round(angle);
    // Wraps theta, now clockwise, into 0 to 359: -90 becomes 270, and degrees then comes out as
    // 90.
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    o.degrees = (360 - static_cast<int>(theta) % 360) % 360;
    // The same reading of the matrix as the ffmpeg tool's automatic turn.
    if (std::fabs(theta - 90) < 1.0) {
        // The angle comes from m[0] and m[1] alone, so the sign of m[3] tells a mirrored quarter
        // turn from a plain one.
        o.turn = m[3] > 0 ? Turn::kTranspose : Turn::kClockwise;
    } else if (std::fabs(theta - 180) < 1.0) {
        const bool x = m[0] < 0, y = m[4] < 0;
        o.turn = x && y ? Turn::kHalfTurn : x ? Turn::kMirrorX : y ? Turn::kMirrorY : Turn::kNone;
    } else if (std::fabs(theta - 270) < 1.0) {
        o.turn = m[3] < 0 ? Turn::kAntiTranspose : Turn::kCounterClockwise;
    } else if (std::fabs(theta) < 1.0) {
        o.turn = m[4] < 0 ? Turn::kMirrorY : Turn::kNone;
    }
    return o;
}

bool SwapsSides(Turn turn) {
    return turn == Turn::kClockwise || turn == Turn::kCounterClockwise || turn == Turn::kTranspose ||
           turn == Turn::kAntiTranspose;
}

void ApplyTurn(Turn turn, const uint8_t* src, int w, int h, size_t pixel, uint8_t* dst, bool bottomFirst) {
    const bool swaps = SwapsSides(turn);
    const int ow = swaps ? h : w, oh = swaps ? w : h;
    const size_t srcRow = static_cast<size_t>(w) * pixel;
    for (int y = 0; y < oh; ++y) {
        // Only the row written to changes; y stays the row as shown.
        uint8_t* out = dst + static_cast<size_t>(bottomFirst ? oh - 1 - y : y) * ow * pixel;
        for (int x = 0; x < ow; ++x) {
            // The source pixel shown at (x, y) of the turned picture.
            int sx = x, sy = y;
            switch (turn) {
                case Turn::kNone: break;
                // With w = 3, h = 2, output (0, 0) takes source (0, 1), the bottom left pixel.
                case Turn::kClockwise: sx = y; sy = h - 1 - x; break;
                case Turn::kCounterClockwise: sx = w - 1 - y; sy = x; break;
                case Turn::kTranspose: sx = y; sy = x; break;
                case Turn::kAntiTranspose: sx = w - 1 - y; sy = h - 1 - x; break;
                case Turn::kMirrorX: sx = w - 1 - x; break;
                case Turn::kMirrorY: sy = h - 1 - y; break;
                case Turn::kHalfTurn: sx = w - 1 - x; sy = h - 1 - y; break;
            }
            std::memcpy(out + static_cast<size_t>(x) * pixel, src + static_cast<size_t>(sy) * srcRow + sx * pixel,
                        pixel);
        }
    }
}

}  // namespace imtk
