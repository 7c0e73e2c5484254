// The open file of one source. It is opened once, by name, and then shared
// by the demuxer (avio_file.h), the packet index and every sibling's
// decoder, so all of them read the same file even when another is put in
// its place under that name. Reads are positioned (pread): threads share
// it without a lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace imtk {

class ChunkReader {
public:
    ChunkReader() = default;
    ~ChunkReader();
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    // Opens a regular file for reading; false, with errno set, otherwise
    // (a FIFO is refused without waiting for a writer).
    bool Open(const char* path);
    int Fd() const { return fd_; }
    // The file's size when it was opened.
    int64_t Size() const { return size_; }
    bool Read(void* dst, size_t size, int64_t offset) const;

private:
    int fd_ = -1;
    int64_t size_ = 0;
};

// Reads exactly `size` bytes at `offset`; false on a short read or error.
bool ReadFully(int fd, void* dst, size_t size, int64_t offset);

}  // namespace imtk
