#include "keyframes_hevc.h"

#include <vector>

namespace imtk {
namespace {

using Sps = HevcSps;
using Pps = HevcPps;

// log2_max_pic_order_cnt_lsb is coded minus 4, at most 12; up to 7
// temporal sub-layers (coded minus 1); chroma formats 0 to 3.
constexpr uint32_t kMaxLog2Minus4 = 12;
constexpr uint32_t kMaxSubLayersMinus1 = 6;
constexpr uint32_t kMaxChromaFormat = 3;
constexpr int kChroma444 = 3;

// Header fields never need more than the first bytes of a NAL unit: these
// many, once emulation-prevention bytes are removed. The SPS's fields come
// after at most 86 bytes of profile, tier and level.
constexpr size_t kSpsBytes = 128;
constexpr size_t kPpsBytes = 16;
constexpr size_t kSliceBytes = 64;

// The hvcC record: the NAL length size in byte 21, the count of NAL unit
// arrays in byte 22, the arrays from byte 23.
constexpr size_t kHvccLengthSize = 21;
constexpr size_t kHvccArrays = 23;

// NAL unit types.
constexpr int kNalRadlN = 6;
constexpr int kNalRaslR = 9;
constexpr int kNalSubLayerNonRefMax = 14;  // even types up to 14
constexpr int kNalBlaWLp = 16;
constexpr int kNalIdrWRadl = 19;
constexpr int kNalIdrNLp = 20;
constexpr int kNalCra = 21;
constexpr int kNalIrapReservedMax = 23;
constexpr int kNalSps = 33;
constexpr int kNalPps = 34;
constexpr int kNalEndOfSequence = 36;

// Slices a decoder reads: types 0 to 9 and IRAP types 16 to 21; the
// reserved ones in between and after are skipped, as a decoder does.
bool IsSlice(int type) { return (type >= 0 && type <= kNalRaslR) || (type >= kNalBlaWLp && type <= kNalCra); }

void SkipBits(BitReader& br, int n) {
    for (; n >= 32; n -= 32) br.Bits(32);
    br.Bits(n);
}

// profile_tier_level(1, maxSubLayersMinus1): 88 bits of profile and 8 of
// level, for the stream and for each sub-layer that has them.
void SkipProfileTierLevel(BitReader& br, uint32_t maxSubLayersMinus1) {
    constexpr int kProfileBits = 88, kLevelBits = 8;
    SkipBits(br, kProfileBits + kLevelBits);
    bool profile[kMaxSubLayersMinus1] = {}, level[kMaxSubLayersMinus1] = {};
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        profile[i] = br.Bit();
        level[i] = br.Bit();
    }
    if (maxSubLayersMinus1 > 0) SkipBits(br, 2 * (8 - static_cast<int>(maxSubLayersMinus1)));
    for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
        if (profile[i]) SkipBits(br, kProfileBits);
        if (level[i]) SkipBits(br, kLevelBits);
    }
}

// Ids and sizes are read as unsigned and range-checked before they index or
// shift anything.
Sps ParseSps(const uint8_t* nal, size_t n, uint32_t* id) {
    Sps sps;
    std::vector<uint8_t> rbsp = Unescape(nal + 2, n - 2, kSpsBytes);
    BitReader br(rbsp.data(), rbsp.size());
    br.Bits(4);  // sps_video_parameter_set_id
    const uint32_t maxSubLayersMinus1 = br.Bits(3);
    if (maxSubLayersMinus1 > kMaxSubLayersMinus1) return sps;
    br.Bit();  // temporal id nesting
    SkipProfileTierLevel(br, maxSubLayersMinus1);
    *id = br.Ue();
    const uint32_t chroma = br.Ue();
    if (chroma > kMaxChromaFormat) return sps;
    if (chroma == kChroma444) sps.separateColourPlane = br.Bit();
    br.Ue();  // width
    br.Ue();  // height
    if (br.Bit()) {
        for (int i = 0; i < 4; ++i) br.Ue();  // conformance window offsets
    }
    br.Ue();  // bit depth luma
    br.Ue();  // bit depth chroma
    const uint32_t pocLsbBits = br.Ue();
    if (pocLsbBits > kMaxLog2Minus4) return sps;
    sps.log2MaxPocLsb = static_cast<int>(pocLsbBits) + 4;
    sps.valid = !br.Overrun() && *id < kMaxHevcSps;
    sps.bytes = HashBytes(nal, n);
    return sps;
}

Pps ParsePps(const uint8_t* nal, size_t n, uint32_t* id) {
    Pps pps;
    std::vector<uint8_t> rbsp = Unescape(nal + 2, n - 2, kPpsBytes);
    BitReader br(rbsp.data(), rbsp.size());
    *id = br.Ue();
    const uint32_t spsId = br.Ue();
    br.Bit();  // dependent slice segments: only later segments of a picture say
    pps.outputFlagPresent = br.Bit();
    pps.extraSliceHeaderBits = static_cast<int>(br.Bits(3));
    pps.valid = !br.Overrun() && *id < kMaxHevcPps && spsId < kMaxHevcSps;
    pps.spsId = pps.valid ? static_cast<int>(spsId) : 0;
    pps.bytes = HashBytes(nal, n);
    return pps;
}

}  // namespace

void HevcScanner::ReadHeaderSets(const uint8_t* extradata, int extradataSize) {
    if (!extradata || extradataSize <= 0) return;
    const uint8_t* d = extradata;
    const size_t n = static_cast<size_t>(extradataSize);
    PacketTraits ignored;
    bool slice = false;
    const auto nal = [&](const uint8_t* unit, size_t len) { Nal(unit, len, ignored, slice); };
    // Annex B starts 00 00 01 or 00 00 00 01; anything else is an hvcC
    // record (whatever its version byte says, as FFmpeg reads it).
    if (n <= 3 || (d[0] == 0 && d[1] == 0 && d[2] <= 1)) {
        ForEachNal(d, n, 0, nal);
        return;
    }
    if (n < kHvccArrays) return;
    sets_.lengthSize = (d[kHvccLengthSize] & 3) + 1;
    const int arrays = d[kHvccArrays - 1];
    size_t i = kHvccArrays;
    for (int a = 0; a < arrays && n - i >= 3; ++a) {
        const int count = (d[i + 1] << 8) | d[i + 2];
        i += 3;
        if (!ForEachSizedNal(d, n, &i, count, nal)) return;
    }
}

void HevcScanner::Nal(const uint8_t* nal, size_t n, PacketTraits& t, bool& haveSlice) {
    if (n < 2) return;  // an end of sequence is its header alone
    const int type = (nal[0] >> 1) & 0x3F;
    const int layer = ((nal[0] & 1) << 5) | (nal[1] >> 3);
    const int temporalIdPlus1 = nal[1] & 7;
    // Other layers' units, and units with the forbidden bit or temporal id,
    // are none of the base layer's.
    if (layer != 0 || temporalIdPlus1 == 0 || (nal[0] & 0x80)) return;
    if (type == kNalSps) {
        sets_.TakeSps(nal, n, ParseSps);
    } else if (type == kNalPps) {
        sets_.TakePps(nal, n, ParsePps);
    } else if (type == kNalEndOfSequence) {
        startsDecode_ = true;
    } else if (IsSlice(type) && !haveSlice) {
        haveSlice = true;
        Slice(nal, n, t);
    }
}

// The first slice segment header of a picture: its picture order count
// (H.265 8.3.1). A header cut short (only the chunk's first bytes were
// read) changes nothing: the chunk is read again in full.
void HevcScanner::Slice(const uint8_t* nal, size_t n, PacketTraits& t) {
    const int type = (nal[0] >> 1) & 0x3F;
    const int temporalId = (nal[1] & 7) - 1;
    std::vector<uint8_t> rbsp = Unescape(nal + 2, n - 2, kSliceBytes);
    BitReader br(rbsp.data(), rbsp.size());
    // A packet starting inside a picture gives no order of its own.
    if (!br.Bit()) return;  // first_slice_segment_in_pic_flag
    const bool irap = type >= kNalBlaWLp && type <= kNalIrapReservedMax;
    if (irap) br.Bit();  // no_output_of_prior_pics_flag
    const uint32_t ppsId = br.Ue();
    if (!sets_.Usable(ppsId)) return;
    const Pps& p = sets_.PpsAt(ppsId);
    const Sps& s = sets_.SpsOf(p);
    br.Bits(p.extraSliceHeaderBits);
    br.Ue();  // slice_type
    if (p.outputFlagPresent) br.Bit();
    if (s.separateColourPlane) br.Bits(2);
    const bool idr = type == kNalIdrWRadl || type == kNalIdrNLp;
    const int64_t lsb = idr ? 0 : br.Bits(s.log2MaxPocLsb);
    if (br.Overrun()) return;

    // IDR and BLA pictures, and a CRA picture a decode starts at, begin a
    // coded video sequence: counts start afresh from their own bits.
    const bool startsSequence = irap && (type != kNalCra || startsDecode_);
    const int64_t maxLsb = int64_t(1) << s.log2MaxPocLsb;
    int64_t msb = 0;
    if (!startsSequence) {
        const int64_t prevLsb = prevTid0Poc_ & (maxLsb - 1);
        msb = prevTid0Poc_ - prevLsb;
        if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2)
            msb += maxLsb;
        else if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2)
            msb -= maxLsb;
    }
    t.poc = msb + lsb;
    t.order = PacketTraits::kPictureOrder;
    t.parsed = true;
    // Where the picture's sets are not those a decoder started here has,
    // the decode starts earlier.
    t.key = irap && sets_.Held(ppsId);
    if (startsSequence) ++group_;
    t.group = group_;
    startsDecode_ = false;
    // Leading pictures (RADL, RASL) and sub-layer non-reference pictures
    // are not counted against.
    const bool leading = type >= kNalRadlN && type <= kNalRaslR;
    const bool subLayerNonRef = type <= kNalSubLayerNonRefMax && type % 2 == 0;
    if (temporalId == 0 && !leading && !subLayerNonRef) prevTid0Poc_ = t.poc;
}

void HevcScanner::StartGroup() {
    group_ = 0;
    prevTid0Poc_ = 0;
    startsDecode_ = true;
}

void HevcSps::Pack(std::string* out) const { PutInt(out, separateColourPlane | (log2MaxPocLsb << 1)); }

HevcSps HevcSps::Unpack(const std::string& in, size_t* at) {
    Sps s;
    const int v = GetInt(in, at);
    const int bits = (v >> 1) & 0x1F;
    s.valid = bits >= 4 && bits <= 4 + int(kMaxLog2Minus4);
    s.separateColourPlane = v & 1;
    s.log2MaxPocLsb = s.valid ? bits : 4;
    return s;
}

void HevcPps::Pack(std::string* out) const {
    PutInt(out, spsId | (outputFlagPresent << 8) | (extraSliceHeaderBits << 9));
}

HevcPps HevcPps::Unpack(const std::string& in, size_t* at) {
    Pps p;
    const int v = GetInt(in, at);
    p.valid = true;
    p.spsId = v & 0xF;
    p.outputFlagPresent = (v >> 8) & 1;
    p.extraSliceHeaderBits = (v >> 9) & 7;
    return p;
}

}  // namespace imtk
