"""A WHIP endpoint for the tests: aiortc behind aiohttp, run as its own process.

POST /whip answers the offer with 201, aiortc's SDP and the session's
Location (/whip/session/<n>), then decodes the video it receives. DELETE on a
session's Location answers 200 and closes that peer connection. The test
drives it over plain HTTP on the same port:

  GET  /state    {"requests", "frames", "first_frame_at", "peers",
                 "capture_times"}; every request other than these two is in
                 "requests" with its method, path and headers (and a
                 POST's body: the offer)
  POST /control  {"drop": share}  discard that share of incoming RTP packets
                 {"drop": 0}      stop discarding
                 {"close": true}  close every peer connection cleanly
                 {"links": [...]} Link header values of later 201 answers

aiortc does not know the absolute capture time RTP header extension, so the
endpoint accepts it in its answer itself when the offer proposes it, and reads
it from the decrypted RTP packets: "capture_times" maps each RTP timestamp
(as text) to the capture time in nanoseconds since the Unix epoch, for the
latest 1000 frames.

Killing the process is how the endpoint vanishes. "first_frame_at" is
time.monotonic() of the first decoded frame (the clock is shared by every
process on the machine).
"""

import argparse
import asyncio
import collections
import contextlib
import re
import struct
import sys
import time

from aiohttp import web
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import MediaStreamError


class Endpoint:
    def __init__(self):
        self.requests = []
        self.frames = 0
        self.first_frame_at = None
        self.drop_share = 0.0
        self.peers = set()
        self.tasks = set()
        self.sessions = {}
        self.links = []
        self.capture_times = collections.OrderedDict()

    def state(self):
        return {
            "requests": self.requests,
            "frames": self.frames,
            "first_frame_at": self.first_frame_at,
            "peers": len(self.peers),
            "capture_times": dict(self.capture_times),
        }

    def discard_some(self, receiver):
        """Drop packets before aiortc sees them, so its receiver reports show the loss."""
        handle = receiver._handle_rtp_packet
        seen = [0]

        async def maybe_handle(packet, arrival_time_ms):
            seen[0] += 1
            # spread the drops evenly: packet n goes when the running share falls behind
            if int(seen[0] * self.drop_share) > int((seen[0] - 1) * self.drop_share):
                return
            await handle(packet, arrival_time_ms=arrival_time_ms)

        receiver._handle_rtp_packet = maybe_handle

    async def consume(self, track):
        with contextlib.suppress(MediaStreamError, asyncio.CancelledError):
            while True:
                await track.recv()
                self.frames += 1
                if self.first_frame_at is None:
                    self.first_frame_at = time.monotonic()

    @web.middleware
    async def record(self, request, handler):
        if request.path not in ("/state", "/control"):
            entry = {"method": request.method, "path": request.path, "headers": dict(request.headers)}
            if request.method == "POST":
                entry["body"] = await request.text()  # aiohttp keeps it for the handler
            self.requests.append(entry)
        return await handler(request)

    def read_capture_times(self, transport, extension_id):
        """Read the extension from each decrypted RTP packet before aiortc parses it."""
        handle = transport._handle_rtp_data

        async def peek(data, arrival_time_ms):
            found = abs_capture_time(data, extension_id)
            if found is not None:
                rtp_timestamp, capture_ns = found
                self.capture_times[str(rtp_timestamp)] = capture_ns
                while len(self.capture_times) > 1000:
                    self.capture_times.popitem(last=False)
            await handle(data, arrival_time_ms)

        transport._handle_rtp_data = peek

    async def whip(self, request):
        offer = await request.text()
        pc = RTCPeerConnection()
        self.peers.add(pc)

        @pc.on("track")
        def on_track(track):
            for transceiver in pc.getTransceivers():
                if transceiver.receiver.track is track:
                    self.discard_some(transceiver.receiver)
            task = asyncio.ensure_future(self.consume(track))
            self.tasks.add(task)
            task.add_done_callback(self.tasks.discard)

        @pc.on("connectionstatechange")
        async def on_state():
            if pc.connectionState in ("failed", "closed"):
                self.peers.discard(pc)

        try:
            await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        except Exception:
            print(offer, file=sys.stderr, flush=True)
            raise
        await pc.setLocalDescription(await pc.createAnswer())
        answer = pc.localDescription.sdp
        offered = ABS_CAPTURE_TIME_EXTMAP.search(offer)
        if offered:
            extension_id = int(offered.group(1))
            self.read_capture_times(pc.getTransceivers()[0].receiver.transport, extension_id)
            answer = accept_extension(answer, f"a=extmap:{extension_id} {ABS_CAPTURE_TIME}")
        location = f"/whip/session/{len(self.requests)}"
        self.sessions[location] = pc
        headers = [("Location", location)] + [("Link", link) for link in self.links]
        return web.Response(
            status=201,
            text=answer,
            content_type="application/sdp",
            headers=headers,
        )

    async def delete_session(self, request):
        pc = self.sessions.pop(request.path, None)
        if pc is None:
            return web.Response(status=404)
        await pc.close()
        self.peers.discard(pc)
        return web.Response(status=200)

    async def get_state(self, request):
        return web.json_response(self.state())

    async def control(self, request):
        command = await request.json()
        if "drop" in command:
            self.drop_share = float(command["drop"])
        if "links" in command:
            self.links = list(command["links"])
        if command.get("close"):
            await asyncio.gather(*(pc.close() for pc in list(self.peers)))
            self.peers.clear()
        return web.json_response(self.state())


ABS_CAPTURE_TIME = "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time"
ABS_CAPTURE_TIME_EXTMAP = re.compile(r"^a=extmap:(\d+) " + re.escape(ABS_CAPTURE_TIME) + r"\s*$", re.M)
NTP_TO_UNIX_S = 2208988800


def accept_extension(answer, line):
    """The answer with `line` added to its video section."""
    lines = answer.split("\r\n")
    in_video = False
    for index, text in enumerate(lines):
        if text.startswith("m="):
            in_video = text.startswith("m=video")
        elif in_video and text.startswith("a=rtpmap:"):
            lines.insert(index, line)
            break
    return "\r\n".join(lines)


def abs_capture_time(packet, extension_id):
    """(RTP timestamp, capture time in ns since 1970) of an RTP packet carrying
    the extension in a one-byte header (RFC 8285), else None."""
    if len(packet) < 12 or not packet[0] & 0x10:
        return None
    count = packet[0] & 0x0F
    rtp_timestamp = struct.unpack_from("!I", packet, 4)[0]
    offset = 12 + 4 * count
    if len(packet) < offset + 4:
        return None
    profile, words = struct.unpack_from("!HH", packet, offset)
    if profile != 0xBEDE:
        return None
    data = packet[offset + 4 : offset + 4 + 4 * words]
    at = 0
    while at < len(data):
        if data[at] == 0:  # padding
            at += 1
            continue
        element_id, length = data[at] >> 4, (data[at] & 0x0F) + 1
        if element_id == 15:
            break
        value = data[at + 1 : at + 1 + length]
        if element_id == extension_id and len(value) >= 8:
            seconds, fraction = struct.unpack_from("!II", value)
            return rtp_timestamp, (seconds - NTP_TO_UNIX_S) * 1_000_000_000 + fraction * 1_000_000_000 // (1 << 32)
        at += 1 + length
    return None


async def serve(host, port):
    endpoint = Endpoint()
    app = web.Application(middlewares=[endpoint.record])
    app.router.add_post("/whip", endpoint.whip)
    app.router.add_delete("/whip/session/{n}", endpoint.delete_session)
    app.router.add_get("/state", endpoint.get_state)
    app.router.add_post("/control", endpoint.control)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, host, port, reuse_address=True)
    await site.start()
    bound = site._server.sockets[0].getsockname()[1]
    print(f"READY {bound}", flush=True)
    await asyncio.Event().wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    with contextlib.suppress(KeyboardInterrupt):
        asyncio.run(serve(args.host, args.port))
    return 0


if __name__ == "__main__":
    sys.exit(main())
