"""Failures reach the caller: a file that cannot be finished at close, an error
that a push took from the bus, and frames dropped on the way."""

import logging
import os
import time

import pytest

import orvane_video as ov
from engine_support import call_in_thread, ffprobe_video, noise_picture, run_script

# The muxer's writes at close fail: the file may not grow past its size at
# the moment close() is called (the process ignores the signal of the limit).
FINISH_ON_A_FULL_DISK = """
import json, os, resource, signal, time
import orvane_video as ov

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
path = {path!r}
stream = ov.Stream(ov.Src.test(), ov.Sink.file(path))
stream.open()
deadline = time.monotonic() + 30
while time.monotonic() < deadline and (not os.path.exists(path) or os.path.getsize(path) < 200_000):
    time.sleep(0.05)
size = os.path.getsize(path)
resource.setrlimit(resource.RLIMIT_FSIZE, (size, resource.RLIM_INFINITY))
try:
    stream.close()
    outcome = None
except RuntimeError as error:
    outcome = str(error)
print(json.dumps({{"size": size, "outcome": outcome}}))
"""


def test_close_raises_when_the_muxer_cannot_finish_the_file(tmp_path):
    path = tmp_path / "full.mp4"
    result, stderr = run_script(FINISH_ON_A_FULL_DISK.format(path=str(path)))
    assert result["size"] >= 200_000, stderr[-2000:]
    assert result["outcome"] is not None, "close() reported success for a file it could not finish"
    assert result["outcome"].startswith("pipeline error: "), result
    assert str(path) in result["outcome"], result


def test_close_raises_when_end_of_stream_does_not_reach_the_muxer(tmp_path, streams):
    # Every buffer spends a second in the element before the parser while the
    # encoder fills the queue in front of it at 30 frames a second: the end of
    # stream sent at close() waits behind tens of seconds of video.
    path = tmp_path / "stuck.mp4"
    description = ("videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! "
                   "x264enc tune=zerolatency ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! "
                   "identity sleep-time=1000000 ! h264parse")
    stream = streams(ov.Stream(ov.Src.custom(description), ov.Sink.file(str(path))))
    stream.open()
    time.sleep(1.5)  # six queued frames already hold the end of stream back past the wait
    finished, _, error = call_in_thread(stream.close, timeout=60)
    assert finished
    assert isinstance(error, RuntimeError), "close() reported success for a file without end of stream"
    assert str(error) == (f'pipeline error: could not finish file "{path}": '
                          "end of stream did not reach the muxer within 5 s")
    assert stream.close() is None  # reported once


def test_clean_close_finishes_the_file(tmp_path, streams):
    path = tmp_path / "clean.mp4"
    stream = streams(ov.Stream(ov.Src.test(), ov.Sink.file(str(path))))
    stream.open()
    assert stream.run(1.0) is None
    probe = ffprobe_video(path)
    assert probe["codec"] == "h264" and probe["frames"] > 0


def test_an_error_taken_by_a_push_ends_the_stream():
    if not os.path.exists("/dev/full"):
        pytest.skip("/dev/full is needed for a sink that fails while running")
    # The muxer's first flush into the full device fails (the file sink's
    # error, then the muxer's). Pushes in a tight loop read the bus far more
    # often than the supervision thread, so they take the first error in most
    # rounds; whoever takes it, the stream must end with it. The muxer flushes
    # once a fragment's worth of video time has come, so pushes go on while
    # the stream plays, not only until its queue is first full.
    noise = noise_picture(320 * 240 * 3)
    for _ in range(3):
        stream = ov.Stream(ov.Src.app(320, 240, auto_timestamp=False), ov.Sink.file("/dev/full"))
        stream.open()
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if not stream.send_frame(noise, timestamp_ns=time.time_ns()):
                if stream.stats()["state"] != "playing":
                    break
                time.sleep(0.01)
        finished, result, error = call_in_thread(lambda: stream.run(20), timeout=60)
        assert finished
        assert isinstance(error, RuntimeError), f"run() returned {result!r}: the error was dropped"
        # The first error, the cause, not what follows from it in the muxer.
        assert str(error).startswith("pipeline error: [filesink"), str(error)
        assert "No space left" in str(error), str(error)
        assert stream.close() is None


def test_dropped_frames_are_summarised(logs, streams):
    # Nobody pulls: the newest-frame app sink replaces every frame but the last.
    stream = streams(ov.Stream(ov.Src.test(), ov.Sink.app()))
    stream.open()
    pattern = r"^\[stream\] dropped in the last 10 s: \d+ frames in live queues, ([1-9]\d*) at the app sink$"
    lines = logs.wait_for(pattern, timeout=30)
    assert lines, logs.messages()
    record = logs.record_for(pattern)
    assert record.levelno == logging.INFO and record.name == "orvane_video.stream"
    assert stream.close() is None
