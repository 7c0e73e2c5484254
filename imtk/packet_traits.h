// What the key-frame scanner tells of each packet it reads, and the list
// of them a stream's index keeps while it is built.
#pragma once

#include "huge_arrays.h"

#include <cstdint>

namespace imtk {

struct PacketTraits {
    enum Order {
        kDecodeOrder,  // shown in the order decoded
        kPictureOrder, // shown by ascending (group, poc): H.264 and HEVC
        kAnchor,       // MPEG-4 I/P/S VOP: shown after the B-VOPs that follow it
        kBidirectional // MPEG-4 B-VOP: shown at once
    };
    bool key = false;    // a decode may start here
    bool parsed = false; // the codec's bitstream was understood
    bool picture = true; // holds a coded picture (not a placeholder)
    Order order = kDecodeOrder;
    int64_t group = 0;   // bumps at each IDR (HEVC: each coded video sequence)
    int64_t poc = 0;
};

// One entry per packet of a stream: as long as its index.
using PacketTraitsList = HugeArray<PacketTraits>;

}  // namespace imtk
