#include "vpx_shown.h"

#include "chunk_reader.h"

#include <algorithm>

namespace imtk {
namespace {

// A superframe index: a marker byte 0b110sseee (ss + 1 bytes per size,
// eee + 1 frames), the sizes (little-endian), the marker again.
constexpr uint32_t kMaxIndex = 2 + 4 * 8;

// Offset of the superframe's last frame in a packet of `size` bytes whose
// last `n` bytes are `tail`; -1 when the packet is no superframe.
int64_t LastFrameOffset(const uint8_t* tail, uint32_t n, uint32_t size) {
    const uint8_t marker = tail[n - 1];
    if ((marker & 0xE0) != 0xC0) return -1;
    const uint32_t bytes = ((marker >> 3) & 3) + 1;
    const uint32_t frames = (marker & 7) + 1;
    const uint32_t indexSize = 2 + bytes * frames;
    if (indexSize > n || tail[n - indexSize] != marker) return -1;
    uint64_t before = 0, last = 0;
    for (uint32_t f = 0; f < frames; ++f) {
        uint64_t frameSize = 0;
        for (uint32_t b = 0; b < bytes; ++b) frameSize |= uint64_t{tail[n - indexSize + 1 + f * bytes + b]} << (8 * b);
        before += last;
        last = frameSize;
    }
    // The frames and the index must fill the packet.
    if (before + last + indexSize > size || last == 0) return -1;
    return static_cast<int64_t>(before);
}

}  // namespace

bool VpxShowsPicture(int fd, int64_t pos, uint32_t size, VpxCodec codec, bool* shows) {
    *shows = true;
    if (size == 0) return true;
    int64_t frame = 0;
    if (codec == VpxCodec::kVp9) {
        uint8_t tail[kMaxIndex];
        const uint32_t n = std::min(size, kMaxIndex);
        if (!ReadFully(fd, tail, n, pos + size - n)) return false;
        frame = std::max<int64_t>(0, LastFrameOffset(tail, n, size));
    }
    uint8_t head = 0;
    if (!ReadFully(fd, &head, 1, pos + frame)) return false;
    if (codec == VpxCodec::kVp8) {
        *shows = (head & 0x10) != 0;
        return true;
    }
    // frame_marker 2, profile_low_bit, profile_high_bit, a reserved bit in
    // profile 3, show_existing_frame, frame_type, show_frame.
    if ((head >> 6) != 2) return true;
    const int profile = ((head >> 5) & 1) | (((head >> 4) & 1) << 1);
    const int at = profile == 3 ? 2 : 3;  // show_existing_frame's bit
    const bool showExisting = (head >> at) & 1;
    const bool showFrame = (head >> (at - 2)) & 1;
    *shows = showExisting || showFrame;
    return true;
}

}  // namespace imtk
