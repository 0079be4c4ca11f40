"""Stream.push and Stream.push_encoded: frames from numpy and any other buffer,
copied once, and a push that waits for room instead of dropping the frame."""

import threading

import pytest

import orvane_video as ov
from engine_support import NOT_OPEN, call_in_thread, exactly, ffprobe_video, free_udp_port, run_script

np = pytest.importorskip("numpy")

BASE_NS = 1_700_000_000_000_000_000
FRAME_NS = 40_000_000


def picture(index, height, width):
    """An RGB picture whose every pixel depends on its place and on `index`."""
    y, x, c = np.indices((height, width, 3))
    return ((y * 7 + x * 3 + c * 11 + index * 17) % 256).astype(np.uint8)


def padded_bytes(array):
    """The picture with GStreamer's rows: each padded to a multiple of 4 bytes."""
    rows = array.reshape(array.shape[0], -1)
    stride = (rows.shape[1] + 3) // 4 * 4
    out = np.zeros((rows.shape[0], stride), np.uint8)
    out[:, : rows.shape[1]] = rows
    return out.tobytes()


def strided_view(array):
    """The picture as every second column of an array twice as wide."""
    big = np.zeros((array.shape[0], array.shape[1] * 2, 3), np.uint8)
    big[:, ::2] = array
    view = big[:, ::2]
    assert not view.flags.c_contiguous
    return view


def slice_of_larger(array):
    """The picture as a window into a larger array (rows longer than the picture)."""
    big = np.zeros((array.shape[0] + 9, array.shape[1] + 13, 3), np.uint8)
    big[4 : 4 + array.shape[0], 5 : 5 + array.shape[1]] = array
    return big[4 : 4 + array.shape[0], 5 : 5 + array.shape[1]]


FORMS = {
    "array": lambda a: a,
    "strided": strided_view,
    "slice": slice_of_larger,
    "tight-bytes": lambda a: a.tobytes(),
    "padded-bytes": padded_bytes,
    "bytearray": lambda a: bytearray(a.tobytes()),
    "memoryview": lambda a: memoryview(padded_bytes(a)),
}


# 350 pixels of RGB are 1050 bytes, padded to 1052 by GStreamer: tight and
# padded rows differ; 64 pixels are aligned already.
@pytest.mark.parametrize("width", [350, 64])
@pytest.mark.parametrize("form", list(FORMS))
def test_push_gives_back_the_same_picture(form, width, streams):
    height = 30
    stream = streams(ov.Stream(ov.Src.app(width, height, format="RGB", auto_timestamp=False), ov.Sink.app("RGB")))
    stream.open()
    checked = 0
    for index in range(200):
        assert stream.push(FORMS[form](picture(index, height, width)), timestamp_ns=BASE_NS + index * FRAME_NS) is None
        frame = stream.recv_frame(timeout_ms=200)
        if frame is None:
            continue
        # The app sink keeps the newest frame: its capture time tells which one it is.
        shown = (frame.timestamp_ns - BASE_NS) // FRAME_NS
        assert 0 <= shown <= index
        assert np.array_equal(np.asarray(frame), picture(shown, height, width))
        checked += 1
        if checked == 3:
            return
    pytest.fail(f"only {checked} frames came back")


@pytest.mark.parametrize("rows", ["tight", "padded"])
def test_send_frame_takes_tight_and_padded_rows(rows, streams):
    width, height = 350, 30
    stream = streams(ov.Stream(ov.Src.app(width, height, format="RGB", auto_timestamp=False), ov.Sink.app("RGB")))
    stream.open()
    for index in range(200):
        array = picture(index, height, width)
        data = array.tobytes() if rows == "tight" else padded_bytes(array)
        assert stream.send_frame(data, timestamp_ns=BASE_NS + index * FRAME_NS) is True
        frame = stream.recv_frame(timeout_ms=200)
        if frame is not None:
            shown = (frame.timestamp_ns - BASE_NS) // FRAME_NS
            assert np.array_equal(np.asarray(frame), picture(shown, height, width))
            return
    pytest.fail("no frame came back")


# A live sink beside the file may drop frames; the file may not.
@pytest.mark.parametrize("live_sinks", [[], [lambda: ov.Sink.udp_rtp("127.0.0.1", free_udp_port())]],
                         ids=["file", "file+rtp"])
def test_pushes_in_a_tight_loop_all_reach_the_file(live_sinks, tmp_path, streams):
    # More than the application source holds (about a second of video): the
    # pushes must wait for the encoder rather than drop.
    path = tmp_path / "pushed.mp4"
    sinks = [ov.Sink.file(str(path))] + [make() for make in live_sinks]
    stream = streams(ov.Stream(ov.Src.app(320, 240, auto_timestamp=False), sinks[0] if len(sinks) == 1 else sinks))
    stream.open()
    frame = np.zeros((240, 320, 3), np.uint8)
    for index in range(300):
        frame[:] = index % 256
        stream.push(frame, timestamp_ns=BASE_NS + index * 33_333_333)
    stream.close()
    assert ffprobe_video(path)["frames"] == 300


RGB_320 = "(240, 320, 3) uint8 or 230400 bytes"
RGB_350 = "(30, 350, 3) uint8 or 31500 or 31560 bytes"
WRONG = [
    (320, 240, "RGB", np.zeros((100, 100, 3), np.uint8), f"expected {RGB_320}, got (100, 100, 3) uint8"),
    (320, 240, "RGB", np.zeros((240, 320, 4), np.uint8), f"expected {RGB_320}, got (240, 320, 4) uint8"),
    (320, 240, "RGB", np.zeros((240, 320), np.uint8), f"expected {RGB_320}, got (240, 320) uint8"),
    (320, 240, "RGB", np.zeros((240, 320, 3), np.float32), f"expected {RGB_320}, got (240, 320, 3) float32"),
    (320, 240, "RGB", bytes(230401), f"expected {RGB_320}, got 230401 bytes"),
    (350, 30, "RGB", bytes(31501), f"expected {RGB_350}, got 31501 bytes"),
    (320, 240, "GRAY8", np.zeros((240, 320, 3), np.uint8), "expected (240, 320) uint8 or 76800 bytes, got (240, 320, 3) uint8"),
    (320, 240, "I420", bytes(1000), "expected 115200 bytes, got 1000 bytes"),
    (320, 240, "RGB", np.zeros(230400, np.uint8)[::2], f"expected {RGB_320}, got non-contiguous 115200 bytes"),
]


@pytest.mark.parametrize("width,height,fmt,frame,message", WRONG,
                         ids=["small", "channels", "2d", "float", "long-bytes", "padded-width", "gray", "i420",
                              "non-contiguous"])
@pytest.mark.parametrize("opened", [False, True], ids=["closed", "open"])
def test_a_frame_of_the_wrong_shape_names_the_expected_one(width, height, fmt, frame, message, opened, streams):
    stream = streams(ov.Stream(ov.Src.app(width, height, format=fmt, auto_timestamp=False), ov.Sink.fake()))
    if opened:
        stream.open()
    with pytest.raises(TypeError, match=exactly(f"Stream.push(): {message}")):
        stream.push(frame)


def test_pushes_that_do_not_fit_the_stream(streams):
    frame = np.zeros((24, 32, 3), np.uint8)
    closed = streams(ov.Stream(ov.Src.app(32, 24, auto_timestamp=False), ov.Sink.fake()))
    with pytest.raises(RuntimeError, match=exactly(NOT_OPEN)):
        closed.push(frame)
    with pytest.raises(TypeError, match=exactly("argument 'frame': a bytes-like object is required, not 'int'")):
        closed.push(5)
    with pytest.raises(RuntimeError, match=exactly("push_encoded requires Src.app_encoded()")):
        closed.push_encoded(b"\x00\x00\x00\x01\x09\x10")
    test_source = streams(ov.Stream(ov.Src.test(), ov.Sink.fake()))
    test_source.open()
    with pytest.raises(RuntimeError, match=exactly("push requires Src.app()")):
        test_source.push(frame)
    encoded = streams(ov.Stream(ov.Src.app_encoded(), ov.Sink.fake()))
    with pytest.raises(RuntimeError, match=exactly("push requires Src.app()")):
        encoded.push(frame)
    with pytest.raises(RuntimeError, match=exactly(NOT_OPEN)):
        encoded.push_encoded(bytearray(b"\x00\x00\x00\x01\x09\x10"))


def full_device_stream(streams, reconnect=None):
    """A stream whose file sink fails at its first write (the device is always full)."""
    options = ov.StreamOptions(reconnect=reconnect) if reconnect else None
    stream = streams(ov.Stream(ov.Src.app(320, 240, auto_timestamp=False), ov.Sink.file("/dev/full"), options))
    stream.open()
    return stream


def test_push_on_a_failed_stream_raises_its_error(streams):
    stream = full_device_stream(streams)
    frame = np.zeros((240, 320, 3), np.uint8)
    with pytest.raises(RuntimeError, match=r"^pipeline error: .*"):
        for index in range(10_000):
            stream.push(frame, timestamp_ns=BASE_NS + index * FRAME_NS)


def test_a_push_that_cannot_get_rid_of_its_frame_times_out_and_close_wakes_it(streams):
    # The file fails at once and the repair waits an hour: from then on
    # nothing takes frames, deterministically.
    stream = full_device_stream(streams, ov.ReconnectOptions(retry_delay_s=3600))
    frame = np.zeros((240, 320, 3), np.uint8)
    message = exactly("Stream.push(): timed out after 300 ms waiting for the application source to take the frame")
    with pytest.raises(TimeoutError, match=message):
        for index in range(10_000):
            stream.push(frame, timestamp_ns=BASE_NS + index * FRAME_NS, timeout_ms=300)

    finished, _, _ = call_in_thread(lambda: stream.push(frame, timeout_ms=0), timeout=10)
    assert finished
    waiting = {}

    def blocked_push():
        try:
            stream.push(frame)
        except RuntimeError as error:
            waiting["error"] = str(error)

    thread = threading.Thread(target=blocked_push, daemon=True)
    thread.start()
    thread.join(0.3)
    assert thread.is_alive()  # nothing takes the frame: it waits without a time limit
    stream.close()
    thread.join(10)
    assert not thread.is_alive()
    assert waiting == {"error": NOT_OPEN}


def test_ctrl_c_ends_a_waiting_push():
    result, _ = run_script("""
        import json, os, signal, threading
        import numpy as np
        import orvane_video as ov
        stream = ov.Stream(ov.Src.app(320, 240, auto_timestamp=False), ov.Sink.file("/dev/full"),
                           ov.StreamOptions(reconnect=ov.ReconnectOptions(retry_delay_s=3600)))
        stream.open()
        frame = np.zeros((240, 320, 3), np.uint8)
        try:
            for index in range(10_000):
                stream.push(frame, timestamp_ns=1_700_000_000_000_000_000 + index * 40_000_000, timeout_ms=300)
        except TimeoutError:
            pass
        # From here nothing ever takes a frame: only the signal ends the push.
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            stream.push(frame)
            outcome = "returned"
        except KeyboardInterrupt:
            outcome = "interrupted"
        stream.close()
        print(json.dumps(outcome))
    """)
    assert result == "interrupted"


def encoded_units(count):
    """`count` H.264 access units from a stream of our own, starting at a key frame."""
    with ov.Stream(ov.Src.app(320, 240, auto_timestamp=False), ov.Sink.app_encoded()) as source:
        # The encoder keeps a frame or two until more come.
        for index in range(count + 10):
            source.push(picture(index, 240, 320), timestamp_ns=BASE_NS + index * FRAME_NS)
        units = []
        while len(units) < count:
            unit = source.recv_encoded(timeout_ms=5000)
            assert unit is not None, f"only {len(units)} access units came out"
            units.append(unit.data)
    return units


def test_push_encoded_takes_any_bytes_like_object(streams):
    units = encoded_units(8)
    stream = streams(ov.Stream(ov.Src.app_encoded(), ov.Sink.fake()))
    stream.open()
    forms = [bytes, bytearray, memoryview, lambda data: np.frombuffer(data, np.uint8)]
    for index, unit in enumerate(units):
        assert stream.push_encoded(forms[index % len(forms)](unit), timestamp_ns=BASE_NS + index * FRAME_NS) is None
    with pytest.raises(TypeError, match=exactly("Stream.push_encoded(): expected contiguous bytes, "
                                                "got a non-contiguous (3,) uint8")):
        stream.push_encoded(np.zeros(6, np.uint8)[::2])
    with pytest.raises(TypeError, match=exactly("argument 'data': a bytes-like object is required, not 'str'")):
        stream.push_encoded("text")


# Units pushed faster than the sinks take them wait in the application
# source; none is dropped on the way, since the units after a lost one could
# not be decoded until the next key frame.
def test_every_access_unit_pushed_reaches_the_file(tmp_path, streams):
    count = 45
    units = encoded_units(count)
    path = tmp_path / "encoded.mp4"
    stream = streams(ov.Stream(ov.Src.app_encoded(), ov.Sink.file(str(path))))
    stream.open()
    for index, unit in enumerate(units):
        stream.push_encoded(unit, timestamp_ns=BASE_NS + index * FRAME_NS)
    stream.close()
    assert ffprobe_video(path)["frames"] == count
