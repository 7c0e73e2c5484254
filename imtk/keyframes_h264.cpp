#include "keyframes_h264.h"

#include <vector>

namespace imtk {
namespace {

using Sps = H264Sps;
using Pps = H264Pps;

// Up to 255 reference frames in a picture-order-count cycle.
constexpr uint32_t kMaxRefFramesInPocCycle = 256;
// log2_max_frame_num and log2_max_pic_order_cnt_lsb are coded minus 4, at
// most 12; POC types are 0 to 2.
constexpr uint32_t kMaxLog2Minus4 = 12;
constexpr uint32_t kMaxPocType = 2;
// Scaling list entries are taken modulo 256.
constexpr int64_t kScaleValues = 256;

// Header fields never need more than the first bytes of a NAL unit: these
// many, once emulation-prevention bytes are removed.
constexpr size_t kSpsBytes = 512;  // scaling lists and POC cycles come first
constexpr size_t kPpsBytes = 64;
constexpr size_t kSeiBytes = 64;
constexpr size_t kSliceBytes = 64;

// NAL unit types.
constexpr int kNalSlice = 1;
constexpr int kNalIdrSlice = 5;
constexpr int kNalSei = 6;
constexpr int kNalSps = 7;
constexpr int kNalPps = 8;
constexpr int kSeiRecoveryPoint = 6;  // SEI payload type

void SkipScalingList(BitReader& br, int size) {
    int64_t last = 8, next = 8;
    for (int j = 0; j < size && !br.Overrun(); ++j) {
        // Deltas are coded in [-128, 127]; a file may say anything.
        if (next != 0) next = ((last + br.Se()) % kScaleValues + kScaleValues) % kScaleValues;
        last = next == 0 ? last : next;
    }
}

// Profiles whose SPS carries chroma format, bit depths and scaling lists.
bool HasChromaFields(int profile) {
    return profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
           profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
           profile == 139 || profile == 134 || profile == 135;
}

// Ids and sizes are read as unsigned and range-checked before they index or
// shift anything.
Sps ParseSps(const uint8_t* nal, size_t n, uint32_t* id) {
    Sps sps;
    std::vector<uint8_t> rbsp = Unescape(nal + 1, n - 1, kSpsBytes);
    BitReader br(rbsp.data(), rbsp.size());
    const int profile = static_cast<int>(br.Bits(8));
    br.Bits(16);  // constraint flags, level
    *id = static_cast<int>(br.Ue());
    if (HasChromaFields(profile)) {
        const uint32_t chroma = br.Ue();
        if (chroma == 3) sps.separateColourPlane = br.Bit();
        br.Ue();   // bit depth luma
        br.Ue();   // bit depth chroma
        br.Bit();  // transform bypass
        if (br.Bit()) {
            const int lists = chroma != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i)
                if (br.Bit()) SkipScalingList(br, i < 6 ? 16 : 64);
        }
    }
    const uint32_t frameNumBits = br.Ue();
    const uint32_t pocType = br.Ue();
    uint32_t pocLsbBits = 0;
    if (frameNumBits > kMaxLog2Minus4 || pocType > kMaxPocType) return sps;
    sps.log2MaxFrameNum = static_cast<int>(frameNumBits) + 4;
    sps.pocType = static_cast<int>(pocType);
    if (sps.pocType == 0) {
        pocLsbBits = br.Ue();
        if (pocLsbBits > kMaxLog2Minus4) return sps;
        sps.log2MaxPocLsb = static_cast<int>(pocLsbBits) + 4;
    } else if (sps.pocType == 1) {
        br.Bit();
        br.Se();
        br.Se();
        const uint32_t cycle = br.Ue();
        for (uint32_t i = 0; i < cycle && i < kMaxRefFramesInPocCycle && !br.Overrun(); ++i) br.Se();
    }
    br.Ue();   // max_num_ref_frames
    br.Bit();  // gaps allowed
    br.Ue();   // width in MBs
    br.Ue();   // height in map units
    sps.frameMbsOnly = br.Bit();
    sps.valid = !br.Overrun() && *id < kMaxSps;
    sps.bytes = HashBytes(nal, n);
    return sps;
}

Pps ParsePps(const uint8_t* nal, size_t n, uint32_t* id) {
    Pps pps;
    std::vector<uint8_t> rbsp = Unescape(nal + 1, n - 1, kPpsBytes);
    BitReader br(rbsp.data(), rbsp.size());
    *id = br.Ue();
    const uint32_t spsId = br.Ue();
    br.Bit();  // entropy coding mode
    pps.bottomFieldPicOrderPresent = br.Bit();
    pps.valid = !br.Overrun() && *id < kMaxPps && spsId < kMaxSps;
    pps.spsId = pps.valid ? static_cast<int>(spsId) : 0;
    pps.bytes = HashBytes(nal, n);
    return pps;
}

}  // namespace

void H264Scanner::ReadHeaderSets(const uint8_t* extradata, int extradataSize) {
    if (!extradata || extradataSize <= 6) return;
    PacketTraits ignored;
    bool slice = false;
    const auto nal = [&](const uint8_t* unit, size_t n) { Nal(unit, n, ignored, slice); };
    const size_t n = static_cast<size_t>(extradataSize);
    if (extradata[0] == 1) {
        // avcC: lengths of 1 to 4 bytes, then SPS and PPS sets.
        sets_.lengthSize = (extradata[4] & 3) + 1;
        size_t i = 5;
        for (int set = 0; set < 2 && i < n; ++set) {
            const int count = extradata[i++] & (set == 0 ? 0x1F : 0xFF);
            ForEachSizedNal(extradata, n, &i, count, nal);
        }
    } else {
        ForEachNal(extradata, n, 0, nal);
    }
}

void H264Scanner::Nal(const uint8_t* nal, size_t n, PacketTraits& t, bool& haveSlice) {
    if (n < 2) return;
    const int type = nal[0] & 0x1F;
    if (type == kNalSps) {
        sets_.TakeSps(nal, n, ParseSps);
    } else if (type == kNalPps) {
        sets_.TakePps(nal, n, ParsePps);
    } else if (type == kNalSei) {
        // A recovery point SEI marks an I picture a decode can start from.
        std::vector<uint8_t> rbsp = Unescape(nal + 1, n - 1, kSeiBytes);
        size_t i = 0;
        int ptype = 0;
        while (i < rbsp.size() && rbsp[i] == 0xFF) ptype += rbsp[i++];
        if (i < rbsp.size()) ptype += rbsp[i];
        if (ptype == kSeiRecoveryPoint) recoveryPoint_ = true;
    } else if ((type == kNalSlice || type == kNalIdrSlice) && !haveSlice) {
        haveSlice = true;
        Slice(nal, n, t);
    }
}

// The first slice header of a picture: its type and picture order count.
void H264Scanner::Slice(const uint8_t* nal, size_t n, PacketTraits& t) {
    const int type = nal[0] & 0x1F;
    const int refIdc = (nal[0] >> 5) & 3;
    std::vector<uint8_t> rbsp = Unescape(nal + 1, n - 1, kSliceBytes);
    BitReader br(rbsp.data(), rbsp.size());
    br.Ue();  // first_mb_in_slice
    const uint32_t sliceType = br.Ue() % 5;
    const uint32_t ppsId = br.Ue();
    if (!sets_.Usable(ppsId)) return;
    const Pps& p = sets_.PpsAt(ppsId);
    const Sps& s = sets_.SpsOf(p);
    if (s.separateColourPlane) br.Bits(2);
    br.Bits(s.log2MaxFrameNum);
    if (!s.frameMbsOnly && br.Bit()) br.Bit();  // field_pic_flag, bottom_field_flag
    const bool idr = type == kNalIdrSlice;
    if (idr) br.Ue();
    const bool intra = sliceType == 2 || sliceType == 4;  // I or SI
    // A header cut short (only the chunk's first bytes were read)
    // changes nothing: the chunk is read again in full.
    int64_t baseMsb = idr ? 0 : prevPocMsb_, baseLsb = idr ? 0 : prevPocLsb_;
    if (s.pocType == 0) {
        const int64_t maxLsb = int64_t(1) << s.log2MaxPocLsb;
        const int64_t lsb = br.Bits(s.log2MaxPocLsb);
        if (br.Overrun()) return;
        int64_t msb = baseMsb;
        if (lsb < baseLsb && baseLsb - lsb >= maxLsb / 2)
            msb += maxLsb;
        else if (lsb > baseLsb && lsb - baseLsb > maxLsb / 2)
            msb -= maxLsb;
        t.poc = msb + lsb;
        t.order = PacketTraits::kPictureOrder;
        if (refIdc != 0) {
            baseMsb = msb;
            baseLsb = lsb;
        }
    }
    if (br.Overrun()) return;
    t.parsed = true;
    // Where the picture's sets are not those a decoder started here has,
    // the decode starts at an earlier key.
    t.key = (idr || (intra && recoveryPoint_)) && sets_.Held(ppsId);
    if (idr) ++group_;
    prevPocMsb_ = baseMsb;
    prevPocLsb_ = baseLsb;
    t.group = group_;
    if (s.pocType != 0) {
        // POC types 1 and 2: type 2 is decode order; type 1 is too rare in
        // AVI files to model, and is shown in decode order.
        t.order = PacketTraits::kDecodeOrder;
    }
}

void H264Scanner::StartGroup() {
    group_ = 0;
    prevPocMsb_ = 0;
    prevPocLsb_ = 0;
}

void H264Sps::Pack(std::string* out) const {
    PutInt(out, frameMbsOnly | (separateColourPlane << 1) | (pocType << 2));
    PutInt(out, log2MaxFrameNum | (log2MaxPocLsb << 8));
}

H264Sps H264Sps::Unpack(const std::string& in, size_t* at) {
    Sps s;
    const int flags = GetInt(in, at), bits = GetInt(in, at);
    s.valid = true;
    s.frameMbsOnly = flags & 1;
    s.separateColourPlane = (flags >> 1) & 1;
    s.pocType = flags >> 2;
    s.log2MaxFrameNum = bits & 0xFF;
    s.log2MaxPocLsb = bits >> 8;
    return s;
}

void H264Pps::Pack(std::string* out) const { PutInt(out, spsId | (bottomFieldPicOrderPresent << 8)); }

H264Pps H264Pps::Unpack(const std::string& in, size_t* at) {
    Pps p;
    const int v = GetInt(in, at);
    p.valid = true;
    p.spsId = v & 0xFF;
    p.bottomFieldPicOrderPresent = (v >> 8) & 1;
    return p;
}

}  // namespace imtk
