"""End-to-end tests of framora-export over the fixture corpus.

Needs FRAMORA_EXPORT (the tool) and FRAMORA_CORPUS (the generated corpus).
Written frames, BMP and PNG, are read back with PIL, an independent reader,
and compared with the corpus references (the ffmpeg tool's decode).
"""

import fcntl
import os
import pty
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import numpy as np
from PIL import Image

from frame_tools_util import (CORPUS, NO_ADDRESS_LIMIT, SANITIZED, VERSION_LINE, dark_mask, damaged_copy,
                              damaged_frames_copy, files_under, huge_rle, load_corpus, no_frames_avi, reference, run, run_limited,
                              signal_when, unreadable_copy)

TOOL = os.environ.get("FRAMORA_EXPORT", "")


def export(*args):
    return run(TOOL, *args)


def frame_name(i, ext="bmp"):
    return "frame_%06d.%s" % (i, ext)


def read_image(path):
    with Image.open(path) as im:
        return im.format, im.mode, np.asarray(im.convert("RGB"))


def highlighted(rgb, threshold):
    out = np.full(rgb.shape, 255, dtype=np.uint8)
    dark = dark_mask(rgb, threshold)
    out[dark, 1] = 0
    out[dark, 2] = 0
    return out


class ExportTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(TOOL, os.X_OK):
            raise RuntimeError("FRAMORA_EXPORT does not name the export tool: %r" % TOOL)
        cls.corpus = load_corpus()
        cls.refs = {}

    def ref(self, name):
        if name not in self.refs:
            self.refs[name] = reference(self.corpus[name])
        return self.refs[name]

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name

    def assertSucceeded(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr, b"")  # no progress when not a terminal

    def assertFrame(self, path, expected, tolerance, ext="bmp"):
        fmt, mode, got = read_image(path)
        self.assertEqual((fmt, mode), ("BMP", "RGB") if ext == "bmp" else ("PNG", "RGB"), path)
        self.assertEqual(got.shape, expected.shape, path)
        worst = int(np.abs(got.astype(int) - expected.astype(int)).max())
        self.assertLessEqual(worst, tolerance, "%s differs by %d" % (path, worst))

    def assertFrames(self, folder, fx, indices, ext="bmp"):
        """The folder holds exactly these frames, each equal to the reference."""
        self.assertEqual(sorted(os.listdir(folder)), sorted(frame_name(i, ext) for i in indices))
        for i in indices:
            self.assertFrame(os.path.join(folder, frame_name(i, ext)), self.ref(fx["name"])[i],
                             fx["tolerance"], ext)

    def assertErrorLines(self, result, count, status=1):
        """Exit status `status`, stdout empty, `count` lines on stderr from
        the tool."""
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertEqual(result.stdout, b"")
        text = result.stderr.decode()
        self.assertTrue(text.endswith("\n"), text)
        lines = text[:-1].split("\n")
        self.assertEqual(len(lines), count, "expected %d lines on stderr: %r" % (count, text))
        for line in lines:
            self.assertTrue(line.startswith("framora-export: "), line)
        return lines


class ExportFrames(ExportTestCase):
    def test_every_frame_matches_the_reference(self):
        # raw24 161 wide (BMP rows need a pad byte), a palette stream whose
        # palette changes, H.264 with B-frames and open GOPs, and MS Video 1
        # 160 wide (rows without padding go out as they are read).
        for name in ("raw24", "pal8_changes", "h264", "msvideo1"):
            for ext in ("bmp", "png"):
                with self.subTest(fixture=name, format=ext):
                    fx = self.corpus[name]
                    out = os.path.join(self.tmp, name + ext, "nested", "out")  # parents missing too
                    self.assertSucceeded(export("--format", ext, fx["path"], out))
                    self.assertFrames(out, fx, range(fx["count"]), ext)

    def test_frames_syntax(self):
        fx = self.corpus["raw24"]  # 20 frames
        self.assertEqual(fx["count"], 20)
        cases = [
            (["7"], [7]),
            (["007"], [7]),
            (["3-6"], [3, 4, 5, 6]),
            (["19-19"], [19]),
            (["2-11:3"], [2, 5, 8, 11]),
            (["2-12:3"], [2, 5, 8, 11]),
            (["16-"], [16, 17, 18, 19]),
            (["5-:6"], [5, 11, 17]),
            (["0-19:100"], [0]),
            # Duplicates and overlaps once, in any order.
            (["19", "0", "4-6", "5", "0-1", "6-:20"], [0, 1, 4, 5, 6, 19]),
            # Times, 25 frames a second: the frame on screen then.
            (["0.2s"], [5]),
            (["0.239s"], [5]),
            (["00:00:00.5"], [12]),
            (["0m0.5s"], [12]),
            (["0.1s-0.3s"], [2, 3, 4, 5, 6, 7]),
            (["0s-:0.2s"], [0, 5, 10, 15]),
            (["0.5s-:2"], [12, 14, 16, 18]),
            (["00:00:00.1-00:00:00.3:2"], [2, 4, 6]),
            (["16-:0.04s"], [16, 17, 18, 19]),
        ]
        for args, expected in cases:
            with self.subTest(frames=args):
                out = os.path.join(self.tmp, "_".join(args))
                self.assertSucceeded(export(fx["path"], out, *args))
                self.assertFrames(out, fx, expected)

    def test_bad_frames_are_refused_before_anything_is_written(self):
        fx = self.corpus["raw24"]
        bad = ["20", "0-20", "20-", "20-:2", "-1", "-3-5", "5-3", "0-5:0", "3-:0", "x", "", "3:2", "1-2-3",
               "1.5", "+1", "0x1", " 1", "0-19:", "-", "99999999999999999999999", "2-4:x",
               "0.8s", "1m", "0.7s-0.9s", "0.5s-0.1s", "00:01", "00:00:00:5", "1s2m", "0.5", "5s3", "0-:0s", "1:2s"]
        for arg in bad:
            with self.subTest(frames=arg):
                out = os.path.join(self.tmp, "out")
                # Good ones around it: still nothing written. A usage error.
                line, = self.assertErrorLines(export(fx["path"], out, "0", "--", arg, "1-2"), 1, status=2)
                self.assertIn("'%s'" % arg, line)
                self.assertIn("0 to 19", line)
                self.assertFalse(os.path.exists(out), "output written despite the error")

    def test_shuffled_order_across_key_frames(self):
        # Backward and forward jumps across key frames of a B-frame stream:
        # written in file order, each named by its index.
        fx = self.corpus["h264"]
        indices = [37, 2, 59, 0, 13, 12, 47]
        self.assertSucceeded(export("--format", "png", fx["path"], self.tmp, *map(str, indices)))
        self.assertFrames(self.tmp, fx, indices, "png")

    def test_one_reader_and_several_write_the_same_files(self):
        # A single reader decodes with the decoder's frame threads; several
        # take key-frame groups of their own. Both are run on any machine:
        # every frame, and a shuffled list of some, which splits the groups
        # among the readers another way. The files that real writers lay
        # out their own way (B-frames, packed MPEG-4, XviD's delay chunks,
        # dropped frames, audio between the chunks) come out the same too.
        for name in ("h264", "mjpeg", "mpeg4_opengop", "packed_opengop", "xvid_delay", "xvid_packed_delay",
                     "xvid_packed_lead", "dropped", "h264_audio"):
            fx = self.corpus[name]
            some = [str(i) for i in random.Random(name).sample(range(fx["count"]), fx["count"] // 3)]
            for label, frames in (("every frame", []), ("shuffled", some)):
                with self.subTest(fixture=name, frames=label):
                    one = os.path.join(self.tmp, name + label + "1")
                    self.assertSucceeded(run(TOOL, fx["path"], one, *frames, readers=1))
                    indices = sorted(map(int, frames)) if frames else range(fx["count"])
                    self.assertFrames(one, fx, indices)
                    for readers in (2, 3):
                        several = os.path.join(self.tmp, name + label + str(readers))
                        self.assertSucceeded(run(TOOL, fx["path"], several, *frames, readers=readers))
                        self.assertEqual(sorted(os.listdir(several)), sorted(os.listdir(one)))
                        for f in os.listdir(one):
                            with open(os.path.join(one, f), "rb") as a, open(os.path.join(several, f), "rb") as b:
                                self.assertTrue(a.read() == b.read(), "%s, %d readers" % (f, readers))

    def test_highlight_thresholds(self):
        fx = self.corpus["raw24"]
        frames = [0, fx["count"] - 1]
        for threshold in (None, "0", "50", "127", "255"):
            for ext in ("bmp", "png"):
                with self.subTest(threshold=threshold, format=ext):
                    out = os.path.join(self.tmp, "%s_%s" % (threshold, ext))
                    flags = ["--threshold", threshold] if threshold else []
                    self.assertSucceeded(export("--highlight", *flags, "--format", ext, fx["path"], out,
                                                *map(str, frames)))
                    for i in frames:
                        expected = highlighted(self.ref("raw24")[i], int(threshold or 50))
                        if threshold in ("50", "127"):
                            # Both kinds, or the check proves little.
                            self.assertTrue(0 < (expected[..., 1] == 0).sum() < expected[..., 1].size)
                        self.assertFrame(os.path.join(out, frame_name(i, ext)), expected, 0, ext)

    def test_prefix_lets_exports_share_a_folder(self):
        # Two videos into one folder, each under its own prefix: neither
        # overwrites the other, and -n knows the prefixed names.
        raw24, mjpeg = self.corpus["raw24"], self.corpus["mjpeg"]
        self.assertSucceeded(export("--prefix", "raw24_", raw24["path"], self.tmp, "3-4"))
        self.assertSucceeded(export("--format=png", "--prefix=mjpeg-", mjpeg["path"], self.tmp, "3"))
        before = os.stat(os.path.join(self.tmp, "raw24_000004.bmp"))
        self.assertSucceeded(export("-n", "--prefix", "raw24_", raw24["path"], self.tmp, "4-5"))
        now = os.stat(os.path.join(self.tmp, "raw24_000004.bmp"))
        self.assertEqual((now.st_ino, now.st_mtime_ns), (before.st_ino, before.st_mtime_ns))
        self.assertEqual(sorted(os.listdir(self.tmp)),
                         ["mjpeg-000003.png", "raw24_000003.bmp", "raw24_000004.bmp", "raw24_000005.bmp"])
        for i in (3, 4, 5):
            self.assertFrame(os.path.join(self.tmp, "raw24_%06d.bmp" % i), self.ref("raw24")[i], 0)
        self.assertFrame(os.path.join(self.tmp, "mjpeg-000003.png"), self.ref("mjpeg")[3], mjpeg["tolerance"], "png")

    def test_existing_files_are_replaced(self):
        fx = self.corpus["raw24"]
        for ext in ("bmp", "png"):
            with open(os.path.join(self.tmp, frame_name(3, ext)), "wb") as f:
                f.write(b"old contents")
        for ext in ("bmp", "png"):
            self.assertSucceeded(export("--format", ext, fx["path"], self.tmp, "3"))
        # No temporary files left behind either.
        self.assertEqual(sorted(os.listdir(self.tmp)), [frame_name(3, "bmp"), frame_name(3, "png")])
        for ext in ("bmp", "png"):
            self.assertFrame(os.path.join(self.tmp, frame_name(3, ext)), self.ref("raw24")[3], 0, ext)


class ExportErrors(ExportTestCase):
    def test_command_lines(self):
        """Arguments -> exit status, standard output, standard error's
        lines, files written. Each row runs in a folder of its own, where
        OUTDIR is "out" unless the row says otherwise."""
        raw24 = self.corpus["raw24"]["path"]
        inputs = os.path.join(self.tmp, "inputs")
        os.mkdir(inputs)
        a_file = os.path.join(inputs, "a_file")
        with open(a_file, "w") as f:
            f.write("not a folder")
        no_frames = no_frames_avi(os.path.join(inputs, "no_frames.avi"))
        locked, as_user = unreadable_copy(raw24, os.path.join(inputs, "locked.avi"))
        missing = os.path.join(CORPUS, "missing.avi")
        # No writer: a reader that opened it as a file would wait for good.
        fifo = os.path.join(inputs, "fifo.avi")
        os.mkfifo(fifo)
        for name in ("wav.avi", "random.avi", "unknown_codec.avi", "audio_only.avi"):
            self.assertTrue(os.path.isfile(os.path.join(CORPUS, name)), name)
        for name in ("dir.avi",):
            self.assertTrue(os.path.isdir(os.path.join(CORPUS, name)), name)

        def opening(path, why):
            return "cannot open video '%s': %s" % (path, why)
        not_avi = "not a video file the frame tools read (AVI, MP4/MOV, Matroska/WebM)"
        forgot = "OUTDIR '%s' reads as FRAMES: was OUTDIR forgotten? (for a folder of that name, write ./%s)"
        usage, failed = 2, 1
        # (label, arguments, exit status, stderr lines after "framora-export: "
        # (None: one line, not checked here), files written, folders made
        # first, how the tool runs)
        cases = [
            # Usage errors: status 2, nothing written.
            ("unknown option", ["--frobnicate", raw24, "out"], usage,
             ["unknown option '--frobnicate' (try --help)"], []),
            ("no arguments", [], usage, ["missing VIDEO and OUTDIR (try --help)"], []),
            ("no OUTDIR", [raw24], usage, ["missing OUTDIR (try --help)"], []),
            ("unknown format", ["--format", "jpg", raw24, "out"], usage, ["--format takes bmp or png, not 'jpg'"], []),
            ("format without a value", [raw24, "out", "--format"], usage, ["--format needs a value (try --help)"], []),
            ("threshold past 255", ["--highlight", "--threshold", "256", raw24, "out"], usage,
             ["--threshold takes a whole number from 0 to 255, not '256'"], []),
            ("negative threshold", ["--highlight", "--threshold=-1", raw24, "out"], usage,
             ["--threshold takes a whole number from 0 to 255, not '-1'"], []),
            ("threshold not a number", ["--highlight", "--threshold", "dark", raw24, "out"], usage,
             ["--threshold takes a whole number from 0 to 255, not 'dark'"], []),
            ("threshold without highlight", ["--threshold", "80", raw24, "out"], usage,
             ["--threshold is for --highlight, which was not given (try --help)"], []),
            ("frame past the last", [raw24, "out", "3", "20"], usage,
             ["frames '20': past the last frame; '%s' has frames 0 to 19" % raw24], []),
            ("empty prefix", ["--prefix", "", raw24, "out"], usage,
             ["--prefix is empty: frame files would be named by their number alone (the default is frame_)"], []),
            ("prefix with a folder", ["--prefix=sub/clip_", raw24, "out"], usage,
             ["--prefix 'sub/clip_' holds a '/': NAME starts file names, and OUTDIR is their folder"], []),
            ("OUTDIR forgotten", [raw24, "5"], usage, [forgot % ("5", "5")], []),
            ("OUTDIR forgotten, a range", [raw24, "3-", "7"], usage, [forgot % ("3-", "3-")], []),
            ("OUTDIR forgotten, a file named 5", [raw24, "5"], usage, [forgot % ("5", "5")], ["5"], [], "file 5"),
            # A folder that exists, or is spelled as one, is OUTDIR.
            ("folder 5 exists", [raw24, "5", "3"], 0, [], ["5/" + frame_name(3)], ["5"]),
            ("folder ./5", [raw24, "./5", "3"], 0, [], ["5/" + frame_name(3)]),
            # Inputs that cannot be read: status 1, nothing written.
            ("missing video", [missing, "out"], failed, [opening(missing, "No such file or directory")], []),
            ("swapped: OUTDIR VIDEO", ["out", raw24], failed,
             [opening("out", "No such file or directory (the order is VIDEO OUTDIR, and '%s' is a file)" % raw24)],
             []),
            ("video is a folder", [os.path.join(CORPUS, "dir.avi"), "out"], failed,
             [opening(os.path.join(CORPUS, "dir.avi"), "Is a directory")], []),
            ("video is a FIFO", [fifo, "out"], failed, [opening(fifo, "not a regular file")], []),
            ("unreadable video", [locked, "/tmp/never_written_by_export_test"], failed,
             [opening(locked, "Permission denied")], [], [], as_user),
            ("not an AVI", [os.path.join(CORPUS, "wav.avi"), "out"], failed,
             [opening(os.path.join(CORPUS, "wav.avi"), not_avi)], []),
            ("random bytes", [os.path.join(CORPUS, "random.avi"), "out"], failed,
             [opening(os.path.join(CORPUS, "random.avi"), not_avi)], []),
            ("no video stream", [os.path.join(CORPUS, "audio_only.avi"), "out"], failed,
             [opening(os.path.join(CORPUS, "audio_only.avi"), "the file has no video stream")], []),
            ("codec without a decoder", [os.path.join(CORPUS, "unknown_codec.avi"), "out"], failed,
             [opening(os.path.join(CORPUS, "unknown_codec.avi"),
                      "the installed FFmpeg cannot decode its codec 'QZQZ'")], []),
            ("no frames", [no_frames, "out"], failed, [opening(no_frames, "the file has no frames")], []),
            ("OUTDIR is a regular file", [raw24, a_file], failed, None, []),
            ("OUTDIR under a regular file", [raw24, os.path.join(a_file, "sub")], failed, None, []),
        ]
        for n, (label, args, status, lines, written, *extra) in enumerate(cases):
            with self.subTest(label):
                folders = extra[0] if extra else []
                how = extra[1] if len(extra) > 1 else None
                where = os.path.join(self.tmp, "row%d" % n)
                os.mkdir(where)
                for folder in folders:
                    os.mkdir(os.path.join(where, folder))
                if how == "file 5":
                    with open(os.path.join(where, "5"), "w") as f:
                        f.write("a file, not a folder")
                result = run(TOOL, *args, cwd=where, preexec_fn=how if callable(how) else None)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout, b"")
                if lines is None:
                    self.assertErrorLines(result, 1, status)
                else:
                    self.assertEqual(result.stderr.decode().splitlines(), ["framora-export: " + t for t in lines])
                self.assertEqual(files_under(where), sorted(written), "files written")
        self.assertFalse(os.path.exists("/tmp/never_written_by_export_test"))

    def test_version(self):
        result = export("--version")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(result.stdout, VERSION_LINE)
        self.assertTrue(result.stdout.startswith(b"framora-export "), result.stdout)
        self.assertEqual(result.stderr, b"")

    def test_skip_existing(self):
        # Files that exist are left alone, even ones that are no frame at
        # all; the others are written, and equal the reference.
        fx = self.corpus["raw24"]
        for flag in ("-n", "--skip-existing"):
            with self.subTest(flag=flag):
                out = os.path.join(self.tmp, flag)
                os.mkdir(out)
                with open(os.path.join(out, frame_name(3)), "wb") as f:
                    f.write(b"left alone")
                os.symlink("nowhere", os.path.join(out, frame_name(5)))
                self.assertSucceeded(export(flag, fx["path"], out, "2-6"))
                with open(os.path.join(out, frame_name(3)), "rb") as f:
                    self.assertEqual(f.read(), b"left alone")
                self.assertEqual(os.readlink(os.path.join(out, frame_name(5))), "nowhere")
                self.assertEqual(sorted(os.listdir(out)), [frame_name(i) for i in range(2, 7)])
                for i in (2, 4, 6):
                    self.assertFrame(os.path.join(out, frame_name(i)), self.ref("raw24")[i], 0)
                # Nothing left to write: nothing done, all well.
                self.assertSucceeded(export(flag, fx["path"], out, "2-6"))

    def test_frames_that_cannot_be_read_mid_export(self):
        # The chunks of frames 10 to 19 zeroed: each is reported and the
        # whole export goes on. Readers on several cores may report them in
        # any order.
        fx = self.corpus["mjpeg"]
        path = damaged_frames_copy(fx, range(10, 20), os.path.join(self.tmp, "damaged.avi"))
        out = os.path.join(self.tmp, "out")
        lines = self.assertErrorLines(export(path, out), 10)
        named = sorted(int(re.search(r"cannot read frame (\d+) of ", line).group(1)) for line in lines)
        self.assertEqual(named, list(range(10, 20)))
        self.assertEqual(sorted(os.listdir(out)), [frame_name(i) for i in range(fx["count"]) if not 10 <= i < 20])

    def test_frames_that_change_size_are_written_at_their_own_size(self):
        # resize.avi changes size at frame 10, from 161x97 to 97x161.
        self.assertSucceeded(export(os.path.join(CORPUS, "resize.avi"), self.tmp))
        sizes = []
        for i in range(20):
            with Image.open(os.path.join(self.tmp, frame_name(i))) as img:
                sizes.append(img.size)
        self.assertEqual(sizes, [(161, 97)] * 10 + [(97, 161)] * 10)

    def test_damaged_chunk_mid_export(self):
        # A chunk with data that decodes to nothing: reported, not shown as
        # the frame before it; its neighbours still exact.
        fx = self.corpus["mjpeg"]
        path = damaged_copy(fx, 5, os.path.join(self.tmp, "damaged.avi"))
        out = os.path.join(self.tmp, "out")
        for ext in ("bmp", "png"):
            with self.subTest(format=ext):
                line, = self.assertErrorLines(export("--format", ext, path, out), 1)
                self.assertIn("frame 5 ", line)
                self.assertFrames(out, fx, [i for i in range(fx["count"]) if i != 5], ext)
                for name in os.listdir(out):
                    os.remove(os.path.join(out, name))

    def test_frame_that_cannot_be_written(self):
        # What stands where frame 1's file should go makes that write fail;
        # the frames after it are still written. Opening a FIFO no one reads
        # for writing would wait for a reader for good.
        fx = self.corpus["raw24"]
        cases = [
            ("folder", os.makedirs, os.path.isdir, "Is a directory"),
            ("FIFO no one reads", os.mkfifo, lambda p: stat.S_ISFIFO(os.stat(p).st_mode),
             "a FIFO that no process reads"),
        ]
        for what, make, still, why in cases:
            for ext in ("bmp", "png"):
                with self.subTest(what, format=ext):
                    out = os.path.join(self.tmp, what + ext)
                    os.mkdir(out)
                    target = os.path.join(out, frame_name(1, ext))
                    make(target)
                    line, = self.assertErrorLines(run(TOOL, "--format", ext, fx["path"], out, "0-3", timeout=60), 1)
                    self.assertEqual(line, "framora-export: cannot write frame 1 to '%s': %s" % (target, why))
                    self.assertEqual(sorted(os.listdir(out)), [frame_name(i, ext) for i in range(4)])
                    self.assertTrue(still(target))
                    for i in (0, 2, 3):
                        self.assertFrame(os.path.join(out, frame_name(i, ext)), self.ref("raw24")[i], 0, ext)


@unittest.skipIf(SANITIZED, NO_ADDRESS_LIMIT)
class ExportOutOfMemory(ExportTestCase):
    def test_frames_too_large_for_memory(self):
        # Frame 0 decodes, but the frame buffers do not fit: one line, and
        # nothing on disk, not even OUTDIR or a temporary file.
        path = huge_rle(os.path.join(self.tmp, "huge.avi"))
        for ext in ("bmp", "png"):
            with self.subTest(format=ext):
                out = os.path.join(self.tmp, "out_" + ext)
                line, = self.assertErrorLines(run_limited(TOOL, "--format", ext, path, out), 1)
                self.assertIn("not enough memory for ", line)
                self.assertIn("frame buffers of 16000x16000", line)
                self.assertFalse(os.path.exists(out), "output left despite the error")

    def test_threads_that_cannot_start(self):
        # A stack limit past what the address space has left: no writer
        # thread can start. A line saying so, and no frame written.
        fx = self.corpus["raw24"]
        for ext in ("bmp", "png"):
            with self.subTest(format=ext):
                out = os.path.join(self.tmp, "out_" + ext)
                line, = self.assertErrorLines(run_limited(TOOL, "--format", ext, fx["path"], out,
                                                          stack=2 << 30), 1)
                self.assertIn("cannot start a writer thread", line)
                self.assertEqual(os.listdir(out) if os.path.exists(out) else [], [])


# Runs its arguments in a mount namespace of their own, with a tmpfs of
# $3 bytes on folder $1 (read-only when $4 is set); copies what is on it to
# folder $2 afterwards, as the tmpfs ends with the namespace.
SMALL_FS = """
fs=$1 copy=$2 size=$3 ro=$4
shift 4
mount -t tmpfs -o size="$size" none "$fs" || exit 99
if [ -n "$ro" ]; then mount -o remount,ro "$fs" || exit 99; fi
"$@"
status=$?
cp -a "$fs/." "$copy/" || exit 99
exit $status
"""


def small_fs_unavailable():
    """Why no tmpfs can be mounted here, or None."""
    with tempfile.TemporaryDirectory() as fs, tempfile.TemporaryDirectory() as copy:
        try:
            result = subprocess.run(["unshare", "-m", "sh", "-c", SMALL_FS, "sh", fs, copy, "65536", "", "true"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        except OSError as e:
            return "cannot run unshare: %s" % e
        if result.returncode != 0:
            return "cannot mount a tmpfs in a mount namespace (needs root or CAP_SYS_ADMIN): %s" % (
                result.stderr.decode().strip())
    return None


class ExportFullDisk(ExportTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        why = small_fs_unavailable()
        if why:
            raise unittest.SkipTest(why)

    def in_small_fs(self, size, *args, read_only=False):
        """The tool's result with OUTDIR (the returned folder) on a tmpfs
        of `size` bytes, and a folder holding a copy of what it wrote."""
        fs, copy = os.path.join(self.tmp, "fs"), os.path.join(self.tmp, "copy")
        os.mkdir(fs)
        os.mkdir(copy)
        result = subprocess.run(["unshare", "-m", "sh", "-c", SMALL_FS, "sh", fs, copy, str(size),
                                 "1" if read_only else "", TOOL, *[a.replace("FS", fs) for a in args]],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        self.assertNotEqual(result.returncode, 99, result.stderr)
        return result, fs, copy

    def test_full_disk_stops_the_export(self):
        # Room for five frames and part of a sixth: the first write that
        # fails stops the export with one line naming its file and one
        # telling how far it got. What was written is whole, and no
        # temporary file is left.
        fx = self.corpus["raw24"]
        page = 4096
        for ext in ("bmp", "png"):
            with self.subTest(format=ext):
                whole = os.path.join(self.tmp, "whole_" + ext)
                self.assertSucceeded(export("--format", ext, fx["path"], whole))
                sizes = [os.path.getsize(os.path.join(whole, frame_name(i, ext))) for i in range(20)]
                room = sum(-(-n // page) for n in sizes[:5]) * page + page
                result, fs, copy = self.in_small_fs(room, "--format", ext, fx["path"], "FS")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, b"")
                lines = result.stderr.decode().splitlines()
                self.assertEqual(len(lines), 2, lines)
                failed = re.fullmatch(r"framora-export: cannot write frame (\d+) to '(.*)': No space left on device",
                                      lines[0])
                self.assertTrue(failed, lines[0])
                self.assertEqual(failed.group(2), os.path.join(fs, frame_name(int(failed.group(1)), ext)))
                summary = re.fullmatch(r"framora-export: export stopped: (\d+) of 20 frames written, (\d+) left",
                                       lines[1])
                self.assertTrue(summary, lines[1])
                written, left = int(summary.group(1)), int(summary.group(2))
                self.assertEqual(written + left, 20)
                # Fewer than five when writers on other cores held part of
                # the room in files that were then removed.
                self.assertTrue(0 < written < 20, written)
                names = os.listdir(copy)
                self.assertEqual(len(names), written, names)
                self.assertNotIn(frame_name(int(failed.group(1)), ext), names)
                for name in names:
                    self.assertRegex(name, r"^frame_\d{6}\.%s$" % ext)
                    with open(os.path.join(copy, name), "rb") as a, open(os.path.join(whole, name), "rb") as b:
                        self.assertTrue(a.read() == b.read(), name)
                shutil.rmtree(fs)
                shutil.rmtree(copy)

    def test_read_only_file_system(self):
        fx = self.corpus["raw24"]
        result, fs, copy = self.in_small_fs(65536, fx["path"], "FS", read_only=True)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr.decode().splitlines(),
                         ["framora-export: cannot write to folder '%s': Read-only file system" % fs])
        self.assertEqual(os.listdir(copy), [])


class ExportInterrupted(ExportTestCase):
    FRAMES = 1000

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # Long enough that a signal sent once the first frame is on disk
        # comes before the last.
        cls.folder = tempfile.TemporaryDirectory()
        cls.video = os.path.join(cls.folder.name, "long.avi")
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=size=160x120:rate=25", "-frames:v", str(cls.FRAMES), "-c:v", "mjpeg", "-f", "avi",
                        cls.video], check=True, timeout=300)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def start_and_signal(self, out, sig, *flags, preexec_fn=None):
        """Starts an export into `out` and sends it `sig` once its first
        frame file is there; returns its result."""
        proc = subprocess.Popen([TOOL, *flags, "--format", "png", self.video, out], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        stdout, stderr = signal_when(
            proc, lambda: os.path.isdir(out) and any(n.endswith(".png") for n in os.listdir(out)), sig, timeout=120)
        return proc.returncode, stdout, stderr

    def test_interrupted_and_resumed(self):
        # A process that ignores SIGINT (a shell's background job) goes on
        # to the end: that export is the one the others are held against.
        whole = os.path.join(self.tmp, "whole")
        status, stdout, stderr = self.start_and_signal(
            whole, signal.SIGINT, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
        self.assertEqual((status, stdout, stderr), (0, b"", b""))
        self.assertEqual(len(os.listdir(whole)), self.FRAMES)
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                out = os.path.join(self.tmp, sig.name)
                status, stdout, stderr = self.start_and_signal(out, sig)
                # Ended by the signal itself: a shell shows 128 + its number.
                self.assertEqual(status, -sig, stderr)
                self.assertEqual(stdout, b"")
                names = sorted(os.listdir(out))
                self.assertEqual(stderr.decode().splitlines(),
                                 ["framora-export: interrupted: %d of %d frames written" % (len(names), self.FRAMES)])
                self.assertTrue(0 < len(names) < self.FRAMES, len(names))
                for name in names:  # no temporary file
                    self.assertRegex(name, r"^frame_\d{6}\.png$")
                before = {n: os.stat(os.path.join(out, n)) for n in names}
                # -n goes on where it stopped, leaving what is there alone.
                self.assertSucceeded(export("-n", "--format", "png", self.video, out))
                self.assertEqual(sorted(os.listdir(out)), sorted(os.listdir(whole)))
                for name, st in before.items():
                    now = os.stat(os.path.join(out, name))
                    self.assertEqual((now.st_ino, now.st_mtime_ns), (st.st_ino, st.st_mtime_ns), name)
                for name in os.listdir(whole):
                    with open(os.path.join(out, name), "rb") as a, open(os.path.join(whole, name), "rb") as b:
                        self.assertTrue(a.read() == b.read(), name)


    def test_signal_ends_an_export_whose_writer_is_blocked(self):
        # Frame 0's file is a FIFO whose reader never reads: its writer
        # blocks once the pipe is full, and can finish no file. A signal
        # still ends the export, by that signal, with its line. It is sent
        # once the first bytes are in the pipe, so the export is at work;
        # blocked already or about to be, the writer can do no more.
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                out = os.path.join(self.tmp, sig.name)
                os.mkdir(out)
                fifo = os.path.join(out, frame_name(0))
                os.mkfifo(fifo)
                reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
                self.addCleanup(os.close, reader)
                fcntl.fcntl(reader, fcntl.F_SETPIPE_SZ, 4096)  # less than a frame
                proc = subprocess.Popen([TOOL, self.video, out, "0-9"], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
                waiting = bytearray(4)

                def bytes_in_pipe():
                    fcntl.ioctl(reader, termios.FIONREAD, waiting)
                    return int.from_bytes(waiting, sys.byteorder) > 0
                stdout, stderr = signal_when(proc, bytes_in_pipe, sig, poll=0.01)
                self.assertEqual(proc.returncode, -sig, stderr)
                self.assertEqual(stdout, b"")
                # Readers on several cores may hand on later frames first:
                # those the writer finished before frame 0 are there, whole.
                names = sorted(os.listdir(out))
                self.assertEqual(stderr.decode(), "framora-export: interrupted: %d of 10 frames written\n"
                                 % (len(names) - 1))
                self.assertEqual(names[0], frame_name(0))
                for name in names[1:]:
                    self.assertRegex(name, r"^frame_\d{6}\.bmp$")
                    self.assertEqual(read_image(os.path.join(out, name))[2].shape, (120, 160, 3), name)


class ExportConsole(ExportTestCase):
    def test_help(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag=flag):
                result = export(flag)
                self.assertEqual(result.returncode, 0)
                self.assertIn(b"usage: framora-export [-n] [-q] [--highlight [--threshold N]] [--format bmp|png] "
                              b"[--prefix NAME] VIDEO OUTDIR [FRAMES ...]", result.stdout)
                self.assertEqual(result.stderr, b"")

    def on_terminal(self, *args):
        """Runs the tool with standard error on a terminal: its exit
        status, what the terminal got and standard output."""
        master, slave = pty.openpty()
        try:
            proc = subprocess.Popen([TOOL, *args], stdout=subprocess.PIPE, stderr=slave, stdin=subprocess.DEVNULL)
            os.close(slave)
            slave = None
            seen = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # EIO once the tool has exited
                    break
                if not chunk:
                    break
                seen += chunk
            stdout = proc.stdout.read()
            proc.stdout.close()
            return proc.wait(timeout=60), seen, stdout
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)

    def test_progress_on_a_terminal(self):
        fx = self.corpus["raw24"]
        status, seen, stdout = self.on_terminal(fx["path"], self.tmp)
        self.assertEqual(status, 0, seen)
        n = fx["count"]
        # The counter is rewritten in place; the last one says all are done,
        # and the line is ended (the terminal turns "\n" into "\r\n").
        last = seen.split(b"\r")[-2]
        self.assertTrue(last.startswith(b"frame %d of %d, " % (n, n)), seen)
        self.assertIn(b"frames/s", last)
        self.assertIn(b"0:00 left", last)
        self.assertTrue(seen.startswith(b"\rframe "), seen)
        self.assertTrue(seen.endswith(b"\r\n"), seen)
        self.assertEqual(stdout, b"")
        self.assertEqual(len(os.listdir(self.tmp)), n)

    def test_quiet_on_a_terminal(self):
        # No counter; a frame that cannot be written is still told.
        fx = self.corpus["raw24"]
        os.makedirs(os.path.join(self.tmp, frame_name(1)))
        for flag in ("-q", "--quiet"):
            with self.subTest(flag=flag):
                status, seen, stdout = self.on_terminal(flag, fx["path"], self.tmp, "0-3")
                self.assertEqual(status, 1, seen)
                self.assertEqual(seen.decode().splitlines(), [
                    "framora-export: cannot write frame 1 to '%s': Is a directory"
                    % os.path.join(self.tmp, frame_name(1))])
                self.assertEqual(stdout, b"")
                self.assertEqual(sorted(os.listdir(self.tmp)), [frame_name(i) for i in range(4)])


if __name__ == "__main__":
    if not TOOL or not CORPUS:
        sys.exit("set FRAMORA_EXPORT and FRAMORA_CORPUS")
    unittest.main()
