"""keyframe_interval reaches every encoder family installed here: key frames,
as ffprobe flags them, come exactly every N frames."""

import subprocess

import pytest

import orvane_video as ov
from engine_support import ffprobe_video

WIDTH, HEIGHT = 128, 96  # SVT-AV1 takes nothing below 64x64
FRAMES = 45
INTERVAL = 10
FRAME_NS = 33_333_333
BASE_NS = 1_700_000_000 * 1_000_000_000

LOW = ov.EncoderProfile.LowLatency
# (codec, variable, value naming the encoder, element factory, profile). OpenH264
# skips frames under its low-latency rate control, and counts its interval in
# the frames it keeps: Balanced keeps every frame, so the file shows the interval.
FAMILIES = [
    ("H264", "ORVANE_H264_ENCODER", "x264", "x264enc", LOW),
    ("H264", "ORVANE_H264_ENCODER", "openh264", "openh264enc", ov.EncoderProfile.Balanced),
    ("H265", None, None, "x265enc", LOW),
    ("AV1", "ORVANE_AV1_ENCODER", "av1enc", "av1enc", LOW),
    ("AV1", "ORVANE_AV1_ENCODER", "rav1enc", "rav1enc", LOW),
    ("AV1", "ORVANE_AV1_ENCODER", "svtav1enc", "svtav1enc", LOW),
]


def factory_installed(name):
    return subprocess.run(["gst-inspect-1.0", "--exists", name]).returncode == 0


def moving_picture(index):
    """A diagonal gradient that slides two pixels per frame: motion without scene cuts."""
    rows = []
    for y in range(HEIGHT):
        row = bytearray()
        for x in range(WIDTH):
            value = (x + y + 2 * index) * 3 % 256
            row += bytes((value, 255 - value, (value * 2) % 256))
        rows.append(bytes(row))
    return b"".join(rows)


def key_frame_flags(path):
    proc = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=key_frame",
         "-of", "csv=p=0", str(path)],
        capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return [line.strip().strip(",") == "1" for line in proc.stdout.splitlines() if line.strip()]


@pytest.mark.parametrize("codec, variable, value, factory, profile", FAMILIES, ids=[f[3] for f in FAMILIES])
def test_key_frames_come_every_interval(codec, variable, value, factory, profile, tmp_path, monkeypatch, streams):
    if not factory_installed(factory):
        pytest.skip(f"{factory} is not installed here")
    if variable:
        monkeypatch.setenv(variable, value)
    out = tmp_path / "keyframes.mp4"
    options = ov.StreamOptions(codec=getattr(ov.Codec, codec), bitrate=500, keyframe_interval=INTERVAL,
                               encoder_profile=profile)
    stream = streams(ov.Stream(ov.Src.app(WIDTH, HEIGHT, "RGB", auto_timestamp=False), ov.Sink.file(str(out)),
                               options))
    stream.open()
    for index in range(FRAMES):
        # Waits while the encoder's input is full; a stream that failed raises its error.
        stream.push(moving_picture(index), timestamp_ns=BASE_NS + index * FRAME_NS, timeout_ms=60_000)
    stream.close()

    probe = ffprobe_video(out)
    assert probe["frames"] == FRAMES
    flags = key_frame_flags(out)
    assert len(flags) == FRAMES
    keys = [index for index, key in enumerate(flags) if key]
    assert keys == list(range(0, FRAMES, INTERVAL)), f"{factory}: key frames at {keys}"
