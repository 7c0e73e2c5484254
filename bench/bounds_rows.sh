#!/bin/bash
# The bounded-work rows of the benchmark table: memory, bytes read and CPU
# that crafted or long files cost the reader, each against a baseline
# measured in the same run. Run by run_benchmarks.sh after the rest, or alone:
#
#   bench/bounds_rows.sh BUILD_DIR
#   BENCH_ONLY=bounds bench/run_benchmarks.sh BUILD_DIR   (the same)
#
# Inputs go to BUILD_DIR/bench-data/bounds (made once per set of sizes, by
# tests/fixtures/bounds_fixtures.py and the ffmpeg tool):
#   param-switch file of ENTRIES key chunks alternating two payloads whose PPS
#     differ in one flag, and the same with 1,000 entries: heap held by the
#     open file per entry (framora-open-probe), the difference of the two over
#     the difference in entries, so fixed allocations drop out.
#   overlap file of OVERLAP key entries alternating a CHUNK-byte chunk and 2
#     bytes into it: bytes read at open against its size + 16 MiB.
#   one group of DAMAGED frames (64x64, B-frames) with every 10th chunk
#     garbled against the same undamaged: CPU of reading every frame.
#   one group of LONG frames (16x16) against `ffmpeg -vf format=rgb24 -f null`
#     of it, and against one group of LONG_BASE frames: CPU of every frame.
# Environment (defaults in brackets): BOUNDS_ENTRIES [1000000], BOUNDS_OVERLAP
# [100000], BOUNDS_CHUNK [8388608], BOUNDS_DAMAGED [2000], BOUNDS_LONG
# [400000], BOUNDS_LONG_BASE [100000], BOUNDS_RUNS timed runs per side [3],
# BOUNDS_TIMEOUT seconds before one probe run counts as missed [1800].
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
gen=$here/../tests/fixtures/bounds_fixtures.py
data=$build/bench-data/bounds
entries=${BOUNDS_ENTRIES:-1000000}
overlap_n=${BOUNDS_OVERLAP:-100000}
chunk=${BOUNDS_CHUNK:-8388608}
damaged_n=${BOUNDS_DAMAGED:-2000}
long_n=${BOUNDS_LONG:-400000}
long_base=${BOUNDS_LONG_BASE:-100000}
runs=${BOUNDS_RUNS:-3}
limit=${BOUNDS_TIMEOUT:-1800}

for bin in framora-open-probe framora-read-all-probe; do
    [ -x "$build/$bin" ] || { echo "$build/$bin is missing: build with -DFRAMORA_BENCH=ON" >&2; exit 1; }
done
mkdir -p "$data"

# Each input is named by its sizes, so other sizes make other files and a
# set once made is kept.
input() {  # input FILE COMMAND... : runs COMMAND (which writes FILE) unless FILE exists
    local file=$1
    shift
    if [ ! -s "$file" ]; then
        echo "making $file" >&2
        local start=$SECONDS
        "$@"
        echo "  $((SECONDS - start)) s" >&2
    fi
}
intra=$data/intra_16x16.avi
switch_small=$data/param_switch_chunks_1000.avi
switch_big=$data/param_switch_chunks_$entries.avi
overlap=$data/overlap_${overlap_n}x$chunk.avi
group=$data/group_$damaged_n.avi
group_damaged=$data/group_${damaged_n}_damaged.avi
long=$data/long_$long_n.avi
long_short=$data/long_$long_base.avi
input "$intra" python3 "$gen" h264 "$intra" 16x16 3 intra
input "$switch_small" python3 "$gen" param-switch "$intra" "$switch_small" 1000
input "$switch_big" python3 "$gen" param-switch "$intra" "$switch_big" "$entries"
input "$overlap" python3 "$gen" overlap "$overlap" "$overlap_n" "$chunk" all
input "$group" python3 "$gen" h264 "$group" 64x64 "$damaged_n" group-bframes
input "$group_damaged" python3 "$gen" garble-every "$group" "$group_damaged" 10
input "$long" python3 "$gen" h264 "$long" 16x16 "$long_n" group-fast
input "$long_short" python3 "$gen" h264 "$long_short" 16x16 "$long_base" group-fast

echo "running the bounded-work rows" >&2
python3 - "$build" "$here/timed_run.py" "$runs" "$limit" "$overlap_n $chunk $damaged_n $long_n $long_base" "$switch_small" "$switch_big" "$overlap" \
    "$group" "$group_damaged" "$long" "$long_short" <<'PY'
import os, subprocess, sys, time

build, timer, runs, limit = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
overlap_n, chunk, damaged_n, long_n, long_base = map(int, sys.argv[5].split())
switch_small, switch_big, overlap, group, damaged, long_, long_short = sys.argv[6:]
open_probe = os.path.join(build, "framora-open-probe")
read_all = os.path.join(build, "framora-read-all-probe")
MIB = 1 << 20


def rchar(pid):
    try:
        with open("/proc/%d/io" % pid) as f:
            for line in f:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def probe_open(path):
    """frames, bytes read at open, file size, heap held; on time out the
    bytes read so far, as a floor, and None for the rest."""
    proc = subprocess.Popen([open_probe, path], stdout=subprocess.PIPE, text=True)
    start = time.monotonic()
    seen = 0
    while proc.poll() is None:
        seen = max(seen, rchar(proc.pid))
        if time.monotonic() - start > limit:
            proc.kill()
            proc.wait()
            return None, seen, os.path.getsize(path), None
        time.sleep(0.2)
    out = proc.stdout.read()
    if proc.returncode != 0:
        sys.exit("framora-open-probe failed on " + path)
    frames, read, size, heap = map(int, out.split())
    return frames, read, size, heap


def timed(cmd):
    """wall and CPU seconds of cmd, and its standard output; None on time out."""
    out = os.path.join(os.path.dirname(damaged), "probe.stdout")
    try:
        res = subprocess.run(["python3", timer, out] + cmd, capture_output=True, text=True, timeout=limit)
    except subprocess.TimeoutExpired:
        return None
    if res.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), res.stderr))
    wall, cpu = (int(v) / 1e9 for v in res.stdout.split())
    with open(out) as f:
        return wall, cpu, f.read().split()


def best_pair(ours, base):
    """Best CPU time of each side over runs alternating which goes first."""
    a, b, info = [], [], None
    for i in range(runs):
        order = (ours, base) if i % 2 == 0 else (base, ours)
        got = {}
        for cmd in order:
            r = timed(cmd)
            if r is None:
                return None, None, "timed out after %.0f s" % limit
            got[id(cmd)] = r
        a.append(got[id(ours)][1])
        b.append(got[id(base)][1])
        info = got[id(ours)][2]
    return min(a), min(b), info


rows = []

small = probe_open(switch_small)
big = probe_open(switch_big)
if big[3] is None:
    rows.append(("heap held per index entry, open file of alternating PPS", "timed out", "-", "-", "<= 64 B",
                 "MISSED"))
else:
    per = (big[3] - small[3]) / (big[0] - small[0])
    rows.append(("heap held per index entry, open %d-entry file of alternating PPS (baseline: %d-entry file)"
                 % (big[0], small[0]), "%.1f MB" % (big[3] / 1e6), "%.1f MB" % (small[3] / 1e6),
                 "%.1f B/entry" % per, "<= 64 B", "ok" if per <= 64 else "MISSED"))

frames, read, size, _ = probe_open(overlap)
ratio = read / (size + 16 * MIB)
rows.append(("bytes read at open, %d key entries over one %.0f MiB chunk and 2 bytes into it "
             "(baseline: file size + 16 MiB)%s" % (overlap_n, chunk / MIB,
                                                   "" if frames is not None else "; timed out: read so far"),
             "%.1f MB" % (read / 1e6), "%.1f MB" % ((size + 16 * MIB) / 1e6),
             ("%.2f" if frames is not None else ">= %.2f") % ratio, "<= 1.00", "ok" if frames is not None and ratio <= 1 else "MISSED"))


def cpu_row(what, ours, base, target):
    a, b, info = best_pair(ours, base)
    if a is None:
        rows.append((what, info, "-", "-", "<= %.2f" % target, "MISSED"))
        return
    detail = " [%s frames, %s chunks fed, %s without picture]" % tuple(info)
    rows.append((what + detail, "%.2f s" % a, "%.2f s" % b, "%.2f" % (a / b), "<= %.2f" % target,
                 "ok" if a / b <= target else "MISSED"))


cpu_row("every frame of one %s-frame group, every 10th chunk damaged (baseline: undamaged), CPU"
        % damaged_n, [read_all, damaged], [read_all, group], 2.0)
ffmpeg = ["ffmpeg", "-nostdin", "-loglevel", "error", "-i", long_, "-vf", "format=rgb24", "-f", "null", "-"]
cpu_row("every frame of one %s-frame 16x16 group (baseline: ffmpeg -vf format=rgb24 -f null), CPU"
        % long_n, [read_all, long_], ffmpeg, 1.2)
cpu_row("the same against one %d-frame group (growth), CPU" % long_base, [read_all, long_], [read_all, long_short], 4.4)

header = ("bounded work", "Framora", "baseline", "ratio", "target", "")
table = [header] + rows
widths = [max(len(str(r[i])) for r in table) for i in range(len(header))]
line = lambda r: "| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |"  # noqa: E731
print()
print("Bounded work on crafted and long files: CPU rows best of %d runs per side, alternating" % runs)
print(line(header))
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for r in rows:
    print(line(r))
PY
