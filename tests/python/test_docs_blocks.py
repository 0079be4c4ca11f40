"""Every Python block of README.md and docs/ runs against today's module.

Each page runs in a child process of its own, in a temporary directory, its
blocks in order (tests/python/_docs_blocks.py says how, and what the markers
before a block mean); each block is one test here. Only local peers: files
made by ffmpeg, UDP to 127.0.0.1."""

import json
import os
import shutil
import subprocess
import sys

import pytest

from _docs_blocks import REPO_ROOT, blocks_of, pages

BLOCKS = [block for page in pages() for block in blocks_of(page)]
RUNNER = REPO_ROOT / "tests" / "python" / "_docs_blocks.py"


@pytest.fixture(scope="module")
def page_results(tmp_path_factory):
    """Results of each page's run, by block id; a page runs once, when first asked for."""
    results = {}
    runs = {}

    def result(block):
        if block.page not in runs:
            workdir = tmp_path_factory.mktemp("page")
            results_file = workdir / "results.jsonl"
            results_file.touch()
            env = dict(os.environ)
            # the pages use the module as installed or as found on PYTHONPATH,
            # and the runner by its path
            proc = subprocess.run([sys.executable, str(RUNNER), block.page, str(results_file)], cwd=workdir,
                                  env=env, capture_output=True, text=True, timeout=600, stdin=subprocess.DEVNULL)
            for line in results_file.read_text().splitlines():
                entry = json.loads(line)
                results[entry["id"]] = entry
            runs[block.page] = proc
        proc = runs[block.page]
        return results.get(block.id) or {
            "outcome": "failed",
            "detail": f"the page's run ended with {proc.returncode} before this block\n"
                      f"stdout:\n{proc.stdout}\nstderr:\n{proc.stderr}"}

    return result


@pytest.mark.parametrize("block", BLOCKS, ids=[block.id for block in BLOCKS])
def test_block_runs(block, page_results):
    if block.skip is not None:
        pytest.skip(f"{block.id}: {block.skip}")
    if "clip.mp4" in block.given and shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg makes the prepared clip.mp4")
    result = page_results(block)
    assert result["outcome"] == "passed", f"{block.id}\n{block.code}\n{result['detail']}"


MARKED_PAGE = """\
# A page

<!-- docs-runner: skip — needs a V4L2 camera -->
```python
ov.Stream(ov.Src.camera(), ov.Sink.display()).run()
```

<!-- docs-runner: given clip.mp4 -->
<!-- docs-runner: given np, frame -->
```python
print(np.asarray(frame).shape)
```

<!-- docs-runner: signatures -->
```python
Src.test() -> Src
```

```python
import orvane_video
```
"""


def test_markers_before_a_block_say_how_it_runs(tmp_path):
    page = tmp_path / "page.md"
    page.write_text(MARKED_PAGE)
    found = [(b.line, b.skip, b.given, b.kind) for b in blocks_of(page)]
    assert found == [
        (4, "needs a V4L2 camera", [], "run"),
        (10, None, ["np", "frame", "clip.mp4"], "run"),
        (15, None, [], "signatures"),
        (19, None, [], "run"),
    ]
    page.write_text("<!-- docs-runner: sometimes -->\n```python\npass\n```\n")
    with pytest.raises(LookupError, match="unknown docs-runner marker 'sometimes'"):
        blocks_of(page)


def test_every_marker_is_known_and_every_block_is_python():
    # blocks_of raises on a marker it does not know; a block that does not
    # compile would only show when run
    for block in BLOCKS:
        if block.kind == "run":
            compile(block.code, block.id, "exec")
