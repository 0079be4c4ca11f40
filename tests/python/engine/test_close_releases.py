"""After close() returns, nothing of the stream is left: no thread of ours and,
by GStreamer's own leaks tracer, no pipeline, bin, bus or streaming task."""

import os

import pytest

from engine_support import run_script

pytestmark = pytest.mark.skipif(not os.path.exists("/dev/full"),
                                reason="/dev/full is needed for a sink that fails while running")

# Runs in a child started with GST_TRACERS=leaks. The tracer answers
# "get-live-objects" with every object still alive; it is asked through
# ctypes, from the same GStreamer library the module loaded.
CLOSE_AND_COUNT = """
import ctypes, gc, json, logging, os, random, sys, threading, time
import orvane_video as ov

gst = ctypes.CDLL("libgstreamer-1.0.so.0")
gobject = ctypes.CDLL("libgobject-2.0.so.0")
for library, name, result, arguments in [
        (gst, "gst_tracing_get_active_tracers", ctypes.c_void_p, []),
        (gst, "gst_structure_get_value", ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_char_p]),
        (gst, "gst_value_list_get_size", ctypes.c_uint, [ctypes.c_void_p]),
        (gst, "gst_value_list_get_value", ctypes.c_void_p, [ctypes.c_void_p, ctypes.c_uint]),
        (gst, "gst_value_get_structure", ctypes.c_void_p, [ctypes.c_void_p]),
        (gobject, "g_type_name_from_instance", ctypes.c_char_p, [ctypes.c_void_p]),
        (gobject, "g_type_name", ctypes.c_char_p, [ctypes.c_size_t])]:
    function = getattr(library, name)
    function.restype, function.argtypes = result, arguments


class GList(ctypes.Structure):
    pass


GList._fields_ = [("data", ctypes.c_void_p), ("next", ctypes.POINTER(GList)), ("prev", ctypes.POINTER(GList))]


def live_types():
    types = None
    node = ctypes.cast(gst.gst_tracing_get_active_tracers(), ctypes.POINTER(GList))
    while node:
        tracer = node.contents.data
        if gobject.g_type_name_from_instance(tracer) == b"GstLeaksTracer":
            types = set()
            info = ctypes.c_void_p()
            gobject.g_signal_emit_by_name(ctypes.c_void_p(tracer), b"get-live-objects", ctypes.byref(info))
            objects = gst.gst_structure_get_value(info, b"live-objects-list")
            for i in range(gst.gst_value_list_get_size(objects)):
                entry = gst.gst_value_get_structure(gst.gst_value_list_get_value(objects, i))
                value = gst.gst_structure_get_value(entry, b"object")
                # A GValue starts with its GType.
                types.add(gobject.g_type_name(ctypes.c_size_t.from_address(value).value).decode())
            # The answer is not freed: it holds the last reference of objects
            # the tracer still listed, and dropping it would finalise them here.
        node = node.contents.next
    return types


def our_threads():
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            names.append(open(f"/proc/self/task/{tid}/comm").read().strip())
        except OSError:
            pass
    return [name for name in names if name.startswith("ov-")]


records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
logging.getLogger("orvane_video").setLevel(logging.DEBUG)
logging.getLogger("orvane_video").addHandler(Keep())


def wait_for_record(text, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and not any(text in r for r in records):
        time.sleep(0.02)
    return any(text in r for r in records)


def close_quietly(stream):
    try:
        stream.close()
    except RuntimeError:
        pass


def run(scenario, folder):
    reached = True
    if scenario == "pushes-racing-close":
        noise = random.Random(1).randbytes(320 * 240 * 3)
        # Close lands at a different point of the push-started rebuilds each round.
        for round, delay in enumerate([0.05, 0.15, 0.3, 0.45, 0.6]):
            records.clear()
            options = ov.StreamOptions(reconnect=ov.ReconnectOptions(retry_delay_s=0.0))
            stream = ov.Stream(ov.Src.app(320, 240, auto_timestamp=False), ov.Sink.file("/dev/full"), options)
            stream.open()
            stop = threading.Event()

            def push():
                while not stop.is_set():
                    stream.send_frame(noise, timestamp_ns=time.time_ns())

            pusher = threading.Thread(target=push)
            pusher.start()
            reached = wait_for_record("reconnecting") and reached
            time.sleep(delay)
            close_quietly(stream)
            stop.set()
            pusher.join(30)
            del stream
        return reached
    if scenario == "plain":
        stream = ov.Stream(ov.Src.test(), ov.Sink.fake())
        wait_for = "playing"
    elif scenario == "several-sinks":
        stream = ov.Stream(ov.Src.test(), [ov.Sink.app(), ov.Sink.file(os.path.join(folder, "out.mp4")),
                                           ov.Sink.udp_rtp("127.0.0.1", 9)])
        wait_for = "playing"
    elif scenario == "branch-rebuild":
        options = ov.StreamOptions(reconnect=ov.ReconnectOptions(retry_delay_s=0.2))
        stream = ov.Stream(ov.Src.test(), [ov.Sink.app(), ov.Sink.file("/dev/full")], options)
        wait_for = "branch 1: reconnecting"
    stream.open()
    if wait_for != "playing":
        reached = wait_for_record(wait_for)
        time.sleep(0.5)
    else:
        time.sleep(1.0)
    close_quietly(stream)
    del stream
    return reached


# The tracer is asked only once nothing should run: an object that another
# thread is finalising at that moment would be revived by the question.
reached = run("__SCENARIO__", "__FOLDER__")
threads = our_threads()
gc.collect()
after = live_types()
print(json.dumps({"reached": reached, "after": None if after is None else sorted(after), "threads": threads}))
"""

# What makes a running stream; the test pattern's overlays and buffers are
# kept for the next stream on purpose and are not among these.
STREAM_PARTS = {"GstPipeline", "GstBin", "GstBus", "GstTask", "GstFileSink", "GstAppSrc", "GstAppSink", "GstQueue"}


@pytest.mark.parametrize("scenario", ["plain", "several-sinks", "branch-rebuild", "pushes-racing-close"])
def test_close_leaves_no_pipeline_and_no_thread(scenario, tmp_path, monkeypatch):
    monkeypatch.setenv("GST_TRACERS", "leaks")
    script = CLOSE_AND_COUNT.replace("__SCENARIO__", scenario).replace("__FOLDER__", str(tmp_path))
    result, stderr = run_script(script, timeout=180)
    assert result["reached"], (result, stderr[-2000:])
    assert result["after"] is not None, "the leaks tracer did not start"
    assert result["threads"] == [], result
    assert sorted(STREAM_PARTS & set(result["after"])) == [], (result, stderr[-2000:])
