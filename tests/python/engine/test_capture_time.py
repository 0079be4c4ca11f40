"""A capture time given by the program stays with its frame through encoders,
decoders, RTP, MPEG-TS and MP4 into a second stream, to the nanosecond."""

import collections
import fractions
import json
import random
import shutil
import subprocess
import threading
import time

import pytest

import orvane_video as ov
from engine_support import (gstreamer_version, NS_PER_S, capture_time_ns, free_udp_port, parse_rtp, receive_datagrams, run_script,
                            udp_socket, wait_until)

WIDTH, HEIGHT = 320, 240
FRAME_INTERVAL_NS = 33_333_333
# The RTP extension carries a 32-bit binary fraction of a second. Multiples of
# 1/512 s (1 953 125 ns) are exact in it; any other nanosecond value must come
# back exactly as well.
EXACT_STEP_NS = NS_PER_S // 512
BASE_NS = 1_600_000_000 * NS_PER_S


@pytest.mark.parametrize(
    "step_ns, base_ns",
    [(17 * EXACT_STEP_NS, BASE_NS), (FRAME_INTERVAL_NS, BASE_NS), (FRAME_INTERVAL_NS, BASE_NS + 123_456_789)],
    ids=["exact-in-the-extension", "any-nanosecond", "odd-base"],
)
def test_pushed_capture_times_come_out_of_the_receiving_stream(step_ns, base_ns, streams):
    port = free_udp_port()
    receiver = streams(ov.Stream(ov.Src.udp_rtp(port), ov.Sink.app()))
    receiver.open()
    sender = streams(ov.Stream(ov.Src.app(WIDTH, HEIGHT, auto_timestamp=False), ov.Sink.udp_rtp("127.0.0.1", port)))
    sender.open()

    pixels = bytes(range(256)) * (WIDTH * HEIGHT * 3 // 256)
    pushed = []
    received = []
    for index in range(300):
        stamp = base_ns + index * step_ns
        pushed.append(stamp)
        push(sender, pixels, stamp)
        frame = receiver.recv_frame(timeout_ms=30)
        if frame is not None:
            received.append(frame)
        if len(received) >= 20:
            break
    assert len(received) >= 20, f"only {len(received)} frames came through"
    for frame in received:
        assert (frame.width, frame.height) == (WIDTH, HEIGHT)
        assert frame.timestamp_ns in pushed, frame.timestamp_ns
    stamps = [f.timestamp_ns for f in received]
    assert stamps == sorted(stamps)


# ---------------------------------------------------------------------------
# Each frame keeps its own capture time, identified by what its picture shows.
#
# A picture of 4 x 3 flat blocks of 16 x 16 pixels, black or white: six blocks
# spell the frame's index in binary and the other six its complement, so a
# picture smeared by coding reads as damaged rather than as another frame.
# (A picture decoded against a lost reference can still show an older frame
# whole; the tests keep references from being lost.)

try:
    import av  # PyAV comes with aiortc, a test dependency
except ImportError:
    av = None
needs_pyav = pytest.mark.skipif(av is None, reason="PyAV, the independent decoder and encoder, is not installed")

PICTURE_WIDTH, PICTURE_HEIGHT, BLOCK = 64, 48, 16
INDEX_BITS = 6
CAPTURE_STEP_NS = 40_000_000
CAPTURE_BASE_NS = 1_700_000_000_123_456_789  # any nanosecond, not a round one


def push(stream, data, timestamp_ns, timeout=20):
    """Pushes one frame, waiting while the stream refuses it: its input queue
    holds about a second of frames, and these tests push faster than real time."""
    deadline = time.monotonic() + timeout
    while not stream.send_frame(data, timestamp_ns=timestamp_ns):
        assert time.monotonic() < deadline, "the stream kept refusing the frame"
        time.sleep(0.01)


def capture_time(index):
    return CAPTURE_BASE_NS + index * CAPTURE_STEP_NS


def block_on(index, block):
    bit = (index >> (block % INDEX_BITS)) & 1
    return bool(bit) if block < INDEX_BITS else not bit


def indexed_picture(index):
    """Packed RGB bytes of the picture of frame `index`."""
    rows = []
    for y in range(PICTURE_HEIGHT):
        row = bytearray()
        for x in range(PICTURE_WIDTH):
            block = (y // BLOCK) * (PICTURE_WIDTH // BLOCK) + x // BLOCK
            row += b"\xff\xff\xff" if block_on(index, block) else b"\x00\x00\x00"
        rows.append(bytes(row))
    return b"".join(rows)


def index_shown(plane, stride, bytes_per_pixel=1):
    """The index a picture shows (one 8-bit channel sampled), or None when it is damaged."""
    bits = []
    for block in range(12):
        top, left = (block // 4) * BLOCK, (block % 4) * BLOCK
        # The middle of each block, away from edges the coding smears.
        samples = [plane[(top + y) * stride + (left + x) * bytes_per_pixel]
                   for y in range(4, BLOCK - 4) for x in range(4, BLOCK - 4)]
        mean = sum(samples) / len(samples)
        if 64 <= mean <= 192:
            return None
        bits.append(mean > 128)
    index = sum(1 << b for b in range(INDEX_BITS) if bits[b])
    if any(bits[INDEX_BITS + b] == bits[b] for b in range(INDEX_BITS)):
        return None
    return index


DECODERS = {"H264": "h264", "H265": "hevc", "AV1": "libdav1d"}  # by codec name


def decode_units(codec_name, units):
    """(access unit position, index its picture shows) for every picture decoded from `units`."""
    decoder = av.CodecContext.create(DECODERS[codec_name], "r")
    shown = []

    def take(frames):
        for frame in frames:
            gray = frame.reformat(format="gray")
            shown.append((frame.pts, index_shown(bytes(gray.planes[0]), gray.planes[0].line_size)))

    for position, unit in enumerate(units):
        packet = av.Packet(unit.data)
        packet.pts = position
        take(decoder.decode(packet))
    take(decoder.decode(None))
    return shown


class Collector:
    """Pulls from a stream on a thread of its own until the stream is closed."""

    def __init__(self, receive):
        self.received = []
        self._receive = receive
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while True:
            try:
                item = self._receive(timeout_ms=100)
            except RuntimeError:
                return  # closed
            if item is not None:
                self.received.append(item)

    def join(self):
        self._thread.join(timeout=30)
        assert not self._thread.is_alive(), "the collector still waits after close()"
        return self.received


def gst_has(factory):
    if shutil.which("gst-inspect-1.0") is None:
        return False
    return subprocess.run(["gst-inspect-1.0", "--exists", factory]).returncode == 0


def gst_pad_takes(factory, media_type):
    """Whether an element's pad templates name `media_type` (as gst-inspect-1.0 prints them)."""
    if not gst_has(factory):
        return False
    described = subprocess.run(["gst-inspect-1.0", factory], capture_output=True, text=True).stdout
    return media_type in described


needs_av1_encoder = pytest.mark.skipif(not any(gst_has(f) for f in ("rav1enc", "svtav1enc", "av1enc")),
                                       reason="no AV1 encoder (rav1enc, svtav1enc, av1enc) is installed")
# Known faults on GStreamer 1.26 (Debian 13), not mended yet. Its SVT-AV1
# encoder takes no picture below 64x64, and where a stream learns the size
# only from the video (a file read again) it may still pick that encoder for
# these 64x48 pictures: "not-negotiated". Marked there only, so the rest of
# the suite keeps guarding these rows.
av1_fault_on_1_26 = pytest.mark.xfail(gstreamer_version() >= (1, 26), strict=False,
                                      reason="GStreamer 1.26: this AV1 capture-time chain is not negotiated yet")


def encoder_cases():
    cases = []
    for family, factory in (("x264", "x264enc"), ("openh264", "openh264enc")):
        for profile in ("LowLatency", "Balanced", "HighQuality"):
            cases.append(pytest.param("H264", family, profile, None, id=f"h264-{family}-{profile}",
                                      marks=pytest.mark.skipif(not gst_has(factory), reason=f"{factory} is not installed")))
    # x265enc is told a nominal rate for the variable frame rate of an App source.
    cases.append(pytest.param("H265", None, "LowLatency", None, id="h265",
                              marks=pytest.mark.skipif(not gst_has("x265enc"), reason="x265enc is not installed")))
    cases.append(pytest.param("AV1", None, "LowLatency", None, id="av1",
                              marks=pytest.mark.skipif(not gst_has("rav1enc"), reason="rav1enc is not installed")))
    return cases


def check_encoded_capture_times(codec, profile, fps, count, streams):
    """Pushes `count` indexed pictures through an encoder and checks that every
    one comes out, in order, with the time pushed with it."""
    options = ov.StreamOptions(codec=getattr(ov.Codec, codec), encoder_profile=getattr(ov.EncoderProfile, profile), fps=fps)
    stream = streams(ov.Stream(ov.Src.app(PICTURE_WIDTH, PICTURE_HEIGHT, "RGB", auto_timestamp=False),
                               ov.Sink.app_encoded(), options))
    stream.open()
    collector = Collector(stream.recv_encoded)
    for index in range(count):
        push(stream, indexed_picture(index), capture_time(index))
    stream.close()
    units = collector.join()

    shown = decode_units(codec, units)
    assert [index for _, index in shown] == list(range(count)), "frames lost, damaged or out of order"
    wrong = [(index, units[position].timestamp_ns) for position, index in shown
             if units[position].timestamp_ns != capture_time(index)]
    assert not wrong, f"pictures with another frame's time (index, time): {wrong[:5]}"


@needs_pyav
@pytest.mark.parametrize("codec, family, profile, fps", encoder_cases())
def test_every_encoded_frame_carries_its_own_capture_time(codec, family, profile, fps, monkeypatch, streams):
    """Encoders hold frames back (look-ahead, frame threads, rate control); every
    access unit still carries the time pushed with the picture it holds, and
    close() lets out what the encoder held, so none is lost."""
    if family is not None:
        monkeypatch.setenv("ORVANE_H264_ENCODER", family)
    check_encoded_capture_times(codec, profile, fps, 60, streams)


@needs_pyav
@pytest.mark.skipif(not gst_has("x264enc"), reason="x264enc is not installed")
def test_close_lets_out_frames_that_never_reached_a_sink(monkeypatch, streams):
    """An encoder whose look-ahead holds every frame pushed so far keeps a live
    pipeline from ever reaching PLAYING; close() still lets all of them out."""
    monkeypatch.setenv("ORVANE_H264_ENCODER", "x264")
    check_encoded_capture_times("H264", "HighQuality", None, 8, streams)


def encode_with_pyav(count, b_frames):
    """H.264 access units (byte-stream) of frames 0..count-1, in decoding order,
    each with the index of the frame it holds, made by PyAV's own encoder."""
    encoder = av.CodecContext.create("libx264", "w")
    encoder.width, encoder.height = PICTURE_WIDTH, PICTURE_HEIGHT
    encoder.pix_fmt = "yuv420p"
    encoder.time_base = fractions.Fraction(1, 25)
    encoder.max_b_frames = b_frames
    encoder.gop_size = 10  # a lost unit damages a few pictures, not the rest of the stream
    units = []
    for index in range(count):
        frame = av.VideoFrame(PICTURE_WIDTH, PICTURE_HEIGHT, "rgb24")
        frame.planes[0].update(indexed_picture(index))
        frame = frame.reformat(format="yuv420p")
        frame.pts = index
        units += [(bytes(packet), packet.pts) for packet in encoder.encode(frame)]
    units += [(bytes(packet), packet.pts) for packet in encoder.encode(None)]
    return units


@needs_pyav
@pytest.mark.parametrize("b_frames", [0, 2], ids=["in-order", "reordered"])
def test_decoded_frames_carry_their_own_capture_time(b_frames, streams):
    """A decoder with reordering gives pictures out in another order than the
    access units went in; each picture still carries its own unit's time, and
    close() lets out the pictures the decoder held."""
    if not gst_has("avdec_h264"):
        pytest.skip("avdec_h264 is not installed")
    count = 30
    units = encode_with_pyav(count, b_frames)
    if b_frames:
        assert [index for _, index in units] != sorted(index for _, index in units), "PyAV made no B-frames"
    stream = streams(ov.Stream(ov.Src.app_encoded(ov.Codec.H264), ov.Sink.app()))
    stream.open()
    collector = Collector(stream.recv_frame)
    for pushed, (data, index) in enumerate(units, start=1):
        assert stream.send_encoded(data, timestamp_ns=capture_time(index)) is True
        # The App encoded source keeps only the newest unit when the decoder
        # falls behind, and a lost reference damages later pictures so that
        # they show another frame. Units come at a live pace, and each waits
        # until the decoder has taken the one before (it gives out a picture
        # for every unit, `b_frames` late).
        time.sleep(CAPTURE_STEP_NS / NS_PER_S)
        wait_until(lambda: len(collector.received) >= pushed - b_frames, timeout=1)
    stream.close()
    frames = collector.join()

    shown = [(index_shown(frame.data, frame.width * 3, 3), frame.timestamp_ns) for frame in frames]
    identified = [(index, stamp) for index, stamp in shown if index is not None]
    assert len(identified) >= count // 2, f"only {len(identified)} of {count} pictures came out whole"
    wrong = [(index, stamp) for index, stamp in identified if stamp != capture_time(index)]
    assert not wrong, f"pictures with another frame's time (index, time): {wrong[:5]}"
    # The decoder holds the last pictures until the end of stream that close() sends.
    assert max(index for index, _ in identified) == count - 1


@needs_pyav
def test_rtp_between_two_streams_keeps_every_frame_time(streams):
    """Capture times pushed into one stream come out of a second stream that
    receives its RTP, each with the picture it was pushed with, to the nanosecond."""
    port = free_udp_port()
    receiver = streams(ov.Stream(ov.Src.udp_rtp(port), ov.Sink.app_encoded()))
    receiver.open()
    collector = Collector(receiver.recv_encoded)
    sender = streams(ov.Stream(ov.Src.app(PICTURE_WIDTH, PICTURE_HEIGHT, "RGB", auto_timestamp=False),
                               ov.Sink.udp_rtp("127.0.0.1", port)))
    sender.open()
    count = 30
    for index in range(count):
        push(sender, indexed_picture(index), capture_time(index))
        # The receiver's jitter buffer holds 10 ms of packets and drops the
        # oldest beyond that, as a live receiver should: frames that a stall
        # bunched together would be lost. So the next frame goes out only once
        # this one has arrived (the encoder may hold one back).
        wait_until(lambda: len(collector.received) >= index, timeout=1)
        time.sleep(CAPTURE_STEP_NS / NS_PER_S)
    sender.close()  # lets out the frame the encoder still holds
    wait_until(lambda: len(collector.received) >= count, timeout=10)
    receiver.close()
    units = collector.join()

    shown = decode_units("H264", units)
    assert [index for _, index in shown] == list(range(count)), "frames lost, damaged or out of order"
    wrong = [(index, units[position].timestamp_ns) for position, index in shown
             if units[position].timestamp_ns != capture_time(index)]
    assert not wrong, f"pictures with another frame's time (index, time): {wrong[:5]}"


# Containers keep no buffer metas: the capture time travels in an SEI message
# inside the video. These streams have a fixed rate: in MP4 the last frame of
# a variable rate has no duration, and readers skip it.
CONTAINER_CODECS = [
    pytest.param("H264", id="h264"),
    pytest.param("H265", id="h265", marks=pytest.mark.skipif(not gst_has("x265enc"), reason="x265enc is not installed")),
]
# AV1 carries the time in a metadata OBU instead of an SEI message.
MP4_CODECS = CONTAINER_CODECS + [pytest.param("AV1", id="av1", marks=needs_av1_encoder)]


def mpegtsmux_maps_av1():
    """Whether this GStreamer's mpegtsmux carries AV1 by default, not only
    under a custom mapping that other demuxers do not read."""
    return gst_pad_takes("mpegtsmux", "video/x-av1") and not gst_pad_takes("mpegtsmux", "enable-custom-mappings")


TS_CODECS = CONTAINER_CODECS + [
    pytest.param("AV1", id="av1", marks=[
        needs_av1_encoder,
        pytest.mark.skipif(not (mpegtsmux_maps_av1() and gst_pad_takes("tsdemux", "video/x-av1")),
                           reason="this GStreamer's mpegtsmux or tsdemux takes no AV1 by default"),
    ]),
]


@needs_av1_encoder
@pytest.mark.skipif(mpegtsmux_maps_av1(), reason="this GStreamer's mpegtsmux carries AV1")
@pytest.mark.parametrize("sink", ["udp", "srt"])
def test_av1_into_an_mpegts_sink_that_cannot_carry_it_fails_at_open(sink, streams):
    if sink == "srt" and not gst_has("srtsink"):
        pytest.skip("srtsink is not installed")
    port = free_udp_port()
    target = (ov.Sink.udp_mpegts("127.0.0.1", port) if sink == "udp"
              else ov.Sink.srt(f"srt://127.0.0.1:{port}?mode=caller"))
    stream = streams(ov.Stream(ov.Src.test(), target, ov.StreamOptions(codec=ov.Codec.AV1)))
    with pytest.raises(RuntimeError) as raised:
        stream.open()
    label = "UDP" if sink == "udp" else "SRT"
    assert str(raised.value).startswith(f"pipeline build failed: the {label} MPEG-TS sink cannot carry AV1"), raised.value


@needs_pyav
@pytest.mark.parametrize("codec", TS_CODECS)
def test_mpegts_between_two_streams_keeps_every_frame_time(codec, streams):
    options = ov.StreamOptions(codec=getattr(ov.Codec, codec), fps=25)
    port = free_udp_port()
    receiver = streams(ov.Stream(ov.Src.udp_mpegts(port), ov.Sink.app_encoded(), options))
    receiver.open()
    collector = Collector(receiver.recv_encoded)
    sender = streams(ov.Stream(ov.Src.app(PICTURE_WIDTH, PICTURE_HEIGHT, "RGB", auto_timestamp=False),
                               ov.Sink.udp_mpegts("127.0.0.1", port), options))
    sender.open()
    count = 30
    for index in range(count):
        push(sender, indexed_picture(index), capture_time(index))
        time.sleep(CAPTURE_STEP_NS / NS_PER_S)  # a live pace, so no datagram is lost on a busy machine
    sender.close()
    # The demuxer gives out a frame when the next one begins, and nothing
    # follows the last over UDP: it never comes out.
    wait_until(lambda: len(collector.received) >= count - 1, timeout=10)
    receiver.close()
    units = collector.join()

    shown = decode_units(codec, units)
    assert [index for _, index in shown] == list(range(count - 1)), "frames lost, damaged or out of order"
    wrong = [(index, units[position].timestamp_ns) for position, index in shown
             if units[position].timestamp_ns != capture_time(index)]
    assert not wrong, f"pictures with another frame's time (index, time): {wrong[:5]}"


@needs_pyav
@pytest.mark.skipif(not (gst_has("srtsrc") and gst_has("srtsink")), reason="srtsrc/srtsink are not installed")
@pytest.mark.parametrize("codec", TS_CODECS)
def test_srt_between_two_streams_keeps_every_frame_time(codec, streams):
    """Our SRT sink calls our SRT source over an encrypted link."""
    options = ov.StreamOptions(codec=getattr(ov.Codec, codec), fps=25)
    port = free_udp_port()
    secret = "&passphrase=orvane-test-secret"
    receiver = streams(ov.Stream(ov.Src.srt(f"srt://:{port}?mode=listener{secret}"), ov.Sink.app_encoded(), options))
    receiver.open()
    collector = Collector(receiver.recv_encoded)
    sender = streams(ov.Stream(ov.Src.app(PICTURE_WIDTH, PICTURE_HEIGHT, "RGB", auto_timestamp=False),
                               ov.Sink.srt(f"srt://127.0.0.1:{port}?mode=caller{secret}"), options))
    sender.open()
    count = 30
    # Pictures past the last one checked push it out while the call is still
    # up: one out of the encoder, one out of the demuxer, and seven out of the
    # muxer, which sends seven transport packets at a time (each picture makes
    # at least one).
    for index in range(count + 9):
        push(sender, indexed_picture(index), capture_time(index))
        time.sleep(CAPTURE_STEP_NS / NS_PER_S)
    wait_until(lambda: len(collector.received) >= count, timeout=10)
    sender.close()
    receiver.close()
    units = collector.join()

    shown = decode_units(codec, units)[:count]
    assert [index for _, index in shown] == list(range(count)), "frames lost, damaged or out of order"
    wrong = [(index, units[position].timestamp_ns) for position, index in shown
             if units[position].timestamp_ns != capture_time(index)]
    assert not wrong, f"pictures with another frame's time (index, time): {wrong[:5]}"


def write_mp4(path, count, options, streams):
    writer = streams(ov.Stream(ov.Src.app(PICTURE_WIDTH, PICTURE_HEIGHT, "RGB", auto_timestamp=False),
                               ov.Sink.file(str(path)), options))
    writer.open()
    for index in range(count):
        push(writer, indexed_picture(index), capture_time(index))
    writer.close()


START_NS = 1_500_000_000 * NS_PER_S


def time_read_back(index, start_ns):
    """What frame `index` of the MP4 should carry: the time written in the
    video, or, with a start value given, the start plus its place in the file."""
    return capture_time(index) if start_ns is None else start_ns + index * CAPTURE_STEP_NS


@pytest.mark.parametrize("start_ns", [None, START_NS], ids=["times-in-the-video", "start_ns-wins"])
@pytest.mark.parametrize("codec", MP4_CODECS)
def test_mp4_written_by_one_stream_gives_every_frame_time_to_another(codec, start_ns, tmp_path, streams):
    options = ov.StreamOptions(codec=getattr(ov.Codec, codec), fps=25)
    path = tmp_path / "capture.mp4"
    count = 30
    write_mp4(path, count, options, streams)

    reader = streams(ov.Stream(ov.Src.file(str(path), start_ns), ov.Sink.app(), options))
    reader.open()
    collector = Collector(reader.recv_frame)
    reader.run(10)  # the file plays at its own pace and ends the stream
    frames = collector.join()

    shown = [(index_shown(frame.data, frame.width * 3, 3), frame.timestamp_ns) for frame in frames]
    identified = [(index, stamp) for index, stamp in shown if index is not None]
    # The raw application sink keeps only the newest frame, so a slow reader may miss some.
    assert len(identified) >= count // 2, f"only {len(identified)} of {count} pictures came out whole"
    assert max(index for index, _ in identified) == count - 1
    wrong = [(index, stamp) for index, stamp in identified if stamp != time_read_back(index, start_ns)]
    assert not wrong, f"pictures with another frame's time (index, time): {wrong[:5]}"


@needs_pyav
@pytest.mark.parametrize("codec", CONTAINER_CODECS)
def test_custom_source_reads_every_frame_time_from_the_video(codec, tmp_path, streams):
    """A pipeline of the program's own that ends in a parser: the access units
    keep the times written into the video, untouched by any decoder."""
    options = ov.StreamOptions(codec=getattr(ov.Codec, codec), fps=25)
    path = tmp_path / "capture.mp4"
    count = 30
    write_mp4(path, count, options, streams)

    parser = {"H264": "h264parse", "H265": "h265parse"}[codec]
    reader = streams(ov.Stream(ov.Src.custom(f"filesrc location={path} ! qtdemux ! {parser}"),
                               ov.Sink.app_encoded(), options))
    reader.open()
    collector = Collector(reader.recv_encoded)
    wait_until(lambda: len(collector.received) >= count, timeout=10)
    reader.close()
    units = collector.join()

    shown = decode_units(codec, units)
    assert [index for _, index in shown] == list(range(count)), "frames lost, damaged or out of order"
    wrong = [(index, units[position].timestamp_ns) for position, index in shown
             if units[position].timestamp_ns != capture_time(index)]
    assert not wrong, f"pictures with another frame's time (index, time): {wrong[:5]}"


def ffprobe_video(path):
    """(codec name, decoded frame count) of a file's video as ffprobe reads it."""
    proc = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
         "-show_entries", "stream=codec_name,nb_read_frames", "-of", "json", str(path)],
        capture_output=True, text=True, timeout=60,
    )
    assert proc.returncode == 0, f"ffprobe failed on {path}: {proc.stderr}"
    stream = json.loads(proc.stdout)["streams"][0]
    return stream["codec_name"], int(stream["nb_read_frames"])


@needs_pyav
@needs_av1_encoder
@pytest.mark.parametrize("reader", [pytest.param("file", marks=av1_fault_on_1_26), "custom"])
def test_av1_times_go_through_mp4_app_encoded_and_back(reader, tmp_path, streams):
    """An AV1 recording stays a file other programs decode whole, while its
    metadata OBUs give every access unit read from it, and every picture
    decoded from those units pushed back in, the time it was captured at.

    AV1 here neither reorders nor holds frames back, so the n-th unit holds
    frame n; the pictures that decode whole confirm it. libaom's real-time
    speeds now and then leave a block of these tiny pictures as it was in the
    frame before (the same with our metadata removed), so a picture may read
    as damaged; its unit's time is still checked."""
    if shutil.which("ffprobe") is None:
        pytest.skip("ffprobe is needed to check the file")
    options = ov.StreamOptions(codec=ov.Codec.AV1, fps=25)
    path = tmp_path / "capture.mp4"
    count = 30
    write_mp4(path, count, options, streams)
    assert ffprobe_video(path) == ("av1", count)

    # Passed through as it is: the units hold the OBUs the writer put in.
    if reader == "file":
        source = ov.Src.file(str(path))
    else:
        source = ov.Src.custom(f"filesrc location={path} ! qtdemux ! av1parse")
    units = list(streams(ov.Stream(source, ov.Sink.app_encoded(), options)))
    assert [unit.timestamp_ns for unit in units] == [capture_time(index) for index in range(count)]
    shown = decode_units("AV1", units)
    assert len(shown) == count
    identified = [(position, index) for position, index in shown if index is not None]
    assert len(identified) >= count - 3, f"only {len(identified)} of {count} pictures came out whole"
    assert all(position == index for position, index in identified), f"pictures out of place: {identified}"

    stream = streams(ov.Stream(ov.Src.app_encoded(ov.Codec.AV1), ov.Sink.app()))
    stream.open()
    collector = Collector(stream.recv_frame)
    for pushed, unit in enumerate(units, start=1):
        assert stream.send_encoded(unit.data, timestamp_ns=unit.timestamp_ns) is True
        # The source keeps only the newest unit when the decoder falls behind:
        # each unit waits until the picture of the one before has come out.
        wait_until(lambda: len(collector.received) >= pushed - 1, timeout=5)
    stream.close()
    frames = collector.join()
    assert [frame.timestamp_ns for frame in frames] == [capture_time(index) for index in range(count)]
    decoded = [index_shown(frame.data, frame.width * 3, 3) for frame in frames]
    assert all(index in (None, position) for position, index in enumerate(decoded)), f"pictures out of place: {decoded}"


READ_UNITS = """
import json
import orvane_video as ov
times, error = [], None
try:
    for unit in ov.Stream(ov.Src.file(__PATH__), ov.Sink.app_encoded()):
        times.append(unit.timestamp_ns)
except RuntimeError as failure:
    error = str(failure)
print(json.dumps({"times": times, "error": error}))
"""
OUR_OBU_START = bytes.fromhex("2a1c04ff00dbbc14ce")


def damage_size_past_the_end(obu, rng):
    return obu[:1] + b"\xff" * 7 + b"\x7f" + obu[9:]


def damage_endless_size(obu, rng):
    return obu[:1] + b"\x80" * 29


def damage_random_bytes(obu, rng):
    return obu[:1] + bytes(rng.randrange(256) for _ in range(len(obu) - 1))


def damage_another_uuid(obu, rng):
    return obu[:5] + bytes([obu[5] ^ 0x01]) + obu[6:]


@needs_av1_encoder
@pytest.mark.parametrize("damage", [damage_size_past_the_end, damage_endless_size, damage_random_bytes,
                                    pytest.param(damage_another_uuid, marks=av1_fault_on_1_26)],
                         ids=lambda damage: damage.__name__[len("damage_"):])
def test_damaged_av1_metadata_is_survived(damage, tmp_path, streams):
    """Our metadata OBUs damaged inside an AV1 recording (the container left
    whole): the file is read in a process of its own, which ends normally or
    with the stream's error, and no unit gets a time it was not given."""
    count = 30
    path = tmp_path / "capture.mp4"
    write_mp4(path, count, ov.StreamOptions(codec=ov.Codec.AV1, fps=25), streams)
    data = bytearray(path.read_bytes())
    rng = random.Random(18)
    at = data.find(OUR_OBU_START)
    found = 0
    while at >= 0:
        data[at:at + 30] = damage(bytes(data[at:at + 30]), rng)
        found += 1
        at = data.find(OUR_OBU_START, at + 30)
    assert found == count, "the recording does not hold one metadata OBU per frame"
    path.write_bytes(bytes(data))

    result, stderr = run_script(READ_UNITS.replace("__PATH__", repr(str(path))), timeout=120)
    assert "CRITICAL" not in stderr, stderr
    assert not set(result["times"]) & {capture_time(index) for index in range(count)}
    if damage is damage_another_uuid:  # still valid AV1: every unit comes out, without our time
        assert result["error"] is None and len(result["times"]) == count


@needs_pyav
def test_rtsp_source_reads_every_frame_time_from_the_video(tmp_path, rtsp_file_server, streams):
    """An RTSP server sends an MP4 we wrote as it is: each access unit brings
    its capture time in the video. Once an RTCP sender report has come, its
    time wins (here the server's clock, since it sends a file)."""
    options = ov.StreamOptions(fps=25)
    path = tmp_path / "capture.mp4"
    count = 30
    write_mp4(path, count, options, streams)
    server = rtsp_file_server(path)

    reader = streams(ov.Stream(ov.Src.rtsp(server.url), ov.Sink.app_encoded()))
    opened_ns = time.time_ns()
    reader.open()
    collector = Collector(reader.recv_encoded)
    wait_until(lambda: len(collector.received) >= count, timeout=5)
    reader.close()
    units = collector.join()

    # The client may lose the first packets of a server that sends a file
    # faster than real time at first; a picture missing its reference reads as damaged.
    shown = [(index, units[position].timestamp_ns) for position, index in decode_units("H264", units)
             if index is not None]
    # A picture that lost packets can be concealed as a whole copy of the one
    # before it; only the first showing of an index is that frame's own.
    shown = [picture for position, picture in enumerate(shown)
             if position == 0 or picture[0] != shown[position - 1][0]]
    assert len(shown) >= count // 2, f"only {len(shown)} of {count} pictures came out whole"
    indexes = [index for index, _ in shown]
    assert indexes == sorted(set(indexes)), f"pictures out of order: {indexes}"
    assert shown[0] == (0, capture_time(0)), f"the first picture did not carry the time in the video: {shown[:3]}"
    wrong = [(index, stamp) for index, stamp in shown
             if stamp != capture_time(index) and abs(stamp - opened_ns) > 60 * NS_PER_S]
    assert not wrong, f"pictures with neither the time in the video nor a sender report's: {wrong[:5]}"


def ffprobe_presentation_times(path):
    """Every video frame's presentation time in nanoseconds as ffprobe reads the
    file (an MP4's edit list applied), exact fractions in presentation order, and
    how many frames the decoder reorders."""
    proc = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_frames",
         "-show_entries", "stream=time_base,has_b_frames:frame=best_effort_timestamp", "-of", "json", str(path)],
        capture_output=True, text=True, timeout=60,
    )
    assert proc.returncode == 0, f"ffprobe failed on {path}: {proc.stderr}"
    probed = json.loads(proc.stdout)
    stream = probed["streams"][0]
    time_base = fractions.Fraction(stream["time_base"])
    times = sorted(frame["best_effort_timestamp"] * time_base * NS_PER_S for frame in probed["frames"])
    return times, stream["has_b_frames"]


@pytest.mark.parametrize(
    "container, b_frames",
    [("mp4", None), ("mp4", 0), ("ts", None)],
    ids=["mp4-b-frames", "mp4-in-order", "mpegts-b-frames"],
)
def test_file_frames_carry_start_ns_plus_their_presentation_time(container, b_frames, tmp_path, streams):
    """With a start value, a file's first frame is taken at exactly that value and
    every later one at the start plus its distance from the first in the file's
    presentation times, as ffprobe reads them. libx264's default B-frames make
    the MP4 carry an edit list that starts its video two frames into the track."""
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        pytest.skip("ffmpeg and ffprobe are needed to make and check media")
    path = tmp_path / f"clip.{container}"
    frame_options = [] if b_frames is None else ["-bf", str(b_frames)]
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                    "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", *frame_options, str(path)],
                   check=True, timeout=120)
    presented, reordered = ffprobe_presentation_times(path)
    assert (reordered > 0) == (b_frames is None), "the clip was not made with the frame order the case needs"
    if container == "mp4":
        assert presented[0] == 0, "ffprobe does not start the MP4 at 0"

    # The encoded application sink keeps every access unit, so every frame of
    # the file comes out, each with the capture time its picture was given.
    stream = streams(ov.Stream(ov.Src.file(str(path), START_NS), ov.Sink.app_encoded()))
    stamps = sorted(unit.timestamp_ns for unit in stream)

    assert len(stamps) == len(presented), f"{len(stamps)} of {len(presented)} frames came out"
    assert stamps[0] == START_NS
    # GStreamer counts in whole nanoseconds, the file in its own time base.
    wrong = [(position, stamp - START_NS, float(time - presented[0]))
             for position, (stamp, time) in enumerate(zip(stamps, presented))
             if abs(stamp - START_NS - (time - presented[0])) >= 1]
    assert not wrong, f"frames off their presentation time (position, ns after the start, ffprobe ns): {wrong[:5]}"


# ---------------------------------------------------------------------------
# A frame-rate cap on a live stream drops frames as they come and repeats none.

RTP_CLOCK_RATE = 90_000
RtpUnit = collections.namedtuple("RtpUnit", "rtp_timestamp capture_ns data")


def rtp_payload(packet):
    offset = 12 + 4 * (packet[0] & 0x0F)
    if packet[0] & 0x10:
        offset += 4 + 4 * int.from_bytes(packet[offset + 2:offset + 4], "big")
    return packet[offset:]


def h264_access_units(packets):
    """Access units (byte-stream H.264) from RTP packets in arrival order, each
    with its RTP timestamp and the capture time in its last packet."""
    units, nals = [], []
    for packet in packets:
        rtp = parse_rtp(packet)
        payload = rtp_payload(packet)
        kind = payload[0] & 0x1F
        if kind == 24:  # STAP-A: NAL units, each after its 16-bit size
            position = 1
            while position + 2 <= len(payload):
                size = int.from_bytes(payload[position:position + 2], "big")
                nals.append(payload[position + 2:position + 2 + size])
                position += 2 + size
        elif kind == 28:  # FU-A: one NAL unit in fragments
            if payload[1] & 0x80:
                nals.append(bytes([(payload[0] & 0xE0) | (payload[1] & 0x1F)]))
            nals[-1] += payload[2:]
        else:
            nals.append(payload)
        if packet[1] & 0x80:  # marker: the access unit is complete
            data = b"".join(b"\x00\x00\x00\x01" + nal for nal in nals)
            units.append(RtpUnit(rtp["timestamp"], capture_time_ns(rtp), data))
            nals = []
    return units


@needs_pyav
@pytest.mark.parametrize("source_fps, fps", [(60, 30), (50, 25), (60, 24)], ids=["60-to-30", "50-to-25", "60-to-24"])
def test_live_frame_rate_cap_sends_each_frame_once_with_its_own_time(source_fps, fps, streams):
    """A live source faster than the asked rate: frames over it are dropped,
    none is repeated, and each one sent keeps its capture time and an RTP
    timestamp of its own; over the stream's own times the rate is the asked one."""
    step_ns = NS_PER_S // source_fps
    pushed = {CAPTURE_BASE_NS + index * step_ns: index for index in range(2**INDEX_BITS)}
    with udp_socket() as sock:
        port = sock.getsockname()[1]
        sender = streams(ov.Stream(ov.Src.app(PICTURE_WIDTH, PICTURE_HEIGHT, "RGB", auto_timestamp=False),
                                   ov.Sink.udp_rtp("127.0.0.1", port), ov.StreamOptions(fps=fps)))
        sender.open()
        for stamp, index in pushed.items():
            push(sender, indexed_picture(index), stamp)
            time.sleep(step_ns / NS_PER_S)  # a live pace, so no datagram is lost on a busy machine
        sender.close()
        units = h264_access_units(receive_datagrams(sock, 2.0))

    stamps = [unit.rtp_timestamp for unit in units]
    assert len(set(stamps)) == len(stamps), f"RTP timestamps repeat: {stamps}"
    shown = decode_units("H264", units)
    indexes = [index for _, index in shown]
    assert None not in indexes, f"damaged pictures: {indexes}"
    assert indexes == sorted(set(indexes)), f"pictures repeated or out of order: {indexes}"
    wrong = [(index, units[position].capture_ns) for position, index in shown
             if units[position].capture_ns != CAPTURE_BASE_NS + index * step_ns]
    assert not wrong, f"pictures with another frame's time (index, time): {wrong[:5]}"
    assert len(indexes) >= (2**INDEX_BITS - 1) * fps // source_fps, f"frames lost: {indexes}"
    # The rate by the stream's own clock: RTP timestamps, 90 kHz.
    span = (stamps[-1] - stamps[0]) % 2**32
    rate = (len(stamps) - 1) * RTP_CLOCK_RATE / span
    assert abs(rate - fps) <= 0.02 * fps, f"{rate:.2f} frames per second instead of {fps}: {indexes}"


def test_live_frame_rate_cap_sends_a_kept_frame_without_waiting_for_the_next(streams):
    """A source at 60 frames per second capped to 30: the frames with even
    indexes are kept, and each one leaves before the frame after it is pushed."""
    step_ns = NS_PER_S // 60
    with udp_socket() as sock:
        port = sock.getsockname()[1]
        sender = streams(ov.Stream(ov.Src.app(PICTURE_WIDTH, PICTURE_HEIGHT, "RGB", auto_timestamp=False),
                                   ov.Sink.udp_rtp("127.0.0.1", port), ov.StreamOptions(fps=30)))
        sender.open()
        late = []
        for index in range(0, 20, 2):
            for pushed in (index - 1, index) if index else (index,):
                push(sender, indexed_picture(pushed), CAPTURE_BASE_NS + pushed * step_ns)
            kept = CAPTURE_BASE_NS + index * step_ns
            datagrams = receive_datagrams(sock, 10.0, until=lambda got: capture_time_ns(parse_rtp(got[-1])) == kept)
            if not datagrams or capture_time_ns(parse_rtp(datagrams[-1])) != kept:
                late.append(index)
        assert not late, f"kept frames that did not leave before the next frame came: {late}"
