// libavformat's view of a source's open file: the demuxer reads through
// this instead of opening the path itself, so it sees the very file the
// index and the decoders read, and no protocol is involved at all.
#pragma once

#include "av_handles.h"

#include <cstddef>
#include <cstdint>

namespace imtk {

class ChunkReader;

class AvioFile {
public:
    // `stop(opaque)`, when given, is asked before every read, as
    // libavformat's own file protocol asks its interrupt callback: a true
    // answer ends the read with AVERROR_EXIT.
    AvioFile(const ChunkReader& file, int (*stop)(void*), void* opaque);
    AvioFile(const AvioFile&) = delete;
    AvioFile& operator=(const AvioFile&) = delete;

    // Null when it could not be had (memory). Stays owned here: give it
    // to the demuxer with AVFMT_FLAG_CUSTOM_IO and close the demuxer first.
    AVIOContext* Context() const { return ctx_.get(); }

    // The demuxer sees only the first `bytes` of the file (at most its
    // size): the file appears to end there. Set before the demuxer opens.
    void EndAt(int64_t bytes);

    // Reads of the file's bytes [at, at + n) are served from `data`, which
    // the caller keeps until the demuxer closes: bytes read already (an
    // MP4's moov) are not read again.
    void Serve(int64_t at, const uint8_t* data, size_t n);

private:
    static int Read(void* opaque, uint8_t* buf, int size);
    static int64_t Seek(void* opaque, int64_t offset, int whence);

    const ChunkReader& file_;
    int (*stop_)(void*);
    void* opaque_;
    int64_t pos_ = 0;
    int64_t size_;  // bytes the demuxer sees
    int64_t servedAt_ = 0;
    const uint8_t* served_ = nullptr;
    size_t servedSize_ = 0;
    AvioPtr ctx_;
};

}  // namespace imtk
