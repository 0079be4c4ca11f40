#!/usr/bin/env python3
"""Lockstep round trip of a numpy frame: push(array) against send_frame(array.tobytes()).

A program that holds its frames as numpy arrays (OpenCV, numpy drawing) had
to turn each into bytes for send_frame, one copy more than push, which copies
the array straight into the frame's buffer. Both run through

    Stream(Src.app(w, h, auto_timestamp=False), Sink.app())

one frame in, one frame out, alternating rounds in this interpreter; the
result is the ratio of their frame rates (goal: push at least 1.2x at 1080p).

    PYTHONPATH=build/dev python3 bench/push_roundtrip.py [--frames N] [--rounds R]
"""

import argparse
import os
import platform
import statistics
import time

import numpy as np

import orvane_video as ov

SIZES = [(1920, 1080), (640, 480)]
BASE_NS = 1_700_000_000 * 1_000_000_000
FRAME_STEP_NS = 33_333_333


def run(mode, width, height, frames, warmup):
    stream = ov.Stream(ov.Src.app(width, height, auto_timestamp=False), ov.Sink.app())
    stream.open()
    y, x = np.indices((height, width))
    array = np.stack([y % 256, x % 256, (x + y) % 256], axis=-1).astype(np.uint8)
    lost = 0
    start = None
    try:
        for index in range(warmup + frames):
            if index == warmup:
                start = time.perf_counter_ns()
            stamp = BASE_NS + index * FRAME_STEP_NS
            if mode == "push":
                stream.push(array, timestamp_ns=stamp)
            else:
                stream.send_frame(array.tobytes(), timestamp_ns=stamp)
            frame = stream.recv_frame(timeout_ms=2000)
            if frame is None or frame.timestamp_ns != stamp:
                lost += 1
        elapsed = time.perf_counter_ns() - start
    finally:
        stream.close()
    return {"fps": frames / (elapsed / 1e9), "lost": lost}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=300, help="measured frames per round and size")
    parser.add_argument("--warmup", type=int, default=30, help="unmeasured frames before each round")
    parser.add_argument("--rounds", type=int, default=3, help="alternating rounds per variant")
    args = parser.parse_args()
    print(f"machine: {platform.node()} {platform.machine()} {os.cpu_count()} CPUs, {platform.platform()}")
    print(f"{args.rounds} rounds x {args.frames} frames (+{args.warmup} warm-up), lockstep, RGB\n")
    print(f"{'size':>9} {'variant':>22} {'fps':>8}")
    for width, height in SIZES:
        rounds = {"push": [], "send_frame": []}
        for _ in range(args.rounds):
            for mode in rounds:
                rounds[mode].append(run(mode, width, height, args.frames, args.warmup))
        fps = {mode: statistics.median(r["fps"] for r in runs) for mode, runs in rounds.items()}
        for mode, label in (("push", "push(array)"), ("send_frame", "send_frame(tobytes())")):
            lost = sum(r["lost"] for r in rounds[mode])
            print(f"{width}x{height:<5} {label:>22} {fps[mode]:8.1f}" + (f"  ({lost} not returned)" if lost else ""))
        print(f"{'':>9} {'push / send_frame':>22} {fps['push'] / fps['send_frame']:7.2f}x")


if __name__ == "__main__":
    main()
