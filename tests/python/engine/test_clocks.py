"""Clocks: a live stream runs on wall-clock time without changing the clock
of other GStreamer pipelines in the program."""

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
