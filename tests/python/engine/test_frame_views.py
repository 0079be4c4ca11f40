"""Frames as numpy arrays without copying, their plane layout, and iterating a
stream: what a vision program does with the frames it pulls."""

import threading
import time

import pytest

import orvane_video as ov
from engine_support import call_in_thread

np = pytest.importorskip("numpy")

# format: (channels, sample type)
PACKED = {
    "RGB": (3, np.uint8),
    "BGR": (3, np.uint8),
    "RGBA": (4, np.uint8),
    "BGRA": (4, np.uint8),
    "RGBx": (4, np.uint8),
    "BGRx": (4, np.uint8),
    "GRAY8": (1, np.uint8),
    "GRAY16_LE": (1, np.dtype("<u2")),
}


def padded_rows(picture):
    """The picture in GStreamer's default layout: rows padded to 4 bytes."""
    height = picture.shape[0]
    row = picture.reshape(height, -1).view(np.uint8).reshape(height, -1)
    stride = (row.shape[1] + 3) // 4 * 4
    out = np.zeros((height, stride), np.uint8)
    out[:, : row.shape[1]] = row
    return out.tobytes()


def round_trip(streams, fmt, width, height, picture_bytes):
    stream = streams(ov.Stream(ov.Src.app(width, height, fmt, auto_timestamp=False), ov.Sink.app(fmt)))
    stream.open()
    deadline = time.monotonic() + 20
    index = 0
    while time.monotonic() < deadline:
        stream.send_frame(picture_bytes, timestamp_ns=1_000_000_000 + index * 40_000_000)
        index += 1
        frame = stream.recv_frame(timeout_ms=200)
        if frame is not None:
            return frame
    pytest.fail(f"no {fmt} frame came back")


@pytest.mark.parametrize("fmt", list(PACKED))
@pytest.mark.parametrize("width", [350, 64])
def test_numpy_sees_the_pushed_picture_without_copying(fmt, width, streams):
    channels, dtype = PACKED[fmt]
    height = 30
    rng = np.random.default_rng(width)
    shape = (height, width, channels) if channels > 1 else (height, width)
    info = np.iinfo(dtype)
    picture = rng.integers(0, info.max, size=shape, dtype=dtype, endpoint=True)
    frame = round_trip(streams, fmt, width, height, padded_rows(picture))

    array = np.asarray(frame)
    assert array.shape == shape
    assert array.dtype == dtype
    assert np.array_equal(array, picture)
    # No copy: the array looks into the frame's own bytes and keeps it alive.
    assert np.shares_memory(array, np.frombuffer(frame.data, np.uint8))
    owner = array.base.obj if isinstance(array.base, memoryview) else array.base
    assert owner is frame
    assert not array.flags.writeable
    assert frame.planes == ((0, len(frame.data) // height, width, height),)
    view = memoryview(frame)
    assert view.readonly and view.shape == shape
    assert view.tobytes() == picture.tobytes()  # the padding is not part of the picture

    del frame
    assert np.array_equal(array, picture)  # the view kept the frame alive


def test_planar_frames_are_bytes_with_their_plane_layout(streams):
    width, height = 350, 200
    y_stride, c_stride = 352, 176  # rows padded to 4 bytes
    c_width, c_height = 175, 100
    size = y_stride * height + 2 * c_stride * c_height
    frame = round_trip(streams, "I420", width, height, bytes(range(256)) * (size // 256) + bytes(size % 256))
    assert frame.planes == (
        (0, y_stride, width, height),
        (y_stride * height, c_stride, c_width, c_height),
        (y_stride * height + c_stride * c_height, c_stride, c_width, c_height),
    )
    array = np.asarray(frame)
    assert array.shape == (len(frame.data),)
    assert array.dtype == np.uint8
    assert not array.flags.writeable
    view = memoryview(frame)
    assert view.readonly and view.nbytes == len(frame.data)


def test_iterating_a_short_file_ends_by_itself(media, streams):
    stream = streams(ov.Stream(ov.Src.file(str(media["clip"])), ov.Sink.app()))
    finished, frames, error = call_in_thread(lambda: [frame for frame in stream], timeout=60)
    assert finished and error is None, error
    assert len(frames) > 0
    assert all(isinstance(frame, ov.Frame) for frame in frames)
    stamps = [frame.timestamp_ns for frame in frames]
    assert stamps == sorted(stamps)


def test_iterating_encoded_frames_when_there_is_no_raw_app_sink(media, streams):
    stream = streams(ov.Stream(ov.Src.file(str(media["clip"])), ov.Sink.app_encoded()))
    finished, frames, error = call_in_thread(lambda: list(stream), timeout=60)
    assert finished and error is None, error
    assert frames and all(isinstance(frame, ov.EncodedFrame) for frame in frames)


def test_iteration_raises_the_pipeline_error(garbage_copy, streams):
    stream = streams(ov.Stream(ov.Src.file(str(garbage_copy)), ov.Sink.app()))
    finished, _, error = call_in_thread(lambda: list(stream), timeout=60)
    assert finished
    assert isinstance(error, RuntimeError)
    assert str(error).startswith("pipeline error: [typefind]"), str(error)


def test_close_from_another_thread_ends_the_iteration(streams):
    stream = streams(ov.Stream(ov.Src.test(), ov.Sink.app()))
    stream.open()
    seen = []

    def consume():
        for frame in stream:
            seen.append(frame)

    consumer = threading.Thread(target=consume, daemon=True)
    consumer.start()
    deadline = time.monotonic() + 20
    while not seen and time.monotonic() < deadline:
        time.sleep(0.05)
    assert seen, "no frame arrived"
    stream.close()
    consumer.join(5)
    assert not consumer.is_alive()


def test_iterating_a_stream_without_an_app_sink_is_refused(streams):
    stream = streams(ov.Stream(ov.Src.test(), ov.Sink.fake()))
    with pytest.raises(RuntimeError, match="requires Sink.app"):
        next(iter(stream))
