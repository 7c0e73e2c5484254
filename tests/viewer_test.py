#!/usr/bin/python3
"""Window tests of the framora viewer, as a user meets it.

Each test runs the real binary in a temporary folder holding a 3KM.avi,
reads its console line by line, presses keys in its window and reads the
window's pixels back. Exact pixel checks use uncompressed videos encoded and
decoded by the ffmpeg CLI; the window is compared with the frame at the
centre of every zoomed source pixel, so rounding at block edges does not
matter.

    viewer_test.py --framora PATH --sample PATH [--ffmpeg PATH] [--xdotool PATH]
                   [--xwd PATH] [--xwininfo PATH] [unittest args]

Without DISPLAY the script reruns itself under tests/with_xvfb.sh.
"""

import argparse
import os
import platform
import queue
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TITLE = "Framora - v2.0"
WINDOW_SIZE = (650, 500)
RED, WHITE = b"\xff\x00\x00", b"\xff\xff\xff"
TIMEOUT = float(os.environ.get("FRAMORA_TEST_TIMEOUT", "30"))

ARGS = None  # filled in by main()

# Syscalls in which the main thread sleeps when it has nothing to do: the
# GLUT loop waiting for X events, or the failed start-up waiting for Enter.
_IDLE_SYSCALLS = {
    "x86_64": {"events": {7, 23, 270, 271}, "stdin": {0}},
    "aarch64": {"events": {72, 73}, "stdin": {63}},
}.get(platform.machine())


# The X tools the tests drive the window with, and their Debian packages.
X_TOOLS = {"xdotool": "xdotool", "xwd": "x11-apps", "xwininfo": "x11-utils"}


def add_tool_arguments(parser):
    parser.add_argument("--ffmpeg", default="ffmpeg", help="the ffmpeg CLI")
    for name in X_TOOLS:
        parser.add_argument("--" + name, default=name, help=f"the {name} program")


def tool(name):
    given = getattr(ARGS, name, None) or name
    path = shutil.which(given)
    if not path:
        raise AssertionError(f"{given} not found (Debian package {X_TOOLS[name]}; "
                             "needed by the window tests)")
    return path


def run(cmd, input=None, timeout=60):
    """Runs a helper command; its stderr goes into the failure message."""
    result = subprocess.run(cmd, input=input, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            timeout=timeout)
    if result.returncode != 0:
        raise AssertionError(f"{cmd[0]} failed ({result.returncode}): "
                             f"{result.stderr.decode(errors='replace')[-2000:]}")
    return result.stdout


def poll(condition, what, timeout=TIMEOUT, interval=0.02):
    """Calls condition() until it returns something true; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(interval)


# ---------------------------------------------------------------- pictures

class Picture:
    """RGB pixels, rows top to bottom, 3 bytes a pixel."""

    def __init__(self, width, height, data):
        assert len(data) == width * height * 3, (width, height, len(data))
        self.width, self.height, self.data = width, height, bytes(data)

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return self.data[i:i + 3]

    def pixels(self):
        return [self.data[i:i + 3] for i in range(0, len(self.data), 3)]


def luminance(pixel):
    r, g, b = pixel
    return 0.3 * r + 0.59 * g + 0.11 * b


def highlighted(frame):
    """The red-and-white view: truncated luminance 50 or less is red."""
    return Picture(frame.width, frame.height,
                   b"".join(RED if int(luminance(p)) <= 50 else WHITE for p in frame.pixels()))


def f32(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def block_centres(frame, window_w, window_h):
    """Yields (frame x, frame y, window x, window y), both y counted top-down.

    The frame is drawn from the window's bottom-left corner with zoom
    window size / frame size (a float); each frame pixel becomes a block and
    the window pixel under the block's centre is taken.
    """
    zx = f32(window_w / frame.width)
    zy = f32(window_h / frame.height)
    columns = [int((i + 0.5) * zx) for i in range(frame.width)]
    for row_from_bottom in range(frame.height):
        wy = window_h - 1 - int((row_from_bottom + 0.5) * zy)
        fy = frame.height - 1 - row_from_bottom
        for fx, wx in enumerate(columns):
            yield fx, fy, wx, wy


def stretch_mismatches(shot, frame, limit=5):
    """Block centres where the window differs from `frame` stretched over it."""
    bad = []
    for fx, fy, wx, wy in block_centres(frame, shot.width, shot.height):
        if shot.at(wx, wy) != frame.at(fx, fy):
            bad.append(f"frame ({fx},{fy}) {tuple(frame.at(fx, fy))} vs window ({wx},{wy}) "
                       f"{tuple(shot.at(wx, wy))}")
            if len(bad) >= limit:
                break
    return bad


def mean_difference(shot, frame):
    """Mean absolute sample difference over the block centres."""
    total = count = 0
    for fx, fy, wx, wy in block_centres(frame, shot.width, shot.height):
        total += sum(abs(p - q) for p, q in zip(shot.at(wx, wy), frame.at(fx, fy)))
        count += 3
    return total / count


def parse_xwd(data):
    """A window dump from xwd (ZPixmap, 32 bits a pixel) as a Picture."""
    (header_size, version, pixmap_format, _depth, width, height, _xoffset, byte_order,
     _unit, _bit_order, _pad, bits_per_pixel, bytes_per_line, _class, red_mask, green_mask,
     blue_mask, _bits_rgb, _entries, colours) = struct.unpack(">20I", data[:80])
    if (version, pixmap_format, bits_per_pixel) != (7, 2, 32) or \
            (red_mask, green_mask, blue_mask) != (0xFF0000, 0xFF00, 0xFF):
        raise AssertionError("window dump in an unexpected pixel format")
    # Byte order 0 stores each pixel value least significant byte first: B, G, R, X.
    r, g, b = (2, 1, 0) if byte_order == 0 else (1, 2, 3)
    start = header_size + colours * 12
    out = bytearray(width * height * 3)
    for y in range(height):
        row = data[start + y * bytes_per_line:start + y * bytes_per_line + width * 4]
        line = out[y * width * 3:(y + 1) * width * 3]
        line[0::3], line[1::3], line[2::3] = row[r::4], row[g::4], row[b::4]
        out[y * width * 3:(y + 1) * width * 3] = line
    return Picture(width, height, out)


# ---------------------------------------------------------------- videos

def encode_raw_video(path, frames):
    """Writes pictures as an uncompressed 24-bit AVI with the ffmpeg CLI."""
    w, h = frames[0].width, frames[0].height
    run([ARGS.ffmpeg, "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
         f"{w}x{h}", "-r", "10", "-i", "-", "-c:v", "rawvideo", "-pix_fmt", "bgr24", path],
        input=b"".join(f.data for f in frames))


def decode_frames(path, width, height):
    """Every frame of a video as RGB pictures, decoded by the ffmpeg CLI."""
    raw = run([ARGS.ffmpeg, "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24",
               "-"])
    size = width * height * 3
    assert raw and len(raw) % size == 0, "decoded size is not a whole number of frames"
    return [Picture(width, height, raw[i:i + size]) for i in range(0, len(raw), size)]


def pattern_frame(seed, width, height):
    """Random pixels, half of them with a luminance close to the threshold.

    Random pixels show any flip, shift or channel swap; the pixels near 50
    show where the threshold and its truncation fall. The first pixels are
    the rule's edges: grey 50 and 51, 169 and 170 red, 86 and 87 green.
    """
    rng = random.Random(seed)
    pixels = [(50, 50, 50), (51, 51, 51), (169, 0, 0), (170, 0, 0), (0, 86, 0), (0, 87, 0),
              (0, 0, 255), (255, 255, 255), (0, 0, 0)]
    while len(pixels) < width * height:
        if rng.random() < 0.5:
            pixels.append((rng.randrange(256), rng.randrange(256), rng.randrange(256)))
            continue
        r, g = rng.randrange(171), rng.randrange(88)
        b = round((rng.uniform(49, 53) - 0.3 * r - 0.59 * g) / 0.11)
        if 0 <= b <= 255:
            pixels.append((r, g, b))
    return Picture(width, height, bytes(v for p in pixels for v in p))


# ---------------------------------------------------------------- the viewer

def title_windows(title=TITLE):
    out = subprocess.run([tool("xdotool"), "search", "--name", "^" + re.escape(title) + "$"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30).stdout
    return set(out.split())


class Viewer:
    """A running framora: console lines in, keys and pixels through X."""

    def __init__(self, folder, opens_window, args=()):
        env = dict(os.environ)
        if opens_window:
            # Under AddressSanitizer: the GL driver is unloaded at exit with
            # its allocations still held, so their stacks lose their names.
            # Leaks of windowed runs are checked by viewer_leak_test.py, which
            # keeps the driver loaded and suppresses it by name; here only
            # leak checking is given up, not the other checks.
            asan = env.get("ASAN_OPTIONS")
            env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
        self.windows_before = title_windows()
        self.proc = subprocess.Popen([ARGS.framora, *args], cwd=folder, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.stderr = []
        self.seen = []
        self.window_id = None
        threading.Thread(target=self._read, args=(self.proc.stdout, self.lines.put),
                         daemon=True).start()
        threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr.append),
                         daemon=True).start()

    @staticmethod
    def _read(stream, sink):
        for raw in iter(stream.readline, b""):
            sink(raw.decode(errors="replace").rstrip("\n"))
        sink(None)

    def context(self):
        err = [line for line in self.stderr if line is not None]
        return f"\nconsole so far: {self.seen!r}\nstderr: {err[-20:]!r}"

    # Console.
    def next_line(self, timeout=TIMEOUT):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no console line within the deadline" + self.context())
        if line is None:
            self.lines.put(None)  # the end stays visible to later reads
            raise AssertionError(f"console closed (status {self.proc.poll()})" + self.context())
        self.seen.append(line)
        return line

    def pending_lines(self):
        """Lines already printed, without waiting; None marks the end of output."""
        out = []
        while True:
            try:
                line = self.lines.get_nowait()
            except queue.Empty:
                return out
            if line is None:
                self.lines.put(None)
                return out + [None]
            self.seen.append(line)
            out.append(line)

    def rest_of_output(self, timeout=TIMEOUT):
        """Lines up to the end of output, once the process has closed it."""
        out = []
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self.lines.get(timeout=max(0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("output not closed" + self.context())
            if line is None:
                self.lines.put(None)
                return out
            self.seen.append(line)
            out.append(line)

    def expect_lines(self, expected):
        got = [self.next_line() for _ in expected]
        if got != expected:
            raise AssertionError(f"console lines {got!r} != {expected!r}" + self.context())

    # Process state.
    def _syscall(self):
        try:
            with open(f"/proc/{self.proc.pid}/syscall") as f:
                return int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return None

    def wait_blocked(self, kind):
        """Waits until the main thread sleeps waiting for X events or stdin."""
        if _IDLE_SYSCALLS is None:  # unknown architecture: give it a moment
            time.sleep(0.5)
            return
        wanted = _IDLE_SYSCALLS[kind]

        def blocked():
            if self.proc.poll() is not None:
                raise AssertionError(f"viewer ended (status {self.proc.returncode})"
                                     + self.context())
            # Two readings apart, so passing through select between two
            # events is not taken for idleness.
            if self._syscall() not in wanted:
                return False
            time.sleep(0.05)
            return self._syscall() in wanted
        poll(blocked, f"the viewer to wait for {kind}")

    def wait_exit(self, timeout=TIMEOUT):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("viewer still running" + self.context())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()

    # Window.
    def window(self):
        """The viewer's window, once it is mapped."""
        if self.window_id:
            return self.window_id

        def found():
            if self.proc.poll() is not None:
                raise AssertionError(f"viewer ended (status {self.proc.returncode})"
                                     + self.context())
            new = title_windows() - self.windows_before
            if len(new) > 1:
                raise AssertionError(f"several new windows titled {TITLE!r}: {new}")
            if not new:
                return None
            wid = new.pop().decode()
            info = subprocess.run([tool("xwininfo"), "-id", wid], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, timeout=30).stdout.decode()
            return wid if "IsViewable" in info else None
        self.window_id = poll(found, f"a mapped window titled {TITLE!r}")
        return self.window_id

    def key(self, name):
        run([tool("xdotool"), "key", "--window", self.window(), name])

    def resize(self, width, height):
        run([tool("xdotool"), "windowsize", self.window(), str(width), str(height)])

    def shot(self):
        return parse_xwd(run([tool("xwd"), "-silent", "-id", self.window()]))

    def quit(self, test):
        """Escape: the viewer ends with status 0 and prints nothing more."""
        # Key down only: the window is gone before a key up could reach it.
        run([tool("xdotool"), "keydown", "--window", self.window(), "Escape"])
        test.assertEqual(self.wait_exit(), 0, self.context())
        test.assertEqual(self.rest_of_output(), [], "output after Escape")


class ViewerSession:
    """Follows the "Frame: k" lines to know what the window shows.

    A redisplay that prints k < N shows frame k - 1; the one that prints N
    draws nothing, so the previous picture stays.
    """

    def __init__(self, test, viewer, frames):
        self.test, self.viewer, self.frames = test, viewer, frames
        self.counter = 0          # value of the last "Frame: k" line
        self.highlight = False    # the state the next redisplay draws with
        self.shown = None         # (frame index, highlighted) on screen

    def _take(self, line):
        m = re.fullmatch(r"Frame: (\d+)", line or "")
        if not m:
            raise AssertionError(f"unexpected console line {line!r}" + self.viewer.context())
        k = int(m.group(1))
        self.test.assertEqual(k, self.counter % len(self.frames) + 1,
                              "frame counter out of step" + self.viewer.context())
        self.counter = k
        if k != len(self.frames):
            self.shown = (k - 1, self.highlight)

    def redisplayed(self):
        """Waits for the redisplays an event causes and for the loop to go idle."""
        self._take(self.viewer.next_line())
        self.viewer.wait_blocked("events")
        for line in self.viewer.pending_lines():
            self._take(line)
        return self.counter

    def expected_picture(self):
        index, highlight = self.shown
        return highlighted(self.frames[index]) if highlight else self.frames[index]

    def assert_shows(self, size=WINDOW_SIZE):
        """The window settles on the expected frame stretched over `size`."""
        state = {}

        def matches():
            for line in self.viewer.pending_lines():  # a late redisplay moves the target
                self._take(line)
            shot = state["shot"] = self.viewer.shot()
            if (shot.width, shot.height) != size:
                state["bad"] = [f"window is {shot.width}x{shot.height}, not {size}"]
                return False
            state["bad"] = stretch_mismatches(shot, self.expected_picture())
            return not state["bad"]
        try:
            poll(matches, "the frame", timeout=5)
        except AssertionError:
            self.test.fail(f"window does not show (frame, highlight) {self.shown}: "
                           f"{state.get('bad')}" + self.viewer.context())
        return state["shot"]


# ---------------------------------------------------------------- tests

STARTUP = ["Init...OpenVideoFile...", "Creating a new image...", "OpenVideoFile... Done."]


class ViewerTestCase(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="framora-viewer-")
        self.video = os.path.join(self.folder, "3KM.avi")
        self.viewers = []

    def tearDown(self):
        for viewer in self.viewers:
            viewer.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def start(self, opens_window=True, args=()):
        viewer = Viewer(self.folder, opens_window, args)
        self.viewers.append(viewer)
        return viewer

    def start_session(self, frames, args=()):
        """Starts the viewer; checks its start-up lines and first redisplay."""
        viewer = self.start(args=args)
        viewer.expect_lines(STARTUP + [f"Nro de Frames:{len(frames)}", "Fim."])
        viewer.window()
        session = ViewerSession(self, viewer, frames)
        session.redisplayed()  # the first one must print "Frame: 1"
        return viewer, session


class RawVideoTest(ViewerTestCase):
    """Exact pictures from an uncompressed 161 x 97 video of 6 frames.

    Rows of 483 bytes, not a multiple of 4, so any row padding would shear
    the picture.
    """
    WIDTH, HEIGHT, COUNT = 161, 97, 6

    @classmethod
    def setUpClass(cls):
        cls.fixture = tempfile.mkdtemp(prefix="framora-viewer-fixture-")
        cls.fixture_video = os.path.join(cls.fixture, "3KM.avi")
        made = [pattern_frame(i, cls.WIDTH, cls.HEIGHT) for i in range(cls.COUNT)]
        encode_raw_video(cls.fixture_video, made)
        cls.frames = decode_frames(cls.fixture_video, cls.WIDTH, cls.HEIGHT)
        assert [f.data for f in cls.frames] == [f.data for f in made], "fixture not lossless"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.fixture, ignore_errors=True)

    def setUp(self):
        super().setUp()
        shutil.copy(self.fixture_video, self.video)

    def test_start_shows_frames_in_order_and_wraps(self):
        viewer, session = self.start_session(self.frames)
        session.assert_shows()
        while session.counter != self.COUNT:
            previous = session.shown
            viewer.key("space")
            session.redisplayed()
            if session.counter == self.COUNT:
                # Frame N - 1 is read but the picture stays on frame N - 2.
                self.assertEqual(session.shown, previous)
            session.assert_shows()
        self.assertEqual(session.shown, (self.COUNT - 2, False))
        viewer.key("space")
        self.assertEqual(session.redisplayed(), 1)
        self.assertEqual(session.shown, (0, False))
        session.assert_shows()
        viewer.quit(self)

    def test_c_toggles_the_highlight_of_the_next_frames(self):
        # The rule's edges are in every frame: truncation makes 50.x red,
        # and 51 is the first white.
        for frame in self.frames:
            lums = [luminance(p) for p in frame.pixels()]
            self.assertTrue(any(50 < v < 51 for v in lums))
            self.assertTrue(any(v == 51 for v in lums))

        viewer, session = self.start_session(self.frames)
        for highlight in (True, False, True):
            viewer.key("c")
            session.highlight = highlight
            session.redisplayed()
            session.assert_shows()
        # Other keys, an upper-case C among them, change nothing: the next
        # space shows the next frame, still highlighted.
        before = session.counter
        for name in ("C", "x", "Return", "Right", "space"):
            viewer.key(name)
        session.redisplayed()
        self.assertEqual(session.counter, before % self.COUNT + 1)
        session.assert_shows()
        viewer.quit(self)

    def test_resize_redisplays_and_stretches_over_the_new_size(self):
        viewer, session = self.start_session(self.frames)
        session.assert_shows()
        for size in ((400, 300), (811, 613)):
            # A resize brings one or two redisplays; keep them clear of the
            # wrap-around, which would draw nothing into the resized window.
            while session.counter >= self.COUNT - 2:
                viewer.key("space")
                session.redisplayed()
            viewer.resize(*size)
            session.redisplayed()
            session.assert_shows(size)
            viewer.key("space")
            session.redisplayed()
            session.assert_shows(size)
        viewer.quit(self)


    def test_glut_geometry_changes_nothing(self):
        # As the help says: GLUT takes -geometry, but the viewer sets its
        # window's size and place afterwards. -gldebug shows no OpenGL error.
        viewer, session = self.start_session(
            self.frames, ["-geometry", "1300x1000+300+200", "-sync", "-gldebug", "3KM.avi"])
        session.assert_shows(WINDOW_SIZE)
        viewer.key("space")
        session.redisplayed()
        session.assert_shows(WINDOW_SIZE)
        info = run([tool("xwininfo"), "-id", viewer.window()]).decode()
        self.assertEqual(re.findall(r"Absolute upper-left [XY]: +(-?\d+)", info), ["10", "10"], info)
        self.assertEqual([line for line in viewer.stderr if line and "GL error" in line], [])
        viewer.quit(self)

    def test_video_named_on_the_command_line(self):
        # The named file is played, not the 3KM.avi beside it (here one
        # frame of another size): paths with a space, relative and absolute,
        # and one after "--" that starts with a dash.
        encode_raw_video(self.video, [Picture(33, 21, b"\xc0\x80\x40" * (33 * 21))])
        os.mkdir(os.path.join(self.folder, "my clips"))
        for name, args in (("relative", ["my clips/clip one.avi"]),
                           ("absolute", [os.path.join(self.folder, "my clips", "clip one.avi")]),
                           ("dash", ["--", "-clip.avi"])):
            with self.subTest(name):
                target = args[-1] if os.path.isabs(args[-1]) else os.path.join(self.folder, args[-1])
                shutil.copy(self.fixture_video, target)
                viewer, session = self.start_session(self.frames, args)
                session.assert_shows()
                # The window may be exposed more than once at start (a slow,
                # sanitized build): count from the frame it shows then.
                expected = session.counter
                for _ in range(2):
                    viewer.key("space")
                    session.redisplayed()
                    session.assert_shows()
                    expected = expected % len(self.frames) + 1
                self.assertEqual(session.counter, expected)
                self.assertFalse(session.shown[1])
                viewer.quit(self)
                os.remove(target)


class ContainerVideoTest(ViewerTestCase):
    """Named MP4 and WebM files play as AVI files do, equal to the ffmpeg
    tool's frames, turned upright as it turns them."""

    def ffmpeg(self, *args):
        run([ARGS.ffmpeg, "-v", "error", "-y", *args])

    def reference(self, path):
        """The ffmpeg tool's frames of the file, one per picture it holds."""
        header = run([ARGS.ffmpeg, "-v", "error", "-i", path, "-frames:v", "1", "-f", "image2pipe",
                      "-c:v", "ppm", "-"])
        width, height = (int(v) for v in header.split(b"\n")[1].split())
        raw = run([ARGS.ffmpeg, "-v", "error", "-i", path, "-fps_mode", "passthrough", "-f", "rawvideo",
                   "-pix_fmt", "rgb24", "-"])
        size = width * height * 3
        return [Picture(width, height, raw[i:i + size]) for i in range(0, len(raw), size)]

    def test_mp4_and_webm_play_as_ffmpeg_decodes_them(self):
        source = ["-f", "lavfi", "-i", "testsrc2=size=56x40:rate=10", "-frames:v", "6"]
        h264 = os.path.join(self.folder, "plain.mp4")
        self.ffmpeg(*source, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-bf", "2", "-g", "4", h264)
        turned = os.path.join(self.folder, "turned.mp4")
        self.ffmpeg("-i", h264, "-c", "copy", "-metadata:s:v:0", "rotate=90", turned)
        webm = os.path.join(self.folder, "clip.webm")
        self.ffmpeg(*source, "-c:v", "libvpx-vp9", "-deadline", "realtime", "-g", "4", webm)
        for name, path, size in (("MP4 turned a quarter", turned, (40, 56)), ("WebM", webm, (56, 40))):
            with self.subTest(name):
                frames = self.reference(path)
                self.assertEqual((len(frames), frames[0].width, frames[0].height), (6,) + size)
                viewer, session = self.start_session(frames, [path])
                session.assert_shows()
                for _ in range(3):
                    viewer.key("space")
                    session.redisplayed()
                    session.assert_shows()
                viewer.key("c")
                session.highlight = True
                session.redisplayed()
                session.assert_shows()
                viewer.quit(self)

    def test_a_frame_of_another_size_is_refused(self):
        # A WebM whose picture shrinks after three frames: those are refused
        # as in an AVI file, and the window is cleared.
        parts = []
        for size in ("48x32", "40x24"):
            parts.append(os.path.join(self.folder, size + ".webm"))
            self.ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={size}:rate=10", "-frames:v", "3", "-c:v",
                        "libvpx-vp9", "-deadline", "realtime", parts[-1])
        listing = os.path.join(self.folder, "parts.txt")
        with open(listing, "w") as f:
            f.write("".join(f"file '{p}'\n" for p in parts))
        path = os.path.join(self.folder, "shrinks.webm")
        self.ffmpeg("-f", "concat", "-safe", "0", "-i", listing, "-c", "copy", path)
        frames = self.reference(path)[:3]
        viewer = self.start(args=[path])
        viewer.expect_lines(STARTUP + ["Nro de Frames:6", "Fim."])
        viewer.window()
        session = ViewerSession(self, viewer, frames + frames)  # six frames, three of them shown
        session.redisplayed()
        while session.counter < 3:
            viewer.key("space")
            session.redisplayed()
        session.assert_shows()
        viewer.key("space")
        viewer.expect_lines(["Error: 4 reading image info (ReadImageInfo).", "Erro: Image type not Suported.",
                             "Frame: 4", "Erro..."])
        viewer.wait_blocked("events")
        poll(lambda: set(viewer.shot().pixels()) == {b"\x00\x00\xff"}, "the window cleared to blue")
        viewer.quit(self)


class OneFrameVideoTest(ViewerTestCase):
    COLOUR = b"\xc0\x80\x40"

    def test_never_draws(self):
        encode_raw_video(self.video, [Picture(33, 21, self.COLOUR * (33 * 21))])
        frames = decode_frames(self.video, 33, 21)
        self.assertEqual(set(frames[0].pixels()), {self.COLOUR})
        viewer, session = self.start_session(frames)
        # Every redisplay prints "Frame: 1" (the session checks the counter).
        for name in ("space", "c", "space"):
            viewer.key(name)
            session.redisplayed()
        shot = viewer.shot()
        self.assertEqual((shot.width, shot.height), WINDOW_SIZE)
        colours = set(shot.pixels())
        for colour in (self.COLOUR, RED, WHITE):
            self.assertNotIn(colour, colours, "the frame was drawn")
        viewer.quit(self)


class SampleVideoTest(ViewerTestCase):
    """Smoke run over the project's own MPEG-4 sample video."""

    def test_sample_video_plays(self):
        if not ARGS.sample:
            self.fail("--sample (the framora-sample binary) not given")
        run([ARGS.sample, self.video, "--frames", "5", "--width", "226", "--height", "130"])
        frames = decode_frames(self.video, 226, 130)
        self.assertEqual(len(frames), 5)
        viewer, session = self.start_session(frames)
        for _ in range(2):
            shot = viewer.shot()
            # Lossy frames: the toolkit's colour conversion may differ a little
            # from the CLI's, but the picture must be this frame, not another.
            diffs = [mean_difference(shot, f) for f in frames]
            best = min(range(len(frames)), key=diffs.__getitem__)
            self.assertEqual((best, False), session.shown, f"mean differences {diffs}")
            self.assertLess(diffs[best], 8, f"mean differences {diffs}")
            viewer.key("space")
            session.redisplayed()
        viewer.quit(self)


class StartupFailureTest(ViewerTestCase):
    """A video that cannot be opened: its error, then a wait for Enter. A
    named one also gets its reason on stderr; 3KM.avi gets nothing there."""

    def make_directory(self, path):
        os.mkdir(path)

    def make_text_file(self, path):
        with open(path, "w") as f:
            f.write("this is not a video\n" * 50)

    def make_audio_only_avi(self, path):
        run([ARGS.ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.2", "-c:a",
             "pcm_s16le", "-f", "avi", path])

    def make_mp4(self, path):
        # The frame tools read MP4 files; without a name the viewer reads
        # 3KM.avi as an AVI file only, whatever it holds.
        run([ARGS.ffmpeg, "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=25", "-t", "0.4",
             "-c:v", "mpeg4", "-f", "mp4", path])

    NOT_A_VIDEO = "not a video file the frame tools read (AVI, MP4/MOV, Matroska/WebM)"
    # (name, how 3KM.avi is made, console error, reason when named)
    CASES = [
        ("missing", None, "Erro: Error Opening File.", "No such file or directory"),
        ("directory", make_directory, "Erro: Error Opening File.", "Is a directory"),
        ("not an AVI", make_text_file, "Erro: Invalid Format.", NOT_A_VIDEO),
        ("an MP4 file", make_mp4, "Erro: Invalid Format.", None),
        ("AVI without video", make_audio_only_avi, "Erro: Image type not Suported.",
         "the file has no video stream"),
    ]

    def check_refused(self, args, error, stderr):
        viewer = self.start(opens_window=False, args=args)
        viewer.expect_lines(["Init...OpenVideoFile...", "CALL: imFileOpen", error,
                             "Video nao existe. Pressione ENTER para encerrar."])
        viewer.wait_blocked("stdin")
        self.assertEqual(title_windows() - viewer.windows_before, set(), "a window was opened")
        viewer.proc.stdin.write(b"\n")
        viewer.proc.stdin.flush()
        self.assertEqual(viewer.wait_exit(), 0, viewer.context())
        self.assertEqual(viewer.rest_of_output(), [], "output after Enter")
        poll(lambda: viewer.stderr and viewer.stderr[-1] is None, "the end of stderr")
        self.assertEqual(viewer.stderr[:-1], stderr)

    def test_reports_and_waits_for_enter(self):
        for name, make, error, _ in self.CASES + [("named file missing", None, "Erro: Error Opening File.", None)]:
            with self.subTest(name):
                if os.path.isdir(self.video):
                    os.rmdir(self.video)
                elif os.path.exists(self.video):
                    os.remove(self.video)
                if make:
                    make(self, self.video)
                if name == "named file missing":
                    # A good 3KM.avi beside it is not opened instead.
                    encode_raw_video(self.video, [Picture(33, 21, b"\x10\x20\x30" * (33 * 21))])
                    self.check_refused(["no such clip.avi"], error, [
                        "framora: cannot open video 'no such clip.avi': No such file or directory"])
                else:
                    self.check_refused([], error, [])

    def test_named_file_gets_its_reason_on_stderr(self):
        for name, make, error, reason in self.CASES:
            if reason is None:
                continue
            with self.subTest(name):
                path = os.path.join(self.folder, name + ".mkv")
                if make:
                    make(self, path)
                self.check_refused([path], error, [f"framora: cannot open video '{path}': {reason}"])


class CallersWindowTest(unittest.TestCase):
    """ImageClass::Draw in a window and context of the caller's own, whose
    unpack alignment is OpenGL's default of 4: a 3 x 2 image, rows of 9
    bytes, must not come out sheared."""
    TITLE = "ImageClass Draw test"
    # The program's image, top row first as the window shows it.
    IMAGE = Picture(3, 2, bytes([255, 255, 0, 0, 255, 255, 255, 0, 255,
                                 255, 0, 0, 0, 255, 0, 0, 0, 255]))

    def test_odd_width_draws_unsheared(self):
        if not ARGS.draw_window:
            self.fail("--draw-window (the image_draw_window program) not given")
        before = title_windows(self.TITLE)
        env = dict(os.environ)
        env["ASAN_OPTIONS"] = (env["ASAN_OPTIONS"] + ":" if env.get("ASAN_OPTIONS") else "") + "detect_leaks=0"
        proc = subprocess.Popen([ARGS.draw_window], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            lines = [proc.stdout.readline().decode().rstrip("\n") for _ in range(2)]
            self.assertEqual(lines, ["alignment before draw: 4", "alignment after draw: 1"],
                             proc.stderr.read1().decode(errors="replace") if proc.poll() is not None else "")

            def mapped():
                new = title_windows(self.TITLE) - before
                return new.pop().decode() if len(new) == 1 else None
            wid = poll(mapped, f"a window titled {self.TITLE!r}")
            state = {}

            def drawn():
                shot = parse_xwd(run([tool("xwd"), "-silent", "-id", wid]))
                state["bad"] = stretch_mismatches(shot, self.IMAGE)
                return (shot.width, shot.height) == (300, 200) and not state["bad"]
            try:
                poll(drawn, "the image", timeout=5)
            except AssertionError:
                self.fail(f"window differs from the image: {state.get('bad')}")
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()
            proc.stderr.close()


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--framora", required=True, help="the viewer binary")
    parser.add_argument("--sample", help="the framora-sample binary")
    parser.add_argument("--draw-window", help="the image_draw_window test program")
    add_tool_arguments(parser)
    ARGS, rest = parser.parse_known_args()
    if not os.environ.get("DISPLAY"):
        wrapper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "with_xvfb.sh")
        os.execv(wrapper, [wrapper, sys.executable, os.path.abspath(__file__)] + sys.argv[1:])
    ARGS.framora = os.path.abspath(ARGS.framora)
    if ARGS.sample:
        ARGS.sample = os.path.abspath(ARGS.sample)
    if ARGS.draw_window:
        ARGS.draw_window = os.path.abspath(ARGS.draw_window)
    ARGS.ffmpeg = shutil.which(ARGS.ffmpeg) or ARGS.ffmpeg
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
