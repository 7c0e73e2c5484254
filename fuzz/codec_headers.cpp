#include "codec_headers.h"

#include <algorithm>
#include <iterator>

namespace fuzz {
namespace {

// RBSP <-> NAL payload: emulation prevention bytes.
std::vector<uint8_t> Unescape(const uint8_t* p, size_t n) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        out.push_back(p[i]);
    }
    return out;
}

std::vector<uint8_t> Escape(const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> out;
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

struct BitReader {
    const std::vector<uint8_t>& d;
    size_t pos = 0;  // in bits
    bool over = false;
    uint32_t Bit() {
        if (pos >= d.size() * 8) {
            over = true;
            return 0;
        }
        const uint32_t b = (d[pos / 8] >> (7 - pos % 8)) & 1;
        ++pos;
        return b;
    }
    uint64_t Bits(int n) {
        uint64_t v = 0;
        while (n-- > 0) v = v << 1 | Bit();
        return v;
    }
    uint64_t Ue() {
        int zeros = 0;
        while (!Bit() && !over && zeros < 40) ++zeros;
        return (uint64_t(1) << zeros) - 1 + Bits(zeros);
    }
};

struct BitWriter {
    std::vector<uint8_t> d;
    size_t pos = 0;
    void Bit(uint32_t b) {
        if (pos % 8 == 0) d.push_back(0);
        if (b & 1) d.back() |= uint8_t(0x80 >> (pos % 8));
        ++pos;
    }
    void Bits(uint64_t v, int n) {
        while (n-- > 0) Bit(uint32_t(v >> n) & 1);
    }
    void Ue(uint64_t v) {  // v up to 2^32 - 2 as a reader of 32-bit values sees it
        const uint64_t code = v + 1;
        int len = 0;
        while ((code >> len) > 1) ++len;
        Bits(0, len);
        Bits(code, len + 1);
    }
    void Se(int64_t v) { Ue(v <= 0 ? uint64_t(-2 * v) : uint64_t(2 * v - 1)); }
    void Trailing() {
        Bit(1);
        while (pos % 8) Bit(0);
    }
};

// Values for exp-Golomb fields: ids and log2 sizes at and past their
// limits, and at and past 2^31 where a signed cast turns negative.
uint64_t GolombValue(Rng& rng, uint64_t old) {
    static const uint64_t kValues[] = {0,  1,   2,   3,   4,          12,         13,         16,
                                       31, 32,  33,  255, 256,        65535,      0x7FFFFFFF, 0x80000000,
                                       0x80000001,   0xFFFFFFF0,      0xFFFFFFFE};
    switch (rng.Below(4)) {
    case 0: return old + 1;
    case 1: return rng.Below(64);
    default: return Pick(rng, kValues);
    }
}

// Bit positions of exp-Golomb fields at the start of an H.264 SPS, PPS or
// slice header, as far as they can be found without the other sets.
std::vector<size_t> H264Fields(const std::vector<uint8_t>& rbsp, int type) {
    std::vector<size_t> at;
    BitReader br{rbsp};
    br.pos = 8;  // NAL header
    auto ue = [&] {
        at.push_back(br.pos);
        return br.Ue();
    };
    if (type == 7) {
        const uint64_t profile = br.Bits(8);
        br.Bits(16);
        ue();  // seq_parameter_set_id
        static const uint64_t kHigh[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
        if (std::find(std::begin(kHigh), std::end(kHigh), profile) != std::end(kHigh)) {
            if (ue() == 3) br.Bit();
            ue();
            ue();
            br.Bit();
            if (br.Bit()) return at;  // scaling lists: fields past here move
        }
        ue();  // log2_max_frame_num_minus4
        const uint64_t pocType = ue();
        if (pocType == 0) {
            ue();  // log2_max_pic_order_cnt_lsb_minus4
        } else if (pocType == 1) {
            br.Bit();
            ue();  // offset_for_non_ref_pic (se, same coding)
            ue();
            ue();  // num_ref_frames_in_pic_order_cnt_cycle
            return at;
        }
        ue();  // max_num_ref_frames
        br.Bit();
        ue();  // width in macroblocks
        ue();  // height in map units
    } else if (type == 8) {
        ue();  // pic_parameter_set_id
        ue();  // seq_parameter_set_id
    } else {
        ue();  // first_mb_in_slice
        ue();  // slice_type
        ue();  // pic_parameter_set_id
    }
    if (br.over) at.clear();
    return at;
}

// Rewrites one exp-Golomb field of an H.264 NAL (its payload escaped).
bool MutateH264Nal(Rng& rng, std::vector<uint8_t>* nal) {
    if (nal->empty()) return false;
    const int type = (*nal)[0] & 0x1F;
    if (type != 1 && type != 5 && type != 7 && type != 8) return false;
    std::vector<uint8_t> rbsp = Unescape(nal->data(), nal->size());
    const std::vector<size_t> fields = H264Fields(rbsp, type);
    if (fields.empty()) return false;
    // Mostly the first field (the ids the reader indexes tables with).
    const size_t which = rng.OneIn(2) ? 0 : rng.Below(fields.size());
    BitReader br{rbsp};
    br.pos = fields[which];
    const uint64_t old = br.Ue();
    const size_t after = br.pos;
    BitWriter bw;
    BitReader copy{rbsp};
    while (copy.pos < fields[which]) bw.Bit(copy.Bit());
    bw.Ue(GolombValue(rng, old));
    copy.pos = after;
    while (copy.pos < rbsp.size() * 8) bw.Bit(copy.Bit());
    *nal = Escape(bw.d);
    return true;
}

// A fresh SPS with values at the edges of what the fields allow: ids past
// 31, log2 fields past 16, scaling lists with huge deltas, each POC type.
std::vector<uint8_t> SynthesizeSps(Rng& rng) {
    BitWriter bw;
    bw.Bits(0x67, 8);
    static const uint64_t kProfiles[] = {66, 77, 88, 100, 110, 122, 244};
    const uint64_t profile = Pick(rng, kProfiles);
    bw.Bits(profile, 8);
    bw.Bits(0, 8);
    bw.Bits(30, 8);
    bw.Ue(rng.OneIn(2) ? GolombValue(rng, 0) : 0);
    if (profile >= 100) {
        const uint64_t chroma = rng.OneIn(4) ? GolombValue(rng, 1) : 1;
        bw.Ue(chroma);
        if (chroma == 3) bw.Bit(0);
        bw.Ue(rng.OneIn(4) ? GolombValue(rng, 0) : 0);
        bw.Ue(rng.OneIn(4) ? GolombValue(rng, 0) : 0);
        bw.Bit(0);
        const bool lists = rng.OneIn(2);
        bw.Bit(lists);
        if (lists) {
            for (int i = 0; i < (chroma == 3 ? 12 : 8); ++i) {
                const bool present = rng.OneIn(2);
                bw.Bit(present);
                if (!present) continue;
                const int n = i < 6 ? 16 : 64;
                for (int j = 0; j < n; ++j) {
                    static const int64_t kDeltas[] = {0,      1,      -1,        127,        -128,
                                                      128,    -129,   1 << 20,   -(1 << 20), 0x7FFFFFFF,
                                                      -0x7FFFFFFF, 0x3FFFFFFF};
                    const int64_t delta = Pick(rng, kDeltas);
                    bw.Se(delta);
                    if (delta == 0 || rng.OneIn(8)) break;  // the list ends at a zero next scale
                }
            }
        }
    }
    bw.Ue(rng.OneIn(2) ? GolombValue(rng, 0) : rng.Below(13));  // log2_max_frame_num_minus4
    const uint64_t pocType = rng.OneIn(6) ? GolombValue(rng, 0) : rng.Below(3);
    bw.Ue(pocType);
    if (pocType == 0) {
        bw.Ue(rng.OneIn(2) ? GolombValue(rng, 0) : rng.Below(13));
    } else if (pocType == 1) {
        bw.Bit(rng.Below(2));
        bw.Se(rng.OneIn(2) ? 0x7FFFFFFF : -int64_t(rng.Below(1000)));
        bw.Se(rng.OneIn(2) ? -0x7FFFFFFF : int64_t(rng.Below(1000)));
        const uint64_t cycle = rng.OneIn(3) ? GolombValue(rng, 0) : rng.Below(4);
        bw.Ue(cycle);
        for (uint64_t i = 0; i < std::min<uint64_t>(cycle, 300); ++i) bw.Se(rng.OneIn(2) ? 0x7FFFFFFF : 1);
    }
    bw.Ue(rng.Below(17));  // max_num_ref_frames
    bw.Bit(0);
    bw.Ue(rng.OneIn(4) ? GolombValue(rng, 0) : rng.Below(4));  // width in macroblocks - 1
    bw.Ue(rng.OneIn(4) ? GolombValue(rng, 0) : rng.Below(4));
    bw.Bit(1);  // frame_mbs_only
    bw.Bit(1);
    bw.Bit(0);  // no cropping
    bw.Bit(0);  // no VUI
    bw.Trailing();
    return Escape(bw.d);
}

struct Span {
    size_t begin, end;  // NAL or MPEG-4 unit without its start code
};

// Units behind 00 00 01 start codes.
std::vector<Span> StartCodeUnits(const std::vector<uint8_t>& d, size_t from) {
    std::vector<size_t> starts;
    for (size_t i = from; i + 3 <= d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) starts.push_back(i + 3);
    std::vector<Span> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : d.size();
        // A zero before the next start code belongs to its four-byte form.
        while (end > starts[k] && k + 1 < starts.size() && d[end - 1] == 0) --end;
        out.push_back({starts[k], end});
    }
    return out;
}

// NAL units of an avcC record (strf extradata that starts with version 1).
std::vector<Span> AvccUnits(const std::vector<uint8_t>& d, size_t from) {
    std::vector<Span> out;
    if (d.size() < from + 7 || d[from] != 1) return out;
    size_t pos = from + 5;
    for (int set = 0; set < 2 && pos < d.size(); ++set) {
        const int n = set == 0 ? d[pos] & 0x1F : d[pos];
        ++pos;
        for (int i = 0; i < n && pos + 2 <= d.size(); ++i) {
            const size_t len = size_t(d[pos]) << 8 | d[pos + 1];
            pos += 2;
            if (pos + len > d.size()) return out;
            out.push_back({pos, pos + len});
            pos += len;
        }
    }
    return out;
}

bool ReplaceSpan(std::vector<uint8_t>* d, Span s, const std::vector<uint8_t>& with, bool avcc) {
    if (avcc) {
        if (with.size() > 0xFFFF || s.begin < 2) return false;
        (*d)[s.begin - 2] = uint8_t(with.size() >> 8);
        (*d)[s.begin - 1] = uint8_t(with.size());
    }
    d->erase(d->begin() + s.begin, d->begin() + s.end);
    d->insert(d->begin() + s.begin, with.begin(), with.end());
    return true;
}

}  // namespace

// H.264 parameter sets and slice headers, and MPEG-4 VOL/VOP headers, in a
// chunk's payload from `from` on (strf: past the BITMAPINFOHEADER).
bool MutateCodecHeaders(Rng& rng, std::vector<uint8_t>* d, size_t from) {
    if (d->size() < from) return false;
    bool avcc = false;
    std::vector<Span> units = StartCodeUnits(*d, from);
    if (units.empty()) {
        units = AvccUnits(*d, from);
        avcc = !units.empty();
    }
    if (rng.OneIn(6)) {  // a new SPS, in place of one or in front of everything
        const std::vector<uint8_t> sps = SynthesizeSps(rng);
        for (const Span& u : units)
            if (u.end > u.begin && ((*d)[u.begin] & 0x1F) == 7)
                return ReplaceSpan(d, u, sps, avcc);
        if (avcc) return false;
        std::vector<uint8_t> unit = {0, 0, 0, 1};
        unit.insert(unit.end(), sps.begin(), sps.end());
        d->insert(d->begin() + from, unit.begin(), unit.end());
        return true;
    }
    if (units.empty()) return false;
    const Span u = units[rng.Below(units.size())];
    if (u.end <= u.begin) return false;
    const uint8_t code = (*d)[u.begin];
    const size_t len = u.end - u.begin;
    if (code == 0xB6 && len >= 2) {
        // MPEG-4 VOP: the coding type (I, P, B, S) in the first two bits.
        (*d)[u.begin + 1] = uint8_t(((*d)[u.begin + 1] & 0x3F) | rng.Below(4) << 6);
        return true;
    }
    if ((code >= 0x20 && code <= 0x2F) || code == 0xB0 || code == 0xB5) {
        // MPEG-4 VOL (or VOS/VO): a bit field somewhere in its first bytes;
        // the fields are too conditional to walk, so any run of bits.
        std::vector<uint8_t> unit(d->begin() + u.begin + 1, d->begin() + u.end);
        if (unit.empty()) return false;
        static const int kWidths[] = {1, 2, 4, 8, 13, 16};
        const int width = Pick(rng, kWidths);
        const size_t bits = std::min<size_t>(unit.size() * 8, 96);
        const size_t at = rng.Below(bits);
        const int mode = static_cast<int>(rng.Below(3));
        for (int i = 0; i < width && at + i < unit.size() * 8; ++i) {
            const size_t bit = at + i;
            const uint8_t mask = uint8_t(0x80 >> (bit % 8));
            const bool one = mode == 0 ? true : mode == 1 ? false : rng.OneIn(2);
            unit[bit / 8] = one ? (unit[bit / 8] | mask) : (unit[bit / 8] & ~mask);
        }
        std::copy(unit.begin(), unit.end(), d->begin() + u.begin + 1);
        return true;
    }
    std::vector<uint8_t> nal(d->begin() + u.begin, d->begin() + u.end);
    if (!MutateH264Nal(rng, &nal)) return false;
    return ReplaceSpan(d, u, nal, avcc);
}

}  // namespace fuzz
