"""End-to-end latency over RTP, measured from capture times.

The sender stamps every frame with its capture time and RTP carries it in a
header extension; the receiver compares it with its own clock when the frame
reaches Python. Run both ends in one process (the default, over loopback), or
each end on its own machine with clocks in sync:

    python examples/rtp_latency.py --seconds 10
    python examples/rtp_latency.py --role send --host 192.0.2.7 --port 5004
    python examples/rtp_latency.py --role recv --port 5004
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time

import orvane_video as ov


def receive(stream: ov.Stream, seconds: float) -> int:
    """Print latency once a second; return the number of frames received."""
    total = 0
    window: list[float] = []
    deadline = time.monotonic() + seconds
    next_report = time.monotonic() + 1.0
    while time.monotonic() < deadline:
        frame = stream.recv_frame(timeout_ms=200)
        if frame is not None and frame.timestamp_ns is not None:
            window.append((time.time_ns() - frame.timestamp_ns) / 1e6)
            total += 1
        if time.monotonic() >= next_report and window:
            print(
                f"latency ms: min {min(window):.1f} median {statistics.median(window):.1f} "
                f"max {max(window):.1f} ({len(window)} frames)",
                flush=True,
            )
            window.clear()
            next_report += 1.0
    return total


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--role", choices=["both", "send", "recv"], default="both")
    parser.add_argument("--host", default="127.0.0.1", help="where the sender sends to")
    parser.add_argument("--port", type=int, default=5004, help="RTP port (RTCP uses the next one)")
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("EXAMPLE_SECONDS", "10")))
    args = parser.parse_args()

    options = ov.StreamOptions(resolution="640x360", fps=30, bitrate=1500)
    sender = ov.Stream(ov.Src.test(), ov.Sink.udp_rtp(args.host, args.port), options)
    receiver = ov.Stream(ov.Src.udp_rtp(args.port), ov.Sink.app())

    if args.role == "send":
        print(f"sending RTP to {args.host}:{args.port} for {args.seconds:g} s", flush=True)
        sender.open()
        sender.run(args.seconds)
        return 0

    with receiver:  # listen before anything is sent
        if args.role == "both":
            sender.open()
        try:
            frames = receive(receiver, args.seconds)
        finally:
            sender.close()
    print(f"received {frames} frames")
    return 0 if frames > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
