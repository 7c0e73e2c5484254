// A RIFF tree read from arbitrary bytes and written back: the structure the
// AVI mutator edits. Reading never fails: what does not parse as a chunk
// becomes a trailing raw blob, so any input round-trips byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

struct RiffNode {
    uint32_t id = 0;        // fourcc, little-endian as stored
    uint32_t listType = 0;  // RIFF and LIST only
    // The size field as stored; Write() recomputes it unless keepSize.
    uint32_t declaredSize = 0;
    bool keepSize = false;
    bool isList = false;
    bool raw = false;       // not a chunk: `data` is written as it is
    std::vector<uint8_t> data;      // payload of a leaf (or raw bytes)
    std::vector<RiffNode> children; // lists
    // A payload shorter than its size field (cut by the end of the input):
    // written without a pad byte, and its size stays as declared.
    bool cut = false;
};

constexpr uint32_t FourCC(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// Top-level nodes of `data` (normally one RIFF list, perhaps an AVIX one).
std::vector<RiffNode> ParseRiff(const uint8_t* data, size_t size);
// Serialises nodes; sizes of edited nodes are recomputed.
std::vector<uint8_t> WriteRiff(const std::vector<RiffNode>& nodes);
// Serialised size of one node.
size_t NodeSize(const RiffNode& node);

// True when the bytes look like an AVI the demuxer takes: a RIFF 'AVI '
// list holding an 'hdrl' list with an 'avih' chunk and a 'movi' list.
bool LooksLikeAvi(const uint8_t* data, size_t size);

// Every node of the tree in depth-first order, lists included.
void CollectNodes(std::vector<RiffNode>& nodes, std::vector<RiffNode*>* out);

}  // namespace fuzz
