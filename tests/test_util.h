// Helpers shared by the C++ tests: scratch folders and files, console
// capture, little-endian fields of hand-made files, running a program, and
// running code under an address space limit.
//
// Writers and capture report their own failures to the running test
// (ADD_FAILURE) and carry on, so a full disk or a missing folder fails the
// test with a message instead of crashing it.
#pragma once

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

extern char** environ;

// A fresh folder, removed with everything in it afterwards.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/framora_test_XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()))
            path_ = buf.data();
        else
            ADD_FAILURE() << "mkdtemp " << templ << ": " << std::strerror(errno);
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One folder for the whole test program, so that programs running side by
// side (two builds, two developers) never share file names.
inline const TempDir& ScratchDir() {
    static const TempDir dir;
    return dir;
}

// Writes the bytes to path; false (and a test failure) when that fails.
inline bool WriteFileBytes(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        ADD_FAILURE() << "cannot create " << path << ": " << std::strerror(errno);
        return false;
    }
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok) ADD_FAILURE() << "cannot write " << path << ": " << std::strerror(errno);
    return ok;
}

inline bool WriteFileBytes(const std::string& path, const std::string& text) {
    return WriteFileBytes(path, Bytes(text.begin(), text.end()));
}

// Writes a file named `name` into ScratchDir() and returns its path.
template <typename Content>
std::string ScratchFile(const std::string& name, const Content& content) {
    const std::string path = ScratchDir() / name;
    WriteFileBytes(path, content);
    return path;
}

// The whole file; empty (and a test failure) when it cannot be read.
inline Bytes ReadFileBytes(const std::string& path) {
    Bytes bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
        return bytes;
    }
    unsigned char block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, f)) > 0) {
        const size_t at = bytes.size();
        bytes.resize(at + got);
        std::memcpy(bytes.data() + at, block, got);
    }
    if (std::ferror(f)) ADD_FAILURE() << "cannot read " << path;
    std::fclose(f);
    return bytes;
}

// Everything written to standard output while it lives: both the console
// stream (std::cout) and printf, in the order written, since both end up on
// file descriptor 1. Text() stops the capture; check results after it, so
// that failure messages reach the real output.
class StdoutCapture {
public:
    StdoutCapture() {
        std::cout.flush();
        std::fflush(stdout);
        file_ = std::tmpfile();
        saved_ = file_ ? dup(STDOUT_FILENO) : -1;
        if (saved_ < 0 || dup2(fileno(file_), STDOUT_FILENO) < 0) {
            ADD_FAILURE() << "cannot capture stdout: " << std::strerror(errno);
            if (saved_ >= 0) close(saved_);
            saved_ = -1;
        }
    }
    ~StdoutCapture() {
        Stop();
        if (file_) std::fclose(file_);
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string Text() {
        Stop();
        if (!file_) return text_;
        std::rewind(file_);
        text_.clear();
        char block[4096];
        size_t got;
        while ((got = std::fread(block, 1, sizeof block, file_)) > 0) text_.append(block, got);
        return text_;
    }

private:
    void Stop() {
        if (saved_ < 0) return;
        std::cout.flush();
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    FILE* file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

// What fn printed on standard output.
inline std::string CaptureStdout(const std::function<void()>& fn) {
    StdoutCapture capture;
    fn();
    return capture.Text();
}

// Little-endian fields of `size` bytes (1 to 4) at `offset`; a field past the
// end fails the test instead of writing or reading out of bounds.
inline void PutLE(Bytes& bytes, size_t offset, int size, uint32_t value) {
    if (offset > bytes.size() || bytes.size() - offset < static_cast<size_t>(size)) {
        ADD_FAILURE() << "field at " << offset << " past the end of " << bytes.size() << " bytes";
        return;
    }
    for (int i = 0; i < size; ++i) bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

inline uint32_t GetLE(const Bytes& bytes, size_t offset, int size) {
    if (offset > bytes.size() || bytes.size() - offset < static_cast<size_t>(size)) {
        ADD_FAILURE() << "field at " << offset << " past the end of " << bytes.size() << " bytes";
        return 0;
    }
    uint32_t value = 0;
    for (int i = 0; i < size; ++i) value |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
    return value;
}

// Runs the program (args[0], a path) without a shell; true when it exits
// with 0, else false and a test failure.
inline bool RunProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        ADD_FAILURE() << "cannot start " << args[0];
        return false;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << args[0] << " failed";
        return false;
    }
    return true;
}

// AddressSanitizer reserves terabytes of address space up front, and
// ThreadSanitizer's allocator ends the process where malloc would return
// null: a limit on the address space cannot work in the sanitized builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kAddressLimitWorks = false;
#else
constexpr bool kAddressLimitWorks = true;
#endif

// Runs fn in a child process whose address space may grow by `headroom`
// bytes past what it has mapped now, so that an allocation larger than that
// fails there as it would on a machine out of memory. The child's test
// assertions do not reach this process: fn says what is wrong on standard
// error and returns false. True when fn returned true.
inline bool RunWithAddressHeadroom(size_t headroom, const std::function<bool()>& fn) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        size_t mappedKb = 0;
        if (FILE* status = std::fopen("/proc/self/status", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, status))
                if (std::sscanf(line, "VmSize: %zu kB", &mappedKb) == 1) break;
            std::fclose(status);
        }
        const rlimit limit{mappedKb * 1024 + headroom, mappedKb * 1024 + headroom};
        if (mappedKb == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
            std::fprintf(stderr, "cannot limit the address space\n");
            _exit(2);
        }
        const bool ok = fn();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "waitpid: " << std::strerror(errno);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
