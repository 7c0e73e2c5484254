/*
 * Turns bytes into a tree of EbmlNode values and back. Parsing is a mutual recursion: ParseInto
 * walks sibling elements, while ParseOne reads one header and hands a master's payload back to
 * ParseInto one level deeper. Writing recurses in the same shape, and SizeField picks the size
 * field for both WriteNode and EbmlNodeSize, so measured and written lengths agree. Calls share no
 * state; what the writer needs to reproduce odd sizes travels in each node's flags.
 */
#include "ebml_tree.h"

#include <algorithm>

namespace fuzz {
namespace {

// Deeper nesting is taken as leaf payload: real files nest five levels.
constexpr int kMaxDepth = 10;

// Elements that end an unknown-size element other than the Segment: the
// Segment's own children, and the top-level ones.
bool IsLevel1(uint32_t id) {
    static const uint32_t kIds[] = {ebml::kCluster, ebml::kCues, ebml::kTags, ebml::kInfo, ebml::kTracks,
                                    ebml::kSeekHead, 0x1043A770 /* Chapters */, 0x1941A469 /* Attachments */,
                                    ebml::kSegment, ebml::kHeader};
    return std::find(std::begin(kIds), std::end(kIds), id) != std::end(kIds);
}

// Length of the vint starting with `first` (1 to 8), 0 when invalid.
int VintLength(uint8_t first) {
    // Counts leading zero bits plus one: 0x1A (0001 1010) gives 4, 0x81 gives 1, and only a zero
    // byte matches nothing.
    for (int n = 1; n <= 8; ++n)
        if (first & (0x80 >> (n - 1))) return n;
    return 0;
}

size_t ParseInto(const uint8_t* data, size_t size, int depth, bool stopAtLevel1, std::vector<EbmlNode>* out);

// Parses one element at data[0, size); 0 when none starts there.
size_t ParseOne(const uint8_t* data, size_t size, int depth, EbmlNode* node) {
    if (size < 2) return 0;
    const int idLen = VintLength(data[0]);
    // Four ID bytes fill the 32-bit id; the + 1 guarantees that the first size byte, read next,
    // exists.
    if (idLen == 0 || idLen > 4 || size < size_t(idLen) + 1) return 0;
    const int sizeLen = VintLength(data[idLen]);
    if (sizeLen == 0 || size < size_t(idLen + sizeLen)) return 0;
    node->idLength = idLen;
    node->sizeLength = sizeLen;
    // Shifts into whatever id already holds, so the caller must pass a fresh node.
    for (int i = 0; i < idLen; ++i) node->id = node->id << 8 | data[i];
    // The mask drops the length marker: 0x40 0x7F starts from 0x40 & 0x3F = 0 and ends as 127. For
    // eight bytes the mask is 0.
    uint64_t value = data[idLen] & (0xFF >> sizeLen);
    for (int i = 1; i < sizeLen; ++i) value = value << 8 | data[idLen + i];
    node->declaredSize = value;
    // 0xFF alone gives 127 = 126 + 1, so unknown; the same 127 stored in two bytes is an ordinary
    // size.
    node->unknownSize = value == EbmlMaxSize(sizeLen) + 1;
    const size_t header = size_t(idLen + sizeLen);
    const size_t avail = size - header;
    const uint8_t* payload = data + header;
    node->master = IsEbmlMaster(node->id) && depth < kMaxDepth;
    if (node->unknownSize) {
        node->keepSize = true;
        if (!node->master) {
            node->data.assign(payload, payload + avail);
            return size;
        }
        // An unknown-size Segment is not stopped by level 1 IDs, so it runs to the end of its
        // range, even over a later EBML header.
        return header + ParseInto(payload, avail, depth + 1, node->id != ebml::kSegment, &node->children);
    }
    // A declared 100 with 40 bytes left takes 40; keepSize then makes the writer put 100 back.
    const size_t take = value > avail ? avail : size_t(value);
    node->cut = value > avail;
    node->keepSize = node->cut;
    if (node->master)
        ParseInto(payload, take, depth + 1, false, &node->children);
    else
        node->data.assign(payload, payload + take);
    return header + take;
}

// Elements of data[0, size) until its end or, with stopAtLevel1, until one
// that cannot be a child of an unknown-size element; returns the bytes used.
size_t ParseInto(const uint8_t* data, size_t size, int depth, bool stopAtLevel1, std::vector<EbmlNode>* out) {
    size_t pos = 0;
    while (pos < size) {
        EbmlNode node;
        const size_t used = ParseOne(data + pos, size - pos, depth, &node);
        if (used == 0) break;
        // pos still points at this element, so its node is dropped and the caller parses the bytes
        // again, as when one Cluster ends another.
        if (stopAtLevel1 && IsLevel1(node.id)) return pos;
        out->push_back(std::move(node));
        pos += used;
    }
    // There is no resynchronising: the first unparsable byte and everything after it in this range
    // go into one raw node.
    if (pos < size) {
        EbmlNode tail;
        tail.raw = true;
        tail.data.assign(data + pos, data + size);
        out->push_back(std::move(tail));
    }
    return size;
}

// Must choose between children and data exactly as WriteNode does, or the parents' sizes no longer
// match their contents.
size_t PayloadSize(const EbmlNode& node) {
    if (!node.master) return node.data.size();
    size_t n = 0;
    for (const EbmlNode& c : node.children) n += EbmlNodeSize(c);
    return n;
}

// The size field's value and length as written.
void SizeField(const EbmlNode& node, uint64_t* value, int* length) {
    *length = std::min(std::max(node.sizeLength, 1), 8);
    // Unknown keeps its stored width. Other sizes treat that width as a minimum, preserving
    // over-long fields: 127 payload bytes exceed a one-byte field's 126 and are written as 0x40
    // 0x7F.
    if (node.unknownSize) {
        *value = EbmlMaxSize(*length) + 1;
        return;
    }
    *value = node.keepSize ? node.declaredSize : PayloadSize(node);
    while (*length < 8 && *value > EbmlMaxSize(*length)) ++*length;
    *value = std::min(*value, EbmlMaxSize(8));
}

void WriteNode(const EbmlNode& node, std::vector<uint8_t>* out) {
    if (node.raw) {
        out->insert(out->end(), node.data.begin(), node.data.end());
        return;
    }
    for (int i = node.idLength - 1; i >= 0; --i) out->push_back(uint8_t(node.id >> (8 * i)));
    uint64_t value;
    int length;
    SizeField(node, &value, &length);
    value |= uint64_t(1) << (7 * length);  // the length marker
    for (int i = length - 1; i >= 0; --i) out->push_back(uint8_t(value >> (8 * i)));
    if (node.master)
        for (const EbmlNode& c : node.children) WriteNode(c, out);
    else
        out->insert(out->end(), node.data.begin(), node.data.end());
}

}  // namespace

bool IsEbmlMaster(uint32_t id) {
    // An ID not listed stays a leaf with opaque payload, which still writes back unchanged.
    static const uint32_t kIds[] = {ebml::kHeader, ebml::kSegment, ebml::kSeekHead, 0x4DBB /* Seek */,
                                    ebml::kInfo, ebml::kTracks, ebml::kTrackEntry, 0xE0 /* Video */,
                                    ebml::kContentEncodings, ebml::kContentEncoding, ebml::kContentCompression,
                                    ebml::kContentEncryption, ebml::kCluster, ebml::kBlockGroup, ebml::kCues,
                                    0xBB /* CuePoint */, 0xB7 /* CueTrackPositions */, ebml::kTags,
                                    0x7373 /* Tag */};
    return std::find(std::begin(kIds), std::end(kIds), id) != std::end(kIds);
}

uint64_t EbmlMaxSize(int length) { return (uint64_t(1) << (7 * length)) - 2; }

std::vector<EbmlNode> ParseEbml(const uint8_t* data, size_t size) {
    std::vector<EbmlNode> out;
    ParseInto(data, size, 0, false, &out);
    return out;
}

std::vector<uint8_t> WriteEbml(const std::vector<EbmlNode>& nodes) {
    std::vector<uint8_t> out;
    for (const EbmlNode& n : nodes) WriteNode(n, &out);
    return out;
}

size_t EbmlNodeSize(const EbmlNode& node) {
    if (node.raw) return node.data.size();
    uint64_t value;
    int length;
    SizeField(node, &value, &length);
    return size_t(node.idLength + length) + PayloadSize(node);
}

bool LooksLikeEbml(const uint8_t* data, size_t size) {
    const std::vector<EbmlNode> top = ParseEbml(data, size);
    // Only top-level nodes count, so a Segment nested in another element does not qualify.
    if (top.empty() || top[0].raw || top[0].id != ebml::kHeader) return false;
    for (const EbmlNode& n : top)
        if (!n.raw && n.id == ebml::kSegment) return true;
    return false;
}

void CollectNodes(std::vector<EbmlNode>& nodes, std::vector<EbmlNode*>* out) {
    for (EbmlNode& n : nodes) {
        // Points into the vectors themselves: inserting or erasing elements there can leave
        // collected pointers dangling.
        out->push_back(&n);
        CollectNodes(n.children, out);
    }
}

}  // namespace fuzz
