"""Janus (a real WebRTC media server) with our WHIP front, as test peers."""

import asyncio
import json
import os
import pathlib
import select
import shutil
import socket
import subprocess
import sys
import time
import urllib.request

PEERS = pathlib.Path(__file__).resolve().parents[2] / "peers"
sys.path.insert(0, str(PEERS))
import janus_whip  # noqa: E402  (beside the other peers)

JANUS_HOST = "10.77.0.2"
JANUS_INTERFACE = "v1"
FRONT_HOST = "10.77.0.1"


def free_tcp_port(host):
    with socket.socket() as sock:
        sock.bind((host, 0))
        return sock.getsockname()[1]


def get_json(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as response:
        return json.load(response)


class Janus:
    """Janus with the VideoRoom plugin and its HTTP API, and the WHIP front."""

    def __init__(self, folder):
        self.folder = pathlib.Path(folder)
        port = free_tcp_port(JANUS_HOST)
        self.api = f"http://{JANUS_HOST}:{port}/janus"
        config = janus_whip.write_janus_config(self.folder, port, JANUS_INTERFACE)
        self.log_path = self.folder / "janus.log"
        self.log = open(self.log_path, "w")
        # Janus and the front are peers, not ours: they run without the
        # sanitizer runtimes that a sanitizer test run preloads.
        env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
        self.process = subprocess.Popen(["janus", "-F", str(self.folder), "-C", str(config)],
                                        stdout=self.log, stderr=subprocess.STDOUT, env=env)
        self.front = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                get_json(self.api + "/info", timeout=1)
                break
            except OSError:
                if self.process.poll() is not None:
                    break
                time.sleep(0.1)
        else:
            self.stop()
            raise RuntimeError("Janus did not start: " + self.log_path.read_text()[-2000:])
        if self.process.poll() is not None:
            raise RuntimeError("Janus exited: " + self.log_path.read_text()[-2000:])
        self.front = subprocess.Popen(
            [sys.executable, str(PEERS / "janus_whip.py"), "--janus", self.api, "--host", FRONT_HOST],
            stdout=subprocess.PIPE, text=True, env=env)
        ready, _, _ = select.select([self.front.stdout], [], [], 20)
        line = self.front.stdout.readline() if ready else ""
        if not line.startswith("READY "):
            self.stop()
            raise RuntimeError(f"WHIP front did not start: {line!r}")
        self.front_url = f"http://{FRONT_HOST}:{int(line.split()[1])}"
        self.whip_url = self.front_url + "/whip"

    def state(self):
        return get_json(self.front_url + "/state")

    def stop(self):
        for process in (self.front, self.process):
            if process is not None and process.poll() is None:
                process.terminate()
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        if self.front is not None:
            self.front.stdout.close()
        self.log.close()


async def watch_with_aiortc(api_url, feed, count, timeout):
    """Subscribes to the publisher `feed` through Janus's VideoRoom with aiortc,
    as a viewer of the room would; the first `count` decoded frames, as RGB arrays."""
    import aiohttp
    from aiortc import RTCPeerConnection, RTCSessionDescription

    frames = []
    loop = asyncio.get_running_loop()
    enough = loop.create_future()
    pulls = []
    pc = RTCPeerConnection()

    @pc.on("track")
    def on_track(track):
        async def pull():
            while len(frames) < count:
                frames.append((await track.recv()).to_ndarray(format="rgb24"))
            if not enough.done():
                enough.set_result(None)

        pulls.append(asyncio.ensure_future(pull()))

    async with aiohttp.ClientSession() as http:
        api = janus_whip.JanusApi(api_url, http)
        session = await api.session()
        handle = await api.attach(session)
        try:
            await api.call(f"/{session}/{handle}", {"janus": "message", "body": {
                "request": "join", "room": janus_whip.ROOM, "ptype": "subscriber", "streams": [{"feed": feed}]}})
            offer = await api.event_with_jsep(session)
            await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["jsep"]["sdp"], type="offer"))
            await pc.setLocalDescription(await pc.createAnswer())
            await api.call(f"/{session}/{handle}", {"janus": "message", "body": {"request": "start"},
                                                    "jsep": {"type": "answer", "sdp": pc.localDescription.sdp}})
            await asyncio.wait_for(enough, timeout)
        except asyncio.TimeoutError:
            pass  # the caller judges the frames that came
        finally:
            for task in pulls:
                task.cancel()
            await pc.close()
            await api.destroy(session)
    return frames


def janus_available():
    return shutil.which("janus") is not None
