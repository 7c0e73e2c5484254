"""Rewrites the boxes of an MP4 the ffmpeg tool wrote (moov after mdat, the
tool's default): a new edit list for the video track, or the moov grown by
a free box, so that the tests can make the edit lists and moov sizes the
ffmpeg tool does not write. Only box sizes of the moov and its trak change;
the mdat stays where it was, so no chunk offset moves.
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
from iso_box_walk import iso_boxes  # noqa: E402


def boxes(data, start=0, end=None):
    """(type, start, header size, total size) of the boxes in data[start:end]."""
    return [(kind.decode("latin-1"), at, head, size) for kind, at, head, size in iso_boxes(data, start, end)]


def box(kind, payload):
    return struct.pack(">I4s", len(payload) + 8, kind.encode("latin-1")) + payload


def elst(edits):
    """A version 1 edit list: (duration in the movie's timescale, media time
    in the track's, -1 for an empty edit) a row, at rate 1."""
    rows = b"".join(struct.pack(">Qqhh", d, t, 1, 0) for d, t in edits)
    return box("edts", box("elst", struct.pack(">BxxxI", 1, len(edits)) + rows))


def _moov(data):
    top = boxes(data)
    moov = [b for b in top if b[0] == "moov"]
    assert len(moov) == 1 and moov[0] == top[-1], "the moov must be the last top-level box"
    return moov[0]


def _video_trak(data, moov):
    for kind, at, header, size in boxes(data, moov[1] + moov[2], moov[1] + moov[3]):
        if kind == "trak" and b"vide" in data[at:at + size]:
            return kind, at, header, size
    raise ValueError("no video trak")


def timescales(data):
    """(movie timescale, video track timescale, sample count)."""
    moov = _moov(data)
    movie = track = None
    for kind, at, header, size in boxes(data, moov[1] + moov[2], moov[1] + moov[3]):
        if kind == "mvhd":
            movie = struct.unpack(">I", data[at + header + 12:at + header + 16])[0]
    trak = _video_trak(data, moov)
    body = data[trak[1]:trak[1] + trak[3]]
    at = body.index(b"mdhd") + 4
    track = struct.unpack(">I", body[at + 12:at + 16])[0]
    at = body.index(b"stsz") + 4
    samples = struct.unpack(">I", body[at + 8:at + 12])[0]
    return movie, track, samples


def with_moov_payload(data, trak_payload, extra=b""):
    """The file with the video trak's payload replaced, and `extra` added at
    the end of the moov."""
    moov = _moov(data)
    trak = _video_trak(data, moov)
    new_trak = box("trak", trak_payload)
    moov_body = (data[moov[1] + moov[2]:trak[1]] + new_trak + data[trak[1] + trak[3]:moov[1] + moov[3]] + extra)
    return data[:moov[1]] + box("moov", moov_body)


def with_edits(data, edits):
    """The file with the video track's edit list replaced by `edits`."""
    moov = _moov(data)
    trak = _video_trak(data, moov)
    kids = boxes(data, trak[1] + trak[2], trak[1] + trak[3])
    payload = b""
    for kind, at, header, size in kids:
        if kind == "edts":
            continue
        payload += data[at:at + size]
        if kind == "tkhd" and edits:
            payload += elst(edits)
    return with_moov_payload(data, payload)


def with_free_in_moov(data, size):
    """The file with a free box of `size` bytes at the end of its moov."""
    moov = _moov(data)
    trak = _video_trak(data, moov)
    return with_moov_payload(data, data[trak[1] + trak[2]:trak[1] + trak[3]], box("free", bytes(size - 8)))


def _find(data, start, end, path):
    """The box at `path` (types, outermost first) inside data[start:end]."""
    for kind, at, header, size in boxes(data, start, end):
        if kind == path[0]:
            return (kind, at, header, size) if len(path) == 1 else _find(data, at + header, at + size, path[1:])
    raise ValueError("no " + "/".join(path))


def full_box(kind, payload):
    return box(kind, b"\0\0\0\0" + payload)


def with_shared_bytes(data, count):
    """The file with a video track of `count` samples that all point at the
    bytes of its first sample (one chunk each, every one a sync sample),
    512 ticks apart, and no edit list."""
    moov = _moov(data)
    trak = _video_trak(data, moov)
    t0, t1 = trak[1] + trak[2], trak[1] + trak[3]
    stbl = _find(data, t0, t1, ["mdia", "minf", "stbl"])
    s0, s1 = stbl[1] + stbl[2], stbl[1] + stbl[3]
    stsz = _find(data, s0, s1, ["stsz"])
    fixed, listed = struct.unpack(">II", data[stsz[1] + 12:stsz[1] + 20])
    size = fixed or struct.unpack(">I", data[stsz[1] + 20:stsz[1] + 24])[0]
    stco = _find(data, s0, s1, ["stco"])
    offset = struct.unpack(">I", data[stco[1] + 16:stco[1] + 20])[0]
    stsd = _find(data, s0, s1, ["stsd"])
    new_stbl = box("stbl", data[stsd[1]:stsd[1] + stsd[3]]
                   + full_box("stts", struct.pack(">III", 1, count, 512))
                   + full_box("stsc", struct.pack(">IIII", 1, 1, 1, 1))
                   + full_box("stsz", struct.pack(">II", size, count))
                   + full_box("stco", struct.pack(">I", count) + struct.pack(">I", offset) * count))
    # Rebuild the trak with the new stbl, without an edit list.
    def rebuilt(start, end, path):
        out = b""
        for kind, at, header, bsize in boxes(data, start, end):
            if kind == "edts":
                continue
            if path and kind == path[0]:
                inner = new_stbl if len(path) == 1 else box(kind, rebuilt(at + header, at + bsize, path[1:]))
                out += inner
            else:
                out += data[at:at + bsize]
        return out
    return with_moov_payload(data, rebuilt(t0, t1, ["mdia", "minf", "stbl"]))
