// Key flags the bitstream does not confirm (codecs whose packets the
// key-frame scanner does not read, in any container) are claims. Each is
// checked once per open file, before a read first starts there: its chunk
// is decoded alone, by a decoder of its own. A picture the decoder calls
// intra and key holds; one it calls predicted, or that gives no picture
// or an error, does not. Where the decoder does not say (codecs that set
// no picture type), the key waits until a sequential decode passes it and
// shows the same picture as the decode alone.
//
// The verdicts belong to the file's index: readers of the same file share
// them, across threads, and each key is settled once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

struct AVCodecParameters;
struct AVFrame;
struct AVPacket;

namespace imtk {

enum class KeyVerdict : uint8_t {
    kUnchecked = 0,
    kHolds = 1,
    kFails = 2,
    kUnsure = 3,  // the decode alone did not say: wait for a sequential decode
};

class KeyVerdicts {
public:
    // One per picture; all unchecked.
    void Reset(size_t pictures);
    bool Empty() const { return size_ == 0; }
    KeyVerdict Get(size_t picture) const {
        return picture < size_ ? static_cast<KeyVerdict>(v_[picture].load(std::memory_order_relaxed))
                               : KeyVerdict::kFails;
    }
    // Two readers that settle the same key settle it alike: last one wins.
    void Set(size_t picture, KeyVerdict verdict) const {
        if (picture < size_) v_[picture].store(static_cast<uint8_t>(verdict), std::memory_order_relaxed);
    }

private:
    std::unique_ptr<std::atomic<uint8_t>[]> v_;
    size_t size_ = 0;
};

// Decodes `pkt` alone, with one thread and a decoder of its own, and gives
// what the picture says of itself: kHolds, kFails or kUnsure. The picture,
// when one came, is left in `out`.
KeyVerdict DecodeAlone(const AVCodecParameters* par, AVPacket* pkt, AVFrame* out);

}  // namespace imtk
