#!/usr/bin/env python3
"""open() to the first frame in Python, against the same job written by hand.

Two jobs, each measured from the call that builds and starts the pipeline
(`open()`; `Gst.parse_launch` and the PLAYING request by hand) to the moment
the first RGB frame is in Python:

    test pattern   Stream(Src.test(), Sink.app())  (320x240 RGB, the pattern's own size)
                   against  videotestsrc is-live=true ! timeoverlay ! videoconvert ! RGB ! appsink
    file           Stream(Src.file("720p.mp4"), Sink.app())
                   against  filesrc ! decodebin ! videoconvert ! RGB ! appsink

Both appsinks are set as Sink.app() sets its own (sync=false max-buffers=1
drop=true): with the default sync=true the hand-written test pattern waits
for the clock and its number says nothing about set-up.

The baselines run in a second Python process with PyGObject (the system's
python3, which has `gi`), kept warm between rounds like our own process;
rounds alternate between the two; reported are medians and the ratio
ours / by hand.

    PYTHONPATH=build/dev python3 bench/open_latency.py [--rounds 9] [--baseline-python /usr/bin/python3]
"""

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time

import orvane_video as ov

BASELINE = r'''
import sys, time
import gi
gi.require_version("Gst", "1.0")
from gi.repository import Gst
Gst.init(None)
# As Sink.app() sets its own: no clock wait, only the newest frame kept.
SINK = "appsink name=out sync=false max-buffers=1 drop=true"
DESCRIPTIONS = {
    "test": "videotestsrc is-live=true ! timeoverlay ! videoconvert ! "
            "video/x-raw,format=RGB,width=320,height=240 ! " + SINK,
    "file": "filesrc location={path} ! decodebin ! videoconvert ! video/x-raw,format=RGB ! " + SINK,
}
for line in sys.stdin:
    job, path = line.split()
    start = time.perf_counter()
    pipeline = Gst.parse_launch(DESCRIPTIONS[job].format(path=path))
    sink = pipeline.get_by_name("out")
    pipeline.set_state(Gst.State.PLAYING)
    sample = sink.emit("try-pull-sample", 10 * Gst.SECOND)
    elapsed = time.perf_counter() - start
    pipeline.set_state(Gst.State.NULL)
    print(elapsed if sample is not None else -1, flush=True)
'''


def ours(job, path):
    source = ov.Src.test() if job == "test" else ov.Src.file(path)
    stream = ov.Stream(source, ov.Sink.app())
    start = time.perf_counter()
    stream.open()
    frame = stream.recv_frame(timeout_ms=10_000)
    elapsed = time.perf_counter() - start
    stream.close()
    return elapsed if frame is not None else -1.0


def make_file(directory):
    path = os.path.join(directory, "720p.mp4")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30",
                    "-t", "5", "-c:v", "libx264", "-pix_fmt", "yuv420p", path], check=True)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--baseline-python", default="/usr/bin/python3")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        path = make_file(directory)
        baseline = subprocess.Popen([args.baseline_python, "-c", BASELINE], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)

        def by_hand(job):
            baseline.stdin.write(f"{job} {path}\n")
            baseline.stdin.flush()
            return float(baseline.stdout.readline())

        results = {}
        for job in ("test", "file"):
            ours(job, path), by_hand(job)  # warm both processes up
            mine, theirs = [], []
            for _ in range(args.rounds):
                mine.append(ours(job, path))
                theirs.append(by_hand(job))
            results[job] = {
                "ours_ms": round(statistics.median(mine) * 1000, 1),
                "by_hand_ms": round(statistics.median(theirs) * 1000, 1),
                "ratio": round(statistics.median(mine) / statistics.median(theirs), 2),
            }
        baseline.stdin.close()
        baseline.wait()
    print(json.dumps({"machine": platform.node(), "cpus": os.cpu_count(), "date": time.strftime("%Y-%m-%d"),
                      "rounds": args.rounds, "results": results}, indent=2))


if __name__ == "__main__":
    sys.exit(main())
