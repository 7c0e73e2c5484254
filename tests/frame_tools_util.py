"""What the tests of framora-export and framora-stats share: the corpus
manifest, its reference decodes as numpy arrays, running a tool (also under
limits on memory), a copy of a fixture with one damaged chunk and a tiny
file whose frames are too large for memory.

The references are the ffmpeg tool's decode of each fixture, bottom-up RGB24
(see fixtures/make_corpus.sh); here they are turned top row first, as image
readers give pictures.
"""

import atexit
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "fixtures"))
from aviwriter import AVIIF_KEYFRAME, BI_RLE8, Avi, bottom_up_rows, hue_palette, write_avi  # noqa: E402

CORPUS = os.environ.get("FRAMORA_CORPUS", "")


def load_corpus():
    fixtures = {}
    with open(os.path.join(CORPUS, "corpus.tsv")) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            name, file, w, h, n, tol, _comp, _mode, ref, *_ = line.rstrip("\n").split("\t")
            fixtures[name] = dict(name=name, path=os.path.join(CORPUS, file), width=int(w), height=int(h),
                                  count=int(n), tolerance=int(tol), ref=os.path.join(CORPUS, ref))
    return fixtures


def reference(fx):
    """Every frame of the fixture's reference: frames x rows (top first) x
    columns x RGB, uint8."""
    data = np.fromfile(fx["ref"], dtype=np.uint8)
    return data.reshape(fx["count"], fx["height"], fx["width"], 3)[:, ::-1]


def luminance(rgb):
    """0.3 R + 0.59 G + 0.11 B in double, added left to right, per pixel."""
    rgb = rgb.astype(np.float64)
    return 0.3 * rgb[..., 0] + 0.59 * rgb[..., 1] + 0.11 * rgb[..., 2]


def dark_mask(rgb, threshold):
    return np.trunc(luminance(rgb)) <= threshold


def run(tool, *args, timeout=300, readers=None, cwd=None, preexec_fn=None):
    """The tool's result; `readers` sets FRAMORA_READERS, the count of
    readers the tool may start whatever the cores."""
    if getattr(preexec_fn, "unprivileged", False):
        tool = runnable_by_nobody(tool)
    env = None
    if readers is not None:
        env = dict(os.environ, FRAMORA_READERS=str(readers))
    return subprocess.run([tool, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, env=env,
                          cwd=cwd, preexec_fn=preexec_fn)


def signal_when(proc, ready, sig, timeout=60, poll=0.002):
    """Sends `sig` to the started process `proc` once ready() holds (or at
    once should the process end first), then waits for it to end; a process
    still running after `timeout` seconds, or when anything fails, is
    killed. Returns its (stdout, stderr), and closes its pipes."""
    try:
        while proc.poll() is None and not ready():
            time.sleep(poll)
        proc.send_signal(sig)
        return proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for pipe in (proc.stdout, proc.stderr):
            if pipe:
                pipe.close()


def files_under(folder):
    """Every file below `folder`, as sorted paths relative to it."""
    found = []
    for root, _dirs, files in os.walk(folder):
        found += [os.path.relpath(os.path.join(root, f), folder) for f in files]
    return sorted(found)


def no_frames_avi(path):
    """An AVI file with a video stream and no frame at all."""
    write_avi(path, 8, 8, 24, 0, [])
    return path


_NOBODY_TOOLS = {}


def runnable_by_nobody(tool):
    """A copy of `tool` an unprivileged user can run: the build folder may
    lie where such a user cannot reach it (a clone under /root)."""
    if tool not in _NOBODY_TOOLS:
        folder = tempfile.mkdtemp(prefix="framora_tool.")
        atexit.register(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, os.path.basename(tool))
        shutil.copy2(tool, copy)
        os.chmod(copy, 0o755)
        _NOBODY_TOOLS[tool] = copy
    return _NOBODY_TOOLS[tool]


def unreadable_copy(src, path):
    """A copy of `src` that the tool cannot read, and how to run the tool so:
    mode 000, and as an unprivileged user when the tests run as root (root
    reads any file)."""
    with open(src, "rb") as f, open(path, "wb") as g:
        g.write(f.read())
    os.chmod(path, 0)
    if os.geteuid() != 0:
        return path, None
    os.chmod(os.path.dirname(path), 0o755)

    def as_nobody():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
    as_nobody.unprivileged = True  # run() then starts a copy nobody can reach
    return path, as_nobody


# The version line every program prints for --version.
VERSION_LINE = re.compile(rb"^(framora-\w+) \(Framora\) \d+\.\d+(\.\d+)*\n$")


# AddressSanitizer reserves terabytes of address space up front: a limit on
# the address space cannot work in the sanitized build, whose CMake sets this.
SANITIZED = os.environ.get("FRAMORA_SANITIZE") == "1"
NO_ADDRESS_LIMIT = "the sanitized build cannot run under an address space limit"

# The tools' address space limit in the memory tests: the toolkit, a decoded
# 16000 x 16000 8-bit picture (256 MB) and one RGB frame buffer of that size
# (768 MB) fit, a second buffer does not.
ADDRESS_LIMIT = 1500000 * 1024


def run_limited(tool, *args, stack=None):
    """run() under ADDRESS_LIMIT; `stack` also sets the stack limit, which
    is the size of every thread's stack: one larger than what the address
    space has left makes every thread start fail."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_LIMIT, ADDRESS_LIMIT))
        if stack:
            resource.setrlimit(resource.RLIMIT_STACK, (stack, stack))
    return subprocess.run([tool, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300,
                          preexec_fn=limit)


def huge_rle(path, side=16000):
    """A one-frame 8-bit MS-RLE file of about 1.3 KB whose header claims
    side x side pixels. Its one chunk is the end-of-picture code alone, which
    decodes to a whole picture of index 0, so the toolkit opens it and reads
    frame 0 at that size."""
    write_avi(path, side, side, 8, BI_RLE8, [(b"00dc", b"\0\1", AVIIF_KEYFRAME)], palette=hue_palette(256))
    return path


def write_raw24(path, w, h, frames, rate):
    """An uncompressed 24-bit file of the frames (w * h * 3 bytes each, top
    row first) at rate = (rate, scale) frames a second."""
    stride = (w * 3 + 3) // 4 * 4
    chunks = [(b"00db", bottom_up_rows(f, w * 3, h, stride), AVIIF_KEYFRAME) for f in frames]
    write_avi(path, w, h, 24, 0, chunks, rate=rate)
    return path


def damaged_copy(fx, frame, out_path):
    """The fixture with the payload of frame `frame`'s chunk zeroed: a chunk
    that holds data but gives no picture. The other chunks are untouched."""
    return damaged_frames_copy(fx, [frame], out_path)


def damaged_frames_copy(fx, frames, out_path):
    """damaged_copy with the chunk of every frame in `frames` zeroed."""
    avi = Avi(fx["path"])
    data = bytearray(avi.data)
    for frame in frames:
        _, pos, size = avi.frames()[frame]
        assert size > 0, "frame %d of %s is an empty chunk" % (frame, fx["name"])
        data[pos + 8:pos + 8 + size] = bytes(size)
    with open(out_path, "wb") as f:
        f.write(data)
    return out_path


def long_video(path, frames, size="160x120"):
    """An MJPEG AVI file of `frames` test-pattern frames at 25 a second,
    made with the ffmpeg tool: a run over it lasts long enough for a signal
    or a closed pipe to come while it works."""
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=size=%s:rate=25" % size, "-frames:v", str(frames), "-c:v", "mjpeg", "-f", "avi", path],
                   check=True, timeout=300)
    return path
