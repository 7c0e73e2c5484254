"""End-to-end tests of framora-info over the fixture corpus.

Needs FRAMORA_INFO (the tool), FRAMORA_CORPUS (the generated corpus) and
FRAMORA_FFPROBE. Each field is checked against ffprobe's view of the file or
against what the corpus manifest and make_corpus.sh say the fixture holds.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

from frame_tools_util import load_corpus, run, write_raw24

TOOL = os.environ.get("FRAMORA_INFO", "")
FFPROBE = os.environ.get("FRAMORA_FFPROBE", "ffprobe")

FIELDS = ["file", "format", "frames", "width", "height", "fourcc", "codec", "codec_long_name", "frame_rate",
          "duration", "key_frames", "dropped_chunks", "damaged_chunks", "cut_frames", "rotation", "rotation_applied",
          "sample_aspect_ratio", "index"]

# Fixture, then what ffprobe cannot tell: dropped or placeholder chunks,
# damaged chunks, and key frames where the reader keeps fewer than the
# container flags (None: ffprobe's count of key packets).
CASES = [
    ("raw24", 0, 0, None),
    ("pal8_changes", 0, 0, None),
    ("rle8", 0, 0, None),
    ("cinepak", 0, 0, None),
    ("msvideo1", 0, 0, None),
    ("huffyuv", 0, 0, None),
    ("mjpeg", 0, 0, None),
    ("mpeg4_bframes", 0, 0, None),
    ("h264", 0, 0, None),
    ("packed_bframes", 0, 0, None),
    ("xvid_packed", 0, 0, None),
    # Empty chunks for frames 4, 5 and 13.
    ("dropped", 3, 0, None),
    # Five empty chunks between PCM audio chunks.
    ("h264_audio", 5, 0, None),
    # Two 1-byte delay chunks, flagged key in the index: placeholders.
    ("xvid_delay", 2, 0, 3),
    # No index: every chunk comes flagged key; only the first is known good.
    ("noidx_msvideo1", 0, 0, 1),
    # Cut inside frame 20's data, and inside a chunk's data or header.
    ("truncated", 0, 1, None),
    ("cut_data", 2, 1, None),
    ("cut_header", 2, 1, None),
    ("noidx_cut_header", 2, 1, None),
    # Cut right after a chunk: nothing damaged.
    ("cut_after", 2, 0, None),
]


def info(*args):
    return run(TOOL, *args)


def probe(path):
    """ffprobe's stream entries and its count of key packets."""
    out = subprocess.run([FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_tag_string,codec_name,codec_long_name,r_frame_rate,sample_aspect_ratio",
                          "-show_entries", "packet=flags", "-of", "json", path],
                         stdout=subprocess.PIPE, check=True).stdout
    d = json.loads(out)
    return d["streams"][0], sum("K" in p["flags"] for p in d["packets"])


def text_blocks(stdout):
    """The text output as a list of {field: value} blocks."""
    text = stdout.decode("utf-8", errors="surrogateescape")
    assert text.endswith("\n"), text
    blocks = []
    for block in text[:-1].split("\n\n"):
        fields = {}
        for line in block.split("\n"):
            key, sep, value = line.partition(": ")
            assert sep, "not a 'field: value' line: %r" % line
            fields[key] = value
        blocks.append(fields)
    return blocks


class InfoTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(TOOL, os.X_OK):
            raise RuntimeError("FRAMORA_INFO does not name framora-info: %r" % TOOL)
        cls.corpus = load_corpus()

    def json_run(self, *paths, status=0):
        result = info("--json", *paths)
        self.assertEqual(result.returncode, status, result.stderr)
        doc = json.loads(result.stdout.decode("utf-8"))  # strict: valid UTF-8, valid JSON
        self.assertIsInstance(doc, list)
        self.assertEqual(len(doc), len(paths))
        return doc, result


class Fields(InfoTestCase):
    def test_fields_against_ffprobe_and_the_fixtures(self):
        paths = [self.corpus[name]["path"] for name, *_ in CASES]
        doc, result = self.json_run(*paths)
        self.assertEqual(result.stderr, b"")
        for (name, dropped, damaged, keys), obj in zip(CASES, doc):
            fx = self.corpus[name]
            stream, key_packets = probe(fx["path"])
            with self.subTest(fixture=name):
                self.assertEqual(list(obj), FIELDS)
                self.assertEqual(obj["file"], fx["path"])
                self.assertEqual((obj["frames"], obj["width"], obj["height"]),
                                 (fx["count"], fx["width"], fx["height"]))
                self.assertEqual(obj["fourcc"], stream["codec_tag_string"])
                self.assertEqual(obj["codec"], stream["codec_name"])
                self.assertEqual(obj["codec_long_name"], stream["codec_long_name"])
                self.assertEqual(obj["frame_rate"], stream["r_frame_rate"])
                self.assertEqual(obj["duration"], fx["count"] / 25)
                self.assertEqual(obj["key_frames"], key_packets if keys is None else keys)
                self.assertEqual((obj["dropped_chunks"], obj["damaged_chunks"]), (dropped, damaged))
                self.assertEqual((obj["format"], obj["cut_frames"], obj["rotation"], obj["rotation_applied"]),
                                 ("AVI", 0, 0, False))
                sar = stream.get("sample_aspect_ratio", "N/A")
                self.assertEqual(obj["sample_aspect_ratio"], None if sar in ("N/A", "0:1") else sar)
                self.assertIn(obj["index"], ("the container's index", "every packet read (no index)",
                                             "every packet read (palette changes)"))

    def test_text_blocks_say_the_same(self):
        names = ["h264", "raw24", "dropped"]
        paths = [self.corpus[n]["path"] for n in names]
        doc, _ = self.json_run(*paths)
        result = info(*paths)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        blocks = text_blocks(result.stdout)
        self.assertEqual(len(blocks), len(names))
        for obj, block in zip(doc, blocks):
            self.assertEqual(list(block), [f for f in FIELDS if f not in ("codec_long_name", "rotation_applied")])
            self.assertEqual(block["codec"], "%s (%s)" % (obj["codec"], obj["codec_long_name"]))
            self.assertEqual(block["duration"], "%.6f" % obj["duration"])
            for f in ("file", "format", "frames", "width", "height", "fourcc", "frame_rate", "key_frames",
                      "dropped_chunks", "damaged_chunks", "cut_frames", "index"):
                self.assertEqual(block[f], str(obj[f]), f)
            self.assertEqual(block["rotation"], "%d%s" % (obj["rotation"], " (applied)" if obj["rotation_applied"]
                                                          else ""))
            self.assertEqual(block["sample_aspect_ratio"], obj["sample_aspect_ratio"] or "unknown")

    def test_rates_from_the_stream_header(self):
        # 30000/1001 and 2/3: a rate kept as a whole number, or as a rounded
        # double, shows in frame_rate and duration. ffprobe reads the same.
        frames = [bytes([n] * (4 * 2 * 3)) for n in range(7)]
        with tempfile.TemporaryDirectory() as tmp:
            for rate, duration in (((30000, 1001), "0.233567"), ((2, 3), "10.500000")):
                path = write_raw24(os.path.join(tmp, "r%d.avi" % rate[0]), 4, 2, frames, rate)
                with self.subTest(rate=rate):
                    doc, _ = self.json_run(path)
                    self.assertEqual(doc[0]["frame_rate"], "%d/%d" % rate)
                    self.assertEqual(doc[0]["frame_rate"], probe(path)[0]["r_frame_rate"])
                    self.assertEqual("%.6f" % doc[0]["duration"], duration)
                    self.assertEqual(text_blocks(info(path).stdout)[0]["duration"], duration)


class Failures(InfoTestCase):
    def test_files_that_cannot_be_opened(self):
        # Each gets its line on stderr and, in JSON, an object with the same
        # reason; the files around it are still told, in order.
        good = self.corpus["raw24"]["path"]
        bad = [os.path.join(os.environ["FRAMORA_CORPUS"], n) for n in ("missing.avi", "dir.avi", "random.avi",
                                                                        "audio_only.avi")]
        paths = [good] + bad + [good]
        doc, result = self.json_run(*paths, status=1)
        lines = result.stderr.decode().split("\n")
        self.assertEqual(lines[-1], "")
        self.assertEqual(len(lines) - 1, len(bad), lines)
        for path, line, obj in zip(bad, lines, doc[1:-1]):
            m = re.fullmatch(r"framora-info: cannot open video '(.*)': (.+)", line)
            self.assertTrue(m, line)
            self.assertEqual(m.group(1), path)
            self.assertEqual(obj, {"file": path, "error": m.group(2)})
        self.assertEqual([doc[0]["frames"], doc[-1]["frames"]], [20, 20])
        # Text: blocks for the good files only, the same lines on stderr.
        text = info(*paths)
        self.assertEqual((text.returncode, text.stderr), (1, result.stderr))
        self.assertEqual([b["file"] for b in text_blocks(text.stdout)], [good, good])

    def test_usage_errors(self):
        for args in ([], ["--json"], ["--bogus", self.corpus["raw24"]["path"]], ["-x"]):
            with self.subTest(args=args):
                result = info(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertRegex(result.stderr.decode(), r"^framora-info: .*\(try --help\)\n$")

    def test_help_and_version_on_stdout(self):
        for flag in ("--help", "-h"):
            result = info(flag, "no such file")
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            self.assertTrue(result.stdout.startswith(b"usage: framora-info [--json] VIDEO...\n"))
        result = info("--version")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertRegex(result.stdout.decode(), r"^framora-info \(Framora\) \d+\.\d+\n$")


class LikeFfprobe(InfoTestCase):
    """Where framora-info shows what ffprobe shows, it says it the same way.
    MP4 fixtures are made here with the ffmpeg tool."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.folder = tempfile.TemporaryDirectory()
        cls.base = os.path.join(cls.folder.name, "base.mp4")
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=size=64x48:rate=25", "-frames:v", "5", "-c:v", "mpeg4", cls.base],
                       check=True, timeout=120)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def test_rotation_in_ffprobes_sign(self):
        # The muxer's rotate tag: ffprobe's rotation of the display matrix
        # is 90, -180 and -90 for 90, 180 and 270.
        for tag, expected in (("90", 90), ("180", -180), ("270", -90)):
            with self.subTest(rotate=tag):
                path = os.path.join(self.folder.name, "rotate%s.mp4" % tag)
                subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", self.base, "-c", "copy",
                                "-metadata:s:v:0", "rotate=" + tag, path], check=True, timeout=120)
                ffprobe = subprocess.run([FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries",
                                          "stream_side_data=rotation", "-of", "csv=p=0", path],
                                         stdout=subprocess.PIPE, check=True).stdout.decode().strip()
                self.assertEqual(ffprobe, str(expected))
                doc, _ = self.json_run(path)
                self.assertEqual((doc[0]["rotation"], doc[0]["rotation_applied"]), (expected, True))
                self.assertEqual(text_blocks(info(path).stdout)[0]["rotation"], "%d (applied)" % expected)

    def test_matroska_doctype_and_codec_id(self):
        # ffprobe says matroska,webm and [0][0][0][0] for both: the file's
        # DocType and CodecID say more.
        cases = [
            ("copy.mkv", ["-c", "copy"], "MKV", "V_MPEG4/ISO/ASP"),
            ("h264.mkv", ["-c:v", "libx264"], "MKV", "V_MPEG4/ISO/AVC"),
            ("vp9.webm", ["-c:v", "libvpx-vp9"], "WebM", "V_VP9"),
        ]
        for name, codec, fmt, codec_id in cases:
            with self.subTest(name):
                path = os.path.join(self.folder.name, name)
                subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", self.base, *codec, path],
                               check=True, timeout=120)
                doc, _ = self.json_run(path)
                self.assertEqual((doc[0]["format"], doc[0]["fourcc"]), (fmt, codec_id))
                block = text_blocks(info(path).stdout)[0]
                self.assertEqual((block["format"], block["fourcc"]), (fmt, codec_id))

    def test_files_that_say_why_they_are_no_video(self):
        with open(self.base, "rb") as f:
            data = f.read()
        moov = data.find(b"moov") - 4
        self.assertGreater(moov, 0)
        cases = [
            ("empty", b"", "the file is empty"),
            # ffmpeg writes the moov after the media data: cut before it, as
            # a recording that was never finished.
            ("cut before its moov", data[:moov], "no moov box: is the file complete?"),
            ("cut inside its media data", data[:moov - 100], "no moov box: is the file complete?"),
        ]
        for label, contents, why in cases:
            with self.subTest(label):
                path = os.path.join(self.folder.name, label.replace(" ", "_") + ".mp4")
                with open(path, "wb") as f:
                    f.write(contents)
                doc, result = self.json_run(path, status=1)
                self.assertEqual(doc, [{"file": path, "error": why}])
                self.assertEqual(result.stderr.decode(), "framora-info: cannot open video '%s': %s\n" % (path, why))


class JsonText(InfoTestCase):
    # Names of links to one fixture: JSON's own escapes, control bytes, DEL,
    # UTF-8 kept whole, and bytes that are not UTF-8 (Latin-1, a cut
    # sequence, a surrogate, an overlong slash), which become U+FFFD.
    NAMES = [b'quote".avi', b"back\\slash.avi", b"tab\tnew\nline\r.avi", b"ctl\x01\x1f\x7f.avi",
             "caf\u00e9 \u6f22 \U0001f600.avi".encode(), b"latin\xe9.avi", b"cut\xe2\x82.avi",
             b"surrogate\xed\xa0\x80.avi", b"overlong\xc0\xaf.avi", b"lone\x80\xbf.avi"]

    def test_names_escaped_valid_utf8(self):
        target = self.corpus["one_frame"]["path"]
        with tempfile.TemporaryDirectory() as tmp:
            paths = []
            for name in self.NAMES:
                path = os.path.join(os.fsencode(tmp), name)
                os.symlink(target, path)
                paths.append(path)
            result = subprocess.run([TOOL, "--json", *paths], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertEqual(result.returncode, 0, result.stderr)
            doc = json.loads(result.stdout.decode("utf-8"))
            self.assertEqual([o["file"] for o in doc], [p.decode("utf-8", errors="replace") for p in paths])
            self.assertTrue(all(o["frames"] == 1 for o in doc))
            # No raw control byte in the document, and json.tool takes it.
            self.assertFalse(re.search(rb"[\x00-\x1f\x7f]", result.stdout.replace(b"\n", b"")))
            tool = subprocess.run([sys.executable, "-m", "json.tool"], input=result.stdout, stdout=subprocess.PIPE)
            self.assertEqual(tool.returncode, 0)
            # The text output gives the path's bytes as they are.
            text = subprocess.run([TOOL, paths[0]], stdout=subprocess.PIPE).stdout
            self.assertTrue(text.startswith(b"file: " + paths[0] + b"\n"), text)


if __name__ == "__main__":
    unittest.main()
