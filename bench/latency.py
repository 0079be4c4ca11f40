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

Runs alternate between the two publishers; reported are medians and the
ratio ours / aiortc. Open latency of the test pattern and of a file is
bench/open_latency.py. WebRTC needs the private network namespace:

    PYTHONPATH=build/dev scripts/isolated.sh scripts/py bench/latency.py [--runs 7]
"""

import argparse
import json
import logging
import os
import platform
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python", "whip"))

import orvane_video as ov  # noqa: E402
from endpoint_process import WhipEndpoint, wait_until  # noqa: E402

AIORTC_PUBLISHER = r'''
import asyncio, sys, time
import aiohttp
from aiortc import RTCPeerConnection, RTCSessionDescription, VideoStreamTrack

async def publish(url):
    started = time.monotonic()
    pc = RTCPeerConnection()
    pc.addTrack(VideoStreamTrack())
    await pc.setLocalDescription(await pc.createOffer())
    async with aiohttp.ClientSession() as session:
        async with session.post(url, data=pc.localDescription.sdp,
                                headers={"Content-Type": "application/sdp"}) as response:
            answer = await response.text()
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    print(started, flush=True)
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


def aiortc_once(publisher):
    endpoint = WhipEndpoint()
    try:
        publisher.stdin.write(endpoint.url + "\n")
        publisher.stdin.flush()
        started = float(publisher.stdout.readline())
        first = first_frame_at(endpoint)
        publisher.stdin.write("stop\n")
        publisher.stdin.flush()
        if publisher.stdout.readline().strip() != "closed":
            raise RuntimeError("the aiortc publisher did not close")
        if first is None:
            raise RuntimeError("the endpoint decoded no frame from aiortc")
        return first - started
    finally:
        endpoint.kill()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    if os.environ.get("OV_NETNS") != "1":
        sys.exit("needs the network namespace of scripts/isolated.sh (run as root)")
    logging.getLogger("orvane_video").setLevel(logging.WARNING)
    publisher = subprocess.Popen([sys.executable, "-c", AIORTC_PUBLISHER], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
    try:
        ours_once(), aiortc_once(publisher)  # warm-up: plugins, imports, the first certificate
        mine, theirs = [], []
        for _ in range(args.runs):
            mine.append(ours_once())
            theirs.append(aiortc_once(publisher))
    finally:
        publisher.stdin.close()
        publisher.wait(timeout=20)
    print(json.dumps({
        "machine": platform.node(), "cpus": os.cpu_count(), "date": time.strftime("%Y-%m-%d"), "runs": args.runs,
        "whip_first_frame": {
            "ours_ms": round(statistics.median(mine) * 1000, 1),
            "aiortc_ms": round(statistics.median(theirs) * 1000, 1),
            "ratio": round(statistics.median(mine) / statistics.median(theirs), 2),
            "ours_all_ms": [round(value * 1000, 1) for value in mine],
            "aiortc_all_ms": [round(value * 1000, 1) for value in theirs],
        },
    }, indent=2))


if __name__ == "__main__":
    sys.exit(main())
