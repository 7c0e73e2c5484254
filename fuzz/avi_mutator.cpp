#include "avi_mutator.h"

#include "riff.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace fuzz {
namespace {

// ---------------------------------------------------------------- randomness

class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t Next() {
        uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, n); n > 0.
    size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
    bool OneIn(size_t n) { return Below(n) == 0; }

private:
    uint64_t s_;
};

template <typename T, size_t N>
const T& Pick(Rng& rng, const T (&items)[N]) {
    return items[rng.Below(N)];
}

// Values that sit on the reader's bounds: signedness, small tables, the
// frame and size limits, and exponents of two around them.
const uint64_t kInteresting[] = {0,          1,          2,          3,          4,
                                 7,          8,          15,         16,         17,
                                 31,         32,         33,         63,         64,
                                 127,        128,        255,        256,        257,
                                 1000,       1023,       1024,       4096,       0x7FFF,
                                 0x8000,     0xFFFF,     0x10000,    1000000,    1000000000,
                                 0x3FFFFFFF, 0x7FFFFFFE, 0x7FFFFFFF, 0x80000000, 0x80000001,
                                 0xFFFFFFFE, 0xFFFFFFFF};

const char* const kFourccs[] = {
    "vids", "auds", "txts", "mids", "H264", "h264", "X264", "avc1", "FMP4", "XVID", "xvid",
    "DIVX", "DX50", "MP4V", "MJPG", "mrle", "cvid", "CVID", "MSVC", "CRAM", "HFYU", "FFV1",
    "tscc", "00dc", "00db", "01wb", "00pc", "01dc", "ix00", "ix01", "idx1", "indx", "JUNK",
    "LIST", "RIFF", "movi", "rec ", "hdrl", "strl", "odml", "AVIX", "avih", "strh", "strf",
    "dmlh", "\1\0\0\0", "\2\0\0\0", "\3\0\0\0", "\0\0\0\0"};

uint32_t AnyFourcc(Rng& rng) {
    const char* s = Pick(rng, kFourccs);
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

uint64_t Mask(int bytes) { return bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1; }

// A new value for a field of `bytes` bytes that held `old`.
uint64_t NewValue(Rng& rng, uint64_t old, int bytes) {
    uint64_t v;
    switch (rng.Below(7)) {
    case 0:
    case 1: v = Pick(rng, kInteresting); break;
    case 2: v = old + 1 + rng.Below(16); break;
    case 3: v = old - 1 - rng.Below(16); break;
    case 4: v = rng.OneIn(2) ? old * 2 + rng.Below(2) : old / 2; break;
    case 5: v = old ^ (1ull << rng.Below(8 * bytes)); break;
    default: v = rng.Next(); break;
    }
    // Negative small values often come out as huge unsigned ones.
    if (rng.OneIn(8)) v = -v;
    return v & Mask(bytes);
}

uint64_t Load(const std::vector<uint8_t>& d, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(d[at + i]) << (8 * i);
    return v;
}

void Store(std::vector<uint8_t>* d, size_t at, int bytes, uint64_t v) {
    for (int i = 0; i < bytes; ++i) (*d)[at + i] = uint8_t(v >> (8 * i));
}

// ---------------------------------------------------------------- layouts

struct Field {
    uint16_t offset;
    uint8_t bytes;
    bool fourcc;
};

const Field kAvih[] = {{0, 4, 0},  {4, 4, 0},  {8, 4, 0},  {12, 4, 0}, {16, 4, 0},
                       {20, 4, 0}, {24, 4, 0}, {28, 4, 0}, {32, 4, 0}, {36, 4, 0}};
const Field kStrh[] = {{0, 4, 1},  {4, 4, 1},  {8, 4, 0},  {12, 2, 0}, {14, 2, 0}, {16, 4, 0},
                       {20, 4, 0}, {24, 4, 0}, {28, 4, 0}, {32, 4, 0}, {36, 4, 0}, {40, 4, 0},
                       {44, 4, 0}, {48, 2, 0}, {50, 2, 0}, {52, 2, 0}, {54, 2, 0}};
// BITMAPINFOHEADER; the palette or codec extradata follows.
const Field kStrfVideo[] = {{0, 4, 0},  {4, 4, 0},  {8, 4, 0},  {12, 2, 0}, {14, 2, 0}, {16, 4, 1},
                            {20, 4, 0}, {24, 4, 0}, {28, 4, 0}, {32, 4, 0}, {36, 4, 0}};
// WAVEFORMATEX.
const Field kStrfAudio[] = {{0, 2, 0}, {2, 2, 0}, {4, 4, 0}, {8, 4, 0}, {12, 2, 0}, {14, 2, 0}, {16, 2, 0}};
const Field kDmlh[] = {{0, 4, 0}};
// OpenDML super index (indx) and standard index (ix##) headers.
const Field kIndxHead[] = {{0, 2, 0}, {2, 1, 0}, {3, 1, 0}, {4, 4, 0}, {8, 4, 1}};
const Field kIndxEntry[] = {{0, 8, 0}, {8, 4, 0}, {12, 4, 0}};
const Field kIxHead[] = {{0, 2, 0}, {2, 1, 0}, {3, 1, 0}, {4, 4, 0}, {8, 4, 1}, {12, 8, 0}, {20, 4, 0}};
const Field kIxEntry[] = {{0, 4, 0}, {4, 4, 0}};
const Field kIdx1Entry[] = {{0, 4, 1}, {4, 4, 0}, {8, 4, 0}, {12, 4, 0}};
// Palette change: first entry, count, flags.
const Field kPaletteChange[] = {{0, 1, 0}, {1, 1, 0}, {2, 2, 0}};

template <size_t N>
bool MutateField(Rng& rng, std::vector<uint8_t>* d, size_t base, const Field (&fields)[N]) {
    const Field& f = Pick(rng, fields);
    if (base + f.offset + f.bytes > d->size()) return false;
    const size_t at = base + f.offset;
    if (f.fourcc && rng.OneIn(2))
        Store(d, at, 4, AnyFourcc(rng));
    else
        Store(d, at, f.bytes, NewValue(rng, Load(*d, at, f.bytes), f.bytes));
    return true;
}

// Entries of `stride` bytes from `base`: edit a field, duplicate one, repeat
// one many times, drop or swap some.
template <size_t N>
bool MutateTable(Rng& rng, std::vector<uint8_t>* d, size_t base, size_t stride, const Field (&fields)[N],
                 size_t room) {
    if (d->size() < base) return false;
    const size_t count = (d->size() - base) / stride;
    const size_t pick = count ? base + rng.Below(count) * stride : base;
    switch (count ? rng.Below(6) : 5) {
    case 0:
    case 1:
    case 2:
        return MutateField(rng, d, pick, fields);
    case 3: {  // the same entry again, once or many times, here or at the end
        const std::vector<uint8_t> entry(d->begin() + pick, d->begin() + pick + stride);
        size_t copies = rng.OneIn(3) ? 1 + rng.Below(std::max<size_t>(1, room / stride)) : 1 + rng.Below(4);
        copies = std::min(copies, room / stride);
        const size_t at = rng.OneIn(2) ? pick : base + count * stride;
        for (size_t i = 0; i < copies; ++i) d->insert(d->begin() + at, entry.begin(), entry.end());
        return copies > 0;
    }
    case 4: {  // drop entries, or swap two
        if (rng.OneIn(2)) {
            const size_t n = std::min<size_t>(1 + rng.Below(4), (d->size() - pick) / stride);
            d->erase(d->begin() + pick, d->begin() + pick + n * stride);
        } else {
            const size_t other = base + rng.Below(count) * stride;
            std::swap_ranges(d->begin() + pick, d->begin() + pick + stride, d->begin() + other);
        }
        return true;
    }
    default:  // cut mid-entry, or a new entry of random bytes
        if (rng.OneIn(2) && d->size() > base) {
            d->resize(base + rng.Below(d->size() - base));
        } else if (room >= stride) {
            for (size_t i = 0; i < stride; ++i) d->push_back(uint8_t(rng.Next()));
        }
        return true;
    }
}

// ---------------------------------------------------------------- bitstreams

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

// ---------------------------------------------------------------- the tree

bool Is(uint32_t id, const char (&s)[5]) { return id == FourCC(s); }
char Byte(uint32_t id, int i) { return char(id >> (8 * i)); }
bool IsStreamChunk(uint32_t id, const char* tail) {
    return Byte(id, 2) == tail[0] && Byte(id, 3) == tail[1];
}
bool IsDataChunk(uint32_t id) {
    return IsStreamChunk(id, "dc") || IsStreamChunk(id, "db") || IsStreamChunk(id, "wb");
}

RiffNode* FindChild(std::vector<RiffNode>& nodes, bool list, uint32_t id) {
    for (RiffNode& n : nodes)
        if (!n.raw && n.isList == list && (list ? n.listType : n.id) == id) return &n;
    return nullptr;
}

RiffNode* Movi(std::vector<RiffNode>& top) {
    if (top.empty() || !top[0].isList) return nullptr;
    return FindChild(top[0].children, true, FourCC("movi"));
}

// idx1 entries for the leaf chunks directly in movi, offsets from the list's
// type field as the usual muxers write them; key flags kept from the old
// index where it had an entry at the same place, else on every 8th chunk.
std::vector<uint8_t> RebuildIdx1(RiffNode& movi, const std::vector<uint8_t>& old) {
    std::vector<uint8_t> out;
    size_t offset = 4;
    size_t i = 0;
    for (const RiffNode& c : movi.children) {
        if (!c.raw && !c.isList) {
            const size_t e = out.size();
            out.resize(e + 16);
            const uint32_t flags = i * 16 + 8 <= old.size() ? uint32_t(Load(old, i * 16 + 4, 4))
                                                            : (i % 8 == 0 ? 0x10u : 0u);
            Store(&out, e, 4, c.id);
            Store(&out, e + 4, 4, flags);
            Store(&out, e + 8, 4, offset);
            Store(&out, e + 12, 4, c.data.size());
            ++i;
        }
        offset += NodeSize(c);
    }
    return out;
}

const uint8_t kPackedUserData[] = {0, 0, 1, 0xB2, 'D', 'i', 'v', 'X', '5', '0', '3', 'b', '1', '3', '9', '3', 'p'};

// Edits of the movi list that DivX and XviD files show: packed B-frames
// (two pictures in one chunk, a placeholder in the next), 1-byte delay
// chunks, dropped (empty) chunks.
bool MutateMovi(Rng& rng, RiffNode& movi) {
    std::vector<size_t> data;
    for (size_t i = 0; i < movi.children.size(); ++i)
        if (!movi.children[i].raw && !movi.children[i].isList && IsDataChunk(movi.children[i].id))
            data.push_back(i);
    if (data.empty()) return false;
    const size_t k = rng.Below(data.size());
    RiffNode& c = movi.children[data[k]];
    switch (rng.Below(4)) {
    case 0:
        if (k + 1 < data.size()) {
            RiffNode& next = movi.children[data[k + 1]];
            c.data.insert(c.data.end(), next.data.begin(), next.data.end());
            next.data.resize(std::min<size_t>(next.data.size(), 7));
            if (rng.OneIn(2)) c.data.insert(c.data.begin(), std::begin(kPackedUserData), std::end(kPackedUserData));
            return true;
        }
        return false;
    case 1: c.data.assign(1, 0x7F); return true;
    case 2: c.data.clear(); return true;
    default:  // palette change chunk for this stream before the chunk
    {
        RiffNode pc;
        pc.id = (c.id & 0xFFFF) | uint32_t('p') << 16 | uint32_t('c') << 24;
        const size_t n = rng.OneIn(2) ? 256 : rng.Below(300);
        pc.data = {uint8_t(rng.Below(256)), uint8_t(n), 0, 0};
        for (size_t i = 0; i < n * 4; ++i) pc.data.push_back(uint8_t(rng.Next()));
        movi.children.insert(movi.children.begin() + data[k], std::move(pc));
        return true;
    }
    }
}

// The stream type named by the strh beside a strf, "vids" when unknown.
uint32_t StreamTypeOf(std::vector<RiffNode>& top, const RiffNode* strf) {
    std::vector<RiffNode*> all;
    CollectNodes(top, &all);
    for (RiffNode* n : all) {
        if (!n->isList || n->listType != FourCC("strl")) continue;
        bool mine = false;
        uint32_t type = FourCC("vids");
        for (const RiffNode& c : n->children) {
            if (&c == strf) mine = true;
            if (!c.isList && Is(c.id, "strh") && c.data.size() >= 4) type = uint32_t(Load(c.data, 0, 4));
        }
        if (mine) return type;
    }
    return FourCC("vids");
}

// One edit of a chunk by what it is.
bool MutateLeaf(Rng& rng, std::vector<RiffNode>& top, RiffNode& n, size_t room, ByteMutator bytes) {
    std::vector<uint8_t>& d = n.data;
    const uint32_t id = n.id;
    if (Is(id, "avih")) return MutateField(rng, &d, 0, kAvih);
    if (Is(id, "strh")) return MutateField(rng, &d, 0, kStrh);
    if (Is(id, "dmlh")) return MutateField(rng, &d, 0, kDmlh);
    if (Is(id, "strf")) {
        if (StreamTypeOf(top, &n) != FourCC("vids")) return MutateField(rng, &d, 0, kStrfAudio);
        switch (rng.Below(4)) {
        case 0: return MutateCodecHeaders(rng, &d, 40);
        case 1: {  // extradata or palette: cut, grown or edited
            if (d.size() > 40 && rng.OneIn(2)) {
                d.resize(40 + rng.Below(d.size() - 40));
            } else {
                const size_t add = std::min<size_t>(room, 1 + rng.Below(1024));
                for (size_t i = 0; i < add; ++i) d.push_back(uint8_t(rng.Next()));
            }
            return true;
        }
        default: return MutateField(rng, &d, 0, kStrfVideo);
        }
    }
    if (Is(id, "idx1")) {
        // Point an entry at a real chunk, or rebuild the index from movi
        // (after other edits moved chunks), or edit the table.
        RiffNode* movi = Movi(top);
        if (movi && rng.OneIn(4)) {
            const std::vector<uint8_t> fresh = RebuildIdx1(*movi, d);
            if (rng.OneIn(2) || d.size() < 16 || fresh.size() < 16) {
                d = fresh;
            } else {
                const size_t from = rng.Below(fresh.size() / 16) * 16;
                const size_t to = rng.Below(d.size() / 16) * 16;
                std::copy(fresh.begin() + from + 8, fresh.begin() + from + 12, d.begin() + to + 8);
            }
            return true;
        }
        return MutateTable(rng, &d, 0, 16, kIdx1Entry, room);
    }
    if (Is(id, "indx")) {
        if (rng.OneIn(3)) return MutateField(rng, &d, 0, kIndxHead);
        return MutateTable(rng, &d, 24, 16, kIndxEntry, room);
    }
    if (Byte(id, 0) == 'i' && Byte(id, 1) == 'x') {
        if (rng.OneIn(3)) return MutateField(rng, &d, 0, kIxHead);
        return MutateTable(rng, &d, 24, 8, kIxEntry, room);
    }
    if (IsStreamChunk(id, "pc")) {
        if (rng.OneIn(2)) return MutateField(rng, &d, 0, kPaletteChange);
        d.resize(rng.Below(d.size() + 8));
        return true;
    }
    if (IsDataChunk(id) && rng.OneIn(2) && MutateCodecHeaders(rng, &d, 0)) return true;
    // Bytes of the payload: the fallback mutator, within the room left.
    if (!bytes || rng.OneIn(8)) {
        d.resize(rng.Below(d.size() + 1));
        return true;
    }
    // libFuzzer's mutator writes a byte even when it may not: never give it
    // an empty buffer.
    const size_t size = d.size();
    d.resize(size + std::min<size_t>(room, 64));
    if (d.empty()) return false;
    d.resize(bytes(d.data(), size, d.size()));
    return true;
}

// Fourcc, list type, size field, or a chunk duplicated, dropped, moved or
// swapped with its neighbour.
bool MutateShape(Rng& rng, std::vector<RiffNode>& top, size_t room) {
    std::vector<RiffNode*> all;
    CollectNodes(top, &all);
    if (all.empty()) return false;
    RiffNode& n = *all[rng.Below(all.size())];
    if (n.raw) return false;
    switch (rng.Below(5)) {
    case 0:
        if (n.isList && rng.OneIn(2))
            n.listType = AnyFourcc(rng);
        else if (IsDataChunk(n.id) && rng.OneIn(2))  // another stream number
            n.id = (n.id & 0xFFFF0000u) | uint32_t('0' + rng.Below(3)) | uint32_t('0' + rng.Below(10)) << 8;
        else
            n.id = AnyFourcc(rng);
        return true;
    case 1:
        n.declaredSize = uint32_t(NewValue(rng, NodeSize(n) - 8, 4));
        n.keepSize = true;
        return true;
    default: {
        // Structural edits on a list's children.
        std::vector<RiffNode*> lists;
        for (RiffNode* p : all)
            if (p->isList && !p->children.empty()) lists.push_back(p);
        if (lists.empty()) return false;
        std::vector<RiffNode>& kids = lists[rng.Below(lists.size())]->children;
        const size_t i = rng.Below(kids.size());
        switch (rng.Below(4)) {
        case 0: {
            if (NodeSize(kids[i]) > room) return false;
            RiffNode copy = kids[i];
            const size_t reps = rng.OneIn(4) ? std::max<size_t>(1, std::min<size_t>(64, room / NodeSize(copy))) : 1;
            for (size_t r = 0; r < reps; ++r) kids.insert(kids.begin() + i, copy);
            return true;
        }
        case 1: kids.erase(kids.begin() + i); return true;
        case 2: {
            const size_t j = rng.Below(kids.size());
            std::swap(kids[i], kids[j]);
            return i != j;
        }
        default: {  // into another list
            RiffNode moved = std::move(kids[i]);
            kids.erase(kids.begin() + i);
            std::vector<RiffNode*> again;
            CollectNodes(top, &again);
            std::vector<RiffNode*> targets;
            for (RiffNode* p : again)
                if (p->isList) targets.push_back(p);
            if (targets.empty()) return false;
            std::vector<RiffNode>& dst = targets[rng.Below(targets.size())]->children;
            dst.insert(dst.begin() + rng.Below(dst.size() + 1), std::move(moved));
            return true;
        }
        }
    }
    }
}

size_t Total(const std::vector<RiffNode>& nodes) {
    size_t t = 0;
    for (const RiffNode& n : nodes) t += NodeSize(n);
    return t;
}

bool MutateTree(Rng& rng, std::vector<RiffNode>& top, size_t maxSize, ByteMutator bytes) {
    const size_t total = Total(top);
    const size_t room = maxSize > total ? maxSize - total : 0;
    if (rng.OneIn(6)) return MutateShape(rng, top, room);
    if (rng.OneIn(8)) {
        RiffNode* movi = Movi(top);
        return movi && MutateMovi(rng, *movi);
    }
    std::vector<RiffNode*> leaves;
    CollectNodes(top, &leaves);
    leaves.erase(std::remove_if(leaves.begin(), leaves.end(), [](RiffNode* n) { return n->isList || n->raw; }),
                 leaves.end());
    if (leaves.empty()) return false;
    // Headers and indexes are few against hundreds of data chunks: give
    // them half the picks.
    std::vector<RiffNode*> structural;
    for (RiffNode* n : leaves)
        if (!IsDataChunk(n->id)) structural.push_back(n);
    RiffNode* n = !structural.empty() && rng.OneIn(2) ? structural[rng.Below(structural.size())]
                                                     : leaves[rng.Below(leaves.size())];
    return MutateLeaf(rng, top, *n, room, bytes);
}

size_t Emit(const std::vector<uint8_t>& bytes, uint8_t* out, size_t maxSize) {
    const size_t n = std::min(bytes.size(), maxSize);
    std::memcpy(out, bytes.data(), n);
    return n;
}

}  // namespace

size_t MutateAvi(uint8_t* data, size_t size, size_t maxSize, unsigned seed, ByteMutator bytes) {
    Rng rng(seed);
    std::vector<RiffNode> top = ParseRiff(data, size);
    const bool riff = !top.empty() && top[0].isList && Is(top[0].id, "RIFF");
    if (!riff || rng.OneIn(8)) {
        if (bytes) return bytes(data, size, maxSize);
        return size;
    }
    const int edits = 1 + static_cast<int>(rng.OneIn(3) ? rng.Below(4) : 0);
    bool changed = false;
    for (int i = 0; i < edits; ++i) changed |= MutateTree(rng, top, maxSize, bytes);
    std::vector<uint8_t> out = WriteRiff(top);
    if (!changed || out.size() > maxSize) {
        // Grown past the limit: a cut file is a case of its own now and then,
        // else the bytes get an ordinary mutation.
        if (changed && rng.OneIn(4)) return Emit(out, data, maxSize);
        return bytes ? bytes(data, size, maxSize) : size;
    }
    return Emit(out, data, maxSize);
}

size_t CrossOverAvi(const uint8_t* a, size_t sizeA, const uint8_t* b, size_t sizeB, uint8_t* out,
                    size_t maxOut, unsigned seed) {
    Rng rng(seed);
    std::vector<RiffNode> ta = ParseRiff(a, sizeA);
    std::vector<RiffNode> tb = ParseRiff(b, sizeB);
    std::vector<RiffNode*> na, nb;
    CollectNodes(ta, &na);
    CollectNodes(tb, &nb);
    std::vector<RiffNode*> lists;
    for (RiffNode* n : na)
        if (n->isList) lists.push_back(n);
    if (lists.empty() || nb.empty()) return 0;
    const RiffNode& graft = *nb[rng.Below(nb.size())];
    std::vector<RiffNode>& kids = lists[rng.Below(lists.size())]->children;
    // Replace a node of the same kind (headers of one file in the other), or
    // insert.
    for (RiffNode& k : kids) {
        if (!k.raw && !graft.raw && k.id == graft.id && k.isList == graft.isList &&
            (!k.isList || k.listType == graft.listType) && rng.OneIn(2)) {
            k = graft;
            return Emit(WriteRiff(ta), out, maxOut);
        }
    }
    kids.insert(kids.begin() + rng.Below(kids.size() + 1), graft);
    const std::vector<uint8_t> bytes = WriteRiff(ta);
    return bytes.size() <= maxOut ? Emit(bytes, out, maxOut) : 0;
}

}  // namespace fuzz
