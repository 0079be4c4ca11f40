"""A WHEP endpoint for the tests: aiortc behind aiohttp, run as its own process.

POST /whep answers a subscriber's offer with 201, aiortc's SDP and the
session's Location (/whep/session/<n>), then sends a test video track,
H.264 forced by codec preference. With --token, an offer without
"Authorization: Bearer <token>" gets 401 and the body "denied". DELETE on a
session's Location answers 200 and closes that peer connection.

  GET  /state    {"requests", "peers", "frames_sent", "captures"}; every
                 request other than these two is in "requests" with its
                 method, path and headers; "captures" maps each frame number
                 (as text) to its capture time in ns since the Unix epoch,
                 for the latest 1000 frames
  POST /control  {"close": true}  close every peer connection cleanly

The test track is WIDTH x HEIGHT at 30 frames per second. Frame n is two flat
grey halves that name it: the left half level(n % 16), the right half
level(n // 16 % 16), where level(k) = 16 k + 8 in each of R, G and B; frame
numbers repeat after 256 frames.

With --abs-capture-time the endpoint accepts the absolute capture time RTP
header extension when the offer proposes it (aiortc does not know it) and
writes each frame's capture time into every RTP packet of that frame.

Prints "READY <port>" once it listens. Killing the process is how it vanishes.
"""

import argparse
import asyncio
import collections
import contextlib
import re
import struct
import sys
import time

import numpy
from aiohttp import web
from aiortc import RTCPeerConnection, RTCRtpSender, RTCSessionDescription, VideoStreamTrack
from av import VideoFrame

WIDTH, HEIGHT = 320, 240


def level(k):
    return 16 * k + 8


class GreyLevels(VideoStreamTrack):
    def __init__(self, endpoint):
        super().__init__()
        self.endpoint = endpoint
        self.count = 0

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        number = self.count % 256
        self.count += 1
        self.endpoint.frames_sent += 1
        self.endpoint.captured(number, time.time_ns())
        picture = numpy.empty((HEIGHT, WIDTH, 3), numpy.uint8)
        picture[:, : WIDTH // 2] = level(number % 16)
        picture[:, WIDTH // 2 :] = level(number // 16)
        frame = VideoFrame.from_ndarray(picture, format="rgb24")
        frame.pts = pts
        frame.time_base = time_base
        return frame


class Endpoint:
    def __init__(self, token, abs_capture_time):
        self.token = token
        self.abs_capture_time = abs_capture_time
        self.captures = collections.OrderedDict()
        self.latest_capture = None
        self.requests = []
        self.peers = set()
        self.sessions = {}
        self.frames_sent = 0

    def captured(self, number, capture_ns):
        self.captures[str(number)] = capture_ns
        self.captures.move_to_end(str(number))
        while len(self.captures) > 1000:
            self.captures.popitem(last=False)
        self.latest_capture = capture_ns

    def write_capture_times(self, transport, extension_id):
        """Add the extension to every RTP packet on its way out. aiortc sends a
        frame's packets right after taking the frame from the track, before it
        takes the next one, so the latest capture time is that frame's."""
        send = transport._send_rtp

        async def send_with_time(data):
            if self.latest_capture is not None and not 192 <= data[1] <= 223:  # not RTCP
                data = with_abs_capture_time(data, extension_id, self.latest_capture)
            await send(data)

        transport._send_rtp = send_with_time

    @web.middleware
    async def record(self, request, handler):
        if request.path not in ("/state", "/control"):
            self.requests.append({"method": request.method, "path": request.path, "headers": dict(request.headers)})
        return await handler(request)

    async def whep(self, request):
        offer = await request.text()
        if self.token is not None and request.headers.get("Authorization") != f"Bearer {self.token}":
            return web.Response(status=401, text="denied")
        pc = RTCPeerConnection()
        self.peers.add(pc)

        @pc.on("connectionstatechange")
        async def on_state():
            if pc.connectionState in ("failed", "closed"):
                self.peers.discard(pc)

        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        pc.addTrack(GreyLevels(self))
        h264 = [c for c in RTCRtpSender.getCapabilities("video").codecs if c.mimeType == "video/H264"]
        for transceiver in pc.getTransceivers():
            if transceiver.kind == "video":
                transceiver.setCodecPreferences(h264)
        await pc.setLocalDescription(await pc.createAnswer())
        answer = pc.localDescription.sdp
        offered = ABS_CAPTURE_TIME_EXTMAP.search(offer)
        if self.abs_capture_time and offered:
            extension_id = int(offered.group(1))
            self.write_capture_times(pc.getTransceivers()[0].sender.transport, extension_id)
            answer = accept_extension(answer, f"a=extmap:{extension_id} {ABS_CAPTURE_TIME}")
        location = f"/whep/session/{len(self.requests)}"
        self.sessions[location] = pc
        return web.Response(
            status=201,
            text=answer,
            content_type="application/sdp",
            headers=[("Location", location)],
        )

    async def delete_session(self, request):
        pc = self.sessions.pop(request.path, None)
        if pc is None:
            return web.Response(status=404)
        await pc.close()
        self.peers.discard(pc)
        return web.Response(status=200)

    async def get_state(self, request):
        return web.json_response({"requests": self.requests, "peers": len(self.peers), "frames_sent": self.frames_sent,
                                  "captures": dict(self.captures)})

    async def control(self, request):
        command = await request.json()
        if command.get("close"):
            await asyncio.gather(*(pc.close() for pc in list(self.peers)))
            self.peers.clear()
        return await self.get_state(request)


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


def with_abs_capture_time(packet, extension_id, capture_ns):
    """The RTP packet with the 8-byte extension (NTP time from 1900) in a
    one-byte header (RFC 8285), beside any one-byte elements it has."""
    seconds, rest = divmod(capture_ns, 1_000_000_000)
    element = bytes([extension_id << 4 | 7]) + struct.pack("!II", seconds + NTP_TO_UNIX_S, (rest << 32) // 1_000_000_000)
    count = packet[0] & 0x0F
    start = 12 + 4 * count
    if packet[0] & 0x10:
        profile, words = struct.unpack_from("!HH", packet, start)
        if profile != 0xBEDE:
            return packet
        elements = packet[start + 4 : start + 4 + 4 * words].rstrip(b"\0") + element
        payload = packet[start + 4 + 4 * words :]
    else:
        elements = element
        payload = packet[start:]
    elements += b"\0" * (-len(elements) % 4)
    header = bytes([packet[0] | 0x10]) + packet[1:start]
    return header + struct.pack("!HH", 0xBEDE, len(elements) // 4) + elements + payload


async def serve(host, port, token, abs_capture_time):
    endpoint = Endpoint(token, abs_capture_time)
    app = web.Application(middlewares=[endpoint.record])
    app.router.add_post("/whep", endpoint.whep)
    app.router.add_delete("/whep/session/{n}", endpoint.delete_session)
    app.router.add_get("/state", endpoint.get_state)
    app.router.add_post("/control", endpoint.control)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, host, port, reuse_address=True)
    await site.start()
    print(f"READY {site._server.sockets[0].getsockname()[1]}", flush=True)
    await asyncio.Event().wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--token")
    parser.add_argument("--abs-capture-time", action="store_true")
    args = parser.parse_args()
    with contextlib.suppress(KeyboardInterrupt):
        asyncio.run(serve(args.host, args.port, args.token, args.abs_capture_time))
    return 0


if __name__ == "__main__":
    sys.exit(main())
