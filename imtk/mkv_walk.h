// The walk behind mkv_blocks.h, shared by its two parts: the walk in file
// order (mkv_blocks.cpp) and the batched walk of a long Segment's clusters
// (mkv_cluster_batches.cpp). Internal to the toolkit.
#pragma once

#include "chunk_reader.h"
#include "mkv_blocks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace imtk {
namespace mkv {

// Bytes fetched per element header: enough for a SimpleBlock's header (1-byte
// ID, size) and its block header (track number up to 4 bytes, timestamp,
// flags) in one read.
constexpr size_t kHeaderFetch = 16;
// When several headers in a row each start this close after the last read
// (the elements between are tiny), reads fetch kDenseWindow bytes at once,
// so a file of tiny blocks costs few system calls; the frames of real video
// are far apart and cost only their headers.
constexpr int64_t kDenseGap = 64;
constexpr int kDenseRun = 4;
constexpr size_t kDenseWindow = 512;
// A Segment this long or longer has its clusters of known size and at least
// kBatchedCluster bytes walked in batches, apart from the rest
// (mkv_cluster_batches.cpp). Smaller clusters are walked in place, where the
// window of the read that found them mostly holds them already: listed and
// read again later, a file of tiny clusters would be read twice, and
// listing a file of empty ones would hold 16 bytes for every 5.
constexpr int64_t kParallelBytes = int64_t{64} << 20;
constexpr uint64_t kBatchedCluster = 64 << 10;
// Damage (a header that is no element, an element past its parent) is left
// by searching for the next Cluster ID, as the demuxer does, at most this
// far ahead; each walk searches a byte at most once, so reads stay within
// the file's size whatever the damage.
constexpr int64_t kResyncWindow = int64_t{8} << 20;
constexpr size_t kResyncChunk = 64 << 10;

// Positioned reads through a small window, counted.
class Reader {
public:
    Reader(int fd, int64_t fileSize, int64_t* bytesRead) : fd_(fd), fileSize_(fileSize), bytesRead_(bytesRead) {}

    // As newly made, counting into *bytesRead.
    void Restart(int64_t* bytesRead) {
        bytesRead_ = bytesRead;
        windowPos_ = 0;
        windowLen_ = 0;
        planned_ = 0;
        lastEnd_ = -1;
        closeReads_ = 0;
    }

    // Copies up to n (<= kDenseWindow) bytes at `off` to dst; returns how many
    // the file holds there (0 on a read error).
    size_t Peek(int64_t off, size_t n, uint8_t* dst) {
        if (off < 0 || off >= fileSize_) return 0;
        n = Clip(off, n);
        if (!Holds(off, n)) {
            size_t want = 0;
            uint8_t* into = Plan(off, n, &want);
            Filled(ReadFully(fd_, into, want, off));
            if (windowLen_ == 0) return 0;
        }
        std::memcpy(dst, window_ + (off - windowPos_), n);
        return n;
    }

    // The bytes the window holds from `off` on (none when it holds not `off`).
    size_t Held(int64_t off, const uint8_t** data) const {
        if (off < windowPos_ || off >= windowPos_ + static_cast<int64_t>(windowLen_)) return 0;
        *data = window_ + (off - windowPos_);
        return windowLen_ - static_cast<size_t>(off - windowPos_);
    }
    // Whether Peek(off, n) would read the file.
    bool Misses(int64_t off, size_t n) const { return off >= 0 && off < fileSize_ && !Holds(off, Clip(off, n)); }
    // The read Peek(off, n) would make, for the caller to make instead: its
    // `*want` bytes go to the returned buffer; then Filled says whether they
    // all came.
    uint8_t* Plan(int64_t off, size_t n, size_t* want) {
        // Dense: this header starts in or just after the last read.
        closeReads_ = lastEnd_ >= 0 && off - lastEnd_ < kDenseGap ? closeReads_ + 1 : 0;
        const bool dense = closeReads_ >= kDenseRun;
        *want = Clip(off, dense ? kDenseWindow : n);
        windowPos_ = off;
        windowLen_ = 0;
        planned_ = *want;
        return window_;
    }
    void Filled(bool complete) {
        if (!complete) return;
        windowLen_ = planned_;
        lastEnd_ = windowPos_ + static_cast<int64_t>(planned_);
        *bytesRead_ += static_cast<int64_t>(planned_);
    }

private:
    size_t Clip(int64_t off, size_t n) const {
        return static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), fileSize_ - off));
    }
    bool Holds(int64_t off, size_t n) const {
        return off >= windowPos_ && off - windowPos_ + static_cast<int64_t>(n) <= static_cast<int64_t>(windowLen_);
    }

    int fd_;
    int64_t fileSize_;
    int64_t* bytesRead_;
    uint8_t window_[kDenseWindow];
    int64_t windowPos_ = 0;
    size_t windowLen_ = 0;
    size_t planned_ = 0;
    int64_t lastEnd_ = -1;
    int closeReads_ = 0;  // reads in a row that started close after the one before
};

struct Element {
    uint32_t id = 0;
    int64_t start = 0;
    int64_t data = 0;   // first byte of the payload
    uint64_t size = 0;  // payload bytes, when known
    bool unknownSize = false;
    uint8_t head[kHeaderFetch] = {};  // bytes from `start`, as far as the file goes
    size_t headLen = 0;
};

enum class Header { Ok, End, Bad };

struct TrackFacts;

class Walk {
public:
    // Walks for the blocks of `track`, or, when `streams` is given, only the
    // headers before the first Cluster, to list the tracks libavformat
    // makes streams of.
    Walk(int fd, int64_t fileSize, uint64_t track, MkvTrack* out, std::vector<uint64_t>* streams)
        : reader_(fd, fileSize, &out->bytesRead),
          fd_(fd),
          fileSize_(fileSize),
          track_(track),
          out_(out),
          streams_(streams) {}

    bool Run();
    // Points a walk of clusters at another track's record, with its reads
    // counted there, as if newly made for it.
    void Retarget(MkvTrack* out) {
        out_ = out;
        reader_.Restart(&out->bytesRead);
    }

private:
    Header ReadHeader(int64_t pos, int64_t end, Element* e);
    // The end of a child's payload inside [.., end), or -1 (counted as damage)
    // when it has no known size that fits.
    int64_t ChildEnd(const Element& e, int64_t end);
    bool ReadUint(const Element& e, uint64_t* value);
    bool ReadBytes(const Element& e, std::vector<uint8_t>* bytes);
    bool EbmlHeader(const Element& e);
    void Segment(int64_t pos, int64_t end, bool batching = true);
    void Info(int64_t pos, int64_t end);
    void Tracks(int64_t pos, int64_t end);
    void TrackEntry(int64_t pos, int64_t end);
    void ContentEncodings(int64_t pos, int64_t end, TrackFacts* facts);
    void ContentEncoding(int64_t pos, int64_t end, TrackFacts* facts);
    void ContentCompression(int64_t pos, int64_t end, TrackFacts* facts);
    void Adopt(const TrackFacts& facts);
    int64_t Cluster(int64_t pos, int64_t end, bool unknownSize);
    // One child of a Cluster, at *pos: true with *pos moved past it, or
    // false when the Cluster is done, with Cluster's return in *result.
    bool ClusterChild(int64_t* pos, int64_t end, bool unknownSize, uint64_t* clusterTime, int64_t* result);
    // Walks the clusters put aside (known size, whole inside the Segment),
    // in file order; false when one of them ends the walk.
    // A cluster that ends elsewhere than at its stated end (damage) sets
    // *resume to where the Segment's walk goes on: the clusters after it are
    // dropped, to be walked again in place. *resume is -1 otherwise.
    bool WalkPending(int64_t* resume);
    // The first Cluster ID at or after `from` (and after every byte this
    // walk searched before), within kResyncWindow of `from`, counting the
    // bytes read; `fallback` when there is none.
    int64_t Resync(int64_t from, int64_t fallback);
    struct SharedWalk;
    // Thread `thread`'s part: takes chunks of pending_ until none are left.
    void WalkChunks(SharedWalk* shared, size_t thread) const;
    void BlockGroup(int64_t pos, int64_t end, uint64_t clusterTime);
    void Block(const Element& e, uint64_t clusterTime, bool simple, bool referenced);
    void Laced(const Element& e, uint64_t headerLen, uint8_t lacing, int64_t pts, bool key);
    void NeedPackets(const char* why) {
        out_->needsPackets = true;
        out_->why = why;
        stop_ = true;
    }
    void Damage() { ++out_->damaged; }

    struct Span {
        int64_t pos, end;
    };

    Reader reader_;
    int fd_;
    int64_t fileSize_;
    uint64_t track_;
    MkvTrack* out_;
    std::vector<uint64_t>* streams_;
    bool trackFound_ = false;
    bool infoSeen_ = false;
    bool tracksSeen_ = false;
    bool stop_ = false;
    int64_t searched_ = 0;  // no Cluster ID starts before here, past the places searched
    std::vector<uint8_t> searchBuffer_;
    std::vector<Span> pending_;  // clusters put aside, in file order
};

}  // namespace mkv
}  // namespace imtk
