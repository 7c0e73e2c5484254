#!/bin/bash
# The MP4 and Matroska rows of the benchmark table, each against the ffmpeg
# tool or PyAV measured in the same run, runs alternating:
#   open + frame 0 of a 60-minute 720p H.264 MP4 and the same stream in MKV
#   bytes read at open of both, against their size
#   every frame of a 1-minute MP4 and MKV as BMP
#   50 random frames of the 1-minute files against PyAV's seek-and-decode
#   recipe, with the frames each side gets wrong
#
#   bench/container_rows.sh BUILD_DIR [DATA_DIR]
#
# Inputs are made once in DATA_DIR (default BUILD_DIR/bench-data): one minute
# of testsrc2 with light grain, libx264 veryfast, a key frame every 250
# frames, 3 B-frames, as MP4 and remuxed (-c copy) to MKV; the 60-minute
# files are that minute joined 60 times with -c copy, which takes seconds
# where encoding an hour would take most of one, and are checked to hold
# one stream of 90,000 evenly spaced frames.
# Writes DATA_DIR/container_rows.json (read by run_benchmarks.sh's table) and
# prints the rows. Environment: TOOL_RUNS (timed runs per side of the export
# rows, default 3), OPEN_RUNS (runs per side of the open rows, default 5),
# PYAV_PYTHON (an interpreter that imports av and PIL, default
# /usr/bin/python3: Debian's, with python3-av and python3-pil; it runs the
# PyAV baseline and the timing script).
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 BUILD_DIR [DATA_DIR]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
data=${2:-$build/bench-data}
mkdir -p "$data"
data=$(cd "$data" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
pyav=${PYAV_PYTHON:-/usr/bin/python3}

for bin in framora-export framora-open-probe; do
    [ -x "$build/$bin" ] || { echo "$build/$bin is missing: build with -DFRAMORA_BENCH=ON" >&2; exit 1; }
done
command -v ffmpeg >/dev/null || { echo "the ffmpeg command-line tool is needed" >&2; exit 1; }
"$pyav" -c 'import av, PIL' 2>/dev/null ||
    { echo "$pyav cannot import av and PIL: install python3-av python3-pil (tools/setup.sh deps)" >&2; exit 1; }

one=$data/cont_h264_720p_1min.mp4
hour=$data/cont_h264_720p_60min.mp4
# Inputs made with other settings are made again.
source_args=(-f lavfi -i "testsrc2=size=1280x720:rate=25:duration=60,noise=alls=2:allf=t")
stamp="${source_args[*]} x264 veryfast g250 bf3; mkv -c copy; 60 joined"
if [ "$(cat "$data/container_inputs.txt" 2>/dev/null)" != "$stamp" ]; then
    rm -f "$one" "${one%.mp4}.mkv" "$hour" "${hour%.mp4}.mkv"
    echo "$stamp" >"$data/container_inputs.txt"
fi
if [ ! -s "$one" ]; then
    echo "making $one" >&2
    ffmpeg -nostdin -y -loglevel error "${source_args[@]}" -c:v libx264 -preset veryfast \
        -g 250 -keyint_min 250 -sc_threshold 0 -bf 3 -pix_fmt yuv420p "$one.tmp.mp4"
    mv "$one.tmp.mp4" "$one"
fi
if [ ! -s "$hour" ]; then
    echo "making $hour: the 1-minute file 60 times over" >&2
    list=$data/container_concat.txt
    for ((i = 0; i < 60; i++)); do echo "file '$one'"; done >"$list"
    ffmpeg -nostdin -y -loglevel error -f concat -safe 0 -i "$list" -c copy "$hour.tmp.mp4"
    rm -f "$list"
    # One stream: decode times rising, presentation times 0, 1/25 s, ... to
    # the end with no gap or repeat at the joins.
    ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,dts_time -of csv=p=0 "$hour.tmp.mp4" |
        python3 -c '
import sys
pts, dts = [], []
for line in sys.stdin:
    p, d = line.strip().split(",")[:2]
    pts.append(float(p)); dts.append(float(d))
assert len(pts) == 90000, "%d packets" % len(pts)
assert all(a < b for a, b in zip(dts, dts[1:])), "decode times fall"
bad = [i for i, p in enumerate(sorted(pts)) if abs(p - i / 25) > 0.002]
assert not bad, "presentation time of frame %d is off" % bad[0]
' || { echo "$hour.tmp.mp4 is not one even stream" >&2; exit 1; }
    mv "$hour.tmp.mp4" "$hour"
fi
for mp4 in "$one" "$hour"; do
    mkv=${mp4%.mp4}.mkv
    if [ ! -s "$mkv" ] || [ "$mkv" -ot "$mp4" ]; then
        echo "making $mkv (-c copy)" >&2
        ffmpeg -nostdin -y -loglevel error -i "$mp4" -c copy "$mkv.tmp.mkv"
        mv "$mkv.tmp.mkv" "$mkv"
    fi
done

TOOL_RUNS=${TOOL_RUNS:-3} OPEN_RUNS=${OPEN_RUNS:-5} PYAV_PYTHON=$pyav \
    exec "$pyav" "$here/container_rows.py" "$build" "$data" "$one" "$hour"
