"""Image folders with damaged files: each file that is not a whole image is
skipped, said once and counted, and every good image still plays, in order,
at its own time. The damaged files are fixed bytes and each stream runs in a
child process."""

import json
import shutil
import subprocess

import numpy as np
import pytest

from engine_support import run_script

WIDTH, HEIGHT = 160, 120
FPS = 5
START_NS = 1_700_000_000 * 1_000_000_000
INTERVAL_NS = 1_000_000_000 // FPS

# Plays a folder into Sink.app; writes each frame's pixels to OUT/<n>.rgb and
# prints the capture times, the warnings, the drop counters and any error.
PLAY_FOLDER = """
import json, logging
import numpy as np
import orvane_video as ov

class Warnings(logging.Handler):
    def __init__(self):
        super().__init__(logging.WARNING)
        self.messages = []
    def emit(self, record):
        self.messages.append(record.getMessage())

warnings = Warnings()
logging.getLogger("orvane_video").addHandler(warnings)
logging.getLogger("orvane_video").setLevel(logging.DEBUG)
stream = ov.Stream(ov.Src.images(__FOLDER__, __FPS__, __START__), ov.Sink.app())
times, error, drops = [], None, None
try:
    with stream:
        for frame in stream:
            with open(f"{__OUT__}/{len(times)}.rgb", "wb") as out:
                out.write(np.asarray(frame).tobytes())
            times.append(frame.timestamp_ns)
        drops = stream.stats()["drops"]
except RuntimeError as failure:
    error = str(failure)
print(json.dumps({"times": times, "warnings": warnings.messages, "drops": drops, "error": error}))
"""


def play_folder(folder, out):
    out.mkdir()
    code = (PLAY_FOLDER.replace("__FOLDER__", repr(str(folder))).replace("__FPS__", str(FPS))
            .replace("__START__", str(START_NS)).replace("__OUT__", repr(str(out))))
    result, _ = run_script(code, timeout=120)
    pictures = [np.fromfile(out / f"{n}.rgb", np.uint8).reshape(HEIGHT, WIDTH, 3) for n in range(len(result["times"]))]
    return result, pictures


def decoded_by_ffmpeg(path):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", str(path), "-f", "rawvideo", "-pix_fmt", "rgb24",
                          "-"], capture_output=True, check=True, timeout=60).stdout
    return np.frombuffer(raw, np.uint8).reshape(HEIGHT, WIDTH, 3)


def nearest_image(picture, references):
    """The index of the reference closest to `picture`, and how far it is (mean absolute difference)."""
    distances = [float(np.abs(picture.astype(np.int16) - ref.astype(np.int16)).mean()) for ref in references]
    best = int(np.argmin(distances))
    return best, distances[best]


def cut_in_half(good):
    return good[:len(good) // 2]


def signature_and_garbage(good):
    # The file's own signature (PNG's 8 bytes, JPEG's start-of-image and first
    # marker) followed by fixed bytes that are no image structure.
    return good[:8] + bytes(range(256)) * 8


@pytest.fixture
def image_folder(tmp_path):
    if shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg is needed to make the images")

    def make(extension, damage, bad_name, good_count=8):
        folder = tmp_path / f"images_{extension}"
        folder.mkdir()
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                        f"testsrc2=size={WIDTH}x{HEIGHT}:rate=1", "-frames:v", str(good_count),
                        str(folder / f"img%03d.{extension}")], check=True, timeout=60)
        good = sorted(folder.iterdir())
        bad = folder / f"{bad_name}.{extension}"
        bad.write_bytes(damage(good[3].read_bytes()))
        return folder, good, bad

    return make


# The good images are img001 ... img008; the damaged file's name places it.
DAMAGED = [
    ("png", cut_in_half, "img004_damaged"),
    ("png", signature_and_garbage, "img004_damaged"),
    ("jpg", cut_in_half, "img004_damaged"),
    ("jpg", signature_and_garbage, "img004_damaged"),
    ("png", signature_and_garbage, "img000_damaged"),
    ("jpg", cut_in_half, "img999_damaged"),
]


@pytest.mark.parametrize("extension, damage, bad_name", DAMAGED,
                         ids=[f"{ext}-{damage.__name__}-{name}" for ext, damage, name in DAMAGED])
def test_a_damaged_image_is_skipped_and_the_rest_play(image_folder, tmp_path, extension, damage, bad_name):
    folder, good, bad = image_folder(extension, damage, bad_name)
    references = [decoded_by_ffmpeg(path) for path in good]
    result, pictures = play_folder(folder, tmp_path / "frames")

    assert result["error"] is None, result
    # PNG decodes to the same pixels everywhere; two JPEG decoders differ by a little.
    shown = [nearest_image(picture, references) for picture in pictures]
    assert [index for index, _ in shown] == list(range(len(good))), shown
    assert all(distance < 3 for _, distance in shown), shown
    assert result["times"] == [START_NS + n * INTERVAL_NS for n in range(len(good))]
    skipped = [message for message in result["warnings"] if "skipping" in message]
    assert skipped == [f"[images] skipping {bad}: not a whole {'PNG' if extension == 'png' else 'JPEG'} image"], \
        result["warnings"]
    assert result["drops"]["bad_images"] == 1


@pytest.mark.parametrize("extension", ["png", "jpg"])
def test_a_folder_of_damaged_images_fails(tmp_path, extension):
    folder = tmp_path / "damaged"
    folder.mkdir()
    signature = b"\x89PNG\r\n\x1a\n" if extension == "png" else b"\xff\xd8\xff\xe0"
    for n in range(3):
        (folder / f"img{n}.{extension}").write_bytes(signature + bytes([n]) * 500)
    result, pictures = play_folder(folder, tmp_path / "frames")
    assert pictures == []
    assert result["error"] is not None and f"None of the 3 images in {folder} could be decoded" in result["error"], \
        result
    assert len([message for message in result["warnings"] if "skipping" in message]) == 3
