// NAL units and parameter-set tables, as H.264 and HEVC share them: both
// frame their units alike (Annex B start codes, or a length before each unit
// when the stream header is an avcC or hvcC record), escape them alike, and
// keep sequence and picture parameter sets by id, of which a decoder started
// at a key has only those of the stream header and of the key's own packet.
// The codec parts (keyframes_h264, keyframes_hevc) read their own syntax on
// a NalScanner, which walks the packets and keeps the sets in a
// ParameterSets table.
#pragma once

#include "keyframes_bits.h"
#include "keyframes_saved.h"
#include "packet_traits.h"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace imtk {

// The payload of a NAL unit without its emulation-prevention bytes, at
// most `limit` bytes of it: header fields sit in the first bytes.
std::vector<uint8_t> Unescape(const uint8_t* p, size_t n, size_t limit);

// FNV-1a of a NAL unit: tells parameter sets apart without keeping their
// bytes. Never 0, which stands for "none".
uint64_t HashBytes(const uint8_t* p, size_t n);

// Calls fn(nal, size) for each NAL unit of an Annex B packet, or of a
// length-prefixed one when lengthSize > 0. Inline: it runs on every chunk
// head read at open.
template <typename Fn>
void ForEachNal(const uint8_t* d, size_t n, int lengthSize, Fn fn) {
    if (lengthSize > 0) {
        size_t i = 0;
        while (i + lengthSize <= n) {
            size_t len = 0;
            for (int k = 0; k < lengthSize; ++k) len = (len << 8) | d[i + k];
            i += lengthSize;
            if (len > n - i) len = n - i;
            if (len) fn(d + i, len);
            i += len;
        }
        return;
    }
    size_t s = FindStartCode(d, 0, n);
    while (s < n) {
        const size_t begin = s + 3;
        size_t next = FindStartCode(d, begin, n);
        size_t end = next;
        while (end > begin && d[end - 1] == 0) --end;  // trailing zeros of a 4-byte start code
        if (end > begin) fn(d + begin, end - begin);
        s = next;
    }
}

// Calls fn(nal, size) for `count` NAL units of a stream header record
// (avcC's and hvcC's arrays), each behind a 16-bit length, from d[*at]
// (at most n). False where a length or a unit runs past n: the record's
// counts cannot make the walk longer than the record.
template <typename Fn>
bool ForEachSizedNal(const uint8_t* d, size_t n, size_t* at, int count, Fn fn) {
    for (int k = 0; k < count; ++k) {
        if (n - *at < 2) return false;
        const size_t len = (size_t(d[*at]) << 8) | d[*at + 1];
        *at += 2;
        if (len > n - *at) return false;
        if (len) fn(d + *at, len);
        *at += len;
    }
    return true;
}

// The sequence (Sps) and picture (Pps) parameter sets in force, by id.
// Each set type has `valid`, `bytes` (the hash of its NAL unit), `spsId`
// on a Pps, operator==, and Pack(out) / static Unpack(in, at) for the saved
// state.
template <typename Sps, typename Pps, uint32_t kSpsIds, uint32_t kPpsIds>
class ParameterSets {
public:
    // The set parse(nal, n, &id) reads from a NAL unit: a valid one (its id
    // then in range) replaces the one at its id, and a change bumps the
    // version.
    template <typename Parse>
    void TakeSps(const uint8_t* nal, size_t n, Parse parse) {
        uint32_t id = 0;
        const Sps s = parse(nal, n, &id);
        Take(sps_, spsInPacket_, headerSps_, id, s);
    }
    template <typename Parse>
    void TakePps(const uint8_t* nal, size_t n, Parse parse) {
        uint32_t id = 0;
        const Pps p = parse(nal, n, &id);
        Take(pps_, ppsInPacket_, headerPps_, id, p);
    }
    // The sets read so far are the stream header's.
    void MarkHeader() {
        for (uint32_t id = 0; id < kSpsIds; ++id) headerSps_[id] = sps_[id].valid ? sps_[id].bytes : 0;
        for (uint32_t id = 0; id < kPpsIds; ++id) headerPps_[id] = pps_[id].valid ? pps_[id].bytes : 0;
        StartPacket();
    }
    // A packet starts: none of its sets seen yet.
    void StartPacket() {
        spsInPacket_.reset();
        ppsInPacket_.reset();
    }
    // The picture set of a slice, and its sequence set, both valid: the id
    // comes from the file.
    bool Usable(uint32_t ppsId) const {
        return ppsId < kPpsIds && pps_[ppsId].valid && sps_[pps_[ppsId].spsId].valid;
    }
    const Pps& PpsAt(uint32_t ppsId) const { return pps_[ppsId]; }
    const Sps& SpsOf(const Pps& p) const { return sps_[p.spsId]; }
    // A decoder started at this packet has the picture's sets: they are in
    // the packet, or the stream header's unchanged. Where they came later
    // (in a packet between), it decodes with others. For a Usable id.
    bool Held(uint32_t ppsId) const {
        const Pps& p = pps_[ppsId];
        return (ppsInPacket_[ppsId] || headerPps_[ppsId] == p.bytes) &&
               (spsInPacket_[p.spsId] || headerSps_[p.spsId] == sps_[p.spsId].bytes);
    }

    // Bytes of each NAL unit's length (avcC or hvcC form), or 0 (Annex B).
    int lengthSize = 0;
    uint32_t Version() const { return version_; }
    // A packet redefined a parameter set of the stream header.
    bool Redefines() const { return redefines_; }

    // Only the valid sets are written: a stream uses a few of the slots,
    // so a state costs tens of bytes, not kilobytes.
    void Save(std::string* out) const {
        PutInt(out, lengthSize);
        SaveTable(sps_, out);
        SaveTable(pps_, out);
    }
    void Restore(const std::string& saved, size_t* at) {
        lengthSize = GetInt(saved, at);
        if (lengthSize < 0 || lengthSize > 4) lengthSize = 0;
        RestoreTable(sps_, saved, at);
        RestoreTable(pps_, saved, at);
    }

private:
    template <typename Set, size_t kIds>
    void Take(Set (&table)[kIds], std::bitset<kIds>& inPacket, const uint64_t (&header)[kIds], uint32_t id,
              const Set& set) {
        if (!set.valid) return;
        if (!(table[id] == set)) {
            table[id] = set;
            ++version_;
        }
        inPacket.set(id);
        redefines_ |= header[id] != 0 && header[id] != set.bytes;
    }
    template <typename Set, size_t kIds>
    static void SaveTable(const Set (&table)[kIds], std::string* out) {
        for (int id = 0; id < int(kIds); ++id) {
            if (!table[id].valid) continue;
            PutInt(out, id);
            table[id].Pack(out);
        }
        PutInt(out, -1);
    }
    // The string is one Save wrote; ids are checked all the same.
    template <typename Set, size_t kIds>
    static void RestoreTable(Set (&table)[kIds], const std::string& saved, size_t* at) {
        for (Set& s : table) s = Set();
        for (int id = GetInt(saved, at); id >= 0 && id < int(kIds) && *at < saved.size(); id = GetInt(saved, at))
            table[id] = Set::Unpack(saved, at);
    }

    Sps sps_[kSpsIds];
    Pps pps_[kPpsIds];
    // The stream header's sets (their hashes; 0 none), and those of the
    // packet being read.
    uint64_t headerSps_[kSpsIds] = {};
    uint64_t headerPps_[kPpsIds] = {};
    std::bitset<kSpsIds> spsInPacket_;
    std::bitset<kPpsIds> ppsInPacket_;
    bool redefines_ = false;
    uint32_t version_ = 0;
};

// What the codec scanners share: Codec (H264Scanner, HevcScanner) reads its
// stream header's record (ReadHeaderSets) and each NAL unit of a packet
// (Nal, the first slice of a picture giving its traits), and may reset what
// it keeps of one packet as the next starts (PacketStarts); this walks the
// packets and keeps the parameter sets.
template <typename Codec, typename Sps, typename Pps, uint32_t kSpsIds, uint32_t kPpsIds>
class NalScanner {
public:
    // The stream header's parameter sets.
    void ReadExtradata(const uint8_t* extradata, int size) {
        self().ReadHeaderSets(extradata, size);
        sets_.MarkHeader();
    }
    PacketTraits Inspect(const uint8_t* data, size_t size) {
        PacketTraits t;
        bool haveSlice = false;
        self().PacketStarts();
        sets_.StartPacket();
        ForEachNal(data, size, sets_.lengthSize, [&](const uint8_t* nal, size_t n) { self().Nal(nal, n, t, haveSlice); });
        return t;
    }
    // Bumps whenever a parameter set changes.
    uint32_t Version() const { return sets_.Version(); }
    // A packet redefined a parameter set of the stream header: a decoder
    // that has seen it no longer decodes from the start as a new one does.
    bool Redefines() const { return sets_.Redefines(); }
    // Appends the valid sets (and the NAL length size) to `out`; Restore
    // reads them back from `at`, dropping every set not in them.
    void Save(std::string* out) const { sets_.Save(out); }
    void Restore(const std::string& in, size_t* at) { sets_.Restore(in, at); }

protected:
    void PacketStarts() {}
    ParameterSets<Sps, Pps, kSpsIds, kPpsIds> sets_;

private:
    Codec& self() { return static_cast<Codec&>(*this); }
};

}  // namespace imtk
