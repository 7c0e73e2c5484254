// H.264 part of the key-frame scanner: the parameter sets in force, which
// pictures a decode can start from (IDR, and I pictures after a recovery
// point, whose parameter sets a decoder started there has: in the packet
// itself, or the stream header's unchanged), and picture order counts. Reads Annex B packets, or avcC ones
// (a length before each NAL unit) when the stream header says so.
#pragma once

#include "nal_units.h"
#include "packet_traits.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace imtk {

// H.264's id ranges: 32 sequence and 256 picture parameter sets. Ids read
// from a file are checked against them before they index a table.
constexpr uint32_t kMaxSps = 32;
constexpr uint32_t kMaxPps = 256;

struct H264Sps {
    bool operator==(const H264Sps& o) const {
        return valid == o.valid && bytes == o.bytes && frameMbsOnly == o.frameMbsOnly &&
               separateColourPlane == o.separateColourPlane && log2MaxFrameNum == o.log2MaxFrameNum &&
               pocType == o.pocType && log2MaxPocLsb == o.log2MaxPocLsb;
    }
    // Packed a byte a field: log2 sizes are at most 16.
    void Pack(std::string* out) const;
    static H264Sps Unpack(const std::string& in, size_t* at);
    bool valid = false;
    uint64_t bytes = 0;  // hash of the whole NAL unit: any change shows
    bool frameMbsOnly = true;
    bool separateColourPlane = false;
    int log2MaxFrameNum = 4;
    int pocType = 0;
    int log2MaxPocLsb = 4;
};

struct H264Pps {
    bool operator==(const H264Pps& o) const {
        return valid == o.valid && bytes == o.bytes && spsId == o.spsId &&
               bottomFieldPicOrderPresent == o.bottomFieldPicOrderPresent;
    }
    void Pack(std::string* out) const;
    static H264Pps Unpack(const std::string& in, size_t* at);
    bool valid = false;
    uint64_t bytes = 0;
    int spsId = 0;
    bool bottomFieldPicOrderPresent = false;
};

class H264Scanner : public NalScanner<H264Scanner, H264Sps, H264Pps, kMaxSps, kMaxPps> {
public:
    // Picture order counts start afresh.
    void StartGroup();

private:
    friend class NalScanner<H264Scanner, H264Sps, H264Pps, kMaxSps, kMaxPps>;
    // The stream header's sets, in avcC or Annex B form.
    void ReadHeaderSets(const uint8_t* extradata, int size);
    void PacketStarts() { recoveryPoint_ = false; }
    void Nal(const uint8_t* nal, size_t n, PacketTraits& t, bool& haveSlice);
    void Slice(const uint8_t* nal, size_t n, PacketTraits& t);

    int64_t group_ = 0;
    int64_t prevPocMsb_ = 0;
    int64_t prevPocLsb_ = 0;
    bool recoveryPoint_ = false;  // in the packet being read
};

}  // namespace imtk
