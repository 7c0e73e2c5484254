"""End-to-end tests of framora-export over the fixture corpus.

Needs FRAMORA_EXPORT (the tool) and FRAMORA_CORPUS (the generated corpus with
corpus.tsv). Written frames are read back with PIL, an independent BMP reader,
and compared with the corpus references (ffmpeg's decode, bottom-up RGB24).
"""

import os
import pty
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

TOOL = os.environ.get("FRAMORA_EXPORT", "")
CORPUS = os.environ.get("FRAMORA_CORPUS", "")


def load_corpus():
    fixtures = {}
    with open(os.path.join(CORPUS, "corpus.tsv")) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            name, file, w, h, n, tol, _comp, _mode, ref = line.rstrip("\n").split("\t")
            fixtures[name] = dict(path=os.path.join(CORPUS, file), width=int(w), height=int(h),
                                  count=int(n), tolerance=int(tol), ref=os.path.join(CORPUS, ref))
    return fixtures


def run(*args):
    return subprocess.run([TOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


def frame_name(i):
    return "frame_%06d.bmp" % i


def reference_frame(fx, i):
    """Frame i of the reference, rows top first (as PIL gives them)."""
    row = fx["width"] * 3
    size = row * fx["height"]
    with open(fx["ref"], "rb") as f:
        f.seek(i * size)
        data = f.read(size)
    assert len(data) == size, "reference too short"
    return b"".join(data[y * row:(y + 1) * row] for y in reversed(range(fx["height"])))


def read_bmp(path):
    with Image.open(path) as im:
        return im.size, im.convert("RGB").tobytes()


def highlighted(rgb):
    out = bytearray(len(rgb))
    for p in range(0, len(rgb), 3):
        r, g, b = rgb[p], rgb[p + 1], rgb[p + 2]
        dark = int(0.3 * r + 0.59 * g + 0.11 * b) <= 50
        out[p:p + 3] = b"\xff\x00\x00" if dark else b"\xff\xff\xff"
    return bytes(out)


class ExportTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(TOOL, os.X_OK):
            raise RuntimeError("FRAMORA_EXPORT does not name the export tool: %r" % TOOL)
        cls.corpus = load_corpus()

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name

    def assertFrame(self, fx, path, index, expected=None, tolerance=None):
        size, got = read_bmp(path)
        self.assertEqual(size, (fx["width"], fx["height"]), path)
        if expected is None:
            expected = reference_frame(fx, index)
        if tolerance is None:
            tolerance = fx["tolerance"]
        worst = max(abs(a - b) for a, b in zip(got, expected))
        self.assertLessEqual(worst, tolerance, "frame %d differs by %d" % (index, worst))

    def assertOneErrorLine(self, result):
        self.assertEqual(result.returncode, 1, result.stderr)
        lines = result.stderr.decode().split("\n")
        self.assertEqual(len(lines), 2, "expected one line on stderr: %r" % result.stderr)
        self.assertEqual(lines[1], "")
        self.assertTrue(lines[0].startswith("framora-export: "), lines[0])
        return lines[0]


class ExportFrames(ExportTestCase):
    def test_every_frame_matches_the_reference(self):
        # raw24 must be exact (161 wide: rows need a pad byte); h264 has
        # B-frames and open GOPs, compared within the corpus tolerance.
        for name in ("raw24", "h264"):
            with self.subTest(fixture=name):
                fx = self.corpus[name]
                out = os.path.join(self.tmp, name, "nested", "out")  # parents missing too
                result = run(fx["path"], out)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")  # no progress when not a terminal
                self.assertIn(b"OpenVideoFile... Done.", result.stdout)
                self.assertEqual(sorted(os.listdir(out)), [frame_name(i) for i in range(fx["count"])])
                for i in range(fx["count"]):
                    self.assertFrame(fx, os.path.join(out, frame_name(i)), i)

    def test_listed_indices_in_shuffled_order(self):
        # Backward and forward jumps across key frames of a B-frame stream,
        # into a folder that already exists.
        fx = self.corpus["h264"]
        indices = [37, 2, 59, 0, 13, 12, 47]
        self.assertGreater(fx["count"], max(indices))
        result = run(fx["path"], self.tmp, *map(str, indices))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(self.tmp)), sorted(frame_name(i) for i in indices))
        for i in indices:
            self.assertFrame(fx, os.path.join(self.tmp, frame_name(i)), i)

    def test_highlight(self):
        fx = self.corpus["raw24"]
        n = fx["count"]
        indices = [0, n - 1, n // 2]
        result = run("--highlight", fx["path"], self.tmp, *map(str, indices))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(self.tmp)), sorted(frame_name(i) for i in indices))
        for i in indices:
            expected = highlighted(reference_frame(fx, i))
            # The fixture must have both kinds, or the check proves little.
            self.assertIn(b"\xff\x00\x00", expected)
            self.assertIn(b"\xff\xff\xff", expected)
            self.assertFrame(fx, os.path.join(self.tmp, frame_name(i)), i, expected, tolerance=0)


class ExportErrors(ExportTestCase):
    def test_bad_command_lines_and_inputs(self):
        raw24 = self.corpus["raw24"]["path"]
        a_file = os.path.join(self.tmp, "a_file")
        with open(a_file, "w") as f:
            f.write("not a folder")
        out = os.path.join(self.tmp, "out")
        cases = [
            ("unknown option", ["--frobnicate", raw24, out]),
            ("no arguments", []),
            ("no OUTDIR", [raw24]),
            ("index not a number", [raw24, out, "3", "x"]),
            ("negative index", [raw24, out, "-1"]),
            ("signed index", [raw24, out, "+1"]),
            ("fractional index", [raw24, out, "1.5"]),
            ("index with trailing junk", [raw24, out, "1x"]),
            ("empty index", [raw24, out, ""]),
            ("hex index", [raw24, out, "0x1"]),
            ("missing video", [os.path.join(CORPUS, "missing.avi"), out]),
            ("not an AVI", [os.path.join(CORPUS, "wav.avi"), out]),
            ("random bytes", [os.path.join(CORPUS, "random.avi"), out]),
            ("codec without a decoder", [os.path.join(CORPUS, "unknown_codec.avi"), out]),
            ("OUTDIR is a regular file", [raw24, a_file]),
            ("OUTDIR under a regular file", [raw24, os.path.join(a_file, "sub")]),
        ]
        for name in ("wav.avi", "random.avi", "unknown_codec.avi"):
            self.assertTrue(os.path.isfile(os.path.join(CORPUS, name)), name)
        for label, args in cases:
            with self.subTest(label):
                result = run(*args)
                self.assertOneErrorLine(result)
                self.assertFalse(os.path.exists(out), "output written despite the error")

    def test_index_out_of_range_writes_nothing(self):
        fx = self.corpus["raw24"]
        n = fx["count"]
        for bad in (str(n), "99999999999999999999999"):
            with self.subTest(index=bad):
                out = os.path.join(self.tmp, "out" + bad)
                line = self.assertOneErrorLine(run(fx["path"], out, "0", bad, "1"))
                self.assertIn(bad, line)
                self.assertIn("0 to %d" % (n - 1), line)
                self.assertFalse(os.path.exists(out))

    def test_frame_that_cannot_be_read(self):
        # resize.avi changes size at frame 10: the frame no longer fits the
        # buffer, and the reader refuses it.
        path = os.path.join(CORPUS, "resize.avi")
        line = self.assertOneErrorLine(run(path, self.tmp, "3", "12", "4"))
        self.assertIn("frame 12", line)
        self.assertEqual(os.listdir(self.tmp), [frame_name(3)])

    def test_frame_that_cannot_be_saved(self):
        # A folder where frame 1's file should go makes that save fail.
        fx = self.corpus["raw24"]
        os.mkdir(os.path.join(self.tmp, frame_name(1)))
        result = run(fx["path"], self.tmp, "0", "1", "2")
        line = self.assertOneErrorLine(result)
        self.assertIn(frame_name(1), line)
        # The BMP module's own message stays on stdout, ended by a newline.
        self.assertTrue(result.stdout.endswith(b"Could not write to file.\n"), result.stdout[-80:])
        self.assertEqual(sorted(os.listdir(self.tmp)), [frame_name(0), frame_name(1)])


class ExportConsole(ExportTestCase):
    def test_help(self):
        for flag in ("--help", "-h"):
            with self.subTest(flag=flag):
                result = run(flag)
                self.assertEqual(result.returncode, 0)
                self.assertIn(b"usage: framora-export [--highlight] VIDEO OUTDIR [INDEX ...]", result.stdout)
                self.assertEqual(result.stderr, b"")

    def test_progress_on_a_terminal(self):
        fx = self.corpus["raw24"]
        master, slave = pty.openpty()
        try:
            proc = subprocess.Popen([TOOL, fx["path"], self.tmp], stdout=subprocess.PIPE,
                                    stderr=slave, stdin=subprocess.DEVNULL)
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
            self.assertEqual(proc.wait(timeout=60), 0, seen)
        finally:
            os.close(master)
            if slave is not None:
                os.close(slave)
        # The terminal turns "\n" into "\r\n".
        n = fx["count"]
        counters = [f"\rExporting frame {i}/{n}".encode() for i in range(1, n + 1)]
        self.assertEqual(seen, b"".join(counters) + b"\r\n")
        self.assertNotIn(b"Exporting", stdout)
        self.assertEqual(len(os.listdir(self.tmp)), n)


if __name__ == "__main__":
    if not TOOL or not CORPUS:
        sys.exit("set FRAMORA_EXPORT and FRAMORA_CORPUS")
    unittest.main()
