// The video stream's chunks of one AVI file, built once at open and not
// changed after.
//
// Frame i is the i-th chunk of the stream, whether it holds a picture or not.
// A chunk that holds none (size 0, or a placeholder with no coded picture)
// shows the picture before it. Pictures are numbered in decode order (file
// order); each has a display ordinal, and frame i shows the n-th picture in
// display order when n + 1 chunks up to i hold pictures.
//
// The index comes from the demuxer's own index (idx1, OpenDML) when the file
// has one: no chunk data is read for it, except the first bytes of chunks
// whose codec hides key frames and display order in the bitstream. Files
// without an index, and palette streams (palette changes ride in chunks of
// their own), are read once from end to end, with a budget on bytes that
// hold no chunk.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVFormatContext;

namespace imtk {

struct Picture {
    int64_t pos = 0;       // file offset of the chunk's data
    uint32_t size = 0;     // bytes of data
    int32_t frame = 0;     // frame index of its chunk
    int32_t display = 0;   // display ordinal
    int32_t palette = -1;  // palette in force, or -1
    bool key = false;      // a decode may start here
};

// Stops a demuxer that reads far without finding a chunk of the stream (a
// file padded with gigabytes of zeros, chunks that point back at
// themselves). Installed as the format context's interrupt callback before
// the file is opened, active only while the index is built.
struct ReadBudget {
    AVFormatContext* fmt = nullptr;
    int64_t readAtLastChunk = 0;
    int64_t allowance = 0;
    bool active = false;
    static int Check(void* opaque);
};

class PacketIndex {
public:
    // Reads the index of `stream` from the opened demuxer. `path` is the
    // same file, read for chunk headers where the codec needs them.
    // Returns a toolkit error code (0 on success).
    int Build(AVFormatContext* fmt, int stream, const std::string& path, int64_t fileSize, ReadBudget* budget);

    int FrameCount() const { return frameCount_; }
    int PictureCount() const { return static_cast<int>(pictures_.size()); }
    const Picture& At(int picture) const { return pictures_[picture]; }
    // Display ordinal shown at `frame` (0 <= frame < FrameCount()).
    int OrdinalOfFrame(int frame) const;
    int PictureAtOrdinal(int ordinal) const { return atOrdinal_[ordinal]; }
    // The latest picture at or before the target's decode position from
    // which a decode shows the target, given that `usable(j)` says which
    // key pictures may be trusted.
    template <typename Usable>
    int StartOf(int ordinal, Usable usable) const {
        const int target = atOrdinal_[ordinal];
        for (int j = target; j > 0; --j)
            if (pictures_[j].key && pictures_[j].display <= ordinal && usable(j)) return j;
        return 0;
    }
    int PreviousKey(int picture) const {
        int j = picture - 1;
        while (j > 0 && !pictures_[j].key) --j;
        return j < 0 ? 0 : j;
    }
    const std::vector<uint32_t>& Palette(int id) const { return palettes_[id]; }
    // MPEG-4 part 2 in "packed bitstream" form: B-pictures ride in the
    // chunk before their own, which the decoder feed must unpack.
    bool Packed() const { return packed_; }
    // Key flags the bitstream confirmed (H.264, MPEG-4, Cinepak) or that
    // hold by the codec's nature; other key flags are claims to verify.
    bool KeysVerified() const { return keysVerified_; }

private:
    int FromDemuxerIndex(AVFormatContext* fmt, int stream, int64_t fileSize);
    int FromScan(AVFormatContext* fmt, int stream, int64_t fileSize, ReadBudget* budget);
    int Inspect(AVFormatContext* fmt, int stream, int fd);
    int TrailingDropped(int fd, int stream, int64_t pos, int64_t fileSize);
    void Order(const std::vector<struct PacketTraits>& traits);

    std::vector<Picture> pictures_;  // decode order
    std::vector<int32_t> atOrdinal_;
    std::vector<std::vector<uint32_t>> palettes_;
    int frameCount_ = 0;
    bool packed_ = false;
    bool keysVerified_ = true;
};

}  // namespace imtk
