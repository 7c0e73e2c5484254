"""What the tests of framora-export and framora-stats share: the corpus
manifest, its reference decodes as numpy arrays, running a tool, and a copy
of a fixture with one damaged chunk.

The references are the ffmpeg tool's decode of each fixture, bottom-up RGB24
(see fixtures/make_corpus.sh); here they are turned top row first, as image
readers give pictures.
"""

import os
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "fixtures"))
from aviwriter import Avi  # noqa: E402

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


def run(tool, *args, timeout=300):
    return subprocess.run([tool, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)


def damaged_copy(fx, frame, out_path):
    """The fixture with the payload of frame `frame`'s chunk zeroed: a chunk
    that holds data but gives no picture. The other chunks are untouched."""
    avi = Avi(fx["path"])
    _, pos, size = avi.frames()[frame]
    assert size > 0, "frame %d of %s is an empty chunk" % (frame, fx["name"])
    data = bytearray(avi.data)
    data[pos + 8:pos + 8 + size] = bytes(size)
    with open(out_path, "wb") as f:
        f.write(data)
    return out_path
