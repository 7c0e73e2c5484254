/*
 * Lets libavformat read an already open file through callbacks, with a position of its own. Read
 * takes bytes from a caller's memory block where one covers the position and otherwise uses pread,
 * which leaves the shared descriptor's offset alone. Seek only moves the position.
 */
#include "avio_file.h"

#include "chunk_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace imtk {

namespace {
// The buffer libavformat gives a local file of its own: reads of the same
// sizes keep what an open reads the same.
constexpr int kBufferBytes = 32768;
}  // namespace

// A failed allocation leaves ctx_ null, which callers see through Context(). The context keeps
// this as its opaque pointer, so the object must stay at one address.
AvioFile::AvioFile(const ChunkReader& file, int (*stop)(void*), void* opaque)
    : file_(file), stop_(stop), opaque_(opaque), size_(file.Size()) {
    BytesPtr buffer(static_cast<unsigned char*>(av_malloc(kBufferBytes)));
    if (!buffer) return;
    ctx_.reset(avio_alloc_context(buffer.get(), kBufferBytes, 0, this, &AvioFile::Read, nullptr, &AvioFile::Seek));
    if (ctx_) buffer.release();  // the context's now
}

void AvioFile::Serve(int64_t at, const uint8_t* data, size_t n) {
    servedAt_ = at;
    served_ = data;
    servedSize_ = n;
}

// Can only shorten the view; a negative or larger value is ignored.
void AvioFile::EndAt(int64_t bytes) {
    if (bytes >= 0 && bytes < size_) size_ = bytes;
}

int AvioFile::Read(void* opaque, uint8_t* buf, int size) {
    AvioFile* self = static_cast<AvioFile*>(opaque);
    if (self->stop_ && self->stop_(self->opaque_)) return AVERROR_EXIT;
    if (size <= 0) return 0;
    if (self->pos_ >= self->size_) return AVERROR_EOF;
    size = static_cast<int>(std::min<int64_t>(size, self->size_ - self->pos_));
    // With bytes [100, 150) served and the position at 120, a request for 100 copies 30; the next
    // read starts at 150, from the file.
    const int64_t intoServed = self->pos_ - self->servedAt_;
    if (self->served_ && intoServed >= 0 && static_cast<uint64_t>(intoServed) < self->servedSize_) {
        const size_t n = std::min<size_t>(static_cast<size_t>(size), self->servedSize_ - static_cast<size_t>(intoServed));
        std::memcpy(buf, self->served_ + intoServed, n);
        self->pos_ += static_cast<int64_t>(n);
        return static_cast<int>(n);
    }
    // Stops a file read where the served block begins: from position 80, at most 20 bytes.
    if (self->served_ && intoServed < 0) size = static_cast<int>(std::min<int64_t>(size, -intoServed));
    for (;;) {
        const ssize_t got = pread(self->file_.Fd(), buf, static_cast<size_t>(size), static_cast<off_t>(self->pos_));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return AVERROR(errno);
        // The file has become shorter than the size noted at construction.
        if (got == 0) return AVERROR_EOF;
        self->pos_ += got;
        return static_cast<int>(got);
    }
}

// AVSEEK_SIZE reports the visible size without moving. A target past the end is accepted, and the
// next Read then returns AVERROR_EOF.
int64_t AvioFile::Seek(void* opaque, int64_t offset, int whence) {
    AvioFile* self = static_cast<AvioFile*>(opaque);
    int64_t from = 0;
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return self->size_;
        case SEEK_SET:
            break;
        case SEEK_CUR:
            from = self->pos_;
            break;
        case SEEK_END:
            from = self->size_;
            break;
        default:
            return AVERROR(EINVAL);
    }
    int64_t to = 0;
    if (__builtin_add_overflow(from, offset, &to) || to < 0) return AVERROR(EINVAL);
    self->pos_ = to;
    return to;
}

}  // namespace imtk
