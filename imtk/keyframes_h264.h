// H.264 part of the key-frame scanner: the parameter sets in force, which
// pictures a decode can start from (IDR, and I pictures after a recovery
// point, whose parameter sets a decoder started there has: in the packet
// itself, or the stream header's unchanged), and picture order counts. Reads Annex B packets, or avcC ones
// (a length before each NAL unit) when the stream header says so.
#pragma once

#include "keyframes.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>

namespace imtk {

// H.264's id ranges: 32 sequence and 256 picture parameter sets. Ids read
// from a file are checked against them before they index a table.
constexpr uint32_t kMaxSps = 32;
constexpr uint32_t kMaxPps = 256;

class H264Scanner {
public:
    // The stream header's parameter sets, in avcC or Annex B form.
    void ReadExtradata(const uint8_t* extradata, int size);
    PacketTraits Inspect(const uint8_t* data, size_t size);
    // Picture order counts start afresh.
    void StartGroup();
    // Bumps whenever a parameter set changes.
    uint32_t Version() const { return version_; }
    // A packet redefined a parameter set of the stream header: a decoder
    // that has seen it no longer decodes from the start as a new one does.
    bool Redefines() const { return redefines_; }
    // Appends the valid sets (and the NAL length size) to `out`; Restore
    // reads them back from `at`, dropping every set not in them.
    void Save(std::string* out) const;
    void Restore(const std::string& in, size_t* at);

    struct Sps {
        bool operator==(const Sps& o) const {
            return valid == o.valid && bytes == o.bytes && frameMbsOnly == o.frameMbsOnly &&
                   separateColourPlane == o.separateColourPlane && log2MaxFrameNum == o.log2MaxFrameNum &&
                   pocType == o.pocType && log2MaxPocLsb == o.log2MaxPocLsb;
        }
        bool valid = false;
        uint64_t bytes = 0;  // hash of the whole NAL unit: any change shows
        bool frameMbsOnly = true;
        bool separateColourPlane = false;
        int log2MaxFrameNum = 4;
        int pocType = 0;
        int log2MaxPocLsb = 4;
    };
    struct Pps {
        bool operator==(const Pps& o) const {
            return valid == o.valid && bytes == o.bytes && spsId == o.spsId &&
                   bottomFieldPicOrderPresent == o.bottomFieldPicOrderPresent;
        }
        bool valid = false;
        uint64_t bytes = 0;
        int spsId = 0;
        bool bottomFieldPicOrderPresent = false;
    };

private:
    void Nal(const uint8_t* nal, size_t n, PacketTraits& t, bool& haveSlice);
    void Slice(const uint8_t* nal, size_t n, PacketTraits& t);

    int lengthSize_ = 0;  // avcC form: bytes of each NAL unit's length
    Sps sps_[kMaxSps];
    Pps pps_[kMaxPps];
    int64_t group_ = 0;
    int64_t prevPocMsb_ = 0;
    int64_t prevPocLsb_ = 0;
    bool recoveryPoint_ = false;  // in the packet being read
    // The sets a decoder started at a key has: the stream header's (their
    // hashes; 0 none) and those in the key's own packet.
    uint64_t headerSps_[kMaxSps] = {};
    uint64_t headerPps_[kMaxPps] = {};
    std::bitset<kMaxSps> spsInPacket_;
    std::bitset<kMaxPps> ppsInPacket_;
    bool redefines_ = false;
    uint32_t version_ = 0;
};

}  // namespace imtk
