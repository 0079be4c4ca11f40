"""Runs the two SRT scenarios that once killed the interpreter inside libsrt's
exception handling, RUNS processes of ROUNDS streams each, and prints how each
process ended. Both scenarios run side by side.

    scripts/py scripts/plugin-exception-soak.py [RUNS [ROUNDS]]

caller:   srtsrc calling a port where nobody listens (its connection time-out
          throws inside libsrt every few seconds), 4 s per stream.
listener: srtsrc listening with a passphrase, ffmpeg calling with a wrong one
          (libsrt rejects it in its connection handler), 3 s per stream.
Exit status 0 when every process exited normally.
"""

import socket
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

CHILD = textwrap.dedent("""
    import subprocess, sys, time
    import orvane_video as ov
    kind, port, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    for _ in range(rounds):
        if kind == "caller":
            description = f'srtsrc uri="srt://127.0.0.1:{port}?mode=caller" ! tsdemux ! h264parse'
            seconds = 4.0
        else:
            description = (f'srtsrc uri="srt://127.0.0.1:{port}?mode=listener" passphrase=the-right-one '
                           "pbkeylen=16 ! tsdemux ! h264parse")
            seconds = 3.0
        stream = ov.Stream(ov.Src.custom(description), ov.Sink.app("RGB"))
        stream.open()
        caller = None
        if kind == "listener":
            caller = subprocess.Popen([
                "ffmpeg", "-v", "quiet", "-nostdin", "-re", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30",
                "-t", "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-f", "mpegts",
                f"srt://127.0.0.1:{port}?mode=caller&passphrase=not-the-right-one&pbkeylen=16"])
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                stream.recv_frame(timeout_ms=200)
            except RuntimeError:
                break
        try:
            stream.close()
        except RuntimeError:
            pass
        if caller is not None:
            caller.kill()
            caller.wait()
""")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def soak(kind, runs, rounds):
    endings = []
    for _ in range(runs):
        proc = subprocess.run([sys.executable, "-c", CHILD, kind, str(free_port()), str(rounds)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        endings.append(proc.returncode)
    return kind, endings


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    with ThreadPoolExecutor(2) as pool:
        results = list(pool.map(lambda kind: soak(kind, runs, rounds), ["caller", "listener"]))
    failed = False
    for kind, endings in results:
        survived = sum(code == 0 for code in endings)
        print(f"{kind}: {survived} of {len(endings)} processes of {rounds} streams exited normally; "
              f"exit codes {endings}")
        failed = failed or survived != len(endings)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
