"""Draws the layout of three typical streams for the documentation from the
pipelines' own debug graphs: each stream is opened briefly with GStreamer's
graph dumps switched on, and the graph it wrote last is rendered with Graphviz.

    python scripts/docs-graphs.py OUTPUT_DIR

Writes one-sink.svg, shared-encoder.svg and whip.svg into OUTPUT_DIR. The WHIP
stream is pointed at a port where nothing listens: its graph is written while
the pipeline is assembled, before the WHIP exchange fails, so no endpoint and
no network are needed.
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

DUMPS = Path(tempfile.mkdtemp(prefix="ov_graphs_"))
# Read by GStreamer when it is initialised, so before the module is first used.
os.environ["GST_DEBUG_DUMP_DOT_DIR"] = str(DUMPS)
for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
    os.environ.pop(name, None)

import orvane_video as ov  # noqa: E402


def closed_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def newest_graph():
    graphs = sorted(DUMPS.glob("*.dot"), key=lambda p: p.stat().st_mtime_ns)
    if not graphs:
        sys.exit(f"no debug graph was written to {DUMPS}")
    return graphs[-1]


def draw(stream, target, expect_failure=False):
    for old in DUMPS.glob("*.dot"):
        old.unlink()
    try:
        stream.open()
        stream.run(1)
    except RuntimeError as error:
        if not expect_failure:
            raise
        print(f"{target.name}: the stream failed as expected ({str(error).splitlines()[0]})")
    graph = newest_graph()
    subprocess.run(["dot", "-Tsvg", str(graph), "-o", str(target)], check=True)
    print(f"{target.name}: drawn from {graph.name}")


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else "docs/graphs")
    out.mkdir(parents=True, exist_ok=True)
    scratch = Path(tempfile.mkdtemp(prefix="ov_graph_media_"))
    options = ov.StreamOptions(resolution="640x360", fps=30, overlay=True)
    draw(ov.Stream(ov.Src.test(), ov.Sink.file(str(scratch / "one.mp4")), options), out / "one-sink.svg")
    sinks = [ov.Sink.file(str(scratch / "two.mp4")),
             ov.Sink.udp_rtp("127.0.0.1", closed_port(socket.SOCK_DGRAM)),
             ov.Sink.app()]
    draw(ov.Stream(ov.Src.test(), sinks, options), out / "shared-encoder.svg")
    draw(ov.Stream(ov.Src.test(), ov.Sink.whip(f"http://127.0.0.1:{closed_port()}/whip"), options),
         out / "whip.svg", expect_failure=True)
    shutil.rmtree(scratch, ignore_errors=True)
    shutil.rmtree(DUMPS, ignore_errors=True)


if __name__ == "__main__":
    main()
