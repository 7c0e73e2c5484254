// Bitstream inspection done once per packet at open: which packets a decode
// can start from, and in which order the decoder will show the pictures.
//
// AVI stores packets in decode order and carries no presentation times, and
// its index marks every chunk as a key frame when the idx1 index is missing.
// So for the codecs that reorder pictures or predict across frames, the
// packets themselves are read: H.264 (IDR and recovery-point I pictures, and
// picture order counts), HEVC (IRAP pictures and picture order counts),
// MPEG-4 part 2 (VOP types), H.263 (picture coding types) and Cinepak
// (intra strips). Other codecs' key flags are claims, checked by decoding
// the key alone (keyframes_alone.h) before a read starts there.
//
// H.264, HEVC, MPEG-4 and H.263 need only the first bytes of a chunk: given a head
// that stops before the picture header, Inspect says `parsed` false, and the
// caller reads more of the chunk and inspects it again. Cinepak needs the
// whole chunk. The codec parts live in keyframes_h264, keyframes_hevc,
// keyframes_mpeg4, keyframes_h263 and keyframes_cinepak; the display-order sort in
// keyframes_order.
#pragma once

#include "packet_traits.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace imtk {

// Reads packets of one stream in decode order.
class KeyframeScanner {
public:
    KeyframeScanner(AVCodecID codec, const uint8_t* extradata, int extradataSize);
    ~KeyframeScanner();
    // A copy carries the parameter sets seen so far, so that a group of
    // packets can be read later without the packets before it.
    KeyframeScanner(const KeyframeScanner& other);
    KeyframeScanner& operator=(const KeyframeScanner&) = delete;

    // True when this codec's packets are inspected (H.264, HEVC, MPEG-4
    // part 2, H.263, Cinepak); otherwise the container's key flags are
    // claims to check.
    bool Inspects() const;
    PacketTraits Inspect(const uint8_t* data, int size);
    // MPEG-4 part 2 "packed bitstream" marker (user data ending in 'p'), in
    // the stream header seen at construction, or in `data`.
    bool Packed() const;
    // Bumps whenever a parameter set or object layer header changes.
    uint32_t HeadersVersion() const;
    // A packet read redefined a parameter set of the stream header (H.264,
    // HEVC):
    // a decoder that has decoded past it must not be reused for a decode
    // from before it.
    bool RedefinesHeaders() const;
    // The parameter sets and object layer header in force, as a compact
    // value: equal states give equal strings, so a caller can keep each
    // distinct state once. RestoreHeaders puts such a state back.
    std::string SaveHeaders() const;
    void RestoreHeaders(const std::string& saved);
    // Starts a group of packets read on their own: display order is
    // counted afresh from here.
    void StartGroup();
    bool PackedMarkerIn(const uint8_t* data, int size) const;
    // Display ordinal of each inspected packet, from the traits returned in
    // decode order. Pictures without a parsed order keep decode order.
    static std::vector<int> DisplayOrder(const PacketTraitsList& traits);

private:
    struct State;
    State* state;
};

}  // namespace imtk
