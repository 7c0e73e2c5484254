#!/usr/bin/python3
"""Leak check of the framora viewer over a whole video, quit with Escape.

The real viewer opens a 20-frame MPEG-4 3KM.avi (a key frame every 8
frames and B-frames, so decoding, reordering and the seek back at the
wrap-around all run), is stepped through every redisplay, one of them with
the highlight toggled, past the wrap-around to frame 1 again, and is closed
with Escape. Any leak that the suppression files do not name fails the
test; the leaks found are printed with the frames in Framora's code marked.

- A plain build runs under valgrind's memcheck (tests/valgrind.supp).
- A build with AddressSanitizer cannot run under valgrind; it runs under
  LeakSanitizer instead (tests/lsan.supp).

The global `video` keeps its frame buffer until exit(0): a global that
lives for the whole run, so it is still reachable at exit, not lost.

    viewer_leak_test.py --framora PATH --valgrind PATH --suppressions FILE
                        --lsan-suppressions FILE [--hwy-shim PATH]
                        [--ffmpeg PATH] [--xdotool PATH] [--xwd PATH]
                        [--xwininfo PATH] [--keep-log FILE]

Without DISPLAY the script reruns itself under tests/with_xvfb.sh. Keys,
console lines and idle waits come from viewer_test.py.
"""

import argparse
import glob
import os
import re
import shlex
import shutil
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
COUNT = 20
# Valgrind's status when it found errors, apart from the viewer's own 0 and 1.
VALGRIND_STATUS = 97

# Under valgrind every step is many times slower; viewer_test reads
# its deadline when imported.
os.environ.setdefault("FRAMORA_TEST_TIMEOUT", "90")
sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, HERE)
import viewer_test as vt  # noqa: E402

ARGS = None


def built_with_asan(path):
    with open(path, "rb") as f:
        return b"__asan_init" in f.read()


def host_has_rdtscp():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return "rdtscp" in line.split()
    except OSError:
        pass
    return True


def software_gl_driver():
    """Mesa's software rasterizer, the driver the viewer loads under Xvfb."""
    dirs = [d for d in os.environ.get("LIBGL_DRIVERS_PATH", "").split(":") if d]
    dirs += glob.glob("/usr/lib/*/dri") + ["/usr/lib64/dri", "/usr/lib/dri"]
    for d in dirs:
        path = os.path.join(d, "swrast_dri.so")
        if os.path.exists(path):
            return path
    raise AssertionError(f"no swrast_dri.so (Mesa's software GL driver) in {dirs}")


def wrapper_script(env, cmd):
    """The viewer command as one executable that the viewer_test helpers start.

    The script execs it, so the viewer keeps the pid whose /proc entry
    viewer_test watches for idleness. Values starting with "+" are appended
    to what the environment already holds.
    """
    lines = ["#!/bin/sh"]
    for key, value in env.items():
        if value.startswith("+"):
            lines.append(f'export {key}="${{{key}:+${key}:}}"{shlex.quote(value[1:])}')
        else:
            lines.append(f"export {key}={shlex.quote(value)}")
    lines.append("exec " + " ".join(shlex.quote(c) for c in cmd))
    return "\n".join(lines) + "\n"


def valgrind_run(log):
    # The software rasterizer on any machine, so that the driver named in
    # the suppressions is the one loaded. Mesa's default llvmpipe rather than
    # the JIT-free softpipe: under valgrind it is no slower for these small
    # frames, faster rather.
    env = {"LIBGL_ALWAYS_SOFTWARE": "1"}
    if ARGS.hwy_shim and not host_has_rdtscp():
        # libhwy (loaded with FFmpeg's JPEG XL decoder) times RDTSCP in a
        # constructor when CPUID offers it. Valgrind's emulated CPU offers
        # it but cannot execute it where the host lacks it (some virtual
        # machines), and the viewer would die before main. The shim stands
        # in for that one calibration routine, which nothing here uses.
        env["LD_PRELOAD"] = "+" + ARGS.hwy_shim
    cmd = [ARGS.valgrind, "--tool=memcheck", "--leak-check=full",
           "--show-leak-kinds=definite,indirect,possible",
           "--errors-for-leak-kinds=definite,indirect",
           f"--error-exitcode={VALGRIND_STATUS}",
           # libGLX_mesa unloads the GL driver at exit: without its symbols
           # kept, the driver's frames would have no object name for the
           # suppressions to match.
           "--keep-debuginfo=yes",
           "--num-callers=40", "-s",
           f"--suppressions={ARGS.suppressions}",
           f"--log-file={log}",
           ARGS.framora]
    return env, cmd


def lsan_run(log):
    # Left alone, LeakSanitizer cannot name the GL driver's frames:
    # libGLX_mesa unloads the driver at exit, before the leak check, so its
    # addresses belong to no module any more ("<unknown module>"). The full
    # unwinder (fast_unwind_on_malloc=0) is no way round: once llvmpipe's JIT
    # has registered its unwind tables, libgcc's unwinder allocates while
    # holding its own lock, the allocation unwinds again, and the viewer
    # deadlocks. Loading the driver up front keeps it mapped to the end, and
    # the frame-pointer unwinder reaches at least the driver's frame that
    # called malloc, which is what the suppressions match.
    # verify_asan_link_order=0: the preloaded driver comes before the ASan
    # runtime in the library list, harmless as it defines no allocator.
    env = {
        "LIBGL_ALWAYS_SOFTWARE": "1",
        "LD_PRELOAD": "+" + software_gl_driver(),
        "ASAN_OPTIONS": f"+detect_leaks=1:verify_asan_link_order=0:log_path={log}",
        "LSAN_OPTIONS": f"+suppressions={ARGS.lsan_suppressions}:print_suppressions=1",
    }
    return env, [ARGS.framora]


# ---------------------------------------------------------------- reports

def framora_frame(line):
    """Whether a stack line is in the viewer binary or the project's sources."""
    return (f"{os.path.realpath(ARGS.framora)}" in line
            or re.search(r"\b(?:viewer|video|image|imtk)/[^\s():]+:\d+", line) is not None)


def describe(records):
    out = []
    for header, stack in records:
        first = next((f for f in stack if framora_frame(f)), None)
        out.append(header + (f"  [Framora frame nearest the allocation: {first.strip()}]"
                             if first else ""))
        out += ["    " + ("> " if framora_frame(f) else "  ") + f.strip() for f in stack]
    return "\n".join(out)


VALGRIND_KINDS = ("definitely lost", "indirectly lost", "possibly lost", "still reachable",
                  "suppressed")


def valgrind_summary(log):
    """The LEAK SUMMARY figures as {kind: (bytes, blocks)}."""
    out = {}
    for kind in VALGRIND_KINDS:
        m = re.search(r"==\d+==\s+" + kind + r": ([\d,]+) bytes in ([\d,]+) blocks", log)
        if m:
            out[kind] = tuple(int(g.replace(",", "")) for g in m.groups())
    return out


def valgrind_records(log, kinds=("definitely lost", "indirectly lost")):
    """Unsuppressed loss records of the given kinds: (header, stack lines)."""
    records, stack = [], None
    for line in log.splitlines():
        body = re.sub(r"^==\d+== ?", "", line)
        if re.search(r"blocks are (?:%s) in loss record" % "|".join(kinds), body):
            stack = []
            records.append((body, stack))
        elif stack is not None and body.strip():
            stack.append(body)
        else:
            stack = None
    return records


def lsan_records(log):
    """LeakSanitizer's unsuppressed leaks: (header, stack lines)."""
    records, stack = [], None
    for line in log.splitlines():
        if re.match(r"(?:Direct|Indirect) leak of", line):
            stack = []
            records.append((line, stack))
        elif stack is not None and line.strip().startswith("#"):
            stack.append(line)
        else:
            stack = None
    return records


# ---------------------------------------------------------------- the test

class ViewerLeakTest(vt.ViewerTestCase):
    def test_every_frame_then_escape_leaks_nothing(self):
        asan = built_with_asan(ARGS.framora)
        if not asan and not shutil.which(ARGS.valgrind):
            self.fail(f"valgrind not found ({ARGS.valgrind}; Debian package valgrind)")
        # 64 x 48 keeps each frame cheap under valgrind.
        vt.run([ARGS.ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i",
                "testsrc=size=64x48:rate=10", "-frames:v", str(COUNT), "-c:v", "mpeg4",
                "-g", "8", "-bf", "2", "-q:v", "4", self.video])
        log_path = os.path.join(self.folder, "leaks.log")
        env, cmd = (lsan_run if asan else valgrind_run)(log_path)
        wrapper = os.path.join(self.folder, "viewer-leak-check.sh")
        with open(wrapper, "w") as f:
            f.write(wrapper_script(env, cmd))
        os.chmod(wrapper, 0o755)
        vt.ARGS = argparse.Namespace(framora=wrapper, ffmpeg=ARGS.ffmpeg, sample=None,
                                     **{name: getattr(ARGS, name) for name in vt.X_TOOLS})

        started = time.monotonic()
        viewer, session = self.start_session([None] * COUNT)
        # Every redisplay, through frame N (read, not drawn) to frame 1 again;
        # from the middle on with the highlight ("c") on.
        toggled = False
        while True:
            if not toggled and session.counter == COUNT // 2:
                viewer.key("c")
                toggled = True
            else:
                viewer.key("space")
            if session.redisplayed() == 1:
                break
        # Key down only: the window is gone before a key up could reach it.
        vt.run([vt.tool("xdotool"), "keydown", "--window", viewer.window(), "Escape"])
        status = viewer.wait_exit(timeout=120)  # the leak search runs at exit
        self.assertEqual(viewer.rest_of_output(), [], "output after Escape")

        log = ""
        for path in sorted(glob.glob(log_path + "*")):
            with open(path, errors="replace") as f:
                log += f.read()
        if ARGS.keep_log:
            with open(ARGS.keep_log, "w") as f:
                f.write(log)
        print(f"\n{'LeakSanitizer' if asan else 'valgrind'} run: "
              f"{time.monotonic() - started:.1f} s, exit status {status}", file=sys.stderr)
        if asan:
            self.check_lsan(log, status, viewer)
        else:
            self.check_valgrind(log, status, viewer)

    def check_valgrind(self, log, status, viewer):
        summary = valgrind_summary(log)
        for kind in VALGRIND_KINDS:
            bytes_blocks = summary.get(kind)
            print(f"  {kind}: " + ("-" if bytes_blocks is None else
                                    "%d bytes in %d blocks" % bytes_blocks), file=sys.stderr)
        for line in log.splitlines():
            if "used_suppression:" in line:
                print("  " + re.sub(r"^--\d+-- ?", "", line), file=sys.stderr)
        self.assertIn("definitely lost", summary,
                      "no leak summary in valgrind's log:\n" + log[-3000:] + viewer.context())
        leaks = valgrind_records(log)
        if leaks:
            self.fail("leaks valgrind found, unsuppressed:\n" + describe(leaks))
        self.assertEqual((summary["definitely lost"][1], summary["indirectly lost"][1]), (0, 0),
                         "leaks without a loss record:\n" + log[-3000:])
        self.assertEqual(status, 0, "valgrind reported errors:\n" + log[-6000:]
                         + viewer.context())

    def check_lsan(self, log, status, viewer):
        print(log.strip() or "  no leak report, no suppression used", file=sys.stderr)
        leaks = lsan_records(log)
        if leaks:
            self.fail("leaks LeakSanitizer found, unsuppressed:\n" + describe(leaks))
        self.assertEqual(status, 0, "sanitizer report:\n" + log[-6000:] + viewer.context())


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--framora", required=True, help="the viewer binary")
    parser.add_argument("--valgrind", default="valgrind", help="valgrind")
    parser.add_argument("--suppressions", required=True, help="valgrind suppression file")
    parser.add_argument("--lsan-suppressions", required=True,
                        help="LeakSanitizer suppression file")
    parser.add_argument("--hwy-shim", help="library standing in for libhwy's timer calibration")
    vt.add_tool_arguments(parser)
    parser.add_argument("--keep-log", help="copy the leak checker's log here")
    ARGS, rest = parser.parse_known_args()
    if not os.environ.get("DISPLAY"):
        wrapper = os.path.join(HERE, "with_xvfb.sh")
        os.execv(wrapper, [wrapper, sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    for name in ("framora", "suppressions", "lsan_suppressions", "hwy_shim", "keep_log"):
        if getattr(ARGS, name):
            setattr(ARGS, name, os.path.abspath(getattr(ARGS, name)))
    ARGS.valgrind = shutil.which(ARGS.valgrind) or ARGS.valgrind
    ARGS.ffmpeg = shutil.which(ARGS.ffmpeg) or ARGS.ffmpeg
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
