"""MP4/MOV and Matroska/WebM files read through the toolkit, frame for frame
against FFmpeg's own sequential decode (`-fps_mode passthrough`, turned as
the ffmpeg tool turns by default), read in order, backwards and shuffled.

Needs FRAMORA_FRAME_DUMP (tests/frame_dump.cpp), FRAMORA_STATS and
FRAMORA_INFO (the tools), FRAMORA_FFMPEG and FRAMORA_FFPROBE. The fixtures are written with the ffmpeg tool at test
time; a program or an encoder that is missing fails the tests, naming
what is missing (Debian 12's ffmpeg has every encoder used). framora-stats
and framora-export read each fixture again with 1, 2 and 3 readers, every
frame and a shuffled list of some.
"""

import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
import tied_times  # noqa: E402

DUMP = os.environ.get("FRAMORA_FRAME_DUMP", "")
STATS = os.environ.get("FRAMORA_STATS", "")
INFO = os.environ.get("FRAMORA_INFO", "")
EXPORT = os.environ.get("FRAMORA_EXPORT", "")
FFMPEG = os.environ.get("FRAMORA_FFMPEG", "ffmpeg")
FFPROBE = os.environ.get("FRAMORA_FFPROBE", "ffprobe")
GST_LAUNCH = os.environ.get("FRAMORA_GST_LAUNCH", "gst-launch-1.0")

SOURCE = ["-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-t", "3"]
X264 = ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"]
X265 = ["-c:v", "libx265", "-preset", "ultrafast", "-pix_fmt", "yuv420p"]
VP9 = ["-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-g", "25"]
AV1 = ["-c:v", "libaom-av1", "-cpu-used", "8", "-row-mt", "1", "-g", "25"]
MPEG4 = ["-c:v", "mpeg4", "-bf", "2", "-g", "25", "-q:v", "4"]
MJPEG = ["-c:v", "mjpeg", "-q:v", "4", "-pix_fmt", "yuvj420p"]
FRAG = "+frag_keyframe+empty_moov+default_base_moof"
# Groups of 5 (I, then B-frames and P-frames), the sources of the files
# whose times repeat.
GROUPS_OF_5 = ["-t", "1.2", "-g", "5", "-bf", "2"]
X264_GROUPS_OF_5 = X264 + GROUPS_OF_5 + ["-x264-params", "keyint=5:min-keyint=5:scenecut=0"]
# Every third frame of the first half and every frame of the rest, with
# their own times: a variable frame rate.
VFR = ["-vf", "select='lt(n,40)*not(mod(n,3))+gte(n,40)'", "-fps_mode", "vfr"]

# Files GStreamer writes (its muxers lay out boxes and elements their own
# way): name, then the pipeline after the source, up to the file.
GST_SOURCE = "videotestsrc num-buffers=75 ! video/x-raw,width=160,height=120,framerate=25/1"
GST_X264 = "x264enc bframes=2 key-int-max=25 ! video/x-h264,stream-format=avc"
GST_FIXTURES = [
    ("gst_mp4", GST_X264 + " ! mp4mux", ".mp4"),
    ("gst_mp4_fragmented", GST_X264 + " ! mp4mux fragment-duration=1000", ".mp4"),
    ("gst_mov_jpeg", "jpegenc ! qtmux", ".mov"),
    ("gst_mkv", GST_X264 + " ! matroskamux", ".mkv"),
    ("gst_webm_live", "vp8enc ! webmmux streamable=true", ".webm"),
]

# (name, encoder arguments, container file suffix, muxer arguments, encoder
# needed, frames FFmpeg decodes when known in advance (None: as ffmpeg
# says)). Derived files come after the files they derive from.
FIXTURES = [
    ("h264_closed", X264 + ["-bf", "3", "-g", "25"], ".mp4", [], "libx264"),
    ("h264_open", X264 + ["-bf", "3", "-x264-params", "keyint=25:open-gop=1"], ".mp4", [], "libx264"),
    ("hevc", X265 + ["-x265-params", "keyint=25:log-level=0"], ".mp4", [], "libx265"),
    ("mpeg4", MPEG4, ".mp4", [], "mpeg4"),
    ("mjpeg", MJPEG, ".mp4", [], "mjpeg"),
    ("vp9", VP9, ".mp4", [], "libvpx-vp9"),
    ("av1", AV1, ".mp4", [], "libaom-av1"),
    ("vfr", X264 + ["-bf", "2", "-g", "25"] + VFR, ".mp4", [], "libx264"),
    ("frag", X264 + ["-bf", "3", "-g", "25"], ".mp4", ["-movflags", FRAG], "libx264"),
    ("frag_sidx", X264 + ["-bf", "3", "-g", "25"], ".mp4", ["-movflags", FRAG + "+global_sidx"], "libx264"),
    ("mov", X264 + ["-bf", "3", "-g", "25"], ".mov", [], "libx264"),
    ("3gp", X264 + ["-bf", "0", "-g", "25"], ".3gp", [], "libx264"),
    ("mkv_h264_closed", X264 + ["-bf", "3", "-g", "25"], ".mkv", [], "libx264"),
    ("mkv_h264_open", X264 + ["-bf", "3", "-x264-params", "keyint=25:open-gop=1"], ".mkv", [], "libx264"),
    ("mkv_hevc", X265 + ["-x265-params", "keyint=25:log-level=0"], ".mkv", [], "libx265"),
    ("mkv_mpeg4", MPEG4, ".mkv", [], "mpeg4"),
    ("mkv_mjpeg", MJPEG, ".mkv", [], "mjpeg"),
    ("webm_vp9", VP9, ".webm", [], "libvpx-vp9"),
    ("mkv_av1", AV1, ".mkv", [], "libaom-av1"),
    ("mkv_vfr", X264 + ["-bf", "2", "-g", "25"] + VFR, ".mkv", [], "libx264"),
]

# Files whose presentation times repeat inside each group of 5 and from
# group to group (tests/fixtures/tied_times.py): (name, encoder
# arguments, suffix, muxer arguments, encoder, rewrite, times). The
# pictures are the source's, in its order.
TIED = [
    ("tied_ctts", X264_GROUPS_OF_5, ".mp4", [], "libx264", "ctts", "1024,0,512,2048,1024"),
    ("tied_ctts_mpeg4", MPEG4 + GROUPS_OF_5, ".mp4", [], "mpeg4", "ctts", "1024,0,512,2048,1024"),
    ("tied_fragments", X264_GROUPS_OF_5, ".mp4", ["-movflags", FRAG], "libx264", "tfdt", None),
    ("tied_mkv_h264", X264_GROUPS_OF_5, ".mkv", [], "libx264", "mkv", "40,0,20,80,40"),
    ("tied_mkv_mjpeg", MJPEG + ["-t", "1.2"], ".mkv", [], "mjpeg", "mkv", "40,0,20,80,40"),
    ("tied_webm_vp9", VP9 + ["-t", "1.2", "-g", "5"], ".webm", [], "libvpx-vp9", "mkv", "40,0,20,80,40"),
]


def ebml(element_id, payload):
    """One EBML element: its ID bytes, an 8-byte size, the payload."""
    head = element_id.to_bytes((element_id.bit_length() + 7) // 8, "big")
    return head + (0x01 << 56 | len(payload)).to_bytes(8, "big") + payload


def ebml_uint(element_id, value):
    return ebml(element_id, value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big"))


def write_stripped_mjpeg_mkv(path, jpegs, stripped, zlib_compressed=False):
    """A Matroska file of JPEG pictures whose first bytes the muxer took
    off (ContentCompAlgo 3), as older mkvmerge versions wrote them; or,
    with zlib_compressed, each picture compressed (ContentCompAlgo 0)."""
    for jpeg in jpegs:
        assert jpeg.startswith(stripped)
    if zlib_compressed:
        jpegs = [zlib.compress(j) for j in jpegs]
        stripped = b""
    compression = ebml_uint(0x4254, 0) if zlib_compressed else ebml_uint(0x4254, 3) + ebml(0x4255, stripped)
    encoding = ebml(0x6D80, ebml(0x6240, ebml(0x5034, compression)))
    track = ebml(0xAE, ebml_uint(0xD7, 1) + ebml_uint(0x73C5, 1) + ebml_uint(0x83, 1) + ebml(0x86, b"V_MJPEG")
                 + ebml(0xE0, ebml_uint(0xB0, 160) + ebml_uint(0xBA, 120)) + encoding)
    blocks = b"".join(ebml(0xA3, b"\x81" + (40 * i).to_bytes(2, "big") + b"\x80" + jpeg[len(stripped):])
                      for i, jpeg in enumerate(jpegs))
    segment = (ebml(0x1549A966, ebml_uint(0x2AD7B1, 1000000) + ebml(0x4D80, b"test"))
               + ebml(0x1654AE6B, track) + ebml(0x1F43B675, ebml_uint(0xE7, 0) + blocks))
    header = ebml(0x1A45DFA3, ebml_uint(0x4286, 1) + ebml(0x4282, b"matroska") + ebml_uint(0x4287, 4)
                  + ebml_uint(0x4285, 2))
    with open(path, "wb") as f:
        f.write(header + ebml(0x18538067, segment))


def ffmpeg(*args):
    subprocess.run([FFMPEG, "-v", "error", "-y", *args], check=True, stdin=subprocess.DEVNULL)


def encoders():
    out = subprocess.run([FFMPEG, "-hide_banner", "-encoders"], capture_output=True, text=True).stdout
    return {line.split()[1] for line in out.splitlines() if len(line.split()) > 1 and line.startswith(" V")}


def missing_programs():
    """The programs the tests run that are not there, by the variable
    naming each."""
    named = {"FRAMORA_FRAME_DUMP": DUMP, "FRAMORA_STATS": STATS, "FRAMORA_EXPORT": EXPORT, "FRAMORA_INFO": INFO}
    return ["%s (%r)" % (var, path) for var, path in sorted(named.items())
            if not (path and os.access(path, os.X_OK))]


def reference(path):
    """FFmpeg's frames of the file: (width, height, list of rgb24 frames)."""
    probe = subprocess.run([FFMPEG, "-v", "error", "-i", path, "-fps_mode", "passthrough", "-frames:v", "1",
                            "-pix_fmt", "rgb24", "-f", "image2pipe", "-c:v", "ppm", "-"],
                           capture_output=True, check=True).stdout
    w, h = (int(v) for v in probe.split(b"\n")[1].split())
    raw = subprocess.run([FFMPEG, "-v", "error", "-i", path, "-fps_mode", "passthrough", "-pix_fmt", "rgb24",
                          "-f", "rawvideo", "-"], capture_output=True, check=True).stdout
    size = w * h * 3
    return w, h, [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]


def read_bmp(path):
    """The pixels of a 24-bit BMP as rgb24, top row first."""
    with open(path, "rb") as f:
        data = f.read()
    offset, = struct.unpack_from("<I", data, 10)
    w, h = struct.unpack_from("<ii", data, 18)
    stride = (w * 3 + 3) & ~3
    rows = [data[offset + y * stride:offset + y * stride + w * 3] for y in range(abs(h))]
    if h > 0:
        rows.reverse()
    px = np.frombuffer(b"".join(rows), np.uint8).reshape(abs(h), w, 3)
    return px[..., ::-1].tobytes()


def dump(path, order=None):
    args = [DUMP, path] + [str(i) for i in (order or [])]
    result = subprocess.run(args, capture_output=True)
    return result.returncode, result.stdout, result.stderr.decode(errors="replace")


def count(path):
    return open_facts(path)[0]


def open_facts(path):
    """The frame count and the bytes the open read; (-1, -1) on failure."""
    result = subprocess.run([DUMP, "--count", path], capture_output=True, text=True)
    if result.returncode != 0:
        return -1, -1
    frames, read = result.stdout.split()
    return int(frames), int(read)


class Containers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = missing_programs()
        if missing:
            raise AssertionError("not an executable program: " + ", ".join(missing))
        have = encoders()
        needed = ({f[4] for f in FIXTURES} | {t[4] for t in TIED} | {"libvpx", "libvpx-vp9", "mjpeg"})
        if not needed <= have:
            raise AssertionError("%s cannot encode with %s: the fixtures need every one (Debian package ffmpeg)"
                                 % (FFMPEG, ", ".join(sorted(needed - have))))
        cls.dir = tempfile.mkdtemp(prefix="framora-containers-")
        cls.files = {}
        cls.cut_files = {}
        for name, enc, suffix, mux, _encoder in FIXTURES:
            path = os.path.join(cls.dir, name + suffix)
            ffmpeg(*SOURCE, *enc, *mux, path)
            cls.files[name] = path
        for name, pipeline, suffix in GST_FIXTURES:
            path = os.path.join(cls.dir, name + suffix)
            subprocess.run([GST_LAUNCH, "-q", *(GST_SOURCE + " ! " + pipeline).split(), "!", "filesink",
                            "location=" + path], check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            cls.files[name] = path
        h264 = cls.files["h264_open"]
        # An edit list that cuts the first 13 frames, and the same
        # picture turned as a phone records it.
        cls.derive("edit_list", ".mp4", ["-ss", "0.52", "-i", h264, "-c", "copy"])
        for degrees in (90, 180, 270):
            cls.derive("rotate%d" % degrees, ".mp4",
                       ["-i", h264, "-c", "copy", "-metadata:s:v:0", "rotate=%d" % degrees])
        cls.derive("mkv_edit_start", ".mkv", ["-ss", "0.52", "-i", h264, "-c", "copy"])
        # Composition offsets below zero, in the sample table and in
        # fragments (there with an edit list as well).
        cls.derive("negative_cts", ".mp4", ["-i", h264, "-c", "copy", "-movflags", "+negative_cts_offsets"])
        cls.derive("frag_negative_cts", ".mp4", ["-ss", "0.52", "-i", h264, "-c", "copy", "-movflags",
                                                 FRAG + "+negative_cts_offsets"])
        # Written to a pipe, as a live recording is: no Cues, sizes
        # unknown.
        with open(os.path.join(cls.dir, "mkv_live.mkv"), "wb") as out:
            subprocess.run([FFMPEG, "-v", "error", "-i", h264, "-c", "copy", "-f", "matroska", "-"],
                           stdout=out, check=True, stdin=subprocess.DEVNULL)
        cls.files["mkv_live"] = out.name
        # Hidden frames (alternate references) in packets of their own: VP8
        # writes them so; VP9 packs them into superframes, split again here
        # (the muxer would pack them back unless told not to). Two passes:
        # libvpx makes alternate references only then.
        cls.hidden_packets = {}
        for name, codec in (("webm_vp8_hidden", "libvpx"), ("webm_vp9_hidden", "libvpx-vp9")):
            enc = ["-c:v", codec, "-deadline", "good", "-cpu-used", "4", "-b:v", "200k", "-g", "25",
                   "-passlogfile", os.path.join(cls.dir, name)]
            ffmpeg(*SOURCE, *enc, "-pass", "1", "-f", "null", "-")
            path = os.path.join(cls.dir, name + ".webm")
            ffmpeg(*SOURCE, *enc, "-pass", "2", "-auto-alt-ref", "1", "-lag-in-frames", "25", path)
            if codec == "libvpx-vp9":
                packed = path.replace(".webm", "_packed.webm")
                os.rename(path, packed)
                ffmpeg("-i", packed, "-c", "copy", "-bsf:v", "vp9_superframe_split", "-fflags", "-autobsf", path)
            cls.files[name] = path
            probe = subprocess.run([FFPROBE, "-v", "error", "-count_frames", "-count_packets", "-select_streams", "v",
                                    "-show_entries", "stream=nb_read_frames,nb_read_packets", "-of", "csv=p=0",
                                    path], capture_output=True, text=True, check=True).stdout.strip().split(",")
            cls.hidden_packets[name] = int(probe[1]) - int(probe[0])
        jpegs = subprocess.run([FFMPEG, "-v", "error", *SOURCE[:4], "-t", "1", "-c:v", "mjpeg", "-q:v", "4",
                                "-pix_fmt", "yuvj420p", "-f", "image2pipe", "-"],
                               capture_output=True, check=True).stdout.split(b"\xff\xd9")
        path = os.path.join(cls.dir, "mkv_stripped.mkv")
        write_stripped_mjpeg_mkv(path, [j + b"\xff\xd9" for j in jpegs if j], b"\xff\xd8\xff")
        cls.files["mkv_stripped"] = path
        cls.zlib_file = os.path.join(cls.dir, "mkv_zlib.mkv")
        write_stripped_mjpeg_mkv(cls.zlib_file, [j + b"\xff\xd9" for j in jpegs if j], b"", True)
        # Cut short, as a copy that stopped: the index (moov first)
        # names samples the file no longer holds.
        cls.derive("mp4_whole", ".mp4", ["-i", h264, "-c", "copy", "-movflags", "+faststart"])
        for name in ("mp4_whole", "mkv_h264_open"):
            whole = cls.files.pop(name) if name == "mp4_whole" else cls.files[name]
            with open(whole, "rb") as f:
                data = f.read()
            cut = os.path.join(cls.dir, "cut_" + os.path.basename(whole))
            with open(cut, "wb") as f:
                f.write(data[:len(data) * 6 // 10])
            cls.cut_files[name] = cut

        cls.tied = {}
        for name, enc, suffix, mux, _encoder, rewrite, times in TIED:
            source = os.path.join(cls.dir, name + "_source" + suffix)
            ffmpeg(*SOURCE, *enc, *mux, source)
            path = os.path.join(cls.dir, name + suffix)
            args = [source, path] + ([[int(t) for t in times.split(",")]] if times else [])
            getattr(tied_times, rewrite)(*args)
            cls.tied[name] = (path, source)

    @classmethod
    def derive(cls, name, suffix, args):
        path = os.path.join(cls.dir, name + suffix)
        ffmpeg(*args, path)
        cls.files[name] = path

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def check_frames(self, name, path, reference_of=None):
        w, h, frames = reference(reference_of or path)
        n = len(frames)
        self.assertEqual(count(path), n, "frame count")
        rng = random.Random(name)
        shuffled = list(range(n))
        rng.shuffle(shuffled)
        for label, order in (("in order", None), ("backwards", list(range(n - 1, -1, -1))),
                             ("shuffled", shuffled)):
            code, out, err = dump(path, order)
            self.assertEqual(code, 0, "%s: %s" % (label, err))
            indices = order or list(range(n))
            self.assertEqual(len(out), len(indices) * w * h * 3, label)
            wrong = [i for k, i in enumerate(indices) if out[k * w * h * 3:(k + 1) * w * h * 3] != frames[i]]
            self.assertEqual(wrong, [], "%s: frames that differ from FFmpeg's" % label)
        self.check_readers(name, path, w, h, frames)

    def check_readers(self, name, path, w, h, frames):
        """framora-stats with 1, 2 and 3 readers, every frame, and with 2
        and 3 a shuffled third of them; framora-export of that third with
        3 readers. The stats rows are those of FFmpeg's pictures (the time
        column apart) and the same in every run, the exported pictures
        FFmpeg's."""
        n = len(frames)
        pictures = [np.frombuffer(f, np.uint8).reshape(h, w, 3).astype(np.int64) for f in frames]
        want = []
        for i, rgb in enumerate(pictures):
            dark = int((np.trunc(0.3 * rgb[..., 0] + 0.59 * rgb[..., 1] + 0.11 * rgb[..., 2]) <= 50).sum())
            weighted = int((rgb * np.array([30, 59, 11])).sum())
            want.append("%d,%d,%.6f,%.3f" % (i, dark, dark / (w * h), weighted / (100 * w * h)))
        some = random.Random(name + " readers").sample(range(n), max(1, n // 3))
        first_rows = None
        for readers, lists in ((1, [[]]), (2, [[], some]), (3, [[], some])):
            env = dict(os.environ, FRAMORA_READERS=str(readers))
            for args in lists:
                label = "shuffled" if args else "every frame"
                with self.subTest(name=name, readers=readers, frames=label):
                    result = subprocess.run([STATS, "-q", path, *map(str, args)], capture_output=True, text=True,
                                            env=env)
                    self.assertEqual((result.returncode, result.stderr), (0, ""))
                    rows = result.stdout.splitlines()[1:]
                    indices = sorted(some) if args else list(range(n))
                    self.assertEqual([r.rsplit(",", 1)[0] for r in rows], [want[i] for i in indices])
                    if not args:
                        first_rows = first_rows or rows
                        self.assertEqual(rows, first_rows, "rows differ from one reader's")
        with self.subTest(name=name, readers=3, frames="exported"), tempfile.TemporaryDirectory() as out:
            result = subprocess.run([EXPORT, "-q", path, out, *map(str, some)], capture_output=True, text=True,
                                    env=dict(os.environ, FRAMORA_READERS="3"))
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            wrong = [i for i in some if read_bmp(os.path.join(out, "frame_%06d.bmp" % i)) != frames[i]]
            self.assertEqual(wrong, [], "exported frames that differ from FFmpeg's")

    def test_frames_equal_ffmpegs_decode(self):
        for name, path in sorted(self.files.items()):
            with self.subTest(name):
                self.check_frames(name, path)

    def test_hidden_frames_are_not_frames(self):
        # The fixtures hold packets that give no picture; frame numbers are
        # the decoder's pictures' (test_frames_equal_ffmpegs_decode).
        for name in ("webm_vp8_hidden", "webm_vp9_hidden"):
            with self.subTest(name):
                self.assertIn(name, self.files)
                self.assertGreater(self.hidden_packets[name], 0)
                self.assertEqual(count(self.files[name]), 75)

    def test_repeated_times_keep_the_decoders_order(self):
        # The decoder shows the pictures in its bitstream's order; times
        # that tie or go back change nothing of it. FFmpeg's own decode of
        # the rewritten file is the source's, except where its demuxer
        # drops fragments whose times go back: those pictures are still
        # decoded, and the frames are the source's.
        self.assertTrue(self.tied, "no encoder for any of the files")
        for name, (path, source) in sorted(self.tied.items()):
            with self.subTest(name):
                if name != "tied_fragments":
                    self.assertEqual(reference(path), reference(source))
                self.check_frames(name, path, reference_of=source)

    def test_files_cut_short_give_the_whole_samples_they_hold(self):
        for name, path in sorted(self.cut_files.items()):
            with self.subTest(name):
                w, h, frames = reference(path)
                n = count(path)
                # FFmpeg may also decode the sample the cut goes through.
                self.assertIn(n, (len(frames), len(frames) - 1))
                code, out, err = dump(path, list(range(n - 1, -1, -1)))
                self.assertEqual(code, 0, err)
                got = [out[k * w * h * 3:(k + 1) * w * h * 3] for k in range(n)][::-1]
                self.assertEqual([i for i in range(n) if got[i] != frames[i]], [])

    def test_time_column_gives_presentation_times(self):
        for name in ("vfr", "mkv_vfr", "edit_list", "h264_open", "mkv_h264_open", "frag_sidx", "hevc",
                     "negative_cts", "frag_negative_cts", "gst_mp4", "gst_mkv"):
            with self.subTest(name):
                path = self.files[name]
                want = subprocess.run([FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries",
                                       "frame=best_effort_timestamp_time", "-of", "csv=p=0", path],
                                      capture_output=True, text=True, check=True).stdout.split()
                want = [t.strip(",") for t in want]
                rows = subprocess.run([STATS, "-q", path], capture_output=True, text=True, check=True).stdout
                got = [line.split(",")[4] for line in rows.splitlines()[1:]]
                self.assertEqual(got, want)

    def test_open_reads_headers_not_frames(self):
        # Large frames (intra-only MJPEG of noise, about 150 KB each): what
        # an open reads grows with the samples, not with their bytes.
        for suffix, muxer in ((".mp4", []), (".mkv", []), ("_frag.mp4", ["-movflags", FRAG + "+global_sidx"])):
            path = os.path.join(self.dir, "large" + suffix)
            with self.subTest(path):
                ffmpeg("-f", "lavfi", "-i", "nullsrc=size=640x480:rate=25,geq=random(1)*255:128:128", "-t", "8",
                       "-c:v", "mjpeg", "-q:v", "2", *muxer, path)
                size = os.path.getsize(path)
                frames, read = open_facts(path)
                self.assertEqual(frames, 200)
                self.assertGreater(size, 20 << 20)
                self.assertLess(read, size // 100, "bytes read at open of %d" % size)

    def test_fragments_that_claim_more_than_the_file_holds_cost_what_it_holds(self):
        # libavformat would set aside room for every sample a trun claims
        # (a gigabyte here) before reading one. It is not given fragments:
        # after the moov the trun is cut to what it holds; fragments before
        # the moov are not an ISO file's, and the file is refused.
        with open(self.files["frag"], "rb") as f:
            data = bytes(f.read())
        at = data.index(b"trun") + 8
        claims = data[:at] + (1 << 26).to_bytes(4, "big") + data[at + 4:]
        moov = data.index(b"moov") - 4
        moov_end = moov + int.from_bytes(data[moov:moov + 4], "big")
        first_moof = data.index(b"moof") - 4
        # The same boxes with the moov moved after the fragments.
        moved = data[:moov] + claims[moov_end:] + data[moov:moov_end]
        self.assertLess(moov, first_moof)
        # A child of its own, so that its peak memory is its alone.
        measure = ("import resource, subprocess, sys; r = subprocess.run(sys.argv[1:], capture_output=True, "
                   "text=True); print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, "
                   "r.stderr.strip())")
        for name, content, want in (("trun_claims.mp4", claims, "0"), ("fragments_before_moov.mp4", moved, "1")):
            path = os.path.join(self.dir, name)
            with open(path, "wb") as f:
                f.write(content)
            with self.subTest(name):
                result = subprocess.run([sys.executable, "-c", measure, DUMP, "--count", path], capture_output=True,
                                        text=True, check=True)
                code, peak_kib, err = result.stdout.split(" ", 2)
                self.assertEqual(code, want, err)
                if want == "1":
                    self.assertEqual(err.strip(), "frame_dump: cannot open %s: error 3" % path)
                self.assertLess(int(peak_kib), 200 << 10, "peak memory of the open, KiB")
        # Every sample is still there after the moov: the frames are the file's.
        code, out, err = dump(os.path.join(self.dir, "trun_claims.mp4"))
        self.assertEqual(code, 0, err)
        self.assertEqual(out, dump(self.files["frag"])[1])

    def test_fragments_are_read_once_and_not_by_libavformat(self):
        # One fragment a frame: the moofs are most of what an open reads.
        # libavformat is given the file up to the first moof; the moofs
        # are read once, by the reader's own walk of them.
        path = os.path.join(self.dir, "frag_every_frame.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=32x32:rate=25", "-t", "60", *X264, "-g", "250", "-movflags",
               "+frag_every_frame+empty_moov+default_base_moof", path)
        with open(path, "rb") as f:
            data = f.read()
        boxes, at = {}, 0
        while at + 8 <= len(data):
            size = int.from_bytes(data[at:at + 4], "big")
            kind = data[at + 4:at + 8].decode("latin-1")
            boxes[kind] = boxes.get(kind, 0) + size
            at += size
        frames, read = open_facts(path)
        self.assertEqual(frames, 1500)
        self.assertGreater(boxes["moof"], 100_000)
        # The moov twice (libavformat's and the reader's), a 32 KiB buffer of
        # libavformat's, the headers, the moofs once, the key samples' heads.
        self.assertLess(read, 2 * boxes["moov"] + boxes["moof"] + 65536, boxes)

    def test_compressed_track_is_refused_with_why(self):
        # FFmpeg reads it: the refusal is the reader's choice, said as such.
        self.assertEqual(len(reference(self.zlib_file)[2]), 25)
        result = subprocess.run([INFO, self.zlib_file], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stdout), (1, ""))
        self.assertEqual(result.stderr, "framora-info: cannot open video '%s': the video track is compressed or "
                         "encrypted by the container, which is not read\n" % self.zlib_file)

    def test_info_tells_container_cut_turn_and_index(self):
        # (fixture, format, frames, width x height, cut, rotation, applied, index)
        rows = [
            ("h264_open", "MP4", 75, "160x120", 0, 0, False, "the container's sample tables"),
            ("edit_list", "MP4", 62, "160x120", 13, 0, False, "the container's sample tables"),
            # ffprobe's rotation (counter-clockwise, -180 to 180) of the muxer's rotate tag.
            ("rotate90", "MP4", 75, "120x160", 0, 90, True, "the container's sample tables"),
            ("rotate270", "MP4", 75, "120x160", 0, -90, True, "the container's sample tables"),
            ("rotate180", "MP4", 75, "160x120", 0, -180, True, "the container's sample tables"),
            ("frag_sidx", "MP4", 75, "160x120", 0, 0, False,
             "the container's sample tables and fragment headers"),
            ("mov", "MOV", 75, "160x120", 0, 0, False, "the container's sample tables"),
            ("mkv_live", "MKV", 75, "160x120", 0, 0, False, "block headers"),
            ("webm_vp9", "WebM", 75, "160x120", 0, 0, False, "block headers"),
            # Hidden frames are no frames, and not cut ones either.
            ("webm_vp9_hidden", "WebM", 75, "160x120", 0, 0, False, "block headers"),
        ]
        result = subprocess.run([INFO, "--json"] + [self.files[r[0]] for r in rows], capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        for row, obj in zip(rows, json.loads(result.stdout)):
            with self.subTest(row[0]):
                self.assertEqual((obj["format"], obj["frames"], "%dx%d" % (obj["width"], obj["height"]),
                                  obj["cut_frames"], obj["rotation"], obj["rotation_applied"], obj["index"]),
                                 row[1:])


if __name__ == "__main__":
    unittest.main()
