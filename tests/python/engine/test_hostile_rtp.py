"""An RTP source port is open to anyone on the network: datagrams cut short,
random bytes, packets of another version or payload type, packetizations the
depayloader refuses. Each scenario runs the stream in a child process, so a
crash shows as its exit signal, while the test sends a valid H.264 stream made
by ffmpeg with the hostile datagrams mixed in from a plain socket."""

import json
import os
import random
import socket
import subprocess
import sys
import time

import pytest

import orvane_video as ov
from engine_support import free_udp_port

RECEIVER = """
import json, logging, sys, threading, time
import orvane_video as ov

warnings = []
class Collect(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.WARNING:
            warnings.append(record.getMessage())
logging.getLogger("orvane_video").addHandler(Collect())
logging.getLogger("orvane_video").setLevel(logging.INFO)

stream = ov.Stream(ov.Src.udp_rtp(int(sys.argv[1])), ov.Sink.app())
stream.open()
print("open", flush=True)
frames, error = 0, None
sender_done = threading.Event()
threading.Thread(target=lambda: (sys.stdin.readline(), sender_done.set()), daemon=True).start()
deadline = None
while deadline is None or time.monotonic() < deadline:
    if deadline is None and sender_done.is_set():
        deadline = time.monotonic() + 1
    try:
        frame = stream.recv_frame(timeout_ms=100)
    except RuntimeError as exc:
        error = str(exc)
        break
    frames += frame is not None
try:
    stream.close()
except RuntimeError as exc:
    error = error or str(exc)
print(json.dumps({"frames": frames, "error": error, "warnings": warnings}))
"""

DROP_REPORT = "invalid RTP packets"


def with_header(packet, first=None, payload_type=None, payload=None):
    """A copy of a valid packet with a changed first byte, payload type or payload."""
    header = bytearray(packet[:12])
    if first is not None:
        header[0] = first
    if payload_type is not None:
        header[1] = (header[1] & 0x80) | payload_type
    return bytes(header) + (packet[12:] if payload is None else payload)


def is_fragment(packet):
    return len(packet) > 13 and packet[12] & 0x1F == 28


# Each scenario maps the valid packets (index, packet) to the datagrams sent in
# their place; RTP-looking ones are numbered in sequence with the valid ones.
def truncated(i, packet, rng, half):
    # The first half of the stream cut at random lengths, the rest intact.
    return [packet[:rng.randint(1, len(packet))] if i < half else packet]


def short_fragments(i, packet, rng, half):
    # After each fragment, one that ends right after its indicator byte.
    return [packet, packet[:13]] if is_fragment(packet) else [packet]


def every_fifth(make_bad):
    def scenario(i, packet, rng, half):
        return [packet, make_bad(packet, rng)] if i % 5 == 0 else [packet]
    return scenario


SCENARIOS = {
    "truncated-at-random": truncated,
    "fragment-without-header": short_fragments,
    "random-bytes": every_fifth(lambda p, rng: rng.randbytes(rng.randint(1, 1400))),
    "wrong-version": every_fifth(lambda p, rng: with_header(p, first=rng.choice([0x00, 0x40, 0xC0]) | (p[0] & 0x3F))),
    "wrong-payload-type": every_fifth(lambda p, rng: with_header(p, payload_type=rng.choice([0, 26, 33, 95]))),
    "truncated-header": every_fifth(lambda p, rng: rng.choice([
        p[:rng.randint(1, 11)],
        with_header(p, first=0x8F)[:20],            # claims 15 CSRC identifiers
        with_header(p, first=0x90, payload=b"\xbe\xde\xff\xff"),  # extension longer than the packet
        with_header(p, first=0xA0, payload=b"\x41\x9a\xff"),      # padding longer than the payload
    ])),
    # Well-formed packets of other senders: random source, timestamp and pictures.
    "other-source": every_fifth(lambda p, rng: bytes([0x80, 96]) + rng.randbytes(10) + bytes([0x65])
                                + rng.randbytes(rng.randint(0, 1000))),
    "refused-packetization": every_fifth(lambda p, rng: with_header(
        p, payload=bytes([rng.choice([0, 25, 26, 27, 29, 30, 31]) | 0x60]) + rng.randbytes(rng.randint(0, 200)))),
}


def send_stream(port, packets, scenario, seed):
    """Send the packets paced by their RTP timestamps (one picture per 1/30 s)."""
    rng = random.Random(seed)
    sequence = int.from_bytes(packets[0][2:4], "big")
    last_timestamp = None
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        for index, packet in enumerate(packets):
            timestamp = packet[4:8]
            if last_timestamp is not None and timestamp != last_timestamp:
                time.sleep(1 / 30)
            last_timestamp = timestamp
            for datagram in scenario(index, packet, rng, len(packets) // 2):
                if len(datagram) >= 4 and datagram[0] >> 6 == 2:
                    datagram = datagram[:2] + (sequence & 0xFFFF).to_bytes(2, "big") + datagram[4:]
                    sequence += 1
                sender.sendto(datagram, ("127.0.0.1", port))
                time.sleep(0.001)


def run_receiver(packets, scenario, seed):
    port = free_udp_port()
    env = dict(os.environ)
    module_dir = os.path.dirname(os.path.abspath(ov.__file__))
    env["PYTHONPATH"] = module_dir + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    child = subprocess.Popen([sys.executable, "-c", RECEIVER, str(port)], env=env, text=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert child.stdout.readline().strip() == "open", child.stderr.read()[-4000:]
        send_stream(port, packets, scenario, seed)
        stdout, stderr = child.communicate("done\n", timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, f"receiver exited with {child.returncode}\n{stderr[-4000:]}"
    return json.loads(stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_hostile_datagrams_neither_crash_nor_end_the_stream(name, rtp_capture):
    result = run_receiver(rtp_capture, SCENARIOS[name], seed=sum(map(ord, name)))
    assert result["error"] is None, result["error"]
    assert result["frames"] >= 5, f"valid video did not keep flowing: {result}"
    # Counted and reported now and then, never once per packet.
    assert len(result["warnings"]) <= 3, result["warnings"]
    if name not in ("truncated-at-random", "fragment-without-header"):
        assert any(DROP_REPORT in w for w in result["warnings"]), result["warnings"]
