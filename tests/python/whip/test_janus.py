"""Publishing to a real media server (Janus's VideoRoom behind our WHIP front),
watched through Janus by a real browser."""

import asyncio
import io
import os
import pathlib

import numpy as np
import pytest

import orvane_video as ov
import browser
from endpoint_process import wait_until
from janus_peer import Janus, janus_available, watch_with_aiortc

ARTIFACTS = pathlib.Path(__file__).resolve().parents[3] / "build" / "test-artifacts"
VIDEO_PLAYS = ("(() => { const v = document.getElementById('video');"
               " return v.videoWidth > 0 && v.currentTime > 1; })()")


@pytest.fixture
def janus(tmp_path):
    if os.environ.get("OV_NETNS") != "1":
        pytest.skip("WebRTC needs the private network namespace of scripts/isolated.sh (run as root)")
    if not janus_available():
        pytest.skip("Janus is not installed (Debian package janus)")
    server = Janus(tmp_path / "janus")
    yield server
    server.stop()


def publish(janus):
    stream = ov.Stream(ov.Src.test(), ov.Sink.whip(janus.whip_url), ov.StreamOptions(resolution="640x360", fps=30))
    stream.open()
    feed = wait_until(lambda: next(iter(janus.state()["publishers"].values()), None), 10)
    assert feed, "Janus has no publisher"
    return stream, feed


def decode_png(png):
    import av  # comes with aiortc

    with av.open(io.BytesIO(png), format="png_pipe") as container:
        return next(container.decode(video=0)).to_ndarray(format="rgb24")


# The colour bars of the test pattern, left to right, between the burnt-in
# time and the lower blocks: white, yellow, cyan, green, magenta, red, blue.
BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (255, 0, 0), (0, 0, 255)]


def assert_colour_bars(pixels, width=640, row=150):
    for index, expected in enumerate(BARS):
        x = int((index + 0.5) * width / 7)
        seen = pixels[row, x]
        assert all(abs(int(c) - e) <= 40 for c, e in zip(seen, expected)), (index, tuple(seen), expected)


def test_aiortc_decodes_our_stream_through_janus(janus):
    """A second WebRTC stack subscribes through the media server and decodes
    what we publish. (Janus 1.1 does not relay the absolute capture time
    extension to its viewers, so capture times cannot be compared through it.)"""
    stream, feed = publish(janus)
    try:
        frames = asyncio.run(watch_with_aiortc(janus.api, feed, count=30, timeout=30))
    finally:
        stream.close()
    assert len(frames) == 30, f"the viewer decoded {len(frames)} frames"
    assert frames[-1].shape == (360, 640, 3)
    assert_colour_bars(frames[-1])


def test_a_browser_shows_our_test_pattern_through_janus(janus):
    if browser.CHROMIUM is None:
        pytest.skip("Chromium is not installed (Debian package chromium)")
    stream, feed = publish(janus)
    try:
        png, title = asyncio.run(browser.screenshot_when(f"{janus.front_url}/?feed={feed}", VIDEO_PLAYS, timeout=40,
                                                         width=800, height=600))
    finally:
        stream.close()
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    (ARTIFACTS / "janus-browser.png").write_bytes(png)
    assert title == "subscribed"
    assert_colour_bars(decode_png(png))  # the page draws the video at 640x360 in its top left corner


def test_our_whep_source_shows_our_test_pattern_through_janus(janus):
    """Our WHIP sink publishes into the VideoRoom; our WHEP source subscribes
    through the WHEP front (janus_whep.py, which relays with aiortc because
    Janus 1.1 takes no offer from subscribers) and receives the test pattern."""
    stream, feed = publish(janus)
    url = f"{janus.front_url}/whep/{feed}"
    subscriber = ov.Stream(ov.Src.whep(url), ov.Sink.app())
    try:
        subscriber.open()
        frames = []
        while len(frames) < 30:
            frame = subscriber.recv_frame(timeout_ms=10000)
            assert frame is not None, f"no frame after {len(frames)}"
            frames.append(frame)
        last = np.asarray(frames[-1]).copy()
    finally:
        subscriber.close()
        stream.close()
    assert (frames[-1].width, frames[-1].height) == (640, 360)
    assert all(frame.timestamp_ns is not None for frame in frames)
    assert_colour_bars(last)
    requests = [(r["method"], r["path"]) for r in janus.state()["requests"]]
    assert ("POST", f"/whep/{feed}") in requests
    assert any(method == "DELETE" and path.startswith("/whep/session/") for method, path in requests)
