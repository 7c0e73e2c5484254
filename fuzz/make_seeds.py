#!/usr/bin/python3
"""Seeds for the AVI fuzzer made from the test fixtures.

    make_seeds.py shrink IN OUT MAX_LEN   headers and the leading movi chunks
                                          that fit in MAX_LEN bytes, idx1
                                          rebuilt for them, JUNK dropped
    make_seeds.py odml IN OUT [noidx1]    the same file with an OpenDML index:
                                          'indx' in the video strl, one 'ix00'
                                          chunk in movi, odml/dmlh in hdrl

The fuzzer cuts longer inputs at its max_len, which loses the idx1 at the
end of the file; and no fixture has an OpenDML index for the mutator to edit.
"""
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


def main(argv):
    if len(argv) >= 4 and argv[0] == "shrink":
        shrink(argv[1], argv[2], int(argv[3]))
    elif len(argv) in (3, 4) and argv[0] == "odml":
        odml(argv[1], argv[2], len(argv) == 3)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
