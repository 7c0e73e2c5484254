#include "iso_mutator.h"

#include "codec_headers.h"
#include "iso_tree.h"
#include "mutator_siblings.h"
#include "mutator_values.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace fuzz {
namespace {

using Bytes = std::vector<uint8_t>;

const char* const kTypes[] = {"moov", "trak", "mdia", "minf", "stbl", "edts", "elst", "mvex", "moof", "traf",
                              "tfhd", "trun", "tfdt", "mdat", "stsz", "stz2", "stco", "co64", "stsc", "stts",
                              "ctts", "stss", "stsd", "mdhd", "mvhd", "tkhd", "trex", "mehd", "sidx", "free",
                              "ftyp", "hdlr", "dinf", "mfra", "tfra", "udta", "skip", "wide"};

uint32_t AnyType(Rng& rng) {
    const char* s = Pick(rng, kTypes);
    return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
           uint32_t(uint8_t(s[3]));
}

struct Field {
    uint8_t offset;
    uint8_t bytes;
};

bool EditField(Rng& rng, Bytes* d, size_t at, int bytes) {
    if (at + bytes > d->size()) return false;
    StoreBe(d, at, bytes, NewFieldValue(rng, LoadBe(*d, at, bytes), bytes));
    return true;
}

// A table of `stride`-byte entries from `head`, whose count is the 32-bit
// field at countAt: an entry field, the count, or entries duplicated,
// dropped, swapped or added, the count following most of the time.
bool MutateTable(Rng& rng, Bytes* d, size_t countAt, size_t head, size_t stride, const Field* fields,
                 size_t nFields, size_t room) {
    if (d->size() < head || stride == 0) return EditField(rng, d, countAt, 4);
    const size_t count = (d->size() - head) / stride;
    const bool follow = !rng.OneIn(5);
    auto setCount = [&](size_t n) {
        if (follow) StoreBe(d, countAt, 4, n);
    };
    const size_t pick = count ? head + rng.Below(count) * stride : head;
    switch (count ? rng.Below(8) : 6 + rng.Below(2)) {
    case 0:
    case 1:
    case 2: {
        const Field& f = fields[rng.Below(nFields)];
        return EditField(rng, d, pick + f.offset, f.bytes);
    }
    case 3: return EditField(rng, d, countAt, 4);
    case 4: {  // the same entry again, once or many times
        const Bytes entry(d->begin() + pick, d->begin() + pick + stride);
        size_t copies = rng.OneIn(3) ? 1 + rng.Below(std::max<size_t>(1, room / stride)) : 1 + rng.Below(4);
        copies = std::min(copies, room / stride);
        for (size_t i = 0; i < copies; ++i) d->insert(d->begin() + pick, entry.begin(), entry.end());
        setCount(count + copies);
        return copies > 0;
    }
    case 5: {
        if (rng.OneIn(2)) {
            const size_t n = std::min<size_t>(1 + rng.Below(4), (d->size() - pick) / stride);
            d->erase(d->begin() + pick, d->begin() + pick + n * stride);
            setCount(count - n);
        } else {
            const size_t other = head + rng.Below(count) * stride;
            std::swap_ranges(d->begin() + pick, d->begin() + pick + stride, d->begin() + other);
        }
        return true;
    }
    case 6:  // cut mid-entry
        if (d->size() > head) d->resize(head + rng.Below(d->size() - head));
        return true;
    default:  // a new entry of values at the bounds
        if (room < stride) return false;
        d->insert(d->end(), stride, 0);
        for (size_t i = 0; i < nFields; ++i)
            StoreBe(d, d->size() - stride + fields[i].offset, fields[i].bytes,
                    NewFieldValue(rng, 0, fields[i].bytes));
        setCount(count + 1);
        return true;
    }
}

template <size_t N>
bool Table(Rng& rng, Bytes* d, size_t countAt, size_t head, size_t stride, const Field (&f)[N], size_t room) {
    return MutateTable(rng, d, countAt, head, stride, f, N, room);
}

const Field kW4[] = {{0, 4}};
const Field kW8[] = {{0, 8}};
const Field kPair[] = {{0, 4}, {4, 4}};
const Field kStsc[] = {{0, 4}, {4, 4}, {8, 4}};
const Field kElst0[] = {{0, 4}, {4, 4}, {8, 4}};
const Field kElst1[] = {{0, 8}, {8, 8}, {16, 4}};

uint32_t Flags(const Bytes& d) { return d.size() >= 4 ? uint32_t(LoadBe(d, 1, 3)) : 0; }
int Version(const Bytes& d) { return d.empty() ? 0 : d[0]; }

// trun: version, flags, count, optional data offset and first sample
// flags, then per sample the fields its flags name.
size_t TrunHead(uint32_t flags) { return 8 + (flags & 1 ? 4 : 0) + (flags & 4 ? 4 : 0); }
size_t TrunStride(uint32_t flags) { return 4 * __builtin_popcount(flags & 0xF00); }

// Sets or clears one of the optional-field flags of a trun and adds or
// removes its bytes in the header and in every sample.
void ToggleTrunFlag(Rng& rng, Bytes* d) {
    static const uint32_t kBits[] = {0x1, 0x4, 0x100, 0x200, 0x400, 0x800};
    const uint32_t flags = Flags(*d);
    const uint32_t bit = Pick(rng, kBits);
    const uint32_t now = flags ^ bit;
    const size_t oldHead = TrunHead(flags), oldStride = TrunStride(flags);
    if (d->size() < oldHead) return;
    const size_t count = oldStride ? (d->size() - oldHead) / oldStride : uint32_t(LoadBe(*d, 4, 4));
    // Header fields and each sample's fields, in their order, old or new.
    auto fieldsOf = [](uint32_t f, uint32_t mask) {
        std::vector<uint32_t> bits;
        for (uint32_t b = 1; b; b <<= 1)
            if ((f & b) && (b & mask)) bits.push_back(b);
        return bits;
    };
    Bytes out(d->begin(), d->begin() + 8);
    StoreBe(&out, 1, 3, now);
    size_t at = 8;
    for (uint32_t b : fieldsOf(now | flags, 0x5)) {
        if (flags & b) {
            if (now & b) out.insert(out.end(), d->begin() + at, d->begin() + at + 4);
            at += 4;
        } else {
            out.resize(out.size() + 4);
            StoreBe(&out, out.size() - 4, 4, NewFieldValue(rng, 0, 4));
        }
    }
    const size_t samples = std::min<size_t>(count, 4096);
    for (size_t i = 0; i < samples && (oldStride == 0 || at + oldStride <= d->size()); ++i) {
        for (uint32_t b : fieldsOf(now | flags, 0xF00)) {
            if (flags & b) {
                if (now & b) out.insert(out.end(), d->begin() + at, d->begin() + at + 4);
                at += 4;
            } else {
                out.resize(out.size() + 4);
                StoreBe(&out, out.size() - 4, 4, b == 0x400 ? 0x10000 * rng.Below(2) : 1 + rng.Below(2000));
            }
        }
    }
    *d = std::move(out);
}

// tfhd: version, flags, track id, then the fields its flags name.
void ToggleTfhdFlag(Rng& rng, Bytes* d) {
    static const uint32_t kBits[] = {0x1, 0x2, 0x8, 0x10, 0x20, 0x10000, 0x20000};
    static const uint32_t kOrder[] = {0x1, 0x2, 0x8, 0x10, 0x20};
    const uint32_t flags = Flags(*d);
    const uint32_t bit = Pick(rng, kBits);
    if (d->size() < 8) return;
    size_t at = 8;
    for (uint32_t b : kOrder) {
        const size_t n = b == 1 ? 8 : 4;
        if (b == bit) {
            if (flags & b) {
                if (at + n <= d->size()) d->erase(d->begin() + at, d->begin() + at + n);
            } else if (at <= d->size()) {
                d->insert(d->begin() + at, n, 0);
                StoreBe(d, at, int(n), NewFieldValue(rng, 0, int(n)));
            }
            break;
        }
        if (flags & b) at += n;
    }
    StoreBe(d, 1, 3, flags ^ bit);
}

// Where an avcC or hvcC record lies in a sample description, its box
// header 8 bytes before; 0 when there is none.
size_t FindConfig(const Bytes& d) {
    for (size_t i = 4; i + 4 <= d.size(); ++i)
        if ((d[i] == 'a' && d[i + 1] == 'v' && d[i + 2] == 'c' && d[i + 3] == 'C') ||
            (d[i] == 'h' && d[i + 1] == 'v' && d[i + 2] == 'c' && d[i + 3] == 'C'))
            return i + 4;
    return 0;
}

// The parameter sets of the first sample entry's avcC; the entry's and the
// record's sizes follow the edit.
bool MutateStsd(Rng& rng, Bytes* d, size_t room, ByteMutator bytes) {
    const size_t config = FindConfig(*d);
    if (config && rng.OneIn(2)) {
        const size_t before = d->size();
        if (!MutateCodecHeaders(rng, d, config)) return false;
        const uint32_t delta = uint32_t(d->size() - before);
        if (delta && config >= 8) StoreBe(d, config - 8, 4, LoadBe(*d, config - 8, 4) + delta);
        if (delta && d->size() >= 12 && config > 16) StoreBe(d, 8, 4, LoadBe(*d, 8, 4) + delta);
        return true;
    }
    if (rng.OneIn(3)) return EditField(rng, d, 4, 4);  // entry count
    if (rng.OneIn(2) && d->size() >= 16) {  // the entry's size, or its width and height
        static const Field kEntry[] = {{8, 4}, {12, 4}, {40, 2}, {42, 2}};
        const Field& f = Pick(rng, kEntry);
        return EditField(rng, d, f.offset, f.bytes);
    }
    return MutateBytes(bytes, d, room);
}

// One edit of a leaf box by what it is.
bool MutateLeaf(Rng& rng, IsoBox& box, size_t room, ByteMutator bytes) {
    Bytes* d = &box.data;
    const uint32_t t = box.type;
    // Version byte: the field widths that follow change with it.
    if (rng.OneIn(16) && !d->empty() && t != IsoType("mdat") && t != IsoType("stsd")) {
        (*d)[0] = (*d)[0] ? 0 : 1;
        return true;
    }
    if (t == IsoType("stts") || t == IsoType("ctts")) return Table(rng, d, 4, 8, 8, kPair, room);
    if (t == IsoType("stss") || t == IsoType("stco")) return Table(rng, d, 4, 8, 4, kW4, room);
    if (t == IsoType("co64")) return Table(rng, d, 4, 8, 8, kW8, room);
    if (t == IsoType("stsc")) return Table(rng, d, 4, 8, 12, kStsc, room);
    if (t == IsoType("stsz")) {
        if (rng.OneIn(4)) return EditField(rng, d, 4, 4);  // one size for all samples
        return Table(rng, d, 8, 12, 4, kW4, room);
    }
    if (t == IsoType("elst"))
        return Version(*d) == 1 ? Table(rng, d, 4, 8, 20, kElst1, room) : Table(rng, d, 4, 8, 12, kElst0, room);
    if (t == IsoType("trun")) {
        if (rng.OneIn(4)) {
            ToggleTrunFlag(rng, d);
            return true;
        }
        const uint32_t flags = Flags(*d);
        if (rng.OneIn(4)) return EditField(rng, d, 8 + rng.Below(2) * 4, 4);  // data offset, first flags
        const size_t stride = TrunStride(flags);
        if (stride == 0) return EditField(rng, d, 4, 4);
        const Field f[] = {{0, 4}, {4, 4}, {8, 4}, {12, 4}};
        return MutateTable(rng, d, 4, TrunHead(flags), stride, f, stride / 4, room);
    }
    if (t == IsoType("tfhd")) {
        if (rng.OneIn(3)) {
            ToggleTfhdFlag(rng, d);
            return true;
        }
        if (d->size() <= 4) return false;
        const size_t at = 4 + rng.Below((d->size() - 4 + 3) / 4) * 4;
        return EditField(rng, d, at, at == 8 && (Flags(*d) & 1) ? 8 : 4);
    }
    if (t == IsoType("tfdt") || t == IsoType("mehd")) return EditField(rng, d, 4, Version(*d) == 1 ? 8 : 4);
    if (t == IsoType("mdhd") || t == IsoType("mvhd")) {  // time scale or duration
        const bool v1 = Version(*d) == 1;
        return rng.OneIn(2) ? EditField(rng, d, v1 ? 20 : 12, 4) : EditField(rng, d, v1 ? 24 : 16, v1 ? 8 : 4);
    }
    if (t == IsoType("tkhd")) return EditField(rng, d, Version(*d) == 1 ? 20 : 12, 4);  // track id
    if (t == IsoType("trex")) return EditField(rng, d, 4 + rng.Below(5) * 4, 4);
    if (t == IsoType("stsd")) return MutateStsd(rng, d, room, bytes);
    if (t == IsoType("hdlr") && d->size() >= 12 && rng.OneIn(2)) {  // handler type
        static const char* const kHandlers[] = {"vide", "soun", "hint", "meta", "text"};
        std::memcpy(d->data() + 8, Pick(rng, kHandlers), 4);
        return true;
    }
    if (!d->empty() && rng.OneIn(2) && t != IsoType("mdat")) {  // any aligned word
        return EditField(rng, d, rng.Below((d->size() + 3) / 4) * 4, 4);
    }
    if (rng.OneIn(8)) {
        d->resize(rng.Below(d->size() + 1));
        return true;
    }
    return MutateBytes(bytes, d, room);
}

// A box's size field: off by a little, 0 (to the end), 1 (64-bit form
// without its field), huge, or the 64-bit form.
bool MutateSize(Rng& rng, IsoBox& b) {
    const uint64_t real = IsoBoxSize(b);
    switch (rng.Below(6)) {
    case 0:
    case 1: b.declaredSize = real + (rng.OneIn(2) ? 1 + rng.Below(8) : -1 - rng.Below(8)); break;
    case 2: b.declaredSize = rng.OneIn(2) ? 0 : 1; break;
    case 3: b.declaredSize = rng.OneIn(2) ? 0xFFFFFFFFu : 0x80000000u; break;
    case 4:  // the 64-bit form, right or huge
        b.large = !b.large;
        if (b.large && rng.OneIn(2)) {
            b.declaredSize = rng.OneIn(2) ? ~0ull : 0x100000000ull + real;
            break;
        }
        b.keepSize = false;
        return true;
    default: b.declaredSize = NewFieldValue(rng, real, b.large ? 8 : 4); break;
    }
    if (!b.large) b.declaredSize &= 0xFFFFFFFFu;
    b.keepSize = true;
    b.toEnd = false;
    return true;
}

bool MutateShape(Rng& rng, std::vector<IsoBox>& top, size_t room) {
    std::vector<IsoBox*> all;
    CollectBoxes(top, &all);
    if (all.empty()) return false;
    IsoBox& b = *all[rng.Below(all.size())];
    if (b.raw) return false;
    switch (rng.Below(5)) {
    case 0:
        b.type = AnyType(rng);
        // A renamed leaf keeps its bytes as payload; one renamed into a
        // container keeps them as raw bytes among its children.
        if (IsIsoContainer(b.type) && !b.container) {
            b.children = ParseIso(b.data.data(), b.data.size());
            b.data.clear();
            b.container = true;
        } else if (!IsIsoContainer(b.type) && b.container) {
            std::vector<IsoBox> kids = std::move(b.children);
            b.children.clear();
            b.data = WriteIso(kids);
            b.container = false;
        }
        return true;
    case 1: return MutateSize(rng, b);
    default: {
        std::vector<IsoBox*> parents;
        for (IsoBox* p : all)
            if (p->container && !p->children.empty()) parents.push_back(p);
        std::vector<IsoBox>& kids = parents.empty() || rng.OneIn(4) ? top : parents[rng.Below(parents.size())]->children;
        return EditSiblings(rng, kids, room, IsoBoxSize, [&top] {
            std::vector<IsoBox*> all;
            CollectBoxes(top, &all);
            std::vector<std::vector<IsoBox>*> targets{&top};
            for (IsoBox* p : all)
                if (p->container) targets.push_back(&p->children);
            return targets;
        });
    }
    }
}

size_t Total(const std::vector<IsoBox>& boxes) {
    size_t t = 0;
    for (const IsoBox& b : boxes) t += IsoBoxSize(b);
    return t;
}

// Boxes whose fields the sample table readers take: half the leaf picks.
bool IsTableBox(uint32_t t) {
    static const char* const kTables[] = {"stsz", "stco", "co64", "stsc", "stts", "ctts", "stss", "elst", "tfhd",
                                          "trun", "tfdt", "mdhd", "mvhd", "tkhd", "trex", "stsd", "mehd"};
    for (const char* s : kTables)
        if (t == (uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
                  uint32_t(uint8_t(s[3]))))
            return true;
    return false;
}

bool MutateTree(Rng& rng, std::vector<IsoBox>& top, size_t maxSize, ByteMutator bytes) {
    const size_t total = Total(top);
    const size_t room = maxSize > total ? maxSize - total : 0;
    if (rng.OneIn(5)) return MutateShape(rng, top, room);
    std::vector<IsoBox*> all, leaves, tables;
    CollectBoxes(top, &all);
    for (IsoBox* b : all) {
        if (b->raw || b->container) continue;
        leaves.push_back(b);
        if (IsTableBox(b->type)) tables.push_back(b);
    }
    if (leaves.empty()) return false;
    IsoBox& b = !tables.empty() && !rng.OneIn(4) ? *tables[rng.Below(tables.size())] : *leaves[rng.Below(leaves.size())];
    return MutateLeaf(rng, b, room, bytes);
}

// File offset of the first top-level mdat's payload, by parsed or by
// current sizes; SIZE_MAX when there is none.
size_t MdatOffset(const std::vector<IsoBox>& top, bool parsed) {
    size_t at = 0;
    for (const IsoBox& b : top) {
        if (!b.raw && b.type == IsoType("mdat")) return at;
        at += parsed ? b.parsedSize : IsoBoxSize(b);
    }
    return SIZE_MAX;
}

void ShiftChunkOffsets(std::vector<IsoBox>& top, int64_t delta) {
    std::vector<IsoBox*> all;
    CollectBoxes(top, &all);
    for (IsoBox* b : all) {
        const bool co64 = b->type == IsoType("co64");
        if (b->raw || (b->type != IsoType("stco") && !co64)) continue;
        const int w = co64 ? 8 : 4;
        for (size_t at = 8; at + w <= b->data.size(); at += w)
            StoreBe(&b->data, at, w, LoadBe(b->data, at, w) + uint64_t(delta));
    }
}

// A moof whose size changed moves the data its truns point at, relative
// to its start: their data offsets follow.
void ShiftTrunOffsets(IsoBox& moof) {
    const int64_t delta = int64_t(IsoBoxSize(moof)) - int64_t(moof.parsedSize);
    if (delta == 0 || moof.parsedSize == 0) return;
    std::vector<IsoBox*> all;
    CollectBoxes(moof.children, &all);
    for (IsoBox* b : all)
        if (!b->raw && b->type == IsoType("trun") && (Flags(b->data) & 1) && b->data.size() >= 12)
            StoreBe(&b->data, 8, 4, LoadBe(b->data, 8, 4) + uint64_t(delta));
}

size_t Emit(const Bytes& bytes, uint8_t* out, size_t maxSize) {
    const size_t n = std::min(bytes.size(), maxSize);
    if (n) std::memcpy(out, bytes.data(), n);  // an empty vector's data() may be null
    return n;
}

bool IsIsoTree(const std::vector<IsoBox>& top) {
    for (const IsoBox& b : top)
        if (!b.raw && (b.type == IsoType("moov") || b.type == IsoType("moof") || b.type == IsoType("ftyp")))
            return true;
    return false;
}

}  // namespace

size_t MutateIso(uint8_t* data, size_t size, size_t maxSize, unsigned seed, ByteMutator bytes) {
    Rng rng(seed);
    std::vector<IsoBox> top = ParseIso(data, size);
    if (!IsIsoTree(top) || rng.OneIn(10)) return bytes ? bytes(data, size, maxSize) : size;
    const size_t mdatBefore = MdatOffset(top, true);
    const int edits = 1 + static_cast<int>(rng.OneIn(3) ? rng.Below(4) : 0);
    bool changed = false;
    for (int i = 0; i < edits; ++i) changed |= MutateTree(rng, top, maxSize, bytes);
    if (changed && !rng.OneIn(8)) {
        const size_t mdatAfter = MdatOffset(top, false);
        if (mdatBefore != SIZE_MAX && mdatAfter != SIZE_MAX && mdatAfter != mdatBefore)
            ShiftChunkOffsets(top, int64_t(mdatAfter) - int64_t(mdatBefore));
        for (IsoBox& b : top)
            if (!b.raw && b.type == IsoType("moof")) ShiftTrunOffsets(b);
    }
    const Bytes out = WriteIso(top);
    if (!changed || out.size() > maxSize) {
        // Grown past the limit: a cut file now and then, else a byte edit.
        if (changed && rng.OneIn(4)) return Emit(out, data, maxSize);
        return bytes ? bytes(data, size, maxSize) : size;
    }
    return Emit(out, data, maxSize);
}

size_t CrossOverIso(const uint8_t* a, size_t sizeA, const uint8_t* b, size_t sizeB, uint8_t* out, size_t maxOut,
                    unsigned seed) {
    Rng rng(seed);
    std::vector<IsoBox> ta = ParseIso(a, sizeA);
    std::vector<IsoBox> tb = ParseIso(b, sizeB);
    // In place of a box of the same type (one file's table in the other's
    // track), or into any container or the top level.
    const bool grafted = Graft(
        rng, ta, tb, [](std::vector<IsoBox>& t, std::vector<IsoBox*>* n) { CollectBoxes(t, n); },
        [](const IsoBox& x, const IsoBox& g) { return x.type == g.type; }, [](const IsoBox& x) { return x.container; });
    if (!grafted) return 0;
    const Bytes bytes = WriteIso(ta);
    return bytes.size() <= maxOut ? Emit(bytes, out, maxOut) : 0;
}

}  // namespace fuzz
