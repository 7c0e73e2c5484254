#include "keyframes_h263.h"

#include "keyframes_bits.h"

namespace imtk {
namespace {

// The picture start code (22 bits: 16 zeros, then 1 00000) is byte
// aligned where a picture begins; a few bytes of stuffing may come first.
constexpr size_t kMaxStuffing = 16;
// Source formats: 0 is forbidden, 7 says PLUSPTYPE follows.
constexpr uint32_t kPlusPtype = 7;
// PLUSPTYPE's picture type codes: 0 I, 1 P, 2 improved PB, 3 B, 4 EI,
// 5 EP. Only I starts a decode of the base layer.
constexpr uint32_t kPlusIntra = 0;
constexpr uint32_t kPlusLastType = 5;
// UFEP 1: the 18-bit optional part of PLUSPTYPE is present.
constexpr int kOpptypeBits = 18;

}  // namespace

PacketTraits InspectH263(const uint8_t* data, size_t n) {
    PacketTraits t;
    size_t at = 0;
    while (at < kMaxStuffing && at + 3 <= n && !(data[at] == 0 && data[at + 1] == 0 && (data[at + 2] & 0xFC) == 0x80))
        ++at;
    if (at + 3 > n || at >= kMaxStuffing) return t;
    BitReader br(data + at + 2, n - at - 2);
    br.Bits(6);  // the start code's last bits
    br.Bits(8);  // temporal reference
    if (br.Bits(2) != 2) return t;  // PTYPE opens with 1, 0
    br.Bits(3);  // split screen, document camera, freeze release
    const uint32_t format = br.Bits(3);
    if (format == 0) return t;
    bool intra = false;
    if (format != kPlusPtype) {
        intra = br.Bit() == 0;
    } else {
        const uint32_t ufep = br.Bits(3);
        if (ufep > 1) return t;
        if (ufep == 1) br.Bits(kOpptypeBits);
        const uint32_t type = br.Bits(3);
        if (type > kPlusLastType) return t;
        intra = type == kPlusIntra;
    }
    if (br.Overrun()) return t;
    t.parsed = true;
    t.key = intra;
    return t;
}

}  // namespace imtk
