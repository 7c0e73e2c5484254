// H.263 part of the key-frame scanner: the picture coding type of the
// picture header (baseline and H.263+ PLUSPTYPE), so that an INTRA picture
// is a key and an INTER one is not, whatever the container flags.
#pragma once

#include "keyframes.h"

#include <cstddef>
#include <cstdint>

namespace imtk {

PacketTraits InspectH263(const uint8_t* data, size_t size);

}  // namespace imtk
