"""Stream.stats(): the state of a stream and what it has moved, as a program
watching it (a status line, a health check) reads them."""

import subprocess
import time

import pytest

import orvane_video as ov
from engine_support import collect_frames, ffprobe_video, wait_until


def test_counters_move_as_frames_flow(udp_receiver, streams):
    sock = udp_receiver()
    stream = streams(ov.Stream(ov.Src.test(), [ov.Sink.app(), ov.Sink.udp_rtp("127.0.0.1", sock.getsockname()[1])],
                               ov.StreamOptions(bitrate=1500)))
    assert stream.stats() == {"state": "closed"}
    stream.open()
    first = stream.stats()
    assert wait_until(lambda: stream.stats()["frames"]["encoded"] > 10, timeout=20)
    later = stream.stats()
    assert later["state"] == "playing"
    assert later["uptime_s"] > first["uptime_s"] >= 0
    assert later["frames"]["source"] > first["frames"]["source"]
    assert all(count > 0 for count in later["frames"]["sinks"]) and len(later["frames"]["sinks"]) == 2
    assert later["encoded_bytes"] > 0
    assert later["bitrate_kbps"] == 1500
    assert later["reconnections"] == 0
    assert set(later["drops"]) == {"live_queues", "app_sink"}
    assert all(count >= 0 for count in later["drops"].values())
    stream.close()
    assert stream.stats()["state"] == "closed"  # with the last counters kept (test_closed_stream_keeps_its_last_counters)


def test_state_tells_ended_from_failed(media, garbage_copy, streams):
    ended = streams(ov.Stream(ov.Src.file(str(media["clip"])), ov.Sink.fake()))
    failed = streams(ov.Stream(ov.Src.file(str(garbage_copy)), ov.Sink.fake()))
    ended.open()
    failed.open()
    assert wait_until(lambda: ended.stats()["state"] == "ended", timeout=30), ended.stats()
    assert wait_until(lambda: failed.stats()["state"] == "failed", timeout=30), failed.stats()
    assert ended.stats()["frames"]["sinks"][0] > 0


def test_a_reconnection_shows(rtsp_server, streams):
    options = ov.StreamOptions(reconnect=ov.ReconnectOptions(retry_delay_s=0.5))
    stream = streams(ov.Stream(ov.Src.rtsp(rtsp_server.url), ov.Sink.app(), options))
    stream.open()
    assert len(collect_frames(stream.recv_frame, 3, timeout=20)) == 3
    rtsp_server.stop()
    assert wait_until(lambda: stream.stats()["state"] == "reconnecting", timeout=20), stream.stats()
    rtsp_server.start()
    assert wait_until(lambda: stream.stats()["reconnections"] >= 1, timeout=30), stream.stats()
    before = stream.stats()["frames"]["sinks"][0]
    assert len(collect_frames(stream.recv_frame, 3, timeout=20)) == 3
    after = stream.stats()
    assert after["state"] == "playing"
    assert after["frames"]["sinks"][0] > before  # counting goes on in the rebuilt pipeline


@pytest.fixture(scope="module")
def sixty_frames(media):
    """Two seconds of 320x240 H.264 at 30 fps, made by ffmpeg."""
    path = media["root"] / "sixty.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                    "-frames:v", "60", "-c:v", "libx264", "-pix_fmt", "yuv420p", str(path)], check=True, timeout=120)
    return path


@pytest.mark.parametrize("pause_s", [0.05, 0.0], ids=["slow-reader", "eager-reader"])
def test_app_sink_drops_and_deliveries_make_up_the_file(pause_s, sixty_frames, streams):
    """The raw application sink keeps only the newest frame, so a reader slower
    than the file loses some; read to the end of stream, the frames it got and
    the frames counted as dropped are every frame of the file."""
    total = ffprobe_video(sixty_frames)["frames"]
    stream = streams(ov.Stream(ov.Src.file(str(sixty_frames)), ov.Sink.app()))
    delivered = 0
    for _ in stream:
        delivered += 1
        time.sleep(pause_s)
    stats = stream.stats()
    assert stats["state"] == "ended", stats
    if pause_s:
        assert stats["drops"]["app_sink"] > 0, "the reader kept up with the file and lost nothing"
    assert delivered + stats["drops"]["app_sink"] == total, (delivered, stats["drops"], total)


def test_rtp_sink_counts_frames_and_packets_apart(media, udp_receiver, streams):
    """An RTP sink takes several packets per frame: `frames["sinks"]` keeps
    counting the buffers (packets), `sink_frames` the frames, `rtp_packets`
    the packets, and a sink that takes frames has no packets."""
    total = ffprobe_video(media["clip"])["frames"]
    sock = udp_receiver()
    stream = streams(ov.Stream(ov.Src.file(str(media["clip"])),
                               [ov.Sink.udp_rtp("127.0.0.1", sock.getsockname()[1]), ov.Sink.app_encoded()]))
    units = list(stream.encoded())
    stats = stream.stats()
    assert stats["state"] == "ended", stats
    assert len(units) == total and all(isinstance(unit, ov.EncodedFrame) for unit in units)
    assert stats["frames"]["sink_frames"] == [total, total], stats
    assert stats["rtp_packets"][0] == stats["frames"]["sinks"][0] > total, stats
    assert stats["rtp_packets"][1] == 0 and stats["frames"]["sinks"][1] == total, stats


def test_closed_stream_keeps_its_last_counters(udp_receiver, streams):
    sock = udp_receiver()
    stream = streams(ov.Stream(ov.Src.test(), ov.Sink.udp_rtp("127.0.0.1", sock.getsockname()[1]),
                               ov.StreamOptions(bitrate=1500)))
    stream.open()
    assert wait_until(lambda: stream.stats()["frames"]["encoded"] > 10, timeout=20)
    seen = stream.stats()
    assert seen["encoded_kbps"] > 0 and seen["bitrate_kbps"] == 1500
    stream.close()
    closed = stream.stats()
    assert closed["state"] == "closed"
    assert closed["frames"]["encoded"] >= seen["frames"]["encoded"]
    assert closed["frames"]["sink_frames"][0] >= seen["frames"]["sink_frames"][0] > 0
    assert closed["rtp_packets"][0] >= seen["rtp_packets"][0] > 0
    assert closed["encoded_bytes"] >= seen["encoded_bytes"] > 0
    assert closed["uptime_s"] >= seen["uptime_s"]
    assert closed["encoded_kbps"] > 0 and closed["bitrate_kbps"] == 1500 and closed["whip"] == []
    assert stream.stats() == closed  # what the stream did is kept as it was at the close
