// The frames of one track of a Matroska/WebM file, found by walking the
// EBML element headers of its clusters and blocks.
//
// libavformat's index of a Matroska file is empty after the open (Cues,
// when present, name key frames only), and reading every packet reads the
// whole file. This walk reads the element headers of the Segment's children
// and, per block, the element header and the block's own header (track
// number, relative timestamp, flags): payloads are skipped by size, so an
// open reads about a thousandth of a video file.
//
// Walked: the EBML header (DocType "matroska" or "webm"), the first Segment
// (known or unknown size), Info (TimestampScale), Tracks (TrackNumber,
// ContentEncodings), Clusters of known or unknown size (an unknown-size one
// ends at the first element that cannot be its child, e.g. the next
// Cluster), their Timestamp, SimpleBlocks and BlockGroups (Block,
// ReferenceBlock). Void, CRC-32, Cues, Tags and every other element are
// skipped by size.
//
// Bounds: every size is checked against its parent's end and the file's
// end. Damage (an element past its parent's end, an unreadable header, an
// unknown size where none may be) is counted in `damaged`, and the walk goes
// on at the next Cluster ID, searched for as the demuxer does, at most
// 8 MiB ahead and never over the same byte twice (none found: after the
// damaged Cluster, or the walk ends). A Cluster that holds a Segment child
// (the next Cluster: its size claims too much) ends there, and counts too.
// The walk only moves forward and descends only into the six levels above
// (deeper or unexpected elements are skipped by size), so work is linear in
// the elements present, and memory in the blocks present. Per block, at
// most 16 bytes plus the track number's length are read; a run of tiny
// elements is read a few hundred bytes at a time.
// In a Segment of 64 MiB or more, the Clusters of known size are first
// listed from their headers, then walked side by side, the next header of
// each read in one batch (batch_reads.h), on up to four threads; the blocks
// come out in file order all the same.
#pragma once

#include "huge_arrays.h"

#include <cstdint>
#include <string>
#include <vector>

namespace imtk {

// 24 bytes (the 8-byte fields first): a file holds millions of them, and
// they are held while the index is built from them.
struct MkvBlock {
    int64_t pos = 0;    // file offset of the frame's data (after the block header)
    // Cluster timestamp + the block's relative timestamp, in TimestampScale
    // units. A cluster without a Timestamp before its blocks counts from 0.
    // libavformat gives no pts (AV_NOPTS_VALUE) where this is negative.
    int64_t pts = 0;
    uint32_t size = 0;  // bytes of frame data
    bool key = false;   // SimpleBlock keyframe flag; BlockGroup: no ReferenceBlock child
};

struct MkvTrack {
    uint64_t timestampScale = 1000000;  // ns per tick (Info/TimestampScale)
    HugeArray<MkvBlock> blocks;         // this track's blocks, in file order (= decode order)
    // Set when the blocks cannot be taken from the file as they lie: the
    // caller must read packets through the demuxer instead. `why` says why,
    // in words for a user: "compressed track", "encrypted track". (Laced
    // blocks are not such: each laced frame is listed as a block of its
    // own, at its place in the block.) The walk stops there, so `blocks` is then incomplete. Header
    // stripping (ContentCompAlgo 3) is reported in `strippedHeader` instead
    // (the bytes to put back before each frame), since it is cheap to undo.
    bool needsPackets = false;
    std::string why;
    std::vector<uint8_t> strippedHeader;
    int damaged = 0;        // elements found inconsistent and skipped (e.g. a block cut by the end of file)
    int64_t bytesRead = 0;  // bytes the walk read from the file
    // As the file gives them: the EBML header's DocType ("matroska",
    // "webm") and the track's CodecID ("V_MPEG4/ISO/AVC"; "" when longer
    // than 64 bytes), for a user who compares with other tools.
    std::string docType;
    std::string codecId;
};

// Reads the blocks of the track whose TrackNumber is `trackNumber` from the
// file open on `fd` (read with pread only), `fileSize` bytes long. Returns
// false when the file is not an EBML Matroska/WebM file or has no such
// track; *out is then left empty but for bytesRead.
bool ReadMkvTrack(int fd, int64_t fileSize, uint64_t trackNumber, MkvTrack* out);

// libavformat's matroska demuxer (FFmpeg 5.1) leaves AVStream::id at 0: a
// stream's TrackNumber is found here instead. Lists, in stream order, the
// TrackNumber of each TrackEntry the demuxer makes a stream of (a video,
// audio, subtitle or metadata track whose CodecID starts with the letter
// of its type), from the Segment's first Tracks (Clusters before it are
// skipped by size): stream i is track (*trackNumbers)[i]. False when the
// file is not Matroska/WebM.
bool ReadMkvStreamTracks(int fd, int64_t fileSize, std::vector<uint64_t>* trackNumbers);

}  // namespace imtk
