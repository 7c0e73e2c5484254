#!/bin/bash
# One entry point for a fresh Debian 12 machine: installs what is missing,
# builds, and runs the viewer, the tests (also under ThreadSanitizer), the
# benchmarks or the fuzzers.
#
#   tools/setup.sh run [FOLDER]   viewer on FOLDER/3KM.avi (default: ./run);
#                                 writes a sample video there when it has none;
#                                 programs in build/
#   tools/setup.sh test           whole test suite (own Xvfb), release build
#                                 (build-test/) and an AddressSanitizer/UBSan
#                                 build (build-asan/)
#   tools/setup.sh tsan           ThreadSanitizer build (build-tsan) and the
#                                 tests of the threaded frame reading, export,
#                                 stats and Matroska cluster walk under it
#   tools/setup.sh bench          benchmark table (build-test/)
#   tools/setup.sh fuzz SECONDS   each fuzzer for SECONDS
#   tools/setup.sh deps           only installs the packages of all of these
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# Building and running the viewer. libgl1-mesa-dri and libglx-mesa0 carry
# Mesa's software rasterizer, which draws where there is no GPU driver;
# help2man makes the man pages that cmake --install installs.
runtime_pkgs="build-essential cmake pkg-config libavformat-dev libavcodec-dev libswscale-dev
  libavutil-dev freeglut3-dev libgl1-mesa-dev libgl1-mesa-dri libglx-mesa0 help2man"
# Tests, benchmarks and fuzzers. Each tool a test runs is looked up when the
# tests are configured (tests/CMakeLists.txt), so a missing one stops there:
#   ffmpeg: fixtures and references; python3, python3-pil: fixture writer,
#   BMP cross-checks; imagemagick: convert; xvfb: Xvfb; xdotool: keys;
#   x11-utils: xwininfo; x11-apps: xwd; python3-numpy: frame
#   tools' statistics checks; valgrind (with libc6-dbg, which its
#   start-up needs to hook the dynamic loader): leak test; electric-fence:
#   a second out-of-bounds detector beside ASan; clang, libclang-rt: fuzzers;
#   gstreamer1.0-*: MP4, MOV and Matroska files from a second writer.
test_pkgs="libgtest-dev libbenchmark-dev ffmpeg xvfb xauth xdotool x11-utils x11-apps imagemagick
  python3 python3-pil python3-numpy clang libclang-rt-14-dev valgrind libc6-dbg electric-fence
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly"
# Benchmarks only: python3-av, PyAV's seek-and-decode recipe as the baseline
# of the random-frame rows (bench/pyav_frames.py).
bench_pkgs="python3-av"

install() {
    local missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    if [ "$(id -u)" -ne 0 ]; then
        command -v sudo >/dev/null || { echo "Missing packages: ${missing[*]}; run as root or install sudo." >&2; exit 1; }
        sudo="sudo"
    fi
    echo "Installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

build() {  # build DIR [cmake options...]
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

# Each command builds into folders of its own, so that running one after
# another does not reconfigure and rebuild the same folder.
run_build=$root/build
test_build=$root/build-test

cmd=${1:-}
case "$cmd" in
run)
    install $runtime_pkgs
    build "$run_build" -DFRAMORA_TESTS=OFF -DFRAMORA_BENCH=OFF
    folder=${2:-$root/run}
    mkdir -p "$folder"
    if [ ! -e "$folder/3KM.avi" ]; then
        "$run_build/framora-sample" "$folder/3KM.avi"
        echo "Wrote a sample video: $folder/3KM.avi"
    fi
    # GLUT talks to X: under Wayland that is XWayland, which sets DISPLAY.
    if [ -z "${DISPLAY:-}" ]; then
        echo "framora needs an X display (DISPLAY is not set); run it from a desktop session."
        exit 1
    fi
    cd "$folder"
    exec "$run_build/framora"
    ;;
test)
    install $runtime_pkgs $test_pkgs
    build "$test_build" -DFRAMORA_TESTS=ON -DFRAMORA_BENCH=ON
    build "$root/build-asan" -DFRAMORA_SANITIZE=ON -DFRAMORA_TESTS=ON -DFRAMORA_BENCH=OFF
    # Always a private Xvfb, never the user's DISPLAY: the window tests
    # press keys and read pixels back, which a desktop would disturb.
    status=0
    echo "== Release build"
    (cd "$test_build" && "$root/tests/with_xvfb.sh" ctest --output-on-failure -j "$jobs") || status=1
    echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
    (cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1 "$root/tests/with_xvfb.sh" ctest --output-on-failure \
        -j "$jobs") || status=1
    exit $status
    ;;
tsan)
    install $runtime_pkgs $test_pkgs
    # Release code with debug info, so reports name source lines.
    build "$root/build-tsan" -DFRAMORA_SANITIZE=ON -DFRAMORA_SANITIZERS=thread -DCMAKE_C_FLAGS=-g \
        -DCMAKE_CXX_FLAGS=-g -DFRAMORA_TESTS=ON -DFRAMORA_BENCH=OFF
    # FFmpeg's libraries are not instrumented: tests/tsan.supp says what of
    # theirs is let through. Any report fails its test.
    cd "$root/build-tsan"
    TSAN_OPTIONS="suppressions=$root/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
        exec ctest --output-on-failure -j "$jobs" \
        -R '^corpus$|^Toolkit\.|^ToolkitSibling\.|^VideoClass\.|^export_test$|^stats_test$|^Mkv/FfmpegFiles\.'
    ;;
deps)
    install $runtime_pkgs $test_pkgs $bench_pkgs
    ;;
bench)
    install $runtime_pkgs $test_pkgs $bench_pkgs
    build "$test_build" -DFRAMORA_TESTS=ON -DFRAMORA_BENCH=ON
    exec "$root/bench/run_benchmarks.sh" "$test_build"
    ;;
fuzz)
    install $runtime_pkgs $test_pkgs
    seconds=${2:-60}
    CC=clang CXX=clang++ build "$root/build-fuzz" -DFRAMORA_FUZZ=ON -DFRAMORA_TESTS=OFF -DFRAMORA_BENCH=OFF
    # The AVI target also runs without ASan beside the jobs (run_fuzzers.sh).
    CC=clang CXX=clang++ build "$root/build-fuzz-fast" -DFRAMORA_FUZZ=ON -DFRAMORA_TESTS=OFF -DFRAMORA_BENCH=OFF \
        -DFRAMORA_SANITIZERS=undefined
    FRAMORA_FUZZ_FAST_BUILD=$root/build-fuzz-fast exec "$root/fuzz/run_fuzzers.sh" "$root/build-fuzz" "$seconds"
    ;;
*)
    echo "usage: tools/setup.sh run [FOLDER] | test | tsan | bench | fuzz SECONDS | deps" >&2
    exit 2
    ;;
esac
