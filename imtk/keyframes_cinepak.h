// Cinepak part of the key-frame scanner: a frame is a key frame when every
// strip in it is intra coded. The strips lie all through the chunk, so it
// is read whole.
#pragma once

#include "keyframes.h"

#include <cstddef>
#include <cstdint>

namespace imtk {

PacketTraits InspectCinepak(const uint8_t* data, size_t size);

}  // namespace imtk
