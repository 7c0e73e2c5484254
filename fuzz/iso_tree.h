// An ISO base media box tree (MP4, MOV, 3GP) read from arbitrary bytes and
// written back: the structure the MP4 mutator edits. Reading never fails:
// bytes that do not parse as a box become a trailing raw node, so any input
// round-trips byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

struct IsoBox {
    uint32_t type = 0;  // fourcc, big-endian as stored ('moov' = 0x6D6F6F76)
    // The size field as stored (the 64-bit one when large); Write() puts the
    // real size back unless keepSize.
    uint64_t declaredSize = 0;
    bool large = false;   // 64-bit size form (size field 1)
    bool toEnd = false;   // size field 0: the box runs to the end of its parent
    bool keepSize = false;
    bool raw = false;     // not a box: `data` is written as it is
    bool container = false;
    // A payload shorter than its size field says (cut by its parent's end):
    // written back with the size it declared.
    bool cut = false;
    // Serialised size when parsed, for the mutator to see what moved.
    size_t parsedSize = 0;
    std::vector<uint8_t> data;     // payload of a leaf (or raw bytes)
    std::vector<IsoBox> children;  // containers
};

constexpr uint32_t IsoType(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}

// Boxes whose payload is only child boxes: moov, trak, mdia, minf, stbl,
// edts, mvex, moof, traf, dinf, mfra, udta.
bool IsIsoContainer(uint32_t type);

// Top-level boxes of `data`.
std::vector<IsoBox> ParseIso(const uint8_t* data, size_t size);
// Serialises boxes; sizes of boxes not marked keepSize are recomputed.
std::vector<uint8_t> WriteIso(const std::vector<IsoBox>& boxes);
// Serialised size of one box.
size_t IsoBoxSize(const IsoBox& box);

// True when the tree has a moov box at the top level.
bool LooksLikeIso(const uint8_t* data, size_t size);

// Every box in depth-first order, containers included.
void CollectBoxes(std::vector<IsoBox>& boxes, std::vector<IsoBox*>* out);

}  // namespace fuzz
