"""The main job on an embedded default: a live test pattern with the capture
time burnt in, recorded to an MP4 file for a few seconds (or until Ctrl+C),
then a one-line summary of what was written.

    python examples/demo.py --seconds 10 --output demo.mp4

The environment variables DEMO_SECONDS and DEMO_OUTPUT set the defaults of
--seconds and --output (`make demo` writes out/demo.mp4 that way)."""

import argparse
import logging
import os
import sys

import orvane_video as ov


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("DEMO_SECONDS", "5")),
                        help="how long to record (default: DEMO_SECONDS or 5)")
    parser.add_argument("--output", default=os.environ.get("DEMO_OUTPUT", "demo.mp4"),
                        help="the MP4 file to write (default: DEMO_OUTPUT or demo.mp4)")
    args = parser.parse_args()
    seconds: float = args.seconds
    output: str = args.output

    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")
    options = ov.StreamOptions(resolution="1280x720", fps=30, overlay=True, bitrate=2500)
    stream = ov.Stream(ov.Src.test(), ov.Sink.file(output), options)
    stream.open()
    interrupted = False
    try:
        stream.run(seconds)
    except KeyboardInterrupt:
        interrupted = True
    size = os.path.getsize(output) if os.path.exists(output) else 0
    how = "stopped by Ctrl+C" if interrupted else f"{seconds:g} s"
    print(f"wrote {output}: {size} bytes of H.264 ({ov.h264_encoder()}) 1280x720 at 30 fps, {how}")
    return 0 if size > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
