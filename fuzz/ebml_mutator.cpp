#include "ebml_mutator.h"

#include "codec_headers.h"
#include "ebml_tree.h"
#include "mutator_siblings.h"
#include "mutator_values.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace fuzz {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace ebml;

const uint32_t kIds[] = {kHeader, kSegment, kInfo, kTimestampScale, kTracks, kTrackEntry, kTrackNumber,
                         kTrackType, kCodecId, kContentEncodings, kContentEncoding, kContentCompression,
                         kContentCompAlgo, kContentCompSettings, kContentEncryption, kCluster, kTimestamp,
                         kSimpleBlock, kBlockGroup, kBlock, kReferenceBlock, kCues, kSeekHead, kVoid, kCrc32,
                         kTags, kDocType, kBlockDuration, 0xA7 /* Position */, 0xAB /* PrevSize */};

int IdLength(uint32_t id) { return id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1; }

// Big-endian unsigned integer of an element's payload (0 to 8 bytes).
uint64_t UintOf(const Bytes& d) {
    uint64_t v = 0;
    for (size_t i = 0; i < d.size() && i < 8; ++i) v = v << 8 | d[i];
    return v;
}

Bytes UintBytes(uint64_t v, int length) {
    Bytes out(size_t(length), 0);
    StoreBe(&out, 0, length, v);
    return out;
}

// A uint payload: a new value, in its own length or another (0 to 8).
void MutateUint(Rng& rng, Bytes* d) {
    const int length = rng.OneIn(4) ? int(rng.Below(9)) : std::max<int>(1, int(std::min<size_t>(d->size(), 8)));
    const uint64_t v = NewFieldValue(rng, UintOf(*d), std::max(length, 1));
    *d = UintBytes(v, length);
}

// A vint of `length` bytes holding v (the length marker set; v masked).
void PutVint(Bytes* out, uint64_t v, int length) {
    v &= (uint64_t(1) << (7 * length)) - 1;
    v |= uint64_t(1) << (7 * length);
    for (int i = length - 1; i >= 0; --i) out->push_back(uint8_t(v >> (8 * i)));
}

// Length of the block header's track number vint, 0 when invalid.
int TrackVintLength(const Bytes& d) {
    if (d.empty()) return 0;
    for (int n = 1; n <= 8; ++n)
        if (d[0] & (0x80 >> (n - 1))) return size_t(n) <= d.size() ? n : 0;
    return 0;
}

// A block's header: track number (value or encoding length), relative
// timestamp, flags (key, invisible, discardable, lacing) with a lace header
// that matches now and then, or the frame bytes.
bool MutateBlock(Rng& rng, Bytes* d, bool simple, size_t room, ByteMutator bytes) {
    const int tl = TrackVintLength(*d);
    if (tl == 0 || d->size() < size_t(tl) + 3) {
        if (room < 4) return false;
        Bytes head;  // a fresh header for track 1
        PutVint(&head, 1, 1);
        head.insert(head.end(), {0, 0, uint8_t(simple ? 0x80 : 0)});
        d->insert(d->begin(), head.begin(), head.end());
        return true;
    }
    uint64_t track = d->at(0) & (0xFF >> tl);
    for (int i = 1; i < tl; ++i) track = track << 8 | (*d)[i];
    const size_t flagsAt = size_t(tl) + 2;
    switch (rng.Below(7)) {
    case 0: {  // track number: another value, or another vint length
        static const uint64_t kTracks[] = {0, 1, 2, 3, 127, 128, 0x3FFF, 0xFFFFFFFF};
        const uint64_t v = rng.OneIn(2) ? Pick(rng, kTracks) : track + 1 - rng.Below(3);
        const int length = rng.OneIn(3) ? 1 + int(rng.Below(8)) : tl;
        Bytes head;
        PutVint(&head, v, length);
        d->erase(d->begin(), d->begin() + tl);
        d->insert(d->begin(), head.begin(), head.end());
        return true;
    }
    case 1: {  // relative timestamp (signed 16 bits)
        static const uint16_t kTimes[] = {0, 1, 0x7FFF, 0x8000, 0xFFFF, 0xFFFE, 40, 0xFFD8};
        StoreBe(d, size_t(tl), 2, rng.OneIn(2) ? Pick(rng, kTimes) : NewFieldValue(rng, LoadBe(*d, size_t(tl), 2), 2));
        return true;
    }
    case 2: {  // flags
        static const uint8_t kBits[] = {0x80, 0x08, 0x01, 0x02, 0x04, 0x06};
        (*d)[flagsAt] ^= Pick(rng, kBits);
        return true;
    }
    case 3: {  // lacing with a lace header: Xiph (1), fixed (2) or EBML (3)
        const int lacing = 1 + int(rng.Below(3));
        (*d)[flagsAt] = uint8_t(((*d)[flagsAt] & ~0x06) | lacing << 1);
        const size_t frame = d->size() - flagsAt - 1;
        const uint8_t frames = uint8_t(rng.OneIn(3) ? rng.Next() : 1 + rng.Below(3));
        Bytes lace{frames};
        if (lacing == 1) {
            for (int i = 0; i < frames && lace.size() < 64; ++i) {
                size_t n = rng.OneIn(2) ? frame / (frames + 1) : rng.Below(600);
                for (; n >= 255; n -= 255) lace.push_back(255);
                lace.push_back(uint8_t(n));
            }
        } else if (lacing == 3) {
            PutVint(&lace, rng.OneIn(2) ? frame / (frames + 1) : rng.Next(), 1 + int(rng.Below(4)));
            for (int i = 1; i < frames && lace.size() < 64; ++i) PutVint(&lace, rng.Next(), 1 + int(rng.Below(3)));
        }
        d->insert(d->begin() + flagsAt + 1, lace.begin(), lace.end());
        return true;
    }
    case 4: {  // the frame's codec headers
        Bytes frame(d->begin() + flagsAt + 1, d->end());
        if (!MutateCodecHeaders(rng, &frame, 0)) return false;
        d->resize(flagsAt + 1);
        d->insert(d->end(), frame.begin(), frame.end());
        return true;
    }
    case 5:  // cut inside the header, or no frame bytes
        d->resize(rng.OneIn(2) ? rng.Below(flagsAt + 1) : flagsAt + 1);
        return true;
    default: return MutateBytes(bytes, d, room);
    }
}

const char* const kCodecs[] = {"V_MPEG4/ISO/AVC", "V_MPEGH/ISO/HEVC", "V_VP9", "V_VP8", "V_AV1", "V_MPEG4/ISO/ASP",
                               "V_MJPEG", "V_MS/VFW/FOURCC", "V_UNCOMPRESSED", "A_AAC", "A_OPUS", "S_TEXT/UTF8",
                               "V_", "", "D_WEBVTT/SUBTITLES"};

// One edit of a leaf element by what it is.
bool MutateLeaf(Rng& rng, EbmlNode& n, size_t room, ByteMutator bytes) {
    Bytes* d = &n.data;
    switch (n.id) {
    case kSimpleBlock: return MutateBlock(rng, d, true, room, bytes);
    case kBlock: return MutateBlock(rng, d, false, room, bytes);
    case kDocType: {
        static const char* const kTypes[] = {"matroska", "webm", "matroskax", "", "webmmatroska"};
        const char* s = Pick(rng, kTypes);
        d->assign(s, s + std::strlen(s));
        if (rng.OneIn(3)) d->push_back(0);
        return true;
    }
    case kCodecId: {
        const char* s = Pick(rng, kCodecs);
        d->assign(s, s + std::strlen(s));
        return true;
    }
    case kContentCompAlgo:
        *d = UintBytes(rng.OneIn(2) ? rng.Below(5) : NewFieldValue(rng, UintOf(*d), 1), 1);
        return true;
    case kContentCompSettings:  // the stripped header bytes
        if (rng.OneIn(3)) {
            d->resize(rng.OneIn(2) ? 0 : std::min<size_t>(room, rng.Below(300)), 0x5A);
            return true;
        }
        return MutateBytes(bytes, d, room);
    case kTrackNumber:
    case kTrackType:
    case kTimestamp:
    case kTimestampScale:
    case kReferenceBlock:
    case kBlockDuration:
    case kContentEncodingType:
    case kContentEncodingScope:
    case 0x4287 /* DocTypeVersion */:
    case 0x4285 /* DocTypeReadVersion */:
    case 0x4286 /* EBMLVersion */:
    case 0x42F7 /* EBMLReadVersion */:
    case 0x42F2 /* EBMLMaxIDLength */:
    case 0x42F3 /* EBMLMaxSizeLength */:
    case 0x9C /* FlagLacing */:
    case 0xB0 /* PixelWidth */:
    case 0xBA /* PixelHeight */:
        MutateUint(rng, d);
        return true;
    default:
        if (rng.OneIn(4)) {
            d->resize(rng.Below(d->size() + 1));
            return true;
        }
        return MutateBytes(bytes, d, room);
    }
}

EbmlNode Leaf(uint32_t id, Bytes data) {
    EbmlNode n;
    n.id = id;
    n.idLength = IdLength(id);
    n.data = std::move(data);
    return n;
}

EbmlNode Master(uint32_t id, std::vector<EbmlNode> children) {
    EbmlNode n;
    n.id = id;
    n.idLength = IdLength(id);
    n.master = true;
    n.children = std::move(children);
    return n;
}

// A ContentEncodings element for a TrackEntry: header stripping (with its
// bytes), zlib or another compression, or encryption.
EbmlNode AnyContentEncodings(Rng& rng) {
    std::vector<EbmlNode> encoding;
    if (!rng.OneIn(5)) encoding.push_back(Leaf(kContentEncodingScope, UintBytes(1 + rng.Below(4), 1)));
    if (rng.OneIn(4)) {
        encoding.push_back(Leaf(kContentEncodingType, UintBytes(1, 1)));
        encoding.push_back(Master(kContentEncryption, {Leaf(0x47E1 /* ContentEncAlgo */, UintBytes(5, 1))}));
    } else {
        std::vector<EbmlNode> comp{Leaf(kContentCompAlgo, UintBytes(rng.OneIn(2) ? 3 : rng.Below(5), 1))};
        if (!rng.OneIn(4)) {
            Bytes strip(rng.Below(8), 0);
            static const uint8_t kStart[] = {0, 0, 0, 1, 0x67, 0x42};
            for (size_t i = 0; i < strip.size(); ++i) strip[i] = i < sizeof kStart ? kStart[i] : uint8_t(rng.Next());
            comp.push_back(Leaf(kContentCompSettings, strip));
        }
        encoding.push_back(Master(kContentCompression, std::move(comp)));
    }
    return Master(kContentEncodings, {Master(kContentEncoding, std::move(encoding))});
}

// Edits of masters: a ContentEncodings added to a track, a ReferenceBlock
// added to or dropped from a BlockGroup, a Timestamp for a Cluster.
bool MutateMaster(Rng& rng, EbmlNode& m) {
    auto find = [&](uint32_t id) {
        return std::find_if(m.children.begin(), m.children.end(), [&](const EbmlNode& c) { return c.id == id; });
    };
    const size_t at = rng.Below(m.children.size() + 1);
    switch (m.id) {
    case kTrackEntry:
        if (find(kContentEncodings) != m.children.end() && rng.OneIn(2)) {
            m.children.erase(find(kContentEncodings));
        } else {
            m.children.insert(m.children.begin() + at, AnyContentEncodings(rng));
        }
        return true;
    case kBlockGroup:
        if (find(kReferenceBlock) != m.children.end() && rng.OneIn(2)) {
            m.children.erase(find(kReferenceBlock));
        } else {
            m.children.insert(m.children.begin() + at, Leaf(kReferenceBlock, UintBytes(rng.OneIn(2) ? 0xFFD8 : rng.Next(), 2)));
        }
        return true;
    case kCluster:
        if (find(kTimestamp) != m.children.end() && rng.OneIn(2)) {
            m.children.erase(find(kTimestamp));
        } else {
            m.children.insert(m.children.begin() + at, Leaf(kTimestamp, UintBytes(NewFieldValue(rng, 0, 4), 4)));
        }
        return true;
    default: return false;
    }
}

// A size vint: off by a little, unknown, over-long (8 bytes), huge, 0.
bool MutateSize(Rng& rng, EbmlNode& n) {
    const uint64_t real = EbmlNodeSize(n) - size_t(n.idLength + n.sizeLength);
    switch (rng.Below(6)) {
    case 0:
        n.unknownSize = !n.unknownSize;
        n.keepSize = n.unknownSize;
        return true;
    case 1:  // the same size in a longer (or shorter) encoding
        n.sizeLength = rng.OneIn(2) ? 8 : 1 + int(rng.Below(8));
        return true;
    case 2:
    case 3: n.declaredSize = real + (rng.OneIn(2) ? 1 + rng.Below(8) : -1 - rng.Below(8)); break;
    case 4: n.declaredSize = rng.OneIn(2) ? 0 : EbmlMaxSize(8); break;
    default: n.declaredSize = NewFieldValue(rng, real, 8); break;
    }
    n.declaredSize = std::min(n.declaredSize, EbmlMaxSize(8));
    n.unknownSize = false;
    n.keepSize = true;
    return true;
}

bool MutateShape(Rng& rng, std::vector<EbmlNode>& top, size_t room) {
    std::vector<EbmlNode*> all;
    CollectNodes(top, &all);
    if (all.empty()) return false;
    EbmlNode& n = *all[rng.Below(all.size())];
    if (n.raw) return false;
    switch (rng.Below(6)) {
    case 0: {  // another ID; a leaf given a master's ID keeps its bytes as children
        n.id = rng.OneIn(8) ? uint32_t(rng.Next()) & 0x1FFFFFFF : Pick(rng, kIds);
        n.idLength = IdLength(n.id);
        if (IsEbmlMaster(n.id) && !n.master) {
            n.children = ParseEbml(n.data.data(), n.data.size());
            n.data.clear();
            n.master = true;
        } else if (!IsEbmlMaster(n.id) && n.master) {
            n.data = WriteEbml(n.children);
            n.children.clear();
            n.master = false;
        }
        return true;
    }
    case 1:
    case 2: return MutateSize(rng, n);
    default: {
        std::vector<EbmlNode*> parents;
        for (EbmlNode* p : all)
            if (p->master && !p->children.empty()) parents.push_back(p);
        std::vector<EbmlNode>& kids = parents.empty() ? top : parents[rng.Below(parents.size())]->children;
        return EditSiblings(rng, kids, room, EbmlNodeSize, [&top] {
            std::vector<EbmlNode*> all;
            CollectNodes(top, &all);
            std::vector<std::vector<EbmlNode>*> targets{&top};
            for (EbmlNode* p : all)
                if (p->master) targets.push_back(&p->children);
            return targets;
        });
    }
    }
}

size_t Total(const std::vector<EbmlNode>& nodes) {
    size_t t = 0;
    for (const EbmlNode& n : nodes) t += EbmlNodeSize(n);
    return t;
}

bool IsBlock(uint32_t id) { return id == kSimpleBlock || id == kBlock; }

bool MutateTree(Rng& rng, std::vector<EbmlNode>& top, size_t maxSize, ByteMutator bytes) {
    const size_t total = Total(top);
    const size_t room = maxSize > total ? maxSize - total : 0;
    if (rng.OneIn(5)) return MutateShape(rng, top, room);
    std::vector<EbmlNode*> all, masters, blocks, headers;
    CollectNodes(top, &all);
    for (EbmlNode* n : all) {
        if (n->raw) continue;
        if (n->master) {
            if (n->id == kTrackEntry || n->id == kBlockGroup || n->id == kCluster) masters.push_back(n);
        } else if (IsBlock(n->id)) {
            blocks.push_back(n);
        } else {
            headers.push_back(n);
        }
    }
    if (!masters.empty() && rng.OneIn(6)) return MutateMaster(rng, *masters[rng.Below(masters.size())]);
    // Blocks are many against a few header elements: each kind gets half.
    if (!blocks.empty() && (headers.empty() || rng.OneIn(2)))
        return MutateLeaf(rng, *blocks[rng.Below(blocks.size())], room, bytes);
    if (headers.empty()) return false;
    return MutateLeaf(rng, *headers[rng.Below(headers.size())], room, bytes);
}

size_t Emit(const Bytes& bytes, uint8_t* out, size_t maxSize) {
    const size_t n = std::min(bytes.size(), maxSize);
    if (n) std::memcpy(out, bytes.data(), n);  // an empty vector's data() may be null
    return n;
}

}  // namespace

size_t MutateEbml(uint8_t* data, size_t size, size_t maxSize, unsigned seed, ByteMutator bytes) {
    Rng rng(seed);
    std::vector<EbmlNode> top = ParseEbml(data, size);
    const bool ebml = !top.empty() && !top[0].raw && top[0].id == kHeader;
    if (!ebml || rng.OneIn(10)) return bytes ? bytes(data, size, maxSize) : size;
    const int edits = 1 + static_cast<int>(rng.OneIn(3) ? rng.Below(4) : 0);
    bool changed = false;
    for (int i = 0; i < edits; ++i) changed |= MutateTree(rng, top, maxSize, bytes);
    const Bytes out = WriteEbml(top);
    if (!changed || out.size() > maxSize) {
        if (changed && rng.OneIn(4)) return Emit(out, data, maxSize);
        return bytes ? bytes(data, size, maxSize) : size;
    }
    return Emit(out, data, maxSize);
}

size_t CrossOverEbml(const uint8_t* a, size_t sizeA, const uint8_t* b, size_t sizeB, uint8_t* out, size_t maxOut,
                     unsigned seed) {
    Rng rng(seed);
    std::vector<EbmlNode> ta = ParseEbml(a, sizeA);
    std::vector<EbmlNode> tb = ParseEbml(b, sizeB);
    const bool grafted = Graft(
        rng, ta, tb, [](std::vector<EbmlNode>& t, std::vector<EbmlNode*>* n) { CollectNodes(t, n); },
        [](const EbmlNode& x, const EbmlNode& g) { return x.id == g.id; }, [](const EbmlNode& x) { return x.master; });
    if (!grafted) return 0;
    const Bytes bytes = WriteEbml(ta);
    return bytes.size() <= maxOut ? Emit(bytes, out, maxOut) : 0;
}

}  // namespace fuzz
