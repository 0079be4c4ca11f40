"""MPEG-TS over SRT in and out, with ffmpeg as the independent peer: each side
as caller and as listener, with and without encryption, the passphrase kept
out of every log line, and a refused passphrase failing the stream."""

import re
import shutil
import subprocess

import pytest

import orvane_video as ov
from engine_support import gstreamer_version, collect_frames, ffprobe_video, free_udp_port, run_script


# A known fault on GStreamer 1.26 (Debian 13), found by the fresh Debian 13 run
# and not mended yet: a recording beside a listening source holds fewer frames
# than the stream received. The frames it gets from 1.26's MPEG-TS input come
# with times that now and then go backwards, and the MP4 muxer drops those.
ON_1_26 = gstreamer_version() >= (1, 26)


def _gst_has(factory):
    return shutil.which("gst-inspect-1.0") is not None and subprocess.run(
        ["gst-inspect-1.0", "--exists", factory], capture_output=True, timeout=30).returncode == 0


def _ffmpeg_speaks_srt():
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        return False
    listed = subprocess.run(["ffmpeg", "-hide_banner", "-protocols"], capture_output=True, text=True, timeout=30)
    return re.search(r"^\s*srt\s*$", listed.stdout, re.MULTILINE) is not None


pytestmark = [
    pytest.mark.skipif(not (_gst_has("srtsrc") and _gst_has("srtsink")),
                       reason="srtsrc/srtsink (gst-plugins-bad) are not installed"),
    pytest.mark.skipif(not _ffmpeg_speaks_srt(), reason="ffmpeg/ffprobe without the srt protocol"),
]

SECRET = "orvane-test-secret"
WRONG_SECRET = "not-the-test-secret"
WIDTH, HEIGHT = 320, 240

# (query both ends add, the same for ffmpeg): plain and encrypted.
CRYPTO = [
    pytest.param("", id="plain"),
    pytest.param(f"&passphrase={SECRET}&pbkeylen=32", id="encrypted"),
]
# Which end we are: we listen and ffmpeg calls, or the other way round.
ROLES = ["we-listen", "we-call"]


def our_uri(role, port, query):
    return (f"srt://:{port}?mode=listener{query}" if role == "we-listen"
            else f"srt://127.0.0.1:{port}?mode=caller{query}")


def peer_url(role, port, query):
    return (f"srt://127.0.0.1:{port}?mode=caller{query}" if role == "we-listen"
            else f"srt://:{port}?mode=listener{query}")


def ffmpeg_sender(url, seconds, encoder="libx264"):
    """ffmpeg sending a live test pattern (H.264 unless told) as MPEG-TS over SRT."""
    headers = ["-x264-params", "repeat-headers=1"] if encoder == "libx264" else ["-x265-params", "repeat-headers=1"]
    return subprocess.Popen([
        "ffmpeg", "-v", "error", "-nostdin", "-re",
        "-f", "lavfi", "-i", f"testsrc2=size={WIDTH}x{HEIGHT}:rate=30", "-t", str(seconds),
        "-c:v", encoder, "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
        "-g", "15", *headers, "-f", "mpegts", url,
    ], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def _ffmpeg_has_libx265():
    if shutil.which("ffmpeg") is None:
        return False
    listed = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True, text=True, timeout=30)
    return "libx265" in listed.stdout


needs_libx265 = pytest.mark.skipif(not _ffmpeg_has_libx265(), reason="ffmpeg has no libx265 encoder")


def ffmpeg_recorder(url, path, frames):
    """ffmpeg reading MPEG-TS over SRT into a file, stream copy."""
    return subprocess.Popen(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", url, "-frames:v", str(frames),
                             "-c", "copy", "-f", "mpegts", str(path)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


@pytest.fixture
def processes():
    """Peer processes of a test; any still running are stopped afterwards."""
    started = []

    def track(process):
        started.append(process)
        return process

    yield track
    for process in started:
        if process.poll() is None:
            process.kill()
        process.wait(timeout=10)


@pytest.mark.parametrize("query", CRYPTO)
@pytest.mark.parametrize("role", ROLES)
def test_source_receives_frames_from_ffmpeg(role, query, streams, processes):
    port = free_udp_port()
    if role == "we-call":
        processes(ffmpeg_sender(peer_url(role, port, query), 20))
    stream = streams(ov.Stream(ov.Src.srt(our_uri(role, port, query)), ov.Sink.app()))
    stream.open()
    if role == "we-listen":
        processes(ffmpeg_sender(peer_url(role, port, query), 20))
    frames = collect_frames(stream.recv_frame, 20, timeout=20)
    assert len(frames) == 20, f"only {len(frames)} frames arrived"
    assert {(f.width, f.height) for f in frames} == {(WIDTH, HEIGHT)}
    assert stream.stats()["frames"]["source"] >= 20


@pytest.mark.parametrize("query", CRYPTO)
@pytest.mark.parametrize("role", ROLES)
def test_sink_sends_h264_that_ffmpeg_reads(role, query, tmp_path, streams, processes, logs):
    port = free_udp_port()
    recording = tmp_path / "received.ts"
    recorder = None
    if role == "we-call":
        recorder = processes(ffmpeg_recorder(peer_url(role, port, query), recording, 90))
    stream = streams(ov.Stream(ov.Src.test(), ov.Sink.srt(our_uri(role, port, query))))
    stream.open()
    if role == "we-listen":
        # The caller arrives after the stream is already sending.
        assert logs.wait_for(r"^\[SRT sink\] Streaming$", timeout=10)
        recorder = processes(ffmpeg_recorder(peer_url(role, port, query), recording, 90))
    assert recorder.wait(timeout=30) == 0, recorder.stderr.read().decode(errors="replace")[-2000:]
    stats = stream.stats()
    stream.close()

    probe = ffprobe_video(recording)
    assert probe["codec"] == "h264"
    # A caller that joins late decodes from the next key frame on.
    assert probe["frames"] >= 30
    assert stats["encoded_bytes"] > 0
    assert stats["frames"]["sinks"][0] > 0


@needs_libx265
def test_source_receives_h265_when_the_stream_codec_says_so(streams, processes):
    port = free_udp_port()
    stream = streams(ov.Stream(ov.Src.srt(f"srt://:{port}?mode=listener"), ov.Sink.app(),
                               ov.StreamOptions(codec=ov.Codec.H265)))
    stream.open()
    processes(ffmpeg_sender(f"srt://127.0.0.1:{port}?mode=caller", 20, encoder="libx265"))
    frames = collect_frames(stream.recv_frame, 20, timeout=20)
    assert len(frames) == 20, f"only {len(frames)} frames arrived"
    assert {(f.width, f.height) for f in frames} == {(WIDTH, HEIGHT)}


# A known fault: the stream is built again around the codec its first video
# shows, and that closes the SRT connection; a caller that does not call
# again (ffmpeg) ends after a few frames, and the recording stays empty.
@pytest.mark.xfail(strict=False, reason="following the input's codec drops the SRT connection")
@needs_libx265
def test_source_left_at_the_default_codec_records_h265_as_it_comes(tmp_path, streams, processes, logs):
    """The codec option left out: the stream follows the sender's H.265 and
    records it without encoding it again."""
    port = free_udp_port()
    recording = tmp_path / "rec.mp4"
    stream = streams(ov.Stream(ov.Src.srt(f"srt://:{port}?mode=listener"), ov.Sink.file(str(recording))))
    stream.open()
    sender = processes(ffmpeg_sender(f"srt://127.0.0.1:{port}?mode=caller", 4, encoder="libx265"))
    assert sender.wait(timeout=60) == 0, sender.stderr.read()
    assert stream.close() is None
    probe = ffprobe_video(recording)
    assert (probe["codec"], probe["width"], probe["height"]) == ("hevc", WIDTH, HEIGHT)
    assert probe["frames"] > 0
    assert logs.matching(r"^\[codec\] the input is H265") == [
        "[codec] the input is H265: the stream is built again to send it as it comes"]
    assert stream.stats()["encoded_bytes"] == 0  # passed through, never encoded here


@needs_libx265
def test_source_names_the_codec_it_was_not_set_for(streams, processes, logs):
    port = free_udp_port()
    stream = streams(ov.Stream(ov.Src.srt(f"srt://:{port}?mode=listener"), ov.Sink.fake()))
    stream.open()
    processes(ffmpeg_sender(f"srt://127.0.0.1:{port}?mode=caller", 20, encoder="libx265"))
    expected = ("[MPEG-TS] the transport stream carries video/x-h265, which h264parse cannot take: "
                "set StreamOptions.codec to match")
    assert logs.wait_for(re.escape(expected), timeout=20), logs.messages()


@pytest.mark.parametrize("role", ROLES)
def test_source_goes_on_when_its_peer_leaves_and_comes_back(role, streams, processes):
    """A listener takes the next caller; a caller calls the listener again."""
    port = free_udp_port()
    options = ov.StreamOptions(reconnect=ov.ReconnectOptions(retry_delay_s=0.5))
    stream = streams(ov.Stream(ov.Src.srt(our_uri(role, port, "")), ov.Sink.app(), options))
    stream.open()
    for visit in range(2):
        sender = processes(ffmpeg_sender(peer_url(role, port, ""), 2))
        frames = collect_frames(stream.recv_frame, 15, timeout=20)
        assert len(frames) == 15, f"visit {visit}: only {len(frames)} frames arrived"
        assert sender.wait(timeout=30) == 0
        assert stream.stats()["state"] == "playing"


@pytest.mark.xfail(ON_1_26, reason="GStreamer 1.26: frames with backward times are lost from the recording",
                   strict=False)
def test_a_file_beside_the_source_keeps_every_frame_across_a_returning_caller(tmp_path, streams, processes):
    port = free_udp_port()
    recording = tmp_path / "recording.mp4"
    options = ov.StreamOptions(reconnect=ov.ReconnectOptions(retry_delay_s=0.5))
    stream = streams(ov.Stream(ov.Src.srt(f"srt://:{port}?mode=listener"),
                               [ov.Sink.app(), ov.Sink.file(str(recording))], options))
    stream.open()
    for visit in range(2):
        sender = processes(ffmpeg_sender(f"srt://127.0.0.1:{port}?mode=caller", 2))
        assert len(collect_frames(stream.recv_frame, 15, timeout=20)) == 15, f"visit {visit}"
        assert sender.wait(timeout=30) == 0
    received = stream.stats()["frames"]["source"]
    stream.close()
    # close() lets out what the demuxer and the muxer still held, so the file
    # may hold more than was counted before it, never less.
    assert ffprobe_video(recording)["frames"] >= received >= 30


def test_listening_sink_serves_a_caller_that_comes_back(tmp_path, streams, processes):
    port = free_udp_port()
    stream = streams(ov.Stream(ov.Src.test(), ov.Sink.srt(f"srt://:{port}?mode=listener")))
    stream.open()
    for visit in range(2):
        recording = tmp_path / f"visit-{visit}.ts"
        recorder = processes(ffmpeg_recorder(f"srt://127.0.0.1:{port}?mode=caller", recording, 60))
        assert recorder.wait(timeout=30) == 0, recorder.stderr.read().decode(errors="replace")[-2000:]
        probe = ffprobe_video(recording)
        assert probe["codec"] == "h264"
        assert probe["frames"] >= 30, f"visit {visit}"
    assert stream.stats()["state"] == "playing"


def test_sink_shares_the_encoding_with_other_encoded_sinks(tmp_path, streams, processes):
    port = free_udp_port()
    recording = tmp_path / "received.ts"
    stream = streams(ov.Stream(ov.Src.test(), [ov.Sink.app_encoded(), ov.Sink.srt(f"srt://:{port}?mode=listener")]))
    stream.open()
    recorder = processes(ffmpeg_recorder(f"srt://127.0.0.1:{port}?mode=caller", recording, 60))
    units = collect_frames(stream.recv_encoded, 10, timeout=15)
    assert recorder.wait(timeout=30) == 0, recorder.stderr.read().decode(errors="replace")[-2000:]
    stats = stream.stats()
    stream.close()
    assert len(units) == 10
    probe = ffprobe_video(recording)
    assert probe["codec"] == "h264" and probe["frames"] >= 30
    # One encoder feeds both: its output is counted once, each sink counts what it took.
    assert stats["frames"]["encoded"] > 0 and stats["encoded_bytes"] > 0
    assert all(count > 0 for count in stats["frames"]["sinks"])


def test_printed_forms_mask_the_passphrase(streams, logs):
    source_port, sink_port = free_udp_port(), free_udp_port()
    source_uri = f"srt://:{source_port}?mode=listener&passphrase={SECRET}&pbkeylen=16&streamid=cam1"
    sink_uri = f"srt://:{sink_port}?latency=200&passphrase={SECRET}"
    stream = streams(ov.Stream(ov.Src.srt(source_uri), ov.Sink.srt(sink_uri)))
    stream.open()
    stream.close()
    start = logs.matching(r"^\[orvane-video\] src=")
    assert start, logs.messages()
    assert start[0].startswith(
        f'[orvane-video] src=Srt {{ uri: "srt://:{source_port}?mode=listener&passphrase=***&pbkeylen=16&streamid=cam1" }}'
        f' sink=Srt {{ uri: "srt://:{sink_port}?latency=200&passphrase=***" }} codec=')
    assert not [m for m in logs.messages() if SECRET in m]


@pytest.mark.parametrize("uri, complaint", [
    ("udp://:9000", "expected srt://HOST:PORT or srt://:PORT"),
    ("srt://:0?mode=listener", "the port must be a number from 1 to 65535"),
    ("srt://127.0.0.1:9000?mode=rendezvous", "mode must be caller or listener"),
    ("srt://:9000?mode=caller", "a caller needs a host to call"),
    (f"srt://:9000?passphrase={SECRET}&pbkeylen=20", "pbkeylen must be 16, 24 or 32"),
    ("srt://:9000?passphrase=short", "the passphrase must have 10 to 79 characters"),
    (f"srt://:9000?passphrase={SECRET}&latency=soon", "latency must be a whole number of milliseconds"),
    (f"srt://:9000?passphrase={SECRET}&colour=blue", "unknown parameter 'colour'"),
])
@pytest.mark.parametrize("end", ["source", "sink"])
def test_a_bad_uri_fails_open_with_a_masked_message(end, uri, complaint, streams, logs):
    if end == "source":
        stream = streams(ov.Stream(ov.Src.srt(uri), ov.Sink.fake()))
    else:
        stream = streams(ov.Stream(ov.Src.test(), ov.Sink.srt(uri)))
    with pytest.raises(RuntimeError) as failure:
        stream.open()
    message = str(failure.value)
    assert "Invalid SRT URI" in message and complaint in message
    assert SECRET not in message
    assert not [m for m in logs.messages() if SECRET in m]


# A refused call runs in a process of its own: libsrt refuses inside C++
# exceptions, which must not take the test run down with them if that breaks again.
REFUSED_CALL = """
import json, orvane_video as ov
stream = ov.Stream({source}, {sink})
try:
    stream.open()
    stream.run(seconds=20)
    print(json.dumps({{"error": None}}))
except RuntimeError as error:
    print(json.dumps({{"error": str(error)}}))
"""


@pytest.mark.parametrize("caller_query", [
    pytest.param(f"&passphrase={WRONG_SECRET}", id="wrong-passphrase"),
    pytest.param("", id="no-passphrase"),
])
@pytest.mark.parametrize("listener", ["ffmpeg", "ours"])
def test_a_refused_passphrase_fails_the_calling_source(listener, caller_query, streams, processes):
    port = free_udp_port()
    listening_uri = f"srt://:{port}?mode=listener&passphrase={SECRET}"
    if listener == "ffmpeg":
        processes(ffmpeg_sender(listening_uri, 40))
    else:
        ours = streams(ov.Stream(ov.Src.test(), ov.Sink.srt(listening_uri)))
        ours.open()
    caller = f"srt://127.0.0.1:{port}?mode=caller{caller_query}"
    outcome, _ = run_script(REFUSED_CALL.format(source=f"ov.Src.srt({caller!r})", sink="ov.Sink.fake()"))
    assert outcome["error"] is not None, "the stream ran on without its peer"
    assert "the SRT peer refused the passphrase" in outcome["error"]
    assert WRONG_SECRET not in outcome["error"]
    if listener == "ours":
        # A listener that refused one caller goes on listening for the right one.
        assert ours.stats()["state"] == "playing"


def test_a_refused_passphrase_fails_the_calling_sink(processes):
    port = free_udp_port()
    recording_nowhere = ffmpeg_recorder(f"srt://:{port}?mode=listener&passphrase={SECRET}", "/dev/null", 30)
    processes(recording_nowhere)
    caller = f"srt://127.0.0.1:{port}?mode=caller&passphrase={WRONG_SECRET}"
    outcome, _ = run_script(REFUSED_CALL.format(source="ov.Src.test()", sink=f"ov.Sink.srt({caller!r})"))
    assert outcome["error"] is not None, "the stream ran on without its peer"
    # GStreamer 1.22's srtsink does not say why the call failed: the message names both causes.
    assert "refused the passphrase" in outcome["error"]
    assert WRONG_SECRET not in outcome["error"]
