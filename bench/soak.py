#!/usr/bin/env python3
"""Soak: what a long-running process holds after many streams, and whether a
UDP RTP source keeps delivering video while garbage arrives beside it.

(a) Open/close cycles, printing open descriptors, threads and RSS every
    --report cycles:
      app:   Stream(Src.app(64, 48), Sink.app()) with one send_frame per cycle
      multi: Stream(Src.test(), [Sink.app(), Sink.udp_rtp("127.0.0.1", PORT)])
(b) --rtp-seconds of a valid H.264 RTP stream (ffmpeg, to loopback) into
    Src.udp_rtp with random datagrams, RTP-looking garbage and truncated copies
    of the valid packets mixed in; prints frames delivered per 5 s and the
    process state.
(c) --pushes send_frame calls of 640x480 RGB into an MP4 file as fast as the
    loop goes (auto_timestamp=False): pushes accepted and refused, and the
    peak RSS growth while they ran (the application source's queue bound).

Goals (docs/benchmarks.md): descriptors flat, RSS growth under 1 MB after
warm-up, no crash, valid frames keep flowing. The warm-up (the first report)
is the baseline each later report is compared with, as a ratio for RSS.
heap_kb is what the C heap has handed out and not had back (glibc's
mallinfo2; "-" elsewhere): RSS that grows while heap_kb stays flat is freed
memory the allocator kept, not a leak.

    python3 bench/soak.py [--cycles 10000] [--report 1000] [--rtp-seconds 60] [--pushes 1000]
"""

import argparse
import ctypes
import ctypes.util
import os
import random
import resource
import tempfile
import socket
import subprocess
import sys
import threading
import time

import orvane_video as ov


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def _heap_reader():
    try:
        mallinfo2 = ctypes.CDLL(ctypes.util.find_library("c")).mallinfo2
    except (OSError, AttributeError, TypeError):
        return lambda: None
    mallinfo2.restype = _MallInfo2

    def read():
        info = mallinfo2()
        return (info.uordblks + info.hblkhd) // 1024
    return read


heap_in_use_kb = _heap_reader()


def process_state():
    fds = len(os.listdir("/proc/self/fd"))
    threads = len(os.listdir("/proc/self/task"))
    with open("/proc/self/status") as status:
        rss_kb = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return fds, threads, rss_kb


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def cycle_app():
    frame = bytes(64 * 48 * 3)
    stream = ov.Stream(ov.Src.app(64, 48), ov.Sink.app())
    stream.open()
    stream.send_frame(frame, timestamp_ns=time.time_ns())
    stream.close()


def make_cycle_multi():
    port = free_udp_port()

    def cycle():
        stream = ov.Stream(ov.Src.test(), [ov.Sink.app(), ov.Sink.udp_rtp("127.0.0.1", port)])
        stream.open()
        stream.recv_frame(timeout_ms=1000)
        stream.close()
    return cycle


def soak_cycles(name, cycle, cycles, report):
    print(f"\n== {name}: {cycles} open/close cycles ==", flush=True)
    print(f"{'cycles':>8} {'fds':>5} {'threads':>7} {'rss_kb':>9} {'rss_vs_warmup':>13} {'heap_kb':>8} {'s':>6}",
          flush=True)
    start = time.monotonic()
    baseline = None
    rows = []
    for index in range(1, cycles + 1):
        cycle()
        if index % report == 0:
            fds, threads, rss = process_state()
            heap = heap_in_use_kb()
            baseline = baseline or (fds, threads, rss)
            rows.append((index, fds, threads, rss, heap))
            print(f"{index:>8} {fds:>5} {threads:>7} {rss:>9} {rss / baseline[2]:>13.3f} "
                  f"{'-' if heap is None else heap:>8} {time.monotonic() - start:>6.0f}", flush=True)
    if len(rows) > 1:
        first, last = rows[0], rows[-1]
        per_cycle = (last[3] - first[3]) * 1024 / (last[0] - first[0])
        heap = "" if first[4] is None else f", heap {last[4] - first[4]:+d} kB"
        print(f"after warm-up: fds {last[1] - first[1]:+d}, threads {last[2] - first[2]:+d}, "
              f"RSS {last[3] - first[3]:+d} kB ({per_cycle:+.0f} bytes/cycle){heap}", flush=True)


def capture_rtp(seconds):
    """A valid H.264 RTP stream as ffmpeg packetizes it, recorded from loopback."""
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 * 1024 * 1024)
    receiver.bind(("127.0.0.1", 0))
    port = receiver.getsockname()[1]
    peer = subprocess.Popen(
        ["ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
         "-t", str(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
         "-pix_fmt", "yuv420p", "-g", "15", "-x264-params", "repeat-headers=1", "-bsf:v", "h264_mp4toannexb",
         "-payload_type", "96", "-f", "rtp", f"rtp://127.0.0.1:{port}?pkt_size=800"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    packets = []
    receiver.settimeout(1.0)
    while True:
        try:
            packets.append(receiver.recv(65536))
        except socket.timeout:
            if peer.poll() is not None:
                break
    receiver.close()
    return packets


def soak_rtp(seconds):
    print(f"\n== udp_rtp: {seconds} s of valid RTP with garbage mixed in ==", flush=True)
    packets = capture_rtp(seconds)
    port = free_udp_port()
    stream = ov.Stream(ov.Src.udp_rtp(port), ov.Sink.app())
    stream.open()
    frames = [0]
    done = threading.Event()
    error = []

    def pull():
        while not done.is_set():
            try:
                frames[0] += stream.recv_frame(timeout_ms=200) is not None
            except RuntimeError as exc:
                error.append(str(exc))
                return

    puller = threading.Thread(target=pull)
    puller.start()
    rng = random.Random(1)
    sequence = 0
    sent_bad = 0
    last_timestamp = None
    next_report = time.monotonic() + 5
    start = time.monotonic()
    print(f"{'s':>4} {'frames':>7} {'bad_sent':>8} {'fds':>5} {'threads':>7} {'rss_kb':>9}", flush=True)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        for packet in packets:
            if last_timestamp is not None and packet[4:8] != last_timestamp:
                time.sleep(1 / 30)
            last_timestamp = packet[4:8]
            datagrams = [packet]
            choice = rng.random()
            if choice < 0.1:
                datagrams.append(rng.randbytes(rng.randint(1, 1400)))
            elif choice < 0.2:
                datagrams.append(bytes([0x80, 96]) + rng.randbytes(10) + rng.randbytes(rng.randint(0, 1000)))
            elif choice < 0.3:
                datagrams.append(packet[:rng.randint(1, len(packet))])
            for datagram in datagrams:
                if len(datagram) >= 4 and datagram[0] >> 6 == 2:
                    datagram = datagram[:2] + (sequence & 0xFFFF).to_bytes(2, "big") + datagram[4:]
                    sequence += 1
                sender.sendto(datagram, ("127.0.0.1", port))
            sent_bad += len(datagrams) - 1
            if time.monotonic() >= next_report:
                next_report += 5
                fds, threads, rss = process_state()
                print(f"{time.monotonic() - start:>4.0f} {frames[0]:>7} {sent_bad:>8} {fds:>5} {threads:>7} "
                      f"{rss:>9}", flush=True)
    done.set()
    puller.join()
    stream.close()
    print(f"frames delivered: {frames[0]} in {time.monotonic() - start:.0f} s, garbage datagrams: {sent_bad}, "
          f"stream error: {error[0] if error else None}", flush=True)


def soak_pushes(pushes):
    print(f"\n== Src.app(640, 480, auto_timestamp=False) -> Sink.file: {pushes} pushes, no pause ==", flush=True)
    frame = bytes(640 * 480 * 3)
    _, _, rss_before = process_state()
    with tempfile.TemporaryDirectory() as scratch:
        stream = ov.Stream(ov.Src.app(640, 480, auto_timestamp=False), ov.Sink.file(os.path.join(scratch, "p.mp4")))
        stream.open()
        start = time.time_ns()
        accepted = sum(stream.send_frame(frame, timestamp_ns=start + i * 33_333_333) for i in range(pushes))
        peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        stream.close()
    # ru_maxrss is the peak of the whole run: meaningful when this scenario runs alone or first
    print(f"accepted {accepted}, refused {pushes - accepted}, peak RSS growth {peak_kb - rss_before:+d} kB",
          flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cycles", type=int, default=10000)
    parser.add_argument("--report", type=int, default=1000)
    parser.add_argument("--rtp-seconds", type=int, default=60)
    parser.add_argument("--pushes", type=int, default=1000)
    parser.add_argument("--only", choices=["app", "multi", "rtp", "push"])
    args = parser.parse_args()
    print(f"orvane_video soak, Python {sys.version.split()[0]}, pid {os.getpid()}", flush=True)
    if args.only in (None, "push"):
        soak_pushes(args.pushes)  # first: its peak RSS is that of the process so far
    if args.only in (None, "app"):
        soak_cycles("Src.app -> Sink.app, one push", cycle_app, args.cycles, args.report)
    if args.only in (None, "multi"):
        soak_cycles("Src.test -> [Sink.app, Sink.udp_rtp]", make_cycle_multi(), args.cycles, args.report)
    if args.only in (None, "rtp"):
        soak_rtp(args.rtp_seconds)


if __name__ == "__main__":
    main()
