#!/bin/bash
# Seeds for the MP4 and Matroska fuzzers: small files (48 x 32 or smaller;
# HEVC 64 x 64, as libx265 fails on smaller pictures; at most 30 frames) of
# each layout the box and element walkers read.
#
#   make_container_seeds.sh MP4_DIR MKV_DIR
#
# FRAMORA_FFMPEG names the ffmpeg tool (default: ffmpeg on the PATH).
#
# MP4/MOV/3GP: H.264 with B-frames (moov at the end, at the front, MOV),
# HEVC, MPEG-4, MJPEG, VP9; edit lists (B-frame delay, a leading empty edit,
# none, and lists that repeat the track or hold several spans and empty
# edits); negative composition offsets (ctts version 1); presentation times
# repeated from group to group (ctts, tfdt, Matroska block times); fragmented files
# with and without sidx, with and without default-base-is-moof, a fragment
# per frame; a second (audio) track. Matroska/WebM: the same codecs, with
# Cues, without them (pipe-written: unknown Segment size), live WebM,
# small clusters, BlockGroups instead of SimpleBlocks, an audio track,
# damaged clusters (overlapping, past the Segment, junk between).
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: make_container_seeds.sh MP4_DIR MKV_DIR" >&2; exit 2; }
mp4=$1
mkv=$2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$mp4" "$mkv"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

ffmpeg=${FRAMORA_FFMPEG:-ffmpeg}
ff() { "$ffmpeg" -nostdin -hide_banner -loglevel error -y "$@"; }
src() { echo "testsrc2=s=${1:-48x32}:r=25"; }
h264=(-c:v libx264 -threads 1 -pix_fmt yuv420p -bf 2 -x264-params keyint=8:min-keyint=8:scenecut=0)
hevc=(-c:v libx265 -pix_fmt yuv420p -x265-params log-level=none:keyint=8:bframes=2:pools=1:frame-threads=1)
mpeg4=(-c:v mpeg4 -bf 1 -g 6 -flags:v +bitexact)
vp9=(-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -g 8 -threads 1)
mjpeg=(-c:v mjpeg -pix_fmt yuvj420p -flags:v +bitexact)
sine=(-f lavfi -i sine=f=440:r=8000:d=1)
aac=(-c:a aac -b:a 16k -ac 1)
enc() {  # enc OUT FRAMES [SIZE] -- options...
    local out=$1 n=$2 size=48x32
    shift 2
    if [ "${1:-}" != "--" ]; then size=$1; shift; fi
    shift
    ff -f lavfi -i "$(src "$size")" -frames:v "$n" -fflags +bitexact "$@" "$out"
}

# --- MP4, MOV, 3GP -------------------------------------------------------
enc "$mp4/h264_bframes.mp4" 20 -- "${h264[@]}"
enc "$mp4/h264_faststart.mp4" 20 -- "${h264[@]}" -movflags +faststart
enc "$mp4/h264_no_editlist.mp4" 12 -- "${h264[@]}" -use_editlist 0
enc "$mp4/h264_negative_cts.mp4" 12 -- "${h264[@]}" -movflags +negative_cts_offsets
enc "$mp4/h264.mov" 12 -- "${h264[@]}"
enc "$mp4/hevc.mp4" 16 64x64 -- "${hevc[@]}" -tag:v hvc1
enc "$mp4/mpeg4.mp4" 16 -- "${mpeg4[@]}"
enc "$mp4/mpeg4.3gp" 10 -- "${mpeg4[@]}"
enc "$mp4/mjpeg.mov" 4 32x16 -- "${mjpeg[@]}"
enc "$mp4/vp9.mp4" 10 -- "${vp9[@]}"
enc "$mp4/frag.mp4" 24 -- "${h264[@]}" -movflags frag_keyframe+empty_moov+default_base_moof
enc "$mp4/frag_sidx.mp4" 24 -- "${h264[@]}" -movflags frag_keyframe+empty_moov+default_base_moof+global_sidx
enc "$mp4/frag_base_offset.mp4" 16 -- "${h264[@]}" -movflags frag_keyframe+empty_moov
enc "$mp4/frag_every_frame.mp4" 8 -- "${mpeg4[@]}" -movflags frag_every_frame+empty_moov+skip_trailer
enc "$mp4/frag_hevc_dash.mp4" 16 64x64 -- "${hevc[@]}" -tag:v hvc1 -movflags dash
ff -f lavfi -i "$(src)" "${sine[@]}" -frames:v 12 -fflags +bitexact "${h264[@]}" "${aac[@]}" -shortest \
    "$mp4/h264_aac.mp4"
# A leading empty edit: the video starts 0.2 s into the movie.
ff -itsoffset 0.2 -i "$mp4/h264_no_editlist.mp4" -c copy "$mp4/h264_empty_edit.mp4"
# An edit that starts mid-stream: cut without re-encoding after frame 3.
ff -ss 0.13 -i "$mp4/h264_bframes.mp4" -c copy "$mp4/h264_cut_edit.mp4"
# Edit lists the ffmpeg tool does not write: the track repeated, several
# spans, empty edits between them.
/usr/bin/python3 "$here/make_seeds.py" edits "$mp4/h264_bframes.mp4" "$mp4/h264_edits"
# Presentation times that repeat from group to group: composition offsets
# that give each group of 4 the same times, fragments that each restart at 0.
tied=$here/../tests/fixtures/tied_times.py
/usr/bin/python3 "$tied" ctts "$mp4/h264_bframes.mp4" "$mp4/h264_tied_ctts.mp4" 1024,0,512,1024
/usr/bin/python3 "$tied" tfdt "$mp4/frag.mp4" "$mp4/frag_tied_tfdt.mp4"

# --- Matroska, WebM ------------------------------------------------------
enc "$mkv/h264_bframes.mkv" 20 -- "${h264[@]}"
enc "$mkv/hevc.mkv" 16 64x64 -- "${hevc[@]}"
enc "$mkv/mpeg4.mkv" 16 -- "${mpeg4[@]}"
enc "$mkv/mjpeg.mkv" 4 32x16 -- "${mjpeg[@]}"
enc "$mkv/vp9.webm" 16 -- "${vp9[@]}"
enc "$mkv/vp9_small_clusters.webm" 16 -- "${vp9[@]}" -cluster_size_limit 600 -cluster_time_limit 100
enc "$mkv/h264_cues_front.mkv" 16 -- "${h264[@]}" -reserve_index_space 200
enc "$mkv/vp9_live.webm" 12 -- "${vp9[@]}" -live 1
# Written to a pipe: no Cues, no seeking back, so the Segment's size is
# unknown.
ff -f lavfi -i "$(src)" -frames:v 16 -fflags +bitexact "${h264[@]}" -f matroska - >"$mkv/h264_pipe.mkv"
ff -f lavfi -i "$(src)" -frames:v 12 -fflags +bitexact "${vp9[@]}" -f webm - >"$mkv/vp9_pipe.webm"
ff -f lavfi -i "$(src)" "${sine[@]}" -frames:v 12 -fflags +bitexact "${h264[@]}" "${aac[@]}" -shortest \
    "$mkv/h264_aac.mkv"
# BlockGroups with ReferenceBlocks in place of SimpleBlocks.
/usr/bin/python3 "$here/make_seeds.py" blockgroups "$mkv/h264_bframes.mkv" "$mkv/h264_blockgroups.mkv"
/usr/bin/python3 "$here/make_seeds.py" blockgroups "$mkv/vp9_pipe.webm" "$mkv/vp9_pipe_blockgroups.webm"
# Every Cluster at time 0, blocks at times that repeat from group to group.
/usr/bin/python3 "$tied" mkv "$mkv/h264_bframes.mkv" "$mkv/h264_tied_times.mkv" 40,0,80,40
# Damaged clusters the walk finds its way past: overlapping, past the
# Segment's end, junk between.
/usr/bin/python3 "$here/make_seeds.py" resync "$mkv/vp9_small_clusters.webm" "$mkv/vp9_damaged"
