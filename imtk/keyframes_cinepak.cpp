#include "keyframes_cinepak.h"

namespace imtk {
namespace {

// Frame header: flags, length, width, height, then the strip count.
constexpr size_t kFrameHeaderBytes = 10;
// A strip's id and size come first; the whole strip header is 12 bytes.
constexpr size_t kStripIdAndSizeBytes = 4;
constexpr size_t kStripHeaderBytes = 12;
constexpr uint8_t kIntraStrip = 0x10;  // inter strips are 0x11

}  // namespace

PacketTraits InspectCinepak(const uint8_t* data, size_t n) {
    PacketTraits t;
    if (n < kFrameHeaderBytes) return t;
    const size_t strips = (data[8] << 8) | data[9];
    size_t i = kFrameHeaderBytes;
    bool allIntra = strips > 0;
    for (size_t s = 0; s < strips; ++s) {
        if (i + kStripIdAndSizeBytes > n) {
            allIntra = false;
            break;
        }
        const int id = data[i];
        const size_t len = (data[i + 2] << 8) | data[i + 3];
        if (id != kIntraStrip) allIntra = false;
        if (len < kStripHeaderBytes) break;
        i += len;
    }
    t.parsed = true;
    t.key = allIntra;
    return t;
}

}  // namespace imtk
