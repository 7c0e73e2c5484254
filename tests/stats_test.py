"""End-to-end tests of framora-stats over the fixture corpus.

Needs FRAMORA_STATS (the tool) and FRAMORA_CORPUS (the generated corpus).
Each row is checked against the same numbers computed here with numpy from
the corpus reference (the ffmpeg tool's decode).
"""

import os
import random
import signal
import subprocess
import sys
import tempfile
import unittest

import numpy as np

from frame_tools_util import (CORPUS, NO_ADDRESS_LIMIT, SANITIZED, VERSION_LINE, dark_mask, damaged_copy,
                              damaged_frames_copy, huge_rle, load_corpus, long_video, luminance, no_frames_avi,
                              reference, run, run_limited, signal_when, unreadable_copy, write_raw24)

TOOL = os.environ.get("FRAMORA_STATS", "")
HEADER = "frame,dark_pixels,dark_fraction,mean_luminance,time"


def stats(*args):
    return run(TOOL, *args)


def expected_row(index, rgb, threshold, rate=(25, 1)):
    """The row for one frame, as text. The mean is the exact mean of the
    luminance; written from the integer sum 30 R + 59 G + 11 B, which it is
    100 times, so that the rounding to 3 decimals is exact too. The corpus
    is written at 25 frames a second; rate is (rate, scale)."""
    n = rgb.shape[0] * rgb.shape[1]
    dark = int(dark_mask(rgb, threshold).sum())
    weighted = int((rgb.astype(np.int64) * np.array([30, 59, 11])).sum())
    return "%d,%d,%.6f,%.3f,%.6f" % (index, dark, dark / n, weighted / (100 * n), index * rate[1] / rate[0])


class StatsTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(TOOL, os.X_OK):
            raise RuntimeError("FRAMORA_STATS does not name the stats tool: %r" % TOOL)
        cls.corpus = load_corpus()

    def rows(self, result):
        """The data rows of a run, split; the header must come first."""
        lines = result.stdout.decode().split("\n")
        self.assertEqual(lines[0], HEADER)
        self.assertEqual(lines[-1], "", "output not ended by a newline")
        return lines[1:-1]

    def assertRowsExact(self, result, fx, indices, threshold):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        ref = reference(fx)
        self.assertEqual(self.rows(result), [expected_row(i, ref[i], threshold) for i in indices])

    def assertErrorLines(self, result, count, status=1):
        self.assertEqual(result.returncode, status, result.stderr)
        text = result.stderr.decode()
        self.assertTrue(text.endswith("\n"), text)
        lines = text[:-1].split("\n")
        self.assertEqual(len(lines), count, "expected %d lines on stderr: %r" % (count, text))
        for line in lines:
            self.assertTrue(line.startswith("framora-stats: "), line)
        return lines


class StatsRows(StatsTestCase):
    def test_exact_sources_every_frame(self):
        # Raw RGB, palette with palette changes, 32-bit and top-down raw.
        for name in ("raw24", "pal8_changes", "rgb32", "raw24_topdown"):
            with self.subTest(fixture=name):
                fx = self.corpus[name]
                self.assertEqual(fx["tolerance"], 0)
                self.assertRowsExact(stats(fx["path"]), fx, range(fx["count"]), 50)

    def test_thresholds(self):
        fx = self.corpus["raw24"]
        for threshold in ("0", "50", "255", "127"):
            with self.subTest(threshold=threshold):
                self.assertRowsExact(stats("--threshold", threshold, fx["path"]), fx, range(fx["count"]),
                                     int(threshold))
        # 255 takes every pixel; 50 is the default.
        rows = self.rows(stats("--threshold=255", fx["path"], "0"))
        self.assertEqual(rows[0].split(",")[2], "1.000000")
        self.assertEqual(stats(fx["path"]).stdout, stats("--threshold", "50", fx["path"]).stdout)

    def test_yuv_source_within_the_tolerance(self):
        # The reader's RGB may differ from the reference by the manifest's
        # tolerance per sample. Luminance grows with every sample, so the
        # count lies between the counts of the reference moved up and down
        # by it, and the mean within it.
        fx = self.corpus["h264"]
        tol = fx["tolerance"]
        ref = reference(fx).astype(np.int64)
        rows = self.rows(stats(fx["path"]))
        self.assertEqual(len(rows), fx["count"])
        for i, row in enumerate(rows):
            frame, dark, fraction, mean, time = row.split(",")
            rgb = ref[i]
            n = rgb.shape[0] * rgb.shape[1]
            most = int(dark_mask(np.clip(rgb - tol, 0, 255), 50).sum())
            least = int(dark_mask(np.clip(rgb + tol, 0, 255), 50).sum())
            self.assertEqual(int(frame), i)
            self.assertTrue(least <= int(dark) <= most, "frame %d: %s dark, not %d..%d" % (i, dark, least, most))
            self.assertEqual(fraction, "%.6f" % (int(dark) / n))
            self.assertLessEqual(abs(float(mean) - luminance(rgb).mean()), tol + 0.0005, row)
            self.assertEqual(time, "%.6f" % (i / 25))

    def test_mean_is_the_double_luminance_mean(self):
        # Against the rule itself (per-pixel doubles), not the integer sum.
        fx = self.corpus["pal8_colour"]
        ref = reference(fx)
        for i, row in enumerate(self.rows(stats(fx["path"]))):
            self.assertLessEqual(abs(float(row.split(",")[3]) - luminance(ref[i]).mean()), 0.0005 + 1e-9)

    def test_time_column_follows_the_stream_rate(self):
        # NTSC's 30000/1001 and a slow 2/3 (1.5 seconds a frame): times that
        # an integer or a rounded rate would get wrong. Rows in every rate.
        frames = [bytes([(17 * n + k) % 256 for k in range(5 * 3 * 3)]) for n in range(40)]
        with tempfile.TemporaryDirectory() as tmp:
            for rate in ((30000, 1001), (2, 3), (25, 1)):
                path = os.path.join(tmp, "rate_%d_%d.avi" % rate)
                write_raw24(path, 5, 3, frames, rate)
                with self.subTest(rate=rate):
                    rows = self.rows(stats(path, "0", "1", "39"))
                    self.assertEqual([r.split(",")[4] for r in rows],
                                     ["%.6f" % (i * rate[1] / rate[0]) for i in (0, 1, 39)])
                    self.assertEqual(rows[2].split(",")[4], {(30000, 1001): "1.301300", (2, 3): "58.500000",
                                                             (25, 1): "1.560000"}[rate])

    def test_frames_in_ascending_order_once(self):
        fx = self.corpus["raw24"]
        result = stats(fx["path"], "17-", "5", "1-9:4", "5", "0")
        self.assertRowsExact(result, fx, [0, 1, 5, 9, 17, 18, 19], 50)


    def test_frames_by_time_on_a_variable_rate(self):
        # Five frames 0.1 s apart, then five 1 s apart (a rate of 10 read
        # naively): a time names the frame on screen then, the last whose
        # time column is at or before it, not time x rate.
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "vfr.mkv")
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                            "testsrc=size=64x48:rate=10", "-frames:v", "10", "-vf",
                            "setpts='if(lt(N,5),N*0.1,0.5+(N-5)*1.0)/TB'", "-fps_mode", "vfr", "-c:v", "mpeg4",
                            path], check=True, timeout=120)
            whole = self.rows(stats(path))
            times = [float(r.split(",")[4]) for r in whole]
            self.assertEqual(times, [0, 0.1, 0.2, 0.3, 0.4, 0.5, 1.5, 2.5, 3.5, 4.5])
            cases = [
                (["2s"], [6]),
                (["0.35s"], [3]),
                (["00:00:04.5"], [9]),
                (["4.599s"], [9]),
                (["0.2s-3s"], [2, 3, 4, 5, 6, 7]),
                (["0s-:1s"], [0, 5, 6, 7, 8]),
                (["0s-0.4s:0.2s"], [0, 2, 4]),
                (["1s-", "1"], [1, 5, 6, 7, 8, 9]),
            ]
            for args, expected in cases:
                with self.subTest(frames=args):
                    result = stats(path, *args)
                    self.assertEqual((result.returncode, result.stderr), (0, b""))
                    self.assertEqual(self.rows(result), [whole[i] for i in expected])
            result = stats(path, "0", "4.6s")
            self.assertEqual((result.returncode, result.stdout), (2, b""))
            self.assertEqual(result.stderr.decode(), "framora-stats: frames '4.6s': past the end; '%s' has frames "
                             "0 to 9, and lasts 4.600000 seconds\n" % path)


class StatsErrors(StatsTestCase):
    def test_command_lines(self):
        """Arguments -> exit status, standard output, standard error's
        lines (after "framora-stats: ")."""
        raw24 = self.corpus["raw24"]["path"]
        ref = reference(self.corpus["raw24"])
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        no_frames = no_frames_avi(os.path.join(tmp.name, "no_frames.avi"))
        locked, as_user = unreadable_copy(raw24, os.path.join(tmp.name, "locked.avi"))
        missing, folder = os.path.join(CORPUS, "missing.avi"), os.path.join(CORPUS, "dir.avi")
        wav, audio = os.path.join(CORPUS, "wav.avi"), os.path.join(CORPUS, "audio_only.avi")
        codec = os.path.join(CORPUS, "unknown_codec.avi")

        def opening(path, why):
            return "cannot open video '%s': %s" % (path, why)
        rows = "\n".join([HEADER] + [expected_row(i, ref[i], 50) for i in (2, 3)]) + "\n"
        usage, failed = 2, 1
        cases = [
            # Usage errors: status 2, no rows.
            ("frame past the end", [raw24, "0", "20"], usage, "",
             ["frames '20': past the last frame; '%s' has frames 0 to 19" % raw24]),
            ("backward range", [raw24, "5-3"], usage, "",
             ["frames '5-3': the range ends before it starts; '%s' has frames 0 to 19" % raw24]),
            ("step 0", [raw24, "0-:0"], usage, "",
             ["frames '0-:0': the step must be 1 or more; '%s' has frames 0 to 19" % raw24]),
            ("junk", [raw24, "1,2"], usage, "",
             ["frames '1,2': not a frame or range (N, A-B, A-B:K, A- or A-:K); '%s' has frames 0 to 19" % raw24]),
            ("negative", [raw24, "-2"], usage, "",
             ["frames '-2': frames are numbered from 0; '%s' has frames 0 to 19" % raw24]),
            ("threshold past 255", ["--threshold", "300", raw24], usage, "",
             ["--threshold takes a whole number from 0 to 255, not '300'"]),
            ("threshold missing", [raw24, "--threshold"], usage, "", ["--threshold needs a value (try --help)"]),
            ("unknown option", ["--dark", raw24], usage, "", ["unknown option '--dark' (try --help)"]),
            ("no video", [], usage, "", ["missing VIDEO (try --help)"]),
            # Inputs that cannot be read: status 1, no rows.
            ("missing video", [missing], failed, "", [opening(missing, "No such file or directory")]),
            ("video is a folder", [folder], failed, "", [opening(folder, "Is a directory")]),
            ("unreadable video", [locked], failed, "", [opening(locked, "Permission denied")], as_user),
            ("not an AVI", [wav], failed, "", [opening(wav, "not a video file the frame tools read (AVI, MP4/MOV, Matroska/WebM)")]),
            ("no video stream", [audio], failed, "", [opening(audio, "the file has no video stream")]),
            ("codec without a decoder", [codec], failed, "",
             [opening(codec, "the installed FFmpeg cannot decode its codec 'QZQZ'")]),
            ("no frames", [no_frames], failed, "", [opening(no_frames, "the file has no frames")]),
            # Quiet runs print the same rows.
            ("quiet", ["-q", raw24, "2-3"], 0, rows, []),
            ("quiet, long", [raw24, "--quiet", "2-3"], 0, rows, []),
        ]
        for label, args, status, stdout, lines, *how in cases:
            with self.subTest(label):
                result = run(TOOL, *args, preexec_fn=how[0] if how else None)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stdout.decode(), stdout)
                self.assertEqual(result.stderr.decode().splitlines(), ["framora-stats: " + t for t in lines])

    def test_version_and_help(self):
        result = stats("--version")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertRegex(result.stdout, VERSION_LINE)
        self.assertTrue(result.stdout.startswith(b"framora-stats "), result.stdout)
        for flag in ("--help", "-h"):
            with self.subTest(flag=flag):
                result = stats(flag)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertTrue(result.stdout.startswith(b"usage: framora-stats [-q] [--threshold N] VIDEO "
                                                         b"[FRAMES ...]\n"), result.stdout)

    def test_frames_that_cannot_be_read(self):
        # The chunks of frames 10 to 19 zeroed: each gets its line, in
        # order, and no row.
        fx = self.corpus["mjpeg"]
        with tempfile.TemporaryDirectory() as tmp:
            result = stats(damaged_frames_copy(fx, range(10, 20), os.path.join(tmp, "damaged.avi")))
        lines = self.assertErrorLines(result, 10)
        for i, line in zip(range(10, 20), lines):
            self.assertIn("frame %d " % i, line)
        self.assertEqual([int(r.split(",")[0]) for r in self.rows(result)],
                         [i for i in range(fx["count"]) if not 10 <= i < 20])

    def test_one_reader_and_several_print_the_same(self):
        # Several readers finish frames out of order; rows and the failure's
        # line still come in frame order, as from a single reader: every
        # frame, and a shuffled list of some, of the files real writers lay
        # out their own way too (B-frames, packed MPEG-4, XviD's delay
        # chunks, dropped frames, audio between the chunks).
        names = ("h264", "mpeg4_opengop", "packed_opengop", "xvid_delay", "xvid_packed_delay", "xvid_packed_lead",
                 "dropped", "h264_audio")
        with tempfile.TemporaryDirectory() as tmp:
            damaged = damaged_copy(self.corpus["mjpeg"], 5, os.path.join(tmp, "damaged.avi"))
            videos = [(self.corpus[n]["path"], self.corpus[n]["count"]) for n in names]
            for path, count in videos + [(damaged, self.corpus["mjpeg"]["count"])]:
                some = [str(i) for i in random.Random(os.path.basename(path)).sample(range(count), count // 3)]
                for label, frames in (("every frame", []), ("shuffled", some)):
                    one = run(TOOL, path, *frames, readers=1)
                    for readers in (2, 3):
                        with self.subTest(video=os.path.basename(path), frames=label, readers=readers):
                            several = run(TOOL, path, *frames, readers=readers)
                            self.assertEqual(several.returncode, one.returncode)
                            self.assertEqual(several.stdout, one.stdout)
                            self.assertEqual(several.stderr, one.stderr)

    def test_damaged_chunk(self):
        fx = self.corpus["mjpeg"]
        with tempfile.TemporaryDirectory() as tmp:
            path = damaged_copy(fx, 5, os.path.join(tmp, "damaged.avi"))
            result = stats(path)
        line, = self.assertErrorLines(result, 1)
        self.assertIn("frame 5 ", line)
        # MJPEG frames are all key frames: the others are as in the whole file.
        whole = self.rows(stats(fx["path"]))
        self.assertEqual(self.rows(result), whole[:5] + whole[6:])


class StatsStopped(StatsTestCase):
    FRAMES = 3000

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.folder = tempfile.TemporaryDirectory()
        cls.video = long_video(os.path.join(cls.folder.name, "long.avi"), cls.FRAMES, "320x240")
        whole = run(TOOL, cls.video)
        assert whole.returncode == 0, whole.stderr
        cls.whole = whole.stdout.decode().split("\n")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_signal_leaves_whole_rows(self):
        # Signalled once its first rows are in the file: the file ends with
        # whole rows, the first ones of a whole run, and one line tells how
        # many; the tool ends by the signal.
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                path = os.path.join(self.folder.name, sig.name + ".csv")
                with open(path, "wb") as out:
                    proc = subprocess.Popen([TOOL, self.video], stdout=out, stderr=subprocess.PIPE)
                _, stderr = signal_when(proc, lambda: os.path.getsize(path) > 0, sig)
                self.assertEqual(proc.returncode, -sig, stderr)
                with open(path) as f:
                    lines = f.read().split("\n")
                rows = len(lines) - 2
                self.assertTrue(0 < rows < self.FRAMES, rows)
                self.assertEqual(lines, self.whole[:rows + 1] + [""])
                self.assertEqual(stderr.decode(),
                                 "framora-stats: interrupted: %d of %d frames written\n" % (rows, self.FRAMES))

    def test_reader_that_goes_away(self):
        # framora-stats VIDEO | head -3: the tool ends without a word, by
        # SIGPIPE, or with status 1 where SIGPIPE is ignored.
        for label, ignored, status in (("SIGPIPE", False, -signal.SIGPIPE), ("SIGPIPE ignored", True, 1)):
            with self.subTest(label):
                def how():
                    if ignored:
                        signal.signal(signal.SIGPIPE, signal.SIG_IGN)
                proc = subprocess.Popen([TOOL, self.video], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        preexec_fn=how)
                try:
                    head = [proc.stdout.readline() for _ in range(3)]
                    proc.stdout.close()
                    stderr = proc.stderr.read()
                    proc.wait(timeout=60)
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.wait()
                    proc.stdout.close()
                    proc.stderr.close()
                self.assertEqual(b"".join(head).decode(), "\n".join(self.whole[:3]) + "\n")
                self.assertEqual((proc.returncode, stderr), (status, b""))


@unittest.skipIf(SANITIZED, NO_ADDRESS_LIMIT)
class StatsOutOfMemory(StatsTestCase):
    def test_frames_too_large_for_memory(self):
        # Frame 0 decodes, but the frame buffers do not fit: one line, and
        # no header row for a run that measures nothing.
        with tempfile.TemporaryDirectory() as tmp:
            result = run_limited(TOOL, huge_rle(os.path.join(tmp, "huge.avi")))
        line, = self.assertErrorLines(result, 1)
        self.assertIn("not enough memory for ", line)
        self.assertIn("frame buffers of 16000x16000", line)
        self.assertEqual(result.stdout, b"")

    def test_counting_thread_that_cannot_start(self):
        # A stack limit past what the address space has left: no thread can
        # start.
        result = run_limited(TOOL, self.corpus["raw24"]["path"], stack=2 << 30)
        line, = self.assertErrorLines(result, 1)
        self.assertIn("cannot start the counting thread", line)
        self.assertEqual(result.stdout, b"")


if __name__ == "__main__":
    if not TOOL or not CORPUS:
        sys.exit("set FRAMORA_STATS and FRAMORA_CORPUS")
    unittest.main()
