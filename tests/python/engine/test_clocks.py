"""Clocks: a live stream runs on wall-clock time without changing the clock
of other GStreamer pipelines in the program, and the source watchdog measures
silence as a duration, unmoved by steps of the wall clock."""

import os
import shutil
import subprocess

import pytest

from engine_support import run_script

SYSTEM_CLOCK_TYPE = """
import ctypes, json
import orvane_video as ov

gst = ctypes.CDLL("libgstreamer-1.0.so.0")
gobject = ctypes.CDLL("libgobject-2.0.so.0")
gst.gst_system_clock_obtain.restype = ctypes.c_void_p

def system_clock_type():
    clock = gst.gst_system_clock_obtain()
    value = ctypes.c_int(-1)
    gobject.g_object_get(ctypes.c_void_p(clock), b"clock-type", ctypes.byref(value), None)
    gst.gst_object_unref(ctypes.c_void_p(clock))
    return value.value

stream = ov.Stream(ov.Src.test(), ov.Sink.app())
stream.open()
frame = stream.recv_frame(timeout_ms=5000)
during = system_clock_type()
stream.close()
print(json.dumps({"during": during, "after": system_clock_type(), "frame": frame is not None}))
"""

GST_CLOCK_TYPE_MONOTONIC = 1


def test_a_live_stream_leaves_the_process_wide_system_clock_alone():
    result, _ = run_script(SYSTEM_CLOCK_TYPE, timeout=60)
    assert result == {"during": GST_CLOCK_TYPE_MONOTONIC, "after": GST_CLOCK_TYPE_MONOTONIC, "frame": True}


# Moves CLOCK_REALTIME of the process an hour back while the flag file exists.
WALL_CLOCK_STEP = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

int clock_gettime(clockid_t id, struct timespec* ts) {
    static int (*real)(clockid_t, struct timespec*);
    if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
    int result = real(id, ts);
    const char* flag = getenv("WALL_CLOCK_STEP_FLAG");
    struct stat st;
    if (result == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) && flag && stat(flag, &st) == 0) {
        ts->tv_sec -= 3600;
    }
    return result;
}
"""

SILENT_SOURCE = """
import json, logging, os, pathlib, time
import orvane_video as ov
from engine_support import free_udp_port

warnings = []
class Collect(logging.Handler):
    def emit(self, record):
        warnings.append((time.monotonic(), record.getMessage()))
logging.getLogger("orvane_video").addHandler(Collect())
logging.getLogger("orvane_video").setLevel(logging.WARNING)

stream = ov.Stream(ov.Src.udp_rtp(free_udp_port()), ov.Sink.app())
stream.open()
opened = time.monotonic()
time.sleep(2)
pathlib.Path(os.environ["WALL_CLOCK_STEP_FLAG"]).touch()  # the wall clock steps an hour back
error = None
while time.monotonic() - opened < 16:
    try:
        stream.recv_frame(timeout_ms=200)
    except RuntimeError as exc:
        error = str(exc)
        break
stream.close()
fired = [round(at - opened, 1) for at, message in warnings if message == "No data from source for 10s"]
print(json.dumps({"fired": fired, "error": error}))
"""


def test_the_watchdog_is_not_held_off_by_a_wall_clock_step(tmp_path, monkeypatch):
    if shutil.which("gcc") is None:
        pytest.skip("gcc is needed to build the wall-clock shim")
    shim = tmp_path / "wall_clock_step.so"
    source = tmp_path / "wall_clock_step.c"
    source.write_text(WALL_CLOCK_STEP)
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(shim), str(source), "-ldl"], check=True, timeout=60)
    # After whatever is preloaded already (the sanitizer runtimes must come first).
    monkeypatch.setenv("LD_PRELOAD", " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(shim)])))
    monkeypatch.setenv("WALL_CLOCK_STEP_FLAG", str(tmp_path / "stepped"))
    monkeypatch.setenv("PYTHONPATH", str(__import__("pathlib").Path(__file__).parent))
    result, _ = run_script(SILENT_SOURCE, timeout=60)
    # Nothing ever arrives: the watchdog fires once, some 10 s after the
    # start, an hour of wall-clock step notwithstanding.
    assert len(result["fired"]) == 1 and result["fired"][0] >= 10, result
    assert result["error"] is not None and "Source timed out — no data received" in result["error"], result
