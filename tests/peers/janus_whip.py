"""A WHIP front for a real Janus media server, for the tests.

Janus (Debian's package) runs with its VideoRoom plugin and its plain HTTP API,
configured by `write_janus_config`. This front speaks WHIP to the publisher and
Janus's HTTP API to Janus:

  POST   /whip                create a Janus session, attach the VideoRoom
                              plugin, join room 1234 as publisher with the
                              offer; answer 201 with Janus's SDP and a Location
  DELETE /whip/<session>      destroy that Janus session
  GET    /state               {"requests": [...], "publishers": {session: feed},
                               "media": {session: {"posted_at", "webrtcup_at",
                               "media_at"}}}: wall-clock times of the POST, of
                               Janus's "webrtcup" and of its first video
                               "media" event for the publisher
  GET    /?feed=<id>          the viewer page (viewer.html beside this file)
  *      /janus/...           Janus's HTTP API, for the viewer page
  POST   /whep/<feed>         WHEP for a subscriber of that feed (janus_whep.py)
  DELETE /whep/session/<n>    ends that subscription

Run as its own process: `python janus_whip.py --janus URL --host H --port 0`
prints "READY <port>" once it listens.
"""

import argparse
import asyncio
import itertools
import json
import pathlib
import sys
import time

import aiohttp
from aiohttp import web

import janus_whep

ROOM = 1234
HERE = pathlib.Path(__file__).resolve().parent


def write_janus_config(folder, http_port, interface):
    """Janus configuration files in `folder`: HTTP API on `http_port`, the
    VideoRoom plugin with an H.264 room, ICE on `interface` only."""
    libdir = next(pathlib.Path("/usr/lib").glob("*/janus"), pathlib.Path("/usr/lib/janus"))
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    plugins = sorted(p.name for p in (libdir / "plugins").glob("libjanus_*.so"))
    transports = sorted(p.name for p in (libdir / "transports").glob("libjanus_*.so"))
    disabled_plugins = ",".join(p for p in plugins if p != "libjanus_videoroom.so")
    disabled_transports = ",".join(t for t in transports if t != "libjanus_http.so")
    (folder / "janus.jcfg").write_text(f"""
general: {{
    configs_folder = "{folder}"
    plugins_folder = "{libdir / 'plugins'}"
    transports_folder = "{libdir / 'transports'}"
    events_folder = "{libdir / 'events'}"
    loggers_folder = "{libdir / 'loggers'}"
    debug_level = 4
    session_timeout = 0
}}
media: {{
}}
nat: {{
    ice_enforce_list = "{interface}"
}}
plugins: {{
    disable = "{disabled_plugins}"
}}
transports: {{
    disable = "{disabled_transports}"
}}
events: {{
    broadcast = false
}}
""")
    (folder / "janus.transport.http.jcfg").write_text(f"""
general: {{
    json = "plain"
    base_path = "/janus"
    http = true
    port = {http_port}
    https = false
}}
admin: {{
    admin_http = false
}}
""")
    (folder / "janus.plugin.videoroom.jcfg").write_text(f"""
general: {{
}}
room-{ROOM}: {{
    description = "orvane test room"
    publishers = 4
    bitrate = 4000000
    fir_freq = 2
    videocodec = "h264"
    h264_profile = "42e01f"
    record = false
}}
""")
    return folder / "janus.jcfg"


class JanusApi:
    """The few calls of Janus's HTTP API that publishing and viewing need."""

    def __init__(self, base, http):
        self.base = base.rstrip("/")
        self.http = http
        self.transactions = itertools.count(1)

    async def call(self, path, body):
        body = dict(body, transaction=str(next(self.transactions)))
        async with self.http.post(self.base + path, json=body) as response:
            reply = await response.json(content_type=None)
        if reply.get("janus") == "error":
            raise RuntimeError(f"janus: {reply['error']}")
        return reply

    async def session(self):
        return (await self.call("", {"janus": "create"}))["data"]["id"]

    async def attach(self, session):
        reply = await self.call(f"/{session}", {"janus": "attach", "plugin": "janus.plugin.videoroom"})
        return reply["data"]["id"]

    async def event_with_jsep(self, session, timeout=20):
        """Long-polls the session until an event carries an SDP."""
        deadline = asyncio.get_running_loop().time() + timeout
        while asyncio.get_running_loop().time() < deadline:
            async with self.http.get(f"{self.base}/{session}?maxev=5") as response:
                events = await response.json(content_type=None)
            for event in events if isinstance(events, list) else [events]:
                data = event.get("plugindata", {}).get("data", {})
                if data.get("error"):
                    raise RuntimeError(f"videoroom: {data['error']}")
                if "jsep" in event:
                    return event
        raise TimeoutError("janus sent no SDP")

    async def destroy(self, session):
        await self.call(f"/{session}", {"janus": "destroy"})

    async def watch_media(self, session, seen):
        """Long-polls the session for as long as it lives, noting in `seen` the
        wall-clock time of its first "webrtcup" and first video "media" event."""
        while True:
            try:
                async with self.http.get(f"{self.base}/{session}?maxev=5") as response:
                    events = await response.json(content_type=None)
            except (aiohttp.ClientError, asyncio.TimeoutError, ValueError):
                return
            for event in events if isinstance(events, list) else [events]:
                kind = event.get("janus")
                if kind == "webrtcup":
                    seen.setdefault("webrtcup_at", time.time())
                elif kind == "media" and event.get("type") == "video" and event.get("receiving"):
                    seen.setdefault("media_at", time.time())
                elif kind == "error" or (kind == "hangup" and "media_at" in seen):
                    return


async def publish(api, offer):
    session = await api.session()
    handle = await api.attach(session)
    await api.call(f"/{session}/{handle}", {
        "janus": "message",
        "body": {"request": "joinandconfigure", "room": ROOM, "ptype": "publisher", "audio": False, "video": True},
        "jsep": {"type": "offer", "sdp": offer},
    })
    event = await api.event_with_jsep(session)
    feed = event["plugindata"]["data"]["id"]
    return session, feed, event["jsep"]["sdp"]


def make_app(janus_url):
    state = {"requests": [], "publishers": {}, "media": {}}
    app = web.Application()

    async def start(app):
        app["http"] = aiohttp.ClientSession()
        app["api"] = JanusApi(janus_url, app["http"])
        app["watchers"] = set()

    async def stop(app):
        for watcher in list(app["watchers"]):
            watcher.cancel()
        await app["http"].close()

    app.on_startup.append(start)
    app.on_cleanup.append(stop)

    def record(request):
        state["requests"].append({"method": request.method, "path": request.path, "headers": dict(request.headers)})

    async def post_whip(request):
        record(request)
        offer = await request.text()
        try:
            session, feed, answer = await publish(app["api"], offer)
        except (RuntimeError, TimeoutError, aiohttp.ClientError) as exc:
            return web.Response(status=502, text=str(exc))
        state["publishers"][str(session)] = feed
        state["media"][str(session)] = seen = {"posted_at": time.time()}
        watcher = asyncio.create_task(app["api"].watch_media(session, seen))
        app["watchers"].add(watcher)
        watcher.add_done_callback(app["watchers"].discard)
        return web.Response(status=201, text=answer, content_type="application/sdp",
                            headers={"Location": f"/whip/{session}"})

    async def delete_whip(request):
        record(request)
        session = request.match_info["session"]
        if state["publishers"].pop(session, None) is None:
            return web.Response(status=404)
        try:
            await app["api"].destroy(session)
        except (RuntimeError, aiohttp.ClientError) as exc:
            return web.Response(status=502, text=str(exc))
        return web.Response(status=200)

    async def get_state(request):
        return web.json_response(state)

    async def get_viewer(request):
        return web.Response(text=(HERE / "viewer.html").read_text(), content_type="text/html")

    async def proxy_janus(request):
        # The viewer page talks to Janus through here: same origin, no CORS.
        target = janus_url.rstrip("/") + request.match_info["tail"] + (f"?{request.query_string}" if request.query_string else "")
        async with app["http"].request(request.method, target, data=await request.read()) as response:
            return web.Response(status=response.status, body=await response.read(),
                                content_type="application/json")

    app.router.add_post("/whip", post_whip)
    app.router.add_delete("/whip/{session}", delete_whip)
    janus_whep.add_whep_routes(app, state, record, ROOM)
    app.router.add_get("/state", get_state)
    app.router.add_get("/", get_viewer)
    app.router.add_route("*", "/janus{tail:.*}", proxy_janus)
    return app


async def serve(janus_url, host, port):
    runner = web.AppRunner(make_app(janus_url))
    await runner.setup()
    site = web.TCPSite(runner, host, port)
    await site.start()
    print(f"READY {site._server.sockets[0].getsockname()[1]}", flush=True)
    await asyncio.Event().wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--janus", required=True, help="Janus HTTP API base, e.g. http://10.77.0.2:8088/janus")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    try:
        asyncio.run(serve(args.janus, args.host, args.port))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
