#include "chunk_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace imtk {

ChunkReader::~ChunkReader() {
    if (fd_ >= 0) close(fd_);
}

bool ChunkReader::Open(const std::string& path) {
    if (fd_ >= 0) close(fd_);
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
}

bool ChunkReader::Read(void* dst, size_t size, int64_t offset) const { return ReadFully(fd_, dst, size, offset); }

bool ReadFully(int fd, void* dst, size_t size, int64_t offset) {
    if (fd < 0 || offset < 0) return false;
    char* out = static_cast<char*>(dst);
    while (size > 0) {
        const ssize_t got = pread(fd, out, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        size -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

}  // namespace imtk
