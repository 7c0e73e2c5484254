#include "open_failure.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>

namespace {

// Walks the top-level boxes from the start: true when the file starts with
// an ftyp box and no box of the walk is a moov. The walk ends at the first
// header that is cut or makes no sense; a few thousand boxes at most, so
// that a file of tiny boxes costs little.
bool IsoWithoutMoov(std::ifstream& in, uint64_t fileSize) {
    uint64_t pos = 0;
    for (int box = 0; box < 4096 && pos + 8 <= fileSize; ++box) {
        unsigned char h[16];
        in.seekg(static_cast<std::streamoff>(pos));
        if (!in.read(reinterpret_cast<char*>(h), 8)) return box > 0;
        const char* type = reinterpret_cast<const char*>(h + 4);
        if (box == 0 && std::memcmp(type, "ftyp", 4) != 0) return false;
        if (std::memcmp(type, "moov", 4) == 0) return false;
        uint64_t size = (uint64_t{h[0]} << 24) | (uint64_t{h[1]} << 16) | (uint64_t{h[2]} << 8) | h[3];
        if (size == 1) {
            if (pos + 16 > fileSize || !in.read(reinterpret_cast<char*>(h + 8), 8)) return box > 0;
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | h[i];
            if (size < 16) return box > 0;
        } else if (size == 0) {
            return true;  // the box runs to the end of the file
        } else if (size < 8) {
            return box > 0;
        }
        if (size > fileSize - pos) return true;  // cut inside this box
        pos += size;
    }
    return true;
}

}  // namespace

void RefineOpenFailure(const std::string& path, std::string* reason) {
    if (reason->rfind("not a video file", 0) != 0) return;
    // Only a regular file: opening a FIFO would wait for a writer.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return;
    const std::streamoff end = in.tellg();
    if (end < 0) return;
    if (end == 0) {
        *reason = "the file is empty";
        return;
    }
    if (IsoWithoutMoov(in, static_cast<uint64_t>(end))) *reason = "no moov box: is the file complete?";
}
