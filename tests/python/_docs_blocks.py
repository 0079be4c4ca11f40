"""The Python blocks of README.md and docs/, found and run as a reader would.

A page's blocks run in order in one interpreter (a child process, in a fresh
temporary directory), so a block may use what an earlier block on the same
page made, as a reader pasting them one after the other would. An HTML comment
right before a block tells the runner how to treat it; several may follow one
another:

    <!-- docs-runner: skip — needs a V4L2 camera -->
        not run here; the reason is printed in the skip
    <!-- docs-runner: given clip.mp4, np, frame -->
        prepared inputs the block uses without making them (see PREPARED)
    <!-- docs-runner: signatures -->
        each line is a signature, checked against the type stub: the callable
        exists, with these parameters in this order and these defaults
    <!-- docs-runner: stats() output -->
        printed stats() of a test pattern to a file, RTP and Python: its keys,
        nested, are those a real stream of that kind reports

Run as a program, this file runs one page and writes one JSON line per block
to RESULTS (the blocks' own output stays on stdout and stderr):
    python _docs_blocks.py PAGE RESULTS
"""

from __future__ import annotations

import ast
import json
import re
import subprocess
import sys
import traceback
from dataclasses import dataclass, field
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
STUB = REPO_ROOT / "src" / "orvane_video.pyi"
MARKER = re.compile(r"^<!--\s*docs-runner:\s*(.*?)\s*-->\s*$")


@dataclass
class Block:
    page: str  # relative to the repository
    line: int  # of the opening fence
    code: str
    skip: str | None = None
    given: list[str] = field(default_factory=list)
    kind: str = "run"  # run, signatures, stats

    @property
    def id(self) -> str:
        return f"{self.page}:{self.line}"


def pages() -> list[Path]:
    return [REPO_ROOT / "README.md", *sorted((REPO_ROOT / "docs").rglob("*.md"))]


def blocks_of(page: Path) -> list[Block]:
    lines = page.read_text(encoding="utf-8").split("\n")
    found: list[Block] = []
    index = 0
    while index < len(lines):
        if lines[index].strip().startswith("```python"):
            end = index + 1
            while not lines[end].strip().startswith("```"):
                end += 1
            name = str(page.relative_to(REPO_ROOT)) if page.is_relative_to(REPO_ROOT) else str(page)
            block = Block(name, index + 1, "\n".join(lines[index + 1:end]) + "\n")
            above = index - 1
            while above >= 0 and MARKER.match(lines[above].strip()):
                apply_marker(block, MARKER.match(lines[above].strip()).group(1))
                above -= 1
            found.append(block)
            index = end
        index += 1
    return found


def apply_marker(block: Block, text: str) -> None:
    word, _, rest = text.partition(" ")
    if word == "skip":
        block.skip = rest.lstrip("—-– ").strip() or "no reason given"
    elif word == "given":
        block.given += [name.strip() for name in rest.split(",") if name.strip()]
    elif word == "signatures":
        block.kind = "signatures"
    elif text == "stats() output":
        block.kind = "stats"
    else:
        raise LookupError(f"{block.id}: unknown docs-runner marker {text!r}")


# --- signatures against the type stub -------------------------------------

def stub_classes() -> dict[str, dict[str, list[ast.FunctionDef]]]:
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    classes: dict[str, dict[str, list[ast.FunctionDef]]] = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            methods: dict[str, list[ast.FunctionDef]] = {}
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    methods.setdefault(item.name, []).append(item)
            classes[node.name] = methods
        elif isinstance(node, ast.FunctionDef):
            # Module-level functions, written "orvane_video.name(...)" on a page.
            classes.setdefault(MODULE, {}).setdefault(node.name, []).append(node)
    return classes


MODULE = "orvane_video"
SIGNATURE = re.compile(r"^(?:(\w+)\.)?(\w+)\((.*)\)\s*(?:->\s*(.+))?$", re.S)


def signature_entries(code: str) -> list[str]:
    """Lines of a signature block, a signature spread over lines joined."""
    entries, current = [], ""
    for line in code.splitlines():
        if not line.strip():
            continue
        current = f"{current} {line.strip()}" if current else line.strip()
        if current.count("(") == current.count(")"):
            entries.append(current)
            current = ""
    if current:
        entries.append(current)
    return entries


def parameters(function: ast.FunctionDef) -> list[tuple[str, str | None]]:
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    pairs = list(zip(positional, defaults)) + list(zip(args.kwonlyargs, args.kw_defaults))
    return [(arg.arg, None if default is None else ast.unparse(default))
            for arg, default in pairs if arg.arg not in ("self", "cls")]


def check_signature(entry: str, classes: dict[str, dict[str, list[ast.FunctionDef]]]) -> str | None:
    """None when the stub agrees with the written signature, else what differs."""
    match = SIGNATURE.match(entry)
    if match is None:
        try:
            compile(entry, "<signature>", "exec")
        except SyntaxError as error:
            return f"{entry!r} is neither a signature nor Python: {error}"
        return None
    owner, name, params, _ = match.groups()
    if owner is None:
        owner, candidates = name, ("__new__", "__init__")
    else:
        owner, candidates = (owner if owner == MODULE else owner[0].upper() + owner[1:]), (name,)
    if owner not in classes:
        return f"{entry!r}: no class {owner} in the stub"
    overloads = [f for candidate in candidates for f in classes[owner].get(candidate, [])]
    if not overloads:
        return f"{entry!r}: {owner} has no {name} in the stub"
    written = parameters(ast.parse(f"def f({params}): ...").body[0])
    stubbed = [parameters(f) for f in overloads]
    if written in stubbed:
        return None
    return f"{entry!r}: the stub has {stubbed[0]}, the page {written}"


# --- running a page -------------------------------------------------------

def prepare(name: str, namespace: dict, cleanups: list) -> None:
    """Make the prepared input `name` in the working directory or namespace."""
    import time

    import numpy as np

    import orvane_video as ov

    if name == "clip.mp4":
        # two seconds of a 320x240 test pattern at 30 fps, H.264 in MP4
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi",
                        "-i", "testsrc2=size=320x240:rate=30", "-t", "2", "-c:v", "libx264",
                        "-pix_fmt", "yuv420p", name], check=True, timeout=120)
    elif name == "ov":
        namespace["ov"] = ov
    elif name == "np":
        namespace["np"] = np
    elif name == "time":
        namespace["time"] = time
    elif name == "rgb_bytes":
        # a 640x480 RGB picture, rows of a grey ramp
        namespace["rgb_bytes"] = bytes(range(256)) * (640 * 480 * 3 // 256)
    elif name == "capture_time_ns":
        namespace["capture_time_ns"] = time.time_ns()
    elif name == "frame":
        # a real 64x48 RGB frame out of a stream
        stream = ov.Stream(ov.Src.app(64, 48, auto_timestamp=False), ov.Sink.app())
        stream.open()
        cleanups.append(stream.close)
        stream.push(np.full((48, 64, 3), 100, np.uint8), timestamp_ns=time.time_ns(), timeout_ms=5000)
        frame = stream.recv_frame(timeout_ms=5000)
        assert frame is not None, "the prepared stream gave no frame"
        namespace["frame"] = frame
    elif name == "stream":
        # an open 640x480 RGB application source, encoded to a file
        stream = ov.Stream(ov.Src.app(640, 480, auto_timestamp=False), ov.Sink.file("pushed.mp4"))
        stream.open()
        cleanups.append(stream.close)
        namespace["stream"] = stream
    elif name == "frames":
        # thirty 640x480 RGB pictures with capture times 1/30 s apart
        start = time.time_ns()
        namespace["frames"] = [(bytes([i * 8]) * (640 * 480 * 3), start + i * 33_333_333) for i in range(30)]
    elif hasattr(ov, name) and not name.startswith("_"):
        namespace[name] = getattr(ov, name)
    else:
        raise LookupError(f"no prepared input named {name!r}")


def key_tree(value: object) -> object:
    """The keys of nested dicts (lists of dicts by their first entry), without values."""
    if isinstance(value, dict):
        return {key: key_tree(item) for key, item in value.items()}
    if isinstance(value, list):
        return [key_tree(item) for item in value[:1]] if value and isinstance(value[0], dict) else "list"
    return "value"


def check_stats_output(code: str) -> None:
    import socket

    import orvane_video as ov

    shown = ast.literal_eval(code)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as receiver:
        receiver.bind(("127.0.0.1", 0))
        stream = ov.Stream(ov.Src.test(),
                           [ov.Sink.file("stats.mp4"), ov.Sink.udp_rtp("127.0.0.1", receiver.getsockname()[1]),
                            ov.Sink.app()])
        with stream:
            stream.recv_frame(timeout_ms=5000)
            real = stream.stats()
    assert key_tree(shown) == key_tree(real), f"shown {key_tree(shown)}\nreal  {key_tree(real)}"
    for key in ("sinks", "sink_frames"):
        assert len(shown["frames"][key]) == len(real["frames"][key]) == 3
    assert len(shown["rtp_packets"]) == len(real["rtp_packets"]) == 3
    # the sinks that take frames count no RTP packets, on the page as in the stream
    assert [count == 0 for count in shown["rtp_packets"]] == [True, False, True]
    assert real["rtp_packets"][0] == real["rtp_packets"][2] == 0


def run_page(page: Path, results_path: Path) -> None:
    """Run the blocks of one page in order; one JSON result per block."""
    namespace: dict = {"__name__": "__main__"}
    cleanups: list = []
    classes = stub_classes()
    results = results_path.open("w", encoding="utf-8")
    try:
        for block in blocks_of(page):
            result = {"id": block.id, "outcome": "passed", "detail": ""}
            if block.skip is not None:
                result = {"id": block.id, "outcome": "skipped", "detail": block.skip}
            else:
                try:
                    for name in block.given:
                        prepare(name, namespace, cleanups)
                    if block.kind == "signatures":
                        problems = [p for p in (check_signature(e, classes) for e in signature_entries(block.code)) if p]
                        if problems:
                            raise AssertionError("\n".join(problems))
                    elif block.kind == "stats":
                        check_stats_output(block.code)
                    else:
                        exec(compile(block.code, block.id, "exec"), namespace)
                except BaseException:  # noqa: BLE001 - every failure of a block is its result
                    result = {"id": block.id, "outcome": "failed", "detail": traceback.format_exc()}
            results.write(json.dumps(result) + "\n")
            results.flush()
    finally:
        results.close()
        for cleanup in reversed(cleanups):
            cleanup()


if __name__ == "__main__":
    run_page(REPO_ROOT / sys.argv[1], Path(sys.argv[2]))
