// Writing a file so that a failed write destroys as little as it can, and
// the file stays what it was to the rest of the system: its mode, its links,
// the symlink naming it.
//
// Open picks one of two ways by what the target is now:
// - An existing regular file with one link, not a symlink, is replaced all
//   at once where the new file can be all the old one was. A new file is
//   created beside it under an unpredictable name and given the old file's
//   owner, group, extended attributes (ACLs among them) and mode; the caller
//   writes it through Fd() or Write; Commit closes it and renames it over
//   the target. Until then the target is untouched, so a failed write leaves
//   it as it was. Where the folder takes no new file (EACCES, EPERM), or
//   the new file cannot have the old one's owner, group or one of its
//   attributes (another user's file in a sticky folder like /tmp, a group
//   the process is not in), the file is written in place instead, as a
//   plain overwrite does. A target the process may not write (access(W_OK)
//   for the effective ids; root may, as with cp) is refused with EACCES
//   either way. Attributes the process cannot see (trusted.* for a user
//   other than root) are not seen to be lost.
// - Anything else is written in place, as cp does. A new file is created with
//   mode 0666 less the umask, and removed again when the write fails. A
//   symlink is followed (a dangling one is refused), a file with several
//   links is truncated and rewritten, so every name sees the new contents,
//   and FIFOs and devices are opened and written (a FIFO waits for its
//   reader). A failed write leaves these, and files written in place for
//   the reasons above, partly written. A directory is refused.
//
// The temporary file is created with O_EXCL under a random name, retried
// while the name is taken: files or symlinks that others left beside the
// target are never reused, written through or removed. Its name fits the
// folder's name length limit whatever the target's (the target's name is
// shortened in it). The process's umask is never changed, and AtomicFiles on
// many threads are independent. No fsync: a commit orders nothing against a
// crash.
//
// Failures set errno and, where a string is given, its text.
#pragma once

#include <cstddef>
#include <string>

class AtomicFile {
public:
    AtomicFile() = default;
    ~AtomicFile();  // Abandon() unless committed
    bool Open(const std::string& target, std::string* error = nullptr);
    // The open file, write-only; -1 when none is open. It seeks unless the
    // target is a FIFO or a device that does not.
    int Fd() const { return fd; }
    // All `size` bytes, retrying short writes.
    bool Write(const void* data, size_t size, std::string* error = nullptr);
    bool Commit(std::string* error = nullptr);
    // Closes the file and removes it if this AtomicFile created it; a target
    // being replaced stays as it was.
    void Abandon();

private:
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    int fd = -1;
    std::string target;
    std::string temp;      // a file this AtomicFile created; empty when none
    bool replace = false;  // Commit renames temp over target
};
