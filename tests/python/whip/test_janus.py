"""Publishing to a real media server (Janus's VideoRoom behind our WHIP front),
watched through Janus by a real browser."""

import asyncio
import io
import os
import pathlib

import pytest

import orvane_video as ov
import browser
from endpoint_process import wait_until
from janus_peer import Janus, janus_available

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
    pixels = decode_png(png)
    # The page draws the video at 640x360 in its top left corner. The colour
    # bars of the test pattern, left to right, between the burnt-in time and
    # the lower blocks: white, yellow, cyan, green, magenta, red, blue.
    bars = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255), (255, 0, 0), (0, 0, 255)]
    for index, expected in enumerate(bars):
        x = int((index + 0.5) * 640 / 7)
        seen = pixels[150, x]
        assert all(abs(int(c) - e) <= 40 for c, e in zip(seen, expected)), (index, tuple(seen), expected)
