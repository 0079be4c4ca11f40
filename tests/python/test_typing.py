"""The type stub travels with the module and type checkers see it."""

import importlib.util
import os
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import orvane_video


def test_stub_and_marker_lie_beside_the_module():
    site = os.path.dirname(os.path.abspath(orvane_video.__file__))
    installed = {os.path.realpath(sysconfig.get_paths()[key]) for key in ("platlib", "purelib")}
    if os.path.realpath(site) not in installed:
        pytest.skip("the module is imported from a build directory (a sanitizer run), not from an installation")
    for name in ("orvane_video.pyi", "py.typed", os.path.join("orvane_video-stubs", "__init__.pyi")):
        assert os.path.isfile(os.path.join(site, name)), name


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed (make typecheck installs it)")
def test_mypy_reads_the_installed_types(tmp_path):
    program = tmp_path / "user.py"
    program.write_text(textwrap.dedent("""
        import orvane_video as ov

        stream = ov.Stream(ov.Src.test(), [ov.Sink.app(), ov.Sink.fake()])
        reveal_type(stream.recv_frame(timeout_ms=100))
        reveal_type(ov.StreamOptions().flip)
        ov.Src.udp_rtp("5004")
    """))
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(program)],
        capture_output=True, text=True, cwd=tmp_path, timeout=300,
    )
    assert 'Revealed type is "orvane_video.Frame | None"' in proc.stdout, proc.stdout
    assert 'Revealed type is "orvane_video.FlipMode | None"' in proc.stdout, proc.stdout
    assert 'Argument 1 to "udp_rtp" of "Src" has incompatible type "str"' in proc.stdout, proc.stdout
    assert "Cannot find implementation or library stub" not in proc.stdout, proc.stdout


STUB = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "src", "orvane_video.pyi")


def mypy_strict(tmp_path, source):
    """mypy --strict over one program, against this checkout's stub (copied
    alone into a directory of its own, which MYPYPATH puts first)."""
    stubs = tmp_path / "stubs"
    stubs.mkdir(exist_ok=True)
    (stubs / "orvane_video.pyi").write_text(open(STUB, encoding="utf-8").read())
    program = tmp_path / "program.py"
    program.write_text(textwrap.dedent(source))
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(program)],
        capture_output=True, text=True, cwd=tmp_path, timeout=300, env={**os.environ, "MYPYPATH": str(stubs)},
    )
    return proc


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed (make typecheck installs it)")
def test_iteration_stats_and_formats_type_check(tmp_path):
    proc = mypy_strict(tmp_path, """
        from typing import TYPE_CHECKING

        import orvane_video as ov

        if TYPE_CHECKING:
            from orvane_video import _StreamStats

        stream = ov.Stream(ov.Src.app(64, 48, format="GRAY8"), [ov.Sink.app("BGR"), ov.Sink.fake()])
        for frame in stream:
            area: int = frame.width * frame.height
        for unit in ov.Stream(ov.Src.test(), ov.Sink.app_encoded()).encoded():
            size: int = len(unit.data)
        stats: _StreamStats = stream.stats()
        rate: float = stats["encoded_kbps"] - stats["bitrate_kbps"]
        counts: list[int] = stats["frames"]["sink_frames"] + stats["rtp_packets"]
        rtts = [link["rtt_ms"] for link in stats["whip"] if link["rtt_ms"] is not None]
        state: str = stats["state"]
    """)
    assert proc.returncode == 0, proc.stdout


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed (make typecheck installs it)")
@pytest.mark.skipif(importlib.util.find_spec("numpy") is None, reason="numpy is not installed")
def test_pushing_numpy_arrays_and_bytes_type_checks(tmp_path):
    # numpy's own types call an array a buffer only from Python 3.12 on
    proc = mypy_strict(tmp_path, """
        import numpy as np

        import orvane_video as ov

        stream = ov.Stream(ov.Src.app(64, 48, "BGR", auto_timestamp=False), ov.Sink.fake())
        stream.push(np.zeros((48, 64, 3), np.uint8), timestamp_ns=0, timeout_ms=100)
        stream.push(bytes(64 * 48 * 3))
        stream.push(memoryview(bytearray(64 * 48 * 3)))
    """)
    assert proc.returncode == 0, proc.stdout


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed (make typecheck installs it)")
def test_wrong_formats_and_stats_uses_are_flagged(tmp_path):
    proc = mypy_strict(tmp_path, """
        import orvane_video as ov

        ov.Sink.app("bgr")
        ov.Src.app(64, 48, format="rgb24")
        stats = ov.Stream(ov.Src.test(), ov.Sink.fake()).stats()
        stats["fps"]
        stats["uptime_s"] + "x"
        stats["whip"][0]["rtt_ms"] + 1.0
        for frame in ov.Stream(ov.Src.test(), ov.Sink.app()).encoded():
            frame.width
    """)
    flagged = {line.split(":")[1] for line in proc.stdout.splitlines() if ": error:" in line}
    assert flagged == {"4", "5", "7", "8", "9", "11"}, proc.stdout


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed (make typecheck installs it)")
def test_frames_type_checks_as_an_iterator_of_frames_and_a_context_manager(tmp_path):
    proc = mypy_strict(tmp_path, """
        from collections.abc import Iterator
        from pathlib import Path

        import orvane_video as ov

        with ov.frames("clip.mp4") as reader:
            for frame in reader:
                area: int = frame.width * frame.height
            dropped: int = reader.dropped
        frames: Iterator[ov.Frame] = ov.frames(Path("images"), format="GRAY8")
        live = ov.frames(ov.Src.udp_rtp(5004))
        first: ov.Frame = next(live)
        live.close()
    """)
    assert proc.returncode == 0, proc.stdout
    wrong = mypy_strict(tmp_path, """
        import orvane_video as ov

        ov.frames(5004)
        ov.frames("clip.mp4", format="rgb24")
    """)
    assert wrong.returncode == 1
    assert wrong.stdout.count("error:") == 2, wrong.stdout
