"""Opening, running and closing a stream, seen through the Python API."""

import gc
import json
import os
import re
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import orvane_video as ov
from engine_support import (
    NOT_OPEN,
    call_in_thread,
    exactly,
    falls_silent,
    ffprobe_video,
    receive_datagrams,
    run_script,
)

START_LINE = r"^\[orvane-video\] src="


def test_open_and_close_are_idempotent(logs, streams):
    stream = streams(ov.Stream(ov.Src.test(), ov.Sink.app()))
    assert stream.close() is None  # never opened
    assert stream.open() is None
    assert stream.open() is None
    assert len(logs.matching(START_LINE)) == 1, "a second open() must not build another pipeline"
    assert stream.recv_frame(timeout_ms=5000) is not None
    assert stream.close() is None
    assert stream.close() is None
    with pytest.raises(RuntimeError, match=exactly(NOT_OPEN)):
        stream.recv_frame(timeout_ms=0)

    stream.open()  # reopens after close
    assert len(logs.matching(START_LINE)) == 2
    assert stream.recv_frame(timeout_ms=5000) is not None
    stream.close()


def test_a_pull_right_after_open_waits_for_the_first_frame(streams):
    # The first frame takes 1.5 s to leave the source: until it reaches the
    # application sink, the live pipeline is still on its way to playing.
    slow = ("videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=30/1 ! "
            "identity sleep-time=1500000 ! x264enc tune=zerolatency ! h264parse")
    stream = streams(ov.Stream(ov.Src.custom(slow), ov.Sink.app()))
    stream.open()
    assert stream.recv_frame(timeout_ms=10_000) is not None


@pytest.mark.parametrize("history", ["never opened", "opened and closed"])
@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda s: s.run(), NOT_OPEN),
        (lambda s: s.run(1.0), NOT_OPEN),
        (lambda s: s.recv_frame(timeout_ms=0), NOT_OPEN),
        (lambda s: s.recv_encoded(timeout_ms=0), NOT_OPEN),
        (lambda s: s.send_frame(bytes(4 * 2 * 3)), False),
        (lambda s: s.send_frame(bytes(4 * 2 * 3), timestamp_ns=1), False),
        (lambda s: s.send_encoded(b"\x00\x00\x00\x01\x09\x10"), False),
        (lambda s: s.close(), None),
    ],
    ids=["run", "run-seconds", "recv_frame", "recv_encoded", "send_frame", "send_frame-ts",
         "send_encoded", "close"],
)
def test_methods_of_a_closed_stream(history, call, expected):
    stream = ov.Stream(ov.Src.app(4, 2), ov.Sink.app_encoded())
    if history == "opened and closed":
        stream.open()
        stream.close()
    if isinstance(expected, str):
        with pytest.raises(RuntimeError, match=exactly(expected)):
            call(stream)
    else:
        assert call(stream) is expected


def test_context_manager_opens_closes_and_reraises(streams):
    stream = streams(ov.Stream(ov.Src.test(), ov.Sink.app()))
    with pytest.raises(ZeroDivisionError):
        with stream as entered:
            assert entered is stream
            assert stream.recv_frame(timeout_ms=5000) is not None
            1 / 0
    with pytest.raises(RuntimeError, match=exactly(NOT_OPEN)):
        stream.recv_frame(timeout_ms=0)


@pytest.mark.parametrize("seconds", [0, 0.5, 1])
def test_run_with_a_time_limit_closes_the_stream(streams, seconds):
    stream = streams(ov.Stream(ov.Src.test(), ov.Sink.app()))
    stream.open()
    finished, result, error = call_in_thread(lambda: stream.run(seconds), timeout=30)
    assert finished and error is None and result is None
    with pytest.raises(RuntimeError, match=exactly(NOT_OPEN)):
        stream.recv_frame(timeout_ms=0)


def test_run_returns_when_a_file_ends(media, streams):
    stream = streams(ov.Stream(ov.Src.file(str(media["clip"])), ov.Sink.fake()))
    stream.open()
    finished, result, error = call_in_thread(stream.run, timeout=30)
    assert finished, "run() did not return after the file ended"
    assert error is None and result is None
    with pytest.raises(RuntimeError, match=exactly(NOT_OPEN)):
        stream.run()


def test_ended_stream_stays_open_until_closed(media, streams, logs):
    stream = streams(ov.Stream(ov.Src.file(str(media["clip"])), ov.Sink.app()))
    stream.open()
    frames = []
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        frame = stream.recv_frame(timeout_ms=3000)
        if frame is None:
            break
        frames.append(frame)
    assert len(frames) >= 10, "a one-second 30 fps clip should yield most of its frames"
    assert {(f.width, f.height, f.format) for f in frames} == {(320, 240, "RGB")}

    # Ended, but open: open() does not rebuild, receiving answers None.
    assert stream.open() is None
    assert len(logs.matching(START_LINE)) == 1
    assert stream.recv_frame(timeout_ms=100) is None
    finished, result, error = call_in_thread(stream.run, timeout=30)
    assert finished and error is None and result is None


def test_restart_builds_a_new_pipeline(streams, logs):
    stream = streams(ov.Stream(ov.Src.test(), ov.Sink.app()))
    stream.open()
    assert stream.recv_frame(timeout_ms=5000) is not None
    assert stream.restart() is None
    assert len(logs.matching(START_LINE)) == 2
    assert stream.recv_frame(timeout_ms=5000) is not None
    stream.close()
    assert stream.restart() is None  # from closed it just opens
    assert len(logs.matching(START_LINE)) == 3


def test_pipeline_error_is_reported_once(garbage_copy, streams):
    stream = streams(ov.Stream(ov.Src.file(str(garbage_copy)), ov.Sink.fake()))
    stream.open()
    finished, _, error = call_in_thread(stream.run, timeout=30)
    assert finished
    assert isinstance(error, RuntimeError)
    assert re.match(r"pipeline error: \[typefind\] Could not determine type of stream\.\n  debug: .+",
                    str(error), re.S), str(error)
    assert stream.close() is None  # delivered once
    assert stream.open() is None  # and the stream can be opened afresh


def test_restart_after_a_failure_raises_it_then_opens(garbage_copy, streams, logs):
    stream = streams(ov.Stream(ov.Src.file(str(garbage_copy)), ov.Sink.fake()))
    stream.open()
    time.sleep(3)  # the demuxer gives up on the unreadable file well within this
    with pytest.raises(RuntimeError, match=r"^pipeline error: \[typefind\]"):
        stream.restart()
    with pytest.raises(RuntimeError, match=exactly(NOT_OPEN)):
        stream.run()  # stayed closed
    assert stream.restart() is None
    assert len(logs.matching(START_LINE)) == 2


CTRL_C_CHILD = """
import sys
import orvane_video as ov

source = ov.Src.custom(sys.argv[2]) if len(sys.argv) > 2 else ov.Src.test()
stream = ov.Stream(source, ov.Sink.file(sys.argv[1]))
stream.open()
print("ready", flush=True)
try:
    stream.run()
except KeyboardInterrupt as exc:
    print("caught", type(exc).__name__, str(exc), flush=True)
    print("context", repr(exc.__context__), flush=True)
    raise
print("run returned", flush=True)
"""


def interrupt_run(tmp_path, out, *source):
    """Runs CTRL_C_CHILD, sends it Ctrl+C two seconds into run(); its output."""
    script = tmp_path / "child.py"
    script.write_text(textwrap.dedent(CTRL_C_CHILD))
    # The child gets the default Ctrl+C handling even when this run was started
    # with SIGINT ignored (nohup, some CI launchers), which children inherit.
    child = subprocess.Popen([sys.executable, str(script), str(out), *source], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        ready, _, _ = select.select([child.stdout], [], [], 30)
        assert ready and child.stdout.readline().strip() == "ready"
        time.sleep(2)
        child.send_signal(signal.SIGINT)
        return child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def test_ctrl_c_during_run_closes_and_finishes_the_file(tmp_path):
    out = tmp_path / "interrupted.mp4"
    stdout, stderr = interrupt_run(tmp_path, out)
    assert "caught KeyboardInterrupt interrupted" in stdout, stdout + stderr
    assert "context None" in stdout
    assert "KeyboardInterrupt: interrupted" in stderr
    assert "run returned" not in stdout
    probe = ffprobe_video(out)
    assert probe["codec"] == "h264"
    assert probe["frames"] > 0


def test_ctrl_c_keeps_the_error_of_a_file_that_could_not_be_finished(tmp_path):
    # Every buffer spends a second before the parser while the encoder fills
    # the queue in front of it: the end of stream sent when run() closes the
    # stream cannot reach the muxer in time.
    out = tmp_path / "stuck.mp4"
    stuck = ("videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! "
             "x264enc tune=zerolatency ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! "
             "identity sleep-time=1000000 ! h264parse")
    stdout, stderr = interrupt_run(tmp_path, out, stuck)
    assert "caught KeyboardInterrupt interrupted" in stdout, stdout + stderr
    assert (f"context RuntimeError('pipeline error: could not finish file \"{out}\": "
            "end of stream did not reach the muxer within 5 s')") in stdout, stdout + stderr
    # Shown with the interrupt, as Python shows an exception raised while handling another.
    assert "could not finish file" in stderr and "KeyboardInterrupt: interrupted" in stderr


def test_stream_dropped_while_open_stops_its_pipeline(udp_receiver):
    sock = udp_receiver()
    stream = ov.Stream(ov.Src.test(), ov.Sink.udp_rtp("127.0.0.1", sock.getsockname()[1]))
    stream.open()
    assert len(receive_datagrams(sock, 10, until=lambda d: len(d) >= 5)) >= 5
    del stream
    gc.collect()
    assert falls_silent(sock, quiet=1.0, timeout=10), "packets kept coming after the stream was dropped"


def test_racing_opens_leave_one_running_pipeline(udp_receiver, logs):
    sock = udp_receiver()
    stream = ov.Stream(ov.Src.test(), ov.Sink.udp_rtp("127.0.0.1", sock.getsockname()[1]))
    rounds, racers = 3, 4
    for _ in range(rounds):
        barrier = threading.Barrier(racers)

        def racer():
            barrier.wait(timeout=10)
            stream.open()

        threads = [threading.Thread(target=racer, daemon=True) for _ in range(racers)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        assert not any(thread.is_alive() for thread in threads)
        assert len(receive_datagrams(sock, 10, until=lambda d: len(d) >= 3)) >= 3
        stream.close()
        assert falls_silent(sock, quiet=1.0, timeout=10), "a pipeline kept sending after close()"
    # Several opens did build at once, so losers existed and were stopped.
    assert len(logs.matching(START_LINE)) > rounds


NO_THREAD_LEFT = """
import json, os, time
import orvane_video as ov
from engine_support import free_udp_port

def our_threads():
    # Threads the module starts are named "ov-" and what they do; one left
    # unnamed would carry the name of the thread that made it. GStreamer's
    # own streaming threads are named after their elements.
    main = open("/proc/self/comm").read().strip()
    names = []
    for tid in os.listdir("/proc/self/task"):
        if int(tid) == os.getpid():
            continue
        try:
            names.append(open(f"/proc/self/task/{tid}/comm").read().strip())
        except OSError:
            pass
    return [name for name in names if name == main or name.startswith("ov-")]

import logging
records = []
class Collect(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
logging.getLogger("orvane_video").addHandler(Collect())
logging.getLogger("orvane_video").setLevel(logging.INFO)

before = our_threads()
stream = ov.Stream(__STREAM__)
stream.open()
deadline = time.monotonic() + 10
while time.monotonic() < deadline and not any(__WAITING__ in r for r in records):
    time.sleep(0.05)
time.sleep(0.5)  # every watching thread is in the middle of a wait
during = our_threads()
try:
    stream.close()
except RuntimeError:
    pass
after = our_threads()
logged_at_close = len(records)
time.sleep(1)
print(json.dumps({"before": before, "during": during, "after": after, "late_records": records[logged_at_close:],
                  "waited": any(__WAITING__ in r for r in records)}))
"""


RETRY = "ov.StreamOptions(reconnect=ov.ReconnectOptions(retry_delay_s=30.0))"


@pytest.mark.parametrize("stream, waiting", [
    ("ov.Src.udp_rtp(free_udp_port()), ov.Sink.app()", "[orvane-video]"),  # the source watchdog
    ("ov.Src.rtsp('rtsp://127.0.0.1:9/none'), ov.Sink.fake(), " + RETRY, "reconnecting in 30.0s"),
    # Writing to /dev/full fails: the file branch is removed and waits to be rebuilt.
    ("ov.Src.test(), [ov.Sink.app(), ov.Sink.file('/dev/full')], " + RETRY, "branch 1: reconnecting in 30.0s"),
], ids=["watchdog", "retry-delay", "branch-rebuild"])
def test_no_thread_of_ours_outlives_close(stream, waiting, monkeypatch):
    monkeypatch.setenv("PYTHONPATH", os.path.dirname(os.path.abspath(__file__)))
    script = NO_THREAD_LEFT.replace("__STREAM__", stream).replace("__WAITING__", repr(waiting))
    result, _ = run_script(script, timeout=60)
    assert result["waited"], result
    assert result["after"] == result["before"] == [], result
    assert result["late_records"] == [], result
    assert result["during"] and all(name.startswith("ov-") for name in result["during"]), result


CTRL_C_IN_FIRST_OPEN = """
import json, logging, os, signal
fired = []

class Interrupting(logging.Logger):
    # Ctrl+C arrives while the module forwards its first log record, which it
    # does from inside the first open() of the process.
    def isEnabledFor(self, level):
        if not fired and self.name.startswith("orvane_video"):
            fired.append(True)
            os.kill(os.getpid(), signal.SIGINT)
        return super().isEnabledFor(level)

logging.setLoggerClass(Interrupting)
import orvane_video as ov

stream = ov.Stream(ov.Src.test(), ov.Sink.fake())
outcome = None
try:
    stream.open()
    stream.run(5)
    outcome = "ran to its end"
except KeyboardInterrupt:
    outcome = "interrupted"
finally:
    stream.close()
print(json.dumps({"fired": bool(fired), "outcome": outcome}))
"""


def test_ctrl_c_during_the_first_open_is_not_lost():
    result, _ = run_script(CTRL_C_IN_FIRST_OPEN, timeout=60)
    assert result == {"fired": True, "outcome": "interrupted"}


CTRL_C_IN_BLOCKED_OPEN = """
import json, os, signal, sys, threading, time
import orvane_video as ov

# A FIFO nobody writes to: the file source's open() waits in the kernel.
stream = ov.Stream(ov.Src.file(sys.argv[1]), ov.Sink.fake())
threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
started = time.monotonic()
try:
    stream.open()
    outcome = "opened"
except KeyboardInterrupt:
    outcome = "interrupted"
waited = time.monotonic() - started
print(json.dumps({"outcome": outcome, "waited": waited, "state": stream.stats()["state"]}))
"""


def test_ctrl_c_ends_an_open_whose_source_blocks_in_the_kernel(tmp_path):
    fifo = tmp_path / "nobody-writes.fifo"
    os.mkfifo(fifo)
    env = os.environ.copy()
    env["PYTHONPATH"] = os.path.dirname(os.path.abspath(ov.__file__))
    child = subprocess.run([sys.executable, "-c", CTRL_C_IN_BLOCKED_OPEN, str(fifo)], env=env,
                           capture_output=True, text=True, timeout=60,
                           preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert child.returncode == 0, child.stderr[-4000:]
    result = json.loads(child.stdout.strip().splitlines()[-1])
    assert result["outcome"] == "interrupted", result
    assert result["state"] == "closed", result


def overlay_moves(stream, frames=30):
    """True once a frame differs from the first: the pattern itself stands
    still, only the overlay's running time changes it."""
    first = stream.recv_frame(timeout_ms=5000)
    assert first is not None
    for _ in range(frames):
        frame = stream.recv_frame(timeout_ms=5000)
        assert frame is not None
        if frame.data != first.data:
            return True
    return False


@pytest.mark.parametrize("side_by_side", [1, 6], ids=["one-at-a-time", "more-than-are-kept"])
def test_test_pattern_overlays_serve_stream_after_stream(streams, side_by_side):
    # Overlays of closed streams serve the next ones: every round after the
    # first gets them back, and six open together outnumber those kept.
    for _ in range(3):
        batch = [streams(ov.Stream(ov.Src.test(), ov.Sink.app())) for _ in range(side_by_side)]
        for stream in batch:
            stream.open()
        assert all(overlay_moves(stream) for stream in batch)
        for stream in batch:
            stream.close()
