"""orvane-video: move live video from one source to one or more sinks.

Examples:
  orvane-video test --file rec.mp4 --duration 10
  orvane-video rtsp://camera.local/stream --file rec.mp4 --reconnect
  orvane-video camera:1 --udp-rtp 127.0.0.1:5004 --display --overlay
  orvane-video udp://@:5004 --file received.mp4
  orvane-video screen --whip https://media.example/whip --token SECRET

SOURCE is a URL (rtsp://..., udp://@:PORT for RTP, with --mpegts for MPEG-TS),
a media file, a folder of PNG or JPEG images, or one of test, camera[:N],
screen. Ctrl+C stops the stream and finishes files; the exit code is 0 then.
On failure the error is printed and the exit code is 1.
"""

from __future__ import annotations

import argparse
import logging
import os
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


def parse_source(text: str, mpegts: bool, fps: int | None) -> ov.Src:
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


class Status:
    """The status line: state, frame rate, bitrate, drops and reconnections.

    It reads Stream.stats(), which never waits for the pipeline.
    """

    def __init__(self, stream: ov.Stream, out: TextIO, file: str | None) -> None:
        self.stats: Callable[[], Mapping[str, Any]] = stream.stats
        self.out = out
        self.file = file
        self.tty = out.isatty()
        self.started = time.monotonic()
        self.last: tuple[float, float | None, float | None] | None = None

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
        if self.tty:
            self.out.write("\r\x1b[K" + text)
        else:
            self.out.write(text + "\n")
        self.out.flush()

    def finish(self) -> None:
        if self.tty:
            self.out.write("\n")
            self.out.flush()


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
    run.add_argument("-v", "--verbose", action="store_true", help="log the engine's information lines")
    return p


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    # The engine reads each logger's level once, at its first record: set it first.
    logging.basicConfig(level=logging.INFO if args.verbose else logging.WARNING, stream=sys.stderr,
                        format="%(levelname)s %(name)s: %(message)s")
    try:
        source = parse_source(args.source, args.mpegts, args.fps)
        sinks = build_sinks(args)
    except UsageError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 2
    except RuntimeError as error:  # for example an invalid camera resolution
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1

    stream = ov.Stream(source, sinks, build_options(args))
    status = Status(stream, sys.stdout, args.file)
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
