#!/usr/bin/env python3
"""Capture-to-Python latency through RTP over UDP and a second stream.

One stream takes frames from Python (the moment of `send_frame` is the
capture time), encodes them and sends RTP to 127.0.0.1; a second stream
receives, decodes and hands each frame to a Python thread. Per frame:
arrival time (wall clock when `recv_frame` returns) minus the frame's
capture time as it came out of the receiving stream. Reported: median and
99th percentile over the measured frames.

    Stream(Src.app(w, h, auto_timestamp=False), Sink.udp_rtp("127.0.0.1", port))
    Stream(Src.udp_rtp(port), Sink.app())

The baseline is the same chain written by hand with PyGObject, with the same
encoder settings (our LowLatency profile), the capture time in a reference
timestamp meta carried by GStreamer's own 64-bit NTP RTP header extension:

    appsrc ! queue ! videoconvert ! x264enc ! h264parse ! rtph264pay ! udpsink
    udpsrc ! rtpjitterbuffer ! rtph264depay ! h264parse ! avdec_h264 ! videoconvert ! appsink

It runs under Debian's /usr/bin/python3 with python3-gi in a subprocess; ours
runs in this interpreter. Rounds alternate between the two.

    python3 bench/capture_latency.py [--frames 600] [--rounds 3]
"""

import argparse
import bisect
import json
import os
import platform
import socket
import statistics
import subprocess
import textwrap
import threading
import time

WIDTH, HEIGHT = 640, 480
FPS = 30

PYGOBJECT_RUN = textwrap.dedent(
    """
    import json, sys, threading, time
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtp", "1.0")
    from gi.repository import Gst, GstRtp

    width, height, frames, warmup, port, fps = (int(a) for a in sys.argv[1:7])
    Gst.init(None)
    ntp = Gst.Caps.from_string("timestamp/x-ntp")

    def ntp_extension():
        extension = GstRtp.RTPHeaderExtension.create_from_uri("urn:ietf:params:rtp-hdrext:ntp-64")
        extension.set_id(1)
        return extension

    receiver = Gst.parse_launch(
        f"udpsrc port={port} caps=application/x-rtp,media=video,encoding-name=H264,clock-rate=90000 "
        "! queue ! rtpjitterbuffer latency=10 drop-on-latency=true ! rtph264depay name=depay "
        "! h264parse ! avdec_h264 ! videoconvert ! video/x-raw,format=RGB "
        "! appsink name=sink sync=false max-buffers=1 drop=true")
    receiver.get_by_name("depay").emit("add-extension", ntp_extension())
    sender = Gst.parse_launch(
        f"appsrc name=src format=time caps=video/x-raw,format=RGB,width={width},height={height},framerate=0/1 "
        "! queue ! videoconvert n-threads=2 ! video/x-raw,format=I420 "
        "! x264enc bitrate=4000 speed-preset=ultrafast tune=zerolatency me=dia subme=1 bframes=0 "
        "rc-lookahead=0 sync-lookahead=0 sliced-threads=true "
        "! h264parse config-interval=-1 ! rtph264pay name=pay pt=96 config-interval=-1 aggregate-mode=zero-latency "
        f"! udpsink host=127.0.0.1 port={port} sync=false async=false")
    sender.get_by_name("pay").emit("add-extension", ntp_extension())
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
            meta = sample.get_buffer().get_reference_timestamp_meta(ntp)
            if meta is not None:
                arrivals.append((meta.timestamp, now))

    thread = threading.Thread(target=pull)
    thread.start()
    payload = bytes(range(256)) * (width * height * 3 // 256)
    captured, pushed = [], []
    start = time.monotonic()
    for index in range(warmup + frames):
        time.sleep(max(0.0, start + index / fps - time.monotonic()))
        now = time.time_ns()
        buffer = Gst.Buffer.new_wrapped(payload)
        buffer.pts = now
        buffer.add_reference_timestamp_meta(ntp, now, Gst.CLOCK_TIME_NONE)
        source.emit("push-buffer", buffer)
        pushed.append(now)
        if index >= warmup:
            captured.append(now)
    time.sleep(0.5)
    done.set()
    thread.join()
    sender.set_state(Gst.State.NULL)
    receiver.set_state(Gst.State.NULL)
    print(json.dumps({"captured": captured, "pushed": pushed, "arrivals": arrivals,
                      "python": sys.version.split()[0], "gstreamer": Gst.version_string()}))
    """
)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def run_ours(frames, warmup):
    import orvane_video as ov

    port = free_udp_port()
    receiver = ov.Stream(ov.Src.udp_rtp(port), ov.Sink.app())
    receiver.open()
    sender = ov.Stream(ov.Src.app(WIDTH, HEIGHT, auto_timestamp=False), ov.Sink.udp_rtp("127.0.0.1", port))
    sender.open()
    arrivals = []
    done = threading.Event()

    def pull():
        while not done.is_set():
            frame = receiver.recv_frame(timeout_ms=100)
            if frame is None:
                continue
            now = time.time_ns()
            if frame.timestamp_ns is not None:
                arrivals.append((frame.timestamp_ns, now))

    thread = threading.Thread(target=pull)
    thread.start()
    payload = bytes(range(256)) * (WIDTH * HEIGHT * 3 // 256)
    captured, pushed = [], []
    start = time.monotonic()
    try:
        for index in range(warmup + frames):
            time.sleep(max(0.0, start + index / FPS - time.monotonic()))
            now = time.time_ns()
            sender.send_frame(payload, timestamp_ns=now)
            pushed.append(now)
            if index >= warmup:
                captured.append(now)
        time.sleep(0.5)
    finally:
        done.set()
        thread.join()
        sender.close()
        receiver.close()
    return {"captured": captured, "pushed": pushed, "arrivals": arrivals}


def run_pygobject(python, frames, warmup):
    args = [str(a) for a in (WIDTH, HEIGHT, frames, warmup, free_udp_port(), FPS)]
    proc = subprocess.run([python, "-c", PYGOBJECT_RUN, *args], capture_output=True, text=True, timeout=600,
                          env={**os.environ, "PYTHONPATH": ""})
    if proc.returncode != 0:
        raise RuntimeError(f"PyGObject run failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


# The 64-bit NTP header extension of the baseline keeps 2^-32 s units and
# reads back up to 1 ns low; a capture time within this of a pushed one is that frame.
MATCH_NS = 1_000


def pushed_frame(pushed, capture):
    """The pushed capture time that `capture` stands for, or None."""
    at = bisect.bisect_left(pushed, capture - MATCH_NS)
    if at < len(pushed) and abs(pushed[at] - capture) <= MATCH_NS:
        return pushed[at]
    return None


def summarise(run):
    """Latencies of the measured frames, each from the time it was pushed to its arrival."""
    pushed = sorted(run["pushed"])
    measured = set(run["captured"])
    latencies, foreign = [], 0
    for capture, arrival in run["arrivals"]:
        frame = pushed_frame(pushed, capture)
        if frame is None:
            foreign += 1  # a capture time no frame had
        elif frame in measured:
            latencies.append(arrival - frame)
    latencies.sort()
    if not latencies:
        return {"median_ms": float("nan"), "p99_ms": float("nan"), "received": 0, "foreign": foreign}
    return {
        "median_ms": statistics.median(latencies) / 1e6,
        "p99_ms": latencies[min(len(latencies) - 1, int(round(0.99 * (len(latencies) - 1))))] / 1e6,
        "received": len(latencies),
        "foreign": foreign,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=600, help="measured frames per round")
    parser.add_argument("--warmup", type=int, default=30, help="unmeasured frames before each round")
    parser.add_argument("--rounds", type=int, default=3, help="alternating rounds per implementation")
    parser.add_argument("--python", default="/usr/bin/python3", help="interpreter with PyGObject (gi)")
    parser.add_argument("--json", action="store_true", help="print the results as JSON as well")
    args = parser.parse_args()

    import orvane_video

    print(f"machine: {platform.node()} {platform.machine()} {os.cpu_count()} CPUs, {platform.platform()}")
    print(f"ours: {orvane_video.__file__} under Python {platform.python_version()}; PyGObject under {args.python}")
    print(f"{args.rounds} rounds x {args.frames} frames (+{args.warmup} warm-up) at {FPS} fps, "
          f"{WIDTH}x{HEIGHT} RGB, capture -> RTP/UDP -> second stream -> Python\n")
    rounds = {"ours": [], "pygobject": []}
    peer = None
    for _ in range(args.rounds):
        rounds["ours"].append(summarise(run_ours(args.frames, args.warmup)))
        raw = run_pygobject(args.python, args.frames, args.warmup)
        peer = {"python": raw["python"], "gstreamer": raw["gstreamer"]}
        rounds["pygobject"].append(summarise(raw))
    results = {"peer": peer}
    print(f"{'impl':>10} {'median ms':>10} {'p99 ms':>8} {'received':>9}")
    for name, runs in rounds.items():
        row = {key: statistics.median(r[key] for r in runs) for key in ("median_ms", "p99_ms", "received")}
        row["foreign"] = sum(r["foreign"] for r in runs)
        results[name] = row
        print(f"{name:>10} {row['median_ms']:10.2f} {row['p99_ms']:8.2f} {row['received']:9.0f}")
    ratio = {key: results["ours"][key] / results["pygobject"][key] for key in ("median_ms", "p99_ms")}
    results["ratio"] = ratio
    print(f"{'ours/pygobject':>10}: median {ratio['median_ms']:.2f}x, p99 {ratio['p99_ms']:.2f}x (goal: <= 1.1)")
    for name in rounds:
        if results[name]["foreign"]:
            print(f"warning: {name} handed out {results[name]['foreign']} frames whose time was never pushed")
    if args.json:
        print(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
