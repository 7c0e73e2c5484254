// MPEG-4 part 2 in "packed bitstream" form (DivX 5, XviD in packed mode):
// a B-VOP rides in the chunk of the anchor before it, and a chunk later in
// the stream holds a placeholder for it.
//
// The reader feeds such chunks to libavcodec whole, as the ffmpeg tool
// does, and the decoder unpacks them itself: after a picture it keeps the
// next VOP of the chunk when that one is an I- or B-VOP, and decodes the
// kept VOP in place of whatever the next chunk holds, which it then keeps in
// turn. So a chunk's picture may come from bytes of the chunk before it: a
// not-coded VOP or an XviD 1-byte delay chunk gives the B-picture kept
// before it, and a B-VOP alone in its chunk is decoded at the chunk after,
// however small (libavcodec's unpacking filter takes B-VOP chunks of up to
// 19 bytes for placeholders, which the decoder does not). PackedMpeg4
// replays that rule over the chunks in file order, so the index knows which
// chunk gives which picture and where a decode may start.
#pragma once

#include <cstdint>
#include <vector>

namespace imtk {

class KeyframeScanner;
struct PacketTraits;

// The user data units (start code included) before the first VOP of a
// chunk: the writer's name and version, and DivX's packed marker.
std::vector<uint8_t> UserDataOf(const uint8_t* chunk, int size);

// True when the chunk holds a start code: the packed marker is looked for
// in the first such chunk (XviD may write 1-byte delay chunks before it).
bool HasStartCode(const uint8_t* chunk, int size);

class PackedMpeg4 {
public:
    // The decoder, fresh before the first chunk, takes the next chunk
    // whole. Returns the traits of what it decodes at this chunk: the kept
    // VOP, or the chunk's own first one; `picture` is false when nothing is
    // decoded, `key` only when the chunk's own I-VOP is (a decode that
    // starts there after a flush, with nothing kept, goes on as this one).
    // `scanner` reads the VOPs in decode order.
    PacketTraits Take(const uint8_t* chunk, int size, KeyframeScanner& scanner);

private:
    std::vector<uint8_t> kept_;      // what the decoder keeps for the next chunk
    std::vector<uint8_t> decoding_;  // the kept bytes being decoded
    bool anchor_ = false;            // an anchor was decoded since the start
    bool pastReference_ = false;     // B-VOPs have a picture to refer back to
};

}  // namespace imtk
