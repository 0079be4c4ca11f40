#!/usr/bin/env python3
"""Capture-to-Python latency over SRT, against the same chain written by hand.

One stream takes frames from Python (the moment of `send_frame` is the
capture time), encodes them and calls out over SRT to 127.0.0.1; a second
stream listens, receives, decodes and hands each frame to a Python thread:

    Stream(Src.app(w, h, auto_timestamp=False), Sink.srt("srt://127.0.0.1:PORT?mode=caller&latency=L"))
    Stream(Src.srt("srt://:PORT?mode=listener&latency=L"), Sink.app())

The baseline is the same chain by hand with PyGObject and the same encoder
settings (our LowLatency profile), run under Debian's /usr/bin/python3 (which
has `gi`) in a child process:

    appsrc ! queue ! videoconvert ! x264enc ! h264parse ! mpegtsmux alignment=7 ! srtsink mode=caller
    srtsrc mode=listener ! tsdemux ! h264parse ! avdec_h264 ! videoconvert ! RGB ! appsink

Each frame carries its number painted into its picture (a row of black and
white blocks, one per bit); the receiver reads it back from the decoded
picture, so each arrival is matched to its own send time whatever is lost,
repeated or reordered. Per frame: arrival (wall clock when the frame is in
Python) minus the wall clock at the call that pushed it. Rounds alternate
between the two; reported are the medians over rounds of each round's median
and 99th percentile, and the ratio ours / by hand (goal: <= 1.1).

    PYTHONPATH=build/dev scripts/py bench/srt_latency.py [--rounds 5] [--frames 300] [--latency-ms 20]
"""

import argparse
import json
import os
import platform
import socket
import statistics
import subprocess
import sys
import textwrap
import threading
import time

WIDTH, HEIGHT = 640, 480
FPS = 30

# Shared by both sides (pasted into the child): the frame number as a row of
# blocks along the top edge, large enough to survive the encoder untouched.
CODEC = textwrap.dedent(
    """
    BITS, BLOCK = 16, 40

    def painted(base, index, width):
        picture = bytearray(base)
        row = width * 3
        for bit in range(BITS):
            value = 255 if (index >> bit) & 1 else 0
            block = bytes([value]) * (BLOCK * 3)
            for y in range(BLOCK):
                start = y * row + bit * BLOCK * 3
                picture[start:start + BLOCK * 3] = block
        return bytes(picture)

    def read_number(data, stride):
        index = 0
        centre = BLOCK // 2
        for bit in range(BITS):
            at = centre * stride + (bit * BLOCK + centre) * 3
            if data[at + 1] > 128:
                index |= 1 << bit
        return index

    def background(width, height):
        # A gradient that is the same in every frame: the encoder has the
        # blocks' changes to code and little else, as with a still camera.
        return bytes((x + y) & 0xFF for y in range(height) for x in range(width) for _ in range(3))
    """
)

PYGOBJECT_RUN = CODEC + textwrap.dedent(
    """
    import json, sys, threading, time
    import gi
    gi.require_version("Gst", "1.0")
    from gi.repository import Gst

    width, height, frames, warmup, port, fps, latency = (int(a) for a in sys.argv[1:8])
    Gst.init(None)
    receiver = Gst.parse_launch(
        f"srtsrc uri=srt://:{port} mode=listener latency={latency} "
        "! video/mpegts,systemstream=true ! tsdemux ! h264parse ! avdec_h264 ! videoconvert "
        "! video/x-raw,format=RGB ! appsink name=sink sync=false max-buffers=1 drop=true")
    sender = Gst.parse_launch(
        f"appsrc name=src format=time caps=video/x-raw,format=RGB,width={width},height={height},framerate=0/1 "
        "! queue ! videoconvert n-threads=2 ! video/x-raw,format=I420 "
        "! x264enc bitrate=4000 speed-preset=ultrafast tune=zerolatency me=dia subme=1 bframes=0 "
        "rc-lookahead=0 sync-lookahead=0 sliced-threads=true "
        "! h264parse config-interval=-1 ! mpegtsmux alignment=7 "
        f"! srtsink uri=srt://127.0.0.1:{port} mode=caller latency={latency} wait-for-connection=true sync=false")
    receiver.set_state(Gst.State.PLAYING)
    sender.set_state(Gst.State.PLAYING)
    source = sender.get_by_name("src")
    sink = receiver.get_by_name("sink")

    arrivals = []
    done = threading.Event()

    def pull():
        while not done.is_set():
            sample = sink.emit("try-pull-sample", 100 * Gst.MSECOND)
            if sample is None:
                continue
            now = time.time_ns()
            buffer = sample.get_buffer()
            ok, info = buffer.map(Gst.MapFlags.READ)
            if ok:
                arrivals.append((read_number(info.data, width * 3), now))
                buffer.unmap(info)

    thread = threading.Thread(target=pull)
    thread.start()
    base = background(width, height)
    sent = {}
    start = time.monotonic()
    for index in range(warmup + frames):
        picture = painted(base, index, width)
        time.sleep(max(0.0, start + index / fps - time.monotonic()))
        now = time.time_ns()
        buffer = Gst.Buffer.new_wrapped(picture)
        buffer.pts = now
        source.emit("push-buffer", buffer)
        sent[index] = now
    time.sleep(0.5)
    done.set()
    thread.join()
    sender.set_state(Gst.State.NULL)
    receiver.set_state(Gst.State.NULL)
    print(json.dumps({"sent": sent, "arrivals": arrivals,
                      "python": sys.version.split()[0], "gstreamer": Gst.version_string()}))
    """
)

exec(CODEC)  # painted, read_number, background, BITS, BLOCK


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def run_ours(frames, warmup, latency):
    import orvane_video as ov

    port = free_udp_port()
    receiver = ov.Stream(ov.Src.srt(f"srt://:{port}?mode=listener&latency={latency}"), ov.Sink.app())
    receiver.open()
    sender = ov.Stream(ov.Src.app(WIDTH, HEIGHT, auto_timestamp=False),
                       ov.Sink.srt(f"srt://127.0.0.1:{port}?mode=caller&latency={latency}"))
    sender.open()
    arrivals = []
    done = threading.Event()

    def pull():
        while not done.is_set():
            frame = receiver.recv_frame(timeout_ms=100)
            if frame is None:
                continue
            now = time.time_ns()
            stride = frame.planes[0][1]
            arrivals.append((read_number(frame.data, stride), now))

    thread = threading.Thread(target=pull)
    thread.start()
    base = background(WIDTH, HEIGHT)
    sent = {}
    start = time.monotonic()
    try:
        for index in range(warmup + frames):
            picture = painted(base, index, WIDTH)
            time.sleep(max(0.0, start + index / FPS - time.monotonic()))
            now = time.time_ns()
            sender.send_frame(picture, timestamp_ns=now)
            sent[index] = now
        time.sleep(0.5)
    finally:
        done.set()
        thread.join()
        sender.close()
        receiver.close()
    return {"sent": sent, "arrivals": arrivals}


def run_pygobject(python, frames, warmup, latency):
    args = [str(a) for a in (WIDTH, HEIGHT, frames, warmup, free_udp_port(), FPS, latency)]
    proc = subprocess.run([python, "-c", PYGOBJECT_RUN, *args], capture_output=True, text=True, timeout=600,
                          env={**os.environ, "PYTHONPATH": ""})
    if proc.returncode != 0:
        raise RuntimeError(f"PyGObject run failed:\n{proc.stderr}")
    raw = json.loads(proc.stdout.strip().splitlines()[-1])
    raw["sent"] = {int(k): v for k, v in raw["sent"].items()}
    return raw


def summarise(run, warmup):
    """Latency of each measured frame, from the call that pushed it to its first arrival."""
    sent = run["sent"]
    seen, latencies, unknown = set(), [], 0
    for index, arrival in run["arrivals"]:
        if index not in sent:
            unknown += 1  # a number no frame had: the picture did not survive
        elif index >= warmup and index not in seen:
            seen.add(index)
            latencies.append(arrival - sent[index])
    latencies.sort()
    if not latencies:
        return {"median_ms": float("nan"), "p99_ms": float("nan"), "received": 0, "unknown": unknown}
    return {
        "median_ms": statistics.median(latencies) / 1e6,
        "p99_ms": latencies[min(len(latencies) - 1, int(round(0.99 * (len(latencies) - 1))))] / 1e6,
        "received": len(latencies),
        "unknown": unknown,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=300, help="measured frames per round")
    parser.add_argument("--warmup", type=int, default=30, help="unmeasured frames before each round")
    parser.add_argument("--rounds", type=int, default=5, help="alternating rounds per implementation")
    parser.add_argument("--latency-ms", type=int, default=20, help="SRT latency budget of both ends")
    parser.add_argument("--python", default="/usr/bin/python3", help="interpreter with PyGObject (gi)")
    parser.add_argument("--json", action="store_true", help="print the results as JSON as well")
    args = parser.parse_args()

    import orvane_video

    print(f"machine: {platform.node()} {platform.machine()} {os.cpu_count()} CPUs, load {os.getloadavg()[0]:.2f}")
    print(f"ours: {orvane_video.__file__} under Python {platform.python_version()}; PyGObject under {args.python}")
    print(f"{args.rounds} rounds x {args.frames} frames (+{args.warmup} warm-up) at {FPS} fps, {WIDTH}x{HEIGHT} RGB, "
          f"capture -> SRT (latency {args.latency_ms} ms) -> second stream -> Python\n")
    rounds = {"ours": [], "pygobject": []}
    peer = None
    for number in range(args.rounds):
        # Alternate which goes first, so neither always meets the other's after-effects.
        order = ("ours", "pygobject") if number % 2 == 0 else ("pygobject", "ours")
        for name in order:
            if name == "ours":
                rounds["ours"].append(summarise(run_ours(args.frames, args.warmup, args.latency_ms), args.warmup))
            else:
                raw = run_pygobject(args.python, args.frames, args.warmup, args.latency_ms)
                peer = {"python": raw["python"], "gstreamer": raw["gstreamer"]}
                rounds["pygobject"].append(summarise(raw, args.warmup))
    results = {"peer": peer, "latency_ms": args.latency_ms, "load_after": os.getloadavg()[0]}
    print(f"{'impl':>10} {'median ms':>10} {'p99 ms':>8} {'received':>9}")
    for name, runs in rounds.items():
        row = {key: statistics.median(r[key] for r in runs) for key in ("median_ms", "p99_ms", "received")}
        row["unknown"] = sum(r["unknown"] for r in runs)
        row["round_medians_ms"] = [round(r["median_ms"], 2) for r in runs]
        results[name] = row
        print(f"{name:>10} {row['median_ms']:10.2f} {row['p99_ms']:8.2f} {row['received']:9.0f}   "
              f"rounds: {row['round_medians_ms']}")
    ratio = {key: results["ours"][key] / results["pygobject"][key] for key in ("median_ms", "p99_ms")}
    results["ratio"] = ratio
    print(f"ours/pygobject: median {ratio['median_ms']:.2f}x, p99 {ratio['p99_ms']:.2f}x (goal: <= 1.1); "
          f"load after {results['load_after']:.2f}")
    for name in rounds:
        if results[name]["unknown"]:
            print(f"warning: {name} handed out {results[name]['unknown']} frames with an unreadable number")
    if args.json:
        print(json.dumps(results, indent=2))


if __name__ == "__main__":
    sys.exit(main())
