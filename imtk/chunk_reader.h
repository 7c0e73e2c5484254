// Positioned reads of chunk data from the open file: the index knows where
// every chunk lies, so the decoder is fed without the demuxer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace imtk {

class ChunkReader {
public:
    ChunkReader() = default;
    ~ChunkReader();
    ChunkReader(const ChunkReader&) = delete;
    ChunkReader& operator=(const ChunkReader&) = delete;

    bool Open(const std::string& path);
    int Fd() const { return fd_; }
    bool Read(void* dst, size_t size, int64_t offset) const;

private:
    int fd_ = -1;
};

// Reads exactly `size` bytes at `offset`; false on a short read or error.
bool ReadFully(int fd, void* dst, size_t size, int64_t offset);

}  // namespace imtk
