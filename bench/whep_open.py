"""WHEP open to first frame: Src.whep against an aiortc subscriber, paired.

Both subscribe to the same aiortc WHEP test endpoint (tests/peers/
whep_endpoint.py, one process for all runs; each subscription gets a peer of
its own) and stop the clock at the first decoded frame:

  ours:   Stream(Src.whep(url), Sink.app()).open(), then the first
          recv_frame() (decoded and converted to RGB)
  aiortc: an RTCPeerConnection with one receive-only video transceiver, the
          offer POSTed with aiohttp, the answer applied, then the first
          track.recv() (decoded)

Each run measures both, alternating which goes first; each subscription is
ended with its DELETE before the next. Printed: the medians, the median of the
paired ratios ours/aiortc (goal: at most 1.2) and the ratio of the medians.

WebRTC needs the private network namespace:
  PYTHONPATH=build/<dir> scripts/isolated.sh python3 bench/whep_open.py
"""

import argparse
import asyncio
import json
import logging
import os
import statistics
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python", "whip"))

import aiohttp  # noqa: E402
from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402

import orvane_video as ov  # noqa: E402
from endpoint_process import WhepEndpoint  # noqa: E402


def ours_once(url):
    started = time.monotonic()
    stream = ov.Stream(ov.Src.whep(url), ov.Sink.app())
    try:
        stream.open()
        frame = stream.recv_frame(timeout_ms=20000)
        if frame is None:
            raise RuntimeError("no frame within 20 s")
        return time.monotonic() - started
    finally:
        stream.close()


async def aiortc_subscribe(url):
    started = time.monotonic()
    pc = RTCPeerConnection()
    first_track = asyncio.get_running_loop().create_future()
    pc.on("track", lambda track: first_track.done() or first_track.set_result(track))
    pc.addTransceiver("video", direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())  # returns with gathering complete
    async with aiohttp.ClientSession() as http:
        async with http.post(url, data=pc.localDescription.sdp, headers={"Content-Type": "application/sdp"}) as reply:
            if reply.status != 201:
                raise RuntimeError(f"endpoint answered {reply.status}")
            answer = await reply.text()
            location = urllib.parse.urljoin(url, reply.headers["Location"])
        try:
            await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
            track = await asyncio.wait_for(first_track, 20)
            await asyncio.wait_for(track.recv(), 20)
            return time.monotonic() - started
        finally:
            async with http.delete(location):
                pass
            await pc.close()


def aiortc_once(url):
    return asyncio.run(aiortc_subscribe(url))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args()
    if os.environ.get("OV_NETNS") != "1":
        sys.exit("needs the network namespace of scripts/isolated.sh (run as root)")
    logging.getLogger("orvane_video").setLevel(logging.WARNING)

    endpoint = WhepEndpoint()
    try:
        ours_once(endpoint.url)  # warm-up: plugins loaded, certificate made
        aiortc_once(endpoint.url)
        ours, theirs = [], []
        for run in range(args.runs):
            if run % 2 == 0:
                ours.append(ours_once(endpoint.url))
                theirs.append(aiortc_once(endpoint.url))
            else:
                theirs.append(aiortc_once(endpoint.url))
                ours.append(ours_once(endpoint.url))
    finally:
        endpoint.kill()
    ratios = [a / b for a, b in zip(ours, theirs)]
    print(json.dumps({
        "runs": args.runs,
        "ours_first_frame_s_median": round(statistics.median(ours), 3),
        "aiortc_first_frame_s_median": round(statistics.median(theirs), 3),
        "paired_ratio_median": round(statistics.median(ratios), 3),
        "ratio_of_medians": round(statistics.median(ours) / statistics.median(theirs), 3),
        "goal": "paired_ratio_median <= 1.2",
    }, indent=2))


if __name__ == "__main__":
    main()
