#include "avi_mutator.h"

#include "codec_headers.h"
#include "mutator_rng.h"
#include "mutator_siblings.h"
#include "mutator_values.h"
#include "riff.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace fuzz {
namespace {

// Values that sit on the reader's bounds: signedness, small tables, the
// frame and size limits, and exponents of two around them.
const uint64_t kInteresting[] = {0,          1,          2,          3,          4,
                                 7,          8,          15,         16,         17,
                                 31,         32,         33,         63,         64,
                                 127,        128,        255,        256,        257,
                                 1000,       1023,       1024,       4096,       0x7FFF,
                                 0x8000,     0xFFFF,     0x10000,    1000000,    1000000000,
                                 0x3FFFFFFF, 0x7FFFFFFE, 0x7FFFFFFF, 0x80000000, 0x80000001,
                                 0xFFFFFFFE, 0xFFFFFFFF};

const char* const kFourccs[] = {
    "vids", "auds", "txts", "mids", "H264", "h264", "X264", "avc1", "FMP4", "XVID", "xvid",
    "DIVX", "DX50", "MP4V", "MJPG", "mrle", "cvid", "CVID", "MSVC", "CRAM", "HFYU", "FFV1",
    "tscc", "00dc", "00db", "01wb", "00pc", "01dc", "ix00", "ix01", "idx1", "indx", "JUNK",
    "LIST", "RIFF", "movi", "rec ", "hdrl", "strl", "odml", "AVIX", "avih", "strh", "strf",
    "dmlh", "\1\0\0\0", "\2\0\0\0", "\3\0\0\0", "\0\0\0\0"};

uint32_t AnyFourcc(Rng& rng) {
    const char* s = Pick(rng, kFourccs);
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// A new value for a field of `bytes` bytes that held `old`.
uint64_t NewValue(Rng& rng, uint64_t old, int bytes) { return NewFieldValue(rng, old, bytes, kInteresting); }

uint64_t Load(const std::vector<uint8_t>& d, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(d[at + i]) << (8 * i);
    return v;
}

void Store(std::vector<uint8_t>* d, size_t at, int bytes, uint64_t v) {
    for (int i = 0; i < bytes; ++i) (*d)[at + i] = uint8_t(v >> (8 * i));
}

// ---------------------------------------------------------------- layouts

struct Field {
    uint16_t offset;
    uint8_t bytes;
    bool fourcc;
};

const Field kAvih[] = {{0, 4, 0},  {4, 4, 0},  {8, 4, 0},  {12, 4, 0}, {16, 4, 0},
                       {20, 4, 0}, {24, 4, 0}, {28, 4, 0}, {32, 4, 0}, {36, 4, 0}};
const Field kStrh[] = {{0, 4, 1},  {4, 4, 1},  {8, 4, 0},  {12, 2, 0}, {14, 2, 0}, {16, 4, 0},
                       {20, 4, 0}, {24, 4, 0}, {28, 4, 0}, {32, 4, 0}, {36, 4, 0}, {40, 4, 0},
                       {44, 4, 0}, {48, 2, 0}, {50, 2, 0}, {52, 2, 0}, {54, 2, 0}};
// BITMAPINFOHEADER; the palette or codec extradata follows.
const Field kStrfVideo[] = {{0, 4, 0},  {4, 4, 0},  {8, 4, 0},  {12, 2, 0}, {14, 2, 0}, {16, 4, 1},
                            {20, 4, 0}, {24, 4, 0}, {28, 4, 0}, {32, 4, 0}, {36, 4, 0}};
// WAVEFORMATEX.
const Field kStrfAudio[] = {{0, 2, 0}, {2, 2, 0}, {4, 4, 0}, {8, 4, 0}, {12, 2, 0}, {14, 2, 0}, {16, 2, 0}};
const Field kDmlh[] = {{0, 4, 0}};
// OpenDML super index (indx) and standard index (ix##) headers.
const Field kIndxHead[] = {{0, 2, 0}, {2, 1, 0}, {3, 1, 0}, {4, 4, 0}, {8, 4, 1}};
const Field kIndxEntry[] = {{0, 8, 0}, {8, 4, 0}, {12, 4, 0}};
const Field kIxHead[] = {{0, 2, 0}, {2, 1, 0}, {3, 1, 0}, {4, 4, 0}, {8, 4, 1}, {12, 8, 0}, {20, 4, 0}};
const Field kIxEntry[] = {{0, 4, 0}, {4, 4, 0}};
const Field kIdx1Entry[] = {{0, 4, 1}, {4, 4, 0}, {8, 4, 0}, {12, 4, 0}};
// Palette change: first entry, count, flags.
const Field kPaletteChange[] = {{0, 1, 0}, {1, 1, 0}, {2, 2, 0}};

template <size_t N>
bool MutateField(Rng& rng, std::vector<uint8_t>* d, size_t base, const Field (&fields)[N]) {
    const Field& f = Pick(rng, fields);
    if (base + f.offset + f.bytes > d->size()) return false;
    const size_t at = base + f.offset;
    if (f.fourcc && rng.OneIn(2))
        Store(d, at, 4, AnyFourcc(rng));
    else
        Store(d, at, f.bytes, NewValue(rng, Load(*d, at, f.bytes), f.bytes));
    return true;
}

// Entries of `stride` bytes from `base`: edit a field, duplicate one, repeat
// one many times, drop or swap some.
template <size_t N>
bool MutateTable(Rng& rng, std::vector<uint8_t>* d, size_t base, size_t stride, const Field (&fields)[N],
                 size_t room) {
    if (d->size() < base) return false;
    const size_t count = (d->size() - base) / stride;
    const size_t pick = count ? base + rng.Below(count) * stride : base;
    switch (count ? rng.Below(6) : 5) {
    case 0:
    case 1:
    case 2:
        return MutateField(rng, d, pick, fields);
    case 3: {  // the same entry again, once or many times, here or at the end
        const std::vector<uint8_t> entry(d->begin() + pick, d->begin() + pick + stride);
        size_t copies = rng.OneIn(3) ? 1 + rng.Below(std::max<size_t>(1, room / stride)) : 1 + rng.Below(4);
        copies = std::min(copies, room / stride);
        const size_t at = rng.OneIn(2) ? pick : base + count * stride;
        for (size_t i = 0; i < copies; ++i) d->insert(d->begin() + at, entry.begin(), entry.end());
        return copies > 0;
    }
    case 4: {  // drop entries, or swap two
        if (rng.OneIn(2)) {
            const size_t n = std::min<size_t>(1 + rng.Below(4), (d->size() - pick) / stride);
            d->erase(d->begin() + pick, d->begin() + pick + n * stride);
        } else {
            const size_t other = base + rng.Below(count) * stride;
            std::swap_ranges(d->begin() + pick, d->begin() + pick + stride, d->begin() + other);
        }
        return true;
    }
    default:  // cut mid-entry, or a new entry of random bytes
        if (rng.OneIn(2) && d->size() > base) {
            d->resize(base + rng.Below(d->size() - base));
        } else if (room >= stride) {
            for (size_t i = 0; i < stride; ++i) d->push_back(uint8_t(rng.Next()));
        }
        return true;
    }
}

// ---------------------------------------------------------------- the tree

bool Is(uint32_t id, const char (&s)[5]) { return id == FourCC(s); }
char Byte(uint32_t id, int i) { return char(id >> (8 * i)); }
bool IsStreamChunk(uint32_t id, const char* tail) {
    return Byte(id, 2) == tail[0] && Byte(id, 3) == tail[1];
}
bool IsDataChunk(uint32_t id) {
    return IsStreamChunk(id, "dc") || IsStreamChunk(id, "db") || IsStreamChunk(id, "wb");
}

RiffNode* FindChild(std::vector<RiffNode>& nodes, bool list, uint32_t id) {
    for (RiffNode& n : nodes)
        if (!n.raw && n.isList == list && (list ? n.listType : n.id) == id) return &n;
    return nullptr;
}

RiffNode* Movi(std::vector<RiffNode>& top) {
    if (top.empty() || !top[0].isList) return nullptr;
    return FindChild(top[0].children, true, FourCC("movi"));
}

// idx1 entries for the leaf chunks directly in movi, offsets from the list's
// type field as the usual muxers write them; key flags kept from the old
// index where it had an entry at the same place, else on every 8th chunk.
std::vector<uint8_t> RebuildIdx1(RiffNode& movi, const std::vector<uint8_t>& old) {
    std::vector<uint8_t> out;
    size_t offset = 4;
    size_t i = 0;
    for (const RiffNode& c : movi.children) {
        if (!c.raw && !c.isList) {
            const size_t e = out.size();
            out.resize(e + 16);
            const uint32_t flags = i * 16 + 8 <= old.size() ? uint32_t(Load(old, i * 16 + 4, 4))
                                                            : (i % 8 == 0 ? 0x10u : 0u);
            Store(&out, e, 4, c.id);
            Store(&out, e + 4, 4, flags);
            Store(&out, e + 8, 4, offset);
            Store(&out, e + 12, 4, c.data.size());
            ++i;
        }
        offset += NodeSize(c);
    }
    return out;
}

const uint8_t kPackedUserData[] = {0, 0, 1, 0xB2, 'D', 'i', 'v', 'X', '5', '0', '3', 'b', '1', '3', '9', '3', 'p'};

// Edits of the movi list that DivX and XviD files show: packed B-frames
// (two pictures in one chunk, a placeholder in the next), 1-byte delay
// chunks, dropped (empty) chunks.
bool MutateMovi(Rng& rng, RiffNode& movi) {
    std::vector<size_t> data;
    for (size_t i = 0; i < movi.children.size(); ++i)
        if (!movi.children[i].raw && !movi.children[i].isList && IsDataChunk(movi.children[i].id))
            data.push_back(i);
    if (data.empty()) return false;
    const size_t k = rng.Below(data.size());
    RiffNode& c = movi.children[data[k]];
    switch (rng.Below(4)) {
    case 0:
        if (k + 1 < data.size()) {
            RiffNode& next = movi.children[data[k + 1]];
            c.data.insert(c.data.end(), next.data.begin(), next.data.end());
            next.data.resize(std::min<size_t>(next.data.size(), 7));
            if (rng.OneIn(2)) c.data.insert(c.data.begin(), std::begin(kPackedUserData), std::end(kPackedUserData));
            return true;
        }
        return false;
    case 1: c.data.assign(1, 0x7F); return true;
    case 2: c.data.clear(); return true;
    default:  // palette change chunk for this stream before the chunk
    {
        RiffNode pc;
        pc.id = (c.id & 0xFFFF) | uint32_t('p') << 16 | uint32_t('c') << 24;
        const size_t n = rng.OneIn(2) ? 256 : rng.Below(300);
        pc.data = {uint8_t(rng.Below(256)), uint8_t(n), 0, 0};
        for (size_t i = 0; i < n * 4; ++i) pc.data.push_back(uint8_t(rng.Next()));
        movi.children.insert(movi.children.begin() + data[k], std::move(pc));
        return true;
    }
    }
}

// The stream type named by the strh beside a strf, "vids" when unknown.
uint32_t StreamTypeOf(std::vector<RiffNode>& top, const RiffNode* strf) {
    std::vector<RiffNode*> all;
    CollectNodes(top, &all);
    for (RiffNode* n : all) {
        if (!n->isList || n->listType != FourCC("strl")) continue;
        bool mine = false;
        uint32_t type = FourCC("vids");
        for (const RiffNode& c : n->children) {
            if (&c == strf) mine = true;
            if (!c.isList && Is(c.id, "strh") && c.data.size() >= 4) type = uint32_t(Load(c.data, 0, 4));
        }
        if (mine) return type;
    }
    return FourCC("vids");
}

// One edit of a chunk by what it is.
bool MutateLeaf(Rng& rng, std::vector<RiffNode>& top, RiffNode& n, size_t room, ByteMutator bytes) {
    std::vector<uint8_t>& d = n.data;
    const uint32_t id = n.id;
    if (Is(id, "avih")) return MutateField(rng, &d, 0, kAvih);
    if (Is(id, "strh")) return MutateField(rng, &d, 0, kStrh);
    if (Is(id, "dmlh")) return MutateField(rng, &d, 0, kDmlh);
    if (Is(id, "strf")) {
        if (StreamTypeOf(top, &n) != FourCC("vids")) return MutateField(rng, &d, 0, kStrfAudio);
        switch (rng.Below(4)) {
        case 0: return MutateCodecHeaders(rng, &d, 40);
        case 1: {  // extradata or palette: cut, grown or edited
            if (d.size() > 40 && rng.OneIn(2)) {
                d.resize(40 + rng.Below(d.size() - 40));
            } else {
                const size_t add = std::min<size_t>(room, 1 + rng.Below(1024));
                for (size_t i = 0; i < add; ++i) d.push_back(uint8_t(rng.Next()));
            }
            return true;
        }
        default: return MutateField(rng, &d, 0, kStrfVideo);
        }
    }
    if (Is(id, "idx1")) {
        // Point an entry at a real chunk, or rebuild the index from movi
        // (after other edits moved chunks), or edit the table.
        RiffNode* movi = Movi(top);
        if (movi && rng.OneIn(4)) {
            const std::vector<uint8_t> fresh = RebuildIdx1(*movi, d);
            if (rng.OneIn(2) || d.size() < 16 || fresh.size() < 16) {
                d = fresh;
            } else {
                const size_t from = rng.Below(fresh.size() / 16) * 16;
                const size_t to = rng.Below(d.size() / 16) * 16;
                std::copy(fresh.begin() + from + 8, fresh.begin() + from + 12, d.begin() + to + 8);
            }
            return true;
        }
        return MutateTable(rng, &d, 0, 16, kIdx1Entry, room);
    }
    if (Is(id, "indx")) {
        if (rng.OneIn(3)) return MutateField(rng, &d, 0, kIndxHead);
        return MutateTable(rng, &d, 24, 16, kIndxEntry, room);
    }
    if (Byte(id, 0) == 'i' && Byte(id, 1) == 'x') {
        if (rng.OneIn(3)) return MutateField(rng, &d, 0, kIxHead);
        return MutateTable(rng, &d, 24, 8, kIxEntry, room);
    }
    if (IsStreamChunk(id, "pc")) {
        if (rng.OneIn(2)) return MutateField(rng, &d, 0, kPaletteChange);
        d.resize(rng.Below(d.size() + 8));
        return true;
    }
    if (IsDataChunk(id) && rng.OneIn(2) && MutateCodecHeaders(rng, &d, 0)) return true;
    // Bytes of the payload: the fallback mutator, within the room left.
    if (!bytes || rng.OneIn(8)) {
        d.resize(rng.Below(d.size() + 1));
        return true;
    }
    // libFuzzer's mutator writes a byte even when it may not: never give it
    // an empty buffer.
    const size_t size = d.size();
    d.resize(size + std::min<size_t>(room, 64));
    if (d.empty()) return false;
    d.resize(bytes(d.data(), size, d.size()));
    return true;
}

// Fourcc, list type, size field, or a chunk duplicated, dropped, moved or
// swapped with its neighbour.
bool MutateShape(Rng& rng, std::vector<RiffNode>& top, size_t room) {
    std::vector<RiffNode*> all;
    CollectNodes(top, &all);
    if (all.empty()) return false;
    RiffNode& n = *all[rng.Below(all.size())];
    if (n.raw) return false;
    switch (rng.Below(5)) {
    case 0:
        if (n.isList && rng.OneIn(2))
            n.listType = AnyFourcc(rng);
        else if (IsDataChunk(n.id) && rng.OneIn(2))  // another stream number
            n.id = (n.id & 0xFFFF0000u) | uint32_t('0' + rng.Below(3)) | uint32_t('0' + rng.Below(10)) << 8;
        else
            n.id = AnyFourcc(rng);
        return true;
    case 1:
        n.declaredSize = uint32_t(NewValue(rng, NodeSize(n) - 8, 4));
        n.keepSize = true;
        return true;
    default: {
        // Structural edits on a list's children.
        std::vector<RiffNode*> lists;
        for (RiffNode* p : all)
            if (p->isList && !p->children.empty()) lists.push_back(p);
        if (lists.empty()) return false;
        std::vector<RiffNode>& kids = lists[rng.Below(lists.size())]->children;
        return EditSiblings(rng, kids, room, NodeSize, [&top] {
            std::vector<RiffNode*> all;
            CollectNodes(top, &all);
            std::vector<std::vector<RiffNode>*> targets;
            for (RiffNode* p : all)
                if (p->isList) targets.push_back(&p->children);
            return targets;
        });
    }
    }
}

size_t Total(const std::vector<RiffNode>& nodes) {
    size_t t = 0;
    for (const RiffNode& n : nodes) t += NodeSize(n);
    return t;
}

bool MutateTree(Rng& rng, std::vector<RiffNode>& top, size_t maxSize, ByteMutator bytes) {
    const size_t total = Total(top);
    const size_t room = maxSize > total ? maxSize - total : 0;
    if (rng.OneIn(6)) return MutateShape(rng, top, room);
    if (rng.OneIn(8)) {
        RiffNode* movi = Movi(top);
        return movi && MutateMovi(rng, *movi);
    }
    std::vector<RiffNode*> leaves;
    CollectNodes(top, &leaves);
    leaves.erase(std::remove_if(leaves.begin(), leaves.end(), [](RiffNode* n) { return n->isList || n->raw; }),
                 leaves.end());
    if (leaves.empty()) return false;
    // Headers and indexes are few against hundreds of data chunks: give
    // them half the picks.
    std::vector<RiffNode*> structural;
    for (RiffNode* n : leaves)
        if (!IsDataChunk(n->id)) structural.push_back(n);
    RiffNode* n = !structural.empty() && rng.OneIn(2) ? structural[rng.Below(structural.size())]
                                                     : leaves[rng.Below(leaves.size())];
    return MutateLeaf(rng, top, *n, room, bytes);
}

size_t Emit(const std::vector<uint8_t>& bytes, uint8_t* out, size_t maxSize) {
    const size_t n = std::min(bytes.size(), maxSize);
    std::memcpy(out, bytes.data(), n);
    return n;
}

}  // namespace

size_t MutateAvi(uint8_t* data, size_t size, size_t maxSize, unsigned seed, ByteMutator bytes) {
    Rng rng(seed);
    std::vector<RiffNode> top = ParseRiff(data, size);
    const bool riff = !top.empty() && top[0].isList && Is(top[0].id, "RIFF");
    if (!riff || rng.OneIn(8)) {
        if (bytes) return bytes(data, size, maxSize);
        return size;
    }
    const int edits = 1 + static_cast<int>(rng.OneIn(3) ? rng.Below(4) : 0);
    bool changed = false;
    for (int i = 0; i < edits; ++i) changed |= MutateTree(rng, top, maxSize, bytes);
    std::vector<uint8_t> out = WriteRiff(top);
    if (!changed || out.size() > maxSize) {
        // Grown past the limit: a cut file is a case of its own now and then,
        // else the bytes get an ordinary mutation.
        if (changed && rng.OneIn(4)) return Emit(out, data, maxSize);
        return bytes ? bytes(data, size, maxSize) : size;
    }
    return Emit(out, data, maxSize);
}

size_t CrossOverAvi(const uint8_t* a, size_t sizeA, const uint8_t* b, size_t sizeB, uint8_t* out,
                    size_t maxOut, unsigned seed) {
    Rng rng(seed);
    std::vector<RiffNode> ta = ParseRiff(a, sizeA);
    std::vector<RiffNode> tb = ParseRiff(b, sizeB);
    std::vector<RiffNode*> na, nb;
    CollectNodes(ta, &na);
    CollectNodes(tb, &nb);
    std::vector<RiffNode*> lists;
    for (RiffNode* n : na)
        if (n->isList) lists.push_back(n);
    if (lists.empty() || nb.empty()) return 0;
    const RiffNode& graft = *nb[rng.Below(nb.size())];
    std::vector<RiffNode>& kids = lists[rng.Below(lists.size())]->children;
    // Replace a node of the same kind (headers of one file in the other), or
    // insert.
    for (RiffNode& k : kids) {
        if (!k.raw && !graft.raw && k.id == graft.id && k.isList == graft.isList &&
            (!k.isList || k.listType == graft.listType) && rng.OneIn(2)) {
            k = graft;
            return Emit(WriteRiff(ta), out, maxOut);
        }
    }
    kids.insert(kids.begin() + rng.Below(kids.size() + 1), graft);
    const std::vector<uint8_t> bytes = WriteRiff(ta);
    return bytes.size() <= maxOut ? Emit(bytes, out, maxOut) : 0;
}

}  // namespace fuzz
