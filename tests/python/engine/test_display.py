"""The window sink: without a display it fails to build with a clear error
instead of falling back to a framebuffer sink; with one it shows the stream.
Each case runs in a child process, so a crash shows as its exit signal."""

import os
import shutil
import socket
import subprocess
import sys
import time

import pytest

import orvane_video as ov

SHOW = """
import json
import orvane_video as ov
stream = ov.Stream(ov.Src.test(), ov.Sink.display())
try:
    stream.open()
    stream.run(1)
    print(json.dumps({"error": None}))
except RuntimeError as exc:
    print(json.dumps({"error": str(exc)}))
"""


def show_in_child(display):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    if display is not None:
        env["DISPLAY"] = display
    module_dir = os.path.dirname(os.path.abspath(ov.__file__))
    env["PYTHONPATH"] = module_dir + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    proc = subprocess.run([sys.executable, "-c", SHOW], env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, f"child exited with {proc.returncode}\n{proc.stderr[-4000:]}"
    return proc.stdout.strip().splitlines()[-1]


@pytest.mark.parametrize("display, reason", [
    (None, "no display (neither DISPLAY nor WAYLAND_DISPLAY is set)"),
    (":987", "no video sink can open the display (DISPLAY or WAYLAND_DISPLAY names no reachable display server)"),
], ids=["unset", "unreachable"])
def test_display_sink_without_a_display_fails_to_build(display, reason):
    line = show_in_child(display)
    assert line == '{"error": "pipeline build failed: Sink.display() needs a display: ' + reason + '"}'


def wait_for_x_server(number, timeout=10.0):
    """Xvfb may announce its display before its socket takes connections."""
    deadline = time.monotonic() + timeout
    while True:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            try:
                probe.connect(f"/tmp/.X11-unix/X{number}")
                return
            except OSError:
                if time.monotonic() >= deadline:
                    raise
        time.sleep(0.05)


def free_display_number(first=200):
    """The first display number from `first` (away from desktops' displays) that no X server holds."""
    number = first
    while os.path.exists(f"/tmp/.X{number}-lock") or os.path.exists(f"/tmp/.X11-unix/X{number}"):
        number += 1
    return str(number)


def test_display_sink_shows_the_stream_on_a_display():
    if shutil.which("Xvfb") is None:
        pytest.skip("Xvfb is needed for a display")
    number = free_display_number()
    # -noreset: the readiness probe below is a client too, and its leaving must not reset the server.
    server = subprocess.Popen(["Xvfb", ":" + number, "-nolisten", "tcp", "-noreset"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        wait_for_x_server(number)
        assert show_in_child(":" + number) == '{"error": null}'
    finally:
        server.terminate()
        server.wait(10)
