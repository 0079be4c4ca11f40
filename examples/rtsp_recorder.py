"""Record an RTSP camera to MP4, reconnecting whenever the camera goes away,
until Ctrl+C (or --seconds).

    python examples/rtsp_recorder.py rtsp://camera.local:8554/stream --output rec.mp4

The recording is H.264 passed through without re-encoding (use --codec h265 for
an H.265 camera). Each reconnection finishes the file so far and goes on in the
next one beside it (rec.1.mp4, rec.2.mp4, ...). Ctrl+C stops the stream and
finishes the last file so that it plays.
"""

from __future__ import annotations

import argparse
import logging
import os
import sys

import orvane_video as ov


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("url", help="rtsp://HOST:PORT/PATH")
    parser.add_argument("--output", default="rec.mp4")
    parser.add_argument("--codec", choices=["h264", "h265"], default="h264")
    parser.add_argument("--seconds", type=float, default=None, help="stop after this long (default: Ctrl+C)")
    parser.add_argument("--retry-delay", type=float, default=2.0, help="seconds between reconnection attempts")
    args = parser.parse_args()

    # Reconnections are logged by orvane_video.stream; set levels before the first record.
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    options = ov.StreamOptions(
        codec=ov.Codec.H265 if args.codec == "h265" else ov.Codec.H264,
        reconnect=ov.ReconnectOptions(retry_delay_s=args.retry_delay),
    )
    stream = ov.Stream(ov.Src.rtsp(args.url), ov.Sink.file(args.output), options)
    stream.open()
    print(f"recording {args.url} to {args.output}; Ctrl+C to stop", flush=True)
    try:
        stream.run(args.seconds)
    except KeyboardInterrupt as interrupt:
        print("stopped by Ctrl+C", flush=True)
        # run() closes the stream before it raises; a file that could not be
        # finished is the interrupt's context.
        if isinstance(interrupt.__context__, RuntimeError):
            print(f"the recording is incomplete: {interrupt.__context__}", file=sys.stderr)
            return 1
    size = os.path.getsize(args.output) if os.path.exists(args.output) else 0
    print(f"wrote {args.output}: {size} bytes")
    return 0 if size > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
