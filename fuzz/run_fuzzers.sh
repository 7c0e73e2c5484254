#!/bin/bash
# Runs libFuzzer targets for a given CPU time each, one target after the other.
#
#   run_fuzzers.sh BUILD_DIR SECONDS [WORK_DIR]
#
# SECONDS is CPU time per target: a number for every target, or per target as
# "fuzz_avi=7200,fuzz_mp4=3600" (targets not named are not run). With
# FRAMORA_FUZZ_JOBS=N (default 1) each target runs N fuzzing processes at once
# for SECONDS / N of wall time. FRAMORA_FUZZ_TARGETS="fuzz_avi" runs only the
# targets named (default: fuzz_bmp fuzz_avi fuzz_mp4 fuzz_mkv); fuzz_avi_bytes
# is the AVI target without the RIFF-tree mutator, for comparing the two.
# fuzz_mp4 and fuzz_mkv read MP4/MOV/3GP and Matroska/WebM through the box
# and element tree mutators.
#
# BUILD_DIR is a build with -DFRAMORA_FUZZ=ON (it holds fuzz_bmp,
# fuzz_avi, fuzz_avi_bytes, fuzz_mp4, fuzz_mkv and framora-sample).
#
# FRAMORA_FUZZ_FAST_BUILD=DIR names a second fuzz build without
# AddressSanitizer (-DFRAMORA_SANITIZERS=undefined): fuzz_avi then runs one
# more process from it beside the jobs, on the same corpus, for the same
# wall time. Under ASan most of an AVI input's time goes to fresh pages for
# FFmpeg's decoder set-up; without it the target runs about three times as
# fast, guard pages still fault on writes past a frame, and the ASan jobs
# take up (and so check) whatever it adds to the corpus. WORK_DIR (default
# BUILD_DIR/fuzz-work) keeps what should outlive a run:
#   fixtures/        the test fixtures, made by tests/fixtures/make_corpus.sh
#   seeds/NAME/      seeds: every fixture (cut to max_len keeping its index),
#                    small encodes of each codec, OpenDML-indexed files
#   corpus/NAME/     the fuzzer's growing corpus, reused by the next run
#   artifacts/NAME/  crash-*, leak-*, timeout-*, oom-* inputs
#   logs/NAME.log    the run's output; logs/NAME-ARTIFACT.txt its replay
#   logs/summary.tsv one line per target run: executions, exec/s, cov, ft
# A run continues past findings (fork mode) and ends with a list of those it
# made; the exit status is 1 when there is any. Inputs worth keeping go to
# fuzz/regressions/avi, /bmp, /mp4 or /mkv, which the test suite replays.
# FRAMORA_FUZZ_NICE (default 10) is the runs' niceness.
set -euo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: run_fuzzers.sh BUILD_DIR SECONDS [WORK_DIR]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
work=${3:-$build/fuzz-work}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
py=/usr/bin/python3

die() { echo "run_fuzzers.sh: $*" >&2; exit 1; }
jobs=${FRAMORA_FUZZ_JOBS:-1}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || die "FRAMORA_FUZZ_JOBS must be a positive whole number"
declare -A cpu_seconds=()
if [[ $seconds =~ ^[0-9]+$ ]]; then
    targets=${FRAMORA_FUZZ_TARGETS:-fuzz_bmp fuzz_avi fuzz_mp4 fuzz_mkv}
    for t in $targets; do cpu_seconds[$t]=$seconds; done
else
    targets=""
    IFS=, read -ra pairs <<<"$seconds"
    for pair in "${pairs[@]}"; do
        [[ $pair =~ ^(fuzz_[a-z0-9_]+)=([0-9]+)$ ]] || die "SECONDS: '$pair' is not TARGET=SECONDS"
        cpu_seconds[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
        targets+=" ${BASH_REMATCH[1]}"
    done
    if [ -n "${FRAMORA_FUZZ_TARGETS:-}" ]; then targets=$FRAMORA_FUZZ_TARGETS; fi
fi
fast=${FRAMORA_FUZZ_FAST_BUILD:-}
if [ -n "$fast" ]; then
    fast=$(cd "$fast" && pwd)
    [ -x "$fast/fuzz_avi" ] || die "$fast/fuzz_avi is missing: build it with -DFRAMORA_FUZZ=ON -DFRAMORA_SANITIZERS=undefined"
fi
for t in $targets; do
    [[ $t =~ ^fuzz_(bmp|avi|avi_bytes|mp4|mkv)$ ]] || die "unknown target $t"
    [[ ${cpu_seconds[$t]:-0} -ge $jobs ]] || die "no time (or less than a second a job) given for $t"
    [ -x "$build/$t" ] || die "$build/$t is missing: build with -DFRAMORA_FUZZ=ON"
done
command -v ffmpeg >/dev/null || die "ffmpeg is not installed"
mkdir -p "$work"
work=$(cd "$work" && pwd)

# Largest input per target. AVI: room for a few small frames of every codec
# and several chunks of a damaged index; BMP: the 54 header bytes decide
# everything, the rows only need to be there or not.
# MP4 and Matroska: the same room as AVI (the seeds are 3-8 KB).
declare -A max_len=([fuzz_avi]=65536 [fuzz_avi_bytes]=65536 [fuzz_bmp]=4096 [fuzz_mp4]=65536 [fuzz_mkv]=65536)
nice_level=${FRAMORA_FUZZ_NICE:-10}
[[ $nice_level =~ ^[0-9]+$ ]] || die "FRAMORA_FUZZ_NICE must be a whole number"

# --- Seeds -------------------------------------------------------------------
# The AVI and BMP seeds come from the test fixtures; the MP4 and Matroska
# ones are encoded afresh (make_container_seeds.sh), with no fixtures needed.
fixtures=$work/fixtures
seeds_avi=$work/seeds/fuzz_avi
seeds_bmp=$work/seeds/fuzz_bmp
# Each marker names its seed recipe: a changed recipe writes them afresh.
if [[ " $targets " =~ \ fuzz_(avi|avi_bytes|bmp)\  ]] && [ ! -e "$work/seeds/.done-2" ]; then
    if [ ! -s "$fixtures/corpus.tsv" ] || [ ! -s "$fixtures/bad.tsv" ]; then
        echo "== Writing the test fixtures into $fixtures"
        "$root/tests/fixtures/make_corpus.sh" "$fixtures" "$build/framora-sample" >/dev/null
    fi
    echo "== Writing AVI and BMP seeds into $work/seeds"
    rm -rf "$seeds_avi" "$seeds_bmp" "$work/seeds/tmp"
    mkdir -p "$seeds_avi" "$seeds_bmp" "$work/seeds/tmp"
    tmp=$work/seeds/tmp
    # Every fixture: whole when it fits, else its headers and the chunks
    # that fit with the index rebuilt (the fuzzer would cut it, index and
    # all). The bad inputs are small and taken whole.
    for f in "$fixtures"/*.avi; do
        [ -f "$f" ] || continue
        if [ "$(stat -c %s "$f")" -le "${max_len[fuzz_avi]}" ]; then
            cp "$f" "$seeds_avi/"
        else
            "$py" "$here/make_seeds.py" shrink "$f" "$seeds_avi/$(basename "$f" .avi)_cut.avi" \
                "${max_len[fuzz_avi]}"
        fi
    done

    # The fixture recipes at a tenth of the size: tiny frames, few of them.
    ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
    enc() {  # enc PATTERN WxH N OUT options...
        local pattern=$1 size=$2 n=$3 out=$4
        shift 4
        ff -f lavfi -i "$pattern=s=$size:r=25" -frames:v "$n" -fflags +bitexact "$@" "$seeds_avi/$out"
    }
    enc testsrc 17x9 6 raw24_topdown.avi -c:v rawvideo -pix_fmt bgr24
    enc testsrc 17x9 6 rgb555.avi -c:v rawvideo -pix_fmt rgb555le
    enc testsrc2 16x8 8 cinepak.avi -c:v cinepak
    enc testsrc2 16x8 12 msvideo1.avi -c:v msvideo1 -g 4
    enc testsrc 17x9 6 huffyuv.avi -c:v huffyuv -pix_fmt rgb24
    enc testsrc2 17x9 6 mjpeg.avi -c:v mjpeg -pix_fmt yuvj420p -flags:v +bitexact
    enc testsrc2 18x10 16 mpeg4_bframes.avi -c:v mpeg4 -bf 2 -g 6 -flags:v +cgop+bitexact \
        -sc_threshold 1000000000
    enc testsrc2 18x10 16 mpeg4_opengop.avi -c:v mpeg4 -bf 2 -g 6 -flags:v +bitexact
    enc testsrc2 18x10 16 h264.avi -c:v libx264 -threads 1 -pix_fmt yuv420p -bf 2 \
        -x264-params keyint=6:min-keyint=6:scenecut=0:open-gop=1
    enc testsrc2 18x10 12 h264_nob.avi -c:v libx264 -threads 1 -pix_fmt yuv420p -bf 0 \
        -x264-params keyint=4:scenecut=0
    ff -f lavfi -i testsrc2=s=18x10:r=25 -frames:v 12 -fflags +bitexact -c:v mpeg4 -bf 0 -g 4 \
        -flags:v +bitexact "$tmp/p_only.avi"

    aviw() { "$py" "$root/tests/fixtures/aviwriter.py" "$@"; }
    ff -f lavfi -i testsrc=s=17x9:r=25 -frames:v 6 -f rawvideo -pix_fmt bgr24 "$tmp/bgr24"
    ff -f lavfi -i testsrc=s=17x9:r=25 -frames:v 6 -f rawvideo -pix_fmt bgra "$tmp/bgra"
    ff -f lavfi -i testsrc=s=17x9:r=25 -frames:v 24 -f rawvideo -pix_fmt gray "$tmp/gray"
    aviw raw "$tmp/bgr24" "$seeds_avi/raw24.avi" 17 9 24
    aviw raw "$tmp/bgra" "$seeds_avi/rgb32.avi" 17 9 32
    aviw pal "$tmp/gray" "$seeds_avi/pal8_colour.avi" 17 9 colour
    aviw pal "$tmp/gray" "$seeds_avi/pal8_grey.avi" 17 9 grey
    aviw pal "$tmp/gray" "$seeds_avi/pal8_changes.avi" 17 9 changes
    aviw mono "$tmp/gray" "$seeds_avi/mono.avi" 17 9
    aviw rle "$tmp/gray" "$seeds_avi/rle8.avi" 17 9
    aviw strip-index "$tmp/p_only.avi" "$seeds_avi/noidx.avi"
    aviw truncate "$tmp/p_only.avi" "$seeds_avi/truncated.avi" 7
    ff -f lavfi -i testsrc2=s=17x9:r=25 -frames:v 4 -c:v mjpeg -pix_fmt yuvj420p "$tmp/a.avi"
    ff -f lavfi -i testsrc2=s=9x17:r=25 -frames:v 4 -c:v mjpeg -pix_fmt yuvj420p "$tmp/b.avi"
    aviw concat "$seeds_avi/resize.avi" "$tmp/a.avi" "$tmp/b.avi"
    # Widths of 8 mod 16, where a scaler's SIMD writes whole 16-pixel groups.
    enc testsrc2 24x8 4 w24_mpeg4.avi -c:v mpeg4 -bf 1 -g 3 -flags:v +bitexact
    enc testsrc2 40x8 4 w40_h264.avi -c:v libx264 -threads 1 -pix_fmt yuv420p -bf 1
    enc testsrc2 200x8 3 w200_mjpeg.avi -c:v mjpeg -pix_fmt yuvj420p -flags:v +bitexact
    enc testsrc2 24x6 3 w24_ffv1.avi -c:v ffv1
    enc testsrc2 24x6 3 w24_yuv.avi -c:v rawvideo -pix_fmt yuv420p
    # OpenDML indexes (indx, ix00, dmlh), with and without idx1 beside them.
    "$py" "$here/make_seeds.py" odml "$seeds_avi/h264.avi" "$seeds_avi/odml_h264.avi"
    "$py" "$here/make_seeds.py" odml "$seeds_avi/mpeg4_bframes.avi" "$seeds_avi/odml_mpeg4.avi" noidx1
    "$py" "$here/make_seeds.py" odml "$seeds_avi/msvideo1.avi" "$seeds_avi/odml_msvideo1.avi" noidx1
    "$py" "$here/make_seeds.py" odml "$seeds_avi/pal8_changes.avi" "$seeds_avi/odml_pal8_changes.avi"

    # BMP: the one layout the reader takes, bottom-up and top-down, rows
    # with each amount of padding, and a file cut short.
    "$py" - "$seeds_bmp" <<'EOF'
import struct, sys
out = sys.argv[1]
def bmp(name, w, h, keep=None):
    rows = abs(h)
    row = bytes((x * 37 + y * 11) & 0xFF for y in range(1) for x in range(w * 3))
    pad = (4 - (w * 3) % 4) % 4
    pixels = b"".join(bytes((b + y) & 0xFF for b in row) + b"\0" * pad for y in range(rows))
    head = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    data = head + info + pixels
    with open(f"{out}/{name}.bmp", "wb") as f:
        f.write(data if keep is None else data[:keep])
bmp("1x1", 1, 1)
bmp("2x3", 2, 3)
bmp("3x2_topdown", 3, -2)
bmp("4x4", 4, 4)
bmp("7x5_short", 7, 5, keep=54 + 30)
bmp("headers_only", 5, 5, keep=54)
EOF
    rm -rf "$tmp"
    touch "$work/seeds/.done-2"
fi
if [[ " $targets " =~ \ fuzz_(mp4|mkv)\  ]] && [ ! -e "$work/seeds/.done-containers-2" ]; then
    echo "== Writing MP4 and Matroska seeds into $work/seeds"
    rm -rf "$work/seeds/fuzz_mp4" "$work/seeds/fuzz_mkv"
    "$here/make_container_seeds.sh" "$work/seeds/fuzz_mp4" "$work/seeds/fuzz_mkv"
    touch "$work/seeds/.done-containers-2"
fi

# --- Runs --------------------------------------------------------------------
mkdir -p "$work/logs" "$work/tmp"
# The targets write each input to a temporary file; should a child die before
# removing its own, it is left here, not in /tmp.
export TMPDIR=$work/tmp
status=0
# run_one BINARY LOG CPU_FILE: one fork-mode run of a target on its corpus.
run_one() {
    # Fork mode: findings are saved and the run goes on; each job is a child
    # process that leak-checks itself as usual. The CPU time of the run and
    # its children is measured, since a niced run on a busy machine gets less
    # than its wall time.
    UBSAN_OPTIONS=print_stacktrace=1 /usr/bin/time -o "$3" -f "%U %S" nice -n "$nice_level" "$1" -fork="$jobs" \
        -ignore_crashes=1 -ignore_ooms=1 -ignore_timeouts=1 \
        -max_total_time="$wall" -max_len="${max_len[$t]}" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$artifacts/" -print_final_stats=1 \
        "$corpus" "$seeds" >"$2" 2>&1 || true
}

# summarize NAME LOG CPU_FILE: the run's last status line, and a summary row.
summarize() {
    local last cpu
    last=$(grep -E '^#[0-9]+: cov:' "$2" | tail -n 1 || true)
    cpu=$(awk '{ printf "%d", $1 + $2 }' "$3" 2>/dev/null || echo "")
    echo "   $1 last: $last (CPU ${cpu:-?} s)"
    # "#EXECS: cov: C ft: F corp: N exec/s E ..."
    if [[ $last =~ ^#([0-9]+):\ cov:\ ([0-9]+)\ ft:\ ([0-9]+)\ corp:\ ([0-9]+)\ exec/s:?\ ([0-9]+) ]]; then
        [ -s "$work/logs/summary.tsv" ] ||
            echo -e "date\ttarget\tcpu_seconds\tjobs\texecutions\texec_per_s\tcov\tft\tcorpus\tcpu_used\tbuild" \
                >"$work/logs/summary.tsv"
        echo -e "$(date -u +%FT%TZ)\t$t\t${cpu_seconds[$t]}\t$jobs\t${BASH_REMATCH[1]}\t${BASH_REMATCH[5]}\t${BASH_REMATCH[2]}\t${BASH_REMATCH[3]}\t${BASH_REMATCH[4]}\t${cpu:-}\t$1" \
            >>"$work/logs/summary.tsv"
    fi
}

for t in $targets; do
    corpus=$work/corpus/$t
    artifacts=$work/artifacts/$t
    log=$work/logs/$t.log
    seeds=$work/seeds/${t%_bytes}
    wall=$((cpu_seconds[$t] / jobs))
    mkdir -p "$corpus" "$artifacts"
    with_fast=""
    if [ -n "$fast" ] && [ "$t" = fuzz_avi ]; then with_fast=" + 1 without ASan"; fi
    echo "== $t: ${cpu_seconds[$t]} CPU seconds, $jobs job(s)$with_fast for ${wall}s (log: $log)"
    # Earlier runs' findings stay in the directory; only this run's are listed.
    start=$work/logs/.$t-start
    touch "$start"
    if [ -n "$with_fast" ]; then
        (jobs=1 run_one "$fast/$t" "$work/logs/$t-fast.log" "$work/logs/.$t-fast.cpu") &
        fast_pid=$!
    fi
    run_one "$build/$t" "$log" "$work/logs/.$t.cpu"
    summarize "$(basename "$build")" "$log" "$work/logs/.$t.cpu"
    if [ -n "$with_fast" ]; then
        wait "$fast_pid" || true
        summarize "$(basename "$fast")" "$work/logs/$t-fast.log" "$work/logs/.$t-fast.cpu"
    fi

    mapfile -t found < <(find "$artifacts" -maxdepth 1 -type f -newer "$start" \
        \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
    for a in "${found[@]}"; do
        if [ ! -s "$a" ]; then
            # Fork mode writes an empty file when a child fails outside any
            # one input, typically LeakSanitizer at exit after several inputs.
            echo "   finding: $a"
            echo "            (empty: a child failed between inputs; see $log)"
            status=1
            continue
        fi
        # Replay each finding once for its report: the error and the first
        # frames of the stack.
        replay=$work/logs/$t-$(basename "$a").txt
        # FFmpeg has no frame pointers: the slow unwinder gets through it.
        ASAN_OPTIONS=fast_unwind_on_malloc=0 UBSAN_OPTIONS=print_stacktrace=1 \
            "$build/$t" -timeout=10 -rss_limit_mb=2048 "$a" >"$replay" 2>&1 || true
        summary=$(grep -m1 -E 'ERROR: |runtime error|out-of-memory|timeout' "$replay" ||
                  echo "(no error on replay)")
        echo "   finding: $a"
        echo "            $summary"
        # The first frames of our own code: in the target binary, past the
        # allocator and libFuzzer.
        grep -E "^ +#[0-9]+ .* in .*\($build/$t\+" "$replay" |
            grep -vE ' in (__interceptor_|malloc|calloc|realloc|posix_memalign|operator new|fuzzer::|LLVMFuzzer|main )' |
            head -n 3 | sed -E 's/^ +#[0-9]+ 0x[0-9a-f]+ in /              /; s/ \(.*//' || true
        status=1
    done
    if [ ${#found[@]} -eq 0 ]; then echo "   no findings"; fi
done
rm -rf "$work/tmp"
exit $status
