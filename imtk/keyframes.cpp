#include "keyframes.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace imtk {
namespace {

// Exp-Golomb bit reader over an RBSP (emulation-prevention bytes removed).
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Overrun() const { return overrun_; }
    uint32_t Bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | Bit();
        return v;
    }
    uint32_t Bit() {
        if (pos_ >= size_ * 8) {
            overrun_ = true;
            return 0;
        }
        const uint32_t b = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1;
        ++pos_;
        return b;
    }
    uint32_t Ue() {
        int zeros = 0;
        while (Bit() == 0) {
            if (overrun_ || ++zeros > 31) {
                overrun_ = true;
                return 0;
            }
        }
        if (zeros == 0) return 0;
        return ((1u << zeros) - 1) + Bits(zeros);
    }
    int32_t Se() {
        const uint32_t k = Ue();
        return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool overrun_ = false;
};

// Header fields never need more than the first bytes of a NAL unit.
std::vector<uint8_t> Unescape(const uint8_t* p, size_t n, size_t limit) {
    std::vector<uint8_t> out;
    out.reserve(std::min(n, limit));
    int zeros = 0;
    for (size_t i = 0; i < n && out.size() < limit; ++i) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = (p[i] == 0) ? zeros + 1 : 0;
        out.push_back(p[i]);
    }
    return out;
}

// Calls fn(nal, size) for each NAL unit of an Annex B packet, or of a
// length-prefixed one when lengthSize > 0.
template <typename Fn>
void ForEachNal(const uint8_t* d, size_t n, int lengthSize, Fn fn) {
    if (lengthSize > 0) {
        size_t i = 0;
        while (i + lengthSize <= n) {
            size_t len = 0;
            for (int k = 0; k < lengthSize; ++k) len = (len << 8) | d[i + k];
            i += lengthSize;
            if (len > n - i) len = n - i;
            if (len) fn(d + i, len);
            i += len;
        }
        return;
    }
    size_t i = 0;
    auto findStart = [&](size_t from) {
        for (size_t k = from; k + 2 < n; ++k)
            if (d[k] == 0 && d[k + 1] == 0 && d[k + 2] == 1) return k;
        return n;
    };
    size_t s = findStart(0);
    while (s < n) {
        const size_t begin = s + 3;
        size_t next = findStart(begin);
        size_t end = next;
        while (end > begin && d[end - 1] == 0) --end;  // trailing zeros of a 4-byte start code
        if (end > begin) fn(d + begin, end - begin);
        s = next;
    }
    (void)i;
}

struct Sps {
    bool valid = false;
    bool frameMbsOnly = true;
    bool separateColourPlane = false;
    int log2MaxFrameNum = 4;
    int pocType = 0;
    int log2MaxPocLsb = 4;
};

struct Pps {
    bool valid = false;
    int spsId = 0;
    bool bottomFieldPicOrderPresent = false;
};

void SkipScalingList(BitReader& br, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        if (next != 0) next = (last + br.Se() + 256) % 256;
        last = next == 0 ? last : next;
    }
}

Sps ParseSps(const uint8_t* nal, size_t n, int* id) {
    Sps sps;
    std::vector<uint8_t> rbsp = Unescape(nal + 1, n - 1, 512);
    BitReader br(rbsp.data(), rbsp.size());
    const int profile = static_cast<int>(br.Bits(8));
    br.Bits(16);  // constraint flags, level
    *id = static_cast<int>(br.Ue());
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
        profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
        profile == 139 || profile == 134 || profile == 135) {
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
    sps.log2MaxFrameNum = static_cast<int>(br.Ue()) + 4;
    sps.pocType = static_cast<int>(br.Ue());
    if (sps.pocType == 0) {
        sps.log2MaxPocLsb = static_cast<int>(br.Ue()) + 4;
    } else if (sps.pocType == 1) {
        br.Bit();
        br.Se();
        br.Se();
        const uint32_t cycle = br.Ue();
        for (uint32_t i = 0; i < cycle && i < 256 && !br.Overrun(); ++i) br.Se();
    }
    br.Ue();   // max_num_ref_frames
    br.Bit();  // gaps allowed
    br.Ue();   // width in MBs
    br.Ue();   // height in map units
    sps.frameMbsOnly = br.Bit();
    sps.valid = !br.Overrun() && *id < 32 && sps.log2MaxFrameNum <= 16 && sps.log2MaxPocLsb <= 16 &&
                sps.pocType <= 2;
    return sps;
}

Pps ParsePps(const uint8_t* nal, size_t n, int* id) {
    Pps pps;
    std::vector<uint8_t> rbsp = Unescape(nal + 1, n - 1, 64);
    BitReader br(rbsp.data(), rbsp.size());
    *id = static_cast<int>(br.Ue());
    pps.spsId = static_cast<int>(br.Ue());
    br.Bit();  // entropy coding mode
    pps.bottomFieldPicOrderPresent = br.Bit();
    pps.valid = !br.Overrun() && *id < 256 && pps.spsId < 32;
    return pps;
}

}  // namespace

struct KeyframeScanner::State {
    AVCodecID codec;
    int lengthSize = 0;  // H.264 in avcC form
    Sps sps[32];
    Pps pps[256];
    int64_t group = 0;
    int prevPocMsb = 0;
    int prevPocLsb = 0;
    bool seenIdr = false;

    void H264Nal(const uint8_t* nal, size_t n, PacketTraits& t, bool& haveSlice) {
        if (n < 2) return;
        const int type = nal[0] & 0x1F;
        const int refIdc = (nal[0] >> 5) & 3;
        if (type == 7) {
            int id = 0;
            Sps s = ParseSps(nal, n, &id);
            if (s.valid) sps[id] = s;
        } else if (type == 8) {
            int id = 0;
            Pps p = ParsePps(nal, n, &id);
            if (p.valid) pps[id] = p;
        } else if (type == 6) {
            // Recovery point SEI (payload type 6) marks an I picture a decode can start from.
            std::vector<uint8_t> rbsp = Unescape(nal + 1, n - 1, 64);
            size_t i = 0;
            int ptype = 0;
            while (i < rbsp.size() && rbsp[i] == 0xFF) ptype += rbsp[i++];
            if (i < rbsp.size()) ptype += rbsp[i];
            if (ptype == 6) recoveryPoint = true;
        } else if ((type == 1 || type == 5) && !haveSlice) {
            haveSlice = true;
            std::vector<uint8_t> rbsp = Unescape(nal + 1, n - 1, 64);
            BitReader br(rbsp.data(), rbsp.size());
            br.Ue();  // first_mb_in_slice
            const uint32_t sliceType = br.Ue() % 5;
            const uint32_t ppsId = br.Ue();
            if (ppsId >= 256 || !pps[ppsId].valid || !sps[pps[ppsId].spsId].valid) return;
            const Pps& p = pps[ppsId];
            const Sps& s = sps[p.spsId];
            if (s.separateColourPlane) br.Bits(2);
            br.Bits(s.log2MaxFrameNum);
            bool field = false;
            if (!s.frameMbsOnly) {
                field = br.Bit();
                if (field) br.Bit();
            }
            const bool idr = type == 5;
            if (idr) br.Ue();
            t.parsed = !br.Overrun();
            const bool intra = sliceType == 2 || sliceType == 4;  // I or SI
            t.key = idr || (intra && recoveryPoint);
            if (idr) {
                ++group;
                prevPocMsb = 0;
                prevPocLsb = 0;
                seenIdr = true;
            }
            t.group = group;
            if (s.pocType == 0) {
                const int maxLsb = 1 << s.log2MaxPocLsb;
                const int lsb = static_cast<int>(br.Bits(s.log2MaxPocLsb));
                int msb = prevPocMsb;
                if (lsb < prevPocLsb && prevPocLsb - lsb >= maxLsb / 2)
                    msb += maxLsb;
                else if (lsb > prevPocLsb && lsb - prevPocLsb > maxLsb / 2)
                    msb -= maxLsb;
                t.poc = static_cast<int64_t>(msb) + lsb;
                t.order = PacketTraits::kPictureOrder;
                if (refIdc != 0) {
                    prevPocMsb = msb;
                    prevPocLsb = lsb;
                }
                t.parsed = t.parsed && !br.Overrun();
            } else {
                // POC types 1 and 2: type 2 is decode order; type 1 is too
                // rare in AVI files to model, and is shown in decode order.
                t.order = PacketTraits::kDecodeOrder;
            }
            (void)field;
        }
    }
    bool recoveryPoint = false;
};

KeyframeScanner::KeyframeScanner(AVCodecID codec, const uint8_t* extradata, int extradataSize)
    : state(new State) {
    state->codec = codec;
    if (codec == AV_CODEC_ID_H264 && extradata && extradataSize > 6) {
        if (extradata[0] == 1) {
            // avcC: lengths of 1 to 4 bytes, then SPS and PPS sets.
            state->lengthSize = (extradata[4] & 3) + 1;
            size_t i = 5;
            for (int set = 0; set < 2 && i < static_cast<size_t>(extradataSize); ++set) {
                int count = extradata[i++] & (set == 0 ? 0x1F : 0xFF);
                for (int k = 0; k < count && i + 2 <= static_cast<size_t>(extradataSize); ++k) {
                    size_t len = (extradata[i] << 8) | extradata[i + 1];
                    i += 2;
                    if (len > extradataSize - i) break;
                    PacketTraits ignored;
                    bool slice = false;
                    state->H264Nal(extradata + i, len, ignored, slice);
                    i += len;
                }
            }
        } else {
            PacketTraits ignored;
            bool slice = false;
            ForEachNal(extradata, extradataSize, 0,
                       [&](const uint8_t* nal, size_t n) { state->H264Nal(nal, n, ignored, slice); });
        }
    }
}

KeyframeScanner::~KeyframeScanner() { delete state; }

bool KeyframeScanner::Inspects() const {
    return state->codec == AV_CODEC_ID_H264 || state->codec == AV_CODEC_ID_MPEG4 ||
           state->codec == AV_CODEC_ID_CINEPAK;
}

PacketTraits KeyframeScanner::Inspect(const uint8_t* data, int size) {
    PacketTraits t;
    if (!data || size <= 0) return t;
    const size_t n = static_cast<size_t>(size);
    switch (state->codec) {
    case AV_CODEC_ID_H264: {
        bool haveSlice = false;
        state->recoveryPoint = false;
        ForEachNal(data, n, state->lengthSize,
                   [&](const uint8_t* nal, size_t len) { state->H264Nal(nal, len, t, haveSlice); });
        break;
    }
    case AV_CODEC_ID_MPEG4: {
        // The first VOP start code; its two-bit coding type follows.
        for (size_t i = 0; i + 4 < n; ++i) {
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6) {
                const int type = data[i + 4] >> 6;
                t.parsed = true;
                t.key = type == 0;
                t.order = type == 2 ? PacketTraits::kBidirectional : PacketTraits::kAnchor;
                break;
            }
        }
        break;
    }
    case AV_CODEC_ID_CINEPAK: {
        // Frame header of 10 bytes, then strips whose id says intra (0x10)
        // or inter (0x11); a frame is a key frame when all strips are intra.
        if (n < 10) break;
        const size_t strips = (data[8] << 8) | data[9];
        size_t i = 10;
        bool allIntra = strips > 0;
        for (size_t s = 0; s < strips; ++s) {
            if (i + 4 > n) {
                allIntra = false;
                break;
            }
            const int id = data[i];
            const size_t len = (data[i + 2] << 8) | data[i + 3];
            if (id != 0x10) allIntra = false;
            if (len < 12) break;
            i += len;
        }
        t.parsed = true;
        t.key = allIntra;
        break;
    }
    default:
        break;
    }
    return t;
}

std::vector<int> KeyframeScanner::DisplayOrder(const std::vector<PacketTraits>& traits) {
    const size_t n = traits.size();
    std::vector<int> decodeAtRank;
    decodeAtRank.reserve(n);
    bool picture = false, mpeg4 = false;
    for (const PacketTraits& t : traits) {
        picture |= t.order == PacketTraits::kPictureOrder;
        mpeg4 |= t.order == PacketTraits::kBidirectional;
    }
    if (picture) {
        std::vector<int> idx(n);
        std::iota(idx.begin(), idx.end(), 0);
        // Unparsed packets keep their place: they take the group and order
        // of the packet before them.
        std::vector<std::pair<int64_t, int64_t>> key(n);
        std::pair<int64_t, int64_t> last{0, INT64_MIN / 2};
        for (size_t i = 0; i < n; ++i) {
            if (traits[i].order == PacketTraits::kPictureOrder)
                last = {traits[i].group, traits[i].poc};
            key[i] = last;
        }
        std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return key[a] < key[b]; });
        decodeAtRank = idx;
    } else if (mpeg4) {
        int pending = -1;
        for (size_t i = 0; i < n; ++i) {
            if (traits[i].order == PacketTraits::kBidirectional) {
                decodeAtRank.push_back(static_cast<int>(i));
            } else {
                if (pending >= 0) decodeAtRank.push_back(pending);
                pending = static_cast<int>(i);
            }
        }
        if (pending >= 0) decodeAtRank.push_back(pending);
    } else {
        decodeAtRank.resize(n);
        std::iota(decodeAtRank.begin(), decodeAtRank.end(), 0);
    }
    std::vector<int> rank(n);
    for (size_t r = 0; r < n; ++r) rank[decodeAtRank[r]] = static_cast<int>(r);
    return rank;
}

}  // namespace imtk
