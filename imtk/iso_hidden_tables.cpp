// Which sample tables libavformat's MP4 demuxer is not given (iso_samples.h).
#include "iso_boxes.h"
#include "iso_samples.h"

#include <cstring>

namespace imtk {
namespace {

using iso::Be32;
using iso::Children;
using iso::Span;
using iso::Tag;

Span Payload(const IsoMoov& moov) { return Span{moov.payload.data(), moov.payload.size()}; }

// The first child of `parent` of type `want`.
bool Child(Span parent, uint32_t want, IsoTrack* scratch, Span* found) {
    Children boxes(parent, 0, scratch);
    uint32_t type = 0;
    Span payload;
    while (boxes.Next(&type, &payload))
        if (type == want) {
            *found = payload;
            return true;
        }
    return false;
}

// The trak's tkhd track_ID, when it is a video track; 0 otherwise.
uint32_t VideoTrackId(Span trak, IsoTrack* scratch) {
    Span tkhd, mdia, hdlr;
    if (!Child(trak, Tag("tkhd"), scratch, &tkhd) || !Child(trak, Tag("mdia"), scratch, &mdia) ||
        !Child(mdia, Tag("hdlr"), scratch, &hdlr) || hdlr.n < 12 || Be32(hdlr.p + 8) != Tag("vide"))
        return 0;
    const size_t at = tkhd.n > 0 && tkhd.p[0] == 1 ? 20 : 12;
    return tkhd.n >= at + 4 ? Be32(tkhd.p + at) : 0;
}

// One duration a sample, no composition offset, nothing cut, and an edit
// list (if any) of one entry that shows the whole track from its start.
bool Plain(const IsoTrack& t, uint32_t* ticks) {
    if (t.fragmented || t.damaged != 0 || t.samples.empty() || t.timescale == 0) return false;
    if (t.samples.front().dts != 0) return false;
    const int64_t step = t.samples.size() > 1 ? t.samples[1].dts : t.decodeEnd;
    if (step <= 0 || step > UINT32_MAX) return false;
    int64_t dts = 0;
    for (const IsoSample& s : t.samples) {
        if (s.dts != dts || s.pts != dts || s.size == 0) return false;
        dts += step;
    }
    if (t.decodeEnd != dts) return false;
    if (!t.edits.empty()) {
        const uint32_t movie = t.movieTimescale ? t.movieTimescale : t.timescale;
        const IsoEdit& e = t.edits.front();
        // Whole: duration / movie >= decodeEnd / timescale, compared in
        // 128 bits, where neither product overflows.
        if (t.edits.size() != 1 || e.mediaTime != 0 ||
            static_cast<__int128>(e.duration) * t.timescale < static_cast<__int128>(t.decodeEnd) * movie)
            return false;
    }
    *ticks = static_cast<uint32_t>(step);
    return true;
}

}  // namespace

bool HideSampleTables(int fd, int64_t fileSize, IsoMoov* moov) {
    if (moov->payloadPos < 0) return false;
    IsoTrack scratch;
    const Span root = Payload(*moov);
    Children traks(root, 0, &scratch);
    uint32_t type = 0;
    Span trak, mvex;
    if (Child(root, Tag("mvex"), &scratch, &mvex)) return false;  // fragments: the demuxer sees no samples anyway
    while (traks.Next(&type, &trak)) {
        if (type != Tag("trak")) continue;
        const uint32_t id = VideoTrackId(trak, &scratch);
        if (id == 0) continue;
        // The first video track only: the one the reader shows.
        Span mdia, minf, stbl;
        if (!Child(trak, Tag("mdia"), &scratch, &mdia) || !Child(mdia, Tag("minf"), &scratch, &minf) ||
            !Child(minf, Tag("stbl"), &scratch, &stbl))
            return false;
        Span ctts;
        if (Child(stbl, Tag("ctts"), &scratch, &ctts)) return false;
        IsoTrack track;
        uint32_t ticks = 0;
        if (!ReadIsoTrack(fd, fileSize, id, &track, moov) || !Plain(track, &ticks)) return false;
        const size_t stblPayload = static_cast<size_t>(stbl.p - moov->payload.data());
        Children tables(stbl, 0, &scratch);
        Span table;
        while (tables.Next(&type, &table)) {
            if (type != Tag("stts") && type != Tag("stsz") && type != Tag("stz2") && type != Tag("stsc") &&
                type != Tag("stco") && type != Tag("co64") && type != Tag("stss") && type != Tag("sdtp"))
                continue;
            const size_t at = stblPayload + tables.LastAt();
            moov->hiddenBoxes.push_back(at);
        }
        for (size_t at : moov->hiddenBoxes) {
            uint8_t* name = moov->payload.data() + at + 4;  // after the size, whatever the header's length
            uint32_t was = 0;
            std::memcpy(&was, name, 4);
            moov->hiddenNames.push_back(was);
            std::memcpy(name, "free", 4);
        }
        moov->hiddenTrackId = id;
        moov->hiddenTrack = std::move(track);
        moov->hiddenSampleTicks = ticks;
        return true;
    }
    return false;
}

void RestoreSampleTables(IsoMoov* moov) {
    for (size_t k = 0; k < moov->hiddenBoxes.size(); ++k)
        std::memcpy(moov->payload.data() + moov->hiddenBoxes[k] + 4, &moov->hiddenNames[k], 4);
    moov->hiddenBoxes.clear();
    moov->hiddenNames.clear();
}

}  // namespace imtk
