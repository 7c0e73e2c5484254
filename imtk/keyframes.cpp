#include "keyframes.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace imtk {
namespace {

// H.264's id ranges: 32 sequence and 256 picture parameter sets, and up to
// 255 reference frames in a picture-order-count cycle. Ids read from a file
// are checked against them before they index a table.
constexpr uint32_t kMaxSps = 32;
constexpr uint32_t kMaxPps = 256;
constexpr uint32_t kMaxRefFramesInPocCycle = 256;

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
    int64_t Se() {
        const int64_t k = Ue();
        return (k & 1) ? (k + 1) / 2 : -(k / 2);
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

// Position of the first 00 00 01 at or after `from` (at most n), or n.
// memchr finds the 01s: far faster than a compare per byte.
size_t FindStartCode(const uint8_t* d, size_t from, size_t n) {
    for (size_t k = from + 2; k < n;) {
        const void* hit = std::memchr(d + k, 1, n - k);
        if (!hit) return n;
        k = static_cast<size_t>(static_cast<const uint8_t*>(hit) - d);
        if (d[k - 1] == 0 && d[k - 2] == 0) return k - 2;
        ++k;
    }
    return n;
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
    size_t s = FindStartCode(d, 0, n);
    while (s < n) {
        const size_t begin = s + 3;
        size_t next = FindStartCode(d, begin, n);
        size_t end = next;
        while (end > begin && d[end - 1] == 0) --end;  // trailing zeros of a 4-byte start code
        if (end > begin) fn(d + begin, end - begin);
        s = next;
    }
}

struct Sps {
    bool operator==(const Sps& o) const {
        return valid == o.valid && frameMbsOnly == o.frameMbsOnly && separateColourPlane == o.separateColourPlane &&
               log2MaxFrameNum == o.log2MaxFrameNum && pocType == o.pocType && log2MaxPocLsb == o.log2MaxPocLsb;
    }
    bool valid = false;
    bool frameMbsOnly = true;
    bool separateColourPlane = false;
    int log2MaxFrameNum = 4;
    int pocType = 0;
    int log2MaxPocLsb = 4;
};

struct Pps {
    bool operator==(const Pps& o) const {
        return valid == o.valid && spsId == o.spsId && bottomFieldPicOrderPresent == o.bottomFieldPicOrderPresent;
    }
    bool valid = false;
    int spsId = 0;
    bool bottomFieldPicOrderPresent = false;
};

void SkipScalingList(BitReader& br, int size) {
    int64_t last = 8, next = 8;
    for (int j = 0; j < size && !br.Overrun(); ++j) {
        // Deltas are coded in [-128, 127]; a file may say anything.
        if (next != 0) next = ((last + br.Se()) % 256 + 256) % 256;
        last = next == 0 ? last : next;
    }
}

// Ids and sizes are read as unsigned and range-checked before they index or
// shift anything.
Sps ParseSps(const uint8_t* nal, size_t n, uint32_t* id) {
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
    const uint32_t frameNumBits = br.Ue();
    const uint32_t pocType = br.Ue();
    uint32_t pocLsbBits = 0;
    if (frameNumBits > 12 || pocType > 2) return sps;
    sps.log2MaxFrameNum = static_cast<int>(frameNumBits) + 4;
    sps.pocType = static_cast<int>(pocType);
    if (sps.pocType == 0) {
        pocLsbBits = br.Ue();
        if (pocLsbBits > 12) return sps;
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
    return sps;
}

Pps ParsePps(const uint8_t* nal, size_t n, uint32_t* id) {
    Pps pps;
    std::vector<uint8_t> rbsp = Unescape(nal + 1, n - 1, 64);
    BitReader br(rbsp.data(), rbsp.size());
    *id = br.Ue();
    const uint32_t spsId = br.Ue();
    br.Bit();  // entropy coding mode
    pps.bottomFieldPicOrderPresent = br.Bit();
    pps.valid = !br.Overrun() && *id < kMaxPps && spsId < kMaxSps;
    pps.spsId = pps.valid ? static_cast<int>(spsId) : 0;
    return pps;
}

// MPEG-4 part 2 start codes.
constexpr uint8_t kVopCode = 0xB6;
constexpr uint8_t kUserDataCode = 0xB2;

// Calls fn(code, payload, payloadSize) for each start code 00 00 01 xx.
template <typename Fn>
void ForEachStartCode(const uint8_t* d, size_t n, Fn fn) {
    size_t k = FindStartCode(d, 0, n);
    while (k + 3 < n) {
        const size_t begin = k + 4;
        const size_t next = FindStartCode(d, begin, n);
        if (!fn(d[k + 3], d + begin, next - begin)) return;
        k = next;
    }
}

// DivX's packed-bitstream marker: user data whose text ends in 'p'.
bool IsPackedMarker(const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 1 < n && i < 255; ++i)
        if (p[i] == 'p' && p[i + 1] == 0) return true;
    return n > 0 && n <= 255 && p[n - 1] == 'p';
}

// Bits of vop_time_increment, from a video object layer header; 0 when the
// header gives none (the VOPs are then taken as coded), -1 when it is cut
// short.
int VolTimeIncrementBits(const uint8_t* p, size_t n) {
    BitReader br(p, n);
    br.Bit();     // random_accessible_vol
    br.Bits(8);   // video_object_type_indication
    uint32_t verid = 1;
    if (br.Bit()) {
        verid = br.Bits(4);
        br.Bits(3);
    }
    if (br.Bits(4) == 15) br.Bits(16);  // extended pixel aspect ratio
    if (br.Bit()) {                     // vol_control_parameters
        br.Bits(3);                     // chroma_format, low_delay
        if (br.Bit()) br.Bits(79);      // vbv parameters with their markers
    }
    const uint32_t shape = br.Bits(2);
    if (shape == 3 && verid != 1) br.Bits(4);
    br.Bit();  // marker
    const uint32_t resolution = br.Bits(16);
    if (br.Overrun()) return -1;
    if (resolution == 0) return 0;
    int bits = 1;
    while (bits < 16 && (1u << bits) < resolution) ++bits;
    return bits;
}

}  // namespace

struct KeyframeScanner::State {
    AVCodecID codec;
    int lengthSize = 0;  // H.264 in avcC form
    Sps sps[kMaxSps];
    Pps pps[kMaxPps];
    int64_t group = 0;
    int64_t prevPocMsb = 0;
    int64_t prevPocLsb = 0;
    bool seenIdr = false;

    void H264Nal(const uint8_t* nal, size_t n, PacketTraits& t, bool& haveSlice) {
        if (n < 2) return;
        const int type = nal[0] & 0x1F;
        const int refIdc = (nal[0] >> 5) & 3;
        if (type == 7) {
            uint32_t id = 0;
            Sps s = ParseSps(nal, n, &id);
            if (s.valid && !(sps[id] == s)) {
                sps[id] = s;
                ++version;
            }
        } else if (type == 8) {
            uint32_t id = 0;
            Pps p = ParsePps(nal, n, &id);
            if (p.valid && !(pps[id] == p)) {
                pps[id] = p;
                ++version;
            }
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
            if (ppsId >= kMaxPps || !pps[ppsId].valid || !sps[pps[ppsId].spsId].valid) return;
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
            const bool intra = sliceType == 2 || sliceType == 4;  // I or SI
            // A header cut short (only the chunk's first bytes were read)
            // changes nothing: the chunk is read again in full.
            int64_t baseMsb = idr ? 0 : prevPocMsb, baseLsb = idr ? 0 : prevPocLsb;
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
            t.key = idr || (intra && recoveryPoint);
            if (idr) {
                ++group;
                seenIdr = true;
            }
            prevPocMsb = baseMsb;
            prevPocLsb = baseLsb;
            t.group = group;
            if (s.pocType != 0) {
                // POC types 1 and 2: type 2 is decode order; type 1 is too
                // rare in AVI files to model, and is shown in decode order.
                t.order = PacketTraits::kDecodeOrder;
            }
            (void)field;
        }
    }
    bool recoveryPoint = false;

    // MPEG-4 part 2.
    int timeIncrementBits = 0;
    bool packed = false;
    uint32_t version = 0;

    void SetVol(int bits) {
        if (bits != timeIncrementBits) ++version;
        timeIncrementBits = bits;
    }

    void Mpeg4Headers(const uint8_t* d, size_t n) {
        ForEachStartCode(d, n, [&](uint8_t code, const uint8_t* p, size_t len) {
            if (code >= 0x20 && code <= 0x2F) SetVol(std::max(0, VolTimeIncrementBits(p, len)));
            if (code == kUserDataCode && IsPackedMarker(p, len)) packed = true;
            return code != kVopCode;
        });
    }

    PacketTraits Mpeg4(const uint8_t* d, size_t n) {
        PacketTraits t;
        // A chunk without a VOP (XviD's one-byte delay frames) holds no
        // picture; neither does a VOP that says it is not coded. Without a
        // VOP the chunk is not parsed either: only its whole says it has
        // none.
        t.parsed = false;
        t.picture = false;
        bool cut = false;
        ForEachStartCode(d, n, [&](uint8_t code, const uint8_t* p, size_t len) {
            if (code >= 0x20 && code <= 0x2F) {
                const int bits = VolTimeIncrementBits(p, len);
                if (bits < 0) {
                    cut = true;  // only the chunk's first bytes: read it whole
                    return false;
                }
                SetVol(bits);
            }
            if (code != kVopCode) return true;
            BitReader br(p, len);
            const uint32_t type = br.Bits(2);
            bool coded = true;
            t.parsed = true;
            if (timeIncrementBits > 0) {
                int guard = 0;
                while (br.Bit() && !br.Overrun() && ++guard < 64) {
                }
                br.Bit();  // marker
                br.Bits(timeIncrementBits);
                br.Bit();  // marker
                coded = br.Bit() != 0;
                if (br.Overrun()) {
                    t.parsed = false;  // cut short: read the whole chunk
                    coded = true;
                }
            }
            t.picture = coded;
            t.key = coded && type == 0;
            t.order = type == 2 ? PacketTraits::kBidirectional : PacketTraits::kAnchor;
            return false;
        });
        if (cut) t = PacketTraits{};
        return t;
    }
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
    if (codec == AV_CODEC_ID_MPEG4 && extradata && extradataSize > 0)
        state->Mpeg4Headers(extradata, static_cast<size_t>(extradataSize));
}

bool KeyframeScanner::Packed() const { return state->packed; }

bool KeyframeScanner::PackedMarkerIn(const uint8_t* data, int size) const {
    if (state->codec != AV_CODEC_ID_MPEG4 || !data || size <= 0) return false;
    bool found = false;
    ForEachStartCode(data, static_cast<size_t>(size), [&](uint8_t code, const uint8_t* p, size_t len) {
        if (code == kUserDataCode && IsPackedMarker(p, len)) found = true;
        return code != kVopCode && !found;
    });
    return found;
}

KeyframeScanner::KeyframeScanner(const KeyframeScanner& other) : state(new State(*other.state)) {}

KeyframeScanner::~KeyframeScanner() { delete state; }

uint32_t KeyframeScanner::HeadersVersion() const { return state->version; }

namespace {

void PutInt(std::string* out, int v) { out->append(reinterpret_cast<const char*>(&v), sizeof v); }

int GetInt(const std::string& in, size_t* at) {
    int v = 0;
    if (*at + sizeof v <= in.size()) std::memcpy(&v, in.data() + *at, sizeof v);
    *at += sizeof v;
    return v;
}

}  // namespace

// Only the sets that are valid are written: a stream uses a few of the
// kMaxSps and kMaxPps slots, so a state costs tens of bytes, not kilobytes.
std::string KeyframeScanner::SaveHeaders() const {
    std::string out;
    PutInt(&out, state->lengthSize);
    PutInt(&out, state->timeIncrementBits);
    PutInt(&out, state->packed);
    for (int id = 0; id < int(kMaxSps); ++id) {
        const Sps& s = state->sps[id];
        if (!s.valid) continue;
        PutInt(&out, id);
        PutInt(&out, s.frameMbsOnly | (s.separateColourPlane << 1) | (s.pocType << 2));
        PutInt(&out, s.log2MaxFrameNum | (s.log2MaxPocLsb << 8));
    }
    PutInt(&out, -1);
    for (int id = 0; id < int(kMaxPps); ++id) {
        const Pps& p = state->pps[id];
        if (!p.valid) continue;
        PutInt(&out, id);
        PutInt(&out, p.spsId | (p.bottomFieldPicOrderPresent << 8));
    }
    PutInt(&out, -1);
    return out;
}

void KeyframeScanner::RestoreHeaders(const std::string& saved) {
    size_t at = 0;
    state->lengthSize = GetInt(saved, &at);
    state->timeIncrementBits = GetInt(saved, &at);
    state->packed = GetInt(saved, &at) != 0;
    for (Sps& s : state->sps) s = Sps();
    for (Pps& p : state->pps) p = Pps();
    // The string is one SaveHeaders wrote; ids are checked all the same.
    for (int id = GetInt(saved, &at); id >= 0 && id < int(kMaxSps) && at < saved.size(); id = GetInt(saved, &at)) {
        Sps& s = state->sps[id];
        const int flags = GetInt(saved, &at), bits = GetInt(saved, &at);
        s.valid = true;
        s.frameMbsOnly = flags & 1;
        s.separateColourPlane = (flags >> 1) & 1;
        s.pocType = flags >> 2;
        s.log2MaxFrameNum = bits & 0xFF;
        s.log2MaxPocLsb = bits >> 8;
    }
    for (int id = GetInt(saved, &at); id >= 0 && id < int(kMaxPps) && at < saved.size(); id = GetInt(saved, &at)) {
        Pps& p = state->pps[id];
        const int v = GetInt(saved, &at);
        p.valid = true;
        p.spsId = v & 0xFF;
        p.bottomFieldPicOrderPresent = (v >> 8) & 1;
    }
}

void KeyframeScanner::StartGroup() {
    state->group = 0;
    state->prevPocMsb = 0;
    state->prevPocLsb = 0;
}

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
    case AV_CODEC_ID_MPEG4:
        t = state->Mpeg4(data, n);
        break;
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
