// ISO base media files built byte by byte for the sample table reader's
// tests: boxes, full boxes, big-endian fields, and a small movie whose
// tables a test replaces one at a time.
#pragma once

#include "iso_samples.h"
#include "test_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

namespace isotest {

// v in `bytes` big-endian bytes; past 8, zeros lead.
inline Bytes Be(uint64_t v, int bytes) {
    Bytes b(bytes);
    for (int i = 0; i < bytes; ++i) {
        const int shift = 8 * (bytes - 1 - i);
        b[i] = shift < 64 ? static_cast<unsigned char>(v >> shift) : 0;
    }
    return b;
}
inline Bytes U32s(std::initializer_list<uint64_t> values) {
    Bytes b;
    for (uint64_t v : values) {
        const Bytes f = Be(v, 4);
        b.insert(b.end(), f.begin(), f.end());
    }
    return b;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}
inline Bytes Box(const char* type, const Bytes& payload) {
    return Cat({Be(payload.size() + 8, 4), Bytes(type, type + 4), payload});
}
// The same box with a 64-bit size.
inline Bytes LargeBox(const char* type, const Bytes& payload) {
    return Cat({Be(1, 4), Bytes(type, type + 4), Be(payload.size() + 16, 8), payload});
}
inline Bytes FullBox(const char* type, int version, uint32_t flags, const Bytes& payload) {
    return Box(type, Cat({Be(version, 1), Be(flags, 3), payload}));
}

inline Bytes Ftyp() { return Box("ftyp", Cat({Bytes{'i', 's', 'o', 'm'}, Be(0, 4), Bytes{'i', 's', 'o', 'm'}})); }
inline Bytes Mvhd(uint32_t timescale) { return FullBox("mvhd", 0, 0, Cat({Be(0, 8), Be(timescale, 4), Be(0, 84)})); }
inline Bytes Tkhd(uint32_t id) { return FullBox("tkhd", 0, 3, Cat({Be(0, 8), Be(id, 4), Be(0, 68)})); }
inline Bytes Mdhd(uint32_t timescale) { return FullBox("mdhd", 0, 0, Cat({Be(0, 8), Be(timescale, 4), Be(0, 8)})); }
inline Bytes Trak(uint32_t id, const Bytes& edts, const Bytes& stblChildren) {
    return Box("trak", Cat({Tkhd(id), edts,
                            Box("mdia", Cat({Mdhd(90000), Box("minf", Box("stbl", stblChildren))}))}));
}

// The movie the table tests start from: ftyp (20 bytes), an mdat whose 100
// payload bytes start at 28, then the moov with track 1 of four samples
// of 10, 20, 30 and 40 bytes in two chunks (at 28 and 58), 100 ticks
// apart, shown 200 ticks later, samples 1 and 3 key.
constexpr int64_t kDataAt = 28;
struct Tables {
    Bytes stsz = FullBox("stsz", 0, 0, U32s({0, 4, 10, 20, 30, 40}));
    Bytes stco = FullBox("stco", 0, 0, U32s({2, 28, 58}));
    Bytes stsc = FullBox("stsc", 0, 0, U32s({1, 1, 2, 1}));
    Bytes stts = FullBox("stts", 0, 0, U32s({1, 4, 100}));
    Bytes ctts = FullBox("ctts", 0, 0, U32s({1, 4, 200}));
    Bytes stss = FullBox("stss", 0, 0, U32s({2, 1, 3}));
    Bytes edts;
    Bytes mvex;
    Bytes Stbl() const { return Cat({stsz, stco, stsc, stts, ctts, stss}); }
};
inline Bytes Movie(const Tables& t) {
    return Cat({Ftyp(), Box("mdat", Bytes(100, 0xAB)),
                Box("moov", Cat({Mvhd(1000), Trak(1, t.edts, t.Stbl()), t.mvex}))});
}

// Writes the bytes to a scratch file and reads its track; the track's
// `ok` is whether the read succeeded.
struct Read {
    bool ok = false;
    imtk::IsoTrack track;
};
inline Read ReadTrack(const std::string& name, const Bytes& file, uint32_t trackId = 1) {
    Read r;
    const std::string path = ScratchFile(name, file);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return r;
    }
    r.ok = imtk::ReadIsoTrack(fd, static_cast<int64_t>(file.size()), trackId, &r.track);
    close(fd);
    return r;
}

}  // namespace isotest
