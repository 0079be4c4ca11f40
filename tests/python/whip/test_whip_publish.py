"""Publishing to a live WHIP endpoint (aiortc) that decodes what it receives."""

import contextlib
import re
import socket
import subprocess
import time

import pytest

import orvane_video as ov
from endpoint_process import wait_until


STUN_MAGIC_COOKIE = bytes.fromhex("2112a442")


def whip_requests(endpoint):
    return [(r["method"], r["path"]) for r in endpoint.state()["requests"]]


@pytest.mark.parametrize("token", [None, "TOKEN"], ids=["without-token", "with-token"])
def test_test_pattern_is_decoded_by_the_endpoint(endpoint, engine_log, token):
    stream = ov.Stream(ov.Src.test(), ov.Sink.whip(endpoint.url, token=token))
    try:
        stream.open()  # returns once the peer connection is up
        assert engine_log.messages("orvane_video.whip", "[WHIP] Connected") == ["[WHIP] Connected"]
        assert endpoint.wait_frames(30), "the endpoint decoded no frames"
    finally:
        stream.close()

    state = endpoint.state()
    # close() deletes the session at the Location of the 201, with the same token
    assert [(r["method"], r["path"]) for r in state["requests"]] == [("POST", "/whip"), ("DELETE", "/whip/session/1")]
    post, delete = state["requests"]
    assert post["headers"]["Content-Type"] == "application/sdp"
    for headers in (post["headers"], delete["headers"]):
        if token is None:
            assert "Authorization" not in headers
        else:
            assert headers["Authorization"] == "Bearer TOKEN"
    assert state["peers"] == 0, "the endpoint still holds the deleted session's peer"

    # the statistics loop notices the closed pipeline by itself
    ended = engine_log.wait_for("[WHIP stats] pipeline", timeout=5, logger="orvane_video.stream")
    assert ended
    # close() wakes the loop at once, so it may see the pipeline on its way down.
    assert ended[0].getMessage() in (
        "[WHIP stats] pipeline state Ready, exiting",
        "[WHIP stats] pipeline state Null, exiting",
        "[WHIP stats] pipeline dropped, exiting",
    )
    # nothing more after the DELETE
    time.sleep(0.5)
    assert len(whip_requests(endpoint)) == 2


H264_RTPMAP = re.compile(r"^a=rtpmap:(\d+) H264/90000\s*$", re.M)


def test_offer_names_the_h264_profile_the_encoder_chose(endpoint):
    # The offer waits for the payloader's first caps to learn the profile;
    # without it a peer may take the stream for one it cannot decode.
    stream = ov.Stream(ov.Src.test(), ov.Sink.whip(endpoint.url))
    try:
        stream.open()
    finally:
        stream.close()
    offer = endpoint.state()["requests"][0]["body"]
    payload_types = H264_RTPMAP.findall(offer)
    assert payload_types, offer
    for payload_type in payload_types:
        fmtp = re.search(rf"^a=fmtp:{payload_type} (.*?)\s*$", offer, re.M)
        assert fmtp, offer
        parameters = dict(item.split("=", 1) for item in fmtp.group(1).split(";"))
        assert re.fullmatch(r"[0-9a-fA-F]{6}", parameters.get("profile-level-id", "")), fmtp.group(0)
        assert parameters.get("packetization-mode") == "1", fmtp.group(0)


DISTRIBUTION_PYTHON = "/usr/bin/python3"


def distribution_aiortc():
    """The distribution's Python when it has its aiortc package (python3-aiortc), else None."""
    try:
        found = subprocess.run([DISTRIBUTION_PYTHON, "-c", "import aiortc, aiohttp"], capture_output=True, timeout=30)
    except OSError:
        return None
    return DISTRIBUTION_PYTHON if found.returncode == 0 else None


def test_the_distributions_aiortc_decodes_the_test_pattern(endpoint_factory):
    python = distribution_aiortc()
    if python is None:
        pytest.skip("the distribution's aiortc is not installed (Debian package python3-aiortc)")
    endpoint = endpoint_factory(python=python)
    stream = ov.Stream(ov.Src.test(), ov.Sink.whip(endpoint.url))
    try:
        stream.open()
        assert endpoint.wait_frames(30), "the endpoint decoded no frames"
    finally:
        stream.close()


def test_frames_pushed_by_the_program_are_decoded(endpoint):
    width, height = 320, 240
    stream = ov.Stream(ov.Src.app(width, height), ov.Sink.whip(endpoint.url))
    try:
        stream.open()
        for i in range(90):
            shade = (i * 3) % 256
            stream.send_frame(bytes([shade, 255 - shade, 128]) * (width * height))
            time.sleep(1 / 30)
        assert endpoint.wait_frames(20, timeout=10), "the endpoint decoded too few pushed frames"
    finally:
        stream.close()
    assert whip_requests(endpoint) == [("POST", "/whip"), ("DELETE", "/whip/session/1")]


def test_each_open_negotiates_once(endpoint):
    stream = ov.Stream(ov.Src.test(), ov.Sink.whip(endpoint.url))
    for _ in range(2):
        stream.open()
        stream.close()
    assert whip_requests(endpoint) == [
        ("POST", "/whip"), ("DELETE", "/whip/session/1"), ("POST", "/whip"), ("DELETE", "/whip/session/3")
    ]


@contextlib.contextmanager
def silent_stun_server():
    """A UDP listener on the endpoint's side that never answers: (socket, port)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as stun:
        stun.bind(("10.77.0.2", 0))
        stun.settimeout(0.2)
        yield stun, stun.getsockname()[1]


def binding_requests(stun):
    """The STUN binding requests that reached `stun` since the last call."""
    requests = []
    with contextlib.suppress(socket.timeout):
        while True:
            requests.append(stun.recv(2048))
    return [r for r in requests if r[:2] == b"\x00\x01" and r[4:8] == STUN_MAGIC_COOKIE]


def publish_briefly(stream, endpoint):
    try:
        stream.open()
        assert endpoint.wait_frames(10)
    finally:
        stream.close()


def test_stun_server_is_asked_during_gathering(endpoint):
    # A STUN server that never answers: gathering asks it, gives up on it, and
    # publishing goes on with the host candidates.
    with silent_stun_server() as (stun, port):
        publish_briefly(ov.Stream(ov.Src.test(), ov.Sink.whip(endpoint.url, stun_server=f"stun://10.77.0.2:{port}")),
                        endpoint)
        assert binding_requests(stun), "the STUN server was never asked"


def test_stats_show_the_link_of_each_whip_sink(endpoint):
    stream = ov.Stream(ov.Src.test(), [ov.Sink.fake(), ov.Sink.whip(endpoint.url)])
    try:
        stream.open()
        assert endpoint.wait_frames(10), "the endpoint decoded no frames"
        # The receiver's reports and congestion control come within seconds.
        def link_reported():
            links = stream.stats()["whip"]
            return links[0] if links and links[0]["rtt_ms"] is not None else None

        link = wait_until(link_reported, timeout=15)
        assert link, stream.stats()
        assert link["sink"] == 1
        assert link["connection"] == "connected"
        assert link["rtt_ms"] >= 0 and 0 <= link["loss_fraction"] <= 1
        assert link["target_kbps"] > 0
        assert stream.stats()["bitrate_kbps"] > 0
    finally:
        stream.close()
    closed = stream.stats()  # the last counters are kept; the links are gone with the pipeline
    assert closed["state"] == "closed" and closed["whip"] == [], closed


def test_capture_times_reach_the_receiver_in_the_abs_capture_time_extension(endpoint):
    # Capture times half a second in the past: a time taken when the packet
    # leaves could never pass for one of them.
    width, height = 320, 240
    stream = ov.Stream(ov.Src.app(width, height, auto_timestamp=False), ov.Sink.whip(endpoint.url))
    pushed = []
    try:
        stream.open()
        for i in range(60):
            pushed.append(time.time_ns() - 500_000_000)
            stream.send_frame(bytes([i * 4 % 256, 128, 255 - i * 4 % 256]) * (width * height), timestamp_ns=pushed[-1])
            time.sleep(1 / 30)
        assert endpoint.wait_frames(20, timeout=10)
        received = sorted(endpoint.state()["capture_times"].values())
    finally:
        stream.close()
    assert len(received) >= 20, "too few frames carried the extension"
    for capture_ns in received:
        nearest = min(pushed, key=lambda value: abs(value - capture_ns))
        assert abs(nearest - capture_ns) < 1_000_000, f"{capture_ns} is no pushed capture time (nearest {nearest})"


def test_ice_servers_of_the_answer_serve_the_next_negotiation(endpoint):
    # The answer names a STUN server (a listener that never answers) in a Link
    # header. Gathering for the first session is over before the answer comes;
    # the next session with the endpoint asks that server.
    with silent_stun_server() as (stun, port):
        endpoint.control(links=[f'<stun:10.77.0.2:{port}>; rel="ice-server"'])
        stream = ov.Stream(ov.Src.test(), ov.Sink.whip(endpoint.url))
        rounds = []
        for _ in range(2):
            publish_briefly(stream, endpoint)
            rounds.append(binding_requests(stun))
    assert rounds[0] == [], "the first gathering asked a server it could not know yet"
    assert rounds[1], "the second gathering did not ask the STUN server of the Link header"
