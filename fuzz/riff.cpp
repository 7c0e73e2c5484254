/*
 * Turns bytes into a tree of RIFF chunks and back. ParseInto clamps each payload to the bytes at
 * hand and recurses into lists; WriteNode emits the tree again, filling in each size once the
 * payload is out. The cut flag links the two: it keeps the declared size and holds back the pad
 * byte.
 */
#include "riff.h"

#include <algorithm>
#include <cstring>

namespace fuzz {
namespace {

// Deeper nesting is taken as raw bytes: real files nest three levels.
constexpr int kMaxDepth = 8;

uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

bool IsList(uint32_t id) { return id == FourCC("RIFF") || id == FourCC("LIST"); }

void ParseInto(const uint8_t* data, size_t size, int depth, std::vector<RiffNode>* out) {
    size_t pos = 0;
    while (pos + 8 <= size) {
        RiffNode node;
        node.id = Get32(data + pos);
        node.declaredSize = Get32(data + pos + 4);
        const size_t avail = size - pos - 8;
        // A declared size of 100 with 20 bytes left gives a payload of 20 and a cut node, so
        // nothing past the input is read.
        const size_t payload = std::min<size_t>(node.declaredSize, avail);
        node.cut = payload < node.declaredSize;
        // The list type takes the first 4 payload bytes. A shorter list stays a leaf, as `payload
        // - 4` would wrap.
        if (IsList(node.id) && payload >= 4 && depth < kMaxDepth) {
            node.isList = true;
            node.listType = Get32(data + pos + 8);
            ParseInto(data + pos + 12, payload - 4, depth + 1, &node.children);
        } else {
            node.data.assign(data + pos + 8, data + pos + 8 + payload);
        }
        // A cut node keeps its declared size so that the bytes come back
        // unchanged; so does an odd-sized one whose pad byte is missing.
        size_t next = pos + 8 + payload;
        // Chunks start on even offsets, but the size leaves the pad out: a payload of 5 at pos 0
        // ends at 13 and the next chunk starts at 14. If the input ends at 13, the node counts as
        // cut.
        if (!node.cut && (payload & 1)) {
            if (next < size) {
                ++next;  // pad byte (its value is lost: written back as 0)
            } else {
                node.cut = true;
            }
        }
        node.keepSize = node.cut;
        out->push_back(std::move(node));
        pos = next;
    }
    if (pos < size) {
        RiffNode tail;
        tail.raw = true;
        tail.data.assign(data + pos, data + size);
        out->push_back(std::move(tail));
    }
}

void WriteNode(const RiffNode& node, std::vector<uint8_t>* out) {
    if (node.raw) {
        out->insert(out->end(), node.data.begin(), node.data.end());
        return;
    }
    // An offset, not a pointer: the pushes below may reallocate the buffer before the size is
    // patched in.
    const size_t at = out->size();
    Put32(out, node.id);
    Put32(out, 0);  // size, filled in below
    if (node.isList) {
        Put32(out, node.listType);
        for (const RiffNode& c : node.children) WriteNode(c, out);
    } else {
        out->insert(out->end(), node.data.begin(), node.data.end());
    }
    // Taken before this node's own pad byte is added, so the size leaves it out, while the pads of
    // children are counted in.
    const size_t payload = out->size() - at - 8;
    const uint32_t size = node.keepSize ? node.declaredSize : static_cast<uint32_t>(payload);
    for (int i = 0; i < 4; ++i) (*out)[at + 4 + i] = uint8_t(size >> (8 * i));
    if ((payload & 1) && !node.cut) out->push_back(0);
}

const RiffNode* FindList(const std::vector<RiffNode>& nodes, uint32_t type) {
    for (const RiffNode& n : nodes)
        if (n.isList && n.listType == type) return &n;
    return nullptr;
}

}  // namespace

std::vector<RiffNode> ParseRiff(const uint8_t* data, size_t size) {
    std::vector<RiffNode> out;
    ParseInto(data, size, 0, &out);
    return out;
}

std::vector<uint8_t> WriteRiff(const std::vector<RiffNode>& nodes) {
    std::vector<uint8_t> out;
    for (const RiffNode& n : nodes) WriteNode(n, &out);
    return out;
}

// Must follow WriteNode's pad rule: a leaf of 5 bytes takes 8 + 5 + 1 = 14, or 13 when cut.
size_t NodeSize(const RiffNode& node) {
    if (node.raw) return node.data.size();
    size_t payload = node.isList ? 4 : node.data.size();
    for (const RiffNode& c : node.children) payload += NodeSize(c);
    return 8 + payload + ((payload & 1) && !node.cut ? 1 : 0);
}

bool LooksLikeAvi(const uint8_t* data, size_t size) {
    const std::vector<RiffNode> top = ParseRiff(data, size);
    // Only the first top-level node is tested. A raw one fails here because its id stays 0.
    if (top.empty() || top[0].id != FourCC("RIFF") || top[0].listType != FourCC("AVI ")) return false;
    const RiffNode* hdrl = FindList(top[0].children, FourCC("hdrl"));
    if (!hdrl || !FindList(top[0].children, FourCC("movi"))) return false;
    for (const RiffNode& n : hdrl->children)
        if (!n.isList && n.id == FourCC("avih")) return true;
    return false;
}

// Parents come before their children. The pointers lead into the tree's vectors, so changing a
// list's length can invalidate them.
void CollectNodes(std::vector<RiffNode>& nodes, std::vector<RiffNode*>* out) {
    for (RiffNode& n : nodes) {
        out->push_back(&n);
        CollectNodes(n.children, out);
    }
}

}  // namespace fuzz
