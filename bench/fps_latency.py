#!/usr/bin/env python3
"""Capture-to-access-unit latency with and without a frame-rate cap.

One stream takes 720p frames from Python at 30 per second (the moment of
`send_frame` is the capture time), encodes them to H.264 and hands every
access unit back to a Python thread. Per unit: the wall clock when
`recv_encoded` returns minus the capture time the unit carries.

    Stream(Src.app(1280, 720, auto_timestamp=False), Sink.app_encoded(), StreamOptions(fps=30))

against the same stream without `fps`, the baseline. Without `fps` an
application source says "framerate=0/1", and x264 then holds each frame until
the next one arrives; with `fps` the encoder is told a fixed rate, so the
ratio shows what the cap costs plus what the fixed rate saves. Rounds alternate
between the two; reported are the medians (and 99th percentiles) of each
round, their medians, and the ratio capped / uncapped.

    PYTHONPATH=build/dev python3 bench/fps_latency.py [--frames 300] [--rounds 5]
"""

import argparse
import json
import platform
import statistics
import threading
import time

import orvane_video as ov

WIDTH, HEIGHT = 1280, 720
FPS = 30


def run(options, frames, warmup):
    stream = ov.Stream(ov.Src.app(WIDTH, HEIGHT, auto_timestamp=False), ov.Sink.app_encoded(), options)
    stream.open()
    arrivals = []
    done = threading.Event()

    def pull():
        while not done.is_set():
            try:
                unit = stream.recv_encoded(timeout_ms=100)
            except RuntimeError:
                return
            if unit is not None and unit.timestamp_ns is not None:
                arrivals.append((unit.timestamp_ns, time.time_ns()))

    thread = threading.Thread(target=pull)
    thread.start()
    payload = bytes(range(256)) * (WIDTH * HEIGHT * 3 // 256)
    measured = set()
    start = time.monotonic()
    try:
        for index in range(warmup + frames):
            time.sleep(max(0.0, start + index / FPS - time.monotonic()))
            now = time.time_ns()
            stream.send_frame(payload, timestamp_ns=now)
            if index >= warmup:
                measured.add(now)
        time.sleep(0.5)
    finally:
        done.set()
        thread.join()
        stream.close()
    latencies = sorted(arrival - capture for capture, arrival in arrivals if capture in measured)
    if not latencies:
        return {"median_ms": float("nan"), "p99_ms": float("nan"), "units": 0}
    return {
        "median_ms": statistics.median(latencies) / 1e6,
        "p99_ms": latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] / 1e6,
        "units": len(latencies),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--warmup", type=int, default=30)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    cases = {"without fps": ov.StreamOptions(), "fps=30": ov.StreamOptions(fps=FPS)}
    rounds = {name: [] for name in cases}
    for number in range(args.rounds):
        # Alternate which case goes first, so that neither always runs on a warmer machine.
        order = list(cases) if number % 2 == 0 else list(reversed(cases))
        for name in order:
            result = run(cases[name], args.frames, args.warmup)
            rounds[name].append(result)
            print(f"round {number + 1} {name:12s} median {result['median_ms']:7.2f} ms  "
                  f"p99 {result['p99_ms']:7.2f} ms  units {result['units']}")

    summary = {name: {"median_ms": statistics.median(r["median_ms"] for r in results),
                      "p99_ms": statistics.median(r["p99_ms"] for r in results)}
               for name, results in rounds.items()}
    ratio = summary["fps=30"]["median_ms"] / summary["without fps"]["median_ms"]
    print(json.dumps({"size": f"{WIDTH}x{HEIGHT}", "fps": FPS, "frames": args.frames, "rounds": args.rounds,
                      "python": platform.python_version(), "summary": summary,
                      "ratio_fps_over_without": round(ratio, 3)}, indent=2))


if __name__ == "__main__":
    main()
