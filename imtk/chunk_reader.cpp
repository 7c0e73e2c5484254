/*
 * Opens one regular file and serves exact positioned reads from it. Open drops any earlier
 * descriptor and keeps the new one only once fstat shows a regular file. Read hands that
 * descriptor to ReadFully, which repeats pread until the whole range is in.
 */
#include "chunk_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace imtk {

ChunkReader::~ChunkReader() {
    if (fd_ >= 0) close(fd_);
}

bool ChunkReader::Open(const char* path) {
    if (fd_ >= 0) close(fd_);
    // A failed open then leaves no stale descriptor for Read or the destructor.
    fd_ = -1;
    // O_NONBLOCK: opening a FIFO must not wait for a writer. It changes
    // nothing for the regular files that are kept.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    const bool known = fstat(fd, &st) == 0;
    if (!known || !S_ISREG(st.st_mode)) {
        // Taken before close, which may overwrite errno.
        const int why = !known ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        close(fd);
        errno = why;
        return false;
    }
    fd_ = fd;
    size_ = static_cast<int64_t>(st.st_size);
    return true;
}

bool ChunkReader::Read(void* dst, size_t size, int64_t offset) const { return ReadFully(fd_, dst, size, offset); }

bool ReadFully(int fd, void* dst, size_t size, int64_t offset) {
    if (fd < 0 || offset < 0) return false;
    char* out = static_cast<char*>(dst);
    while (size > 0) {
        const ssize_t got = pread(fd, out, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // Zero means end of file; without this test the loop would never finish.
        if (got <= 0) return false;
        out += got;
        size -= static_cast<size_t>(got);
        offset += got;
    }
    return true;
}

}  // namespace imtk
