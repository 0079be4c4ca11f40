"""A WHIP peer that vanishes: the loss report, and what each policy makes of it.

A receiving peer sends RTCP about once a second for as long as it lives, so a
peer killed mid-stream is reported within 5 seconds of its death (the engine
log's own timestamps measure it), long before libnice would give up on it.
A peer that is alive but receives only a still, cheap picture is never
reported.
"""

import re
import time

import pytest

import orvane_video as ov

LOSS = re.compile(r"WHIP (connection lost|ICE lost|disconnected)")
LOSS_WAIT_S = 120
LOSS_BUDGET_S = 5.0


def loss_warnings(engine_log):
    return [r for r in engine_log.records("orvane_video.whip") if r.getMessage().endswith(", reconnecting")]


def quick_retries():
    return ov.StreamOptions(reconnect=ov.ReconnectOptions(retry_delay_s=0.5))


def assert_reported_in_time(engine_log, killed_at):
    warnings = loss_warnings(engine_log)
    assert len(warnings) == 1, [w.getMessage() for w in warnings]
    delay = warnings[0].created - killed_at
    assert 0 < delay <= LOSS_BUDGET_S, f"loss reported {delay:.1f}s after the peer died: {warnings[0].getMessage()}"


def methods(endpoint):
    return [r["method"] for r in endpoint.state()["requests"]]


@pytest.mark.slow
def test_without_a_policy_the_stream_ends_with_the_loss(endpoint, engine_log):
    stream = ov.Stream(ov.Src.test(), ov.Sink.whip(endpoint.url))
    stream.open()
    assert endpoint.wait_frames(10)
    killed_at = time.time()
    endpoint.kill()
    with pytest.raises(RuntimeError) as raised:
        stream.run(LOSS_WAIT_S)
    text = str(raised.value)
    assert text.startswith("pipeline error: [webrtcbin_0] WHIP ")
    assert LOSS.search(text), text
    assert text.endswith("\n  debug: none")
    assert_reported_in_time(engine_log, killed_at)


@pytest.mark.slow
def test_one_sink_with_a_policy_rebuilds_the_pipeline_and_publishes_again(endpoint, engine_log):
    stream = ov.Stream(ov.Src.test(), ov.Sink.whip(endpoint.url), quick_retries())
    try:
        stream.open()
        assert endpoint.wait_frames(10)
        killed_at = time.time()
        endpoint.restart()  # the old peer is gone; a fresh one listens on the same URL
        assert engine_log.wait_for("[stream] reconnected", timeout=LOSS_WAIT_S, logger="orvane_video.stream")
        assert endpoint.wait_frames(10), "the rebuilt pipeline published nothing"
        # the statistics loop of the replaced pipeline has ended by itself
        assert engine_log.wait_for("[WHIP stats] pipeline", timeout=5, logger="orvane_video.stream")
    finally:
        stream.close()
    assert_reported_in_time(engine_log, killed_at)
    # the old session is deleted before the new offer, the new one at close
    requests = endpoint.state()["requests"]
    assert [(r["method"], r["path"]) for r in requests] == [
        ("DELETE", "/whip/session/1"), ("POST", "/whip"), ("DELETE", "/whip/session/2")
    ]
    assert engine_log.messages("orvane_video.stream", "[stream] branch") == []


@pytest.mark.slow
def test_two_sinks_rebuild_only_the_lost_branch(endpoint_factory, engine_log):
    steady, lost = endpoint_factory(), endpoint_factory()
    sinks = [ov.Sink.whip(steady.url, token="STEADY"), ov.Sink.whip(lost.url, token="LOST")]
    stream = ov.Stream(ov.Src.test(), sinks, quick_retries())
    try:
        stream.open()
        assert steady.wait_frames(10) and lost.wait_frames(10)
        killed_at = time.time()
        lost.restart()

        removed = engine_log.wait_for("[stream] branch 1 error, removing: ", timeout=LOSS_WAIT_S)
        assert removed, "the lost branch was never removed"
        assert LOSS.search(removed[0].getMessage())
        frames_at_loss = steady.frames()
        assert engine_log.wait_for("[stream] branch 1: reconnected", timeout=30)
        assert lost.wait_frames(10), "the rebuilt branch published nothing"
        # the other sink kept publishing through the loss and the rebuild
        assert steady.wait_frames(frames_at_loss + 30, timeout=10)
    finally:
        stream.close()

    assert_reported_in_time(engine_log, killed_at)
    assert methods(steady) == ["POST", "DELETE"]
    # the lost branch's session is deleted, with its token, before the rebuilt branch posts
    requests = lost.state()["requests"]
    assert [r["method"] for r in requests] == ["DELETE", "POST", "DELETE"]
    assert {r["headers"].get("Authorization") for r in requests} == {"Bearer LOST"}
    assert engine_log.messages("orvane_video.stream", "[stream] reconnect") == []
    assert engine_log.messages("orvane_video.stream", "[stream] branch 0") == []


@pytest.mark.slow
def test_an_alive_peer_of_a_still_cheap_picture_is_never_reported(endpoint, engine_log):
    width, height = 320, 240
    still = bytes([40, 90, 160]) * (width * height)
    options = ov.StreamOptions(bitrate=300, reconnect=ov.ReconnectOptions(retry_delay_s=0.5))
    stream = ov.Stream(ov.Src.app(width, height), ov.Sink.whip(endpoint.url), options)
    try:
        stream.open()
        until = time.monotonic() + 60
        while time.monotonic() < until:
            stream.send_frame(still)
            time.sleep(1 / 10)
        assert endpoint.frames() > 300, "the endpoint decoded too few frames"
    finally:
        stream.close()
    assert loss_warnings(engine_log) == []
    assert engine_log.messages("orvane_video.stream", "[stream] reconnect") == []
