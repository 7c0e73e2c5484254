// libavformat's view of a source's open file: the demuxer reads through
// this instead of opening the path itself, so it sees the very file the
// index and the decoders read, and no protocol is involved at all.
#pragma once

#include <cstdint>

struct AVIOContext;

namespace imtk {

class ChunkReader;

class AvioFile {
public:
    // `stop(opaque)`, when given, is asked before every read, as
    // libavformat's own file protocol asks its interrupt callback: a true
    // answer ends the read with AVERROR_EXIT.
    AvioFile(const ChunkReader& file, int (*stop)(void*), void* opaque);
    ~AvioFile();
    AvioFile(const AvioFile&) = delete;
    AvioFile& operator=(const AvioFile&) = delete;

    // Null when it could not be had (memory). Stays owned here: give it
    // to the demuxer with AVFMT_FLAG_CUSTOM_IO and close the demuxer first.
    AVIOContext* Context() const { return ctx_; }

    // The demuxer sees only the first `bytes` of the file (at most its
    // size): the file appears to end there. Set before the demuxer opens.
    void EndAt(int64_t bytes);

private:
    static int Read(void* opaque, uint8_t* buf, int size);
    static int64_t Seek(void* opaque, int64_t offset, int whence);

    const ChunkReader& file_;
    int (*stop_)(void*);
    void* opaque_;
    int64_t pos_ = 0;
    int64_t size_;  // bytes the demuxer sees
    AVIOContext* ctx_ = nullptr;
};

}  // namespace imtk
