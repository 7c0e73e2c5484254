// The clusters of a long Segment, walked side by side in batches of reads
// on a few threads (mkv_walk.h, batch_reads.h).
#include "batch_reads.h"
#include "mkv_walk.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace imtk {
namespace mkv {
namespace {

// In a Segment of kParallelBytes or more, clusters of known size and at
// least kBatchedCluster bytes are walked apart from the rest: a 720p hour
// holds 90,000 blocks, a read each.
// Each thread walks up to kBatchSlots clusters side by side and makes their
// next reads in one batch (batch_reads.h); threads take kChunkClusters
// clusters at a time, as they get through them, since one processor can be
// much slower than another at this. So that threads hold only part of the
// clusters at a time, each walks at most a quarter of its share at once.
// Fewer clusters than kParallelClusters are walked one after another on the
// caller's thread.
constexpr size_t kParallelClusters = 16;
constexpr unsigned kMaxWalkThreads = 4;
constexpr size_t kBatchSlots = 256;
constexpr size_t kMinBatchSlots = 8;
constexpr size_t kChunkClusters = 16;
// Clusters a thread may have finished while an earlier one it took is not.
constexpr size_t kResultRing = 1024;

}  // namespace

// What the threads of WalkPending share.
struct Walk::SharedWalk {
    // What the clusters of a chunk gave: its blocks lie in its taker's
    // output, at [begin, end); joined in file order once all threads are done.
    struct ChunkRun {
        size_t thread = 0;
        size_t begin = 0, end = 0;
        int damaged = 0;
        int64_t bytesRead = 0;
        bool whole = true;  // false: one of its clusters ends elsewhere than its stated end
        int64_t resume = -1;  // where that one ends (-1: the walk ends)
    };
    std::vector<ChunkRun> chunks;       // chunk k: pending_[k * kChunkClusters, ...), filled by its taker
    std::atomic<size_t> nextChunk{0};   // the first chunk no thread has taken
    std::atomic<size_t> end{0};         // clusters from here on are not walked (one before ends the walk)
    size_t slots = kBatchSlots;         // clusters each thread walks side by side
    std::vector<HugeArray<MkvBlock>> outputs;  // each thread's blocks, its chunks in the order it took them
};

void Walk::WalkChunks(SharedWalk* shared, size_t thread) const {
    // Each slot walks a cluster of its own, up to its next read; the reads
    // of all slots are then made in one batch. The clusters this thread
    // takes come out in the order it took them, which is file order: a
    // cluster's blocks wait in a ring until those taken before it are out,
    // and no cluster is taken a ring's length past the first unfinished
    // one, so what waits is bounded whatever the clusters hold.
    struct Slot {
        std::unique_ptr<Walk> walk;
        size_t taken = 0;  // its cluster's place in this thread's order
        size_t cluster = 0;
        int64_t pos = 0;
        uint64_t time = 0;
        bool reading = false;
        size_t request = 0;
        size_t lastBlocks = 0;  // the blocks of its last cluster: room made for as many in the next
    };
    struct Result {
        MkvTrack track;
        size_t cluster = 0;
        bool done = false;
        bool whole = false;
        int64_t resume = -1;
    };
    const size_t n = pending_.size();
    BatchReads io(fd_, shared->slots);
    std::vector<Result> ring(kResultRing);
    std::vector<Slot> slots(io.MaxBatch());
    HugeArray<MkvBlock>& output = shared->outputs[thread];
    // Room for the blocks of a 64 MiB Segment at once, in huge pages
    // (huge_arrays.h), rather than grown from a few.
    output.reserve(kHugeArrayBytes / sizeof(MkvBlock));
    std::vector<HugeArray<MkvBlock>> spare;  // emptied block lists, to be filled again
    size_t taken = 0, emitted = 0;
    size_t chunkNext = 0, chunkEnd = 0;  // what is left of the chunk this thread took last
    auto take = [&](Slot* s) {
        if (taken >= emitted + kResultRing) return false;
        if (chunkNext == chunkEnd) {
            const size_t k = shared->nextChunk.fetch_add(1);
            if (k >= shared->chunks.size()) return false;
            chunkNext = k * kChunkClusters;
            chunkEnd = std::min(n, chunkNext + kChunkClusters);
            shared->chunks[k].thread = thread;
        }
        if (chunkNext >= shared->end.load()) return false;
        s->taken = taken++;
        s->cluster = chunkNext++;
        Result& r = ring[s->taken % kResultRing];
        r = Result();
        r.cluster = s->cluster;
        if (!spare.empty()) {
            r.track.blocks = std::move(spare.back());
            spare.pop_back();
        }
        r.track.blocks.reserve(s->lastBlocks);
        if (s->walk)
            s->walk->Retarget(&r.track);
        else
            s->walk = std::make_unique<Walk>(fd_, fileSize_, track_, &r.track, nullptr);
        s->pos = pending_[s->cluster].pos;
        s->time = 0;
        return true;
    };
    std::vector<Slot*> active, idle;
    for (Slot& s : slots) (take(&s) ? active : idle).push_back(&s);
    while (!active.empty()) {
        size_t kept = 0;
        for (Slot* s : active) {
            bool busy = true;
            while (busy && s->cluster < shared->end.load()) {
                const int64_t end = pending_[s->cluster].end;
                Walk& w = *s->walk;
                if (s->pos < end && w.reader_.Misses(s->pos, kHeaderFetch)) {
                    size_t want = 0;
                    uint8_t* into = w.reader_.Plan(s->pos, kHeaderFetch, &want);
                    s->request = io.Add(s->pos, into, want);
                    s->reading = true;
                    break;
                }
                int64_t result = -1;
                if (w.ClusterChild(&s->pos, end, false, &s->time, &result)) continue;
                Result& r = ring[s->taken % kResultRing];
                r.done = true;
                r.whole = result == end;
                r.resume = result;
                s->lastBlocks = r.track.blocks.size();
                if (!r.whole) {
                    // The clusters after it are not wanted, on any thread.
                    size_t was = shared->end.load();
                    while (s->cluster + 1 < was && !shared->end.compare_exchange_weak(was, s->cluster + 1)) {
                    }
                }
                busy = take(s);
            }
            if (busy && s->cluster < shared->end.load())
                active[kept++] = s;
            else
                idle.push_back(s);
        }
        active.resize(kept);
        io.Run();
        for (Slot* s : active) {
            if (s->reading) s->walk->reader_.Filled(io.Complete(s->request));
            s->reading = false;
        }
        // Finished clusters out to their chunks in order; freed ring places
        // let idle slots take clusters again.
        while (emitted < taken && ring[emitted % kResultRing].done) {
            Result& r = ring[emitted % kResultRing];
            SharedWalk::ChunkRun& run = shared->chunks[r.cluster / kChunkClusters];
            if (r.cluster % kChunkClusters == 0) run.begin = output.size();
            output.insert(output.end(), r.track.blocks.begin(), r.track.blocks.end());
            run.end = output.size();
            r.track.blocks.clear();
            spare.push_back(std::move(r.track.blocks));
            run.damaged += r.track.damaged;
            run.bytesRead += r.track.bytesRead;
            if (!r.whole) {
                run.whole = false;
                run.resume = r.resume;
                return;
            }
            r = Result();
            ++emitted;
        }
        while (!idle.empty() && take(idle.back())) {
            active.push_back(idle.back());
            idle.pop_back();
        }
    }
}

bool Walk::WalkPending(int64_t* resume) {
    *resume = -1;
    if (pending_.empty() || stop_) {
        pending_.clear();
        return !stop_;
    }
    const size_t n = pending_.size();
    if (n < kParallelClusters) {
        // Too few for batches to pay: one after another, on this walk's reader.
        for (size_t i = 0; i < n; ++i) {
            const int64_t at = Cluster(pending_[i].pos, pending_[i].end, false);
            if (at != pending_[i].end) {
                pending_.clear();
                *resume = at;
                return at >= 0;
            }
        }
        pending_.clear();
        return true;
    }
    const unsigned threads = std::min(kMaxWalkThreads, std::max(1u, std::thread::hardware_concurrency()));
    SharedWalk shared;
    shared.chunks.resize((n + kChunkClusters - 1) / kChunkClusters);
    shared.end = n;
    shared.slots = std::max(kMinBatchSlots, std::min(kBatchSlots, n / threads / 4));
    std::vector<std::exception_ptr> errors(threads);
    shared.outputs.resize(threads);
    auto work = [&](unsigned t) {
        try {
            WalkChunks(&shared, t);
        } catch (...) {
            errors[t] = std::current_exception();
            shared.end = 0;  // the others stop too
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (unsigned t = 1; t < threads; ++t) {
        try {
            workers.emplace_back(work, t);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: those running take all chunks
        }
    }
    work(0);
    for (std::thread& t : workers) t.join();
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
    pending_.clear();
    // As one walk in file order would have it: a cluster that ends the walk
    // ends it for the clusters after it too.
    // Segments can walk several lists in turn (a cluster walked in place
    // walks those before it first): the blocks grow geometrically all the same.
    size_t blocks = out_->blocks.size();
    for (const SharedWalk::ChunkRun& c : shared.chunks) blocks += c.end - c.begin;
    if (blocks > out_->blocks.capacity()) out_->blocks.reserve(std::max(blocks, 2 * out_->blocks.capacity()));
    for (SharedWalk::ChunkRun& c : shared.chunks) {
        const HugeArray<MkvBlock>& from = shared.outputs[c.thread];
        out_->blocks.insert(out_->blocks.end(), from.begin() + c.begin, from.begin() + c.end);
        out_->damaged += c.damaged;
        out_->bytesRead += c.bytesRead;
        if (!c.whole) {
            *resume = c.resume;
            return c.resume >= 0;
        }
    }
    return true;
}

}  // namespace mkv
}  // namespace imtk
