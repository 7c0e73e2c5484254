#!/usr/bin/python3
"""Seeds for the AVI fuzzer made from the test fixtures.

    make_seeds.py shrink IN OUT MAX_LEN   headers and the leading movi chunks
                                          that fit in MAX_LEN bytes, idx1
                                          rebuilt for them, JUNK dropped
    make_seeds.py odml IN OUT [noidx1]    the same file with an OpenDML index:
                                          'indx' in the video strl, one 'ix00'
                                          chunk in movi, odml/dmlh in hdrl
    make_seeds.py blockgroups IN OUT      a Matroska file with each SimpleBlock
                                          made a BlockGroup (a Block, and a
                                          ReferenceBlock unless a key frame)
    make_seeds.py edits IN OUT_PREFIX     MP4 files whose video track's edit
                                          list repeats the track, lists
                                          several distinct spans, or mixes
                                          empty edits between them

The fuzzer cuts longer inputs at its max_len, which loses the idx1 at the
end of the file; and no fixture has an OpenDML index for the mutator to edit.
FFmpeg writes Matroska video as SimpleBlocks only.
"""
import os
import struct
import sys


def parse(d, start, end):
    """[(id, list type or None, payload or children)] of d[start:end]."""
    out = []
    pos = start
    while pos + 8 <= end:
        ckid = d[pos:pos + 4]
        size = struct.unpack_from("<I", d, pos + 4)[0]
        stop = min(end, pos + 8 + size)
        if ckid in (b"RIFF", b"LIST") and stop - pos >= 12:
            out.append([ckid, d[pos + 8:pos + 12], parse(d, pos + 12, stop)])
        else:
            out.append([ckid, None, d[pos + 8:stop]])
        pos += 8 + size + (size & 1)
    return out


def write(nodes):
    out = b""
    for ckid, kind, body in nodes:
        payload = kind + write(body) if kind is not None else body
        out += ckid + struct.pack("<I", len(payload)) + payload + b"\0" * (len(payload) & 1)
    return out


def size_of(node):
    return len(write([node]))


def drop_junk(nodes):
    return [[c, k, drop_junk(b) if k is not None else b] for c, k, b in nodes if c != b"JUNK"]


def find(nodes, kind):
    for n in nodes:
        if n[1] == kind:
            return n
    return None


def idx1_for(chunks, old):
    """Entries for the leaf chunks of movi, flags from the old index in order."""
    flags = [struct.unpack_from("<I", old, i + 4)[0] for i in range(0, len(old) - 15, 16)]
    out = b""
    offset = 4
    for i, (ckid, _, body) in enumerate(chunks):
        f = flags[i] if i < len(flags) else (0x10 if i == 0 else 0)
        out += ckid + struct.pack("<III", f, offset, len(body))
        offset += size_of([ckid, None, body])
    return out


def load(path):
    with open(path, "rb") as f:
        data = f.read()
    top = parse(data, 0, len(data))
    if not top or top[0][0] != b"RIFF" or find(top[0][2], b"movi") is None:
        raise SystemExit(f"{path}: not an AVI with a movi list")
    return top[0]


def shrink(src, out, max_len):
    riff = load(src)
    nodes = drop_junk(riff[2])
    movi = find(nodes, b"movi")
    old_idx = next((b for c, k, b in nodes if c == b"idx1"), b"")
    chunks = [c for c in movi[2] if c[1] is None]
    base = size_of([b"RIFF", b"AVI ", [n for n in nodes if n is not movi and n[0] != b"idx1"]]) + 12
    kept, used = [], base
    for c in chunks:
        cost = size_of(c) + (16 if old_idx else 0)
        if kept and used + cost > max_len:
            break
        kept.append(c)
        used += cost
    movi[2] = kept
    body = [n for n in nodes if n[0] != b"idx1"]
    if old_idx:
        body.append([b"idx1", None, idx1_for(kept, old_idx)])
    with open(out, "wb") as f:
        f.write(write([[b"RIFF", b"AVI ", body]]))


def odml(src, out, keep_idx1):
    riff = load(src)
    nodes = drop_junk(riff[2])
    hdrl = find(nodes, b"hdrl")
    movi = find(nodes, b"movi")
    strl = find(hdrl[2], b"strl")
    data = [c for c in movi[2] if c[1] is None and c[0][2:] in (b"dc", b"db")]
    sid = data[0][0] if data else b"00dc"
    chunks = [c for c in data if c[0] == sid]
    old_idx = next((b for c, k, b in nodes if c == b"idx1"), b"")
    keys = [struct.unpack_from("<I", old_idx, i + 4)[0] & 0x10 for i in range(0, len(old_idx) - 15, 16)]
    # Placeholders first, so every size is final; then the offsets.
    indx = [b"indx", None, b"\0" * (24 + 16)]
    strl[2].append(indx)
    hdrl[2].append([b"LIST", b"odml", [[b"dmlh", None, struct.pack("<I", len(chunks)) + b"\0" * 244]]])
    ix = [b"ix" + sid[:2], None, b"\0" * (24 + 8 * len(chunks))]
    movi[2].append(ix)
    body = [n for n in nodes if n[0] != b"idx1"]
    if keep_idx1 and old_idx:
        body.append([b"idx1", None, old_idx])
    layout = write([[b"RIFF", b"AVI ", body]])
    # Absolute positions: walk the written file.
    positions = {}

    def walk(d, start, end):
        pos = start
        while pos + 8 <= end:
            ckid = d[pos:pos + 4]
            size = struct.unpack_from("<I", d, pos + 4)[0]
            positions.setdefault(ckid, []).append(pos)
            if ckid in (b"RIFF", b"LIST"):
                walk(d, pos + 12, pos + 8 + size)
            pos += 8 + size + (size & 1)

    walk(layout, 0, len(layout))
    data_pos = [p for p in positions.get(sid, [])]
    ix_pos = positions[ix[0]][0]
    entries = b""
    for i, p in enumerate(data_pos):
        size = struct.unpack_from("<I", layout, p + 4)[0]
        delta = 0 if (keys[i] if i < len(keys) else i == 0) else 0x80000000
        entries += struct.pack("<II", p + 8, size | delta)
    ix[2] = struct.pack("<HBBI4sQI", 2, 0, 1, len(data_pos), sid, 0, 0) + entries
    indx[2] = struct.pack("<HBBI4s3I", 4, 0, 0, 1, sid, 0, 0, 0) + struct.pack(
        "<QII", ix_pos, 8 + len(ix[2]), len(data_pos))
    with open(out, "wb") as f:
        f.write(write([[b"RIFF", b"AVI ", body]]))


# Matroska: the elements walked into, and those that end an unknown-size
# Cluster.
EBML_MASTERS = {0x18538067, 0x1F43B675}
EBML_LEVEL1 = {0x1F43B675, 0x1C53BB6B, 0x1254C367, 0x1549A966, 0x1654AE6B, 0x114D9B74, 0x1043A770, 0x1941A469}


def vint(d, pos):
    """(value with the marker removed, length, unknown) of the vint at pos."""
    first = d[pos]
    n = next(i for i in range(1, 9) if first & (0x80 >> (i - 1)))
    value = first & (0xFF >> n)
    for b in d[pos + 1:pos + n]:
        value = value << 8 | b
    return value, n, value == (1 << (7 * n)) - 1


def ebml_parse(d, start, end, stop_at_level1=False):
    """[(id bytes, unknown size, payload or children, is master)], bytes used."""
    out = []
    pos = start
    while pos < end:
        _, idlen, _ = vint(d, pos)
        ident = int.from_bytes(d[pos:pos + idlen], "big")
        if stop_at_level1 and ident in EBML_LEVEL1:
            break
        size, sizelen, unknown = vint(d, pos + idlen)
        body = pos + idlen + sizelen
        if ident in EBML_MASTERS:
            if unknown:
                kids, used = ebml_parse(d, body, end, ident != 0x18538067)
            else:
                kids, used = ebml_parse(d, body, body + size)[0], size
            out.append((d[pos:pos + idlen], unknown, kids, True))
            pos = body + used
        else:
            stop = end if unknown else min(end, body + size)
            out.append((d[pos:pos + idlen], unknown, d[body:stop], False))
            pos = stop
    return out, pos - start


def ebml_size(n, unknown):
    if unknown:
        return b"\x01\xff\xff\xff\xff\xff\xff\xff"
    length = next(i for i in range(1, 9) if n < (1 << (7 * i)) - 1)
    return ((1 << (7 * length)) | n).to_bytes(length, "big")


def ebml_write(nodes):
    out = b""
    for ident, unknown, body, master in nodes:
        payload = ebml_write(body) if master else body
        out += ident + ebml_size(len(payload), unknown) + payload
    return out


def blockgroups(src, out):
    with open(src, "rb") as f:
        d = f.read()
    top, _ = ebml_parse(d, 0, len(d))

    def convert(nodes):
        res = []
        for ident, unknown, body, master in nodes:
            if master:
                res.append((ident, unknown, convert(body), True))
            elif ident == b"\xa3":
                _, tl, _ = vint(body, 0)
                flags = body[tl + 2]
                block = body[:tl + 2] + bytes([flags & 0x0E]) + body[tl + 3:]
                kids = [(b"\xa1", False, block, False)]
                if not flags & 0x80:
                    kids.append((b"\xfb", False, b"\xff", False))  # the block before
                res.append((b"\xa0", False, ebml_write(kids), False))
            else:
                res.append((ident, unknown, body, master))
        return res

    with open(out, "wb") as f:
        f.write(ebml_write(convert(top)))


def resync(src, out_prefix):
    """Damage a Matroska file's Clusters three ways (the walk must find the
    next Cluster again): one claims part of the next, one claims past the
    Segment's end, junk lies between two."""
    with open(src, "rb") as f:
        d = f.read()
    at = [i for i in range(len(d) - 3) if d[i:i + 4] == bytes.fromhex("1F43B675")]
    seg = d.index(bytes.fromhex("18538067")) + 4
    seg_size, seg_len, _ = vint(d, seg)
    seg_end = seg + seg_len + seg_size

    def with_size(data, pos, size):
        _, n, _ = vint(data, pos + 4)
        assert size < (1 << (7 * n)) - 1
        return data[:pos + 4] + ((1 << (7 * n)) | size).to_bytes(n, "big") + data[pos + 4 + n:]

    variants = {
        "overlap": with_size(d, at[1], at[2] - at[1] + 20),
        "past_segment": with_size(d, at[-2], seg_end - at[-2] + 100),
    }
    junk = bytes([0, 0, 0, 0x42, 0x86, 0x81, 0, 0xFF, 0x1F, 0x43])
    grown = ((1 << (7 * seg_len)) | (seg_size + len(junk))).to_bytes(seg_len, "big")
    variants["junk"] = d[:seg] + grown + d[seg + seg_len:at[2]] + junk + d[at[2]:]
    for name, data in variants.items():
        with open(out_prefix + "_" + name + ".webm", "wb") as f:
            f.write(data)


def edits(src, out_prefix):
    """Edit lists the ffmpeg tool does not write, from an MP4 with its moov
    last: the shapes that once multiplied the demuxer's index."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
    import iso_edit_writer as iso
    with open(src, "rb") as f:
        data = f.read()
    movie, track, samples = iso.timescales(data)
    # The track's duration in each timescale, at 25 frames a second.
    whole, step = samples * movie // 25, track // 25
    shapes = {
        "repeat": [(whole, 0)] * 40,
        "spans": [(movie // 25 * 2, step * k) for k in range(0, samples, 3)],
        "gaps": [(movie // 10, -1), (whole // 2, step * 2), (movie // 10, -1), (whole, 0)],
    }
    for name, rows in shapes.items():
        with open("%s_%s.mp4" % (out_prefix, name), "wb") as f:
            f.write(iso.with_edits(data, rows))


def main(argv):
    if len(argv) >= 4 and argv[0] == "shrink":
        shrink(argv[1], argv[2], int(argv[3]))
    elif len(argv) in (3, 4) and argv[0] == "odml":
        odml(argv[1], argv[2], len(argv) == 3)
    elif len(argv) == 3 and argv[0] == "blockgroups":
        blockgroups(argv[1], argv[2])
    elif len(argv) == 3 and argv[0] == "edits":
        edits(argv[1], argv[2])
    elif len(argv) == 3 and argv[0] == "resync":
        resync(argv[1], argv[2])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
