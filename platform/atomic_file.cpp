#include "atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

bool Fail(std::string* error) {
    if (error) *error = std::strerror(errno);
    return false;
}

// 64 random bits: getrandom, or /dev/urandom where the kernel lacks it.
bool RandomBits(uint64_t* bits) {
    for (;;) {
        const ssize_t n = getrandom(bits, sizeof *bits, 0);
        if (n == static_cast<ssize_t>(sizeof *bits)) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n >= 0 || errno != ENOSYS) return false;
        break;
    }
    const int urandom = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (urandom < 0) return false;
    const bool ok = ::read(urandom, bits, sizeof *bits) == static_cast<ssize_t>(sizeof *bits);
    ::close(urandom);
    return ok;
}

}  // namespace

AtomicFile::~AtomicFile() {
    const int saved = errno;
    Abandon();
    errno = saved;
}

void AtomicFile::Abandon() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (!temp.empty()) ::unlink(temp.c_str());
    temp.clear();
}

bool AtomicFile::Open(const std::string& path, std::string* error) {
    Abandon();
    target = path;
    // Beside the target, so that rename() stays within one file system. A
    // taken name is only a collision or someone's decoy: draw another.
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t bits = 0;
        if (!RandomBits(&bits)) return Fail(error);
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(bits));
        // The name is kept before the file exists, so that nothing which may
        // fail lies between creating the file and knowing what to remove.
        std::string name = path + suffix;
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            temp.swap(name);
            return true;
        }
        if (errno != EEXIST) return Fail(error);
    }
    return Fail(error);
}

bool AtomicFile::Write(const void* data, size_t size, std::string* error) {
    if (fd < 0) {
        errno = EBADF;
        return Fail(error);
    }
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(error);
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool AtomicFile::Commit(std::string* error) {
    if (fd < 0) {
        errno = EBADF;
        return Fail(error);
    }
    // close() may report a write the file system deferred (NFS, quotas).
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0 || std::rename(temp.c_str(), target.c_str()) != 0) {
        const int saved = errno;
        Abandon();
        errno = saved;
        return Fail(error);
    }
    temp.clear();
    return true;
}
