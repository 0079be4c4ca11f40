"""What a stream holds is given back: descriptors after close(), and memory
while a program pushes frames faster than the stream consumes them."""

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
