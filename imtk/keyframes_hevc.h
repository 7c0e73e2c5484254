// HEVC part of the key-frame scanner: the parameter sets in force, which
// pictures a decode can start from (IRAP pictures: BLA, IDR and CRA, whose
// parameter sets a decoder started there has: in the packet itself, or the
// stream header's unchanged), and picture order counts. Reads Annex B packets, or hvcC ones (a length
// before each NAL unit) when the stream header is an hvcC record.
//
// Each coded video sequence (from an IDR or BLA picture, or from a CRA
// picture a decode starts at) is a group of its own, its picture order
// counts counted afresh; the leading pictures of an IRAP picture (RASL,
// RADL) come after it in decode order but get the lower counts that show
// them before it. Only the base layer is read.
#pragma once

#include "nal_units.h"
#include "packet_traits.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace imtk {

// HEVC's id ranges: 16 sequence and 64 picture parameter sets. Ids read
// from a file are checked against them before they index a table. (Video
// parameter sets hold nothing a slice header needs; they are not kept.)
constexpr uint32_t kMaxHevcSps = 16;
constexpr uint32_t kMaxHevcPps = 64;

// What the first slice segment header needs to reach its picture order
// count.
struct HevcSps {
    bool operator==(const HevcSps& o) const {
        return valid == o.valid && bytes == o.bytes && separateColourPlane == o.separateColourPlane &&
               log2MaxPocLsb == o.log2MaxPocLsb;
    }
    // Packed an int each; Unpack keeps a set only with a size in range.
    void Pack(std::string* out) const;
    static HevcSps Unpack(const std::string& in, size_t* at);
    bool valid = false;
    uint64_t bytes = 0;  // hash of the whole NAL unit: any change shows
    bool separateColourPlane = false;
    int log2MaxPocLsb = 4;
};

struct HevcPps {
    bool operator==(const HevcPps& o) const {
        return valid == o.valid && bytes == o.bytes && spsId == o.spsId && outputFlagPresent == o.outputFlagPresent &&
               extraSliceHeaderBits == o.extraSliceHeaderBits;
    }
    void Pack(std::string* out) const;
    static HevcPps Unpack(const std::string& in, size_t* at);
    bool valid = false;
    uint64_t bytes = 0;
    int spsId = 0;
    bool outputFlagPresent = false;
    int extraSliceHeaderBits = 0;
};

class HevcScanner : public NalScanner<HevcScanner, HevcSps, HevcPps, kMaxHevcSps, kMaxHevcPps> {
public:
    // The next picture starts a decode: a CRA picture then starts a group,
    // and picture order counts start afresh.
    void StartGroup();

private:
    friend class NalScanner<HevcScanner, HevcSps, HevcPps, kMaxHevcSps, kMaxHevcPps>;
    // The stream header's sets, as an hvcC record (which also gives the
    // size of the NAL unit lengths) or Annex B NAL units.
    void ReadHeaderSets(const uint8_t* extradata, int size);
    void Nal(const uint8_t* nal, size_t n, PacketTraits& t, bool& haveSlice);
    void Slice(const uint8_t* nal, size_t n, PacketTraits& t);

    int64_t group_ = 0;
    // Picture order count of the last picture of temporal layer 0 that is
    // neither a leading picture nor a sub-layer non-reference one: the
    // next count is read against it.
    int64_t prevTid0Poc_ = 0;
    // The next picture is the first decoded: at the start, after
    // StartGroup, or after an end of sequence.
    bool startsDecode_ = true;
};

}  // namespace imtk
