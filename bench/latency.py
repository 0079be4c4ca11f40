#!/usr/bin/env python3
"""WHIP open() to the first frame the peer decodes, against aiortc publishing
to the same endpoint.

Each run starts a fresh aiortc WHIP endpoint (tests/python/whip/whip_endpoint.py)
and measures from the start of publishing to the endpoint's first decoded
frame (time.monotonic(), shared by every process on the machine):

    ours     Stream(Src.test(), Sink.whip(url)).open()
    aiortc   RTCPeerConnection + VideoStreamTrack, createOffer,
             setLocalDescription (which gathers), POST, setRemoteDescription,
             run in a second Python process kept warm between runs

The same pair publishes to Janus (VideoRoom, behind our WHIP front
tests/peers/janus_whip.py) when `janus` is installed: there the time is that
of Janus's first video "media" event for the publisher (wall clock), one
Janus for all runs. Runs alternate between the two publishers; reported are
medians and the ratio ours / aiortc. Open latency of the test pattern and of a file is
bench/open_latency.py. WebRTC needs the private network namespace:

    PYTHONPATH=build/dev scripts/isolated.sh scripts/py bench/latency.py [--runs 7]
"""

import argparse
import json
import logging
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python", "whip"))

import orvane_video as ov  # noqa: E402
from endpoint_process import WhipEndpoint, wait_until  # noqa: E402
from janus_peer import Janus, janus_available  # noqa: E402

AIORTC_PUBLISHER = r'''
import asyncio, sys, time
import aiohttp
from aiortc import RTCPeerConnection, RTCSessionDescription, VideoStreamTrack

async def publish(url):
    started, started_wall = time.monotonic(), time.time()
    pc = RTCPeerConnection()
    pc.addTrack(VideoStreamTrack())
    await pc.setLocalDescription(await pc.createOffer())
    async with aiohttp.ClientSession() as session:
        async with session.post(url, data=pc.localDescription.sdp,
                                headers={"Content-Type": "application/sdp"}) as response:
            answer = await response.text()
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    print(started, started_wall, flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)  # "stop"
    await pc.close()

for line in sys.stdin:
    asyncio.run(publish(line.strip()))
    print("closed", flush=True)
'''


def first_frame_at(endpoint):
    return wait_until(lambda: endpoint.state()["first_frame_at"], timeout=20, step=0.005)


def ours_once():
    endpoint = WhipEndpoint()
    stream = ov.Stream(ov.Src.test(), ov.Sink.whip(endpoint.url))
    try:
        started = time.monotonic()
        stream.open()
        first = first_frame_at(endpoint)
        if first is None:
            raise RuntimeError("the endpoint decoded no frame from us")
        return first - started
    finally:
        stream.close()
        endpoint.kill()


def publish_with_aiortc(publisher, url):
    """Starts the aiortc publisher on `url`; its start as (monotonic, wall clock)."""
    publisher.stdin.write(url + "\n")
    publisher.stdin.flush()
    monotonic, wall = publisher.stdout.readline().split()
    return float(monotonic), float(wall)


def stop_aiortc(publisher):
    publisher.stdin.write("stop\n")
    publisher.stdin.flush()
    if publisher.stdout.readline().strip() != "closed":
        raise RuntimeError("the aiortc publisher did not close")


def aiortc_once(publisher):
    endpoint = WhipEndpoint()
    try:
        started, _ = publish_with_aiortc(publisher, endpoint.url)
        first = first_frame_at(endpoint)
        stop_aiortc(publisher)
        if first is None:
            raise RuntimeError("the endpoint decoded no frame from aiortc")
        return first - started
    finally:
        endpoint.kill()


def janus_media_at(janus, since):
    """Wall-clock time of Janus's first video "media" event of a session posted after `since`."""
    for seen in janus.state()["media"].values():
        if seen["posted_at"] >= since and "media_at" in seen:
            return seen["media_at"]
    return None


def ours_to_janus_once(janus):
    stream = ov.Stream(ov.Src.test(), ov.Sink.whip(janus.whip_url))
    try:
        started = time.time()
        stream.open()
        media_at = wait_until(lambda: janus_media_at(janus, started), timeout=20, step=0.005)
        if media_at is None:
            raise RuntimeError("Janus reported no video from us")
        return media_at - started
    finally:
        stream.close()


def aiortc_to_janus_once(janus, publisher):
    _, started = publish_with_aiortc(publisher, janus.whip_url)
    media_at = wait_until(lambda: janus_media_at(janus, started), timeout=20, step=0.005)
    stop_aiortc(publisher)
    if media_at is None:
        raise RuntimeError("Janus reported no video from aiortc")
    return media_at - started


def paired(runs, mine, theirs):
    """Alternating runs of the two; medians and the ratio mine / theirs."""
    mine(), theirs()  # warm-up: plugins, imports, the first certificate
    ours_s, theirs_s = [], []
    for _ in range(runs):
        ours_s.append(mine())
        theirs_s.append(theirs())
    return {
        "ours_ms": round(statistics.median(ours_s) * 1000, 1),
        "aiortc_ms": round(statistics.median(theirs_s) * 1000, 1),
        "ratio": round(statistics.median(ours_s) / statistics.median(theirs_s), 2),
        "ours_all_ms": [round(value * 1000, 1) for value in ours_s],
        "aiortc_all_ms": [round(value * 1000, 1) for value in theirs_s],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--peers", default="aiortc,janus",
                        help="comma-separated: aiortc, janus (skipped when not installed)")
    args = parser.parse_args()
    if os.environ.get("OV_NETNS") != "1":
        sys.exit("needs the network namespace of scripts/isolated.sh (run as root)")
    logging.getLogger("orvane_video").setLevel(logging.WARNING)
    peers = set(args.peers.split(","))
    publisher = subprocess.Popen([sys.executable, "-c", AIORTC_PUBLISHER], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
    result = {"machine": platform.node(), "cpus": os.cpu_count(), "date": time.strftime("%Y-%m-%d"),
              "runs": args.runs}
    try:
        if "aiortc" in peers:
            result["whip_first_frame"] = paired(args.runs, ours_once, lambda: aiortc_once(publisher))
        if "janus" in peers and janus_available():
            folder = tempfile.mkdtemp(prefix="latency-janus-")
            janus = Janus(folder)
            try:
                result["whip_janus_first_media"] = paired(args.runs, lambda: ours_to_janus_once(janus),
                                                          lambda: aiortc_to_janus_once(janus, publisher))
            finally:
                janus.stop()
                shutil.rmtree(folder, ignore_errors=True)
        elif "janus" in peers:
            result["whip_janus_first_media"] = "janus is not installed"
    finally:
        publisher.stdin.close()
        publisher.wait(timeout=20)
    print(json.dumps(result, indent=2))


if __name__ == "__main__":
    sys.exit(main())
