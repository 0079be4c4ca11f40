"""A WHEP endpoint for the tests: aiortc behind aiohttp, run as its own process.

POST /whep answers a subscriber's offer with 201, aiortc's SDP and the
session's Location (/whep/session/<n>), then sends a test video track,
H.264 forced by codec preference. With --token, an offer without
"Authorization: Bearer <token>" gets 401 and the body "denied". DELETE on a
session's Location answers 200 and closes that peer connection.

  GET  /state    {"requests", "peers", "frames_sent"}; every request other
                 than these two is in "requests" with its method, path and
                 headers
  POST /control  {"close": true}  close every peer connection cleanly

The test track is WIDTH x HEIGHT at 30 frames per second; frame n is one flat
grey level, (n * 8) % 256 in each of R, G and B.

Prints "READY <port>" once it listens. Killing the process is how it vanishes.
"""

import argparse
import asyncio
import contextlib
import sys

import numpy
from aiohttp import web
from aiortc import RTCPeerConnection, RTCRtpSender, RTCSessionDescription, VideoStreamTrack
from av import VideoFrame

WIDTH, HEIGHT = 320, 240


class GreyLevels(VideoStreamTrack):
    def __init__(self, endpoint):
        super().__init__()
        self.endpoint = endpoint
        self.count = 0

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        level = (self.count * 8) % 256
        self.count += 1
        self.endpoint.frames_sent += 1
        frame = VideoFrame.from_ndarray(numpy.full((HEIGHT, WIDTH, 3), level, numpy.uint8), format="rgb24")
        frame.pts = pts
        frame.time_base = time_base
        return frame


class Endpoint:
    def __init__(self, token):
        self.token = token
        self.requests = []
        self.peers = set()
        self.sessions = {}
        self.frames_sent = 0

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
        location = f"/whep/session/{len(self.requests)}"
        self.sessions[location] = pc
        return web.Response(
            status=201,
            text=pc.localDescription.sdp,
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
        return web.json_response({"requests": self.requests, "peers": len(self.peers), "frames_sent": self.frames_sent})

    async def control(self, request):
        command = await request.json()
        if command.get("close"):
            await asyncio.gather(*(pc.close() for pc in list(self.peers)))
            self.peers.clear()
        return await self.get_state(request)


async def serve(host, port, token):
    endpoint = Endpoint(token)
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
    args = parser.parse_args()
    with contextlib.suppress(KeyboardInterrupt):
        asyncio.run(serve(args.host, args.port, args.token))
    return 0


if __name__ == "__main__":
    sys.exit(main())
