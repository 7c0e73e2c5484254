#include "atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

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

// The longest name the folder of `path` takes.
size_t NameMax(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const long max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
    return max > 0 ? static_cast<size_t>(max) : NAME_MAX;
}

// Creates a new file beside `path` under a random name, readable and
// writable by the owner only until the caller sets its mode; the file
// descriptor, or -1. A taken name is only a collision or someone's decoy:
// draw another.
int CreateBeside(const std::string& path, std::string* created) {
    // The target's name, shortened where the suffix would make the
    // temporary name longer than the folder takes.
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    constexpr size_t kSuffixLength = 21;  // ".%016llx.tmp"
    const size_t max = NameMax(path);
    size_t keep = path.size() - nameStart;
    if (max < kSuffixLength + 1) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (keep > max - kSuffixLength) keep = max - kSuffixLength;
    const std::string stem = path.substr(0, nameStart + keep);
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t bits = 0;
        if (!RandomBits(&bits)) return -1;
        char suffix[kSuffixLength + 1];
        std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(bits));
        // The name is kept before the file exists, so that nothing which may
        // fail lies between creating the file and knowing what to remove.
        std::string name = stem + suffix;
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            created->swap(name);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Reads a list of extended attribute names or one value through `get`,
// which is called with a buffer and its size (0 asks for the size). An
// attribute that grows between the two calls is asked for again.
template <typename Get>
bool ReadAttributes(Get get, std::string* out) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = get(nullptr, 0);
        if (size < 0) return false;
        out->resize(static_cast<size_t>(size));
        if (size == 0) return true;
        const ssize_t got = get(&(*out)[0], out->size());
        if (got >= 0) {
            out->resize(static_cast<size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
    errno = ERANGE;
    return false;
}

// The names in a NUL-separated list.
std::set<std::string> NameSet(const std::string& list) {
    std::set<std::string> names;
    for (size_t at = 0; at < list.size();) {
        const size_t end = list.find('\0', at);
        names.insert(list.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return names;
}

// Gives the new file exactly the extended attributes of `path` (ACLs are
// among them: system.posix_acl_access), dropping any the folder gave it
// (an inherited default ACL). False where one cannot be read or set, as
// with another user's ACL or a security attribute the process may not set.
bool CopyAttributes(const std::string& path, int fd) {
    std::string list, ours;
    const char* name = path.c_str();
    if (!ReadAttributes([&](char* b, size_t n) { return ::llistxattr(name, b, n); }, &list))
        return errno == ENOTSUP;  // no extended attributes on this file system
    const std::set<std::string> theirs = NameSet(list);
    for (const std::string& attribute : theirs) {
        std::string value;
        if (!ReadAttributes([&](char* b, size_t n) { return ::lgetxattr(name, attribute.c_str(), b, n); },
                            &value) ||
            ::fsetxattr(fd, attribute.c_str(), value.data(), value.size(), 0) != 0)
            return false;
    }
    if (!ReadAttributes([&](char* b, size_t n) { return ::flistxattr(fd, b, n); }, &ours)) return false;
    for (const std::string& attribute : NameSet(ours))
        if (!theirs.count(attribute) && ::fremovexattr(fd, attribute.c_str()) != 0) return false;
    return true;
}

// Makes the new file what the old one was to the rest of the system: its
// owner, group, extended attributes and mode. False where any of them
// cannot be had (another user's file, a group the process is not in, an
// attribute it may not set): the caller then writes the old file in place.
bool TakeOver(int fd, const std::string& path, const struct stat& old) {
    struct stat now;
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 || ::fstat(fd, &now) != 0 || now.st_uid != old.st_uid ||
        now.st_gid != old.st_gid)
        return false;
    // The mode last: setting an access ACL rewrites the group bits.
    return CopyAttributes(path, fd) && ::fchmod(fd, old.st_mode & 07777) == 0;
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
    replace = false;
}

bool AtomicFile::Open(const std::string& path, std::string* error) {
    Abandon();
    target = path;
    // What the target is decides the way; a target that appears between the
    // look and the create is looked at again.
    for (int look = 0; look < 3; ++look) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return Fail(error);
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
            if (fd >= 0) {
                temp = path;  // ours: removed again if the write fails
                return true;
            }
            if (errno == EEXIST) continue;
            return Fail(error);
        }
        if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
            // The rename needs only the folder's permission: ask the file's.
            if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return Fail(error);
            fd = CreateBeside(path, &temp);
            if (fd >= 0 && TakeOver(fd, path, st)) {
                replace = true;
                return true;
            }
            // A folder that takes no new file, or a new file that cannot be
            // all the old one was: written in place, as a plain overwrite
            // does. Other failures to create are the save's failures.
            const int saved = errno;
            const bool created = fd >= 0;
            Abandon();
            if (!created && saved != EACCES && saved != EPERM) {
                errno = saved;
                return Fail(error);
            }
        }
        // In place, as cp writes: through a symlink, into a file with other
        // links, a FIFO or a device, or a file that cannot be replaced.
        // Open refuses a directory.
        fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
        return fd >= 0 || Fail(error);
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
    if (closed != 0 || (replace && std::rename(temp.c_str(), target.c_str()) != 0)) {
        const int saved = errno;
        Abandon();
        errno = saved;
        return Fail(error);
    }
    temp.clear();
    replace = false;
    return true;
}
