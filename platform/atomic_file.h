// A file replaced all at once. Open creates a new file beside the target
// under an unpredictable name; the caller writes it through Fd() or Write;
// Commit closes it and renames it over the target. Until then the target is
// untouched, so a failed write leaves an existing file as it was, and an
// AtomicFile destroyed without a successful Commit removes its file.
//
// The temporary file is created with O_EXCL under a random name, retried
// while the name is taken: files or symlinks that others left beside the
// target are never reused, written through or removed. It is created with
// mode 0666, so the umask applies as for a plain create; the process's
// umask is never changed, and AtomicFiles on many threads are independent.
// No fsync: a commit orders nothing against a crash.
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
    // The open file, write-only; -1 when none is open.
    int Fd() const { return fd; }
    // All `size` bytes, retrying short writes.
    bool Write(const void* data, size_t size, std::string* error = nullptr);
    bool Commit(std::string* error = nullptr);
    // Closes and removes the file; the target stays as it was.
    void Abandon();

private:
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    int fd = -1;
    std::string target;
    std::string temp;  // empty when there is no file to remove
};
