// The sample table of one track of an ISO base media file (MP4, MOV, 3GP),
// read from the file's own boxes: what libavformat's index does not give,
// namely each sample's presentation time (ctts, trun composition offsets)
// and every fragment of a fragmented file (libavformat is not given them:
// IsoDemuxerView), and for a plain video track the whole index
// (HideSampleTables).
//
// Only the moov box, and for a fragmented file (moov holds mvex) every
// top-level moof box, are read whole; of every other top-level box only its
// header is read, so mdat payloads cost nothing. What the file claims is
// bounded by what it holds:
//  - a moov or moof box larger than 256 MiB is not read (no moov: false);
//  - a table's entry count is cut to the entries its box really holds;
//  - samples whose sizes are not listed one by one (stsz with a fixed size,
//    trun without per-sample sizes) are cut so that their bytes total at
//    most the file's size, and a run of them with size 0 is skipped;
//  - a track holds at most INT_MAX / 2 samples;
//  - a chunk or sample that does not lie wholly inside the file is cut and
//    never read;
//  - a box smaller than its header or running past its parent ends the walk
//    of that parent; boxes are looked for only on their known paths (the
//    deepest, moov/trak/mdia/minf/stbl/stsz, is 6 boxes), never in others.
// Each of these counts in IsoTrack::damaged. Work and memory stay linear in
// the bytes read, but for the samples with implied sizes above, whose count
// is bounded by the file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace imtk {

// One entry of a track's edit list: `mediaTime` -1 for an empty edit.
// Duration in the movie timescale, media time in the track's.
struct IsoEdit {
    int64_t duration = 0;
    int64_t mediaTime = -1;
};

// One sample of a track, in decode order. Times in the track's timescale.
struct IsoSample {
    int64_t pos = 0;    // file offset of the sample's data
    uint32_t size = 0;  // bytes
    int64_t dts = 0;    // decode time (sum of stts deltas / trun durations, from tfdt when given)
    int64_t pts = 0;    // dts + composition offset (ctts / trun; signed offsets allowed)
    bool key = false;   // sync sample (stss; all when no stss) / trun sample flags (non-sync bit clear)
};

// A track's samples, 24 bytes and a bit each rather than an IsoSample's
// 40: an index of millions of samples is built from them while they are
// held, so their size bounds the open's peak memory per sample. The
// composition offset is kept in 32 bits, as the tables give it; a sample
// whose times saturated keeps its pts aside. Read by value.
class IsoSampleList {
public:
    class Iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = IsoSample;
        using difference_type = std::ptrdiff_t;
        using pointer = const IsoSample*;
        using reference = IsoSample;
        Iterator(const IsoSampleList* list, size_t i) : list_(list), i_(i) {}
        IsoSample operator*() const { return (*list_)[i_]; }
        Iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const Iterator& o) const { return i_ == o.i_; }
        bool operator!=(const Iterator& o) const { return i_ != o.i_; }

    private:
        const IsoSampleList* list_;
        size_t i_;
    };

    void push_back(const IsoSample& s);
    void reserve(size_t n) {
        packed_.reserve(n);
        key_.reserve(n);
    }
    size_t size() const { return packed_.size(); }
    bool empty() const { return packed_.empty(); }
    IsoSample operator[](size_t i) const;
    IsoSample front() const { return (*this)[0]; }
    IsoSample back() const { return (*this)[size() - 1]; }
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, size()); }
    // Gives the memory back.
    void Release();

private:
    struct Packed {
        int64_t pos;
        int64_t dts;
        uint32_t size;
        int32_t offset;  // pts - dts
    };
    std::vector<Packed> packed_;
    std::vector<bool> key_;
    std::vector<std::pair<size_t, int64_t>> pts_;  // (sample, pts) whose offset is not 32 bits, ascending
};

struct IsoTrack {
    uint32_t timescale = 0;       // mdhd
    uint32_t movieTimescale = 0;  // mvhd
    // Edit list (elst of the trak): leading empty edits' total duration (movie timescale)
    // and the first non-empty edit's media_time (track timescale; -1 when no elst).
    int64_t emptyEditDuration = 0;
    int64_t editMediaTime = -1;
    int editCount = 0;               // entries in elst
    std::vector<IsoEdit> edits;      // every entry of elst, as listed
    bool fragmented = false;         // moov has mvex
    IsoSampleList samples;           // stbl samples, then each fragment's samples, in file/decode order
    int64_t decodeEnd = 0;           // decode time after the last sample (its dts + its duration)
    int damaged = 0;                 // tables or boxes found inconsistent and skipped
};

// The first top-level moov box of a file, read once at open and handed to
// the readers that need it (libavformat through AvioFile, ReadIsoTrack), so
// that the open reads its bytes once however many parse it.
struct IsoMoov {
    int64_t payloadPos = -1;     // file offset of the payload; -1: not read
    std::vector<uint8_t> payload;
    // The video track whose sample tables the demuxer is not given
    // (HideSampleTables), read once: its tkhd track_ID (0: none), its
    // samples, and the constant duration of a sample, in its timescale.
    uint32_t hiddenTrackId = 0;
    IsoTrack hiddenTrack;
    uint32_t hiddenSampleTicks = 0;
    std::vector<size_t> hiddenBoxes;    // payload offsets of the boxes renamed
    std::vector<uint32_t> hiddenNames;  // and their names, as they were
};

// The trak boxes of a moov read at open.
size_t IsoTrackCount(const IsoMoov& moov);

// The first sample table of the moov whose entry count is more than its
// box holds, in words ("track 1's 'stsz' claims 1073741824 entries; its
// box holds 75"); "" when none does. libavformat sets room aside for what
// a table claims before reading it, so such a table can fail its open.
std::string IsoOverclaim(const IsoMoov& moov);

// Reads the track whose tkhd track_ID is `trackId` (libavformat's AVStream::id for mov) from the
// file open on `fd` (read with pread only), `fileSize` bytes. Reads the moov box, and when the
// moov has mvex, every top-level moof box (only box headers of everything else: mdat payloads are
// skipped by their sizes, never read). Returns false when there is no moov or no such track.
// `moov`, when given and read, is the file's moov payload: not read again.
bool ReadIsoTrack(int fd, int64_t fileSize, uint32_t trackId, IsoTrack* out, const IsoMoov* moov = nullptr);

// What of an ISO file libavformat's MP4 demuxer is given: `*demuxerBytes`
// is the file up to the end of its first top-level moov (the whole file
// when no moov is found). The demuxer parses fragment boxes wherever it
// meets them, and FFmpeg 5.1's fragment index can cost a billion steps a
// trun (a track box met after fragments leaves it searching from a
// garbage position: fuzz/FINDINGS.md, 11 and 13); fragments are indexed
// from ReadIsoTrack's walk of their headers instead, so the demuxer needs
// none.
// False, and the file is not for the demuxer, when a fragment box (moof,
// traf, trun, tfhd) or a trak comes before the moov at the top level, or
// any fragment box inside it or another box the demuxer walks: ISO files
// put fragments after the moov. Reads top-level headers up to the moov's
// end and the payloads of the containers among them.
// `*editsMultiply` is set when some track's edit list would make the
// demuxer's index a multiple of the track's samples: the demuxer lists a
// track's samples again for each entry of its edit list, so an edit list
// that repeats the track costs entries times samples. Such a file's edit
// lists are not for the demuxer (its option ignore_editlist); the index
// applies them from the track's own tables.
// `*moov`, when given, receives the moov's payload it read.
bool IsoDemuxerView(int fd, int64_t fileSize, int64_t* demuxerBytes, bool* editsMultiply = nullptr,
                    IsoMoov* moov = nullptr);

// The index of an MP4 is built from the track's own tables; libavformat,
// given them too, builds an index of its own from them (about 28 bytes a
// sample, kept while the file is open) that nothing reads: frames are
// read at the index's offsets, never through the demuxer. So the demuxer
// is not given the sample tables of the file's first video track (renamed
// 'free' in the moov it is served; offsets unchanged) when what it would
// make of them is plain: a track that is not fragmented, whose samples all
// lie in the file, with one duration per sample, no composition offsets,
// and no edit list but one that shows the whole track from its start.
// The track is then read here, once, into moov->hiddenTrack, and the
// demuxer still gives the codec's parameters (stsd), the display matrix
// and the durations of its headers. The rate it would give (timescale /
// the sample duration) is hiddenSampleTicks'. Tracks of any other shape
// are left to the demuxer as they are. False when nothing was hidden.
bool HideSampleTables(int fd, int64_t fileSize, IsoMoov* moov);
// Gives the moov its boxes' names back, once the demuxer has read it.
void RestoreSampleTables(IsoMoov* moov);

}  // namespace imtk
