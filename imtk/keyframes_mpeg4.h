// MPEG-4 part 2 part of the key-frame scanner: VOP types (I-VOPs start a
// decode; B-VOPs are shown before the anchor decoded ahead of them),
// not-coded VOPs and chunks without one, and DivX's packed-bitstream
// marker.
#pragma once

#include "keyframes.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace imtk {

class Mpeg4Scanner {
public:
    // Headers in the stream header (extradata): object layer, user data.
    void ReadHeaders(const uint8_t* data, size_t size);
    PacketTraits Inspect(const uint8_t* data, size_t size);
    bool Packed() const { return packed_; }
    // Bumps whenever the object layer header changes.
    uint32_t Version() const { return version_; }
    void Save(std::string* out) const;
    void Restore(const std::string& in, size_t* at);

private:
    void SetVol(int bits);

    int timeIncrementBits_ = 0;
    bool packed_ = false;
    uint32_t version_ = 0;
};

// The packed marker in the user data before the chunk's first VOP.
bool Mpeg4PackedMarkerIn(const uint8_t* data, size_t size);

}  // namespace imtk
