#!/bin/bash
# Makes the benchmark inputs, runs every benchmark and prints one table: each
# Framora figure beside its baseline measured in the same run.
#
#   bench/run_benchmarks.sh BUILD_DIR
#
# Inputs go to BUILD_DIR/bench-data (made once, with the ffmpeg tool):
# 10 s of 1280x720 at 25 fps as H.264 (key frame every 50 frames, B-frames)
# and as MJPEG (bench/tool_rows.sh adds a 10-minute copy of the H.264 one;
# bench/container_rows.sh makes its own MP4 and MKV files).
# Environment: REPS (repetitions per benchmark, default 7), TOOL_RUNS (timed
# runs per side of the frame tools' rows, default 3), BENCH_ONLY=bounds (only
# the bounded-work rows of bench/bounds_rows.sh, with their own settings) or
# BENCH_ONLY=containers (only the MP4 and Matroska rows, printed on their own).
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
data=$build/bench-data
reps=${REPS:-7}
if [ "${BENCH_ONLY:-}" = bounds ]; then
    exec bash "$(dirname "$0")/bounds_rows.sh" "$build"
elif [ "${BENCH_ONLY:-}" = containers ]; then
    exec bash "$(dirname "$0")/container_rows.sh" "$build"
elif [ -n "${BENCH_ONLY:-}" ]; then
    echo "BENCH_ONLY=$BENCH_ONLY: only 'bounds' or 'containers' can run alone" >&2
    exit 2
fi
tool_runs=${TOOL_RUNS:-3}

for bin in framora-bench-video framora-bench-image framora-rss-probe; do
    if [ ! -x "$build/$bin" ]; then
        echo "$build/$bin is missing: build with -DFRAMORA_BENCH=ON" >&2
        exit 1
    fi
done
command -v ffmpeg >/dev/null || { echo "the ffmpeg command-line tool is needed" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is needed for the table" >&2; exit 1; }
mkdir -p "$data"

# Moving test pattern with a little temporal grain, so that inter frames
# carry real residuals (about 3 Mbit/s) instead of near-empty blocks.
source_args=(-f lavfi -i "testsrc2=size=1280x720:rate=25:duration=10,noise=alls=4:allf=t")
h264=$data/h264_720p.avi
mjpeg=$data/mjpeg_720p.avi
# Inputs made with other settings are made again.
stamp="${source_args[*]} x264 medium crf23 g50 bf3; mjpeg q3"
if [ "$(cat "$data/inputs.txt" 2>/dev/null)" != "$stamp" ]; then
    rm -f "$h264" "$mjpeg"
    echo "$stamp" >"$data/inputs.txt"
fi
if [ ! -s "$h264" ]; then
    echo "making $h264" >&2
    ffmpeg -nostdin -y -loglevel error "${source_args[@]}" -c:v libx264 -preset medium -crf 23 \
        -g 50 -keyint_min 50 -sc_threshold 0 -bf 3 -pix_fmt yuv420p "$h264.tmp.avi"
    mv "$h264.tmp.avi" "$h264"
fi
if [ ! -s "$mjpeg" ]; then
    echo "making $mjpeg" >&2
    ffmpeg -nostdin -y -loglevel error "${source_args[@]}" -c:v mjpeg -q:v 3 -pix_fmt yuvj420p "$mjpeg.tmp.avi"
    mv "$mjpeg.tmp.avi" "$mjpeg"
fi

# Other processes busy on the CPU skew every figure; say who they were
# (share of a core over their lifetime) and what the load was.
busy() {
    ps -eo pid=,pcpu=,ni=,comm= --sort=-pcpu |
        awk '$2 > 10 && $4 != "ps" { printf "%s (pid %s, %s%%, nice %s), ", $4, $1, $2, $3 }'
    echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
}
busy_before=$(busy)

# Repetitions are interleaved at random, so a background burst does not land
# on one side of a comparison only.
bench_flags=(--benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true
    --benchmark_out_format=json)
echo "running video benchmarks (about a minute)" >&2
"$build/framora-bench-video" "$h264" "$mjpeg" "${bench_flags[@]}" \
    --benchmark_out="$data/video.json" >"$data/video.log" 2>&1 ||
    { cat "$data/video.log" >&2; exit 1; }
echo "running image benchmarks" >&2
"$build/framora-bench-image" "$data" "${bench_flags[@]}" \
    --benchmark_out="$data/image.json" >"$data/image.log" 2>&1 ||
    { cat "$data/image.log" >&2; exit 1; }
echo "sampling resident memory" >&2
"$build/framora-rss-probe" "$h264" 10 3 >"$data/rss.txt"

# The frame tools against the ffmpeg tool and against themselves.
rm -f "$data/tool_rows.json"
if [ -x "$build/framora-export" ] && [ -x "$build/framora-stats" ]; then
    TOOL_RUNS=$tool_runs bash "$(dirname "$0")/tool_rows.sh" "$build" "$h264" "$data"
fi
# MP4 and Matroska: opening an hour, whole exports, random frames against PyAV.
rm -f "$data/container_rows.json"
if [ -x "$build/framora-export" ] && [ -x "$build/framora-open-probe" ]; then
    echo "running the MP4 and Matroska rows (several minutes)" >&2
    TOOL_RUNS=$tool_runs bash "$(dirname "$0")/container_rows.sh" "$build" "$data" >"$data/container_rows.txt"
fi
busy_after=$(busy)

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
REPS=$reps BUSY_BEFORE=$busy_before BUSY_AFTER=$busy_after CPU=$cpu CORES=$(nproc) \
    python3 - "$data" <<'PY'
import json, os, statistics, sys

data = sys.argv[1]

def runs(name):
    """Seconds per repetition of each benchmark, by name."""
    with open(os.path.join(data, name)) as f:
        doc = json.load(f)
    out = {}
    for b in doc["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit("benchmark %s failed: %s" % (b["name"], b.get("error_message")))
        if b.get("run_type") != "iteration":
            continue
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        # Single-threaded CPU-bound rows are timed in CPU time, the rest in wall time.
        name = b["run_name"].replace("/process_time", "")
        clock = "real_time" if name.endswith("/real_time") else "cpu_time"
        entry = out.setdefault(name.replace("/real_time", ""), {"times": [], "cpu": [], "label": ""})
        entry["times"].append(b[clock] * scale)
        entry["cpu"].append(b["cpu_time"] * scale)
        entry["label"] = b.get("label", "") or entry["label"]
        entry["frames"] = b.get("frames", 0)
    return out

video = runs("video.json")
image = runs("image.json")
rows = []

# Background work only ever adds time: the best repetition of each side is
# the figure; the ratio of the medians is shown beside it.
def add(what, ours, base, target, threads, ours_cpu=None, base_cpu=None):
    cpu = statistics.median(ours_cpu) / statistics.median(base_cpu) if ours_cpu else None
    rows.append((what, min(ours), min(base), min(ours) / min(base),
                 statistics.median(ours) / statistics.median(base), cpu, target, threads))

def add_runs(what, ours, base, target, threads):
    add(what, ours["times"], base["times"], target, threads, ours["cpu"], base["cpu"])

for codec, label in (("h264", "H.264"), ("mjpeg", "MJPEG")):
    base = video["Bare/sequential/" + codec]
    add_runs("LoadFrame, every frame of 720p %s (%d frames, open included)" % (label, base["frames"]),
             video["LoadFrame/sequential/" + codec], base, 1.10, "both: " + base["label"])
base = video["Bare/random50/h264"]
add_runs("LoadFrame at 50 random indices, 720p H.264 (2 s key interval)",
         video["LoadFrame/random50/h264"], base, 1.25, "both: " + base["label"])
add_runs("HighlightDarkPixels, 1920x1080 (baseline memcpy; CPU time)",
         image["HighlightDarkPixels/1920x1080"], image["Memcpy/1920x1080"], 3.0, "1 thread")
add_runs("SaveBMP + LoadBMP, 4096x2160 (baseline fwrite + fread)",
         image["SaveLoadBMP/4096x2160"], image["FwriteFread/4096x2160"], 2.0, "1 thread")

tool_rows = []
if os.path.exists(os.path.join(data, "tool_rows.json")):
    with open(os.path.join(data, "tool_rows.json")) as f:
        tool_rows = json.load(f)
pending = not tool_rows
tool_runs = max((len(r["ours"]) for r in tool_rows if r["kind"] == "time"), default=0)
container_rows = []
if os.path.exists(os.path.join(data, "container_rows.json")):
    with open(os.path.join(data, "container_rows.json")) as f:
        container_rows = json.load(f)
for r in tool_rows + container_rows:
    if r["kind"] == "time":
        add(r["what"], r["ours"], r["base"], r["target"], r["threads"], r["ours_cpu"], r["base_cpu"])

def fmt_time(s):
    return "%.3f ms" % (s * 1e3) if s < 0.01 else "%.1f ms" % (s * 1e3)

print()
print("Framora benchmarks: %s, %s cores; best of %s repetitions (frame tools: %d runs)" % (
    os.environ["CPU"], os.environ["CORES"], os.environ["REPS"], tool_runs))
print("Other busy processes: before: %s; after: %s" % (os.environ["BUSY_BEFORE"], os.environ["BUSY_AFTER"]))
print()
header = ("what", "Framora", "baseline", "ratio", "of medians", "CPU ratio", "target", "", "threads")
table = [header]
for what, a, b, r, rm, cpu, target, threads in rows:
    table.append((what, fmt_time(a), fmt_time(b), "%.2f" % r, "%.2f" % rm, "%.2f" % cpu if cpu else "-",
                  "<= %.2f" % target, "ok" if r <= target else "MISSED", threads))
if pending:
    table.append(("framora-export and framora-stats rows", "pending", "-", "-", "-", "-", "-", "",
                  "build/framora-export or build/framora-stats not built yet"))
for r in tool_rows:
    if r["kind"] == "rss":
        ratio = r["ours"][0] / r["base"][0]
        table.append((r["what"], "%.1f MB" % (r["ours"][0] / 1024), "%.1f MB" % (r["base"][0] / 1024),
                      "%.2f" % ratio, "-", "-", "<= %.2f" % r["target"],
                      "ok" if ratio <= r["target"] else "MISSED", r["threads"]))
if not container_rows:
    table.append(("MP4 and Matroska rows", "pending", "-", "-", "-", "-", "-", "",
                  "build/framora-export or build/framora-open-probe not built yet"))
for r in container_rows:
    if r["kind"] == "bytes":
        ratio = r["ours"] / r["base"]
        table.append((r["what"], "%d B" % r["ours"], "file %d B" % r["base"], "%.4f" % ratio, "-", "-",
                      "<= %.2f" % r["target"], "ok" if ratio <= r["target"] else "MISSED", r["threads"]))

# Resident memory while stepping through the whole H.264 file, pass after
# pass as the viewer does when it wraps to frame 0.
stages, sizes, peaks = {}, {}, {}
with open(os.path.join(data, "rss.txt")) as f:
    for line in f:
        kind, *rest = line.split()
        if kind == "stage":
            stages[rest[0]] = int(rest[1])
        elif kind == "frame":
            pass_no, rss = int(rest[0]), int(rest[2])
            peaks[pass_no] = max(peaks.get(pass_no, 0), rss)
        elif kind == "size":
            sizes[rest[0]] = int(rest[1])
passes = sorted(peaks)
# Flat: the last pass peaks where the second did (the first one still
# fills the decoder's pool and the heap).
growth = peaks[passes[-1]] - peaks[passes[min(1, len(passes) - 1)]]
table.append(("VmRSS stepping through the 720p H.264 file, %d passes" % len(passes),
              "%.1f MB peak" % (max(peaks.values()) / 1024), "-",
              "%+d kB" % growth, "-", "-", "flat", "ok" if abs(growth) <= 512 else "GROWS",
              "%d decoder threads" % sizes["decoder_threads"]))

widths = [max(len(str(row[i])) for row in table) for i in range(len(header))]
def line(row):
    return "| " + " | ".join(str(c).ljust(w) for c, w in zip(row, widths)) + " |"
print(line(table[0]))
print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
for row in table[1:]:
    print(line(row))

# The reader keeps pictures of a MiB and more in whole 2 MiB huge-page slabs
# (imtk/picture_buffers.cpp).
picture = sizes["picture_bytes"]
slab = picture if picture < 2**20 else -(-picture // 2**21) * 2**21
pool_kb = sizes["pool_pictures"] * slab // 1024
print()
print("ratio = Framora / baseline, lower is better: best repetitions, wall time except the highlight "
      "row; 'of medians' the same for the medians; 'CPU ratio' the medians of the CPU time of all threads, "
      "which background load disturbs least. Memory: growth from pass to pass in the ratio column.")
print("Memory: %.1f MB at start (libraries); %+.1f MB once the file is opened and its packets scanned; "
      "%+.1f MB once the decoder runs and frame 0 is in the RGB buffer; peak per pass %s MB; "
      "growth from pass %d to pass %d: %+d kB." % (
          stages["start"] / 1024, (stages["scanned"] - stages["start"]) / 1024,
          (stages["opened"] - stages["start"]) / 1024,
          ", ".join("%.1f" % (peaks[p] / 1024) for p in passes), passes[min(1, len(passes) - 1)],
          passes[-1], growth))
print("  Made of: the RGB buffer %.1f MB; the decoder's picture pool %d pictures x %.2f MB, each in a "
      "%.1f MB slab = %.1f MB (references, reordering and one picture in flight per frame thread); %d "
      "frame-thread contexts and their heaps; the packet table about %d kB. Within a pass RSS climbs a "
      "few MB and drops at the wrap: a bare libavcodec loop with frame threads does the same." % (
          sizes["rgb_buffer"] / 2**20, sizes["pool_pictures"], picture / 2**20, slab / 2**20,
          pool_kb / 1024, sizes["decoder_threads"], sizes["packet_table"] // 1024))
PY

# Opening long files: its own inputs and rows (bench/open_bench.sh).
echo
bash "$(dirname "$0")/open_bench.sh" "$build"
# Crafted and long files: bounded memory, reads and decoding (bench/bounds_rows.sh).
bash "$(dirname "$0")/bounds_rows.sh" "$build"
