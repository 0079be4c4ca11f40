"""WHIP start-up and loss detection, measured against the aiortc test endpoint
and, where the `janus` program is installed, against Janus behind our WHIP front.

  connect: from Stream.open() to the endpoint's first decoded frame, one fresh
           endpoint process per run; the median of --runs runs. Against Janus:
           to Janus's first "media" event for the publisher (Janus receives
           video; it decodes nothing), one Janus for all runs.
  loss:    from killing the endpoint (or the Janus process) to the
           "... reconnecting" warning that reports the loss (the log record's
           own time); the median of --loss-runs runs (5 by default).
  alive:   with --alive-minutes N, an endpoint that stays alive is sent a
           still picture at 300 kbit/s for N minutes (10 for the record);
           every loss warning in that time is a false report.

WebRTC needs the private network namespace:
  PYTHONPATH=build/<dir> scripts/isolated.sh python3 bench/whip_connect.py
"""

import argparse
import json
import logging
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python", "whip"))

import orvane_video as ov  # noqa: E402
from endpoint_process import WhipEndpoint, wait_until  # noqa: E402
from janus_peer import Janus, janus_available  # noqa: E402


class LossWarning(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.seen = threading.Event()
        self.at = None
        self.count = 0

    def emit(self, record):
        if record.getMessage().endswith(", reconnecting"):
            self.count += 1
            if not self.seen.is_set():
                self.at = record.created
                self.seen.set()


def connect_once():
    endpoint = WhipEndpoint()
    stream = ov.Stream(ov.Src.test(), ov.Sink.whip(endpoint.url))
    try:
        started = time.monotonic()
        stream.open()
        opened = time.monotonic() - started
        first = wait_until(lambda: endpoint.state()["first_frame_at"], timeout=20, step=0.01)
        if first is None:
            raise RuntimeError("the endpoint decoded no frame")
        return opened, first - started
    finally:
        stream.close()
        endpoint.kill()


def measure_loss(url, media_flowing, kill):
    """Seconds from `kill()` to the loss warning, for a stream publishing to
    `url` once `media_flowing()` says the peer gets its video."""
    watcher = LossWarning()
    logger = logging.getLogger("orvane_video.whip")
    logger.addHandler(watcher)
    stream = ov.Stream(ov.Src.test(), ov.Sink.whip(url))
    try:
        stream.open()
        if not wait_until(media_flowing, timeout=20):
            raise RuntimeError("the peer got no video")
        killed = time.time()
        kill()
        if not watcher.seen.wait(180):
            raise RuntimeError("no loss report within 180 s")
        return watcher.at - killed
    finally:
        logger.removeHandler(watcher)
        try:
            stream.close()
        except RuntimeError:
            pass  # the stream ended with the loss it was meant to report


def loss_once():
    endpoint = WhipEndpoint()
    try:
        return measure_loss(endpoint.url, lambda: endpoint.state()["frames"] >= 10, endpoint.kill)
    finally:
        endpoint.kill()


def alive_once(minutes):
    endpoint = WhipEndpoint()
    watcher = LossWarning()
    logger = logging.getLogger("orvane_video.whip")
    logger.addHandler(watcher)
    width, height = 320, 240
    still = bytes([40, 90, 160]) * (width * height)
    stream = ov.Stream(ov.Src.app(width, height), ov.Sink.whip(endpoint.url), ov.StreamOptions(bitrate=300))
    try:
        stream.open()
        until = time.monotonic() + minutes * 60
        while time.monotonic() < until:
            stream.send_frame(still)
            time.sleep(1 / 10)
        return watcher.count, endpoint.state()["frames"]
    finally:
        logger.removeHandler(watcher)
        try:
            stream.close()
        except RuntimeError:
            pass  # a false loss report ends the stream; it is counted above
        endpoint.kill()


def janus_media_at(janus, since):
    """Wall-clock time of Janus's first video "media" event of a session posted after `since`."""
    for seen in janus.state()["media"].values():
        if seen["posted_at"] >= since and "media_at" in seen:
            return seen["media_at"]
    return None


def janus_connect_once(janus):
    stream = ov.Stream(ov.Src.test(), ov.Sink.whip(janus.whip_url))
    try:
        started = time.time()
        stream.open()
        opened = time.time() - started
        media_at = wait_until(lambda: janus_media_at(janus, started), timeout=20, step=0.01)
        if media_at is None:
            raise RuntimeError("Janus reported no video")
        return opened, media_at - started
    finally:
        stream.close()


def janus_loss_once():
    folder = tempfile.mkdtemp(prefix="whip-bench-janus-")
    janus = Janus(folder)
    started = time.time()
    try:
        return measure_loss(janus.whip_url, lambda: janus_media_at(janus, started), janus.process.kill)
    finally:
        janus.stop()
        shutil.rmtree(folder, ignore_errors=True)


def summary(prefix, runs, losses):
    opens = [opened for opened, _ in runs]
    firsts = [first for _, first in runs]
    return {
        f"{prefix}runs": len(runs),
        f"{prefix}open_s_median": round(statistics.median(opens), 3),
        f"{prefix}first_frame_s_median": round(statistics.median(firsts), 3),
        f"{prefix}first_frame_s_min": round(min(firsts), 3),
        f"{prefix}first_frame_s_max": round(max(firsts), 3),
        f"{prefix}loss_runs": len(losses),
        f"{prefix}loss_report_s_median": round(statistics.median(losses), 1) if losses else None,
        f"{prefix}loss_report_s_min": round(min(losses), 1) if losses else None,
        f"{prefix}loss_report_s_max": round(max(losses), 1) if losses else None,
    }


def measure_janus(runs, loss_runs):
    folder = tempfile.mkdtemp(prefix="whip-bench-janus-")
    janus = Janus(folder)
    try:
        janus_connect_once(janus)  # warm-up
        connects = [janus_connect_once(janus) for _ in range(runs)]
    finally:
        janus.stop()
        shutil.rmtree(folder, ignore_errors=True)
    losses = [janus_loss_once() for _ in range(loss_runs)]
    result = summary("janus_", connects, losses)
    result["janus_first_frame_means"] = "Janus's first video media event"
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--loss-runs", type=int, default=5)
    parser.add_argument("--alive-minutes", type=float, default=0)
    parser.add_argument("--peers", default="aiortc,janus",
                        help="comma-separated: aiortc, janus (skipped when not installed)")
    args = parser.parse_args()
    if os.environ.get("OV_NETNS") != "1":
        sys.exit("needs the network namespace of scripts/isolated.sh (run as root)")
    logging.getLogger("orvane_video").setLevel(logging.WARNING)

    peers = set(args.peers.split(","))
    result = {}
    if "aiortc" in peers:
        connect_once()  # warm-up: plugin loading and the first certificate
        runs = [connect_once() for _ in range(args.runs)]
        losses = [loss_once() for _ in range(args.loss_runs)]
        result.update(summary("", runs, losses))
    if "janus" in peers:
        if janus_available():
            result.update(measure_janus(args.runs, args.loss_runs))
        else:
            result["janus"] = "not installed"
    if args.alive_minutes > 0:
        false_reports, frames = alive_once(args.alive_minutes)
        result.update({"alive_minutes": args.alive_minutes, "alive_false_reports": false_reports,
                       "alive_frames_decoded": frames})
    print(json.dumps(result, indent=2))


if __name__ == "__main__":
    main()
