#!/bin/bash
# The frame tools' rows of the benchmark table, each against a baseline
# measured in the same run, runs alternating so a background burst does not
# land on one side only.
#
#   bench/tool_rows.sh BUILD_DIR H264_FILE DATA_DIR
#
# Writes DATA_DIR/tool_rows.json (read by run_benchmarks.sh's table):
#   export of every frame as BMP   vs ffmpeg -i X -f image2 OUT/frame_%06d.bmp
#   the same as PNG                vs ffmpeg -i X OUT/frame_%06d.png
#   every frame listed backwards   vs the same list forwards
#   framora-stats of every frame   vs ffmpeg -i X -vf format=rgb24 -f null -
#   peak RSS of a whole export of a 10-minute file (the 10 s file 60 times
#   over, copied) vs the 10 s file; files are deleted as they appear, so the
#   41 GB never reach the disk.
# Environment: TOOL_RUNS (timed runs per side, default 3).
set -euo pipefail

# Absolute: the commands run inside their output folders.
build=$(cd "$1" && pwd)
h264=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
data=$(cd "$3" && pwd)
runs=${TOOL_RUNS:-3}
export_bin=$build/framora-export
stats_bin=$build/framora-stats
out=$data/tool-out
rows=$data/tool_rows.json

for bin in "$export_bin" "$stats_bin"; do
    [ -x "$bin" ] || { echo "$bin is missing" >&2; exit 1; }
done

long=$data/h264_720p_10min.avi
if [ ! -s "$long" ] || [ "$long" -ot "$h264" ]; then
    echo "making $long" >&2
    list=$data/concat.txt
    for ((i = 0; i < 60; i++)); do echo "file '$h264'"; done >"$list"
    ffmpeg -nostdin -y -loglevel error -f concat -safe 0 -i "$list" -c copy "$long.tmp.avi"
    mv "$long.tmp.avi" "$long"
    rm -f "$list"
fi

count=$("$stats_bin" "$h264" | tail -n +2 | wc -l)
forward=$(seq 0 $((count - 1)))
backward=$(seq $((count - 1)) -1 0)

# Each command runs inside $out/<side>. Both sides' folders are emptied and
# the page cache written back (sync) outside the timing, so every run starts
# from the same state: a run that followed the other side's 700 MB of files
# took up to twice as long here, whichever program it was.
timer=$(cd "$(dirname "$0")" && pwd)/timed_run.py
run_in() {  # run_in SIDE COMMAND... ; prints "wall_ns cpu_ns"
    local side=$1
    shift
    rm -rf "${out:?}/ours" "${out:?}/base"
    mkdir -p "$out/$side"
    sync
    (cd "$out/$side" && python3 "$timer" "$out/$side.stdout" "$@") 2>"$out/$side.err" ||
        { echo "failed: $*" >&2; cat "$out/$side.err" >&2; exit 1; }
    # The next run removes them: the files written are counted now.
    find "$out/$side" -type f | wc -l >"$out/$side.files"
}

# pair NAME "OURS..." "BASE..." : appends "NAME ours_wall ours_cpu base_wall
# base_cpu" per run.
times=$data/tool_times.txt
: >"$times"
pair() {
    local name=$1 ours=$2 base=$3 i a b
    echo "timing $name" >&2
    for ((i = 0; i < runs; i++)); do
        if ((i % 2 == 0)); then
            a=$(eval "run_in ours $ours")
            b=$(eval "run_in base $base")
        else
            b=$(eval "run_in base $base")
            a=$(eval "run_in ours $ours")
        fi
        echo "$name $a $b" >>"$times"
    done
}

pair bmp '"$export_bin" "$h264" .' 'ffmpeg -nostdin -loglevel error -i "$h264" -f image2 frame_%06d.bmp'
nbmp=$(cat "$out/ours.files")
pair png '"$export_bin" --format png "$h264" .' 'ffmpeg -nostdin -loglevel error -i "$h264" frame_%06d.png'
npng=$(cat "$out/ours.files")
# shellcheck disable=SC2086
pair reverse '"$export_bin" "$h264" . $backward' '"$export_bin" "$h264" . $forward'
pair stats '"$stats_bin" "$h264"' 'ffmpeg -nostdin -loglevel error -i "$h264" -vf format=rgb24 -f null -'
rm -rf "${out:?}"

# Peak resident memory (kB) of a whole export, deleting the files it writes.
peak_rss() {  # peak_rss VIDEO
    python3 - "$export_bin" "$1" "$out/rss" <<'PY'
import os, resource, shutil, subprocess, sys, time
tool, video, folder = sys.argv[1:]
shutil.rmtree(folder, ignore_errors=True)
os.makedirs(folder)
proc = subprocess.Popen([tool, video, folder], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
written = 0
def sweep():
    global written
    for name in os.listdir(folder):
        if name.endswith(".bmp"):
            os.remove(os.path.join(folder, name))
            written += 1
while proc.poll() is None:
    sweep()
    time.sleep(0.05)
sweep()
if proc.returncode != 0:
    sys.exit("export failed: " + proc.stderr.read().decode())
shutil.rmtree(folder)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, written)
PY
}
echo "measuring peak memory of whole exports" >&2
read -r rss_short n_short < <(peak_rss "$h264")
read -r rss_long n_long < <(peak_rss "$long")
rm -rf "${out:?}"

python3 - "$times" "$rows" "$nbmp" "$npng" "$count" "$rss_short" "$n_short" "$rss_long" "$n_long" <<'PY'
import json, sys
times, rows_path, nbmp, npng, count, rss_short, n_short, rss_long, n_long = sys.argv[1:]
runs = {}
with open(times) as f:
    for line in f:
        name, *values = line.split()
        r = runs.setdefault(name, dict(ours=[], ours_cpu=[], base=[], base_cpu=[]))
        for key, v in zip(("ours", "ours_cpu", "base", "base_cpu"), values):
            r[key].append(int(v) / 1e9)
rows = [
    ("framora-export, every frame of the H.264 file as BMP (%s files)" % nbmp, "bmp", 0.75,
     "1 writer; ffmpeg tool's own (auto)"),
    ("framora-export --format png, every frame (%s files; baseline ffmpeg PNG)" % npng, "png", 1.0,
     "a writer per core; ffmpeg tool's own (auto)"),
    ("framora-export, all %s frames listed backwards (baseline: forwards)" % count, "reverse", 1.2,
     "both: framora-export"),
    ("framora-stats, every frame (baseline ffmpeg -vf format=rgb24 -f null)", "stats", 0.9,
     "reader's; ffmpeg tool's own (auto)"),
]
out = [dict(what=w, kind="time", target=t, threads=th, **runs[k]) for w, k, t, th in rows]
out.append(dict(what="framora-export peak RSS, whole 10-minute 720p H.264 file (%s frames; baseline "
                     "its first 10 s, %s frames)" % (n_long, n_short),
                kind="rss", ours=[int(rss_long)], base=[int(rss_short)], target=1.2, threads="-"))
with open(rows_path, "w") as f:
    json.dump(out, f, indent=1)
PY
