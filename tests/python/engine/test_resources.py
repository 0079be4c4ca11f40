"""What a stream holds is given back: descriptors after close(), and memory
while a program pushes frames faster than the stream consumes them."""

import threading

import pytest

from engine_support import run_script


OPEN_CLOSE_CYCLES = """
import json, os
import orvane_video as ov

WIDTH, HEIGHT = 64, 48
FRAME = bytes(WIDTH * HEIGHT * 3)

def cycle(push):
    stream = ov.Stream(ov.Src.app(WIDTH, HEIGHT), ov.Sink.app())
    stream.open()
    if push:
        stream.send_frame(FRAME)
    stream.close()

def descriptors():
    return len(os.listdir("/proc/self/fd"))

for _ in range(3):  # warm-up: GStreamer's own process-wide state
    cycle(__PUSH__)
before = descriptors()
for _ in range(__CYCLES__):
    cycle(__PUSH__)
print(json.dumps({"before": before, "after": descriptors()}))
"""


@pytest.mark.parametrize("push", [False, True], ids=["no-push", "push"])
def test_open_close_cycles_leave_the_descriptor_count_flat(push):
    cycles = 40
    script = OPEN_CLOSE_CYCLES.replace("__PUSH__", str(push)).replace("__CYCLES__", str(cycles))
    result, _ = run_script(script, timeout=120)
    # A leak of even one descriptor per cycle shows as 40; a few may come and
    # go with GStreamer's thread pools.
    assert result["after"] - result["before"] < 5, result


FAST_PUSHER = """
import json, logging, resource
import orvane_video as ov

warnings = []
class Collect(logging.Handler):
    def emit(self, record):
        if record.levelno == logging.WARNING:
            warnings.append(record.getMessage())
logging.getLogger("orvane_video").addHandler(Collect())
logging.getLogger("orvane_video").setLevel(logging.DEBUG)

WIDTH, HEIGHT = 640, 480
FRAME = bytes(WIDTH * HEIGHT * 3)
stream = ov.Stream(ov.Src.app(WIDTH, HEIGHT, auto_timestamp=False), ov.Sink.file(__PATH__))
stream.open()
start_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
results = [stream.send_frame(FRAME) for _ in range(__FRAMES__)]
peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
stream.close()
print(json.dumps({"accepted": results.count(True), "refused": results.count(False),
                  "growth_mb": (peak_kb - start_kb) / 1024, "warnings": warnings}))
"""


def test_pushing_faster_than_the_stream_consumes_is_refused_with_one_warning(tmp_path):
    frames = 1000  # 880 MB of raw frames if every push were queued
    script = (FAST_PUSHER.replace("__PATH__", repr(str(tmp_path / "out.mp4")))
              .replace("__FRAMES__", str(frames)))
    result, _ = run_script(script, timeout=180)
    assert result["accepted"] > 0 and result["refused"] > 0, result
    backlog = [w for w in result["warnings"] if "pushed faster than the stream consumes them" in w]
    assert len(backlog) == 1, result["warnings"]
    assert result["growth_mb"] < 400, result


ENCODED_CONSUMER = """
import json, logging, time
import orvane_video as ov

warnings = []
class Collect(logging.Handler):
    def emit(self, record):
        if record.levelno == logging.WARNING:
            warnings.append(record.getMessage())
logging.getLogger("orvane_video").addHandler(Collect())
logging.getLogger("orvane_video").setLevel(logging.DEBUG)

stream = ov.Stream(ov.Src.test(), ov.Sink.app_encoded())
stream.open()
pulled = 0
deadline = time.monotonic() + 12
while time.monotonic() < deadline:
    if __PULL__:
        pulled += stream.recv_encoded(timeout_ms=100) is not None
    else:
        time.sleep(0.1)
encoded = stream.stats()["frames"]["encoded"]
while stream.recv_encoded(timeout_ms=0) is not None:  # the backlog is all still there
    pulled += 1
stream.close()
print(json.dumps({"pulled": pulled, "encoded": encoded, "warnings": warnings}))
"""


def test_an_encoded_backlog_of_more_than_ten_seconds_is_warned_about_once():
    outcomes = {}

    def consume(pull):
        outcomes[pull] = run_script(ENCODED_CONSUMER.replace("__PULL__", str(pull)), timeout=90)[0]

    # Both consumers run side by side: one keeps up, one pulls nothing until the end.
    threads = [threading.Thread(target=consume, args=(pull,)) for pull in (True, False)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    backlog = "more than 10 s of encoded video waits to be pulled"
    steady, stalled = outcomes[True], outcomes[False]
    assert not [w for w in steady["warnings"] if backlog in w], steady
    assert len([w for w in stalled["warnings"] if backlog in w]) == 1, stalled
    # Lossless: every access unit encoded in those twelve seconds was still waiting.
    assert stalled["encoded"] > 0 and stalled["pulled"] >= stalled["encoded"], stalled
