#!/usr/bin/env python3
"""AV1 encoding of live 720p30 video, per AV1 encoder present, beside x264.

One stream takes frames from Python at a live pace (30 a second, the moment
of `send_frame` is the capture time) and encodes them:

    Stream(Src.app(1280, 720, auto_timestamp=False), Sink.app_encoded(),
           StreamOptions(codec=..., bitrate=..., fps=30))

Per encoder and round:
- CPU per second of video: user + system CPU time of this process (the
  stream's threads run in it) over the round, divided by the seconds of
  video pushed. 1.0 means one core kept busy. An encoder that falls behind
  encodes fewer frames than were pushed (the source refuses the rest), so
  CPU per access unit that came out is given as well.
- Latency: wall clock when `recv_encoded` returns an access unit minus the
  capture time it carries (the time it was pushed with); median and 95th
  percentile. Units that did not come out count as lost.

The baseline is x264 (our LowLatency profile) at the same bitrate, run in the
same script; rounds alternate between the encoders and the median of the
rounds is reported, with ratios against x264. The picture moves every frame
(a diagonal gradient scrolling and a block crossing it) so that no encoder
gets away with skipping it.

    python3 bench/av1_encode.py [--seconds 10] [--rounds 3] [--bitrate 2000]
"""

import argparse
import os
import platform
import resource
import statistics
import subprocess
import threading
import time

import numpy as np

import orvane_video as ov

WIDTH, HEIGHT, FPS = 1280, 720, 30
AV1_ENCODERS = ("rav1enc", "svtav1enc", "av1enc")


def gst_has(factory):
    return subprocess.run(["gst-inspect-1.0", "--exists", factory]).returncode == 0


def pictures(count):
    """`count` different RGB pictures, as bytes."""
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH]
    made = []
    for index in range(count):
        shift = index * 8
        rgb = np.empty((HEIGHT, WIDTH, 3), np.uint8)
        rgb[..., 0] = (x + y + shift) % 256
        rgb[..., 1] = (x * 2 - y + shift * 3) % 256
        rgb[..., 2] = (y * 3 + shift * 2) % 256
        left = (index * 37) % (WIDTH - 160)
        rgb[200:360, left:left + 160] = (index * 50) % 256
        made.append(rgb.tobytes())
    return made


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def run_round(name, codec, env, seconds, bitrate, frames):
    for key in ("ORVANE_AV1_ENCODER", "ORVANE_H264_ENCODER"):
        os.environ.pop(key, None)
    os.environ.update(env)
    options = ov.StreamOptions(codec=codec, bitrate=bitrate, fps=FPS, encoder_profile=ov.EncoderProfile.LowLatency)
    stream = ov.Stream(ov.Src.app(WIDTH, HEIGHT, "RGB", auto_timestamp=False), ov.Sink.app_encoded(), options)
    stream.open()
    latencies = []
    done = threading.Event()

    def collect():
        while not done.is_set():
            try:
                unit = stream.recv_encoded(timeout_ms=100)
            except RuntimeError:
                return
            if unit is not None:
                latencies.append(time.time_ns() - unit.timestamp_ns)

    collector = threading.Thread(target=collect, daemon=True)
    collector.start()
    count = seconds * FPS
    refused = 0
    start_cpu = cpu_seconds()
    start = time.monotonic()
    for index in range(count):
        due = start + index / FPS
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        if not stream.send_frame(frames[index % len(frames)], timestamp_ns=time.time_ns()):
            refused += 1
    # Let the encoder's last units come out before the clock stops.
    time.sleep(1.0)
    cpu = cpu_seconds() - start_cpu
    done.set()
    collector.join(timeout=5)
    stream.close()
    latencies.sort()
    return {
        "name": name,
        "cpu_per_video_second": cpu / seconds,
        "cpu_ms_per_unit": cpu * 1e3 / len(latencies) if latencies else float("nan"),
        "median_ms": statistics.median(latencies) / 1e6 if latencies else float("nan"),
        "p95_ms": latencies[int(len(latencies) * 0.95)] / 1e6 if latencies else float("nan"),
        "units": len(latencies),
        "pushed": count,
        "refused": refused,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--bitrate", type=int, default=2000, help="kbit/s, for every encoder")
    args = parser.parse_args()

    encoders = [("x264", ov.Codec.H264, {"ORVANE_H264_ENCODER": "x264"})]
    encoders += [(f, ov.Codec.AV1, {"ORVANE_AV1_ENCODER": f}) for f in AV1_ENCODERS if gst_has(f)]
    frames = pictures(FPS)
    results = {name: [] for name, _, _ in encoders}
    for _ in range(args.rounds):
        for name, codec, env in encoders:
            results[name].append(run_round(name, codec, env, args.seconds, args.bitrate, frames))

    print(f"{platform.node()} {platform.machine()} {os.cpu_count()} CPUs, {time.strftime('%Y-%m-%d')}, "
          f"{WIDTH}x{HEIGHT}@{FPS}, {args.bitrate} kbit/s, {args.rounds} rounds x {args.seconds} s")
    base = {key: statistics.median(r[key] for r in results["x264"]) for key in ("cpu_per_video_second", "median_ms")}
    base["cpu_ms_per_unit"] = statistics.median(r["cpu_ms_per_unit"] for r in results["x264"])
    print("| Encoder | CPU s per s of video | CPU ms per unit | median ms | p95 ms | units out / pushed (refused) "
          "| CPU per unit vs x264 | latency vs x264 |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for name, rounds in results.items():
        cpu = statistics.median(r["cpu_per_video_second"] for r in rounds)
        per_unit = statistics.median(r["cpu_ms_per_unit"] for r in rounds)
        median = statistics.median(r["median_ms"] for r in rounds)
        p95 = statistics.median(r["p95_ms"] for r in rounds)
        units = sum(r["units"] for r in rounds)
        pushed = sum(r["pushed"] for r in rounds)
        refused = sum(r["refused"] for r in rounds)
        print(f"| {name} | {cpu:.2f} | {per_unit:.1f} | {median:.1f} | {p95:.1f} | {units} / {pushed} ({refused}) | "
              f"{per_unit / base['cpu_ms_per_unit']:.2f}x | {median / base['median_ms']:.2f}x |")


if __name__ == "__main__":
    main()
