// Mutation of the codec headers inside a chunk's payload: H.264 parameter
// sets and slice headers (Annex B or an avcC record) and MPEG-4 part 2
// VOL/VOP headers. The fields the reader indexes tables with, or shifts
// and adds, get values at and past their limits.
#pragma once

#include "mutator_rng.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

// Edits one header found in d[from, end); false when none was found or
// edited. Now and then writes a fresh SPS in place of one, or in front.
bool MutateCodecHeaders(Rng& rng, std::vector<uint8_t>* d, size_t from);

}  // namespace fuzz
