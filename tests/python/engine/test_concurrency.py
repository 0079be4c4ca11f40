"""Many Python threads on one stream at once."""

import pytest

from engine_support import run_script

HAMMER = """
import json, random, threading, time
import orvane_video as ov

NOT_OPEN = "stream not open — call open() first or use as a context manager"
WIDTH, HEIGHT = 64, 48
FRAME = bytes(WIDTH * HEIGHT * 3)
stream = __STREAM__


def push():
    # Waits for room, bounded; on a stream fed by another source it cannot apply.
    try:
        stream.push(FRAME, timestamp_ns=time.time_ns(), timeout_ms=20)
    except TimeoutError:
        pass
    except RuntimeError as exc:
        if str(exc) != "push requires Src.app()":
            raise


ACTIONS = {
    "open": lambda: stream.open(),
    "close": lambda: stream.close(),
    "restart": lambda: stream.restart(),
    "run": lambda: stream.run(0.02),
    "send_frame": lambda: stream.send_frame(FRAME, timestamp_ns=time.time_ns()),
    "send_encoded": lambda: stream.send_encoded(b"\\x00\\x00\\x00\\x01\\x09\\x10"),
    "recv_frame": lambda: stream.recv_frame(timeout_ms=20),
    "recv_now": lambda: stream.recv_frame(timeout_ms=0),
    "push": push,
}
WEIGHTS = {"open": 3, "close": 3, "restart": 1, "run": 1, "send_frame": 8,
           "send_encoded": 1, "recv_frame": 6, "recv_now": 4, "push": 4}
unexpected = []
counts = {name: 0 for name in ACTIONS}
lock = threading.Lock()
stop_at = time.monotonic() + __SECONDS__


def worker(seed):
    rng = random.Random(seed)
    names = list(WEIGHTS)
    weights = [WEIGHTS[n] for n in names]
    while time.monotonic() < stop_at:
        name = rng.choices(names, weights)[0]
        try:
            ACTIONS[name]()
        except RuntimeError as exc:
            if str(exc) != NOT_OPEN:
                with lock:
                    unexpected.append(f"{name}: {exc!r}")
        except BaseException as exc:
            with lock:
                unexpected.append(f"{name}: {exc!r}")
        with lock:
            counts[name] += 1


threads = [threading.Thread(target=worker, args=(seed,), daemon=True) for seed in range(__THREADS__)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(60)
stuck = sum(thread.is_alive() for thread in threads)

# The stream is still usable afterwards.
stream.close()
stream.open()
sent = stream.send_frame(FRAME, timestamp_ns=1_700_000_000_000_000_000)
frame = stream.recv_frame(timeout_ms=5000)
stream.close()
print(json.dumps({"stuck": stuck, "unexpected": unexpected, "counts": counts, "sent": sent,
                  "received": None if frame is None else frame.timestamp_ns}))
"""


@pytest.mark.parametrize(
    "stream",
    [
        "ov.Stream(ov.Src.app(WIDTH, HEIGHT, auto_timestamp=False), ov.Sink.app())",
        # A live source feeding a raw and an encoded branch, under a reconnect policy.
        "ov.Stream(ov.Src.test(), [ov.Sink.app(), ov.Sink.udp_rtp('127.0.0.1', 9)], "
        "ov.StreamOptions(reconnect=ov.ReconnectOptions(retry_delay_s=0.1)))",
    ],
    ids=["app-to-app", "test-to-app-and-rtp"],
)
def test_threads_calling_every_method_at_once(stream):
    code = HAMMER.replace("__STREAM__", stream).replace("__SECONDS__", "4").replace("__THREADS__", "6")
    result, stderr = run_script(code, timeout=180)
    assert result["stuck"] == 0, "threads did not finish: deadlock"
    assert result["unexpected"] == [], result["unexpected"][:10]
    assert all(count > 0 for count in result["counts"].values()), result["counts"]
    if "Src.app" in stream:
        assert result["sent"] is True
        assert result["received"] == 1_700_000_000_000_000_000
    else:
        assert result["received"] is not None


REBUILD_WHILE_PUSHING = """
import json, logging, threading, time
import orvane_video as ov

records = []
class Count(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
logging.getLogger("orvane_video").addHandler(Count())
logging.getLogger("orvane_video").setLevel(logging.DEBUG)  # every record takes the interpreter lock

# Writing to /dev/full fails: the file branch errors, is removed under the
# pipeline cell and rebuilt over and over, logging as it goes, while other
# other threads push and pull.
options = ov.StreamOptions(reconnect=ov.ReconnectOptions(retry_delay_s=0.01))
stream = ov.Stream(ov.Src.app(64, 48, auto_timestamp=False), [ov.Sink.app(), ov.Sink.file("/dev/full")], options)
stream.open()
frame = bytes(64 * 48 * 3)
stop = threading.Event()
counts = {"pushes": 0, "pulls": 0}

def push():
    while not stop.is_set():
        stream.send_frame(frame, timestamp_ns=time.time_ns())
        counts["pushes"] += 1

def pull():
    while not stop.is_set():
        stream.recv_frame(timeout_ms=1)
        counts["pulls"] += 1

workers = [threading.Thread(target=push) for _ in range(2)] + [threading.Thread(target=pull)]
for worker in workers:
    worker.start()
deadline = time.monotonic() + 60
while time.monotonic() < deadline and not any("branch 1: reconnecting" in r for r in records):
    time.sleep(0.05)
time.sleep(2)  # the rebuild runs while the threads go on
stop.set()
for worker in workers:
    worker.join()
try:
    stream.close()
except RuntimeError as error:  # the rebuilt branch writes to /dev/full too: its file cannot be finished
    assert "/dev/full" in str(error), error
counts["rebuilds"] = sum("branch 1: reconnecting" in r for r in records)
print(json.dumps(counts))
"""


def test_branch_rebuilds_that_log_while_threads_push_do_not_deadlock():
    # A deadlock shows as the child never finishing.
    result, _ = run_script(REBUILD_WHILE_PUSHING, timeout=120)
    assert result["pushes"] > 0 and result["pulls"] > 0, result
    assert result["rebuilds"] > 0, result
