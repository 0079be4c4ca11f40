"""The input's codec is read from the input; StreamOptions.codec is what the sinks get.

Files and transport streams are made by ffmpeg; every output is read back by
ffprobe (codec and frame count)."""

import os
import shutil
import subprocess
import sys

import pytest

import orvane_video as ov
from conftest import RtspServer, _rtsp_server_binary
from engine_support import collect_frames, ffprobe_video, free_udp_port

FRAMES = 30  # one second at 30 fps
ENCODERS = {"h264": ["libx264"], "hevc": ["libx265", "-tag:v", "hvc1"], "av1": ["libaom-av1", "-cpu-used", "8"]}
EXPECTED = {None: None, "H264": "h264", "H265": "hevc"}


def ffmpeg_has_encoder(name):
    out = subprocess.run(["ffmpeg", "-hide_banner", "-encoders"], capture_output=True, text=True, timeout=30).stdout
    return any(line.split()[1:2] == [name] for line in out.splitlines())


def gstreamer_has(element):
    return subprocess.run(["gst-inspect-1.0", "--exists", element]).returncode == 0


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    """One second of 320x240 test pattern in each codec ffmpeg can write here."""
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        pytest.skip("ffmpeg and ffprobe are needed to make and check media")
    root = tmp_path_factory.mktemp("codecs")
    made = {}
    for codec, args in ENCODERS.items():
        if ffmpeg_has_encoder(args[0]):
            path = root / f"{codec}.mp4"
            subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi",
                            "-i", "testsrc2=size=320x240:rate=30", "-frames:v", str(FRAMES),
                            "-c:v", *args, "-pix_fmt", "yuv420p", "-g", "15", str(path)],
                           check=True, timeout=300)
            made[codec] = path
    return made


def clip(clips, codec):
    if codec not in clips:
        pytest.skip(f"ffmpeg here has no {ENCODERS[codec][0]} encoder")
    if codec == "av1" and not (gstreamer_has("dav1ddec") or gstreamer_has("av1dec")):
        pytest.skip("GStreamer here has no AV1 decoder")
    return clips[codec]


def options(codec):
    return ov.StreamOptions() if codec is None else ov.StreamOptions(codec=getattr(ov.Codec, codec))


def rtp_payload(packet):
    """The payload of an RTP packet."""
    offset = 12 + 4 * (packet[0] & 0x0F)
    if packet[0] & 0x10:
        offset += 4 + 4 * int.from_bytes(packet[offset + 2:offset + 4], "big")
    end = len(packet) - (packet[-1] if packet[0] & 0x20 else 0)
    return packet[offset:end]


def annexb_from_rtp(packets, h265):
    """The H.264 or H.265 byte stream inside RTP packets: single NAL units,
    aggregation packets and fragmentation units, in arrival order (loopback
    keeps the order of sending)."""
    out = bytearray()
    start = b"\x00\x00\x00\x01"
    header = 2 if h265 else 1
    aggregate, fragment = (48, 49) if h265 else (24, 28)
    for payload in map(rtp_payload, packets):
        kind = (payload[0] >> 1) & 0x3F if h265 else payload[0] & 0x1F
        if kind == aggregate:
            i = header
            while i + 2 <= len(payload):
                size = int.from_bytes(payload[i:i + 2], "big")
                out += start + payload[i + 2:i + 2 + size]
                i += 2 + size
        elif kind == fragment:
            unit = payload[header]
            if unit & 0x80:  # the first fragment carries the NAL unit header
                if h265:
                    out += start + bytes([(payload[0] & 0x81) | ((unit & 0x3F) << 1), payload[1]])
                else:
                    out += start + bytes([(payload[0] & 0xE0) | (unit & 0x1F)])
            out += payload[header + 1:]
        else:
            out += start + payload
    return bytes(out)


def read_waiting(sock):
    """Every datagram already in the socket's receive buffer."""
    datagrams = []
    sock.setblocking(False)
    try:
        while True:
            datagrams.append(sock.recv(65536))
    except BlockingIOError:
        return datagrams
    finally:
        sock.setblocking(True)


def probe_stream(path, data, codec):
    """ffprobe of a raw byte stream, told its format by the file's extension."""
    target = path.with_suffix({"h264": ".h264", "hevc": ".hevc", "av1": ".obu"}[codec])
    target.write_bytes(data)
    return ffprobe_video(target)


def play_into(sink_kind, source, stream_options, tmp_path, udp_receiver, streams, expected):
    """Plays a file source to its end into one encoded sink; ffprobe of the output."""
    if sink_kind == "app_encoded":
        stream = streams(ov.Stream(source, ov.Sink.app_encoded(), stream_options))
        return probe_stream(tmp_path / "out", b"".join(unit.data for unit in stream.encoded()), expected)
    if sink_kind == "file":
        out = tmp_path / "out.mp4"
        sink = ov.Sink.file(str(out))
    else:
        sock = udp_receiver()  # 4 MiB of receive buffer hold the whole second
        port = sock.getsockname()[1]
        sink = ov.Sink.udp_mpegts("127.0.0.1", port) if sink_kind == "udp_mpegts" else ov.Sink.udp_rtp("127.0.0.1", port)
    stream = streams(ov.Stream(source, sink, stream_options))
    stream.open()
    stream.run(60)
    stream.close()
    if sink_kind == "file":
        return ffprobe_video(out)
    datagrams = read_waiting(sock)
    if sink_kind == "udp_mpegts":
        out = tmp_path / "out.ts"
        out.write_bytes(b"".join(datagrams))
        return ffprobe_video(out)
    probe = probe_stream(tmp_path / "out", annexb_from_rtp(datagrams, expected == "hevc"), expected)
    # Pictures are counted by the marker bit that ends each one: ffprobe takes
    # the parameter sets the payloader repeats before every slice of a key
    # frame for the start of another picture.
    probe["frames"] = sum(1 for packet in datagrams if packet[1] & 0x80)
    return probe


FILE_CASES = [
    # file's codec, StreamOptions.codec, what the sinks get
    pytest.param("h264", "H265", "hevc", id="h264-to-h265"),
    pytest.param("hevc", "H264", "h264", id="h265-to-h264"),
    pytest.param("hevc", None, "hevc", id="h265-kept-by-default"),
    pytest.param("av1", None, "av1", id="av1-kept-by-default"),
    pytest.param("av1", "H264", "h264", id="av1-to-h264"),
]
SINKS = ["file", "app_encoded", "udp_rtp", "udp_mpegts"]


@pytest.mark.parametrize("sink_kind", SINKS)
@pytest.mark.parametrize("input_codec, codec, expected", FILE_CASES)
def test_file_into_each_encoded_sink(input_codec, codec, expected, sink_kind, clips, tmp_path, udp_receiver,
                                     streams, logs):
    if expected == "av1" and sink_kind in ("udp_rtp", "udp_mpegts"):
        pytest.skip("AV1 over RTP and MPEG-TS is not checked here")
    if expected == "av1" and not any(gstreamer_has(e) for e in ("rav1enc", "svtav1enc", "av1enc")):
        pytest.skip("GStreamer here has no AV1 encoder")
    source = ov.Src.file(str(clip(clips, input_codec)))
    probe = play_into(sink_kind, source, options(codec), tmp_path, udp_receiver, streams, expected)
    assert (probe["codec"], probe["frames"]) == (expected, FRAMES)
    recoded = logs.matching(r"^\[codec\] the input is ")
    assert len(recoded) == (1 if codec is not None and EXPECTED[codec] != input_codec else 0)


def test_codec_left_out_still_reads_back_h264():
    stream_options = ov.StreamOptions()
    assert stream_options.codec == ov.Codec.H264
    assert ov.StreamOptions(codec=None).codec == ov.Codec.H264


@pytest.mark.parametrize("assigned, expected", [(False, "hevc"), (True, "h264")])
def test_codec_assigned_after_construction_is_the_callers_choice(assigned, expected, clips, tmp_path, streams):
    """Assigning the value the option already reads back still sets it."""
    stream_options = ov.StreamOptions()
    if assigned:
        stream_options.codec = ov.Codec.H264
    stream = streams(ov.Stream(ov.Src.file(str(clip(clips, "hevc"))), ov.Sink.app_encoded(), stream_options))
    probe = probe_stream(tmp_path / "out", b"".join(unit.data for unit in stream.encoded()), expected)
    assert (probe["codec"], probe["frames"]) == (expected, FRAMES)


SENT = 150  # frames an H.265 sender sends in the recording test
GOP = 15


def mpegts_h265_sender(port, seconds):
    return [
        "ffmpeg", "-v", "error", "-nostdin", "-re",
        "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-t", str(seconds),
        "-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
        "-g", str(GOP), "-x265-params", "repeat-headers=1:log-level=error",
        "-f", "mpegts", f"udp://127.0.0.1:{port}?pkt_size=1316",
    ]


def nal_types_h265(unit):
    types, i = [], 0
    while (i := unit.find(b"\x00\x00\x01", i)) >= 0 and i + 3 < len(unit):
        types.append((unit[i + 3] >> 1) & 0x3F)
        i += 3
    return types


# StreamOptions.codec, what the sinks get, of an H.265 network input
NETWORK_CASES = [
    pytest.param(None, "hevc", id="h265-kept-by-default"),
    pytest.param("H265", "hevc", id="h265-passed-through"),
    pytest.param("H264", "h264", id="h265-to-h264"),
]


@pytest.mark.parametrize("codec, expected", NETWORK_CASES)
def test_h265_transport_stream_over_udp(codec, expected, tmp_path, streams):
    """Network sources learn the codec when the video arrives: left out or
    set to the sender's, the video passes through; set to another, it is
    decoded and encoded again."""
    if not ffmpeg_has_encoder("libx265"):
        pytest.skip("ffmpeg here has no libx265 encoder")
    port = free_udp_port()
    stream = streams(ov.Stream(ov.Src.udp_mpegts(port), ov.Sink.app_encoded(), options(codec)))
    stream.open()
    sender = subprocess.Popen(mpegts_h265_sender(port, 20), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        units = collect_frames(stream.recv_encoded, 20, timeout=30)
    finally:
        sender.kill()
        sender.wait(10)
    assert len(units) == 20
    probe = probe_stream(tmp_path / "out", b"".join(unit.data for unit in units), expected)
    assert probe["codec"] == expected and probe["frames"] > 0
    # What the stream encodes itself is counted like any encoder's output.
    assert (stream.stats()["encoded_bytes"] > 0) == (expected == "h264")


@pytest.mark.parametrize("codec, expected", NETWORK_CASES)
def test_h265_transport_stream_recorded_to_a_file(codec, expected, tmp_path, streams, logs):
    """A recording of an H.265 sender holds every frame from the first key
    frame it met to the sender's end, in the codec the table says."""
    if not ffmpeg_has_encoder("libx265"):
        pytest.skip("ffmpeg here has no libx265 encoder")
    port = free_udp_port()
    out = tmp_path / "rec.mp4"
    stream = streams(ov.Stream(ov.Src.udp_mpegts(port), ov.Sink.file(str(out)), options(codec)))
    stream.open()
    sender = mpegts_h265_sender(port, 20)
    sender[sender.index("-t") : sender.index("-t") + 2] = ["-frames:v", str(SENT)]
    subprocess.run(sender, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60, check=True)
    stream.close()
    probe = ffprobe_video(out)
    assert probe["codec"] == expected
    # The stream is open before the sender starts, so nothing is lost on
    # loopback, except when it follows the input's codec: the key frames that
    # pass while it is built again around the codec its first video showed.
    assert SENT - (2 * GOP if codec is None else 0) <= probe["frames"] <= SENT
    # One line says what became of the input's codec, when anything did.
    said = logs.matching(r"^\[codec\] the input is H265")
    assert said == {
        None: ["[codec] the input is H265: the stream is built again to send it as it comes"],
        "H265": [],
        "H264": ["[codec] the input is H265, the stream sends H264: decoding and encoding again"],
    }[codec]


def test_h265_transport_stream_decodes_for_a_raw_sink(streams):
    if not ffmpeg_has_encoder("libx265"):
        pytest.skip("ffmpeg here has no libx265 encoder")
    port = free_udp_port()
    stream = streams(ov.Stream(ov.Src.udp_mpegts(port), ov.Sink.app("RGB")))
    stream.open()
    sender = subprocess.Popen(mpegts_h265_sender(port, 20), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        frames = collect_frames(stream.recv_frame, 10, timeout=30)
    finally:
        sender.kill()
        sender.wait(10)
    assert len(frames) == 10
    assert {(f.width, f.height) for f in frames} == {(320, 240)}


@pytest.fixture
def h265_rtsp_server():
    binary = _rtsp_server_binary()
    if binary is None:
        pytest.skip("RTSP test server not built (set ORVANE_RTSP_SERVER or build tests/peers/rtsp_server)")
    server = RtspServer(binary, "h265")
    server.start()
    yield server
    server.stop()


@pytest.mark.parametrize("codec, expected", NETWORK_CASES)
def test_h265_rtsp_server(codec, expected, h265_rtsp_server, tmp_path, streams):
    stream = streams(ov.Stream(ov.Src.rtsp(h265_rtsp_server.url), ov.Sink.app_encoded(), options(codec)))
    stream.open()
    units = collect_frames(stream.recv_encoded, 20, timeout=30)
    assert len(units) == 20
    probe = probe_stream(tmp_path / "out", b"".join(unit.data for unit in units), expected)
    assert probe["codec"] == expected and probe["frames"] > 0


@pytest.mark.parametrize("codec, expected", [(None, "hevc"), ("H264", "h264")])
def test_custom_description_codec_comes_from_its_parser(codec, expected, tmp_path, streams):
    description = ("videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 "
                   "! x265enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! h265parse")
    stream = streams(ov.Stream(ov.Src.custom(description), ov.Sink.app_encoded(), options(codec)))
    stream.open()
    units = collect_frames(stream.recv_encoded, 20, timeout=30)
    assert len(units) == 20
    probe = probe_stream(tmp_path / "out", b"".join(unit.data for unit in units), expected)
    assert probe["codec"] == expected and probe["frames"] > 0


def plugins_without(tmp_path, left_out):
    """A plugin directory of links to every installed GStreamer plugin but one."""
    installed = subprocess.run(["pkg-config", "--variable=pluginsdir", "gstreamer-1.0"],
                               capture_output=True, text=True).stdout.strip()
    if not installed or not os.path.isdir(installed):
        pytest.skip("pkg-config does not name GStreamer's plugin directory")
    directory = tmp_path / "plugins"
    directory.mkdir()
    for name in os.listdir(installed):
        if name.endswith(".so") and name != left_out:
            (directory / name).symlink_to(os.path.join(installed, name))
    return directory


UNDECODABLE = ("the input is H265 video, which cannot be decoded here: the GStreamer element avdec_h265 is missing "
               "(install gstreamer1.0-libav)")

# The child opens the stream (and starts the sender, if any), then prints the
# first error it raises, at open() or while frames are awaited.
UNDECODABLE_CASES = [
    pytest.param("file", "pipeline build failed: " + UNDECODABLE, id="file-at-open"),
    pytest.param("udp_mpegts", "pipeline error: [src_bin] " + UNDECODABLE, id="mpegts-when-the-video-arrives"),
]
CHILD = """
import subprocess, sys
import orvane_video as ov
kind, clip, port, sender_command = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
source = ov.Src.file(clip) if kind == "file" else ov.Src.udp_mpegts(port)
sender = None
error = "no error"
try:
    stream = ov.Stream(source, ov.Sink.app("RGB"))
    stream.open()
    if kind != "file":
        sender = subprocess.Popen(sender_command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(150):
        if stream.recv_frame(timeout_ms=200) is not None:
            error = "a frame arrived"
            break
except RuntimeError as raised:
    error = str(raised)
finally:
    if sender is not None:
        sender.kill()
        sender.wait(10)
print(error)
"""


@pytest.mark.parametrize("kind, expected", UNDECODABLE_CASES)
def test_an_input_this_machine_cannot_decode_fails_at_once_naming_element_and_package(kind, expected, clips, tmp_path):
    """Without the libav plugin there is no H.265 decoder; the stream runs in a
    child process that sees only the other plugins."""
    path = clip(clips, "hevc")
    port = free_udp_port()
    plugins = plugins_without(tmp_path, "libgstlibav.so")
    env = dict(os.environ, GST_PLUGIN_SYSTEM_PATH_1_0=str(plugins), GST_REGISTRY_1_0=str(tmp_path / "registry.bin"),
               GST_PLUGIN_PATH_1_0="")
    module_dir = os.path.dirname(os.path.abspath(ov.__file__))
    env["PYTHONPATH"] = module_dir + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    proc = subprocess.run([sys.executable, "-c", CHILD, kind, str(path), str(port), *mpegts_h265_sender(port, 20)],
                          env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    # The error's first line; GStreamer's debug text may follow it.
    assert expected in proc.stdout.splitlines(), proc.stdout
