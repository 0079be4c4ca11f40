"""WHEP in front of Janus, for the tests: routes that the WHIP front
(janus_whip.py) serves too.

Janus 1.1's VideoRoom makes the offer to its subscribers itself and takes no
offer from them, while a WHEP client offers. So this front subscribes to the
feed through Janus's HTTP API with aiortc (Janus offers, aiortc answers) and
answers the WHEP client's offer with a second aiortc peer that sends what the
first receives (aiortc decodes and encodes it again, H.264 forced by codec
preference):

  POST   /whep/<feed>          201 with the answer and a Location
  DELETE /whep/session/<n>     closes both peers and the Janus session
"""

import asyncio

import aiohttp
from aiohttp import web
from aiortc import RTCPeerConnection, RTCRtpSender, RTCSessionDescription
from aiortc.contrib.media import MediaRelay


async def subscribe(api, room, feed):
    """An aiortc peer subscribed to `feed` through Janus, its Janus session and its video track."""
    peer = RTCPeerConnection()
    track = asyncio.get_running_loop().create_future()
    peer.on("track", lambda t: track.done() or t.kind != "video" or track.set_result(t))
    session = await api.session()
    try:
        handle = await api.attach(session)
        await api.call(f"/{session}/{handle}", {"janus": "message", "body": {
            "request": "join", "room": room, "ptype": "subscriber", "streams": [{"feed": feed}]}})
        offer = await api.event_with_jsep(session)
        await peer.setRemoteDescription(RTCSessionDescription(sdp=offer["jsep"]["sdp"], type="offer"))
        await peer.setLocalDescription(await peer.createAnswer())
        await api.call(f"/{session}/{handle}", {"janus": "message", "body": {"request": "start"},
                                                "jsep": {"type": "answer", "sdp": peer.localDescription.sdp}})
        return peer, session, await asyncio.wait_for(track, 20)
    except BaseException:
        await peer.close()
        await api.destroy(session)
        raise


def add_whep_routes(app, state, record, room):
    """POST /whep/<feed> and DELETE /whep/session/<n> on the front's `app`;
    `record(request)` notes each request in `state`."""
    relay = MediaRelay()
    sessions = {}

    async def post_whep(request):
        record(request)
        offer = await request.text()
        try:
            upstream, janus_session, track = await subscribe(app["api"], room, int(request.match_info["feed"]))
        except (RuntimeError, TimeoutError, asyncio.TimeoutError, aiohttp.ClientError) as exc:
            return web.Response(status=502, text=str(exc))
        downstream = RTCPeerConnection()
        await downstream.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
        downstream.addTrack(relay.subscribe(track))
        h264 = [c for c in RTCRtpSender.getCapabilities("video").codecs if c.mimeType == "video/H264"]
        for transceiver in downstream.getTransceivers():
            if transceiver.kind == "video":
                transceiver.setCodecPreferences(h264)
        await downstream.setLocalDescription(await downstream.createAnswer())
        location = f"/whep/session/{len(state['requests'])}"
        sessions[location] = (downstream, upstream, janus_session)
        return web.Response(status=201, text=downstream.localDescription.sdp, content_type="application/sdp",
                            headers={"Location": location})

    async def delete_whep(request):
        record(request)
        held = sessions.pop(request.path, None)
        if held is None:
            return web.Response(status=404)
        downstream, upstream, janus_session = held
        await downstream.close()
        await upstream.close()
        try:
            await app["api"].destroy(janus_session)
        except (RuntimeError, aiohttp.ClientError) as exc:
            return web.Response(status=502, text=str(exc))
        return web.Response(status=200)

    app.router.add_post("/whep/{feed}", post_whep)
    app.router.add_delete("/whep/session/{n}", delete_whep)
