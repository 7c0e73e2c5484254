/*
 * Turns bytes into a tree of ISO boxes and back. ParseInto reads siblings front to back and
 * recurses into container payloads; WriteBox walks the same tree and asks IsoBoxSize for the real
 * sizes. The flags set while parsing tell the writer which header form and size to emit, so an
 * unedited tree gives its input back.
 */
#include "iso_tree.h"

#include <algorithm>

namespace fuzz {
namespace {

// Deeper nesting is taken as leaf payload: real files nest six levels.
constexpr int kMaxDepth = 10;

uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) << 32 | Get32(p + 4); }

void Put32(std::vector<uint8_t>* out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out->push_back(uint8_t(v >> (8 * i)));
}

void ParseInto(const uint8_t* data, size_t size, int depth, std::vector<IsoBox>* out) {
    size_t pos = 0;
    while (pos + 8 <= size) {
        IsoBox box;
        const uint32_t size32 = Get32(data + pos);
        box.type = Get32(data + pos + 4);
        size_t header = 8;
        const size_t avail = size - pos;
        uint64_t total;
        if (size32 == 1) {
            if (avail < 16) break;
            box.large = true;
            header = 16;
            total = Get64(data + pos + 8);
        } else if (size32 == 0) {
            box.toEnd = true;
            total = avail;
        } else {
            total = size32;
        }
        // A total below the header length would make `take - header` wrap. Breaking leaves pos on
        // this header, so a size of 5 sends these bytes and all that follow into the raw tail.
        if (total < header) break;  // not a box the reader would take: raw from here
        box.declaredSize = box.large ? total : size32;
        // With 20 bytes left and a stored size of 100, take is 20 and the box is marked cut; the
        // writer then stores 100 again in front of the same bytes.
        const size_t take = total > avail ? avail : static_cast<size_t>(total);
        box.cut = total > avail;
        box.keepSize = box.cut || box.toEnd;
        const uint8_t* payload = data + pos + header;
        const size_t n = take - header;
        if (IsIsoContainer(box.type) && depth < kMaxDepth) {
            box.container = true;
            // The child level sees only this payload, so a child of size 0 ends where its parent
            // does.
            ParseInto(payload, n, depth + 1, &box.children);
        } else {
            box.data.assign(payload, payload + n);
        }
        box.parsedSize = take;
        out->push_back(std::move(box));
        pos += take;
    }
    if (pos < size) {
        IsoBox tail;
        tail.raw = true;
        tail.data.assign(data + pos, data + size);
        tail.parsedSize = tail.data.size();
        out->push_back(std::move(tail));
    }
}

void WriteBox(const IsoBox& box, std::vector<uint8_t>* out) {
    if (box.raw) {
        out->insert(out->end(), box.data.begin(), box.data.end());
        return;
    }
    // A size that no longer fits 32 bits keeps its low bits unless the box
    // has the 64-bit form: fuzz inputs stay far below that.
    const uint64_t real = IsoBoxSize(box);
    const uint64_t size = box.keepSize ? box.declaredSize : real;
    // A large box stores 1 here and its size after the type. Zero goes out only while keepSize
    // holds; once that is cleared, a toEnd box gets its real size.
    Put32(out, box.large ? 1u : box.toEnd && box.keepSize ? 0u : static_cast<uint32_t>(size));
    Put32(out, box.type);
    if (box.large) {
        Put32(out, static_cast<uint32_t>(size >> 32));
        Put32(out, static_cast<uint32_t>(size));
    }
    if (box.container)
        for (const IsoBox& c : box.children) WriteBox(c, out);
    else
        out->insert(out->end(), box.data.begin(), box.data.end());
}

}  // namespace

bool IsIsoContainer(uint32_t type) {
    static const uint32_t kTypes[] = {IsoType("moov"), IsoType("trak"), IsoType("mdia"), IsoType("minf"),
                                      IsoType("stbl"), IsoType("edts"), IsoType("mvex"), IsoType("moof"),
                                      IsoType("traf"), IsoType("dinf"), IsoType("mfra"), IsoType("udta")};
    return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

std::vector<IsoBox> ParseIso(const uint8_t* data, size_t size) {
    std::vector<IsoBox> out;
    ParseInto(data, size, 0, &out);
    return out;
}

std::vector<uint8_t> WriteIso(const std::vector<IsoBox>& boxes) {
    std::vector<uint8_t> out;
    for (const IsoBox& b : boxes) WriteBox(b, &out);
    return out;
}

// Counts the bytes WriteBox emits, whatever the size field says: an 8-byte header and one child of
// 24 bytes give 32.
size_t IsoBoxSize(const IsoBox& box) {
    if (box.raw) return box.data.size();
    size_t n = box.large ? 16 : 8;
    if (box.container)
        for (const IsoBox& c : box.children) n += IsoBoxSize(c);
    else
        n += box.data.size();
    return n;
}

bool LooksLikeIso(const uint8_t* data, size_t size) {
    for (const IsoBox& b : ParseIso(data, size))
        if (!b.raw && b.type == IsoType("moov") && !b.children.empty()) return true;
    return false;
}

// The pointers lead into the tree's own vectors, so an insert or erase in one of those lists can
// leave them dangling. `out` is appended to, not cleared.
void CollectBoxes(std::vector<IsoBox>& boxes, std::vector<IsoBox*>* out) {
    for (IsoBox& b : boxes) {
        out->push_back(&b);
        CollectBoxes(b.children, out);
    }
}

}  // namespace fuzz
