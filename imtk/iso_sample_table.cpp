// The samples of a trak's stbl: sizes (stsz/stz2) placed in chunks
// (stco/co64) by stsc, timed by stts and ctts, flagged by stss. Each table
// is read where it lies in the moov buffer, one cursor per table moving
// forward only, so the work is linear in the tables and the samples.
#include "iso_boxes.h"

#include <algorithm>

namespace imtk {
namespace iso {
namespace {

// Entries after a full box's version/flags and 32-bit count.
struct Table {
    const uint8_t* p = nullptr;
    uint64_t count = 0;
};

// The count is cut to the entries the box really holds.
Table OpenTable(Span box, size_t entryBytes, IsoTrack* out) {
    Table t;
    if (!box.p) return t;
    Fields f(box);
    f.U32();
    uint64_t count = f.U32();
    const Span rest = f.Rest();
    if (!f.ok()) {
        Damage(out);
        return t;
    }
    if (count > rest.n / entryBytes) {
        count = rest.n / entryBytes;
        Damage(out);
    }
    t.p = rest.p;
    t.count = count;
    return t;
}

int64_t Clamp(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

// Sample sizes, by sample index.
struct Sizes {
    uint32_t fixed = 0;
    unsigned bits = 0;  // per entry, when not fixed
    const uint8_t* p = nullptr;
    uint64_t count = 0;

    uint32_t At(uint64_t k) const {
        if (fixed) return fixed;
        switch (bits) {
        case 32: return Be32(p + 4 * k);
        case 16: return static_cast<uint32_t>(p[2 * k]) << 8 | p[2 * k + 1];
        case 8: return p[k];
        default: return (k & 1) ? p[k / 2] & 0x0F : p[k / 2] >> 4;
        }
    }
};

Sizes OpenSizes(const SampleTables& t, FragmentState* state, IsoTrack* out) {
    Sizes s;
    if (t.stsz.p) {
        Fields f(t.stsz);
        f.U32();
        s.fixed = f.U32();
        s.count = f.U32();
        const Span rest = f.Rest();
        if (!f.ok()) {
            Damage(out);
            return Sizes();
        }
        if (s.fixed) {
            // Sizes not listed: the file must be able to hold them all.
            const uint64_t fits = static_cast<uint64_t>(state->impliedBytes) / s.fixed;
            if (s.count > fits) {
                s.count = fits;
                Damage(out);
            }
            state->impliedBytes -= static_cast<int64_t>(s.count * s.fixed);
        } else {
            s.bits = 32;
            s.p = rest.p;
            if (s.count > rest.n / 4) {
                s.count = rest.n / 4;
                Damage(out);
            }
        }
    } else if (t.stz2.p) {
        Fields f(t.stz2);
        f.U32();
        f.U24();
        s.bits = f.U8();
        s.count = f.U32();
        const Span rest = f.Rest();
        if (!f.ok() || (s.bits != 4 && s.bits != 8 && s.bits != 16)) {
            Damage(out);
            return Sizes();
        }
        s.p = rest.p;
        const uint64_t held = static_cast<uint64_t>(rest.n) * 8 / s.bits;
        if (s.count > held) {
            s.count = held;
            Damage(out);
        }
    }
    if (s.count > kMaxSamples) {
        s.count = kMaxSamples;
        Damage(out);
    }
    return s;
}

// stts: decode time deltas. Past its end the last delta repeats.
class Deltas {
public:
    Deltas(Table t, IsoTrack* out) : t_(t), out_(out) {}
    // The sum of the next n samples' deltas.
    int64_t Take(uint64_t n) {
        int64_t sum = 0;
        while (n > 0) {
            if (i_ >= t_.count) {
                if (!short_) Damage(out_);
                short_ = true;
                const uint64_t last = t_.count ? Be32(t_.p + 8 * (t_.count - 1) + 4) : 0;
                return SatAdd(sum, Clamp(n * last));  // n < 2^32: no wrap
            }
            const uint64_t left = Be32(t_.p + 8 * i_) - used_;
            if (left == 0) {
                ++i_;
                used_ = 0;
                continue;
            }
            const uint64_t take = std::min(left, n);
            sum = SatAdd(sum, Clamp(take * Be32(t_.p + 8 * i_ + 4)));
            used_ += take;
            n -= take;
        }
        return sum;
    }

private:
    Table t_;
    IsoTrack* out_;
    uint64_t i_ = 0, used_ = 0;
    bool short_ = false;
};

// ctts: composition offsets, read as signed in both versions (version 0
// files written with negative offsets exist). Past its end: 0.
class Offsets {
public:
    Offsets(Table t, bool present, IsoTrack* out) : t_(t), present_(present), out_(out) {}
    int32_t Next() {
        while (i_ < t_.count && used_ == Be32(t_.p + 8 * i_)) {
            ++i_;
            used_ = 0;
        }
        if (i_ >= t_.count) {
            if (present_ && !short_) Damage(out_);
            short_ = true;
            return 0;
        }
        ++used_;
        return static_cast<int32_t>(Be32(t_.p + 8 * i_ + 4));
    }
    void Skip(uint64_t n) {
        while (n > 0 && i_ < t_.count) {
            const uint64_t take = std::min<uint64_t>(Be32(t_.p + 8 * i_) - used_, n);
            used_ += take;
            n -= take;
            if (used_ == Be32(t_.p + 8 * i_)) {
                ++i_;
                used_ = 0;
            }
        }
    }

private:
    Table t_;
    bool present_;
    IsoTrack* out_;
    uint64_t i_ = 0, used_ = 0;
    bool short_ = false;
};

// stss: sync sample numbers (from 1), asked in increasing order. Without
// the box every sample is a sync sample.
class Sync {
public:
    Sync(Table t, bool present) : t_(t), present_(present) {}
    bool IsKey(uint64_t number) {
        if (!present_) return true;
        while (i_ < t_.count && Be32(t_.p + 4 * i_) < number) ++i_;
        return i_ < t_.count && Be32(t_.p + 4 * i_) == number;
    }

private:
    Table t_;
    bool present_;
    uint64_t i_ = 0;
};

// stsc: samples per chunk, by chunk number (from 1), asked in increasing
// order. An entry whose first chunk is 0 or not after the previous entry's
// is skipped; chunks before the first entry hold no samples.
class ChunkRuns {
public:
    ChunkRuns(Table t, IsoTrack* out) : t_(t), out_(out) {}
    uint32_t SamplesIn(uint64_t chunk) {
        while (next_ < t_.count) {
            const uint32_t first = Be32(t_.p + 12 * next_);
            if (first <= prevFirst_) {
                Damage(out_);
                ++next_;
                continue;
            }
            if (first > chunk) break;
            samples_ = Be32(t_.p + 12 * next_ + 4);
            prevFirst_ = first;
            ++next_;
        }
        return samples_;
    }

private:
    Table t_;
    IsoTrack* out_;
    uint64_t next_ = 0;
    uint32_t prevFirst_ = 0;
    uint32_t samples_ = 0;
};

}  // namespace

void ReadSampleTable(const SampleTables& t, int64_t fileSize, FragmentState* state, IsoTrack* out) {
    const Sizes sizes = OpenSizes(t, state, out);
    const bool wide = !t.stco.p && t.co64.p;
    const Table chunks = OpenTable(wide ? t.co64 : t.stco, wide ? 8 : 4, out);
    const Table stsc = OpenTable(t.stsc, 12, out);
    if (sizes.count == 0) return;
    if (chunks.count == 0 || stsc.count == 0) {
        Damage(out);
        return;
    }
    // Listed sizes bound the count by the bytes read.
    if (!sizes.fixed) out->samples.reserve(out->samples.size() + sizes.count);
    Deltas deltas(OpenTable(t.stts, 8, out), out);
    Offsets offsets(OpenTable(t.ctts, 8, out), t.ctts.p != nullptr, out);
    Sync sync(OpenTable(t.stss, 4, out), t.stss.p != nullptr);
    ChunkRuns runs(stsc, out);

    const uint64_t n = sizes.count;
    uint64_t k = 0;  // sample index, in stsz order
    int64_t dts = 0;
    for (uint64_t c = 0; c < chunks.count && k < n; ++c) {
        const uint64_t take = std::min<uint64_t>(runs.SamplesIn(c + 1), n - k);
        int64_t pos = Clamp(wide ? Be64(chunks.p + 8 * c) : Be32(chunks.p + 4 * c));
        uint64_t j = 0;
        for (; j < take; ++j) {
            const uint32_t size = sizes.At(k);
            if (pos > fileSize || size > fileSize - pos || out->samples.size() >= kMaxSamples) {
                Damage(out);
                break;
            }
            IsoSample s;
            s.pos = pos;
            s.size = size;
            s.dts = dts;
            s.pts = SatAdd(dts, offsets.Next());
            s.key = sync.IsKey(k + 1);
            out->samples.push_back(s);
            dts = SatAdd(dts, deltas.Take(1));
            pos += size;
            ++k;
        }
        // The rest of the chunk lies past the end: skipped, but timed.
        if (j < take) {
            dts = SatAdd(dts, deltas.Take(take - j));
            offsets.Skip(take - j);
            k += take - j;
        }
    }
    if (k < n) Damage(out);
    state->nextDts = dts;
}

}  // namespace iso
}  // namespace imtk
