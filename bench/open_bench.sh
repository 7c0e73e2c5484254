#!/bin/bash
# Rows of the benchmark table for opening long files: open + frame 0 of
# 1280x720 H.264 AVI files of 10 and 60 minutes against the ffmpeg tool
# decoding their first frame, whole processes, warm cache (best of RUNS);
# one cold-cache run each when run as root; bytes read at open and heap per
# frame held by the open file.
#
#   bench/open_bench.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
data=$build/bench-data
runs=${OPEN_RUNS:-5}
mkdir -p "$data"
probe=$build/framora-open-probe
export_tool=$build/framora-export
for bin in "$probe" "$export_tool"; do
    [ -x "$bin" ] || { echo "$bin is missing: build with -DFRAMORA_BENCH=ON" >&2; exit 1; }
done

ten=$data/open_h264_720p_10min.avi
sixty=$data/open_h264_720p_60min.avi
if [ ! -s "$ten" ]; then
    echo "making $ten (a few minutes)" >&2
    ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=25:duration=600 \
        -c:v libx264 -preset ultrafast -g 250 -bf 3 -pix_fmt yuv420p "$ten.tmp.avi"
    mv "$ten.tmp.avi" "$ten"
fi
if [ ! -s "$sixty" ]; then
    echo "making $sixty: six copies of the 10-minute file" >&2
    list=$data/open_concat.txt
    for _ in 1 2 3 4 5 6; do echo "file '$ten'"; done >"$list"
    ffmpeg -nostdin -y -loglevel error -f concat -safe 0 -i "$list" -c copy "$sixty.tmp.avi"
    mv "$sixty.tmp.avi" "$sixty"
fi

python3 - "$probe" "$export_tool" "$ten" "$sixty" "$runs" "$data" <<'PY'
import os, shutil, subprocess, sys, time
probe, tool, ten, sixty, runs, data = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6]
out = os.path.join(data, "open-out")

def timed(cmd):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t

def ours(f):
    shutil.rmtree(out, ignore_errors=True)
    return timed([tool, f, out, "0"])

def theirs(f):
    return timed(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", f, "-frames:v", "1", "-f", "null", "-"])

def best(fn, f):
    return min(fn(f) for _ in range(runs))

def cold(fn, f):
    try:
        subprocess.run(["sync"], check=True)
        with open("/proc/sys/vm/drop_caches", "w") as d:
            d.write("3\n")
    except OSError:
        return None
    return fn(f)

rows = []
warm = {}
for name, f in (("10 min", ten), ("60 min", sixty)):
    ours(f); theirs(f)  # page cache
    a, b = best(ours, f), best(theirs, f)
    warm[name] = a
    frames, read, size, heap = map(int, subprocess.run([probe, f], capture_output=True, text=True, check=True).stdout.split())
    ca, cb = cold(ours, f), cold(theirs, f)
    coldtxt = f"cold {ca:.3f} s vs {cb:.3f} s" if ca is not None else "cold: needs root"
    rows.append((f"open + frame 0, 720p H.264 {name}", f"{a:.3f} s", f"ffmpeg first frame {b:.3f} s", a / b, "<= 1.0", coldtxt))
    rows.append((f"  bytes read at open, {name}", f"{read} B", f"file {size} B", read / size, "<= 0.01",
                 f"{100 * read / size:.3f} % of the file, {frames} frames"))
    warm[name + " heap"] = (frames, heap)
# Heap a frame: what the 60-minute file holds beyond the 10-minute one, so
# the decoder's fixed allocations drop out.
(f10, h10), (f60, h60) = warm["10 min heap"], warm["60 min heap"]
per = (h60 - h10) / max(1, f60 - f10)
rows.append(("heap of the open file a frame (60 min - 10 min)", f"{per:.1f} B", "64 B", per / 64, "<= 1.0", f"{h60} B in all"))
rows.append(("open + frame 0: 60 min against 10 min", f"{warm['60 min']:.3f} s", f"{warm['10 min']:.3f} s",
             warm["60 min"] / warm["10 min"], "<= 1.5", ""))
w = max(len(r[0]) for r in rows)
print(f"{'what':<{w}}  {'framora':>12}  {'baseline':<28}  {'ratio':>7}  target")
for what, a, b, ratio, target, note in rows:
    print(f"{what:<{w}}  {a:>12}  {b:<28}  {ratio:7.3f}  {target:<7} {note}")
PY
