#include "keyframes_mpeg4.h"

#include "keyframes_bits.h"
#include "keyframes_saved.h"

#include <algorithm>

namespace imtk {
namespace {

// Start codes.
constexpr uint8_t kVopCode = 0xB6;
constexpr uint8_t kUserDataCode = 0xB2;
constexpr uint8_t kFirstVolCode = 0x20;
constexpr uint8_t kLastVolCode = 0x2F;

// VOP coding types.
constexpr uint32_t kIVop = 0;
constexpr uint32_t kBVop = 2;
// The object layer's grayscale shape, with extra fields after verid 1.
constexpr uint32_t kGrayscaleShape = 3;
// vbv_parameters: six fields and their markers.
constexpr int kVbvParameterBits = 79;
// vop_time_increment is 1 to 16 bits.
constexpr int kMaxTimeIncrementBits = 16;
// modulo_time_base ones looked past; a real one is a handful.
constexpr int kMaxModuloTimeBase = 64;
// The packed marker is looked for in user data of this many bytes at most.
constexpr size_t kMaxMarkerText = 255;

bool IsVol(uint8_t code) { return code >= kFirstVolCode && code <= kLastVolCode; }

// Calls fn(code, payload, payloadSize) for each start code 00 00 01 xx
// until it returns false.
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
    for (size_t i = 0; i + 1 < n && i < kMaxMarkerText; ++i)
        if (p[i] == 'p' && p[i + 1] == 0) return true;
    return n > 0 && n <= kMaxMarkerText && p[n - 1] == 'p';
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
        if (br.Bit()) br.Bits(kVbvParameterBits);
    }
    const uint32_t shape = br.Bits(2);
    if (shape == kGrayscaleShape && verid != 1) br.Bits(4);
    br.Bit();  // marker
    const uint32_t resolution = br.Bits(16);
    if (br.Overrun()) return -1;
    if (resolution == 0) return 0;
    int bits = 1;
    while (bits < kMaxTimeIncrementBits && (1u << bits) < resolution) ++bits;
    return bits;
}

}  // namespace

void Mpeg4Scanner::SetVol(int bits) {
    if (bits != timeIncrementBits_) ++version_;
    timeIncrementBits_ = bits;
}

void Mpeg4Scanner::ReadHeaders(const uint8_t* d, size_t n) {
    ForEachStartCode(d, n, [&](uint8_t code, const uint8_t* p, size_t len) {
        if (IsVol(code)) SetVol(std::max(0, VolTimeIncrementBits(p, len)));
        if (code == kUserDataCode && IsPackedMarker(p, len)) packed_ = true;
        return code != kVopCode;
    });
}

PacketTraits Mpeg4Scanner::Inspect(const uint8_t* d, size_t n) {
    PacketTraits t;
    // A chunk without a VOP (XviD's one-byte delay frames) holds no
    // picture; neither does a VOP that says it is not coded. Without a
    // VOP the chunk is not parsed either: only its whole says it has
    // none.
    t.parsed = false;
    t.picture = false;
    bool cut = false;
    ForEachStartCode(d, n, [&](uint8_t code, const uint8_t* p, size_t len) {
        if (IsVol(code)) {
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
        if (timeIncrementBits_ > 0) {
            int guard = 0;
            while (br.Bit() && !br.Overrun() && ++guard < kMaxModuloTimeBase) {
            }
            br.Bit();  // marker
            br.Bits(timeIncrementBits_);
            br.Bit();  // marker
            coded = br.Bit() != 0;
            if (br.Overrun()) {
                t.parsed = false;  // cut short: read the whole chunk
                coded = true;
            }
        }
        t.picture = coded;
        t.key = coded && type == kIVop;
        t.order = type == kBVop ? PacketTraits::kBidirectional : PacketTraits::kAnchor;
        return false;
    });
    if (cut) t = PacketTraits{};
    return t;
}

void Mpeg4Scanner::Save(std::string* out) const {
    PutInt(out, timeIncrementBits_);
    PutInt(out, packed_);
}

void Mpeg4Scanner::Restore(const std::string& in, size_t* at) {
    timeIncrementBits_ = GetInt(in, at);
    packed_ = GetInt(in, at) != 0;
}

bool Mpeg4PackedMarkerIn(const uint8_t* data, size_t size) {
    bool found = false;
    ForEachStartCode(data, size, [&](uint8_t code, const uint8_t* p, size_t len) {
        if (code == kUserDataCode && IsPackedMarker(p, len)) found = true;
        return code != kVopCode && !found;
    });
    return found;
}

}  // namespace imtk
