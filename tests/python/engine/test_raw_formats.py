"""The raw formats a program exchanges frames in: every accepted one reaches
the program, and any other name fails when the stream opens, listing them."""

import pytest

import orvane_video as ov
from engine_support import collect_frames

ACCEPTED = ["RGB", "BGR", "RGBA", "BGRA", "ARGB", "ABGR", "RGBx", "BGRx", "xRGB", "xBGR",
            "GRAY8", "GRAY16_LE", "GRAY16_BE", "I420", "YV12", "NV12", "NV21", "Y42B", "Y444"]


@pytest.mark.parametrize("fmt", ACCEPTED)
def test_every_accepted_format_reaches_the_program_and_goes_back(fmt, streams):
    """A test pattern frame in `fmt`, pushed back through Src.app in the same
    format, comes out with the same bytes."""
    pattern = streams(ov.Stream(ov.Src.test(), ov.Sink.app(fmt)))
    pattern.open()
    frames = collect_frames(pattern.recv_frame, 1, timeout=15)
    assert [(f.format, f.width, f.height) for f in frames] == [(fmt, 320, 240)]
    pattern.close()
    echo = streams(ov.Stream(ov.Src.app(320, 240, fmt, auto_timestamp=False), ov.Sink.app(fmt)))
    echo.open()
    assert echo.send_frame(frames[0].data, timestamp_ns=1_000_000_000)
    back = collect_frames(echo.recv_frame, 1, timeout=15)
    assert [f.data for f in back] == [frames[0].data]


@pytest.mark.parametrize(
    "make, who, name",
    [
        (lambda: ov.Stream(ov.Src.test(), ov.Sink.app("bgr")), "Sink.app", "bgr"),
        (lambda: ov.Stream(ov.Src.test(), [ov.Sink.fake(), ov.Sink.app("rgb24")]), "Sink.app", "rgb24"),
        (lambda: ov.Stream(ov.Src.app(4, 2, "rgb"), ov.Sink.fake()), "Src.app", "rgb"),
        (lambda: ov.Stream(ov.Src.app(4, 2, ""), ov.Sink.app()), "Src.app", ""),
    ],
    ids=["sink-lowercase", "sink-among-several", "src-lowercase", "src-empty"],
)
def test_an_unknown_format_fails_at_open_listing_the_accepted(make, who, name, streams):
    stream = streams(make())  # any str is taken until the stream opens
    with pytest.raises(RuntimeError) as info:
        stream.open()
    assert str(info.value) == f"pipeline build failed: {who}: format '{name}' is not supported; accepted formats: {', '.join(ACCEPTED)}"
