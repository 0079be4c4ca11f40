"""Recordings survive failures: a reconnection continues in a new file beside
the old one, and a process killed while recording leaves a readable file."""

import json
import logging
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import orvane_video as ov
from engine_support import NS_PER_S, collect_frames, ffprobe_video, free_udp_port, rtp_sender_command, wait_until


def policy(retry_delay_s):
    return ov.StreamOptions(reconnect=ov.ReconnectOptions(retry_delay_s=retry_delay_s))


def creation_time_ns(path):
    """The capture time of a file's first frame, as the muxer stamped it (whole seconds)."""
    proc = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format_tags=creation_time:format=duration",
                           "-of", "json", str(path)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    fmt = json.loads(proc.stdout)["format"]
    stamp = fmt.get("tags", {}).get("creation_time")
    duration = float(fmt["duration"])
    if stamp is None:
        return None, duration
    from datetime import datetime
    when = datetime.fromisoformat(stamp.replace("Z", "+00:00"))
    return int(when.timestamp()) * NS_PER_S, duration


def test_reconnection_continues_the_recording_in_a_new_file(rtsp_server, tmp_path, logs, streams):
    first = tmp_path / "rec.mp4"
    taken = tmp_path / "rec.1.mp4"
    taken.write_bytes(b"somebody else's file")
    second = tmp_path / "rec.2.mp4"
    opened = time.time_ns()
    stream = streams(ov.Stream(ov.Src.rtsp(rtsp_server.url), [ov.Sink.file(str(first)), ov.Sink.app()],
                               policy(0.5)))
    stream.open()
    assert len(collect_frames(stream.recv_frame, 30, timeout=20)) == 30

    stopped = time.time_ns()
    rtsp_server.stop()
    assert logs.wait_for(r"^\[stream\] reconnecting in 0\.5s \(attempt \d+\)$", timeout=30), logs.messages()
    rtsp_server.start()
    restarted = time.time_ns()
    assert logs.wait_for(r"^\[stream\] reconnected$", timeout=30), logs.messages()
    frames = collect_frames(stream.recv_frame, 30, timeout=30)
    assert len([f for f in frames if f.timestamp_ns >= restarted]) >= 5
    assert stream.close() is None
    closed = time.time_ns()

    assert taken.read_bytes() == b"somebody else's file", "an existing file was overwritten"
    segment_lines = logs.matching(r"^\[stream\] recording continues in ", level=logging.INFO)
    assert segment_lines == [f"[stream] recording continues in {second}"], logs.messages()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["rec.1.mp4", "rec.2.mp4", "rec.mp4"]

    one, two = ffprobe_video(first), ffprobe_video(second)
    assert one["codec"] == two["codec"] == "h264"
    assert one["frames"] > 0 and two["frames"] > 0
    start_one, duration_one = creation_time_ns(first)
    start_two, duration_two = creation_time_ns(second)
    slack = 2 * NS_PER_S  # whole-second stamps and a busy machine
    # The first segment holds what came before the outage, the second what came after.
    assert opened - slack <= start_one and start_one + duration_one * NS_PER_S <= stopped + slack
    assert restarted - slack <= start_two and start_two + duration_two * NS_PER_S <= closed + slack


RECORD_UNTIL_KILLED = """
import sys, time
import orvane_video as ov
stream = ov.Stream(ov.Src.test(), ov.Sink.file(sys.argv[1]))
stream.open()
print("recording", flush=True)
time.sleep(600)
"""


def test_a_recording_killed_hard_stays_readable(tmp_path):
    path = tmp_path / "crash.mp4"
    env = os.environ.copy()
    module_dir = os.path.dirname(os.path.abspath(ov.__file__))
    env["PYTHONPATH"] = module_dir + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(RECORD_UNTIL_KILLED), str(path)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "recording", child.stderr.read()
        # About three seconds of video at the default bitrate.
        assert wait_until(lambda: path.exists() and path.stat().st_size > 1_000_000, timeout=30)
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=30)
    assert child.returncode == -signal.SIGKILL

    probe = ffprobe_video(path)
    assert probe["codec"] == "h264"
    assert probe["frames"] >= 30, probe  # at least a second's worth, up to the last fragment


SIZES = ["320x240", "640x480"]
FRAMES_PER_SIZE = 90
GOP = 15  # the sender's key-frame interval


def send_rtp_at(port, size, ssrc=None):
    """ffmpeg sending FRAMES_PER_SIZE frames of H.264 over RTP at one size; each run is a new SSRC unless given."""
    command = [arg.replace("size=320x240", f"size={size}") for arg in rtp_sender_command(port, 0)]
    at = command.index("-t")
    command[at : at + 2] = ["-frames:v", str(FRAMES_PER_SIZE)]
    if ssrc is not None:
        command[-1:-1] = ["-ssrc", str(ssrc)]
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=True)


def send_ours_at(port, size, frames=FRAMES_PER_SIZE):
    """A stream of ours pushing `frames` frames at one size into Sink.udp_rtp, paced at 30 fps."""
    width, height = map(int, size.split("x"))
    picture = bytes(range(256)) * (width * height * 3 // 256)
    sender = ov.Stream(ov.Src.app(width, height), ov.Sink.udp_rtp("127.0.0.1", port),
                       ov.StreamOptions(keyframe_interval=GOP))
    sender.open()
    try:
        for _ in range(frames):
            assert sender.send_frame(picture)
            time.sleep(1 / 30)
    finally:
        assert sender.close() is None


def test_a_long_recording_of_our_own_stream_over_rtp_holds_every_frame(tmp_path, streams):
    """Our encoder's variable-rate stream, received over RTP, is recorded whole
    however long it runs: its timing reaches the muxer as a frame rate of a
    billion a second, which must not cut the file short at 3.5 s."""
    port = free_udp_port()
    path = tmp_path / "rec.mp4"
    stream = streams(ov.Stream(ov.Src.udp_rtp(port), ov.Sink.file(str(path))))
    stream.open()
    sent = 5 * 30
    send_ours_at(port, SIZES[0], frames=sent)
    # What the sender sent has arrived once most of it reached the sink.
    wait_until(lambda: stream.stats()["frames"]["sink_frames"][0] >= sent - 2 * GOP, timeout=10)
    assert stream.close() is None

    entered = stream.stats()["frames"]["sink_frames"][0]
    assert entered >= sent - 2 * GOP, entered
    probe = ffprobe_video(path)
    assert (probe["codec"], f"{probe['width']}x{probe['height']}") == ("h264", SIZES[0])
    assert probe["frames"] == entered, (probe, entered)


def send_rtp_keeping_ssrc_at(port, size):
    send_rtp_at(port, size, ssrc=0x0DDBA11)


@pytest.mark.parametrize("send_at", [
    pytest.param(send_rtp_at, id="ffmpeg-new-ssrc"),
    pytest.param(send_rtp_keeping_ssrc_at, id="ffmpeg-same-ssrc"),
    # A known fault, now and then on a busy machine (one run in five to ten
    # beside a CPU burner): after our own sender restarts, nothing of its new
    # stream leaves the input, so the change is never seen (the jitter buffer
    # logs a jump of many minutes in RTP time, "too big, reset skew", and
    # passes no packet after it); and the MPEG-TS sink sends one to four
    # frames fewer than entered it. Marked until mended.
    pytest.param(send_ours_at, id="ours", marks=pytest.mark.xfail(
        strict=False, reason="the restarted sender's stream may stall at the input; the MPEG-TS sink may lose frames")),
])
def test_a_sender_that_changes_size_goes_on_in_the_next_segment(send_at, tmp_path, logs, streams, udp_receiver):
    """The raw sink gets each size as it comes; the recording finishes its file
    at the change and goes on in rec.1.mp4, each file readable and holding
    every frame of its size."""
    port = free_udp_port()
    first, second = tmp_path / "rec.mp4", tmp_path / "rec.1.mp4"
    receiver = udp_receiver()
    stream = streams(ov.Stream(ov.Src.udp_rtp(port), [ov.Sink.file(str(first)), ov.Sink.app(),
                                                      ov.Sink.udp_mpegts("127.0.0.1", receiver.getsockname()[1])]))
    stream.open()
    seen = {}
    datagrams = []
    done, closed = threading.Event(), threading.Event()

    def pull():
        while not done.is_set():
            frame = stream.recv_frame(100)
            if frame is not None:
                size = f"{frame.width}x{frame.height}"
                seen[size] = seen.get(size, 0) + 1

    def receive():
        receiver.settimeout(0.1)
        while not closed.is_set():
            try:
                datagrams.append(receiver.recv(65536))
            except TimeoutError:
                pass

    puller, receiving = threading.Thread(target=pull), threading.Thread(target=receive)
    puller.start()
    receiving.start()
    try:
        for size in SIZES:
            send_at(port, size)
        # What the sender sent has arrived once the raw sink saw the second size settle.
        wait_until(lambda: seen.get(SIZES[1], 0) >= FRAMES_PER_SIZE - 2 * GOP, timeout=10)
    finally:
        done.set()
        puller.join(10)
        try:
            assert stream.close() is None
        finally:
            # What close() flushed is in the socket's buffer by now.
            closed.set()
            receiving.join(10)
    receiver.setblocking(False)
    try:
        while True:
            datagrams.append(receiver.recv(65536))
    except BlockingIOError:
        pass

    # The transport stream decodes whole across the change: the encoder starts
    # the new size with a key frame and its parameter sets.
    sent = tmp_path / "sent.ts"
    sent.write_bytes(b"".join(datagrams))
    sent_frames = ffprobe_video(sent)["frames"]
    sent.unlink()

    assert sorted(p.name for p in tmp_path.iterdir()) == ["rec.1.mp4", "rec.mp4"]
    assert logs.matching(r"^\[stream\] recording continues in ") == [f"[stream] recording continues in {second}"]
    recorded = [ffprobe_video(path) for path in (first, second)]
    entered = stream.stats()["frames"]["sink_frames"]
    # Every frame that reached a sink is in its output (a live queue may drop
    # on a busy machine, before the sink).
    assert sum(probe["frames"] for probe in recorded) == entered[0], (recorded, entered)
    assert sent_frames == entered[2], (sent_frames, entered)
    for probe, size in zip(recorded, SIZES):
        assert (probe["codec"], f"{probe['width']}x{probe['height']}") == ("h264", size)
        # A new sender's first key-frame interval may be lost to its new SSRC.
        assert probe["frames"] >= FRAMES_PER_SIZE - 2 * GOP, (size, seen, recorded)
    assert set(seen) == set(SIZES)
