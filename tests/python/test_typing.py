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
