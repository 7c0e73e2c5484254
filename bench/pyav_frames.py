#!/usr/bin/python3
"""Frames of a video at given indices through PyAV's usual seek-and-decode
recipe, the baseline of the random-frame rows (bench/container_rows.py):
for each index, container.seek(target_pts, stream=s) and decode until
frame.pts >= target_pts, the target being index x 1/rate in the stream's
time base (plus its start time). Each frame is converted to RGB24 and
written raw to OUTDIR/frame_NNNNNN.rgb.

    pyav_frames.py VIDEO OUTDIR INDEX...

Prints "WALL CPU" in nanoseconds, from before the open to after the last
write, so the interpreter's start and the import of av stay out of the
figure. A frame the recipe does not reach is not written.
"""
import os
import sys
import time
from fractions import Fraction

import av


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    video, out = sys.argv[1], sys.argv[2]
    indices = [int(a) for a in sys.argv[3:]]
    os.makedirs(out, exist_ok=True)
    wall0, cpu0 = time.perf_counter_ns(), time.process_time_ns()
    with av.open(video) as container:
        stream = container.streams.video[0]
        # Frame and slice threads, as PyAV's documentation suggests for speed.
        stream.thread_type = "AUTO"
        rate = Fraction(stream.average_rate)
        base = Fraction(stream.time_base)
        start = stream.start_time or 0
        for index in indices:
            target = start + round(Fraction(index) / rate / base)
            container.seek(target, stream=stream)
            for frame in container.decode(stream):
                if frame.pts is not None and frame.pts >= target:
                    name = os.path.join(out, "frame_%06d.rgb" % index)
                    with open(name, "wb") as f:
                        f.write(frame.to_ndarray(format="rgb24").tobytes())
                    break
    print(time.perf_counter_ns() - wall0, time.process_time_ns() - cpu0)


if __name__ == "__main__":
    main()
