"""Frames into numpy (and OpenCV when it is installed) and back out to an MP4
file and RTP at the same time.

    python examples/numpy_frames.py --seconds 5 --output processed.mp4 --rtp 127.0.0.1:5004

The input is a live test pattern, or a media file with --input. Each frame is
viewed as a (height, width, 3) BGR array without a copy (np.asarray; the view
is read-only), darkened at the edges with numpy into a new array, stamped with
its frame number by OpenCV (skipped when cv2 is missing) and pushed as an
array into a second stream with its original capture time (push() copies
the array straight into the frame and waits while that stream is busy, so
no processed frame is dropped). At the end the input stream's
stats() tell how many frames came and how many were never read.
"""

from __future__ import annotations

import argparse
import importlib
import os
import sys
import time
from typing import Any

import numpy as np
import numpy.typing as npt

import orvane_video as ov

Image = npt.NDArray[np.uint8]


def vignette(height: int, width: int) -> npt.NDArray[np.float32]:
    ys = np.linspace(-1.0, 1.0, height, dtype=np.float32)[:, None]
    xs = np.linspace(-1.0, 1.0, width, dtype=np.float32)[None, :]
    shade = np.clip(1.2 - 0.6 * (xs * xs + ys * ys), 0.0, 1.0).astype(np.float32)
    return shade[:, :, None]


def load_opencv() -> Any | None:
    try:
        return importlib.import_module("cv2")
    except ImportError:
        print("OpenCV (cv2) is not installed: skipping the OpenCV step", flush=True)
        return None


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--input", help="media file to read (default: a live test pattern)")
    parser.add_argument("--seconds", type=float, default=float(os.environ.get("EXAMPLE_SECONDS", "5")))
    parser.add_argument("--output", default="processed.mp4", help="MP4 file to write")
    parser.add_argument("--rtp", default="127.0.0.1:5004", help="HOST:PORT to send RTP to")
    parser.add_argument("--resolution", default="640x360")
    args = parser.parse_args()
    host, port = args.rtp.rsplit(":", 1)

    source = ov.Src.file(args.input) if args.input else ov.Src.test()
    camera = ov.Stream(source, ov.Sink.app("BGR"), ov.StreamOptions(resolution=args.resolution))
    cv2 = load_opencv()
    output: ov.Stream | None = None
    shade: npt.NDArray[np.float32] | None = None
    frames = 0
    deadline = time.monotonic() + args.seconds
    camera.open()
    try:
        while time.monotonic() < deadline:
            frame = camera.recv_frame(timeout_ms=500)
            if frame is None:
                if args.input and frames > 0:
                    break  # end of the file
                continue
            image: Image = np.asarray(frame)  # read-only, with the frame's row stride
            if output is None:
                shade = vignette(frame.height, frame.width)
                output = ov.Stream(
                    ov.Src.app(frame.width, frame.height, "BGR", auto_timestamp=False),
                    [ov.Sink.file(args.output), ov.Sink.udp_rtp(host, int(port))],
                )
                output.open()
            assert shade is not None
            processed: Image = (image * shade).astype(np.uint8)
            if cv2 is not None:
                cv2.putText(processed, f"frame {frames}", (16, 40), cv2.FONT_HERSHEY_SIMPLEX, 1.0, (255, 255, 255), 2)
            output.push(processed, timestamp_ns=frame.timestamp_ns, timeout_ms=5000)
            frames += 1
        read = camera.stats()  # counters of the open stream (close() leaves only the state)
    finally:
        camera.close()
        if output is not None:
            output.close()
    print(f"processed {frames} frames into {args.output} and RTP to {args.rtp}")
    print(f"input: {read['frames']['source']} frames from the source, "
          f"{read['drops']['app_sink']} replaced by newer ones before they were read")
    return 0 if frames > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
