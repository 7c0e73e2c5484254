#!/usr/bin/python3
"""Times the MP4 and Matroska rows of the benchmark table; run by
bench/container_rows.sh, which makes the inputs.

    container_rows.py BUILD_DIR DATA_DIR ONE_MINUTE.mp4 SIXTY_MINUTES.mp4

The .mkv beside each .mp4 holds the same stream. Each row times both sides
in one run, alternating which goes first; before every timed run both
output folders are emptied and sync runs, outside the timing. Writes
DATA_DIR/container_rows.json and prints the rows.
"""
import hashlib
import json
import os
import random
import shutil
import statistics
import subprocess
import sys

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
TIMER = os.path.join(HERE, "timed_run.py")
PYAV_FRAMES = os.path.join(HERE, "pyav_frames.py")
FFMPEG = ["ffmpeg", "-nostdin", "-loglevel", "error"]
SEED = 20261216  # the 50 random frames are the same in every run
PICKS = 50


class Bench:
    def __init__(self, build, data):
        self.export = os.path.join(build, "framora-export")
        self.probe = os.path.join(build, "framora-open-probe")
        self.out = os.path.join(data, "container-out")
        self.pyav = os.environ.get("PYAV_PYTHON", "/usr/bin/python3")
        self.files = {}  # files each side's last run wrote

    def folder(self, side):
        return os.path.join(self.out, side)

    def clear(self):
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.folder("ours"))
        os.makedirs(self.folder("base"))
        subprocess.run(["sync"], check=True)

    def run(self, side, cmd, inner=False):
        """Runs cmd inside side's folder (emptied first): (wall s, CPU s).
        inner: the command prints its own "WALL CPU" (ns), which is taken."""
        self.clear()
        folder = self.folder(side)
        stdout = os.path.join(self.out, side + ".stdout")
        done = subprocess.run([sys.executable, TIMER, stdout] + cmd, cwd=folder, capture_output=True, text=True)
        if done.returncode != 0:
            sys.exit("failed: %s\n%s" % (" ".join(cmd), done.stderr))
        wall, cpu = map(int, done.stdout.split())
        self.files[side] = len(os.listdir(folder))
        if inner:
            with open(stdout) as f:
                wall, cpu = map(int, f.read().split())
        return wall / 1e9, cpu / 1e9

    def pair(self, name, ours, base, runs, base_inner=False):
        """Alternating timed runs: {ours, ours_cpu, base, base_cpu} lists."""
        print("timing " + name, file=sys.stderr)
        r = dict(ours=[], ours_cpu=[], base=[], base_cpu=[])
        for i in range(runs):
            order = (("ours", ours, False), ("base", base, base_inner))
            for side, cmd, inner in (order if i % 2 == 0 else order[::-1]):
                wall, cpu = self.run(side, cmd, inner)
                r[side].append(wall)
                r[side + "_cpu"].append(cpu)
        return r


def busy():
    """Other processes busy on the CPU (share of a core over their lifetime)
    and the load: they skew every figure."""
    ps = subprocess.run(["ps", "-eo", "pid=,pcpu=,ni=,comm=", "--sort=-pcpu"], capture_output=True, text=True).stdout
    names = ["%s (pid %s, %s%%, nice %s)" % (f[3], f[0], f[1], f[2])
             for f in (line.split(None, 3) for line in ps.splitlines()) if len(f) == 4 and float(f[1]) > 10
             and f[3] != "ps"]
    with open("/proc/loadavg") as f:
        return ", ".join(names + ["load " + " ".join(f.read().split()[:3])])


def reference(video, data):
    """MD5 of each frame of ffmpeg's sequential RGB24 decode, in order; kept
    beside the data and made again when the video is newer."""
    path = os.path.join(data, os.path.basename(video) + ".framemd5")
    if not os.path.exists(path) or os.path.getmtime(path) < os.path.getmtime(video):
        print("decoding %s for the reference hashes" % video, file=sys.stderr)
        with open(path + ".tmp", "w") as f:
            subprocess.run(FFMPEG + ["-i", video, "-map", "0:v:0", "-fps_mode", "passthrough", "-pix_fmt", "rgb24",
                                     "-f", "framemd5", "-"], stdout=f, check=True)
        os.replace(path + ".tmp", path)
    with open(path) as f:
        return [line.split(",")[-1].strip() for line in f if not line.startswith("#")]


def wrong_frames(folder, picks, ref, ext):
    """How many of picks are missing from folder or differ from ref."""
    wrong = 0
    for i in picks:
        name = os.path.join(folder, "frame_%06d.%s" % (i, ext))
        if not os.path.exists(name):
            wrong += 1
            continue
        if ext == "bmp":
            with Image.open(name) as im:
                pixels = im.convert("RGB").tobytes()
        else:
            with open(name, "rb") as f:
                pixels = f.read()
        wrong += hashlib.md5(pixels).hexdigest() != ref[i]
    return wrong


def main():
    build, data, one, hour = sys.argv[1:5]
    runs = int(os.environ.get("TOOL_RUNS", "3"))
    open_runs = int(os.environ.get("OPEN_RUNS", "5"))
    b = Bench(build, data)
    rows = []
    busy_before = busy()

    def time_row(what, r, target, threads):
        rows.append(dict(what=what, kind="time", target=target, threads=threads, **r))

    # 1, 2: opening the 60-minute files. The baseline does the same work as
    # the tool: decode frame 0, convert it to RGB and write it as BMP; the
    # ffmpeg run that writes nothing (-f null) is shown beside it.
    for ext, label in (("mp4", "MP4"), ("mkv", "MKV")):
        video = hour[:-4] + "." + ext
        b.run("ours", [b.export, "-q", video, ".", "0"])  # page cache
        r = b.pair("open %s" % label, [b.export, "-q", video, ".", "0"],
                   FFMPEG + ["-i", video, "-frames:v", "1", "-f", "image2", "frame.bmp"], open_runs)
        null = [b.run("base", FFMPEG + ["-i", video, "-frames:v", "1", "-f", "null", "-"])[0]
                for _ in range(open_runs)]
        time_row("open + frame 0 as BMP, 60-minute 720p H.264 %s (baseline ffmpeg -frames:v 1 to BMP; "
                 "ffmpeg -f null best %.3f s)" % (label, min(null)), r, 1.0,
                 "reader's; ffmpeg tool's own (auto)")
        frames, read, size, _heap = map(int, subprocess.run([b.probe, video], capture_output=True, text=True,
                                                            check=True).stdout.split())
        rows.append(dict(what="  bytes read at open (rchar), 60-minute %s, %d frames" % (label, frames),
                         kind="bytes", ours=read, base=size, target=0.01, threads="-"))

    # 3: every frame of the 1-minute files as BMP.
    for ext, label in (("mp4", "MP4"), ("mkv", "MKV")):
        video = one[:-4] + "." + ext
        r = b.pair("BMP export %s" % label, [b.export, "-q", video, "."],
                   FFMPEG + ["-i", video, "-fps_mode", "passthrough", "%06d.bmp"], runs)
        time_row("framora-export, every frame of the 1-minute 720p %s as BMP (%d files; baseline ffmpeg "
                 "-fps_mode passthrough %%06d.bmp, %d files)" % (label, b.files["ours"], b.files["base"]),
                 r, 0.75, "1 writer; ffmpeg tool's own (auto)")

    # 4: 50 random frames against PyAV's seek-and-decode recipe.
    for ext, label in (("mp4", "MP4"), ("mkv", "MKV")):
        video = one[:-4] + "." + ext
        ref = reference(video, data)
        picks = sorted(random.Random(SEED).sample(range(len(ref)), PICKS))
        args = [str(i) for i in picks]
        ours = [b.export, "-q", video, "."] + args
        base = [b.pyav, PYAV_FRAMES, video, "."] + args
        # Checked outside the timing: the output is the same in every run.
        whole_base = b.run("base", base)[0]
        wrong_base = wrong_frames(b.folder("base"), picks, ref, "rgb")
        b.run("ours", ours)
        wrong_ours = wrong_frames(b.folder("ours"), picks, ref, "bmp")
        r = b.pair("50 random frames %s" % label, ours, base, runs, base_inner=True)
        time_row("framora-export, 50 random frames of the 1-minute %s (baseline PyAV seek + decode, open to "
                 "last frame; whole python3 process %.2f s); wrong frames: Framora %d/%d, PyAV %d/%d"
                 % (label, whole_base, wrong_ours, PICKS, wrong_base, PICKS), r, 1.0,
                 "reader's; PyAV thread_type AUTO")
        rows[-1].update(wrong_ours=wrong_ours, wrong_base=wrong_base)
    shutil.rmtree(b.out, ignore_errors=True)

    with open(os.path.join(data, "container_rows.json"), "w") as f:
        json.dump(rows, f, indent=1)
    print("Other busy processes: before: %s; after: %s" % (busy_before, busy()))
    for r in rows:
        if r["kind"] == "time":
            a, c = min(r["ours"]), min(r["base"])
            med = statistics.median(r["ours"]) / statistics.median(r["base"])
            print("%s\n    %.3f s vs %.3f s: ratio %.2f (of medians %.2f), target <= %.2f %s" % (
                r["what"], a, c, a / c, med, r["target"], "ok" if a / c <= r["target"] else "MISSED"))
        else:
            ratio = r["ours"] / r["base"]
            print("%s\n    %d B of %d B: %.4f %%, target <= %.0f %% %s" % (
                r["what"], r["ours"], r["base"], 100 * ratio, 100 * r["target"],
                "ok" if ratio <= r["target"] else "MISSED"))


if __name__ == "__main__":
    main()
