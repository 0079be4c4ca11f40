"""C++ libraries that GStreamer loads after the module (libsrt inside srtsrc,
x265, whatever a pipeline description names) throw and catch exceptions of
their own. Each scenario runs in a child process, so a crash in the unwinder
shows as the child's exit signal; a child that survives prints one JSON line
and exits with 0."""

import os
import shutil
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

import orvane_video as ov
from engine_support import free_udp_port

REPO_ROOT = Path(__file__).resolve().parents[3]
SCENARIO_SECONDS = 5


def child_env():
    env = os.environ.copy()
    module_dir = os.path.dirname(os.path.abspath(ov.__file__))
    env["PYTHONPATH"] = module_dir + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    return env


def start_child(code, *args):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=child_env(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(child, timeout=60):
    try:
        out, err = child.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        out, err = child.communicate()
        pytest.fail(f"child did not finish in {timeout} s\nstderr:\n{err[-4000:]}")
    assert child.returncode == 0, f"child exited with {child.returncode}\nstdout:\n{out}\nstderr:\n{err[-4000:]}"
    return out.strip().splitlines()[-1]


def peer_library(name):
    """One of our test libraries from tests/peers, built beside the module or in the release build."""
    module_dir = Path(os.path.abspath(ov.__file__)).parent
    for folder in (module_dir / "tests" / "peers", REPO_ROOT / "build" / "release" / "tests" / "peers",
                   REPO_ROOT / "build" / "dev" / "tests" / "peers"):
        if (folder / name).exists():
            return folder / name
    pytest.skip(f"{name} not built (tests/peers)")


def test_a_cxx_library_loaded_after_the_import_throws_and_catches_on_its_own_thread():
    # The library stands behind a C library that depends on libgstreamer, as a
    # plugin wrapping a C++ core does: in its lookup scope libgstreamer's
    # libunwind comes before the compiler's unwinder.
    plugin = peer_library("libunwind_plugin.so")
    child = start_child("""
        import ctypes, sys
        import orvane_video as ov
        stream = ov.Stream(ov.Src.test(), ov.Sink.fake())
        stream.open()
        caught = ctypes.CDLL(sys.argv[1]).unwind_plugin_run(200)
        stream.close()
        print(caught)
    """, plugin)
    assert finish(child) == "200"


SRT_STREAM = """
    import json, sys, time
    import orvane_video as ov
    stream = ov.Stream(ov.Src.custom(sys.argv[1]), ov.Sink.app("RGB"))
    stream.open()
    print("open", flush=True)
    frames, error = 0, None
    deadline = time.monotonic() + float(sys.argv[2])
    while time.monotonic() < deadline:
        try:
            frames += stream.recv_frame(timeout_ms=200) is not None
        except RuntimeError as exc:
            error = str(exc)
            break
    try:
        stream.close()
    except RuntimeError as exc:
        error = error or str(exc)
    print(json.dumps({"frames": frames, "error": error}))
"""


def srt_available():
    if shutil.which("gst-inspect-1.0") is None:
        return "gst-inspect-1.0 is not installed"
    if subprocess.run(["gst-inspect-1.0", "srtsrc"], capture_output=True).returncode != 0:
        return "GStreamer's srtsrc (gstreamer1.0-plugins-bad) is not installed"
    if shutil.which("ffmpeg") is None:
        return "ffmpeg is not installed"
    protocols = subprocess.run(["ffmpeg", "-hide_banner", "-protocols"], capture_output=True, text=True).stdout
    if "srt" not in protocols.split():
        return "this ffmpeg has no srt protocol"
    return None


needs_srt = pytest.mark.skipif(srt_available() is not None, reason=str(srt_available()))


@needs_srt
def test_srt_caller_without_a_listener_keeps_the_process_alive():
    port = free_udp_port()
    description = f'srtsrc uri="srt://127.0.0.1:{port}?mode=caller" ! tsdemux ! h264parse'
    child = start_child(SRT_STREAM, description, SCENARIO_SECONDS)
    finish(child)


@needs_srt
def test_srt_listener_refusing_a_wrong_passphrase_keeps_the_process_alive():
    port = free_udp_port()
    description = (f'srtsrc uri="srt://127.0.0.1:{port}?mode=listener" passphrase=the-right-one pbkeylen=16'
                   " ! tsdemux ! h264parse")
    child = start_child(SRT_STREAM, description, SCENARIO_SECONDS)
    assert child.stdout.readline().strip() == "open"
    # ffmpeg gives up after each refusal; it calls again until the stream ends.
    callers = 0
    deadline = time.monotonic() + SCENARIO_SECONDS - 1
    while time.monotonic() < deadline and child.poll() is None:
        subprocess.run([
            "ffmpeg", "-v", "quiet", "-nostdin", "-re",
            "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30", "-t", "2",
            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "mpegts",
            f"srt://127.0.0.1:{port}?mode=caller&passphrase=not-the-right-one&pbkeylen=16&connect_timeout=1000",
        ], timeout=30, check=False)
        callers += 1
    assert callers >= 1
    finish(child)
