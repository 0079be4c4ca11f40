"""Publish a live test pattern (or a camera) to a WHIP endpoint over WebRTC.

    python examples/whip_publish.py https://media.example/whip/room1 --token SECRET --seconds 30

The stream adapts its bitrate to the receiver's loss reports and rebuilds the
WHIP connection when it is lost. An endpoint that refuses the offer ends the
program with the error text and exit code 1.
"""

from __future__ import annotations

import argparse
import logging
import os
import sys

import orvane_video as ov


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("endpoint", help="WHIP endpoint URL")
    parser.add_argument("--token", help="bearer token")
    parser.add_argument("--stun", help="STUN server, for example stun://stun.example:3478")
    parser.add_argument("--camera", action="store_true", help="publish /dev/video0 instead of a test pattern")
    parser.add_argument("--bitrate", type=int, default=2000, help="starting bitrate in kbit/s")
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("EXAMPLE_SECONDS", "0")) or None)
    args = parser.parse_args()

    logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s")
    source = ov.Src.camera() if args.camera else ov.Src.test()
    options = ov.StreamOptions(bitrate=args.bitrate, overlay=True, reconnect=ov.ReconnectOptions(max_retries=5))
    stream = ov.Stream(source, ov.Sink.whip(args.endpoint, token=args.token, stun_server=args.stun), options)
    try:
        stream.open()  # returns once the endpoint has answered the offer
        print(f"publishing to {args.endpoint}", flush=True)
        stream.run(args.seconds)
    except RuntimeError as error:
        print(f"error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        pass
    print("done")
    return 0


if __name__ == "__main__":
    sys.exit(main())
