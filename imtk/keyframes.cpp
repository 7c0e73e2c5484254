// The scanner hands each packet to its codec's part; the parts keep their
// own header state, which a copy of the scanner carries.
#include "keyframes.h"

#include "keyframes_cinepak.h"
#include "keyframes_h263.h"
#include "keyframes_h264.h"
#include "keyframes_hevc.h"
#include "keyframes_mpeg4.h"

namespace imtk {

// Every part exists whatever the codec is, and those of other codecs keep their default state, so
// Packed, HeadersVersion and SaveHeaders can ask them without a switch. Cinepak and H.263 need no
// member: their inspection is a plain function of the packet.
struct KeyframeScanner::State {
    H264Scanner h264;
    HevcScanner hevc;
    Mpeg4Scanner mpeg4;
    AVCodecID codec;
};

KeyframeScanner::KeyframeScanner(AVCodecID codec, const uint8_t* extradata, int extradataSize)
    : state(new State) {
    state->codec = codec;
    if (codec == AV_CODEC_ID_H264) state->h264.ReadExtradata(extradata, extradataSize);
    if (codec == AV_CODEC_ID_HEVC) state->hevc.ReadExtradata(extradata, extradataSize);
    if (codec == AV_CODEC_ID_MPEG4 && extradata && extradataSize > 0)
        state->mpeg4.ReadHeaders(extradata, static_cast<size_t>(extradataSize));
}

// Copies the State itself, not the pointer: each scanner deletes its own in the destructor, so a
// shared one would be deleted twice.
KeyframeScanner::KeyframeScanner(const KeyframeScanner& other) : state(new State(*other.state)) {}

KeyframeScanner::~KeyframeScanner() { delete state; }

// Keep this list in step with the switch in Inspect: a codec named only here would get default
// traits for every packet.
bool KeyframeScanner::Inspects() const {
    return state->codec == AV_CODEC_ID_H264 || state->codec == AV_CODEC_ID_HEVC ||
           state->codec == AV_CODEC_ID_MPEG4 || state->codec == AV_CODEC_ID_CINEPAK ||
           state->codec == AV_CODEC_ID_H263 || state->codec == AV_CODEC_ID_H263P;
}

PacketTraits KeyframeScanner::Inspect(const uint8_t* data, int size) {
    // Must come before the cast, which would turn a negative size into a huge one.
    if (!data || size <= 0) return PacketTraits{};
    const size_t n = static_cast<size_t>(size);
    switch (state->codec) {
    case AV_CODEC_ID_H264:
        return state->h264.Inspect(data, n);
    case AV_CODEC_ID_HEVC:
        return state->hevc.Inspect(data, n);
    case AV_CODEC_ID_MPEG4:
        return state->mpeg4.Inspect(data, n);
    case AV_CODEC_ID_CINEPAK:
        return InspectCinepak(data, n);
    case AV_CODEC_ID_H263:
    case AV_CODEC_ID_H263P:
        return InspectH263(data, n);
    default:
        return PacketTraits{};
    }
}

bool KeyframeScanner::Packed() const { return state->mpeg4.Packed(); }

// Looks only at the bytes given and leaves the scanner's state as it is, while Packed answers from
// what the MPEG-4 part holds.
bool KeyframeScanner::PackedMarkerIn(const uint8_t* data, int size) const {
    if (state->codec != AV_CODEC_ID_MPEG4 || !data || size <= 0) return false;
    return Mpeg4PackedMarkerIn(data, static_cast<size_t>(size));
}

// Only one part sees packets; the others' counts stay 0.
uint32_t KeyframeScanner::HeadersVersion() const {
    return state->h264.Version() + state->hevc.Version() + state->mpeg4.Version();
}

bool KeyframeScanner::RedefinesHeaders() const { return state->h264.Redefines() || state->hevc.Redefines(); }

std::string KeyframeScanner::SaveHeaders() const {
    std::string out;
    state->mpeg4.Save(&out);
    state->h264.Save(&out);
    state->hevc.Save(&out);
    return out;
}

// The string is read in the order SaveHeaders wrote it, MPEG-4, H.264, HEVC, with `at` carrying
// the position from one part to the next; change both orders together.
void KeyframeScanner::RestoreHeaders(const std::string& saved) {
    size_t at = 0;
    state->mpeg4.Restore(saved, &at);
    state->h264.Restore(saved, &at);
    state->hevc.Restore(saved, &at);
}

void KeyframeScanner::StartGroup() {
    state->h264.StartGroup();
    state->hevc.StartGroup();
}

}  // namespace imtk
