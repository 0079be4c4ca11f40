"""orvane_video.frames(): every frame of a file or an image folder, read as fast
as the program takes them; live sources through a bounded queue; the capture
times of the source; a pipeline that stops when the reader is done with it."""

import ctypes
import gc
import logging
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest

import orvane_video as ov
from engine_support import ffprobe_video, free_udp_port, run_script, wait_until
from test_capture_time import (
    PICTURE_HEIGHT,
    PICTURE_WIDTH,
    capture_time,
    index_shown,
    indexed_picture,
    push,
    write_mp4,
)

LONG_FILE_FRAMES = 600


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", *args], check=True, timeout=120)


@pytest.fixture(scope="module")
def long_file(tmp_path_factory):
    """600 frames of H.264 (20 s at 30 fps) behind an audio track."""
    if shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg is needed to make the media")
    path = tmp_path_factory.mktemp("frames") / "long.mp4"
    seconds = LONG_FILE_FRAMES // 30
    ffmpeg("-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={seconds}",
           "-f", "lavfi", "-i", f"testsrc2=size=320x240:rate=30:duration={seconds}",
           "-map", "0:a", "-map", "1:v",
           "-c:a", "aac", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "30", str(path))
    return path


def test_a_slow_reader_gets_every_frame_of_a_file(long_file):
    frames = []
    with ov.frames(str(long_file)) as reader:
        for frame in reader:
            if len(frames) < 100:
                time.sleep(0.02)  # a reader slower than the decoder: the decoder waits
            frames.append((frame.width, frame.height, frame.format, len(frame.data)))
        assert reader.dropped == 0
    assert len(frames) == LONG_FILE_FRAMES
    assert set(frames) == {(320, 240, "RGB", 320 * 240 * 3)}


@pytest.mark.parametrize("fmt,bytes_per_frame", [("RGB", 320 * 240 * 3), ("GRAY8", 320 * 240), ("I420", 320 * 240 * 3 // 2)])
def test_frames_come_in_the_format_asked_for(fmt, bytes_per_frame, media):
    with ov.frames(media["clip"], format=fmt) as reader:
        frames = list(reader)
    assert len(frames) == 30
    assert {(frame.format, len(frame.data)) for frame in frames} == {(fmt, bytes_per_frame)}


@pytest.mark.parametrize(
    "size,tags",
    [
        ("1280x720", []),  # untagged HD: read with BT.601, as libavcodec based readers do
        ("1280x720", ["-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709"]),
        ("320x240", []),
        ("320x240", ["-pix_fmt", "yuvj420p"]),  # full range
        ("322x182", []),  # RGB rows padded to 4 bytes
    ],
)
@pytest.mark.parametrize("fmt", ["RGB", "BGR"])
def test_pictures_match_what_ffmpeg_decodes(size, tags, fmt, tmp_path):
    numpy = pytest.importorskip("numpy")
    if shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg is needed to make and decode the media")
    path = tmp_path / "clip.mp4"
    ffmpeg("-f", "lavfi", "-i", f"testsrc2=size={size}:rate=30", "-frames:v", "3",
           "-c:v", "libx264", "-pix_fmt", "yuv420p", *tags, str(path))
    width, height = map(int, size.split("x"))
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", str(path), "-f", "rawvideo",
                              "-pix_fmt", "rgb24", "-"], check=True, capture_output=True, timeout=120).stdout
    expected = numpy.frombuffer(decoded, numpy.uint8).reshape(-1, height, width, 3).astype(int)
    with ov.frames(str(path), format=fmt) as reader:
        got = numpy.stack([numpy.asarray(frame) for frame in reader]).astype(int)
    if fmt == "BGR":
        got = got[..., ::-1]
    assert got.shape == expected.shape
    assert abs(got.mean() - expected.mean()) < 1.5
    assert numpy.abs(got - expected).mean() < 1.5


@pytest.mark.parametrize("corrupt", [False, True], ids=["good-images", "one-corrupt-image"])
@pytest.mark.parametrize("extension", ["png", "jpg"])
def test_every_image_of_a_folder(extension, corrupt, tmp_path):
    if shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg is needed to make the images")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-frames:v", "8",
           str(tmp_path / f"img%03d.{extension}"))
    if corrupt:
        # Sorted among the good ones; skipped with a warning, not the end of the folder.
        (tmp_path / f"img004b.{extension}").write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 4)
    frames = list(ov.frames(tmp_path))
    assert len(frames) == 8
    assert {(frame.width, frame.height) for frame in frames} == {(160, 120)}
    assert all(frame.timestamp_ns is not None for frame in frames)


@pytest.mark.parametrize("start_ns", [None, 1_500_000_000_000_000_000], ids=["times-in-the-video", "start_ns"])
def test_capture_times_of_an_mp4_we_wrote(start_ns, tmp_path, streams):
    path = tmp_path / "capture.mp4"
    count = 40
    write_mp4(path, count, ov.StreamOptions(fps=25), streams)
    source = str(path) if start_ns is None else ov.Src.file(str(path), start_ns)

    with ov.frames(source) as reader:
        shown = [(index_shown(frame.data, frame.width * 3, 3), frame.timestamp_ns) for frame in reader]

    assert [index for index, _ in shown] == list(range(count)), "frames lost, damaged or out of order"
    expected = [capture_time(index) if start_ns is None else start_ns + index * 40_000_000 for index in range(count)]
    assert [stamp for _, stamp in shown] == expected


def test_rtp_from_a_second_stream_keeps_every_frame_time(streams):
    port = free_udp_port()
    received = []
    reader = ov.frames(f"udp://@:{port}")

    def collect():
        for frame in reader:
            received.append((index_shown(frame.data, frame.width * 3, 3), frame.timestamp_ns))

    collector = threading.Thread(target=collect, daemon=True)
    collector.start()
    sender = streams(ov.Stream(ov.Src.app(PICTURE_WIDTH, PICTURE_HEIGHT, "RGB", auto_timestamp=False),
                               ov.Sink.udp_rtp("127.0.0.1", port)))
    sender.open()
    count = 30
    for index in range(count):
        push(sender, indexed_picture(index), capture_time(index))
        # Live reception drops what comes bunched: one frame in flight at a time.
        wait_until(lambda: len(received) >= index, timeout=1)
        time.sleep(0.04)
    sender.close()  # lets out the frame the encoder still holds
    wait_until(lambda: len(received) >= count, timeout=10)
    reader.close()
    collector.join(timeout=10)
    assert not collector.is_alive(), "close() did not end the iteration"

    identified = [(index, stamp) for index, stamp in received if index is not None]
    assert [index for index, _ in identified] == list(range(count)), "frames lost, damaged or out of order"
    wrong = [(index, stamp) for index, stamp in identified if stamp != capture_time(index)]
    assert not wrong, f"pictures with another frame's time (index, time): {wrong[:5]}"
    assert isinstance(reader.dropped, int)


def test_a_live_source_keeps_the_newest_frames_and_counts_the_rest(streams):
    port = free_udp_port()
    reader = ov.frames(f"udp://@:{port}")
    sender = streams(ov.Stream(ov.Src.app(PICTURE_WIDTH, PICTURE_HEIGHT, "RGB", auto_timestamp=False),
                               ov.Sink.udp_rtp("127.0.0.1", port)))
    sender.open()
    count = 30
    for index in range(count):  # nobody reads meanwhile
        push(sender, indexed_picture(index), capture_time(index))
        time.sleep(0.04)
    sender.close()  # lets out the frame the encoder still holds
    assert wait_until(lambda: reader.dropped >= count // 2, timeout=10), f"only {reader.dropped} dropped"

    received = []

    def collect():
        for frame in reader:
            received.append(index_shown(frame.data, frame.width * 3, 3))

    collector = threading.Thread(target=collect, daemon=True)
    collector.start()
    wait_until(lambda: count - 1 in received, timeout=10)
    reader.close()
    collector.join(timeout=10)
    shown = [index for index in received if index is not None]
    assert shown and shown[-1] == count - 1, received
    assert shown == sorted(set(shown)), "frames out of order or repeated"
    assert len(received) + reader.dropped <= count


def streaming_threads():
    """Names of this process's threads that GStreamer ("element:pad") or the module ("ov-...") started."""
    names = set()
    for task in Path("/proc/self/task").iterdir():
        try:
            names.add((task / "comm").read_text().strip())
        except OSError:
            pass  # the thread ended while we looked
    return {name for name in names if name.startswith("ov-") or ":" in name}


def stop_by_close(reader):
    reader.close()


def stop_by_with(reader):
    with reader:
        next(reader)


def stop_by_break(reader):
    with reader:
        for _ in reader:
            break


def stop_by_garbage_collection(reader):
    del reader
    gc.collect()


@pytest.fixture
def no_idle_pool_threads():
    """GStreamer runs its streaming tasks on GLib's shared thread pool, whose
    idle threads keep the name of the task they last ran. Debian 13's GLib
    keeps a few of them for reuse (up to 15 s), so a finished task's name
    stays in /proc. With no idle thread kept while the test looks, a thread
    named after an element is one still running that element's task."""
    glib = ctypes.CDLL("libglib-2.0.so.0")
    previous = glib.g_thread_pool_get_max_unused_threads()
    glib.g_thread_pool_set_max_unused_threads(0)
    yield
    glib.g_thread_pool_set_max_unused_threads(previous)


@pytest.mark.parametrize("stop", [stop_by_close, stop_by_with, stop_by_break, stop_by_garbage_collection],
                         ids=["close", "with", "break", "gc"])
def test_stopping_early_ends_the_pipeline(stop, long_file, no_idle_pool_threads):
    before = streaming_threads()
    reader = ov.frames(long_file)
    assert next(reader).width == 320
    # The decoder waits on the full queue, its thread named after the element.
    assert wait_until(lambda: streaming_threads() - before, timeout=10), "no streaming thread seen while reading"
    stop(reader)
    del reader
    wait_until(lambda: not streaming_threads() - before, timeout=10)
    assert not streaming_threads() - before, "threads of the pipeline still running after it was stopped"


def test_a_closed_reader_ends_its_iteration(media):
    reader = ov.frames(media["clip"])
    next(reader)
    reader.close()
    reader.close()
    assert list(reader) == []


CUT_FILE_FRAMES = 300
CUT_SHORT = r'^\[File src\] ".*" was cut short: its video ends after \d+\.\d\d s of the \d+\.\d\d s its index states$'


@pytest.fixture(scope="module")
def whole_and_cut(tmp_path_factory):
    """10 s of H.264 with the index first, whole and cut to half its bytes."""
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        pytest.skip("ffmpeg and ffprobe are needed to make and check media")
    root = tmp_path_factory.mktemp("cut")
    whole = root / "whole.mp4"
    ffmpeg("-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-frames:v", str(CUT_FILE_FRAMES),
           "-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "30", "-movflags", "+faststart", str(whole))
    cut = root / "cut.mp4"
    data = whole.read_bytes()
    cut.write_bytes(data[: len(data) // 2])
    return {"whole": whole, "cut": cut}


def read_all_frames(path, reader, tmp_path):
    """Frames read by frames(), or recorded by a stream played to its end."""
    if reader == "frames":
        with ov.frames(str(path)) as frames:
            return sum(1 for _ in frames)
    out = tmp_path / "copy.mp4"
    stream = ov.Stream(ov.Src.file(str(path)), ov.Sink.file(str(out)))
    stream.open()
    stream.run(60)
    assert stream.close() is None
    return ffprobe_video(out)["frames"]


@pytest.mark.parametrize("reader", ["frames", "stream"])
@pytest.mark.parametrize("kind", ["whole", "cut"])
def test_a_file_cut_short_gives_what_it_holds_and_says_so(kind, reader, whole_and_cut, logs, tmp_path):
    """As ffmpeg's readers do, a file whose data ends before its index does is
    read up to the cut and ends normally, with a warning that names it."""
    path = whole_and_cut[kind]
    count = read_all_frames(path, reader, tmp_path)
    warnings = logs.matching(CUT_SHORT, logger="orvane_video.pipeline", level=logging.WARNING)
    if kind == "whole":
        assert count == CUT_FILE_FRAMES
        assert warnings == []
        return
    # Every frame ffprobe decodes from what is left, less at most the one
    # whose data the cut went through.
    readable = ffprobe_video(path)["frames"]
    assert 0 < readable < CUT_FILE_FRAMES
    assert readable - 1 <= count <= readable
    assert len(warnings) == 1 and str(path) in warnings[0], logs.messages()


BROKEN_FILE = """
import json, orvane_video as ov
try:
    count = sum(1 for _ in ov.frames(__PATH__))
    print(json.dumps({"error": None, "count": count}))
except RuntimeError as error:
    print(json.dumps({"error": str(error)}))
"""


def test_a_broken_file_raises_the_pipeline_error(garbage_copy):
    result, _ = run_script(BROKEN_FILE.replace("__PATH__", repr(str(garbage_copy))), timeout=60)
    assert result["error"] is not None and result["error"].startswith("pipeline error: [typefind]"), result


@pytest.mark.parametrize("source,fmt,start", [
    ("missing.mp4", "RGB", "configuration error: [filesrc"),
    ("", "RGB24", "pipeline build failed: frames(): format 'RGB24' is not supported; accepted formats: RGB, "),
    ("empty-folder", "RGB", "pipeline build failed: No PNG or JPEG images found in directory: "),
], ids=["missing-file", "unknown-format", "folder-without-images"])
def test_what_cannot_be_read_fails_at_once_as_a_stream_would(source, fmt, start, tmp_path, media):
    path = tmp_path / source
    if source == "empty-folder":
        path.mkdir()
    elif not source:
        path = media["clip"]
    with pytest.raises(RuntimeError) as raised:
        ov.frames(path, format=fmt)
    assert str(raised.value).startswith(start), str(raised.value)


@pytest.mark.parametrize("source,message", [
    ("udp://@:notaport", 'pipeline build failed: "udp://@:notaport" names no UDP port: write udp://@:PORT with PORT from 1 to 65535'),
    ("udp://@:70000", 'pipeline build failed: "udp://@:70000" names no UDP port: write udp://@:PORT with PORT from 1 to 65535'),
])
def test_a_url_without_a_port_is_refused(source, message):
    with pytest.raises(RuntimeError) as raised:
        ov.frames(source)
    assert str(raised.value) == message


@pytest.mark.parametrize("source,message", [
    (42, "argument 'source': 'int' object cannot be converted to 'Src', 'str' or 'PathLike'"),
    (ov.Sink.fake(), "argument 'source': 'Sink' object cannot be converted to 'Src', 'str' or 'PathLike'"),
])
def test_a_source_of_the_wrong_type_is_a_type_error(source, message):
    with pytest.raises(TypeError) as raised:
        ov.frames(source)
    assert str(raised.value) == message


def test_frames_is_not_exported_by_star_import():
    assert "frames" not in ov.__all__
    assert callable(ov.frames)


CTRL_C_WHILE_WAITING = """
import json, os, signal, threading, orvane_video as ov
reader = ov.frames("udp://@:__PORT__")  # nothing is ever sent there
threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
try:
    next(reader)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
reader.close()
print(json.dumps({"outcome": outcome}))
"""


def test_ctrl_c_ends_a_wait_for_a_frame():
    result, _ = run_script(CTRL_C_WHILE_WAITING.replace("__PORT__", str(free_udp_port())), timeout=60)
    assert result == {"outcome": "interrupted"}
