// Decoded frame -> the toolkit's packed layouts.
#pragma once

#include "av_handles.h"

#include <cstdint>
#include <vector>

namespace imtk {

class FrameConverter {
public:
    FrameConverter() = default;
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // Writes width * height pixels of R, G, B (and A when alpha), or B, G, R
    // when bgr (byte for byte the R, G, B output with red and blue swapped),
    // rows back to back, bottom row first unless topFirst. YUV
    // sources are converted with the frame's own matrix and range. Returns
    // false when the scaler cannot be set up for the frame's format.
    bool WriteRgb(const AVFrame* frame, uint8_t* dst, bool alpha, bool topFirst, bool bgr = false);

    // Palette frames: one index per pixel, same row order rules.
    static void WriteIndices(const AVFrame* frame, uint8_t* dst, bool topFirst);

private:
    // What a scaler context is made for; libavutil's enums as ints.
    struct ScalerSetup {
        int width = 0, height = 0;
        int src = -1, out = -1;  // pixel formats
        int colorspace = -1;
        bool fullRange = false;
        bool operator==(const ScalerSetup& o) const;
    };
    void SetColorDetails(const ScalerSetup& setup);

    // Made again only when the setup changes; its colour details are set
    // then, not every frame.
    ScalerPtr sws_;
    ScalerSetup setup_;
    std::vector<uint8_t> scratch_;
};

}  // namespace imtk
