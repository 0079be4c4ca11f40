"""orvane-video: move live video from one source to one or more sinks.

Examples:
  orvane-video test --file rec.mp4 --duration 10
  orvane-video rtsp://camera.local/stream --file rec.mp4 --reconnect
  orvane-video camera:1 --udp-rtp 127.0.0.1:5004 --display --overlay
  orvane-video udp://@:5004 --file received.mp4
  orvane-video screen --whip https://media.example/whip --token SECRET
  orvane-video whep+https://media.example/whep/cam1 --whep-token SECRET --display

SOURCE is a URL (rtsp://..., udp://@:PORT for RTP, with --mpegts for MPEG-TS,
whep+http://... or whep+https://... for a WHEP endpoint), a media file, a folder of PNG or JPEG images, or one of test, camera[:N],
screen. Ctrl+C stops the stream and finishes files; the exit code is 0 then.
On failure the error is printed and the exit code is 1.
"""

from __future__ import annotations

import argparse
import logging
import os
import struct
import sys
import threading
import time
from typing import Any, Callable, Mapping, TextIO

import orvane_video as ov

PROG = "orvane-video"
CODECS = {"h264": ov.Codec.H264, "h265": ov.Codec.H265, "av1": ov.Codec.AV1}


class UsageError(Exception):
    """A command line that names no usable source or sink."""


def parse_host_port(text: str, option: str) -> tuple[str, int]:
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise UsageError(f"{option} wants HOST:PORT, got {text!r}")
    return host, int(port)


WHEP_PREFIX = "whep+"


def parse_source(text: str, mpegts: bool, fps: int | None, whep_token: str | None = None) -> ov.Src:
    if text == "test":
        return ov.Src.test()
    if text == "screen":
        return ov.Src.display()
    if text == "camera" or text.startswith("camera:"):
        index = text.partition(":")[2] or "0"
        if not index.isdigit():
            raise UsageError(f"camera wants a device number, as in camera:1, got {text!r}")
        return ov.Src.camera(int(index))
    if text.startswith(("rtsp://", "rtsps://")):
        return ov.Src.rtsp(text)
    if text.startswith((WHEP_PREFIX + "http://", WHEP_PREFIX + "https://")):
        return ov.Src.whep(text[len(WHEP_PREFIX):], token=whep_token)
    if text.startswith(("udp://", "rtp://")):
        port = text.rpartition(":")[2].rstrip("/")
        if not port.isdigit() or not 0 < int(port) < 65536:
            raise UsageError(f"a UDP source is written udp://@:PORT, got {text!r}")
        return ov.Src.udp_mpegts(int(port)) if mpegts else ov.Src.udp_rtp(int(port))
    if os.path.isdir(text):
        return ov.Src.images(text, fps or 30)
    if os.path.isfile(text):
        return ov.Src.file(text)
    raise UsageError(f"unknown source {text!r}: not a URL, file or folder, nor test, camera[:N] or screen")


def build_sinks(args: argparse.Namespace) -> list[ov.Sink]:
    sinks: list[ov.Sink] = []
    if args.file:
        sinks.append(ov.Sink.file(args.file))
    for destination in args.udp_rtp:
        sinks.append(ov.Sink.udp_rtp(*parse_host_port(destination, "--udp-rtp")))
    for destination in args.udp_mpegts:
        sinks.append(ov.Sink.udp_mpegts(*parse_host_port(destination, "--udp-mpegts")))
    if args.whip:
        sinks.append(ov.Sink.whip(args.whip, token=args.token, stun_server=args.stun))
    if args.display:
        sinks.append(ov.Sink.display())
    if args.fake:
        sinks.append(ov.Sink.fake())
    if not sinks:
        raise UsageError("no sink: give at least one of --file, --udp-rtp, --udp-mpegts, --whip, --display, --fake")
    return sinks


def build_options(args: argparse.Namespace) -> ov.StreamOptions:
    reconnect = None
    if args.reconnect:
        reconnect = ov.ReconnectOptions(retry_delay_s=args.retry_delay, max_retries=args.max_retries)
    return ov.StreamOptions(
        # Left out, the codec follows an encoded input's own.
        codec=CODECS[args.codec] if args.codec is not None else None,
        bitrate=args.bitrate,
        resolution=args.resolution,
        overlay=args.overlay,
        fps=args.fps,
        reconnect=reconnect,
        transcode=args.transcode,
    )


def _total(value: Any) -> float | None:
    """A number, or the sum of a (nested) dict of counters, such as the drops
    of every stage; None when there is nothing to count."""
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        return float(value)
    if isinstance(value, dict):
        numbers = [n for n in (_total(v) for v in value.values()) if n is not None]
        return sum(numbers) if numbers else None
    return None


def media_duration(path: str) -> float | None:
    """The duration in seconds an MP4 or QuickTime file states in its movie
    header (moov/mvhd); None for other files or when it states none."""
    try:
        with open(path, "rb") as media:
            end = os.fstat(media.fileno()).st_size
            return _movie_duration(media, 0, end)
    except (OSError, struct.error, IndexError):  # unreadable, or cut short
        return None


def _boxes(media: Any, start: int, end: int) -> Any:
    """(type, payload start, payload end) of the ISO boxes between start and end."""
    position = start
    while position + 8 <= end:
        media.seek(position)
        size, kind = struct.unpack(">I4s", media.read(8))
        header = 8
        if size == 1:
            size, header = struct.unpack(">Q", media.read(8))[0], 16
        elif size == 0:
            size = end - position
        if size < header:
            return
        yield kind, position + header, min(position + size, end)
        position += size


def _movie_duration(media: Any, start: int, end: int) -> float | None:
    for kind, payload, payload_end in _boxes(media, start, end):
        if kind == b"moov":
            for inner, header, _ in _boxes(media, payload, payload_end):
                if inner == b"mvhd":
                    media.seek(header)
                    version = media.read(1)[0]
                    media.seek(header + (20 if version == 1 else 12))
                    timescale, duration = struct.unpack(">IQ" if version == 1 else ">II",
                                                        media.read(12 if version == 1 else 8))
                    known = timescale > 0 and duration not in (0, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF)
                    return duration / timescale if known else None
            return None
    return None


def _clock(seconds: float) -> str:
    whole = int(seconds + 0.5)
    hours, rest = divmod(whole, 3600)
    return f"{hours}:{rest // 60:02d}:{rest % 60:02d}" if hours else f"{rest // 60}:{rest % 60:02d}"


class Progress:
    """How far a file source has played: percentage and time left.

    A file plays in real time from the stream's start, so the stream's uptime
    is its position; the total is the file's duration, or --duration when that
    ends the run earlier.
    """

    def __init__(self, total_s: float) -> None:
        self.total_s = total_s

    def line(self, uptime_s: float) -> str:
        position = min(max(uptime_s, 0.0), self.total_s)
        return (f"{100 * position / self.total_s:.0f}% of {_clock(self.total_s)}, "
                f"{_clock(self.total_s - position)} left")


class Status:
    """The status line: state, frame rate, bitrate, drops and reconnections.

    It reads Stream.stats(), which never waits for the pipeline.
    """

    def __init__(self, stream: ov.Stream, out: TextIO, file: str | None,
                 progress: Progress | None = None, err: TextIO | None = None) -> None:
        self.stats: Callable[[], Mapping[str, Any]] = stream.stats
        self.out = out
        self.file = file
        self.tty = out.isatty()
        self.started = time.monotonic()
        self.last: tuple[float, float | None, float | None] | None = None
        self.progress = progress
        self.err = err if err is not None else sys.stderr
        self.err_tty = self.err.isatty()
        # Both on one terminal: the progress and the status share its line,
        # or each refresh would wipe the other.
        self.one_terminal = self.tty and self.err_tty and _same_file(out, self.err)
        self.shown_progress = False

    def line(self) -> str:
        now = time.monotonic()
        parts: list[str] = []
        stats = self.stats()
        frames = _total(stats.get("frames", {}).get("source"))
        encoded = _total(stats.get("encoded_bytes"))
        parts.append(f"state {stats.get('state', 'playing')}")
        if self.last is not None:
            then, frames_then, bytes_then = self.last
            elapsed = max(now - then, 1e-6)
            if frames is not None and frames_then is not None:
                parts.append(f"{(frames - frames_then) / elapsed:.1f} fps")
            if encoded is not None and bytes_then is not None:
                parts.append(f"{(encoded - bytes_then) * 8 / 1000 / elapsed:.0f} kbit/s")
        self.last = (now, frames, encoded)
        drops = _total(stats.get("drops"))
        if drops is not None:
            parts.append(f"drops {drops:.0f}")
        reconnections = _total(stats.get("reconnections"))
        if reconnections is not None:
            parts.append(f"reconnections {reconnections:.0f}")
        uptime = _total(stats.get("uptime_s"))
        parts.append(f"up {uptime if uptime is not None else now - self.started:.0f} s")
        if self.file and os.path.exists(self.file):
            parts.append(f"{os.path.basename(self.file)} {os.path.getsize(self.file) / 1e6:.1f} MB")
        return " | ".join(parts)

    def show(self) -> None:
        text = self.line()
        if self.progress is not None:
            self.show_progress(self.progress.line(self.uptime()))
        if self.one_terminal and self.progress is not None:
            self.out.write(text)
        elif self.tty:
            self.out.write("\r\x1b[K" + text)
        else:
            self.out.write(text + "\n")
        self.out.flush()

    def uptime(self) -> float:
        uptime = _total(self.stats().get("uptime_s"))
        return uptime if uptime is not None else time.monotonic() - self.started

    def show_progress(self, text: str) -> None:
        if self.one_terminal:
            self.err.write("\r\x1b[K" + text + " | ")
        elif self.err_tty:
            self.err.write("\r\x1b[K" + text)
        else:
            self.err.write(text + "\n")
        self.err.flush()
        self.shown_progress = True

    def finish(self) -> None:
        if self.tty:
            self.out.write("\n")
            self.out.flush()
        if self.shown_progress and self.err_tty and not self.one_terminal:
            self.err.write("\n")
            self.err.flush()


def _same_file(first: TextIO, second: TextIO) -> bool:
    try:
        return os.path.samestat(os.fstat(first.fileno()), os.fstat(second.fileno()))
    except (OSError, ValueError):
        return False


def report_status(status: Status, stop: threading.Event, interval: float) -> None:
    while not stop.wait(interval):
        try:
            status.show()
        except RuntimeError:
            return  # the stream went away under us; run() reports why


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n", 1)[0],
                                epilog=__doc__.split("\n\n", 1)[1],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("source", metavar="SOURCE", help="URL, file, image folder, test, camera[:N] or screen")
    p.add_argument("--mpegts", action="store_true", help="the udp:// source carries MPEG-TS, not RTP")
    p.add_argument("--whep-token", metavar="TOKEN", help="bearer token for a whep+http(s):// source")
    sinks = p.add_argument_group("sinks (at least one; several run at once, encoding once)")
    sinks.add_argument("--file", metavar="PATH", help="record to an MP4 file")
    sinks.add_argument("--udp-rtp", metavar="HOST:PORT", action="append", default=[], help="send RTP (RTCP to PORT+1)")
    sinks.add_argument("--udp-mpegts", metavar="HOST:PORT", action="append", default=[], help="send MPEG-TS")
    sinks.add_argument("--whip", metavar="URL", help="publish to a WHIP endpoint")
    sinks.add_argument("--token", help="bearer token for --whip")
    sinks.add_argument("--stun", metavar="URI", help="STUN server for --whip, as stun://HOST:PORT")
    sinks.add_argument("--display", action="store_true", help="show a window")
    sinks.add_argument("--fake", action="store_true", help="discard the video (for testing a source)")
    opts = p.add_argument_group("processing")
    opts.add_argument("--codec", choices=sorted(CODECS), default=None,
                      help="output codec (default: a media file's own, else h264)")
    opts.add_argument("--bitrate", type=int, default=4000, metavar="KBPS", help="encoder bitrate (default 4000)")
    opts.add_argument("--resolution", metavar="WxH", help="output size, as 1280x720")
    opts.add_argument("--fps", type=int, help="output frame rate")
    opts.add_argument("--overlay", action="store_true", help="burn the capture time into the picture")
    opts.add_argument("--transcode", action="store_true", help="decode and re-encode an encoded source")
    run = p.add_argument_group("running")
    run.add_argument("--duration", type=float, metavar="SECONDS", help="stop after this long (default: until the end or Ctrl+C)")
    run.add_argument("--reconnect", action="store_true", help="rebuild the stream after failures")
    run.add_argument("--retry-delay", type=float, default=2.0, metavar="SECONDS", help="wait between attempts (default 2)")
    run.add_argument("--max-retries", type=int, metavar="N", help="give up after N attempts (default: never)")
    run.add_argument("--status-interval", type=float, metavar="SECONDS",
                     help="how often to print the status (default 1 on a terminal, 5 otherwise; 0 for none)")
    run.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                     help="for a file source, show percentage and time left on standard error "
                          "(default: when standard error is a terminal)")
    run.add_argument("-v", "--verbose", action="store_true", help="log the engine's information lines")
    return p


def file_progress(args: argparse.Namespace) -> Progress | None:
    """Progress for a media file source, when asked for (by default on a terminal)
    and the file states its duration."""
    wanted = args.progress if args.progress is not None else sys.stderr.isatty()
    if not wanted or not os.path.isfile(args.source):
        return None
    total = media_duration(args.source)
    if total is not None and args.duration is not None:
        total = min(total, args.duration)
    return Progress(total) if total else None


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    # The engine reads each logger's level once, at its first record: set it first.
    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING, stream=sys.stderr,
                        format="%(levelname)s %(name)s: %(message)s")
    try:
        source = parse_source(args.source, args.mpegts, args.fps, args.whep_token)
        sinks = build_sinks(args)
    except UsageError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 2
    except RuntimeError as error:  # for example an invalid camera resolution
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1

    stream = ov.Stream(source, sinks, build_options(args))
    status = Status(stream, sys.stdout, args.file, file_progress(args), sys.stderr)
    interval = args.status_interval if args.status_interval is not None else (1.0 if status.tty else 5.0)
    stop = threading.Event()
    reporter = None
    try:
        stream.open()
        if interval > 0:
            reporter = threading.Thread(target=report_status, args=(status, stop, interval), daemon=True)
            reporter.start()
        stream.run(args.duration)  # closes the stream, finishing files, also on Ctrl+C
    except KeyboardInterrupt as interrupt:
        if isinstance(interrupt.__context__, RuntimeError):
            # Closing failed (a file that could not be finished).
            stop.set()
            status.finish()
            print(f"{PROG}: stopped by Ctrl+C; error: {interrupt.__context__}", file=sys.stderr)
            return 1
        outcome = "stopped by Ctrl+C"
    except RuntimeError as error:
        stop.set()
        status.finish()
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1
    else:
        outcome = "finished"
    finally:
        stop.set()
        if reporter is not None:
            reporter.join()
    status.finish()
    print(f"{PROG}: {outcome}" + (f", wrote {args.file}" if args.file else ""), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
