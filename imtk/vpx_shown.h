// Whether a VP8 or VP9 packet gives a picture: hidden frames (alternate
// reference frames a later packet shows, or never) give none. The decoder
// shows a VP9 packet's picture when the uncompressed header of its last
// frame (the last of a superframe) says show_frame or show_existing_frame;
// a VP8 frame when its frame tag says show_frame.
#pragma once

#include <cstdint>

namespace imtk {

enum class VpxCodec { kVp8, kVp9 };

// Reads at most the packet's first byte, its last 34 bytes (a superframe
// index) and the first byte of its last frame, from `fd` at `pos` (`size`
// bytes). False when they cannot be read; *shows is true when the packet
// gives a picture, or when its header says nothing clear (a decode then
// tells).
bool VpxShowsPicture(int fd, int64_t pos, uint32_t size, VpxCodec codec, bool* shows);

}  // namespace imtk
