"""Key flags that lie: MP4/3GP files whose sync-sample table names pictures
a decode cannot start from, read through framora-export with 1 to 3
readers and through the toolkit in order, backwards and shuffled; every
frame must be the ffmpeg tool's sequential decode.

Needs FRAMORA_EXPORT, FRAMORA_FRAME_DUMP (tests/frame_dump.cpp) and
FRAMORA_FFMPEG. The fixtures are written at test time with the ffmpeg tool
and tests/fixtures/key_fixtures.py.
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
EXPORT = os.environ.get("FRAMORA_EXPORT", "")
DUMP = os.environ.get("FRAMORA_FRAME_DUMP", "")
FFMPEG = os.environ.get("FRAMORA_FFMPEG", "ffmpeg")
KEY_FIXTURES = os.path.join(HERE, "fixtures", "key_fixtures.py")

SOURCE = ["-f", "lavfi", "-i", "testsrc2=size=176x144:rate=25", "-t", "4"]

# (name, encoder arguments, suffix, samples the stss names (1-based) or
# "all"). Each flags P (and B) pictures as sync samples; the picture type
# is in the picture header (H.263, MPEG-4 part 2) or known only to the
# decoder (MPEG-2).
LYING = [
    ("h263_every_sample", ["-c:v", "h263", "-g", "300"], ".3gp", "all"),
    ("h263_some", ["-c:v", "h263", "-g", "40"], ".3gp", "1,13,41,50,77"),
    ("mpeg4_bframes", ["-c:v", "mpeg4", "-bf", "2", "-g", "25", "-q:v", "4"], ".mp4", "1,11,26,40,51,77"),
    ("mpeg2_decoder_told", ["-c:v", "mpeg2video", "-bf", "2", "-g", "25"], ".mp4", "1,11,26,40,51,77"),
]


def ffmpeg(*args):
    subprocess.run([FFMPEG, "-v", "error", "-y", *args], check=True, stdin=subprocess.DEVNULL)


def reference(path):
    """The ffmpeg tool's sequential decode: frames x rows x columns x RGB."""
    probe = subprocess.run([FFMPEG, "-v", "error", "-i", path, "-frames:v", "1", "-f", "image2pipe", "-c:v", "ppm",
                            "-"], capture_output=True, check=True).stdout
    w, h = (int(v) for v in probe.split(b"\n")[1].split())
    raw = subprocess.run([FFMPEG, "-v", "error", "-i", path, "-fps_mode", "passthrough", "-pix_fmt", "rgb24", "-f",
                          "rawvideo", "-"], capture_output=True, check=True).stdout
    return np.frombuffer(raw, dtype=np.uint8).reshape(-1, h, w, 3)


class KeyFlags(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool, what in ((EXPORT, "FRAMORA_EXPORT"), (DUMP, "FRAMORA_FRAME_DUMP")):
            if not (tool and os.access(tool, os.X_OK)):
                raise AssertionError("%s does not name the program" % what)
        cls.dir = tempfile.mkdtemp(prefix="framora-keys-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def edited(self, name, *args):
        """Runs key_fixtures.py with `args`, "OUT" standing for the file
        `name` it makes."""
        out = os.path.join(self.dir, name)
        subprocess.run([sys.executable, KEY_FIXTURES, *(out if a == "OUT" else a for a in args)], check=True,
                       env=dict(os.environ, FRAMORA_FFMPEG=FFMPEG))
        return out

    def check_every_way(self, path, frames):
        """Exports with 1 to 3 readers, and reads in order, backwards and
        shuffled, against `frames`."""
        n = len(frames)
        h, w = frames.shape[1:3]
        for readers in (1, 2, 3):
            out = os.path.join(self.dir, "export%d" % readers)
            shutil.rmtree(out, ignore_errors=True)
            result = subprocess.run([EXPORT, "-q", path, out], capture_output=True, timeout=300,
                                    env=dict(os.environ, FRAMORA_READERS=str(readers)))
            self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
            wrong = [i for i in range(n)
                     if not np.array_equal(np.asarray(Image.open(os.path.join(out, "frame_%06d.bmp" % i))),
                                           frames[i])]
            self.assertEqual(wrong, [], "%d readers: frames that differ from the sequential decode" % readers)
            self.assertFalse(os.path.exists(os.path.join(out, "frame_%06d.bmp" % n)))
        shuffled = list(range(n))
        random.Random(path).shuffle(shuffled)
        for label, order in (("in order", list(range(n))), ("backwards", list(range(n - 1, -1, -1))),
                             ("shuffled", shuffled)):
            result = subprocess.run([DUMP, path, *map(str, order)], capture_output=True, timeout=300)
            self.assertEqual(result.returncode, 0, "%s: %s" % (label, result.stderr.decode(errors="replace")))
            got = np.frombuffer(result.stdout, dtype=np.uint8).reshape(-1, h, w, 3)
            self.assertEqual(len(got), n, label)
            wrong = [i for k, i in enumerate(order) if not np.array_equal(got[k], frames[i])]
            self.assertEqual(wrong, [], "%s: frames that differ from the sequential decode" % label)

    def test_sync_flags_on_predicted_pictures(self):
        for name, enc, suffix, samples in LYING:
            with self.subTest(name):
                made = os.path.join(self.dir, name + "_made" + suffix)
                ffmpeg(*SOURCE, *enc, made)
                path = self.edited(name + suffix, "lying-stss", made, "OUT", samples)
                frames = reference(path)
                # The edit keeps the pictures: only the flags lie.
                self.assertTrue(np.array_equal(frames, reference(made)))
                self.check_every_way(path, frames)

    def test_keys_whose_parameter_sets_came_before(self):
        # Two encodes joined: the second's parameter sets (same ids, other
        # coding tools and reference counts) ride only in its first sample;
        # its later IDR pictures are sync samples without them.
        for codec in ("h264", "hevc"):
            with self.subTest(codec):
                path = self.edited("late_pps_%s.mp4" % codec, "late-pps", "OUT", codec)
                frames = reference(path)
                self.assertEqual(len(frames), 100)
                # The cause is there: a decoder started at the last IDR
                # (frame 80, 3.2 s) has the first encode's sets and gives
                # another picture.
                seeked = subprocess.run([FFMPEG, "-v", "quiet", "-ss", "3.2", "-i", path, "-frames:v", "1",
                                         "-pix_fmt", "rgb24", "-f", "rawvideo", "-"], capture_output=True).stdout
                self.assertNotEqual(seeked, frames[80].tobytes())
                self.check_every_way(path, frames)

if __name__ == "__main__":
    unittest.main()
