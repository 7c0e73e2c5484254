// The video stream's chunks of one file, built once at open and not
// changed after.
//
// AVI:
// Frame i is the i-th chunk of the stream, whether it holds a picture or not.
// A chunk that holds none (size 0, or a placeholder with no coded picture)
// shows the picture before it. Pictures are numbered in decode order (file
// order); frame i shows the n-th picture in display order when n + 1 chunks
// up to i hold pictures (display_order.h gives each picture's place).
//
// The index comes from the demuxer's own index (idx1, OpenDML) when the file
// has one. An entry whose chunk overlaps an earlier entry's, or whose chunk
// header (where it is read) is not the stream's, is not a frame: so no
// chunk's bytes are read twice however often a crafted index names them.
// No chunk data is read for the index but the first bytes of the
// chunks the index flags as key frames, where the codec (H.264, MPEG-4
// part 2) says whether they really are; the display order inside each group
// is read later, when a frame of the group is first asked for. Files without
// an index, and palette streams (palette changes ride in chunks of their
// own), are read once from end to end, with a budget on bytes that hold no
// chunk of the stream.
//
// MP4/MOV and Matroska/WebM: each sample (block) is a picture and a frame,
// except samples an edit list cuts and VP8/VP9 hidden frames: those are
// decoded (later pictures may refer to them) but are not frames. Frame i
// shows the picture with display ordinal i + LeadCut(), or, when cut or
// hidden pictures lie between shown ones, the
// i-th shown picture in display order. Samples have no chunk header: their
// positions come from the container's own tables.
//
// MP4/MOV edit lists of several entries: the demuxer lists the samples of
// each edit again, from a key before it, and marks those outside it to be
// cut; the pictures it shows are the frames, a repeat of a sample being a
// picture of its own (an exact repeat is read again when decoded, never at
// open). An edit list the demuxer is not given (IsoDemuxerView) is applied
// from the track's tables: a picture is a frame, once, when its time lies
// in an edit's span of media.
#pragma once

#include "huge_arrays.h"
#include "keyframes_alone.h"
#include "packet_traits.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;

namespace imtk {

class KeyframeScanner;
struct IsoTrack;
struct IsoMoov;
class PackedMpeg4;

struct Picture {
    int64_t pos = 0;       // file offset of the chunk's data
    uint32_t size = 0;     // bytes of data
    int32_t frame = 0;     // frame index of its chunk
    int32_t palette = -1;  // palette in force, or -1
    int16_t headers = -1;  // key pictures: the parameter sets in force
    bool key = false;      // a decode may start here
    bool cut = false;      // decoded, not shown: outside the edit list
};

enum class Container { kAvi, kMp4, kMatroska };

// Stops a demuxer that reads far without finding a chunk of the stream (a
// file padded with gigabytes of zeros, chunks that point back at
// themselves). Asked before each read of the demuxer (avio_file.h), active
// only while the index is built.
struct ReadBudget {
    AVFormatContext* fmt = nullptr;
    int64_t readAtLastChunk = 0;
    int64_t allowance = 0;
    bool active = false;
    static int Check(void* opaque);
};

// The largest side of a picture the reader takes.
constexpr int kMaxSide = 16384;

// An uncompressed RGBA frame of the declared size, each side taken as 1 to
// kMaxSide pixels.
uint64_t UncompressedFrameBytes(const AVCodecParameters* par);

// The largest chunk read for a stream of the declared size: twice an
// uncompressed frame and a MiB. A chunk the index says is larger is not one.
uint32_t MaxChunkBytes(const AVCodecParameters* par);

class PacketIndex {
public:
    PacketIndex();
    ~PacketIndex();
    PacketIndex(const PacketIndex&) = delete;
    PacketIndex& operator=(const PacketIndex&) = delete;

    // Reads the index of `stream` from the opened demuxer. `path` is the
    // same file, read for chunk headers where the codec needs them.
    // Returns a toolkit error code (0 on success).
    int Build(AVFormatContext* fmt, int stream, Container container, int fd, int64_t fileSize,
              ReadBudget* budget);

    // MP4: the file's moov as the open read it, for Build to read the
    // track's tables from instead of the file; kept only while it builds.
    // Its hidden track (HideSampleTables) is taken from it.
    void UseIsoMoov(IsoMoov* moov) { isoMoov_ = moov; }

    int FrameCount() const { return frameCount_; }
    int PictureCount() const { return static_cast<int>(pictures_.size()); }
    const Picture& At(int picture) const { return pictures_[picture]; }
    // Index of the picture frame `frame` shows, counted among the pictures
    // in display order (0 <= frame < FrameCount()).
    int OrdinalOfFrame(int frame) const;
    // The first frame that shows the picture with display ordinal `ordinal`
    // (0 <= ordinal < PictureCount()); chunks before the first picture show
    // picture 0, and so do pictures cut before the first frame.
    int FrameOfOrdinal(int ordinal) const;
    // Pictures an edit list cuts before the first frame, and in all.
    int LeadCut() const { return leadCut_; }
    int Cut() const { return cut_ - hidden_; }
    // How the index was built, in words (imStreamInfo's index_source).
    const std::string& Source() const { return source_; }
    // When frame `frame` is shown, in seconds; false when the container
    // gave no presentation times (AVI).
    bool TimeOfFrame(int frame, double* seconds) const;
    // MP4/MOV: the sum of the samples' durations, in ticks of the track's
    // `timescale` (each sample's duration counted, cut or not); false
    // when not known. Gives the rate and duration of fragments the demuxer
    // was not given.
    bool DecodeSpan(int64_t* ticks, uint32_t* timescale) const;
    // The key picture at or before `picture` (0 when none).
    int KeyAtOrBefore(int picture) const;
    // Decode positions of the key pictures, ascending; picture 0 is one.
    const std::vector<int32_t>& Keys() const { return keys_; }
    const std::vector<uint32_t>& Palette(int id) const { return palettes_[id]; }
    // MPEG-4 part 2 in "packed bitstream" form: B-pictures ride in the
    // chunk before their own. The decoder is fed the chunks whole and
    // unpacks them itself (packed_mpeg4.h); a picture's chunk is the one
    // whose decode gives it.
    bool Packed() const { return packed_; }
    // Packed streams: the chunks that give no picture, in file order. They
    // still go to the decoder between the pictures around them, as in a
    // decode of the whole stream: a not-coded VOP moves the decoder's
    // clock, which the B-pictures after it are predicted with.
    const std::vector<Picture>& Placeholders() const { return placeholders_; }
    // Packed streams: the user data of the first chunk that has any (the
    // writer's name and version, the packed marker). A decode that starts
    // at a later chunk gives it to the decoder first: the decoder unpacks
    // chunks only once it knows the stream is packed, and works around
    // each writer's faults by its version, as a decode from the start does.
    const std::vector<uint8_t>& UserData() const { return userData_; }
    // Key flags the bitstream confirmed (H.264, MPEG-4, Cinepak) or that
    // hold by the codec's nature; other key flags are claims to verify.
    bool KeysVerified() const { return keysVerified_; }
    // When they are not: what is known of each key flag so far, shared by
    // every reader of the file (keyframes_alone.h).
    const KeyVerdicts& Verdicts() const { return verdicts_; }
    // Packets redefine the stream header's parameter sets: a decode from an
    // earlier key needs a decoder that has not seen them.
    bool RedefinesHeaders() const { return redefinesHeaders_; }
    // Bytes the muxer took off the front of every sample (Matroska's
    // header stripping): a sample is these bytes, then its own.
    const std::vector<uint8_t>& Prefix() const { return prefix_; }
    // Matroska's DocType and the track's CodecID (mkv_blocks.h); "" for
    // other containers.
    const std::string& DocType() const { return docType_; }
    const std::string& CodecId() const { return codecId_; }
    // MaxChunkBytes of the stream: larger chunks are never read.
    uint32_t MaxChunk() const { return maxChunk_; }
    // Chunks of the stream found damaged while the index was built: index
    // entries that are not frames (overlapping, another stream's, past the
    // end of the file), chunks too large to read, a chunk cut short by the
    // end of the file.
    int Damaged() const { return damaged_; }

    // Display order: known for every picture when the chunks were read at
    // open (then Display() is not empty), else read a group at a time by
    // ReadGroupOrder, from the group's key picture to the next key.
    const std::vector<int32_t>& Display() const { return display_; }
    bool ReordersPictures() const { return reorders_; }
    // Display ordinals of pictures [first, end) of one group, counted from
    // `first`; reads the chunks' first bytes from `fd`. False when a chunk
    // cannot be read.
    bool ReadGroupOrder(int fd, int first, int end, std::vector<int32_t>* order) const;

private:
    int FromDemuxerIndex(AVFormatContext* fmt, int stream, int64_t fileSize);
    int FromSampleIndex(AVFormatContext* fmt, int stream, int64_t fileSize);
    void TakeIsoTimes(const AVFormatContext* fmt, int stream, int fd, int64_t fileSize);
    static bool DemuxerIgnoresEdits(const AVFormatContext* fmt);
    bool IsoTimesByRun(const IsoTrack& track, bool applyEdits);
    int FromMatroskaBlocks(int stream, int fd, int64_t fileSize);
    bool AddSample(int64_t pos, uint64_t size, bool key, int64_t fileSize);
    void CountCuts();
    void SettleTimes();
    void ListShownOrdinals(const std::vector<uint32_t>& byOrdinal);
    int MarkHidden(int fd);
    int FromScan(AVFormatContext* fmt, int stream, int64_t fileSize, ReadBudget* budget);
    int TrailingDropped(int fd, int stream, int64_t fileSize, int* cut) const;
    void RejectOverlaps();
    // Drops what is not a frame (`reject`: its frame is gone and the later
    // ones move up) and what holds no picture (`drop`: its frame shows the
    // picture before).
    void Compact(const std::vector<bool>& reject, const std::vector<bool>& drop, PacketTraitsList* traits);
    int InspectIndexed(int fd);
    enum class Head { kRead, kUnreadable, kForeign };
    Head ReadHead(int fd, const Picture& p, KeyframeScanner& scanner, PacketTraits* traits) const;
    PacketTraits Unpack(const Picture& p, const uint8_t* data, int size);
    // Settles key flags and the display order, after Compact.
    void SettleKeysAndOrder(const PacketTraitsList& traits, bool ordered);
    int16_t KeepHeaders(std::unordered_map<std::string, int16_t>* known, size_t* bytes);

    HugeArray<Picture> pictures_;  // decode order
    std::vector<int32_t> display_;   // empty when read a group at a time
    std::vector<int32_t> keys_;      // decode positions of key pictures
    std::vector<std::vector<uint32_t>> palettes_;
    // Each distinct state of the parameter sets at key pictures, once
    // (SaveHeaders form); Picture::headers refers to one.
    std::vector<std::string> headers_;
    std::vector<Picture> placeholders_;  // packed streams only
    std::vector<uint8_t> userData_;      // packed streams only
    std::vector<uint8_t> prefix_;        // Matroska's stripped header
    std::string docType_, codecId_;      // Matroska's, as the file gives them
    std::unique_ptr<KeyframeScanner> scanner_;
    KeyVerdicts verdicts_;  // empty when keysVerified_
    std::unique_ptr<PackedMpeg4> packing_;  // used while building only
    const AVCodecParameters* par_ = nullptr;
    uint32_t maxChunk_ = 0;
    char streamTag_[2] = {'0', '0'};  // chunk ids of the stream: "NNdc", "NNdb"
    Container container_ = Container::kAvi;
    int headerBytes_ = 8;  // bytes of the chunk header before each chunk's data: AVI only
    int frameCount_ = 0;
    int leadCut_ = 0;
    int cut_ = 0;
    int hidden_ = 0;              // VP8/VP9 packets that give no picture (counted in cut_)
    std::string source_;
    // Presentation times of the frames, ascending, in seconds: frame i is
    // shown at frameTimes_[i] (the i-th smallest time where a file's times
    // contradict its bitstream). Empty when the container gives none.
    std::vector<double> frameTimes_;
    // While building: each picture's presentation time in ticks of
    // tickSeconds_ (MP4/MOV, Matroska), kept beside pictures_ by Compact.
    HugeArray<int64_t> pts_;
    double tickSeconds_ = 0;
    int64_t ptsShift_ = 0;     // added to pts_ for the presentation time
    // Display ordinals of the frames, when cut pictures lie between shown
    // ones (edit lists of several entries); else empty.
    std::vector<int32_t> shownOrdinals_;
    IsoMoov* isoMoov_ = nullptr;  // UseIsoMoov, while building
    bool repeats_ = false;     // entries that repeat an earlier entry's bytes exactly (MP4)
    // The decoder may show pictures out of decode order (libavcodec's
    // reorder property); codecs that never do are shown in decode order.
    bool codecReorders_ = true;
    int64_t spanTicks_ = 0;    // DecodeSpan
    uint32_t timescale_ = 0;
    int damaged_ = 0;
    bool packed_ = false;
    bool keysVerified_ = true;
    bool redefinesHeaders_ = false;
    bool reorders_ = false;
};

}  // namespace imtk
