"""Streams whose pictures change size: each frame read at its picture's own
size, equal to the decoder's own picture (the ffmpeg tool's decode with
-autoscale 0, which does not scale later pictures to the first one's size),
through the toolkit in any order, and through framora-export, framora-stats
and framora-info --sizes with one to three readers.

Needs FRAMORA_FRAME_DUMP, FRAMORA_EXPORT, FRAMORA_STATS, FRAMORA_INFO,
FRAMORA_FFMPEG and FRAMORA_FFPROBE. The fixtures are written with the ffmpeg
tool at test time.
"""

import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frame_tools_util import dark_mask, run  # noqa: E402

DUMP = os.environ.get("FRAMORA_FRAME_DUMP", "")
EXPORT = os.environ.get("FRAMORA_EXPORT", "")
STATS = os.environ.get("FRAMORA_STATS", "")
INFO = os.environ.get("FRAMORA_INFO", "")
FFMPEG = os.environ.get("FRAMORA_FFMPEG", "ffmpeg")
FFPROBE = os.environ.get("FRAMORA_FFPROBE", "ffprobe")

# (name, suffix, encoder arguments, segment sizes with their seconds). Each
# file is its segments, encoded apart and joined with the concat demuxer
# without re-encoding: the stream changes size where a segment starts, as a
# browser's or a call's recording does. Later pictures larger than the first
# make the tools' frame buffers grow: vp9's past the 2 MiB its first
# pictures' buffers are rounded to. Widths that are not a multiple of 16
# take the converter's other path.
FIXTURES = [
    ("vp8", ".webm", ["-c:v", "libvpx", "-g", "5", "-b:v", "300k"],
     [("96x64", 1), ("176x144", 1), ("100x60", 1)]),
    ("vp9", ".webm", ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-g", "5"],
     [("64x48", 0.5), ("1000x760", 0.3)]),
    # B-frames, and an SPS of another size at the second segment's start.
    ("h264", ".mp4", ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-bf", "2", "-g", "6"],
     [("64x48", 1), ("160x120", 1.2)]),
    # MJPEG in AVI: the stream header gives one size, the pictures another.
    ("mjpeg", ".avi", ["-c:v", "mjpeg"], [("64x48", 1), ("98x62", 1)]),
    # TIFF frames in a QuickTime file, the first larger than the rest.
    ("tiff", ".mov", ["-c:v", "tiff"], [("64x48", 0.4), ("32x24", 1)]),
]


def ffmpeg(*args):
    subprocess.run([FFMPEG, "-v", "error", "-y", *args], check=True, stdin=subprocess.DEVNULL)


def make_fixture(folder, name, suffix, encoder, segments):
    parts = []
    for k, (size, seconds) in enumerate(segments):
        part = os.path.join(folder, "%s_part%d%s" % (name, k, suffix))
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=%s:rate=10" % size, "-t", str(seconds), *encoder, part)
        parts.append(part)
    listing = os.path.join(folder, name + ".txt")
    with open(listing, "w") as f:
        f.writelines("file '%s'\n" % p for p in parts)
    path = os.path.join(folder, name + suffix)
    ffmpeg("-f", "concat", "-safe", "0", "-i", listing, "-c", "copy", path)
    return path


def reference(path):
    """The decoder's pictures at their own sizes, top row first: a list of
    height x width x 3 uint8 arrays."""
    probe = subprocess.run([FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=width,height",
                            "-of", "csv=p=0", path], capture_output=True, text=True, check=True).stdout
    sizes = [tuple(int(v) for v in line.split(",")[:2]) for line in probe.split()]
    raw = subprocess.run([FFMPEG, "-v", "error", "-i", path, "-fps_mode", "passthrough", "-autoscale", "0",
                          "-pix_fmt", "rgb24", "-f", "rawvideo", "-"], capture_output=True, check=True).stdout
    assert len(raw) == sum(w * h * 3 for w, h in sizes), "rawvideo output does not match ffprobe's sizes"
    frames, at = [], 0
    for w, h in sizes:
        frames.append(np.frombuffer(raw, np.uint8, w * h * 3, at).reshape(h, w, 3))
        at += w * h * 3
    return frames


def distinct_sizes(frames):
    sizes = []
    for f in frames:
        size = "%dx%d" % (f.shape[1], f.shape[0])
        if size not in sizes:
            sizes.append(size)
    return sizes


def stats_row(index, rgb, threshold=50):
    """framora-stats' row for a picture, without the time column."""
    n = rgb.shape[0] * rgb.shape[1]
    dark = int(dark_mask(rgb, threshold).sum())
    weighted = (rgb.astype(np.int64) * np.array([30, 59, 11])).sum()
    return "%d,%d,%.6f,%.3f" % (index, dark, dark / n, weighted / (100.0 * n))


class SizeChanges(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in (DUMP, EXPORT, STATS, INFO):
            if not (tool and os.access(tool, os.X_OK)):
                raise AssertionError("a tool is missing: FRAMORA_FRAME_DUMP, FRAMORA_EXPORT, FRAMORA_STATS and "
                                     "FRAMORA_INFO must name the programs")
        cls.dir = tempfile.mkdtemp(prefix="framora-sizes-")
        cls.files, cls.refs = {}, {}
        for name, suffix, encoder, segments in FIXTURES:
            path = make_fixture(cls.dir, name, suffix, encoder, segments)
            cls.files[name] = path
            cls.refs[name] = reference(path)
            # The fixture is what it claims: its pictures change size.
            assert distinct_sizes(cls.refs[name]) == [s for s, _ in segments], name

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_toolkit_reads_each_picture_at_its_size_in_any_order(self):
        for name, path in sorted(self.files.items()):
            frames = self.refs[name]
            n = len(frames)
            shuffled = list(range(n))
            random.Random(name).shuffle(shuffled)
            for label, order in (("in order", list(range(n))), ("backwards", list(range(n - 1, -1, -1))),
                                 ("shuffled", shuffled)):
                with self.subTest(name, order=label):
                    result = subprocess.run([DUMP, path] + [str(i) for i in order], capture_output=True)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    out, at, wrong = result.stdout, 0, []
                    for i in order:
                        size = frames[i].size
                        if out[at:at + size] != frames[i].tobytes():
                            wrong.append(i)
                        at += size
                    self.assertEqual(at, len(out), "bytes written")
                    self.assertEqual(wrong, [], "frames that differ from the decoder's picture")

    def check_export(self, name, readers, fmt, frame_args, want):
        out = os.path.join(self.dir, "export_%s_%d_%s" % (name, readers, fmt))
        shutil.rmtree(out, ignore_errors=True)
        result = run(EXPORT, "-q", "--format", fmt, self.files[name], out, *frame_args, readers=readers)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(sorted(os.listdir(out)), ["frame_%06d.%s" % (i, fmt) for i in want])
        wrong = []
        for i in want:
            with Image.open(os.path.join(out, "frame_%06d.%s" % (i, fmt))) as img:
                got = np.asarray(img.convert("RGB"))
            if got.shape != self.refs[name][i].shape or not np.array_equal(got, self.refs[name][i]):
                wrong.append(i)
        self.assertEqual(wrong, [], "frame files that differ from the decoder's picture")

    def test_export_writes_each_frame_at_its_own_size(self):
        for name in sorted(self.files):
            n = len(self.refs[name])
            # A shuffled list of every third frame from 1: runs that start
            # inside groups, and at sizes other than frame 0's.
            some = list(range(1, n, 3))
            random.Random(name).shuffle(some)
            for readers in (1, 2, 3):
                with self.subTest(name, readers=readers):
                    self.check_export(name, readers, "bmp", [], list(range(n)))
                    self.check_export(name, readers, "png", [str(i) for i in some], sorted(some))

    def test_stats_count_over_each_pictures_own_pixels(self):
        for name in sorted(self.files):
            frames = self.refs[name]
            n = len(frames)
            some = list(range(n - 1, 0, -2))
            for readers in (1, 2, 3):
                for label, args, want in (("every frame", [], list(range(n))),
                                          ("every other, named backwards", [str(i) for i in some], sorted(some))):
                    with self.subTest(name, readers=readers, frames=label):
                        result = run(STATS, "-q", self.files[name], *args, readers=readers)
                        self.assertEqual((result.returncode, result.stderr), (0, b""))
                        rows = result.stdout.decode().splitlines()[1:]
                        self.assertEqual([r.rsplit(",", 1)[0] for r in rows],
                                         [stats_row(i, frames[i]) for i in want])

    def test_info_counts_the_sizes_when_asked(self):
        names = sorted(self.files)
        paths = [self.files[n] for n in names]
        result = run(INFO, "--sizes", "--json", *paths)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        for name, obj in zip(names, json.loads(result.stdout)):
            with self.subTest(name):
                sizes = distinct_sizes(self.refs[name])
                self.assertEqual((obj["width"], obj["height"]), self.refs[name][0].shape[1::-1])
                self.assertEqual((obj["sizes"], obj["undecoded_frames"]), (sizes, 0))
        text = run(INFO, "--sizes", self.files["vp8"])
        self.assertEqual((text.returncode, text.stderr), (0, b""))
        self.assertIn(b"\nsizes: 3 (96x64, 176x144, 100x60)\n", text.stdout)
        # Without --sizes only the index and frame 0 are read: no sizes.
        plain = run(INFO, "--json", self.files["vp8"])
        self.assertNotIn("sizes", json.loads(plain.stdout)[0])
        self.assertNotIn(b"\nsizes:", run(INFO, self.files["vp8"]).stdout)


if __name__ == "__main__":
    unittest.main()
