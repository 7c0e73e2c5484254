"""MP4 files whose boxes the ffmpeg tool does not write itself, rewritten at
test time from files it does (tests/iso_edit_writer.py): edit lists of
several entries and edit lists that repeat the track, samples that share
their bytes. Frames against the ffmpeg tool's own decode, and the open's
peak memory against a bound.

Needs FRAMORA_FRAME_DUMP (tests/frame_dump.cpp), FRAMORA_INFO (framora-info),
FRAMORA_EXPORT (framora-export), FRAMORA_FFMPEG and FRAMORA_FFPROBE.
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import iso_edit_writer as writer  # noqa: E402

DUMP = os.environ.get("FRAMORA_FRAME_DUMP", "")
INFO = os.environ.get("FRAMORA_INFO", "")
EXPORT = os.environ.get("FRAMORA_EXPORT", "")
FFMPEG = os.environ.get("FRAMORA_FFMPEG", "ffmpeg")
FFPROBE = os.environ.get("FRAMORA_FFPROBE", "ffprobe")
SANITIZED = os.environ.get("FRAMORA_SANITIZE") == "1"
X264 = ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"]
W, H = 160, 120


def ffmpeg(*args):
    subprocess.run([FFMPEG, "-v", "error", "-y", *args], check=True, stdin=subprocess.DEVNULL)


def reference(path, size):
    raw = subprocess.run([FFMPEG, "-v", "error", "-i", path, "-fps_mode", "passthrough", "-pix_fmt", "rgb24",
                          "-f", "rawvideo", "-"], capture_output=True, check=True).stdout
    return [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]


def dump(path, order):
    result = subprocess.run([DUMP, path] + [str(i) for i in order], capture_output=True)
    return result.returncode, result.stdout, result.stderr.decode(errors="replace")


# Runs a command in a child of its own: its exit code, peak memory (KiB), stdout.
MEASURE = ("import resource, subprocess, sys; r = subprocess.run(sys.argv[1:], capture_output=True, text=True); "
           "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, r.stdout.strip())")


def measured(*command):
    out = subprocess.run([sys.executable, "-c", MEASURE, *command], capture_output=True, text=True,
                         check=True).stdout.split()
    return int(out[0]), int(out[1]), out[2:]


def h264_units(directory):
    """SPS, PPS, SEI, IDR and the first P slice of a tiny H.264 clip,
    without start codes: frames to repeat a million times cheaply."""
    raw = os.path.join(directory, "units.h264")
    ffmpeg("-f", "lavfi", "-i", "color=c=gray:s=16x16:r=25", "-frames:v", "3", "-c:v", "libx264", "-bf", "0",
           "-g", "1000", "-f", "h264", raw)
    with open(raw, "rb") as f:
        data = f.read()
    starts = []
    i = data.find(b"\0\0\1")
    while i >= 0:
        starts.append(i + 3)
        i = data.find(b"\0\0\1", i + 3)
    units = [data[a:(b - 3)].rstrip(b"\0") for a, b in zip(starts, starts[1:] + [len(data) + 3])]
    first = {}
    for u in units:
        first.setdefault(u[0] & 0x1F, u)
    return first[7], first[8], first.get(6, b""), first[5], first[1]


def ebml(element_id, payload):
    size = len(payload)
    n = 1
    while size >= (1 << (7 * n)) - 1:
        n += 1
    head = element_id.to_bytes((element_id.bit_length() + 7) // 8, "big")
    return head + ((1 << (7 * n)) | size).to_bytes(n, "big") + payload


def ebml_uint(element_id, value):
    return ebml(element_id, value.to_bytes(max(1, (value.bit_length() + 7) // 8), "big"))


def laced_mkv(units, frames):
    """Matroska, H.264: the key frame alone, then blocks of 8 frames each
    (fixed-size lacing), `frames` in all."""
    sps, pps, _, idr, p = units
    avcc = bytes([1, sps[1], sps[2], sps[3], 0xFF, 0xE1]) + len(sps).to_bytes(2, "big") + sps + b"\1" + \
        len(pps).to_bytes(2, "big") + pps
    head = ebml(0x1A45DFA3, ebml_uint(0x4286, 1) + ebml_uint(0x42F7, 1) + ebml_uint(0x42F2, 4) +
                ebml_uint(0x42F3, 8) + ebml(0x4282, b"matroska") + ebml_uint(0x4287, 4) + ebml_uint(0x4285, 2))
    track = ebml(0xAE, ebml_uint(0xD7, 1) + ebml_uint(0x73C5, 1) + ebml_uint(0x83, 1) +
                 ebml(0x86, b"V_MPEG4/ISO/AVC") + ebml(0x63A2, avcc) +
                 ebml(0xE0, ebml_uint(0xB0, 16) + ebml_uint(0xBA, 16)))
    body = [ebml(0x1549A966, ebml_uint(0x2AD7B1, 1000000) + ebml(0x4D80, b"t")), ebml(0x1654AE6B, track)]
    key = len(idr).to_bytes(4, "big") + idr
    inter = len(p).to_bytes(4, "big") + p
    laced = ebml(0xA3, b"\x81\0\0\x04\x07" + inter * 8)
    blocks = [ebml(0xA3, b"\x81\0\0\x80" + key)] + [laced] * ((frames - 1) // 8)
    rest = (frames - 1) % 8
    if rest:
        blocks.append(ebml(0xA3, b"\x81\0\0\x04" + bytes([rest - 1]) + inter * rest))
    per_cluster = 1000
    for c in range(0, len(blocks), per_cluster):
        body.append(ebml(0x1F43B675, ebml_uint(0xE7, c) + b"".join(blocks[c:c + per_cluster])))
    # The segment's size unknown, as a live writer leaves it.
    return head + b"\x18\x53\x80\x67\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF" + b"".join(body)


class IsoFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not all(tool and os.access(tool, os.X_OK) for tool in (DUMP, INFO, EXPORT)):
            raise RuntimeError("FRAMORA_FRAME_DUMP, FRAMORA_INFO and FRAMORA_EXPORT must name frame_dump, "
                               "framora-info and framora-export")
        cls.dir = tempfile.mkdtemp(prefix="framora-iso-")
        # 75 frames of 512 ticks (timescale 12800), groups of 25 with
        # B-frames; the writer's edit list starts at the tool's own 1024.
        cls.base = cls.path("base.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=25" % (W, H), "-t", "3", *X264, "-bf", "3",
               "-g", "25", cls.base)
        with open(cls.base, "rb") as f:
            cls.data = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    def write(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def check_frames(self, path, reference_path=None):
        size = W * H * 3
        frames = reference(reference_path or path, size)
        n = len(frames)
        shuffled = list(range(n))
        random.Random(path).shuffle(shuffled)
        for label, order in (("in order", list(range(n))), ("backwards", list(range(n - 1, -1, -1))),
                             ("shuffled", shuffled)):
            code, out, err = dump(path, order)
            self.assertEqual(code, 0, "%s: %s" % (label, err))
            self.assertEqual(len(out), n * size, "%s: frames" % label)
            wrong = [i for k, i in enumerate(order) if out[k * size:(k + 1) * size] != frames[i]]
            self.assertEqual(wrong, [], "%s: frames that differ from the ffmpeg tool's" % label)
        # And no frame past them.
        self.assertEqual(dump(path, [n])[0], 1)
        # The frame tools' readers share the frames out: the same pictures
        # with one, two and three of them, the list given shuffled.
        for readers in (1, 2, 3):
            out = tempfile.mkdtemp(dir=self.dir)
            result = subprocess.run([EXPORT, "-q", path, out] + [str(i) for i in shuffled], capture_output=True,
                                    text=True, env=dict(os.environ, FRAMORA_READERS=str(readers)))
            self.assertEqual((result.returncode, result.stderr), (0, ""), "%d readers" % readers)
            wrong = []
            for i in range(n):
                with Image.open(os.path.join(out, "frame_%06d.bmp" % i)) as image:
                    if image.convert("RGB").tobytes() != frames[i]:
                        wrong.append(i)
            self.assertEqual(wrong, [], "%d readers: frames that differ from the ffmpeg tool's" % readers)

    def test_edit_lists_of_several_entries_show_the_tools_pictures(self):
        # (edits: duration in ms, media time in ticks or -1 for an empty edit)
        frame = 512
        start = 1024  # the tool's own: two frames of B-frame delay
        cases = {
            # the first second, then frames 40-54: 40 lies inside a group
            "two": [(1000, start), (600, start + 40 * frame)],
            # frames 10-19, a pause, frames 33-52
            "three_with_empty": [(400, start + 10 * frame), (500, -1), (800, start + 33 * frame)],
            # frames 0-29, then 5-14 again
            "repeat": [(1200, start), (400, start + 5 * frame)],
            # a leading pause, then from frame 7 on
            "lead_empty": [(300, -1), (2000, start + 7 * frame)],
        }
        for name, edits in cases.items():
            with self.subTest(name):
                self.check_frames(self.write(name + ".mp4", writer.with_edits(self.data, edits)))

    def test_samples_sharing_bytes_are_each_a_frame(self):
        # Ten samples at the bytes of the first (a key frame): ffprobe counts
        # ten, and the tool shows the first picture ten times.
        path = self.write("shared.mp4", writer.with_shared_bytes(self.data, 10))
        counted = subprocess.run([FFPROBE, "-v", "error", "-select_streams", "v:0", "-count_frames",
                                  "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path],
                                 capture_output=True, text=True, check=True).stdout.strip()
        self.assertEqual(counted, "10")
        self.check_frames(path)
        # Their bytes are read once at open, not once a sample.
        with open(path, "rb") as f:
            size = len(f.read())
        frames, read = subprocess.run([DUMP, "--count", path], capture_output=True, text=True,
                                      check=True).stdout.split()
        self.assertEqual(int(frames), 10)
        self.assertLess(int(read), size + 65536)

    def test_fragments_after_a_global_segment_index(self):
        # The tool writes ftyp, moov, sidx, moof, mdat, ... and leaves each
        # traf's explicit base offset where the moof was before the sidx
        # went in: its own decode of the file fails. The frames are those of
        # the same encode without the sidx.
        paths = {}
        for name, flags in (("sidx", "+frag_keyframe+empty_moov+global_sidx"), ("no_sidx", "+frag_keyframe+empty_moov")):
            paths[name] = self.path(name + ".mp4")
            ffmpeg("-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=25" % (W, H), "-t", "3", *X264, "-bf", "3",
                   "-g", "25", "-movflags", flags, paths[name])
        self.check_frames(paths["sidx"], paths["no_sidx"])

    def test_open_reads_a_large_moov_once(self):
        # A moov of 40 MiB (a free box in it): libavformat, the demuxer's
        # view and the sample-table reader each read it, 120 MiB, where the
        # open may read the file once and 16 MiB.
        path = self.write("large_moov.mp4", writer.with_free_in_moov(self.data, 40 << 20))
        frames, read = subprocess.run([DUMP, "--count", path], capture_output=True, text=True,
                                      check=True).stdout.split()
        self.assertEqual(int(frames), 75)
        self.assertLess(int(read), os.path.getsize(path) + (16 << 20))
        self.check_frames(path)

    def test_refusals_name_their_cause(self):
        # Each was refused with a toolkit code's text ("Insuficient
        # memory.", "Error Accessing File.").
        moov = writer._moov(self.data)
        trak = writer._video_trak(self.data, moov)
        stsz = self.data.index(b"stsz", moov[1]) - 4
        stco = self.data.index(b"stco", moov[1]) - 4
        body = self.data[moov[1] + 8:moov[1] + moov[3]]
        rows = [
            ("tracks_5000", self.data[:moov[1]] + writer.box("moov", body + self.data[trak[1]:trak[1] + trak[3]] * 4999),
             "the file has 5000 tracks, more than the 1000 the reader takes"),
            ("stco_claims", self.data[:stco + 12] + (1 << 30).to_bytes(4, "big") + self.data[stco + 16:],
             "a sample table claims more entries than the file holds (track 1's 'stco' claims 1073741824 entries; "
             "its box holds 1)"),
            ("frame0_one_byte", self.data[:stsz + 20] + (1).to_bytes(4, "big") + self.data[stsz + 24:],
             "frame 0 could not be decoded: the decoder gives no picture for its 1 byte at offset 48"),
        ]
        for name, data, why in rows:
            with self.subTest(name):
                path = self.write(name + ".mp4", data)
                result = subprocess.run([INFO, path], capture_output=True, text=True)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertEqual(result.stderr, "framora-info: cannot open video '%s': %s\n" % (path, why))

    def test_edit_list_repeating_the_track_costs_what_the_file_holds(self):
        # 1,000 samples; an edit list that shows the whole track again and
        # again. The demuxer would list every sample once an edit (2.5 GB
        # for 50,000 edits): the open's peak memory grows with the edits'
        # bytes only. Each picture is a frame once.
        small = self.path("tiny.mp4")
        ffmpeg("-f", "lavfi", "-i", "testsrc2=size=32x32:rate=25", "-frames:v", "1000", *X264, "-g", "250", small)
        with open(small, "rb") as f:
            data = f.read()
        movie, track, samples = writer.timescales(data)
        self.assertEqual(samples, 1000)
        whole = 1000 * 1000 // 25  # the track's duration, ms
        peaks = {}
        for edits in (5000, 50000):
            path = self.write("repeat_%d.mp4" % edits, writer.with_edits(data, [(whole, 1024)] * edits))
            code, peak, out = measured(DUMP, "--count", path)
            self.assertEqual(code, 0)
            self.assertEqual(int(out[0]), 1000)
            peaks[edits] = peak * 1024
        # 20 bytes an entry in the file; 128 an entry and 8 MiB of noise.
        grown = peaks[50000] - peaks[5000]
        self.assertLess(grown, 45000 * 128 + (8 << 20), peaks)

    @unittest.skipIf(SANITIZED, "peak memory under AddressSanitizer is its own, not the reader's")
    def test_peak_memory_grows_64_bytes_an_index_entry(self):
        # The same file twice, 250,000 and 750,000 entries (samples,
        # laced frames): what the open's peak memory grows by between them
        # is at most 64 bytes an entry, as for AVI, and 1 MiB of noise.
        units = h264_units(self.dir)
        sps, pps, sei, idr, p = units

        def annex_b(n):
            path = self.path("s%d.h264" % n)
            with open(path, "wb") as f:
                f.write(b"".join(b"\0\0\0\1" + u for u in (sps, pps, sei, idr) if u))
                f.write((b"\0\0\0\1" + p) * (n - 1))
            return path

        def listed(n):
            ffmpeg("-r", "25", "-f", "h264", "-i", annex_b(n), "-c", "copy", self.path("list%d.mp4" % n))
            return self.path("list%d.mp4" % n)

        def fragmented(n):
            ffmpeg("-r", "25", "-f", "h264", "-i", annex_b(n), "-c", "copy", "-movflags",
                   "+frag_keyframe+empty_moov", "-frag_duration", "40000000", self.path("frag%d.mp4" % n))
            return self.path("frag%d.mp4" % n)

        def laced(n):
            return self.write("laced%d.mkv" % n, laced_mkv(units, n))

        small, large = 250000, 750000
        for name, make in (("MP4, sizes listed", listed), ("MP4, fragments", fragmented),
                           ("Matroska, laced", laced)):
            with self.subTest(name):
                peaks = {}
                for n in (small, large):
                    path = make(n)
                    code, peak, out = measured(DUMP, "--count", path)
                    os.remove(path)
                    self.assertEqual(code, 0)
                    self.assertEqual(int(out[0]), n)
                    peaks[n] = peak * 1024
                grown = peaks[large] - peaks[small]
                self.assertLessEqual(grown, (large - small) * 64 + (1 << 20),
                                     "%.1f bytes an entry" % (grown / (large - small)))


if __name__ == "__main__":
    unittest.main()
