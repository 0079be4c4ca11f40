"""Live video from one source to one or more destinations.

A program describes a source (``Src``), one sink or a list of sinks (``Sink``)
and processing options (``StreamOptions``), builds a ``Stream`` from them and
opens, runs and closes it, optionally as a context manager.

Integer parameters take ``int`` or any object with ``__index__``; float
parameters take anything ``float()`` takes. Enumeration parameters take members
of their own class only. No class can be subclassed, and the classes without a
constructor here (frames, enumerations, ``Src``, ``Sink``) raise TypeError
"No constructor defined for ..." when called.
"""

import os
import sys
from types import TracebackType
from collections.abc import Iterator
from typing import Any, ClassVar, Literal, Protocol, SupportsFloat, SupportsIndex, TypedDict, final

if sys.version_info >= (3, 12):
    from collections.abc import Buffer as _Buffer
else:
    from typing_extensions import Buffer as _Buffer
if sys.version_info >= (3, 11):
    from typing import NotRequired
else:
    from typing_extensions import NotRequired

__all__ = [
    "EncodedFrame",
    "Frame",
    "Crop",
    "StreamOptions",
    "ReconnectOptions",
    "Stream",
    "Codec",
    "EncoderProfile",
    "ImageFormat",
    "FlipMode",
    "Src",
    "Sink",
    "h264_encoder",
]

_Int = SupportsIndex
_Float = SupportsFloat | SupportsIndex

class _ArrayInterface(Protocol):
    # numpy arrays: they take the buffer protocol at run time, but before
    # Python 3.12 numpy's types do not say so.
    @property
    def __array_interface__(self) -> dict[str, Any]: ...

_Frame = _Buffer | _ArrayInterface

# The raw formats frames are exchanged in (Sink.app, Src.app). Any other
# string passes the call and fails at Stream.open() with RuntimeError listing
# these.
_RawFormat = Literal[
    "RGB", "BGR", "RGBA", "BGRA", "ARGB", "ABGR", "RGBx", "BGRx", "xRGB", "xBGR",
    "GRAY8", "GRAY16_LE", "GRAY16_BE", "I420", "YV12", "NV12", "NV21", "Y42B", "Y444",
]

# What Stream.stats() returns. These names exist only for type checkers:
# import them under ``typing.TYPE_CHECKING``.

class _FrameCounts(TypedDict):
    source: int  # buffers that left the source
    encoded: int  # access units that left the stream's encoder (0 when nothing is encoded)
    sinks: list[int]  # buffers that entered each sink, by sink index: RTP packets for an RTP sink
    sink_frames: list[int]  # frames that entered each sink, whatever the sink takes

class _DropCounts(TypedDict):
    live_queues: int
    app_sink: int

class _WhipLinkStats(TypedDict):
    sink: int
    connection: str
    rtt_ms: float | None
    loss_fraction: float | None
    target_kbps: int | None

class _StreamStats(TypedDict):
    state: Literal["playing", "reconnecting", "ended", "failed", "closed"]
    # The rest is missing only on a stream that was never opened.
    uptime_s: NotRequired[float]
    reconnections: NotRequired[int]
    frames: NotRequired[_FrameCounts]
    drops: NotRequired[_DropCounts]
    encoded_bytes: NotRequired[int]
    bitrate_kbps: NotRequired[int]
    encoded_kbps: NotRequired[float]
    rtp_packets: NotRequired[list[int]]
    whip: NotRequired[list[_WhipLinkStats]]

# Frames -------------------------------------------------------------------

@final
class EncodedFrame:
    """One encoded access unit pulled with ``Stream.recv_encoded``."""

    @property
    def data(self) -> bytes:
        """The encoded bytes (H.264/H.265 in byte-stream form)."""
    @property
    def timestamp_ns(self) -> int | None:
        """Capture time in nanoseconds since the Unix epoch, None when unknown."""

@final
class Frame:
    """One raw video frame pulled with ``Stream.recv_frame``.

    Supports the buffer protocol and ``__array_interface__``: ``np.asarray(frame)``
    is a view of the pixels without a copy (packed formats as
    (height, width[, channels]) with the real row stride; planar formats as
    their bytes, see ``planes``).
    """

    @property
    def data(self) -> bytes:
        """The whole buffer, all planes with any row padding (the same object on every access)."""
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def format(self) -> str:
        """The raw video format name, for example "RGB", "BGRx" or "I420"."""
    @property
    def timestamp_ns(self) -> int | None:
        """Capture time in nanoseconds since the Unix epoch, None when unknown."""
    @property
    def planes(self) -> tuple[tuple[int, int, int, int], ...]:
        """(offset, stride, width, height) in bytes and pixels for each plane of ``data``."""
    @property
    def __array_interface__(self) -> dict[str, Any]: ...
    def __buffer__(self, flags: int, /) -> memoryview: ...

# Enumerations -------------------------------------------------------------
# Members compare equal to their own class's members and to integers, convert
# with int(), and are not hashable and not ordered.

@final
class Codec:
    H264: ClassVar[Codec]
    H265: ClassVar[Codec]
    AV1: ClassVar[Codec]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

@final
class EncoderProfile:
    LowLatency: ClassVar[EncoderProfile]
    Balanced: ClassVar[EncoderProfile]
    HighQuality: ClassVar[EncoderProfile]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

@final
class ImageFormat:
    Jpeg: ClassVar[ImageFormat]
    Png: ClassVar[ImageFormat]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

@final
class FlipMode:
    Horizontal: ClassVar[FlipMode]
    Vertical: ClassVar[FlipMode]
    Rotate90: ClassVar[FlipMode]
    Rotate180: ClassVar[FlipMode]
    Rotate270: ClassVar[FlipMode]
    __hash__: ClassVar[None]  # type: ignore[assignment]
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...

# Option records -----------------------------------------------------------
# Getters return new objects: change a returned Crop or ReconnectOptions and
# assign it back.

@final
class Crop:
    """Pixels removed from each edge of the picture."""

    def __new__(cls, top: _Int = 0, bottom: _Int = 0, left: _Int = 0, right: _Int = 0) -> Crop: ...
    @property
    def top(self) -> int: ...
    @top.setter
    def top(self, value: _Int) -> None: ...
    @property
    def bottom(self) -> int: ...
    @bottom.setter
    def bottom(self, value: _Int) -> None: ...
    @property
    def left(self) -> int: ...
    @left.setter
    def left(self, value: _Int) -> None: ...
    @property
    def right(self) -> int: ...
    @right.setter
    def right(self, value: _Int) -> None: ...

@final
class ReconnectOptions:
    """Rebuild the pipeline (or one failed sink branch) after failures."""

    def __new__(
        cls,
        retry_delay_s: _Float = 2.0,
        max_retries: _Int | None = None,
        disconnect_grace_s: _Float = 2.0,
    ) -> ReconnectOptions: ...
    @property
    def retry_delay_s(self) -> float: ...
    @retry_delay_s.setter
    def retry_delay_s(self, value: _Float) -> None: ...
    @property
    def max_retries(self) -> int | None: ...
    @max_retries.setter
    def max_retries(self, value: _Int | None) -> None: ...
    @property
    def disconnect_grace_s(self) -> float: ...
    @disconnect_grace_s.setter
    def disconnect_grace_s(self, value: _Float) -> None: ...

@final
class StreamOptions:
    """Encoding, processing, reconnection and congestion control of a stream."""

    def __new__(
        cls,
        codec: Codec | None = None,
        bitrate: _Int = 4000,
        resolution: str | None = None,
        overlay: bool = False,
        fps: _Int | None = None,
        keyframe_interval: _Int = 30,
        flip: FlipMode | None = None,
        crop: Crop | None = None,
        reconnect: ReconnectOptions | None = None,
        transcode: bool = False,
        congestion_control: bool = True,
        encoder_profile: EncoderProfile | None = None,
    ) -> StreamOptions: ...
    @property
    def codec(self) -> Codec: ...
    @codec.setter
    def codec(self, value: Codec) -> None: ...
    @property
    def bitrate(self) -> int:
        """Encoder target in kbit/s."""
    @bitrate.setter
    def bitrate(self, value: _Int) -> None: ...
    @property
    def resolution(self) -> str | None:
        """"WIDTHxHEIGHT", parsed when a stream opens."""
    @resolution.setter
    def resolution(self, value: str | None) -> None: ...
    @property
    def overlay(self) -> bool: ...
    @overlay.setter
    def overlay(self, value: bool) -> None: ...
    @property
    def fps(self) -> int | None: ...
    @fps.setter
    def fps(self, value: _Int | None) -> None: ...
    @property
    def flip(self) -> FlipMode | None: ...
    @flip.setter
    def flip(self, value: FlipMode | None) -> None: ...
    @property
    def crop(self) -> Crop | None: ...
    @crop.setter
    def crop(self, value: Crop | None) -> None: ...
    @property
    def reconnect(self) -> ReconnectOptions | None: ...
    @reconnect.setter
    def reconnect(self, value: ReconnectOptions | None) -> None: ...
    @property
    def transcode(self) -> bool: ...
    @transcode.setter
    def transcode(self, value: bool) -> None: ...
    @property
    def congestion_control(self) -> bool: ...
    @congestion_control.setter
    def congestion_control(self, value: bool) -> None: ...
    @property
    def keyframe_interval(self) -> int: ...
    @keyframe_interval.setter
    def keyframe_interval(self, value: _Int) -> None: ...
    @property
    def encoder_profile(self) -> EncoderProfile: ...
    @encoder_profile.setter
    def encoder_profile(self, value: EncoderProfile) -> None: ...

# Sources and sinks ---------------------------------------------------------

@final
class Src:
    """Where a stream's video comes from; made by the static methods."""

    @staticmethod
    def test() -> Src:
        """A live test pattern."""
    @staticmethod
    def camera(device_index: _Int = 0, resolution: str | None = None) -> Src:
        """/dev/video{device_index}, optionally scaled to "WIDTHxHEIGHT" (parsed at once)."""
    @staticmethod
    def rtsp(url: str) -> Src:
        """Encoded video of the stream's codec pulled from an RTSP server."""
    @staticmethod
    def udp_rtp(port: _Int) -> Src:
        """RTP of the stream's codec arriving on a local UDP port."""
    @staticmethod
    def udp_mpegts(port: _Int) -> Src:
        """An MPEG transport stream arriving on a local UDP port."""
    @staticmethod
    def custom(description: str) -> Src:
        """A GStreamer pipeline description that ends in a parser."""
    @staticmethod
    def file(location: str, start_ns: _Int | None = None) -> Src:
        """A media file played in real time."""
    @staticmethod
    def images(path: str, fps: _Int, start_ns: _Int | None = None) -> Src:
        """A directory of PNG or JPEG images played at fps frames per second."""
    @staticmethod
    def app(width: _Int, height: _Int, format: _RawFormat = "RGB", auto_timestamp: bool = True) -> Src:
        """Raw frames pushed with Stream.send_frame."""
    @staticmethod
    def app_encoded(codec: Codec | None = None) -> Src:
        """Encoded access units pushed with Stream.send_encoded (H.264 when codec is None)."""
    @staticmethod
    def app_image(format: ImageFormat) -> Src:
        """JPEG or PNG images pushed with Stream.send_frame."""
    @staticmethod
    def display(monitor_index: _Int = 0) -> Src:
        """The X11 screen."""
    @staticmethod
    def srt(uri: str) -> Src:
        """An MPEG transport stream received over SRT ("srt://HOST:PORT?mode=caller" or "srt://:PORT?mode=listener")."""
    @staticmethod
    def whep(url: str, token: str | None = None) -> Src:
        """Video subscribed from a WHEP endpoint over WebRTC; the token goes out as a bearer token."""

@final
class Sink:
    """Where a stream's video goes; made by the static methods."""

    @staticmethod
    def whip(endpoint: str, token: str | None = None, stun_server: str | None = None) -> Sink:
        """Publish over WebRTC to a WHIP endpoint."""
    @staticmethod
    def udp_rtp(host: str, port: _Int) -> Sink:
        """RTP to host:port (RTCP to port + 1 for live sources)."""
    @staticmethod
    def udp_mpegts(host: str, port: _Int) -> Sink:
        """An MPEG transport stream to host:port."""
    @staticmethod
    def app_encoded() -> Sink:
        """Encoded access units for Stream.recv_encoded; none is dropped."""
    @staticmethod
    def fake() -> Sink:
        """Discard everything."""
    @staticmethod
    def file(location: str) -> Sink:
        """An MP4 file, whatever the extension."""
    @staticmethod
    def display() -> Sink:
        """A window on the display."""
    @staticmethod
    def app(format: _RawFormat = "RGB") -> Sink:
        """Raw frames for Stream.recv_frame; only the newest is kept."""
    @staticmethod
    def srt(uri: str) -> Sink:
        """An MPEG transport stream sent over SRT ("srt://HOST:PORT?mode=caller" or "srt://:PORT?mode=listener")."""

# The stream -----------------------------------------------------------------

@final
class Stream:
    """One source, one sink or a list of sinks, and options."""

    def __new__(cls, src: Src, sink: Sink | list[Sink], options: StreamOptions | None = None) -> Stream: ...
    def open(self) -> None:
        """Build and start the pipeline. Idempotent — safe to call multiple times."""
    def close(self) -> None:
        """Gracefully stop: signal the bus thread, wait for it, tear down the pipeline.
        Idempotent — safe to call multiple times. Stream can be reopened with open() after close()."""
    def restart(self) -> None:
        """Stop and restart the pipeline."""
    def run(self, seconds: _Float | None = None) -> None:
        """Block until the stream ends or errors. Handles Ctrl+C cleanly."""
    def __enter__(self) -> Stream: ...
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_val: BaseException | None,
        _exc_tb: TracebackType | None,
    ) -> Literal[False]: ...
    def send_frame(self, data: bytes, timestamp_ns: _Int | None = None) -> bool:
        """Push one raw frame (or image) into Src.app / Src.app_image; False when not taken."""
    def recv_frame(self, timeout_ms: _Int | None = None) -> Frame | None:
        """The newest frame of Sink.app; None on time-out (1 s by default) or end of stream."""
    def send_encoded(self, data: bytes, timestamp_ns: _Int | None = None) -> bool:
        """Push one encoded access unit into Src.app_encoded; False when not taken."""
    def recv_encoded(self, timeout_ms: _Int | None = None) -> EncodedFrame | None:
        """The next access unit of Sink.app_encoded; None on time-out (1 s by default) or end of stream."""
    def __iter__(self) -> Stream:
        """Open the stream when needed and iterate over its frames."""
    # Typed for the common case, a stream with Sink.app. A stream with only
    # Sink.app_encoded yields EncodedFrame here at run time; encoded() is the
    # typed way to iterate access units.
    def __next__(self) -> Frame:
        """The next frame of Sink.app (or access unit of Sink.app_encoded); ends at end of stream."""
    def stats(self) -> _StreamStats:
        """State and counters of the stream, without waiting."""
    def push(self, frame: _Frame, timestamp_ns: _Int | None = None, timeout_ms: _Int | None = None) -> None:
        """Push one raw frame into Src.app, waiting while its queue is full; nothing is dropped.

        ``frame`` is any buffer: a uint8 array of shape (height, width, channels)
        (or (height, width) for one channel) with any strides for packed formats,
        or the frame's bytes with tight or 4-byte padded rows. TimeoutError after
        ``timeout_ms``; RuntimeError with the stream's error when it failed.
        """
    def push_encoded(self, data: _Buffer, timestamp_ns: _Int | None = None, timeout_ms: _Int | None = None) -> None:
        """Push one encoded access unit into Src.app_encoded, waiting while its queue is full."""
    def encoded(self) -> Iterator[EncodedFrame]:
        """Open the stream when needed and iterate over the access units of Sink.app_encoded."""

def h264_encoder() -> str:
    """The H.264 encoder family streams use: "x264", "openh264", "mfh264" or "videotoolbox"."""

# What frames() returns: an Iterator[Frame] that is also a context manager.
# The class has no public name at run time.
@final
class _FrameReader(Iterator[Frame]):
    def __iter__(self) -> _FrameReader: ...
    def __next__(self) -> Frame:
        """The next frame; ends at the end of the input, raises RuntimeError with the pipeline's error."""
    def close(self) -> None:
        """Stop reading: the pipeline stops and the iteration ends. Idempotent."""
    def __enter__(self) -> _FrameReader: ...
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_val: BaseException | None,
        _exc_tb: TracebackType | None,
    ) -> None: ...
    @property
    def dropped(self) -> int:
        """Frames a live source delivered while the program was busy and the queue full (always 0 for files)."""

def frames(source: str | os.PathLike[str] | Src, format: _RawFormat = "RGB") -> _FrameReader:
    """Every frame of a media file, an image folder, a URL (rtsp://..., udp://@:PORT) or a Src.

    Files and folders are read as fast as the machine goes and no frame is
    dropped; live sources drop the oldest frame when the program falls behind
    (counted in ``dropped``). Close it, or use it in a ``with`` statement, to
    stop the pipeline early.
    """
