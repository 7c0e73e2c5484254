// A Matroska/WebM element tree (EBML) read from arbitrary bytes and written
// back: the structure the Matroska mutator edits. Each element keeps the
// encodings it was stored with (ID and size lengths, over-long sizes,
// unknown sizes), so any input round-trips byte for byte; bytes that do not
// parse as an element become a trailing raw node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

struct EbmlNode {
    uint32_t id = 0;      // with its length marker, as stored (Segment = 0x18538067)
    int idLength = 1;     // bytes of the ID (1 to 4)
    int sizeLength = 1;   // bytes of the size vint (1 to 8); Write() widens it if the size needs more
    uint64_t declaredSize = 0;  // the size as stored; Write() puts the real one back unless keepSize
    bool keepSize = false;
    bool unknownSize = false;  // all value bits set: the element ends where its parent's next child begins
    bool master = false;
    bool raw = false;  // not an element: `data` is written as it is
    bool cut = false;  // payload shorter than declared (cut by its parent's end)
    std::vector<uint8_t> data;       // payload of a leaf (or raw bytes)
    std::vector<EbmlNode> children;  // masters
};

// IDs of the elements read as masters: EBML header, Segment, SeekHead,
// Seek, Info, Tracks, TrackEntry, Video, ContentEncodings, ContentEncoding,
// ContentCompression, ContentEncryption, Cluster, BlockGroup, Cues,
// CuePoint, CueTrackPositions, Tags, Tag.
bool IsEbmlMaster(uint32_t id);

namespace ebml {
constexpr uint32_t kHeader = 0x1A45DFA3, kDocType = 0x4282, kSegment = 0x18538067, kInfo = 0x1549A966,
                   kTimestampScale = 0x2AD7B1, kTracks = 0x1654AE6B, kTrackEntry = 0xAE, kTrackNumber = 0xD7,
                   kTrackType = 0x83, kCodecId = 0x86, kContentEncodings = 0x6D80, kContentEncoding = 0x6240,
                   kContentEncodingScope = 0x5032, kContentEncodingType = 0x5033, kContentCompression = 0x5034,
                   kContentCompAlgo = 0x4254, kContentCompSettings = 0x4255, kContentEncryption = 0x5035,
                   kCluster = 0x1F43B675, kTimestamp = 0xE7, kSimpleBlock = 0xA3, kBlockGroup = 0xA0,
                   kBlock = 0xA1, kReferenceBlock = 0xFB, kBlockDuration = 0x9B, kCues = 0x1C53BB6B,
                   kSeekHead = 0x114D9B74, kVoid = 0xEC, kCrc32 = 0xBF, kTags = 0x1254C367;
}

// Top-level elements of `data`.
std::vector<EbmlNode> ParseEbml(const uint8_t* data, size_t size);
// Serialises elements; sizes of those not marked keepSize are recomputed.
std::vector<uint8_t> WriteEbml(const std::vector<EbmlNode>& nodes);
// Serialised size of one element.
size_t EbmlNodeSize(const EbmlNode& node);
// Bytes a size vint of `length` bytes holds at most (2^(7*length) - 2; the
// all-ones value means unknown).
uint64_t EbmlMaxSize(int length);

// True when the tree starts with an EBML header and holds a Segment.
bool LooksLikeEbml(const uint8_t* data, size_t size);

// Every element in depth-first order, masters included.
void CollectNodes(std::vector<EbmlNode>& nodes, std::vector<EbmlNode*>* out);

}  // namespace fuzz
