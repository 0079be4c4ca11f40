"""The orvane-video command line, run as users run it: the installed console script."""

import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest


def cli_path():
    for directory in (Path(sys.executable).parent, Path(sysconfig.get_path("scripts"))):
        candidate = directory / "orvane-video"
        if os.access(candidate, os.X_OK):
            return str(candidate)
    pytest.skip("the orvane-video script is not installed beside this interpreter (pip install .)")


def run_cli(*args, cwd, timeout=120):
    return subprocess.run([cli_path(), *args], cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                          "-show_entries", "stream=codec_name,width,height,nb_read_frames", "-of", "json", str(path)],
                         capture_output=True, text=True, timeout=60, check=True).stdout
    return json.loads(out)["streams"][0]


needs_ffprobe = pytest.mark.skipif(shutil.which("ffprobe") is None, reason="ffprobe checks the recording")


@needs_ffprobe
def test_records_three_seconds_of_test_pattern(tmp_path):
    proc = run_cli("test", "--file", "rec.mp4", "--duration", "3", "--resolution", "640x360",
                   "--status-interval", "0.5", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert "orvane-video: finished, wrote rec.mp4" in proc.stderr
    # not a terminal: plain status lines, no carriage returns
    assert any(line.startswith("state playing | ") for line in proc.stdout.splitlines()), proc.stdout
    assert "\r" not in proc.stdout
    video = probe(tmp_path / "rec.mp4")
    assert (video["codec_name"], video["width"], video["height"]) == ("h264", 640, 360)
    assert int(video["nb_read_frames"]) > 0


@needs_ffprobe
def test_ctrl_c_finishes_the_file(tmp_path):
    output = tmp_path / "rec.mp4"
    cli = subprocess.Popen([cli_path(), "test", "--file", str(output)], cwd=tmp_path, text=True,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                           preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        while cli.poll() is None and not (output.exists() and output.stat().st_size > 50_000):
            select.select([], [], [], 0.1)
        cli.send_signal(signal.SIGINT)
        _, err = cli.communicate(timeout=60)
    finally:
        if cli.poll() is None:
            cli.kill()
            cli.wait()
    assert cli.returncode == 0, err
    assert "orvane-video: stopped by Ctrl+C, wrote" in err
    assert int(probe(output)["nb_read_frames"]) > 0


def test_unreachable_rtsp_url_fails_with_the_error_text(tmp_path):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]  # closed again: connections are refused
    proc = run_cli(f"rtsp://127.0.0.1:{port}/stream", "--file", "rec.mp4", cwd=tmp_path)
    assert proc.returncode == 1
    assert "orvane-video: error: pipeline error: [rtspsrc" in proc.stderr, proc.stderr


@pytest.mark.parametrize("args, text", [
    (["nowhere.mp4", "--file", "x.mp4"], "unknown source 'nowhere.mp4'"),
    (["test"], "no sink: give at least one of --file"),
    (["camera:one", "--fake"], "camera wants a device number"),
    (["udp://@:notaport", "--fake"], "a UDP source is written udp://@:PORT"),
    (["test", "--udp-rtp", "127.0.0.1", "--fake"], "--udp-rtp wants HOST:PORT"),
])
def test_usage_errors(args, text, tmp_path):
    proc = run_cli(*args, cwd=tmp_path)
    assert proc.returncode == 2
    assert f"orvane-video: error: {text}" in proc.stderr


@needs_ffprobe
def test_a_media_file_plays_to_its_end_and_the_command_exits(tmp_path):
    clip = tmp_path / "clip.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                    "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", str(clip)], check=True, timeout=120)
    proc = run_cli(str(clip), "--file", "copy.mp4", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert "orvane-video: finished, wrote copy.mp4" in proc.stderr
    assert int(probe(tmp_path / "copy.mp4")["nb_read_frames"]) > 0


@needs_ffprobe
@pytest.mark.parametrize("encoder, args, expected", [
    ("libx264", ["--codec", "h265"], "hevc"),
    ("libx265", ["--codec", "h264"], "h264"),
    ("libx265", [], "hevc"),
])
def test_codec_option_is_the_output_codec_and_the_input_keeps_its_own_without_it(encoder, args, expected, tmp_path):
    clip = tmp_path / "clip.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                    "-frames:v", "30", "-c:v", encoder, "-pix_fmt", "yuv420p", str(clip)], check=True, timeout=120)
    proc = run_cli(str(clip), "--file", "out.mp4", *args, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    video = probe(tmp_path / "out.mp4")
    assert (video["codec_name"], int(video["nb_read_frames"])) == (expected, 30)


@needs_ffprobe
def test_receives_rtp_on_a_udp_port(tmp_path):
    import orvane_video as ov

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]
    output = tmp_path / "received.mp4"
    receiver = subprocess.Popen([cli_path(), f"udp://@:{port}", "--file", str(output)],
                                cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                stdin=subprocess.DEVNULL,
                                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    # A key frame with parameter sets every half second, so the receiver can
    # start whenever it is ready.
    sender = ov.Stream(ov.Src.custom("videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 "
                                     "! x264enc tune=zerolatency key-int-max=15 ! h264parse config-interval=-1"),
                       ov.Sink.udp_rtp("127.0.0.1", port))
    sender.open()
    try:
        while receiver.poll() is None and not (output.exists() and output.stat().st_size > 50_000):
            select.select([], [], [], 0.1)
        receiver.send_signal(signal.SIGINT)
        _, err = receiver.communicate(timeout=60)
    finally:
        sender.close()
        if receiver.poll() is None:
            receiver.kill()
            receiver.wait()
    assert receiver.returncode == 0, err
    video = probe(output)
    assert (video["codec_name"], video["width"], video["height"]) == ("h264", 320, 240)
    assert int(video["nb_read_frames"]) > 0


def test_status_line_is_rewritten_on_a_terminal(tmp_path):
    import pty

    main, secondary = pty.openpty()
    cli = subprocess.Popen([cli_path(), "test", "--fake", "--duration", "2", "--status-interval", "0.5"],
                           cwd=tmp_path, stdout=secondary, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    os.close(secondary)
    shown = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:  # the terminal is gone once the command has exited
            break
        if not chunk:
            break
        shown += chunk
    os.close(main)
    cli.wait(timeout=60)
    cli.stderr.close()
    assert cli.returncode == 0
    assert b"\r\x1b[Kstate playing | " in shown


def read_terminal(main):
    shown = b""
    while True:
        try:
            chunk = os.read(main, 4096)
        except OSError:  # the terminal is gone once the command has exited
            return shown
        if not chunk:
            return shown
        shown += chunk


@pytest.fixture(scope="module")
def three_second_clip(tmp_path_factory):
    if shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg makes the input file")
    clip = tmp_path_factory.mktemp("progress") / "clip.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30",
                    "-t", "3", "-c:v", "libx264", "-pix_fmt", "yuv420p", str(clip)], check=True, timeout=120)
    # the same video in Matroska, whose duration the command line does not read
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-i", str(clip), "-c", "copy",
                    str(clip.with_suffix(".mkv"))], check=True, timeout=120)
    return clip


PROGRESS_LINE = re.compile(r"(\d+)% of (\d+:\d\d), (\d+:\d\d) left")


@pytest.mark.parametrize("source, args, total", [
    ("clip", ["--progress"], "0:03"),                   # the file's duration, from its header
    ("clip", ["--progress", "--duration", "2"], "0:02"),  # --duration ends the run first
    ("clip", [], None),                                 # standard error is not a terminal
    ("clip", ["--no-progress"], None),
    ("test", ["--progress", "--duration", "2"], None),  # no file, no duration to count down
    ("mkv", ["--progress"], None),                      # a file that states no duration we read
], ids=["file", "duration-first", "not-a-terminal", "switched-off", "test-pattern", "matroska"])
def test_progress_lines_on_standard_error(source, args, total, three_second_clip, tmp_path):
    named = {"clip": str(three_second_clip), "mkv": str(three_second_clip.with_suffix(".mkv"))}
    proc = run_cli(named.get(source, source), "--fake", "--status-interval", "0.5", *args, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    shown = [PROGRESS_LINE.fullmatch(line) for line in proc.stderr.splitlines()]
    shown = [match for match in shown if match]
    assert "\r" not in proc.stderr
    assert not PROGRESS_LINE.search(proc.stdout)
    if total is None:
        assert not shown, proc.stderr
        return
    assert shown, proc.stderr
    percents = [int(match[1]) for match in shown]
    assert percents == sorted(percents) and all(0 <= p <= 100 for p in percents)
    assert {match[2] for match in shown} == {total}
    assert proc.stderr.rstrip().endswith("orvane-video: finished")


@pytest.mark.parametrize("shared", [False, True], ids=["own-terminal", "shared-with-status"])
def test_progress_line_is_rewritten_on_a_terminal(shared, three_second_clip, tmp_path):
    import pty

    main, secondary = pty.openpty()
    cli = subprocess.Popen([cli_path(), str(three_second_clip), "--fake", "--status-interval", "0.5"],
                           cwd=tmp_path, stdout=secondary if shared else subprocess.DEVNULL, stderr=secondary,
                           stdin=subprocess.DEVNULL)
    os.close(secondary)
    shown = read_terminal(main).decode()
    os.close(main)
    cli.wait(timeout=60)
    assert cli.returncode == 0, shown
    assert re.search(r"\r\x1b\[K\d+% of 0:03, \d+:\d\d left", shown), shown
    if shared:
        # one line: the progress, then the status after it
        assert re.search(r"\r\x1b\[K\d+% of 0:03, \d+:\d\d left \| state playing \| ", shown), shown
    assert shown.rstrip().endswith("orvane-video: finished")


@pytest.mark.parametrize("content", [
    b"\x00\x00\x00\x18ftypisom\x00\x00\x02\x00isomiso2" + b"\x00\x00\x00\x10moov\x00\x00\x00\x0cmvhd",  # cut short
    b"\x00\x00\x00\x18ftypisom\x00\x00\x02\x00isomiso2" + b"\xff\xff\xff\xffmoov" + b"\x01" * 40,  # box past the end
    bytes(range(256)) * 4,
], ids=["cut-movie-header", "box-past-the-end", "not-a-movie"])
def test_a_damaged_file_with_progress_fails_with_the_stream_error(content, tmp_path):
    damaged = tmp_path / "damaged.mp4"
    damaged.write_bytes(content)
    proc = run_cli(str(damaged), "--fake", "--progress", "--status-interval", "0.2", cwd=tmp_path)
    assert proc.returncode == 1, proc.stderr
    assert "orvane-video: error: " in proc.stderr
    assert "Traceback" not in proc.stderr
