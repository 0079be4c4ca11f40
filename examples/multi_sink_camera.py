"""One camera, several outputs: an MP4 recording, RTP to the network, frames
for Python, and optionally a window, with one shared H.264 encoder.

    python examples/multi_sink_camera.py --seconds 10 --rtp 127.0.0.1:5004 --display

Uses /dev/video0 when there is one, else a live test pattern.
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

import orvane_video as ov


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("EXAMPLE_SECONDS", "10")))
    parser.add_argument("--output", default="camera.mp4")
    parser.add_argument("--rtp", default="127.0.0.1:5004", help="HOST:PORT to send RTP to")
    parser.add_argument("--display", action="store_true", help="also show a window")
    args = parser.parse_args()
    host, port = args.rtp.rsplit(":", 1)

    if os.path.exists("/dev/video0"):
        source, name = ov.Src.camera(0), "/dev/video0"
    else:
        source, name = ov.Src.test(), "a test pattern (no /dev/video0)"
    sinks = [ov.Sink.file(args.output), ov.Sink.udp_rtp(host, int(port)), ov.Sink.app("GRAY8")]
    if args.display:
        sinks.append(ov.Sink.display())
    # Raw sinks (app, display) and encoded ones (file, RTP) together: the stream
    # encodes once and every encoded sink takes its copy.
    options = ov.StreamOptions(resolution="640x480", fps=30, bitrate=2000, overlay=True)
    print(f"from {name} to {args.output}, RTP {args.rtp}, Python" + (", a window" if args.display else ""), flush=True)

    frames = 0
    with ov.Stream(source, sinks, options) as stream:
        deadline = time.monotonic() + args.seconds
        next_report = time.monotonic() + 1.0
        for frame in stream:  # the frames of Sink.app, until the stream ends
            frames += 1
            if time.monotonic() >= next_report:
                brightness = float(np.frombuffer(frame.data, dtype=np.uint8).mean())
                stats = stream.stats()
                # One count per sink, in the order given: file, RTP (packets, not frames), Python[, window].
                print(f"{frames} frames, mean brightness {brightness:.0f}; encoded {stats['frames']['encoded']}, "
                      f"per sink {stats['frames']['sinks']}, dropped {stats['drops']['live_queues']}", flush=True)
                next_report += 1.0
            if time.monotonic() >= deadline:
                break
    size = os.path.getsize(args.output) if os.path.exists(args.output) else 0
    print(f"wrote {args.output}: {size} bytes; {frames} frames reached Python")
    return 0 if frames > 0 and size > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
