// The top-level walk (headers only), the moov box (movie and track headers,
// edit list, stbl, mvex) and then each moof of a fragmented file.
#include "iso_samples.h"

#include "chunk_reader.h"
#include "iso_boxes.h"

#include <algorithm>
#include <iterator>

namespace imtk {

// Stores the presentation time as a 32-bit offset from the decode time. A sample whose offset
// doesn't fit keeps its full pts in pts_, keyed by its index: dts 0 with pts 3000000000 is past
// INT32_MAX, so it goes there with a packed offset of 0. The index is packed_.size() before the
// append, so pts_ stays sorted by index, which the binary search in operator[] relies on.
void IsoSampleList::push_back(const IsoSample& s) {
    int64_t offset = 0;
    const bool fits = !__builtin_sub_overflow(s.pts, s.dts, &offset) && offset >= INT32_MIN && offset <= INT32_MAX;
    if (!fits) pts_.emplace_back(packed_.size(), s.pts);
    packed_.push_back(Packed{s.pos, s.dts, s.size, fits ? static_cast<int32_t>(offset) : 0});
    key_.push_back(s.key);
}

// Rebuilds the sample by value, so changing the result doesn't change the list. The index is not
// checked and must be below the number of samples pushed.
IsoSample IsoSampleList::operator[](size_t i) const {
    const Packed& p = packed_[i];
    IsoSample s;
    s.pos = p.pos;
    s.size = p.size;
    s.dts = p.dts;
    // Can't overflow: the offset is either the exact difference from a pts that fitted in 64 bits,
    // or 0 for a sample whose pts is replaced below.
    s.pts = p.dts + p.offset;
    s.key = key_[i];
    if (!pts_.empty()) {
        // INT64_MIN sorts before any other time for the same index, so lower_bound lands on sample
        // i's entry if there is one, and otherwise on a later index or the end.
        const auto it = std::lower_bound(pts_.begin(), pts_.end(), std::make_pair(i, INT64_MIN));
        if (it != pts_.end() && it->first == i) s.pts = it->second;
    }
    return s;
}

void IsoSampleList::Release() {
    // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
    std::vector<Packed>().swap(packed_);
    std::vector<bool>().swap(key_);
    std::vector<std::pair<size_t, int64_t>>().swap(pts_);
}

namespace {

using iso::Be32;
using iso::Be64;
using iso::Children;
using iso::Damage;
using iso::Fields;
using iso::Span;
using iso::Tag;

// A box's place in the file. The size counts the header too, so the payload is size - header bytes
// starting at pos + header.
struct TopBox {
    int64_t pos = 0;
    int64_t header = 0;
    int64_t size = 0;
};

// End means that fewer than 8 bytes are left, too few for a header. Broken means that a read
// failed or that the size doesn't fit the header or the file.
enum class Header { Ok, End, Broken };

// The header of the top-level box at pos: at most 16 bytes read.
Header ReadHeader(int fd, int64_t pos, int64_t fileSize, uint32_t* type, TopBox* box) {
    const int64_t left = fileSize - pos;
    // A tail of 1 to 7 bytes ends the walk quietly, so ReadIsoTrack doesn't count it as damage.
    if (left < 8) return Header::End;
    uint8_t h[16];
    if (!ReadFully(fd, h, 8, pos)) return Header::Broken;
    uint64_t size = Be32(h);
    box->header = 8;
    // Size 1 says that the real size is a 64-bit number after the type, which makes the header 16
    // bytes long.
    if (size == 1) {
        if (left < 16 || !ReadFully(fd, h + 8, 8, pos + 8)) return Header::Broken;
        size = Be64(h + 8);
        box->header = 16;
    } else if (size == 0) {
        // Size 0 says that the box runs to the end of the file.
        size = static_cast<uint64_t>(left);
    }
    // A size below the header's own length would let a walk stall or step into the header. Size 10
    // with a 16-byte header is Broken, for instance. From here on the size is at most `left`, so
    // it also fits in int64_t.
    if (size < static_cast<uint64_t>(box->header) || size > static_cast<uint64_t>(left)) return Header::Broken;
    *type = Be32(h + 4);
    box->pos = pos;
    box->size = static_cast<int64_t>(size);
    return Header::Ok;
}

// A box's payload, read whole; empty when too large or unreadable.
bool ReadPayload(int fd, const TopBox& box, std::vector<uint8_t>* bytes) {
    // Not negative, because callers pass boxes whose size is at least their header.
    const int64_t n = box.size - box.header;
    // Tested before the resize, so a huge claimed size allocates nothing. In that case `bytes`
    // still holds whatever it held before; callers must look at the result, not at the vector.
    if (n > iso::kMaxBoxRead) return false;
    bytes->resize(static_cast<size_t>(n));
    return n == 0 || ReadFully(fd, bytes->data(), bytes->size(), box.pos + box.header);
}

// Caps instead of converting directly, so a huge unsigned duration can't turn negative.
int64_t Clamp(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

void ReadEditList(Span elst, IsoTrack* t) {
    Fields f(elst);
    const uint32_t version = f.U8();
    f.U24();
    uint64_t count = f.U32();
    // Version 1 has a 64-bit duration and media time, 8 + 8 + 4 bytes with the rate; version 0 has
    // 4 + 4 + 4.
    const size_t entryBytes = version == 1 ? 20 : 12;
    if (!f.ok()) {
        Damage(t);
        return;
    }
    // A claim of 5 version 0 entries with 40 bytes left is cut to 3, and the track is marked
    // damaged.
    if (count > f.Rest().n / entryBytes) {
        count = f.Rest().n / entryBytes;
        Damage(t);
    }
    t->editCount = static_cast<int>(count);  // < 2^28: bounded by the moov's size
    // Stays -1 when the list has no entries or only empty edits.
    t->editMediaTime = -1;
    // Held as listed: 16 bytes an entry of at least 12 in the moov.
    t->edits.reserve(static_cast<size_t>(count));
    // Leading empty edits delay the track; the first other one says where
    // in the media it starts.
    bool started = false;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t duration = version == 1 ? f.U64() : f.U32();
        // The 32-bit time is made signed before it is widened, so 0xFFFFFFFF becomes -1, the mark
        // of an empty edit, and not 4294967295.
        const int64_t mediaTime = version == 1 ? static_cast<int64_t>(f.U64()) : static_cast<int32_t>(f.U32());
        f.U32();  // rate
        IsoEdit e;
        e.duration = Clamp(duration);
        e.mediaTime = mediaTime < 0 ? -1 : mediaTime;
        t->edits.push_back(e);
        if (started) continue;
        if (mediaTime != -1) {
            t->editMediaTime = mediaTime;
            started = true;
            continue;
        }
        // Reached only for empty edits ahead of the first other entry. With the entries (duration
        // 500, time -1) and (2000, 1024), emptyEditDuration ends as 500 and editMediaTime as 1024,
        // while `edits` holds both.
        t->emptyEditDuration = SatAdd(t->emptyEditDuration, Clamp(duration));
    }
}

// Entries of an edit list that show media (not empty edits), as many as
// its box holds.
uint64_t MediaEdits(Span elst) {
    Fields f(elst);
    const uint32_t version = f.U8();
    f.U24();
    const uint64_t claimed = f.U32();
    const size_t entryBytes = version == 1 ? 20 : 12;
    // Cuts the count as ReadEditList does, but records no damage: this is only an estimate of the
    // demuxer's work.
    const uint64_t count = std::min<uint64_t>(claimed, f.Rest().n / entryBytes);
    uint64_t media = 0;
    for (uint64_t i = 0; i < count && f.ok(); ++i) {
        if (version == 1) f.U64();
        else f.U32();
        const int64_t mediaTime = version == 1 ? static_cast<int64_t>(f.U64()) : static_cast<int32_t>(f.U32());
        f.U32();
        if (mediaTime >= 0) ++media;
    }
    return media;
}

// The sample count a trak's stsz or stz2 claims (0 when it has none).
uint64_t ClaimedSamples(Span trak, IsoTrack* unused) {
    uint32_t type;
    Span box;
    for (Children c(trak, 2, unused); c.Next(&type, &box);) {
        if (type != Tag("mdia")) continue;
        uint32_t t2;
        Span minf;
        for (Children m(box, 3, unused); m.Next(&t2, &minf);) {
            if (t2 != Tag("minf")) continue;
            uint32_t t3;
            Span stbl;
            for (Children s(minf, 4, unused); s.Next(&t3, &stbl);) {
                if (t3 != Tag("stbl")) continue;
                uint32_t t4;
                Span table;
                for (Children k(stbl, 5, unused); k.Next(&t4, &table);)
                    if (t4 == Tag("stsz") || t4 == Tag("stz2")) {
                        // Both boxes keep the count after 8 bytes: version and flags, then the
                        // fixed size in stsz or the reserved bytes and entry width in stz2. The
                        // claim is returned as written, not cut to what the box holds.
                        Fields f(table);
                        f.U32();
                        f.U32();
                        return f.U32();
                    }
            }
        }
    }
    return 0;
}

// Entries the demuxer's index would grow by for an edit list: at most the
// track's samples for each edit that shows media. A track of S samples may
// cost 2 S entries and a million more; past that the edit lists multiply.
constexpr uint64_t kEditSlack = uint64_t{1} << 20;
bool EditListsMultiply(Span moov, IsoTrack* unused) {
    uint32_t type;
    Span trak;
    for (Children c(moov, 1, unused); c.Next(&type, &trak);) {
        if (type != Tag("trak")) continue;
        uint64_t edits = 0;
        uint32_t t2;
        Span edts;
        for (Children k(trak, 2, unused); k.Next(&t2, &edts);) {
            if (t2 != Tag("edts")) continue;
            uint32_t t3;
            Span elst;
            for (Children e(edts, 3, unused); e.Next(&t3, &elst);)
                if (t3 == Tag("elst")) {
                    edits = MediaEdits(elst);
                    break;
                }
            // Only the first edts counts, as in ReadTrak.
            break;
        }
        // A single media edit can't add more than the track's own samples, so the walk to the
        // sample count is saved.
        if (edits < 2) continue;
        const uint64_t samples = ClaimedSamples(trak, unused);  // < 2^32
        // With 3 media edits, 2000000 samples give 6000000 against a limit of 5048576, which is
        // too many; 1000000 samples give 3000000 against 3048576, which passes.
        if (edits * samples > 2 * samples + kEditSlack) return true;  // edits < 2^28: no overflow
    }
    return false;
}

// Only notes where each table lies. The spans point into the moov buffer, so it must stay alive
// and unchanged until ReadSampleTable has run.
void ReadSampleTableBoxes(Span stbl, iso::SampleTables* tables, IsoTrack* t) {
    uint32_t type;
    Span box;
    for (Children c(stbl, 5, t); c.Next(&type, &box);) {
        Span* slot = type == Tag("stsz")   ? &tables->stsz
                     : type == Tag("stz2") ? &tables->stz2
                     : type == Tag("stco") ? &tables->stco
                     : type == Tag("co64") ? &tables->co64
                     : type == Tag("stsc") ? &tables->stsc
                     : type == Tag("stss") ? &tables->stss
                     : type == Tag("stts") ? &tables->stts
                     : type == Tag("ctts") ? &tables->ctts
                                           : nullptr;
        // The first box of a type wins. A null p marks a slot as unfilled here, and later tells
        // ReadSampleTable that the table is absent.
        if (slot && !slot->p) *slot = box;
    }
}

void ReadMedia(Span mdia, iso::SampleTables* tables, IsoTrack* t) {
    uint32_t type;
    Span box;
    bool haveMdhd = false, haveStbl = false;
    for (Children c(mdia, 3, t); c.Next(&type, &box);) {
        if (type == Tag("mdhd") && !haveMdhd) {
            Fields f(box);
            // U8 takes the version byte while the argument is worked out, so the skip starts at
            // the 3 flag bytes. It then passes the creation and modification times, 8 bytes each
            // in version 1 and 4 each in version 0.
            f.Skip(f.U8() == 1 ? 3 + 16 : 3 + 8);
            t->timescale = f.U32();
            if (!f.ok()) Damage(t);
            haveMdhd = true;
        } else if (type == Tag("minf")) {
            uint32_t inner;
            Span stbl;
            // Every minf is searched until one yields an stbl; after that, later ones are passed
            // over, so tables of two stbl boxes never mix.
            for (Children m(box, 4, t); m.Next(&inner, &stbl);)
                if (inner == Tag("stbl") && !haveStbl) {
                    ReadSampleTableBoxes(stbl, tables, t);
                    haveStbl = true;
                }
        }
    }
}

// Whether the trak is the track asked for; if so, its header facts and
// tables are read.
bool ReadTrak(Span trak, uint32_t trackId, iso::SampleTables* tables, IsoTrack* t) {
    uint32_t type;
    Span box;
    bool match = false;
    // A first pass looks for the tkhd alone, so it may stand after the edts or mdia, and the
    // headers of a track that wasn't asked for don't end up in t.
    for (Children c(trak, 2, t); c.Next(&type, &box);)
        if (type == Tag("tkhd")) {
            Fields f(box);
            f.Skip(f.U8() == 1 ? 3 + 16 : 3 + 8);
            const uint32_t id = f.U32();
            // A tkhd too short to hold the ID never matches, even when the value read happens to
            // equal trackId.
            match = f.ok() && id == trackId;
            break;
        }
    if (!match) return false;
    bool haveEdts = false, haveMdia = false;
    for (Children c(trak, 2, t); c.Next(&type, &box);) {
        if (type == Tag("edts") && !haveEdts) {
            haveEdts = true;
            uint32_t inner;
            Span elst;
            for (Children e(box, 3, t); e.Next(&inner, &elst);)
                if (inner == Tag("elst")) {
                    ReadEditList(elst, t);
                    break;
                }
        } else if (type == Tag("mdia") && !haveMdia) {
            haveMdia = true;
            ReadMedia(box, tables, t);
        }
    }
    return true;
}

// Collects the defaults of all tracks, not just the one asked for; ReadIsoTrack sorts them by
// track ID before handing them to ReadFragment. A trex that is cut short is dropped and marks the
// track damaged.
void ReadMovieExtends(Span mvex, std::vector<iso::TrexDefaults>* trex, IsoTrack* t) {
    uint32_t type;
    Span box;
    for (Children c(mvex, 2, t); c.Next(&type, &box);) {
        if (type != Tag("trex")) continue;
        Fields f(box);
        f.U32();
        iso::TrexDefaults d;
        d.trackId = f.U32();
        f.U32();  // sample description index
        d.duration = f.U32();
        d.size = f.U32();
        d.flags = f.U32();
        if (f.ok())
            trex->push_back(d);
        else
            Damage(t);
    }
}

bool IsFragmentBox(uint32_t type) {
    return type == Tag("moof") || type == Tag("traf") || type == Tag("trun") || type == Tag("tfhd");
}

// Boxes whose children the MP4 demuxer parses, at any depth.
bool IsWalkedContainer(uint32_t type) {
    static const uint32_t kContainers[] = {Tag("moov"), Tag("trak"), Tag("mdia"), Tag("minf"), Tag("stbl"), Tag("edts"),
                                           Tag("dinf"), Tag("udta"), Tag("mvex"), Tag("tref"), Tag("sinf"), Tag("schi"),
                                           Tag("wave"), Tag("moof"), Tag("traf"), Tag("mfra")};
    return std::find(std::begin(kContainers), std::end(kContainers), type) != std::end(kContainers);
}

// Whether a box's children, as deep as the demuxer goes, hold a fragment box.
bool HoldsFragments(Span payload, int depth, IsoTrack* unused) {
    uint32_t type;
    Span child;
    for (Children c(payload, depth, unused); c.Next(&type, &child);) {
        // Tested before the container list, which also names moof and traf, so finding one is an
        // answer in itself and not a reason to descend.
        if (IsFragmentBox(type)) return true;
        if (IsWalkedContainer(type) && HoldsFragments(child, depth + 1, unused)) return true;
    }
    return false;
}

}  // namespace

// Walks the top-level boxes up to and including the first moov; what follows it is not looked at.
// Returns false as soon as a fragment box or a top-level trak turns up. Otherwise demuxerBytes is
// the end of the moov, or the file size when the walk ends without one. Both editsMultiply and
// moov may be null, and moov is filled only when its payload could be read.
bool IsoDemuxerView(int fd, int64_t fileSize, int64_t* demuxerBytes, bool* editsMultiply, IsoMoov* moov) {
    *demuxerBytes = fileSize;
    if (editsMultiply) *editsMultiply = false;
    IsoTrack unused;
    std::vector<uint8_t> bytes;
    for (int64_t pos = 0;;) {
        uint32_t type;
        TopBox box;
        const Header h = ReadHeader(fd, pos, fileSize, &type, &box);
        if (h == Header::End) return true;
        if (h == Header::Broken) {
            // The demuxer takes a box that runs past the end as ending there.
            uint8_t head[8];
            // A broken box of any other type ends the walk with the whole file as the view, as
            // does a header that can't be read.
            if (!ReadFully(fd, head, 8, pos) || !IsWalkedContainer(Be32(head + 4))) return true;
            type = Be32(head + 4);
            box.pos = pos;
            // ReadHeader may have left 16 here, or nothing at all, so every field is set again.
            // The size reaches the end of the file, which makes the next ReadHeader return End
            // unless this box is the moov.
            box.header = 8;
            box.size = fileSize - pos;
        }
        pos += box.size;
        // Fragments and tracks come after the moov or inside it.
        if (IsFragmentBox(type) || type == Tag("trak")) return false;
        if (!IsWalkedContainer(type)) continue;
        // One too large to read here is left to the demuxer, as before.
        const bool read = ReadPayload(fd, box, &bytes);
        if (read && HoldsFragments(Span{bytes.data(), bytes.size()}, 1, &unused)) return false;
        if (type == Tag("moov")) {
            *demuxerBytes = pos;
            if (editsMultiply && read)
                *editsMultiply = EditListsMultiply(Span{bytes.data(), bytes.size()}, &unused);
            if (moov && read) {
                // The payload's offset in the file, which ReadIsoTrack compares with its own walk
                // to tell whether this buffer is the moov it found.
                moov->payloadPos = box.pos + box.header;
                moov->payload = std::move(bytes);
            }
            return true;
        }
    }
}

// Counts the moov's direct trak children of any kind, video or not.
size_t IsoTrackCount(const IsoMoov& moov) {
    IsoTrack unused;
    size_t count = 0;
    uint32_t type;
    Span box;
    for (Children c(Span{moov.payload.data(), moov.payload.size()}, 1, &unused); c.Next(&type, &box);)
        count += type == Tag("trak");
    return count;
}

namespace {

// A table's claimed entries against those its box holds: `skip` bytes of
// fields before the count, `entry` bytes an entry (0: the count of stsz
// with a fixed size, which lists none).
std::string Overclaim(uint32_t type, Span table, size_t trackNumber) {
    size_t skip = 8, entry = 4;  // version and flags, the count, then the entries
    // These two have a 4-byte field between the flags and the count.
    if (type == Tag("stsz") || type == Tag("stz2")) skip = 12;
    if (type == Tag("co64") || type == Tag("stts") || type == Tag("ctts")) entry = 8;
    if (type == Tag("stsc")) entry = 12;
    // Too short to hold a count, so there is no claim to compare.
    if (table.n < skip) return "";
    uint32_t fixedSize = 0;
    if (type == Tag("stsz")) fixedSize = Be32(table.p + 4);
    uint64_t perByte = 0;  // stz2's 4-bit entries: two a byte
    if (type == Tag("stz2")) {
        // The last byte of the 4 before the count is the width of an entry in bits; the length
        // test above keeps this read inside the box.
        const uint32_t bits = table.p[7];
        entry = bits / 8;
        if (bits == 4) perByte = 2;
    }
    // A fixed size means that no entries are listed, so any count agrees with the box.
    if (type == Tag("stsz") && fixedSize != 0) return "";
    const uint64_t claimed = Be32(table.p + skip - 4);
    // An stts of 88 bytes holds (88 - 8) / 8 = 10 entries, so a claim of 12 is reported. An stz2
    // with 4-bit entries and 5 bytes after its count also holds 10. Other widths below 8 bits
    // leave `entry` at 0 and are not judged, which also avoids a division by zero.
    const uint64_t holds = perByte ? (table.n - skip) * perByte : entry ? (table.n - skip) / entry : claimed;
    if (claimed <= holds) return "";
    const char name[5] = {static_cast<char>(type >> 24), static_cast<char>(type >> 16), static_cast<char>(type >> 8),
                          static_cast<char>(type), 0};
    return "track " + std::to_string(trackNumber) + "'s '" + name + "' claims " + std::to_string(claimed) +
           " entries; its box holds " + std::to_string(holds);
}

}  // namespace

// Describes the first table, in file order, that claims more entries than it holds, or returns an
// empty string. The number in the text is the trak's position from 1, not its track ID.
std::string IsoOverclaim(const IsoMoov& moov) {
    IsoTrack unused;
    uint32_t type;
    Span trak;
    size_t number = 0;
    for (Children c(Span{moov.payload.data(), moov.payload.size()}, 1, &unused); c.Next(&type, &trak);) {
        if (type != Tag("trak")) continue;
        ++number;
        uint32_t t2, t3, t4, t5;
        Span mdia, minf, stbl, table;
        for (Children a(trak, 2, &unused); a.Next(&t2, &mdia);) {
            if (t2 != Tag("mdia")) continue;
            for (Children b(mdia, 3, &unused); b.Next(&t3, &minf);) {
                if (t3 != Tag("minf")) continue;
                for (Children d(minf, 4, &unused); d.Next(&t4, &stbl);) {
                    if (t4 != Tag("stbl")) continue;
                    for (Children e(stbl, 5, &unused); e.Next(&t5, &table);) {
                        static const uint32_t kTables[] = {Tag("stsz"), Tag("stz2"), Tag("stco"), Tag("co64"),
                                                           Tag("stsc"), Tag("stts"), Tag("ctts"), Tag("stss")};
                        if (std::find(std::begin(kTables), std::end(kTables), t5) == std::end(kTables)) continue;
                        std::string why = Overclaim(t5, table, number);
                        if (!why.empty()) return why;
                    }
                }
            }
        }
    }
    return "";
}

// Finds the moov and moofs, reads the wanted trak's headers, then its sample table, then the
// fragments, each step using what the one before it left. The work is done in a local track and
// moved out at the end, so on failure *out is an empty track. Success doesn't mean that the file
// was whole: problems met on the way are recorded as damage in the track.
bool ReadIsoTrack(int fd, int64_t fileSize, uint32_t trackId, IsoTrack* out, const IsoMoov* given) {
    if (!out) return false;
    *out = IsoTrack();
    if (fd < 0 || fileSize < 8) return false;
    IsoTrack t;

    // Headers only: where the moov and the moofs are. Each box is at least
    // its header long, so the walk moves forward at every step.
    TopBox moov;
    bool haveMoov = false;
    std::vector<TopBox> moofs;
    int64_t pos = 0;
    for (;;) {
        uint32_t type;
        TopBox box;
        const Header h = ReadHeader(fd, pos, fileSize, &type, &box);
        // A broken header ends the walk but not the read: the moov and moofs found before it are
        // still used.
        if (h == Header::Broken) Damage(&t);
        if (h != Header::Ok) break;
        if (type == Tag("moov") && !haveMoov) {
            moov = box;
            haveMoov = true;
        } else if (type == Tag("moof")) {
            moofs.push_back(box);
        }
        pos += box.size;
    }
    if (!haveMoov) return false;

    std::vector<uint8_t> bytes;
    Span moovPayload;
    // A moov already in memory is used in place of a second read, but only when its offset and
    // length match the box just found. `given` must then outlive the sample table step, since the
    // tables point into it.
    if (given && given->payloadPos == moov.pos + moov.header &&
        static_cast<int64_t>(given->payload.size()) == moov.size - moov.header) {
        moovPayload = Span{given->payload.data(), given->payload.size()};
    } else {
        if (!ReadPayload(fd, moov, &bytes)) return false;
        moovPayload = Span{bytes.data(), bytes.size()};
    }
    iso::SampleTables tables;
    std::vector<iso::TrexDefaults> trex;
    bool found = false;
    {
        uint32_t type;
        Span box;
        for (Children c(moovPayload, 1, &t); c.Next(&type, &box);) {
            if (type == Tag("mvhd")) {
                Fields f(box);
                f.Skip(f.U8() == 1 ? 3 + 16 : 3 + 8);
                t.movieTimescale = f.U32();
                if (!f.ok()) Damage(&t);
            } else if (type == Tag("trak") && !found) {
                // Once a trak has matched, later ones are ignored, even with the same ID.
                found = ReadTrak(box, trackId, &tables, &t);
            } else if (type == Tag("mvex")) {
                // The mvex alone marks the file as fragmented, even if it holds no trex.
                t.fragmented = true;
                ReadMovieExtends(box, &trex, &t);
            }
        }
    }
    if (!found) return false;

    iso::FragmentState state;
    // The budget for samples of a fixed size, which are not listed one by one: together they can't
    // take more bytes than the file has. With 1000 bytes and a fixed size of 300, OpenSizes keeps
    // 3 samples and leaves 100.
    state.impliedBytes = fileSize;
    iso::ReadSampleTable(tables, fileSize, &state, &t);
    if (t.fragmented) {
        // The first trex of a track counts, as the first trak does.
        std::stable_sort(trex.begin(), trex.end(),
                         [](const iso::TrexDefaults& a, const iso::TrexDefaults& b) { return a.trackId < b.trackId; });
        for (const TopBox& moof : moofs) {
            // moov's buffer is done with (the tables live in it): reused.
            if (!ReadPayload(fd, moof, &bytes)) {
                // One unreadable moof costs only its own samples; the ones after it are still
                // read.
                Damage(&t);
                continue;
            }
            iso::ReadFragment(Span{bytes.data(), bytes.size()}, moof.pos, fileSize, trackId, trex.data(), trex.size(),
                              &state, &t);
        }
    }
    // The decode time after the last sample, which Plain compares with the sum of the steps.
    t.decodeEnd = state.nextDts;
    *out = std::move(t);
    return true;
}

}  // namespace imtk
