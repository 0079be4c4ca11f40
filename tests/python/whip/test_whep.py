"""Subscribing with Src.whep: against our aiortc WHEP endpoint (tests/peers/
whep_endpoint.py, inside the private network namespace), and against plain
HTTP peers on 127.0.0.1 for what a refused subscription tells the program."""

import json
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import orvane_video as ov
from conftest import IN_NAMESPACE, NAMESPACE_REASON
from endpoint_process import WhepEndpoint

TOKEN = "s3cr3t-t0ken"


@pytest.fixture
def whep_endpoint_factory():
    if not IN_NAMESPACE:
        pytest.skip(NAMESPACE_REASON)
    started = []

    def make(token=None, abs_capture_time=False):
        started.append(WhepEndpoint(token=token, abs_capture_time=abs_capture_time))
        return started[-1]

    yield make
    for endpoint in started:
        endpoint.kill()


def frame_number(pixels):
    """The number that the endpoint's picture shows (tests/peers/whep_endpoint.py:
    two flat grey halves, 16 k + 8 for digits k of base 16), or None when a
    half is not one of those levels after lossy coding."""
    digits = []
    for half in (pixels[:, 8:152], pixels[:, 168:312]):
        mean = float(half.mean())
        digit = round((mean - 8) / 16)
        if not 0 <= digit <= 15 or abs(mean - (16 * digit + 8)) > 4 or half.max() - half.min() > 24:
            return None
        digits.append(digit)
    return digits[0] + 16 * digits[1]


def open_error(url, token=None):
    stream = ov.Stream(ov.Src.whep(url, token=token), ov.Sink.fake())
    try:
        with pytest.raises(RuntimeError) as raised:
            stream.open()
    finally:
        stream.close()
    return str(raised.value)


def test_printed_form_names_the_url_only(plain_http, engine_log):
    server = plain_http(401, b"denied")
    url = f"http://127.0.0.1:{server.port}/whep"
    open_error(url, token=TOKEN)
    starts = engine_log.messages("orvane_video.stream", "[orvane-video] src=")
    assert starts and starts[0].startswith(f'[orvane-video] src=Whep {{ url: "{url}" }}')


@pytest.mark.parametrize("token", [None, TOKEN], ids=["without-token", "with-token"])
@pytest.mark.parametrize(
    "status, body, text",
    [
        (401, b"denied", "WHEP server rejected offer: 401 Unauthorized \u2014 denied"),
        (404, b"", "WHEP server rejected offer: 404 Not Found \u2014 "),
        (201, b"<html></html>", "WHEP server answer is not SDP"),
    ],
    ids=["401", "404", "2xx-not-sdp"],
)
def test_refused_subscriptions(plain_http, engine_log, token, status, body, text):
    server = plain_http(status, body)
    error = open_error(f"http://127.0.0.1:{server.port}/whep", token=token)
    assert error == "WHEP negotiation failed: " + text
    assert len(server.requests) == 1
    method, path, headers = server.requests[0]
    assert (method, path) == ("POST", "/whep")
    assert headers["Content-Type"] == "application/sdp"
    if token is None:
        assert "Authorization" not in headers
    else:
        assert headers["Authorization"] == "Bearer " + TOKEN
    # the token goes to the server and nowhere else
    assert not [m for m in engine_log.messages() if TOKEN in m]


def test_frames_refuses_a_whep_source(free_port):
    with pytest.raises(RuntimeError) as raised:
        with ov.frames(ov.Src.whep(f"http://127.0.0.1:{free_port}/whep")) as reader:
            next(reader)
    assert str(raised.value) == (
        "configuration error: frames() cannot subscribe to a WHEP endpoint: "
        "use Stream(Src.whep(...), Sink.app()) and recv_frame()"
    )


def test_unreachable_endpoint(free_port):
    url = f"http://127.0.0.1:{free_port}/whep"
    assert open_error(url) == f"WHEP negotiation failed: error sending request for url ({url})"


@pytest.mark.parametrize("token", [None, TOKEN], ids=["without-token", "with-token"])
def test_frames_from_the_endpoint_are_decoded(whep_endpoint_factory, engine_log, token):
    endpoint = whep_endpoint_factory(token)
    stream = ov.Stream(ov.Src.whep(endpoint.url, token=token), ov.Sink.app())
    frames = []
    try:
        stream.open()  # returns once the peer connection is up
        assert engine_log.messages("orvane_video.whip", "[WHEP] Connected") == ["[WHEP] Connected"]
        while len(frames) < 30:
            frame = stream.recv_frame(timeout_ms=10000)
            assert frame is not None, f"no frame after {len(frames)}"
            frames.append((frame.width, frame.height, frame.format, frame.timestamp_ns, np.asarray(frame).copy()))
    finally:
        stream.close()

    assert {(w, h, f) for w, h, f, _, _ in frames} == {(320, 240, "RGB")}
    assert all(t is not None for _, _, _, t, _ in frames)
    # every frame shows a picture the endpoint sent, in order
    numbers = [frame_number(pixels) for _, _, _, _, pixels in frames]
    assert all(n is not None for n in numbers)
    assert all((b - a) % 256 >= 1 for a, b in zip(numbers, numbers[1:])), numbers

    state = endpoint.state()
    # close() deletes the session at the Location of the 201, with the same token
    assert [(r["method"], r["path"]) for r in state["requests"]] == [("POST", "/whep"), ("DELETE", "/whep/session/1")]
    post, delete = state["requests"]
    assert post["headers"]["Content-Type"] == "application/sdp"
    for headers in (post["headers"], delete["headers"]):
        if token is None:
            assert "Authorization" not in headers
        else:
            assert headers["Authorization"] == "Bearer " + token
    assert state["peers"] == 0, "the endpoint still holds the deleted session's peer"
    assert not [m for m in engine_log.messages() if TOKEN in m]


def test_wrong_token_is_refused_by_the_endpoint(whep_endpoint_factory):
    endpoint = whep_endpoint_factory("right-token")
    error = open_error(endpoint.url, token="wrong-token")
    assert error == "WHEP negotiation failed: WHEP server rejected offer: 401 Unauthorized \u2014 denied"
    assert [(r["method"], r["path"]) for r in endpoint.state()["requests"]] == [("POST", "/whep")]


def test_command_line_takes_a_whep_source(plain_http):
    cli = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, os.pardir, "src", "cli", "orvane_video_cli.py")
    server = plain_http(401, b"denied")
    proc = subprocess.run(
        [sys.executable, cli, f"whep+http://127.0.0.1:{server.port}/whep", "--whep-token", TOKEN, "--fake"],
        capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL,
    )
    assert proc.returncode == 1
    assert "WHEP negotiation failed: WHEP server rejected offer: 401 Unauthorized \u2014 denied" in proc.stderr
    method, path, headers = server.requests[0]
    assert (method, path, headers["Authorization"]) == ("POST", "/whep", "Bearer " + TOKEN)


LOSS = re.compile(r"WHEP (connection lost|ICE lost|disconnected)")


def test_a_vanished_endpoint_ends_the_stream_without_a_policy(whep_endpoint_factory):
    endpoint = whep_endpoint_factory()
    stream = ov.Stream(ov.Src.whep(endpoint.url), ov.Sink.app())
    try:
        stream.open()
        assert stream.recv_frame(timeout_ms=10000) is not None
        endpoint.kill()
        with pytest.raises(RuntimeError) as raised:
            stream.run(120)
    finally:
        stream.close()
    text = str(raised.value)
    assert text.startswith("pipeline error: [webrtcbin_src] WHEP "), text
    assert LOSS.search(text), text


@pytest.mark.slow
def test_with_a_policy_the_source_subscribes_again(whep_endpoint_factory, engine_log):
    endpoint = whep_endpoint_factory()
    options = ov.StreamOptions(reconnect=ov.ReconnectOptions(retry_delay_s=0.5))
    stream = ov.Stream(ov.Src.whep(endpoint.url), ov.Sink.app(), options)
    try:
        stream.open()
        assert stream.recv_frame(timeout_ms=10000) is not None
        endpoint.restart()  # the old peer is gone; a fresh one listens on the same URL
        assert engine_log.wait_for("[stream] reconnected", timeout=120, logger="orvane_video.stream")
        assert [w for w in engine_log.messages("orvane_video.whip", "[WHEP]") if w.endswith(", reconnecting")]
        # the new endpoint serves the new subscription, and its frames arrive
        assert ("POST", "/whep") in [(r["method"], r["path"]) for r in endpoint.state()["requests"]]
        assert endpoint.state()["peers"] == 1
        frame = None
        for _ in range(30):  # frames already in flight may come first
            frame = stream.recv_frame(timeout_ms=10000)
            assert frame is not None
        assert (frame.width, frame.height) == (320, 240)
    finally:
        stream.close()


def test_capture_times_from_the_abs_capture_time_extension(whep_endpoint_factory):
    endpoint = whep_endpoint_factory(abs_capture_time=True)
    stream = ov.Stream(ov.Src.whep(endpoint.url), ov.Sink.app())
    received = []
    try:
        stream.open()
        while len(received) < 60:
            frame = stream.recv_frame(timeout_ms=10000)
            assert frame is not None, f"no frame after {len(received)}"
            received.append((frame_number(np.asarray(frame)), frame.timestamp_ns))
    finally:
        stream.close()
    captures = endpoint.state()["captures"]
    # each frame, identified by its picture, carries the time the endpoint captured it, to the nanosecond
    assert all(number is not None for number, _ in received)
    assert [(n, t) for n, t in received if captures.get(str(n)) != t] == []


@pytest.mark.skipif(shutil.which("ffprobe") is None, reason="ffprobe checks the recording")
def test_received_h264_is_recorded_without_decoding(whep_endpoint_factory, tmp_path, engine_log):
    endpoint = whep_endpoint_factory()
    path = tmp_path / "whep.mp4"
    stream = ov.Stream(ov.Src.whep(endpoint.url), ov.Sink.file(str(path)))
    try:
        stream.open()
        stream.run(3)
    finally:
        stream.close()
    probed = json.loads(subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
         "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of", "json", str(path)],
        capture_output=True, text=True, timeout=60, check=True).stdout)["streams"][0]
    assert (probed["codec_name"], probed["width"], probed["height"]) == ("h264", 320, 240)
    assert int(probed["nb_read_frames"]) > 0
    # the sender's H.264 went to the file as it came: nothing was encoded here
    assert not engine_log.messages(prefix="[codec]")
