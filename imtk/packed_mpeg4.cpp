#include "packed_mpeg4.h"

#include "keyframes.h"

#include <algorithm>

namespace imtk {
namespace {

constexpr uint8_t kVopCode = 0xB6;
constexpr uint8_t kSequenceCode = 0xB0;  // visual object sequence header
constexpr uint8_t kUserDataCode = 0xB2;

// Offset of the first 00 00 01 xx at or after `from` (its code byte
// inside the chunk), or -1.
int StartCode(const uint8_t* d, int n, int from) {
    for (int i = std::max(from, 0); i + 3 < n; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) return i;
    return -1;
}

// Offset of the first VOP start code at or after `from` with a byte of the
// VOP after it (its coding type), or -1.
int VopCode(const uint8_t* d, int n, int from) {
    for (int i = std::max(from, 0); i + 4 < n; ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == kVopCode) return i;
    return -1;
}

}  // namespace

bool HasStartCode(const uint8_t* chunk, int size) { return chunk && StartCode(chunk, size, 0) >= 0; }

std::vector<uint8_t> UserDataOf(const uint8_t* chunk, int size) {
    std::vector<uint8_t> out;
    if (!chunk) return out;
    for (int s = StartCode(chunk, size, 0); s >= 0 && chunk[s + 3] != kVopCode;) {
        const int next = StartCode(chunk, size, s + 4);
        const int end = next < 0 ? size : next;
        if (chunk[s + 3] == kUserDataCode) out.insert(out.end(), chunk + s, chunk + end);
        s = next;
    }
    return out;
}

PacketTraits PackedMpeg4::Take(const uint8_t* chunk, int size, KeyframeScanner& scanner) {
    PacketTraits t;
    t.picture = false;
    // The ffmpeg tool never sends an empty chunk to the decoder.
    if (!chunk || size <= 0) return t;
    // A chunk that opens a new visual object sequence drops the kept VOP.
    if (!kept_.empty()) {
        const int s = StartCode(chunk, size, 0);
        if (s >= 0 && chunk[s + 3] == kSequenceCode) kept_.clear();
    }
    const bool fromKept = !kept_.empty();
    decoding_.swap(kept_);
    kept_.clear();
    t = fromKept ? scanner.Inspect(decoding_.data(), static_cast<int>(decoding_.size()))
                 : scanner.Inspect(chunk, size);
    const bool intra = t.parsed && t.key;  // a coded I-VOP
    t.key = intra && !fromKept;
    // A chunk whose picture is not decoded (not coded, no VOP, a header cut
    // short) keeps nothing either: the decoder returns before it looks past
    // the picture.
    if (!t.picture || !t.parsed) return t;
    if (t.order == PacketTraits::kBidirectional) {
        // Without a past reference (after a start on an I-VOP, up to the
        // next anchor) the decoder skips a B-VOP.
        if (!pastReference_) {
            t.picture = false;
            return t;
        }
    } else {
        // A first anchor that is not an I-VOP gets a grey picture to refer
        // back to.
        pastReference_ = anchor_ || !intra;
        anchor_ = true;
    }
    // After a picture the decoder keeps the rest of the chunk when the next
    // VOP in it is an I- or B-VOP and more than 7 bytes remain. It looks
    // from where its picture ended (inside the VOP's last byte, the
    // stuffing); after a kept VOP, from the start of this chunk.
    int from = 0;
    if (!fromKept) {
        const int vop = VopCode(chunk, size, 0);
        const int next = vop >= 0 ? StartCode(chunk, size, vop + 4) : -1;
        if (next < 0) return t;
        from = std::max(vop + 4, next - 1);
    }
    if (size - from <= 7) return t;
    const int code = VopCode(chunk, size, from);
    if (code >= 0 && !(chunk[code + 4] & 0x40)) kept_.assign(chunk + from, chunk + size);
    return t;
}

}  // namespace imtk
