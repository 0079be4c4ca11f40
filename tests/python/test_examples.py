"""Each example program runs for a few seconds against local peers: files made
by ffmpeg, our RTSP test server, UDP on loopback, and inside the private
network namespace the aiortc WHIP endpoint."""

import json
import os
import select
import shutil
import signal
import socket
import subprocess
import struct
import sys
import time
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = REPO_ROOT / "examples"
IN_NAMESPACE = os.environ.get("OV_NETNS") == "1"

needs_ffmpeg = pytest.mark.skipif(
    shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None,
    reason="ffmpeg and ffprobe make and check the media")


PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY")


def run_example(name, *args, cwd, timeout=120):
    # libcurl honours proxy variables; the examples talk to local peers only.
    env = {key: value for key, value in os.environ.items() if key not in PROXY_VARIABLES}
    return subprocess.run([sys.executable, str(EXAMPLES / name), *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def probe(path):
    """Codec name and frame count of the first video stream, as ffprobe reads them."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
                          "-show_entries", "stream=codec_name,nb_read_frames", "-of", "json", str(path)],
                         capture_output=True, text=True, timeout=60, check=True).stdout
    stream = json.loads(out)["streams"][0]
    # No count at all when ffprobe could read no frame.
    return stream["codec_name"], int(stream.get("nb_read_frames", 0))


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@pytest.fixture
def rtp_socket():
    """A UDP socket on loopback that collects what an example sends; (socket, "127.0.0.1:PORT")."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    sock.bind(("127.0.0.1", 0))
    yield sock, f"127.0.0.1:{sock.getsockname()[1]}"
    sock.close()


def rtp_packets_waiting(sock):
    """RTP version-2 datagrams queued on the socket (read without waiting)."""
    sock.setblocking(False)
    packets = []
    while True:
        try:
            packet = sock.recv(65536)
        except BlockingIOError:
            return packets
        if len(packet) >= 12 and packet[0] >> 6 == 2:
            packets.append(packet)


def capture_time_ns(packet):
    """The capture time in the one-byte header extension with id 1, or None."""
    if not packet[0] & 0x10:
        return None
    offset = 12 + 4 * (packet[0] & 0x0F)
    profile, words = struct.unpack_from("!HH", packet, offset)
    if profile != 0xBEDE:
        return None
    position, end = offset + 4, offset + 4 + 4 * words
    while position < end:
        header = packet[position]
        if header == 0:  # padding
            position += 1
            continue
        element_id, length = header >> 4, (header & 0x0F) + 1
        if element_id == 1 and length == 8:
            seconds, fraction = struct.unpack_from("!II", packet, position + 1)
            return seconds * 1_000_000_000 + fraction * 1_000_000_000 // 2**32
        position += 1 + length
    return None


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    if shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg makes the input file")
    path = tmp_path_factory.mktemp("examples") / "clip.mp4"
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
                    "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p", str(path)], check=True, timeout=120)
    return path


class RtspServer:
    """Our RTSP test server on a fixed port; restart() makes it vanish and come back."""

    def __init__(self, binary):
        self.binary = binary
        with socket.socket() as sock:
            sock.bind(("127.0.0.1", 0))
            self.port = sock.getsockname()[1]
        self.url = f"rtsp://127.0.0.1:{self.port}/test"
        self.process = None

    def start(self):
        self.process = subprocess.Popen([self.binary, "--port", str(self.port), "--codec", "h264"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 20)
        if not ready or self.process.stdout.readline().strip() != "ready":
            self.stop()
            pytest.fail("RTSP test server did not start")

    def stop(self):
        if self.process is not None:
            self.process.terminate()
            self.process.wait(timeout=10)
            self.process.stdout.close()
            self.process = None

    def restart(self):
        self.stop()
        self.start()


@pytest.fixture
def rtsp_server():
    binary = os.environ.get("ORVANE_RTSP_SERVER") or str(REPO_ROOT / "build" / "release" / "tests" / "peers" / "rtsp_server")
    if not os.access(binary, os.X_OK):
        pytest.skip("RTSP test server not built (build/release/tests/peers/rtsp_server)")
    server = RtspServer(binary)
    server.start()
    yield server
    server.stop()


def start_recorder(url, output, *args):
    # SIGINT as a terminal would deliver it, whatever this process ignores
    return subprocess.Popen(
        [sys.executable, str(EXAMPLES / "rtsp_recorder.py"), url, "--output", str(output), *args],
        cwd=output.parent, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def wait_for_line(process, text, limit=60.0):
    """Read the process's stderr until a line contains text; the lines read."""
    seen = []
    while True:
        ready, _, _ = select.select([process.stderr], [], [], limit)
        line = process.stderr.readline() if ready else ""
        if not line:
            pytest.fail(f"no line with {text!r} on stderr:\n" + "".join(seen))
        seen.append(line)
        if text in line:
            return seen


def wait_for_video(process, output, limit=60.0, size=50_000):
    deadline = time.monotonic() + limit
    while process.poll() is None and not (output.exists() and output.stat().st_size > size):
        if time.monotonic() > deadline:
            pytest.fail(f"{output} did not grow past {size} bytes")
        select.select([], [], [], 0.1)


def stop_with_ctrl_c(process):
    try:
        process.send_signal(signal.SIGINT)
        return process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


@pytest.mark.parametrize("name", sorted(p.name for p in EXAMPLES.glob("*.py")))
def test_every_example_explains_itself(name, tmp_path):
    proc = run_example(name, "--help", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("usage: ")


@needs_ffmpeg
@pytest.mark.parametrize("from_file", [False, True], ids=["test-pattern", "file"])
def test_numpy_frames_go_out_to_mp4_and_rtp(from_file, clip, rtp_socket, tmp_path):
    sock, destination = rtp_socket
    args = ["--seconds", "3", "--output", "processed.mp4", "--rtp", destination]
    if from_file:
        args += ["--input", str(clip)]
    started = time.time_ns()
    proc = run_example("numpy_frames.py", *args, cwd=tmp_path)
    ended = time.time_ns()
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "processed " in proc.stdout
    codec, frames = probe(tmp_path / "processed.mp4")
    assert codec == "h264" and frames > 0
    # The frames went out with the capture times they came in with: taken
    # while the example ran, carried in every RTP packet.
    times = [capture_time_ns(packet) for packet in rtp_packets_waiting(sock)]
    assert times and None not in times
    assert all(started <= t <= ended for t in times)


@needs_ffmpeg
def test_file_to_numpy_reads_every_frame(clip, tmp_path):
    proc = run_example("file_to_numpy.py", str(clip), cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "read 60 frames in " in proc.stdout
    assert proc.stdout.count("x240 mean ") == 6


def test_rtp_latency_prints_latency_of_received_frames(tmp_path):
    proc = run_example("rtp_latency.py", "--seconds", "5", "--port", str(free_udp_port()), cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "latency ms: min " in proc.stdout
    assert int(proc.stdout.split("received ")[-1].split()[0]) > 0


@needs_ffmpeg
def test_rtsp_recorder_finishes_the_file_on_ctrl_c(rtsp_server, tmp_path):
    output = tmp_path / "rec.mp4"
    recorder = start_recorder(rtsp_server.url, output)
    wait_for_video(recorder, output)
    out, err = stop_with_ctrl_c(recorder)
    assert recorder.returncode == 0, out + err
    assert "stopped by Ctrl+C" in out
    codec, frames = probe(output)
    assert codec == "h264" and frames > 0, out + err


@needs_ffmpeg
def test_rtsp_recorder_reconnects_after_the_server_restarts(rtsp_server, tmp_path):
    output = tmp_path / "rec.mp4"
    recorder = start_recorder(rtsp_server.url, output, "--retry-delay", "0.5")
    try:
        wait_for_line(recorder, "[RTSP src] Streaming")
        rtsp_server.restart()
        wait_for_line(recorder, "[stream] reconnecting in 0.5s (attempt 1)")
        # What was recorded is finished; the recording goes on in the next file.
        segment = tmp_path / "rec.1.mp4"
        wait_for_line(recorder, f"[stream] recording continues in {segment}")
        wait_for_line(recorder, "[stream] reconnected")
        wait_for_video(recorder, segment, size=10_000)
    finally:
        out, err = stop_with_ctrl_c(recorder)
    assert recorder.returncode == 0, out + err
    for path in (output, segment):
        codec, frames = probe(path)
        assert codec == "h264" and frames > 0, path


@needs_ffmpeg
def test_multi_sink_camera_records_sends_and_reads(rtp_socket, tmp_path):
    sock, destination = rtp_socket
    proc = run_example("multi_sink_camera.py", "--seconds", "3", "--output", "camera.mp4", "--rtp", destination,
                       cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "frames reached Python" in proc.stdout
    codec, frames = probe(tmp_path / "camera.mp4")
    assert codec == "h264" and frames > 0
    assert rtp_packets_waiting(sock)


def test_whip_publish_reports_a_refused_endpoint(tmp_path):
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        port = sock.getsockname()[1]  # closed again: nothing listens there
    proc = run_example("whip_publish.py", f"http://127.0.0.1:{port}/whip", "--seconds", "2", cwd=tmp_path)
    assert proc.returncode == 1
    assert "error: WHIP negotiation failed: " in proc.stderr


@pytest.mark.skipif(not IN_NAMESPACE, reason="WebRTC needs the private network namespace of scripts/isolated.sh")
def test_whip_publish_reaches_the_endpoint(tmp_path):
    sys.path.insert(0, str(REPO_ROOT / "tests" / "python" / "whip"))
    from endpoint_process import WhipEndpoint

    endpoint = WhipEndpoint()
    try:
        proc = run_example("whip_publish.py", endpoint.url, "--token", "t0k3n", "--seconds", "3", cwd=tmp_path)
        frames = endpoint.frames()
        requests = endpoint.state()["requests"]
    finally:
        endpoint.kill()
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert frames > 0
    assert requests[0]["headers"].get("Authorization") == "Bearer t0k3n"
