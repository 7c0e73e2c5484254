#include "mkv_blocks.h"

#include "mkv_walk.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace imtk {
namespace mkv {
namespace {

// Element IDs, with their length marker bits, as written in the file.
enum : uint32_t {
    kEbml = 0x1A45DFA3,
    kDocType = 0x4282,
    kSegment = 0x18538067,
    kInfo = 0x1549A966,
    kTimestampScale = 0x2AD7B1,
    kTracks = 0x1654AE6B,
    kTrackEntry = 0xAE,
    kTrackNumber = 0xD7,
    kTrackType = 0x83,
    kCodecId = 0x86,
    kContentEncodings = 0x6D80,
    kContentEncoding = 0x6240,
    kContentEncodingScope = 0x5032,
    kContentEncodingType = 0x5033,
    kContentCompression = 0x5034,
    kContentEncryption = 0x5035,
    kContentCompAlgo = 0x4254,
    kContentCompSettings = 0x4255,
    kCluster = 0x1F43B675,
    kTimestamp = 0xE7,
    kSilentTracks = 0x5854,
    kPosition = 0xA7,
    kPrevSize = 0xAB,
    kSimpleBlock = 0xA3,
    kBlockGroup = 0xA0,
    kBlock = 0xA1,
    kReferenceBlock = 0xFB,
    kEncryptedBlock = 0xAF,
    kVoid = 0xEC,
    kCrc32 = 0xBF,
    kSeekHead = 0x114D9B74,
    kCues = 0x1C53BB6B,
    kTags = 0x1254C367,
    kAttachments = 0x1941A469,
    kChapters = 0x1043A770,
};

// The Segment's own children: met inside a Cluster, one ends it, as for the
// demuxer (a Cluster that claims them has a wrong size).
bool SegmentChild(uint32_t id) {
    return id == kCluster || id == kCues || id == kTags || id == kInfo || id == kTracks || id == kSeekHead ||
           id == kAttachments || id == kChapters;
}

// Longer EBML headers and stripped frame headers than any real file has.
constexpr uint64_t kMaxEbmlHeader = 4096;
constexpr uint64_t kMaxStrippedHeader = 65536;

// Length of the EBML variable-size integer whose first byte is `b` (0: none).
int VintLength(uint8_t b) {
    for (int len = 1; len <= 8; ++len)
        if (b & (0x80 >> (len - 1))) return len;
    return 0;
}

}  // namespace

struct TrackFacts {
    uint64_t number = 0;
    uint64_t type = 0;
    char codecKind = 0;  // first letter of the CodecID, 0 when it has none
    std::string codecId;
    int encodings = 0;
    bool encrypted = false;
    uint64_t scope = 1;
    uint64_t algo = 0;
    bool settingsTooLong = false;
    std::vector<uint8_t> settings;
};

namespace {

// Whether libavformat's matroska demuxer makes a stream of the track: one of
// its four track types, with a CodecID whose first letter fits the type.
bool MakesStream(const TrackFacts& t) {
    switch (t.type) {
        case 1: return t.codecKind == 'V';  // video
        case 2: return t.codecKind == 'A';  // audio
        case 0x11:                          // subtitle
        case 0x21:                          // metadata
            return t.codecKind == 'S' || t.codecKind == 'D';
        default: return false;
    }
}

}  // namespace

Header Walk::ReadHeader(int64_t pos, int64_t end, Element* e) {
    if (pos >= end) return Header::End;
    e->start = pos;
    e->headLen = reader_.Peek(pos, kHeaderFetch, e->head);
    const uint8_t* b = e->head;
    const size_t have = std::min<int64_t>(static_cast<int64_t>(e->headLen), end - pos);
    const int idLen = have ? VintLength(b[0]) : 0;
    if (idLen == 0 || idLen > 4 || static_cast<size_t>(idLen) >= have) return Header::Bad;
    uint32_t id = 0;
    for (int i = 0; i < idLen; ++i) id = (id << 8) | b[i];
    const int sizeLen = VintLength(b[idLen]);
    if (sizeLen == 0 || static_cast<size_t>(idLen + sizeLen) > have) return Header::Bad;
    uint64_t size = b[idLen] & (0xFF >> sizeLen);
    bool allOnes = size == (0xFFu >> sizeLen);
    for (int i = 1; i < sizeLen; ++i) {
        size = (size << 8) | b[idLen + i];
        allOnes = allOnes && b[idLen + i] == 0xFF;
    }
    e->id = id;
    e->data = pos + idLen + sizeLen;
    e->size = size;
    e->unknownSize = allOnes;
    return Header::Ok;
}

int64_t Walk::ChildEnd(const Element& e, int64_t end) {
    if (e.unknownSize || e.size > static_cast<uint64_t>(end - e.data)) {
        Damage();
        return -1;
    }
    return e.data + static_cast<int64_t>(e.size);
}

bool Walk::ReadUint(const Element& e, uint64_t* value) {
    if (e.size > 8) {
        Damage();
        return false;
    }
    uint8_t b[8];
    const size_t n = static_cast<size_t>(e.size);
    if (reader_.Peek(e.data, n, b) != n) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b[i];
    *value = v;
    return true;
}

bool Walk::ReadBytes(const Element& e, std::vector<uint8_t>* bytes) {
    // The caller bounds e.size; bytes are fetched a window at a time.
    bytes->resize(static_cast<size_t>(e.size));
    size_t done = 0;
    while (done < bytes->size()) {
        const size_t n = std::min(kDenseWindow, bytes->size() - done);
        if (reader_.Peek(e.data + static_cast<int64_t>(done), n, bytes->data() + done) != n) return false;
        done += n;
    }
    return true;
}

bool Walk::Run() {
    Element e;
    if (ReadHeader(0, fileSize_, &e) != Header::Ok || e.id != kEbml || !EbmlHeader(e)) return false;
    int64_t pos = e.data + static_cast<int64_t>(e.size);
    // The first Segment; Void and other top-level elements before it are skipped.
    while (ReadHeader(pos, fileSize_, &e) == Header::Ok) {
        if (e.id == kSegment) {
            // A Segment cut by the end of the file is walked as far as it goes.
            const bool fits = !e.unknownSize && e.size <= static_cast<uint64_t>(fileSize_ - e.data);
            Segment(e.data, fits ? e.data + static_cast<int64_t>(e.size) : fileSize_);
            break;
        }
        if (e.unknownSize || e.size > static_cast<uint64_t>(fileSize_ - e.data)) break;
        pos = e.data + static_cast<int64_t>(e.size);
    }
    if (streams_) return true;
    if (!trackFound_) {
        const int64_t bytesRead = out_->bytesRead;
        *out_ = MkvTrack();
        out_->bytesRead = bytesRead;
        return false;
    }
    return true;
}

bool Walk::EbmlHeader(const Element& header) {
    if (header.unknownSize || header.size > kMaxEbmlHeader ||
        header.size > static_cast<uint64_t>(fileSize_ - header.data))
        return false;
    const int64_t end = header.data + static_cast<int64_t>(header.size);
    std::vector<uint8_t> docType = {'m', 'a', 't', 'r', 'o', 's', 'k', 'a'};  // the default
    Element e;
    for (int64_t pos = header.data; ReadHeader(pos, end, &e) == Header::Ok;) {
        const int64_t next = ChildEnd(e, end);
        if (next < 0) return false;
        if (e.id == kDocType && !ReadBytes(e, &docType)) return false;
        pos = next;
    }
    // A DocType may be padded with NULs.
    while (!docType.empty() && docType.back() == 0) docType.pop_back();
    const std::string type(docType.begin(), docType.end());
    out_->docType = type;
    return type == "matroska" || type == "webm";
}

void Walk::Segment(int64_t pos, int64_t end, bool batching) {
    // Damage turns the batches off: what follows is walked in place.
    bool batched = batching && end - pos >= kParallelBytes;
    Element e;
    while (!stop_) {
        const Header h = ReadHeader(pos, end, &e);
        if (h == Header::End) break;
        if (!pending_.empty() && pending_.back().end == pos && (h == Header::Bad || !SegmentChild(e.id))) {
            // What follows a cluster put aside is no Segment child: the
            // cluster may run into the next one, and is walked in place,
            // where it ends at the next Cluster it meets.
            const Span last = pending_.back();
            pending_.pop_back();
            int64_t resume = -1;
            if (!WalkPending(&resume)) break;
            pos = resume >= 0 ? resume : Cluster(last.pos, last.end, false);
            if (pos < 0) break;
            batched = batched && resume < 0;
            continue;
        }
        if (h == Header::Bad) {
            Damage();
            if ((pos = Resync(pos + 1, -1)) < 0) break;
            continue;
        }
        // Listing streams: Clusters are skipped by size, for Tracks written
        // after them (found by the demuxer through the SeekHead).
        if (e.id == kCluster && streams_ && e.unknownSize) break;
        if (e.id == kCluster && !streams_) {
            // A Cluster cut by the end of the Segment (a file cut short) is
            // walked as far as it goes; its cut block is the damage.
            const bool fits = !e.unknownSize && e.size <= static_cast<uint64_t>(end - e.data);
            const int64_t clusterEnd = fits ? e.data + static_cast<int64_t>(e.size) : end;
            if (fits && batched && e.size >= kBatchedCluster) {
                // Its end is known: walked later, beside others.
                pending_.push_back(Span{e.data, clusterEnd});
                pos = clusterEnd;
                continue;
            }
            int64_t resume = -1;
            if (!WalkPending(&resume)) break;
            if (resume >= 0) {
                pos = resume;
                batched = false;
                continue;
            }
            if ((pos = Cluster(e.data, clusterEnd, e.unknownSize)) < 0) break;
            continue;
        }
        const int64_t next = ChildEnd(e, end);
        if (next < 0) {
            if (streams_ || (pos = Resync(pos + 1, -1)) < 0) break;
            continue;
        }
        // The first Info and Tracks count, as for the demuxer.
        if (e.id == kInfo && !infoSeen_) {
            infoSeen_ = true;
            Info(e.data, next);
        }
        if (e.id == kTracks && !tracksSeen_) {
            tracksSeen_ = true;
            Tracks(e.data, next);
            if (streams_) break;
        }
        pos = next;
    }
    int64_t resume = -1;
    if (WalkPending(&resume) && resume >= 0 && !stop_) {
        // A cluster put aside last ended early: the rest walked in place.
        Segment(resume, end, false);
    }
}

int64_t Walk::Resync(int64_t from, int64_t fallback) {
    const int64_t start = std::max(from, searched_);
    const int64_t limit = std::min(fileSize_, from + kResyncWindow);
    if (start >= limit) return fallback;
    // Places from `at` on, in `len` bytes at b; true when an ID starts there.
    int64_t found = -1;
    const auto scan = [&](const uint8_t* b, size_t len, int64_t at) {
        for (size_t i = 0; i + 4 <= len && at + static_cast<int64_t>(i) < limit; ++i) {
            if (b[i] == 0x1F && b[i + 1] == 0x43 && b[i + 2] == 0xB6 && b[i + 3] == 0x75) {
                found = at + static_cast<int64_t>(i);
                return true;
            }
        }
        return false;
    };
    // First what the header reads hold already, then chunks read for the
    // search; they overlap by the ID's length less one, so that an ID across
    // two is found, and each place is searched once.
    int64_t at = start;
    const uint8_t* held = nullptr;
    const size_t inWindow = reader_.Held(at, &held);
    if (inWindow >= 4 && !scan(held, inWindow, at)) at += static_cast<int64_t>(inWindow) - 3;
    while (found < 0 && at < limit) {
        if (searchBuffer_.empty()) searchBuffer_.resize(kResyncChunk);
        const size_t len = static_cast<size_t>(std::min<int64_t>(kResyncChunk, std::min(fileSize_, limit + 3) - at));
        if (len < 4 || !ReadFully(fd_, searchBuffer_.data(), len, at)) break;
        out_->bytesRead += static_cast<int64_t>(len);
        if (!scan(searchBuffer_.data(), len, at)) at += static_cast<int64_t>(len) - 3;
    }
    searched_ = found >= 0 ? found + 1 : limit;
    return found >= 0 ? found : fallback;
}

void Walk::Info(int64_t pos, int64_t end) {
    Element e;
    while (ReadHeader(pos, end, &e) == Header::Ok) {
        const int64_t next = ChildEnd(e, end);
        if (next < 0) return;
        uint64_t scale = 0;
        // libavformat keeps its default for a scale of 0.
        if (e.id == kTimestampScale && ReadUint(e, &scale) && scale != 0) out_->timestampScale = scale;
        pos = next;
    }
}

void Walk::Tracks(int64_t pos, int64_t end) {
    Element e;
    while (!stop_ && ReadHeader(pos, end, &e) == Header::Ok) {
        const int64_t next = ChildEnd(e, end);
        if (next < 0) return;
        if (e.id == kTrackEntry) TrackEntry(e.data, next);
        pos = next;
    }
}

void Walk::TrackEntry(int64_t pos, int64_t end) {
    TrackFacts facts;
    Element e;
    while (ReadHeader(pos, end, &e) == Header::Ok) {
        const int64_t next = ChildEnd(e, end);
        if (next < 0) break;
        if (e.id == kTrackNumber) ReadUint(e, &facts.number);
        if (e.id == kTrackType) ReadUint(e, &facts.type);
        if (e.id == kCodecId && e.size > 0) {
            uint8_t first = 0;
            if (reader_.Peek(e.data, 1, &first) == 1) facts.codecKind = static_cast<char>(first);
            std::vector<uint8_t> id;
            if (e.size <= 64 && ReadBytes(e, &id)) {
                while (!id.empty() && id.back() == 0) id.pop_back();
                facts.codecId.assign(id.begin(), id.end());
            }
        }
        if (e.id == kContentEncodings) ContentEncodings(e.data, next, &facts);
        pos = next;
    }
    if (streams_) {
        if (MakesStream(facts)) streams_->push_back(facts.number);
        return;
    }
    // The first entry of the number is the track, as for libavformat.
    if (facts.number == track_ && !trackFound_) Adopt(facts);
}

void Walk::ContentEncodings(int64_t pos, int64_t end, TrackFacts* facts) {
    Element e;
    while (ReadHeader(pos, end, &e) == Header::Ok) {
        const int64_t next = ChildEnd(e, end);
        if (next < 0) return;
        if (e.id == kContentEncoding) {
            ++facts->encodings;
            ContentEncoding(e.data, next, facts);
        }
        pos = next;
    }
}

void Walk::ContentEncoding(int64_t pos, int64_t end, TrackFacts* facts) {
    Element e;
    while (ReadHeader(pos, end, &e) == Header::Ok) {
        const int64_t next = ChildEnd(e, end);
        if (next < 0) return;
        uint64_t type = 0;
        if (e.id == kContentEncodingScope) ReadUint(e, &facts->scope);
        if (e.id == kContentEncodingType && ReadUint(e, &type) && type != 0) facts->encrypted = true;
        if (e.id == kContentEncryption) facts->encrypted = true;
        if (e.id == kContentCompression) ContentCompression(e.data, next, facts);
        pos = next;
    }
}

void Walk::ContentCompression(int64_t pos, int64_t end, TrackFacts* facts) {
    Element e;
    while (ReadHeader(pos, end, &e) == Header::Ok) {
        const int64_t next = ChildEnd(e, end);
        if (next < 0) return;
        if (e.id == kContentCompAlgo) ReadUint(e, &facts->algo);
        if (e.id == kContentCompSettings) {
            if (e.size > kMaxStrippedHeader)
                facts->settingsTooLong = true;
            else
                ReadBytes(e, &facts->settings);
        }
        pos = next;
    }
}

void Walk::Adopt(const TrackFacts& facts) {
    trackFound_ = true;
    out_->codecId = facts.codecId;
    if (facts.encodings == 0) return;
    if (facts.encrypted) return NeedPackets("encrypted track");
    // Encodings that leave the frames alone (scope: private data only).
    if (facts.encodings == 1 && !(facts.scope & 1)) return;
    if (facts.encodings == 1 && facts.algo == 3 && !facts.settingsTooLong) {
        out_->strippedHeader = facts.settings;
        return;
    }
    NeedPackets("compressed track");
}

// Returns where the Segment's walk goes on, or -1 to end the walk.
int64_t Walk::Cluster(int64_t pos, int64_t end, bool unknownSize) {
    uint64_t clusterTime = 0;
    int64_t result = -1;
    while (!stop_)
        if (!ClusterChild(&pos, end, unknownSize, &clusterTime, &result)) return result;
    return -1;
}

bool Walk::ClusterChild(int64_t* pos, int64_t end, bool unknownSize, uint64_t* clusterTime, int64_t* result) {
    Element e;
    const Header h = ReadHeader(*pos, end, &e);
    if (h == Header::End) {
        *result = end;
        return false;
    }
    // Damage: the walk goes on at the next Cluster, or else after this one.
    const int64_t fallback = unknownSize || end >= fileSize_ ? -1 : end;
    if (h == Header::Bad) {
        Damage();
        *result = Resync(*pos + 1, fallback);
        return false;
    }
    const bool child = e.id == kTimestamp || e.id == kSimpleBlock || e.id == kBlockGroup || e.id == kVoid ||
                       e.id == kCrc32 || e.id == kPosition || e.id == kPrevSize || e.id == kSilentTracks ||
                       e.id == kEncryptedBlock;
    // An unknown-size Cluster ends where an element that cannot be its
    // child starts (the next Cluster, Cues, Tags...).
    // A known-size one that holds a Segment child claims too much: it ends
    // there too.
    if (!child && (unknownSize || SegmentChild(e.id))) {
        if (!unknownSize) Damage();
        *result = *pos;
        return false;
    }
    const int64_t next = ChildEnd(e, end);
    if (next < 0) {
        *result = Resync(*pos + 1, fallback);
        return false;
    }
    if (e.id == kTimestamp) ReadUint(e, clusterTime);
    if (e.id == kSimpleBlock) Block(e, *clusterTime, true, false);
    if (e.id == kBlockGroup) BlockGroup(e.data, next, *clusterTime);
    *pos = next;
    return true;
}

void Walk::BlockGroup(int64_t pos, int64_t end, uint64_t clusterTime) {
    Element block;
    bool haveBlock = false;
    bool referenced = false;
    Element e;
    while (ReadHeader(pos, end, &e) == Header::Ok) {
        const int64_t next = ChildEnd(e, end);
        if (next < 0) return;
        if (e.id == kBlock && !haveBlock) {
            block = e;
            haveBlock = true;
        }
        if (e.id == kReferenceBlock) referenced = true;
        pos = next;
    }
    if (haveBlock) Block(block, clusterTime, false, referenced);
}

void Walk::Block(const Element& e, uint64_t clusterTime, bool simple, bool referenced) {
    // The block header: track number, int16 relative timestamp, flags. Most
    // come with the element header's read; a long track number costs one more.
    uint8_t b[kHeaderFetch];
    const size_t inHead = static_cast<size_t>(e.start + static_cast<int64_t>(e.headLen) - e.data);
    size_t have = std::min<uint64_t>(std::min(inHead, sizeof b), e.size);
    std::memcpy(b, e.head + (e.data - e.start), have);
    if (have == 0 && e.size > 0) have = reader_.Peek(e.data, 1, b);
    const int trackLen = have ? VintLength(b[0]) : 0;
    const size_t want = static_cast<size_t>(trackLen) + 3;
    if (trackLen == 0 || want > e.size) {
        Damage();
        return;
    }
    if (have < want) have += reader_.Peek(e.data + static_cast<int64_t>(have), want - have, b + have);
    if (have < want) return;
    uint64_t number = b[0] & (0xFF >> trackLen);
    for (int i = 1; i < trackLen; ++i) number = (number << 8) | b[i];
    if (number != track_) return;
    const int16_t relative = static_cast<int16_t>((b[trackLen] << 8) | b[trackLen + 1]);
    const uint8_t flags = b[trackLen + 2];
    const uint64_t headerLen = static_cast<uint64_t>(trackLen) + 3;
    const uint64_t frameSize = e.size - headerLen;
    constexpr uint64_t kMaxTime = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - 32768;
    if (frameSize > std::numeric_limits<uint32_t>::max() || clusterTime > kMaxTime) {
        Damage();
        return;
    }
    const int64_t pts = static_cast<int64_t>(clusterTime) + relative;
    const bool key = simple ? (flags & 0x80) != 0 : !referenced;
    if (flags & 0x06) return Laced(e, headerLen, flags & 0x06, pts, key);
    MkvBlock block;
    block.pos = e.data + static_cast<int64_t>(headerLen);
    block.size = static_cast<uint32_t>(frameSize);
    block.pts = pts;
    block.key = key;
    out_->blocks.push_back(block);
}

// A laced block holds several frames back to back; the lace header before
// them gives their sizes (Xiph: runs of 255, EBML: a size then signed
// differences, fixed: equal shares), so each is a frame of its own. They
// share the block's time: each later one is taken one tick after the one
// before, which keeps their order. A decode can start at the first only.
void Walk::Laced(const Element& e, uint64_t headerLen, uint8_t lacing, int64_t pts, bool key) {
    const int64_t end = e.data + static_cast<int64_t>(e.size);
    int64_t at = e.data + static_cast<int64_t>(headerLen);
    // The lace header, read a few bytes at a time: it is never longer than
    // the block.
    uint8_t buf[64];
    int64_t bufPos = at;
    size_t bufLen = 0;
    auto next = [&](uint8_t* v) {
        if (at >= end) return false;
        if (at >= bufPos + static_cast<int64_t>(bufLen)) {
            bufPos = at;
            bufLen = reader_.Peek(at, static_cast<size_t>(std::min<int64_t>(sizeof buf, end - at)), buf);
            if (bufLen == 0) return false;
        }
        *v = buf[at - bufPos];
        ++at;
        return true;
    };
    auto vint = [&](uint64_t* value, int* len) {
        uint8_t b = 0;
        if (!next(&b) || (*len = VintLength(b)) == 0) return false;
        *value = b & (0xFF >> *len);
        for (int i = 1; i < *len; ++i) {
            if (!next(&b)) return false;
            *value = (*value << 8) | b;
        }
        return true;
    };
    uint8_t countByte = 0;
    if (!next(&countByte)) return Damage();
    const size_t count = static_cast<size_t>(countByte) + 1;
    std::vector<uint64_t> sizes;  // all but the last
    uint64_t listed = 0;
    if (lacing == 0x02) {
        for (size_t i = 0; i + 1 < count; ++i) {
            uint64_t size = 0;
            uint8_t b = 0;
            do {
                if (!next(&b)) return Damage();
                size += b;
            } while (b == 255);
            sizes.push_back(size);
            listed += size;
        }
    } else if (lacing == 0x06 && count > 1) {
        uint64_t size = 0;
        int len = 0;
        if (!vint(&size, &len)) return Damage();
        sizes.push_back(size);
        listed = size;
        for (size_t i = 1; i + 1 < count; ++i) {
            uint64_t raw = 0;
            if (!vint(&raw, &len)) return Damage();
            // Signed: the raw value less half its range.
            const int64_t bias = (int64_t(1) << (7 * len - 1)) - 1;
            const int64_t diff = static_cast<int64_t>(raw) - bias;
            if ((diff < 0 && static_cast<uint64_t>(-diff) > size) || size + diff > static_cast<uint64_t>(end - at))
                return Damage();
            size = static_cast<uint64_t>(static_cast<int64_t>(size) + diff);
            sizes.push_back(size);
            listed += size;
        }
    }
    const uint64_t data = static_cast<uint64_t>(end - at);
    if (lacing == 0x04) {
        if (data % count != 0) return Damage();
        sizes.assign(count - 1, data / count);
        listed = data / count * (count - 1);
    }
    if (listed > data) return Damage();
    sizes.push_back(data - listed);
    int64_t pos = at;
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (sizes[i] > std::numeric_limits<uint32_t>::max()) return Damage();
        if (sizes[i] > 0) {
            MkvBlock block;
            block.pos = pos;
            block.size = static_cast<uint32_t>(sizes[i]);
            block.pts = pts + static_cast<int64_t>(i);
            block.key = key && i == 0;
            out_->blocks.push_back(block);
        }
        pos += static_cast<int64_t>(sizes[i]);
    }
}

}  // namespace mkv

bool ReadMkvTrack(int fd, int64_t fileSize, uint64_t trackNumber, MkvTrack* out) {
    *out = MkvTrack();
    if (fd < 0 || fileSize <= 0 || trackNumber == 0) return false;
    mkv::Walk walk(fd, fileSize, trackNumber, out, nullptr);
    return walk.Run();
}

bool ReadMkvStreamTracks(int fd, int64_t fileSize, std::vector<uint64_t>* trackNumbers) {
    trackNumbers->clear();
    if (fd < 0 || fileSize <= 0) return false;
    MkvTrack unused;
    mkv::Walk walk(fd, fileSize, 0, &unused, trackNumbers);
    return walk.Run();
}

}  // namespace imtk
