// Boxes of an ISO base media file held in memory: big-endian fields read
// with bounds checks, and a walk over a box's children that stops at the
// first child whose size is smaller than its header or runs past its parent.
// Shared by the moov and moof readers (iso_samples.cpp, iso_fragments.cpp).
#pragma once

#include "iso_samples.h"
#include "saturate.h"

#include <climits>
#include <cstddef>
#include <cstdint>

namespace imtk {
namespace iso {

constexpr uint32_t Tag(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(s[3]));
}

inline uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t Be64(const uint8_t* p) { return static_cast<uint64_t>(Be32(p)) << 32 | Be32(p + 4); }

// Most samples a track holds, so that sample numbers fit an int with room.
constexpr size_t kMaxSamples = INT_MAX / 2;
// Deepest level whose children are walked (the stbl's, level 5, is the
// deepest read): a guard should a path ever recurse.
constexpr int kMaxDepth = 8;
// Largest moov or moof box read into memory.
constexpr int64_t kMaxBoxRead = int64_t{256} << 20;

inline void Damage(IsoTrack* t) {
    if (t->damaged < INT_MAX) ++t->damaged;
}

// A box's payload (after its header).
struct Span {
    const uint8_t* p = nullptr;
    size_t n = 0;
};

// Sequential fields of a payload; reading past its end gives 0 and clears ok.
class Fields {
public:
    explicit Fields(Span s) : s_(s) {}
    uint32_t U8() { return Take(1) ? s_.p[at_ - 1] : 0; }
    uint32_t U24() {
        if (!Take(3)) return 0;
        const uint8_t* q = s_.p + at_ - 3;
        return static_cast<uint32_t>(q[0]) << 16 | static_cast<uint32_t>(q[1]) << 8 | q[2];
    }
    uint32_t U32() { return Take(4) ? Be32(s_.p + at_ - 4) : 0; }
    uint64_t U64() { return Take(8) ? Be64(s_.p + at_ - 8) : 0; }
    void Skip(size_t n) { Take(n); }
    bool ok() const { return ok_; }
    // What is left after the fields read so far.
    Span Rest() const { return ok_ ? Span{s_.p + at_, s_.n - at_} : Span{}; }

private:
    bool Take(size_t n) {
        if (!ok_ || s_.n - at_ < n) {
            ok_ = false;
            return false;
        }
        at_ += n;
        return true;
    }
    Span s_;
    size_t at_ = 0;
    bool ok_ = true;
};

// The children of a payload at nesting level `depth` (the moov's children
// are level 1), in order. Next() is false at the end, and at a child whose
// header is broken (counted once in *track).
class Children {
public:
    Children(Span parent, int depth, IsoTrack* track) : s_(parent), track_(track) {
        if (depth > kMaxDepth) {
            s_.n = 0;
            Damage(track_);
        }
    }
    bool Next(uint32_t* type, Span* payload) {
        const size_t left = s_.n - at_;
        // Fewer bytes than a header: padding some writers leave, not a box.
        if (left < 8) return false;
        const uint8_t* h = s_.p + at_;
        uint64_t size = Be32(h);
        size_t header = 8;
        if (size == 1) {
            if (left < 16) return Broken();
            size = Be64(h + 8);
            header = 16;
        } else if (size == 0) {
            size = left;
        }
        if (size < header || size > left) return Broken();
        *type = Be32(h + 4);
        *payload = Span{h + header, static_cast<size_t>(size) - header};
        last_ = static_cast<size_t>(h - s_.p);
        at_ += static_cast<size_t>(size);
        return true;
    }

    // Where the box Next gave last starts, from the parent's payload.
    size_t LastAt() const { return last_; }

private:
    bool Broken() {
        Damage(track_);
        at_ = s_.n;
        return false;
    }
    Span s_;
    size_t at_ = 0;
    size_t last_ = 0;
    IsoTrack* track_;
};

// A track's defaults from mvex/trex.
struct TrexDefaults {
    uint32_t trackId = 0;
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
};

// What carries over from one fragment to the next.
struct FragmentState {
    int64_t nextDts = 0;       // decode time after the track's last sample
    int64_t impliedBytes = 0;  // bytes left for samples of implied size (see iso_samples.h)
};

// The tables of a trak's stbl; a table absent from the file has p null.
struct SampleTables {
    Span stsz, stz2, stco, co64, stsc, stss, stts, ctts;
};

// Adds the samples the tables list to out->samples (iso_sample_table.cpp).
void ReadSampleTable(const SampleTables& tables, int64_t fileSize, FragmentState* state, IsoTrack* out);

// Adds the samples of `trackId` in a moof box (at `moofPos`, `payload` being
// its payload) to out->samples (iso_fragments.cpp). `trex` is sorted by
// track ID.
void ReadFragment(Span payload, int64_t moofPos, int64_t fileSize, uint32_t trackId,
                  const TrexDefaults* trex, size_t trexCount, FragmentState* state, IsoTrack* out);

}  // namespace iso
}  // namespace imtk
