"""Every frame of a media file (or a folder of images) into numpy, as fast as
the machine decodes, none dropped.

    python examples/file_to_numpy.py input.mp4

Each frame is a read-only (height, width, 3) RGB view without a copy
(np.asarray(frame)); the program prints the mean brightness of every tenth
frame with its capture time, then how many frames it read and how fast.
np.array(frame) gives a writable copy for code that draws into the picture.
"""

from __future__ import annotations

import argparse
import time

import numpy as np

import orvane_video as ov


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("input", help="media file or image folder to read")
    parser.add_argument("--every", type=int, default=10, help="print every N-th frame (default 10)")
    args = parser.parse_args()

    count = 0
    started = time.perf_counter()
    with ov.frames(args.input) as reader:
        for frame in reader:
            picture = np.asarray(frame)  # (height, width, 3) uint8, read-only
            if count % args.every == 0:
                print(f"frame {count}: {frame.width}x{frame.height} mean {picture.mean():.2f} "
                      f"captured at {frame.timestamp_ns} ns", flush=True)
            count += 1
    elapsed = time.perf_counter() - started
    print(f"read {count} frames in {elapsed:.2f} s ({count / max(elapsed, 1e-9):.0f} frames/s)")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
