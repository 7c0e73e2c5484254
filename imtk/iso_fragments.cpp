// The samples of one track in a moof box: traf/tfhd, tfdt and trun, with
// data offsets resolved as ISO 14496-12 says. Track fragments of other
// tracks are walked too, only for where their data ends: a following track
// fragment without a base offset of its own starts there.
#include "iso_boxes.h"

#include <algorithm>

namespace imtk {
namespace iso {
namespace {

constexpr uint32_t kBaseDataOffset = 0x000001;
constexpr uint32_t kDefaultDuration = 0x000008;
constexpr uint32_t kDefaultSize = 0x000010;
constexpr uint32_t kDefaultFlags = 0x000020;
constexpr uint32_t kDefaultBaseIsMoof = 0x020000;

constexpr uint32_t kRunDataOffset = 0x000001;
constexpr uint32_t kRunFirstFlags = 0x000004;
constexpr uint32_t kRunDuration = 0x000100;
constexpr uint32_t kRunSize = 0x000200;
constexpr uint32_t kRunFlags = 0x000400;
constexpr uint32_t kRunCompositionOffset = 0x000800;

constexpr uint32_t kNonSync = 0x010000;

struct TrackFragment {
    uint32_t trackId = 0;
    int64_t base = 0;
    uint32_t duration = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
};

const TrexDefaults* FindTrex(const TrexDefaults* trex, size_t count, uint32_t trackId) {
    const TrexDefaults* end = trex + count;
    const TrexDefaults* it =
        std::lower_bound(trex, end, trackId, [](const TrexDefaults& t, uint32_t id) { return t.trackId < id; });
    return it != end && it->trackId == trackId ? it : nullptr;
}

// n samples of `each` units from `at`, saturating.
int64_t Advance(int64_t at, uint64_t n, uint32_t each) {
    const uint64_t total = n * each;  // n < 2^32: no wrap
    return SatAdd(at, total > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(total));
}

// Reads one trun whose data starts at `pos`; returns where its data ends.
// Samples are added only when `keep` (the track asked for).
int64_t ReadRun(Span payload, const TrackFragment& tf, int64_t base, int64_t pos, bool keep, int64_t fileSize,
                FragmentState* state, IsoTrack* out) {
    Fields f(payload);
    f.U8();  // version: composition offsets are read as signed in both
    const uint32_t flags = f.U24();
    uint64_t count = f.U32();
    if (flags & kRunDataOffset) pos = SatAdd(base, static_cast<int32_t>(f.U32()));
    const uint32_t firstFlags = (flags & kRunFirstFlags) ? f.U32() : tf.flags;
    if (!f.ok()) {
        Damage(out);
        return pos;
    }
    const size_t entryBytes = 4 * (!!(flags & kRunDuration) + !!(flags & kRunSize) + !!(flags & kRunFlags) +
                                   !!(flags & kRunCompositionOffset));
    const Span entries = f.Rest();
    if (entryBytes > 0 && count > entries.n / entryBytes) {
        count = entries.n / entryBytes;
        Damage(out);
    }
    if (entryBytes == 0) {
        // Nothing per sample: the data the run claims bounds it.
        if (!keep) return Advance(pos, count, tf.size);
        if (count > 0 && tf.size == 0) {
            Damage(out);
            return pos;
        }
    }
    if (keep && !(flags & kRunSize) && tf.size > 0) {
        const uint64_t fits = static_cast<uint64_t>(state->impliedBytes) / tf.size;
        if (count > fits) {
            count = fits;
            Damage(out);
        }
        state->impliedBytes -= static_cast<int64_t>(count * tf.size);
    }
    Fields e(entries);
    int64_t dts = state->nextDts;
    bool cut = false;
    for (uint64_t i = 0; i < count; ++i) {
        if (cut && entryBytes == 0) {
            dts = Advance(dts, count - i, tf.duration);
            pos = Advance(pos, count - i, tf.size);
            break;
        }
        const uint32_t duration = (flags & kRunDuration) ? e.U32() : tf.duration;
        const uint32_t size = (flags & kRunSize) ? e.U32() : tf.size;
        uint32_t sampleFlags = i == 0 ? firstFlags : tf.flags;
        if (flags & kRunFlags) sampleFlags = e.U32();
        const int32_t offset = (flags & kRunCompositionOffset) ? static_cast<int32_t>(e.U32()) : 0;
        if (keep && !cut) {
            if (pos < 0 || pos > fileSize || size > fileSize - pos || out->samples.size() >= kMaxSamples) {
                cut = true;
                Damage(out);
            } else {
                IsoSample s;
                s.pos = pos;
                s.size = size;
                s.dts = dts;
                s.pts = SatAdd(dts, offset);
                s.key = !(sampleFlags & kNonSync);
                out->samples.push_back(s);
            }
        }
        pos = SatAdd(pos, size);
        dts = SatAdd(dts, duration);
    }
    if (keep) state->nextDts = dts;
    return pos;
}

// The data offset of a traf's first trun, when it has one.
bool FirstRunOffset(Span traf, int32_t* offset) {
    IsoTrack unused;
    uint32_t type;
    Span box;
    for (Children c(traf, 2, &unused); c.Next(&type, &box);) {
        if (type != Tag("trun")) continue;
        Fields f(box);
        f.U8();
        const uint32_t flags = f.U24();
        f.U32();
        *offset = static_cast<int32_t>(f.U32());
        return f.ok() && (flags & kRunDataOffset);
    }
    return false;
}

// Reads one traf; returns where its data ends (`implicitBase` when it has
// no run). `moofEnd` is where the moof box ends.
int64_t ReadTrackFragment(Span traf, int64_t moofPos, int64_t moofEnd, int64_t implicitBase, int64_t fileSize,
                          uint32_t trackId, const TrexDefaults* trex, size_t trexCount, FragmentState* state,
                          IsoTrack* out) {
    uint32_t type;
    Span box;
    Span tfhd, tfdt;
    bool haveTfhd = false, haveTfdt = false;
    for (Children c(traf, 2, out); c.Next(&type, &box);) {
        if (type == Tag("tfhd") && !haveTfhd) {
            tfhd = box;
            haveTfhd = true;
        } else if (type == Tag("tfdt") && !haveTfdt) {
            tfdt = box;
            haveTfdt = true;
        }
    }
    if (!haveTfhd) {
        Damage(out);
        return implicitBase;
    }
    Fields h(tfhd);
    h.U8();
    const uint32_t flags = h.U24();
    TrackFragment tf;
    tf.trackId = h.U32();
    const TrexDefaults* defaults = FindTrex(trex, trexCount, tf.trackId);
    if (defaults) {
        tf.duration = defaults->duration;
        tf.size = defaults->size;
        tf.flags = defaults->flags;
    }
    tf.base = (flags & kDefaultBaseIsMoof) ? moofPos : implicitBase;
    if (flags & kBaseDataOffset) {
        const uint64_t base = h.U64();
        tf.base = base > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(base);
        // A base written before a box was put in front of the fragments
        // (the ffmpeg tool's global_sidx: the segment index goes in after
        // the fragments are written, their base offsets left as they were)
        // puts the data inside or before its own moof, where sample data
        // never is: the moof's own place is the base then.
        int32_t offset = 0;
        if (FirstRunOffset(traf, &offset) && SatAdd(tf.base, offset) < moofEnd && SatAdd(moofPos, offset) >= moofEnd)
            tf.base = moofPos;
    }
    if (flags & 0x000002) h.U32();  // sample_description_index
    if (flags & kDefaultDuration) tf.duration = h.U32();
    if (flags & kDefaultSize) tf.size = h.U32();
    if (flags & kDefaultFlags) tf.flags = h.U32();
    if (!h.ok()) {
        Damage(out);
        return implicitBase;
    }
    const bool keep = tf.trackId == trackId;
    if (keep && haveTfdt) {
        Fields d(tfdt);
        const uint32_t version = d.U8();
        d.U24();
        const uint64_t time = version == 1 ? d.U64() : d.U32();
        if (d.ok())
            state->nextDts = time > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(time);
        else
            Damage(out);
    }
    // Runs without a data offset follow the previous run's data; the first
    // starts at the base.
    int64_t pos = tf.base;
    bool anyRun = false;
    for (Children c(traf, 2, out); c.Next(&type, &box);) {
        if (type != Tag("trun")) continue;
        pos = ReadRun(box, tf, tf.base, pos, keep, fileSize, state, out);
        anyRun = true;
    }
    return anyRun ? pos : implicitBase;
}

}  // namespace

void ReadFragment(Span payload, int64_t moofPos, int64_t fileSize, uint32_t trackId, const TrexDefaults* trex,
                  size_t trexCount, FragmentState* state, IsoTrack* out) {
    // The first track fragment's implicit base is the moof; each next one's
    // is where the previous one's data ends.
    int64_t implicitBase = moofPos;
    // At least its payload and an 8-byte header.
    const int64_t moofEnd = SatAdd(moofPos, SatAdd(8, static_cast<int64_t>(payload.n)));
    uint32_t type;
    Span box;
    for (Children c(payload, 1, out); c.Next(&type, &box);)
        if (type == Tag("traf"))
            implicitBase = ReadTrackFragment(box, moofPos, moofEnd, implicitBase, fileSize, trackId, trex, trexCount,
                                             state, out);
}

}  // namespace iso
}  // namespace imtk
