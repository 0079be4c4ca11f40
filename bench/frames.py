#!/usr/bin/env python3
"""Every frame of an H.264 file into numpy: orvane_video.frames() against PyAV,
OpenCV and ffmpeg decoding into a pipe.

The files are made by ffmpeg (testsrc2, libx264, 600 frames at 30 fps, one
key frame every 60 frames) at 720p and 1080p. Each reader turns every frame
into an RGB numpy array of shape (height, width, 3) and touches one byte of
it. Per file, the readers run in turn, alternating, for several rounds; the
median of the rounds is reported: wall time, CPU time per frame (user +
system of this process, plus the ffmpeg child for the pipe baseline) and the
frames read. OpenCV runs only when cv2 can be imported.

    PYTHONPATH=build/dev scripts/py bench/frames.py [--rounds R] [--frames N]
"""

import argparse
import json
import os
import platform
import resource
import statistics
import subprocess
import tempfile
import time

import numpy as np

import orvane_video as ov

try:
    import av
except ImportError:
    av = None
try:
    import cv2
except ImportError:
    cv2 = None

SIZES = [(1280, 720), (1920, 1080)]


def make_file(directory, width, height, frames):
    path = os.path.join(directory, f"testsrc2-{width}x{height}.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi",
                    "-i", f"testsrc2=size={width}x{height}:rate=30", "-frames:v", str(frames),
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "60", path], check=True)
    return path


def read_frames(path, width, height):
    count = 0
    with ov.frames(path) as reader:
        for frame in reader:
            array = np.asarray(frame)
            count += int(array[0, 0, 0] >= 0)
    return count, 0.0


def read_pyav(path, width, height):
    count = 0
    with av.open(path) as container:
        stream = container.streams.video[0]
        stream.thread_type = "AUTO"
        for frame in container.decode(stream):
            array = frame.to_ndarray(format="rgb24")
            count += int(array[0, 0, 0] >= 0)
    return count, 0.0


def read_opencv(path, width, height):
    count = 0
    capture = cv2.VideoCapture(path)
    while True:
        ok, array = capture.read()
        if not ok:
            break
        count += int(array[0, 0, 0] >= 0)
    capture.release()
    return count, 0.0


def read_ffmpeg_pipe(path, width, height):
    """ffmpeg decodes and converts to rgb24 into a pipe; we read whole frames."""
    size = width * height * 3
    proc = subprocess.Popen(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "rawvideo",
                             "-pix_fmt", "rgb24", "pipe:1"], stdout=subprocess.PIPE, bufsize=0)
    count = 0
    with proc.stdout:
        while True:
            data = proc.stdout.read(size)
            while data and len(data) < size:
                more = proc.stdout.read(size - len(data))
                if not more:
                    break
                data += more
            if len(data) < size:
                break
            array = np.frombuffer(data, np.uint8).reshape(height, width, 3)
            count += int(array[0, 0, 0] >= 0)
    _, _, usage = os.wait4(proc.pid, 0)
    proc.returncode = 0
    return count, usage.ru_utime + usage.ru_stime


def measure(reader, path, width, height):
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    count, child_cpu = reader(path, width, height)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_SELF)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime) + child_cpu
    return {"wall_s": wall, "cpu_ms_per_frame": 1000 * cpu / max(count, 1), "frames": count}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--frames", type=int, default=600)
    args = parser.parse_args()

    readers = {"frames()": read_frames, "ffmpeg-pipe": read_ffmpeg_pipe}
    if av is not None:
        readers["PyAV"] = read_pyav
    if cv2 is not None:
        readers["OpenCV"] = read_opencv
    print(f"# {platform.node()}, {os.cpu_count()} CPUs, Python {platform.python_version()}, "
          f"PyAV {'absent' if av is None else av.__version__}, OpenCV {'absent' if cv2 is None else cv2.__version__}")
    results = {}
    with tempfile.TemporaryDirectory() as directory:
        for width, height in SIZES:
            path = make_file(directory, width, height, args.frames)
            runs = {name: [] for name in readers}
            measure(read_frames, path, width, height)  # warm-up: plugin loading, page cache
            for round_index in range(args.rounds):
                # Alternate the order so that no reader always runs first.
                names = list(readers) if round_index % 2 == 0 else list(reversed(readers))
                for name in names:
                    runs[name].append(measure(readers[name], path, width, height))
            for name, samples in runs.items():
                summary = {
                    "wall_s": statistics.median(s["wall_s"] for s in samples),
                    "cpu_ms_per_frame": statistics.median(s["cpu_ms_per_frame"] for s in samples),
                    "frames": sorted({s["frames"] for s in samples}),
                }
                results[f"{width}x{height} {name}"] = summary
                print(f"{width}x{height} {name:12s} wall {summary['wall_s']:6.2f} s  "
                      f"cpu {summary['cpu_ms_per_frame']:6.2f} ms/frame  frames {summary['frames']}")
    print(json.dumps(results))


if __name__ == "__main__":
    main()
