"""The real-time feed from Python, against the pure-Python decoder of testing/strelq_wire.py.

Records about 2,000,000 frames of every kind (delta rows) once, then in one run:
  decode_ratio    events/s of our frame reader and decoder over the recording (in memory, through
                  the test-only module velqor_bench_feed) / the pure-Python decoder's; target >= 30
  callback_ratio  the recording replayed from the fake feed to a StreamingClient, events/s at a
                  counting callback / a bare Python loop calling it over the same events
                  collected beforehand, each replay beside a loop timed right after it; the
                  median of --replays such pairs (callback_ratio_min, _max: their range); target
                  >= 0.5 (replay_events_per_s: those replays' median rate; io_cpu_ns_per_event:
                  the I/O thread's CPU per event of each replay, median, _min and _max)
  arrow_ratio     the same replay through client.stream.batches() (a Client against the local
                  login and historical fakes), rows/s / the pure-Python decoder's events/s
  latency         paced frames: socket (frame read by the I/O thread) to callback, p50 and p99
  flood rates     the four __bench_flood_events* functions, events/s
  idle figures    per wait mode, the rate of another Python thread whose reads (a file, a socket)
                  release the interpreter lock while a logged-in session idles, over its rate
                  with no session just before (idle_ratio_<mode>_<file|socket>; median of
                  --idle-rounds)
The ring has 2^21 slots; a run that dropped an event is refused. The last line is one JSON object.

    python bench/feed/run.py [--frames 2000000] [--replays 5] [--idle-only] [--smoke]

One replay cannot judge a change: the I/O thread's CPU per event moves by half between replays
on a shared machine, often within one process, and the ratio with it. --smoke runs the same
steps on 20,000 frames (two replays, 200 paced, 10,000 flooded events, idle rounds of 0.2 s), in
seconds.
"""

import argparse
import contextlib
import json
import os
import pathlib
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bench.support.checkout import ROOT  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

import velqor  # noqa: E402
from feed_support import Feed, feed_config, make_certs, wait_for  # noqa: E402
from native_support import native_module  # noqa: E402
from testing import strelq_wire as w  # noqa: E402
from testing.fake_procs import FakeProcess, client_env  # noqa: E402
from testing.strelq_fake import write_recording  # noqa: E402

# The fake parses a whole recording before it sends a frame, seconds for the full one: the
# session must not take that silence for a dead server.
QUIET_MS = 60_000
# Frames per write of the fake's unpaced replays: large writes keep the peer's own Python loop
# from setting the pace of what is measured on our side.
REPLAY_BATCH = 8192
DATA_EVENTS = {"Quote", "Trade", "OpenInterest", "Ohlcvc", "MarketValue", "IndexMarketValue"}


def python_decoder_rate(data):
    frames = list(w.iter_frames(data))
    dec = w.Decoder()
    events = rows = 0
    t0 = time.perf_counter()
    for code, payload in frames:
        ev = dec.decode(code, payload)
        if ev is not None and ev[0] != "Empty":
            events += 1
            rows += ev[0] in DATA_EVENTS
    return events, rows, events / (time.perf_counter() - t0)


def arrow_rate(feed, path, rows, ring):
    """Rows/s of the replay read as batches from a Client's stream view."""
    import velqor
    with FakeProcess("kaevel_fake") as kaevel, FakeProcess("dravoq_fake") as dravoq:
        body = json.dumps({"sessionId": "0f4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d30"})
        assert kaevel.command(f"reply 200 {body}") == "ok"
        os.environ.update({k: v for k, v in client_env(kaevel.port, dravoq.port).items()
                           if k.startswith("QUORVIN_")})
        cfg = feed_config(velqor, feed, streaming_ring_size=ring, wait_mode="backoff",
                          park_interval_us=50, streaming_timeout_ms=QUIET_MS)
        with velqor.Client(email="bench@example.com", password="pw", config=cfg) as client:
            stream = client.stream.batches(linger_ms=20)
            # A replay that lost rows would leave the loop waiting: give up after a while.
            watchdog = threading.Timer(300, stream.close)
            watchdog.start()
            got = 0
            # Timed from the fake's answer: it parses the recording before it starts sending.
            feed.cmd({"cmd": "replay", "path": path, "pace_us": 0, "batch": REPLAY_BATCH})
            t0 = time.perf_counter()
            for batch in stream:
                got += batch.num_rows
                if got >= rows:
                    break
            elapsed = time.perf_counter() - t0
            watchdog.cancel()
            dropped = client.stream.dropped_event_count()
            stream.close()
    if dropped or got != rows:
        sys.exit(f"refused: {dropped} events dropped, {got} of {rows} rows delivered")
    return got / elapsed


WAIT_MODES = ("spin", "busyspin", "park", "backoff")


def lock_releasing_rate(kind, seconds, path):
    """Reads/s of a thread whose every read releases the interpreter lock: 4 KiB from a cached
    file, or one byte through a socket pair."""
    stop = threading.Event()
    result = []
    if kind == "file":
        fd = os.open(path, os.O_RDONLY)
        op = lambda: os.pread(fd, 4096, 0)  # noqa: E731
        close = lambda: os.close(fd)  # noqa: E731
    else:
        a, b = socket.socketpair()

        def op():
            a.send(b"x")
            b.recv(1)

        def close():
            a.close()
            b.close()

    def run():
        n = 0
        t0 = time.perf_counter()
        while not stop.is_set():
            op()
            n += 1
        result.append(n / (time.perf_counter() - t0))

    t = threading.Thread(target=run)
    t.start()
    time.sleep(seconds)
    stop.set()
    t.join()
    close()
    return result[0]


def idle_figures(feed, tmp, seconds, rounds):
    """Per wait mode, the lock-releasing thread's rate while a session idles / with none."""
    path = os.path.join(tmp, "idle.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(4096))
    park_us = velqor.Config.production().park_interval_us
    ratios = {(m, k): [] for m in WAIT_MODES for k in ("file", "socket")}
    baselines = {"file": [], "socket": []}
    for _ in range(rounds):
        for mode in WAIT_MODES:
            # Each mode against a baseline taken just before it: the load of a shared machine
            # drifts within a run.
            base = {k: lock_releasing_rate(k, seconds, path) for k in ("file", "socket")}
            for k, v in base.items():
                baselines[k].append(v)
            # The product's own wait settings; only the quiet limit is raised, so that the idle
            # session is not taken for a dead one.
            cfg = feed_config(velqor, feed, wait_mode=mode, park_interval_us=park_us,
                              streaming_timeout_ms=QUIET_MS)
            client = velqor.StreamingClient(velqor.Credentials("bench@example.com", "pw"), cfg)
            client.start_streaming(lambda event: None)
            assert wait_for(lambda: client.is_authenticated())
            time.sleep(0.2)
            for k in ("file", "socket"):
                ratios[(mode, k)].append(lock_releasing_rate(k, seconds, path) / base[k])
            client.stop_streaming()
    out = {f"idle_ratio_{m}_{k}": round(statistics.median(v), 2) for (m, k), v in ratios.items()}
    for k, v in baselines.items():
        out[f"idle_baseline_{k}_reads_per_s"] = round(statistics.median(v))
    for m in WAIT_MODES:
        print(f"idle session, wait_mode={m}: file reads at {out[f'idle_ratio_{m}_file']}x, "
              f"socket reads at {out[f'idle_ratio_{m}_socket']}x of their rate with no session",
              flush=True)
    return out


def wait_counted(counter, target, each=None):
    """Waits until `counter` has counted `target` events, or 10 s without one more; the
    time.perf_counter() of its last count. `each` runs at every look (every 5 ms)."""
    last, last_t = counter.n, time.perf_counter()
    while counter.n < target:
        time.sleep(0.005)
        if each:
            each()
        if counter.n != last:
            last, last_t = counter.n, time.perf_counter()
        elif time.perf_counter() - last_t > 10:
            break
    return last_t


def thread_cpu_ns(name):
    """The CPU time (user and system) this process's thread of that name has taken, in ns, as
    the kernel counts it (in clock ticks); None where no thread has the name."""
    tick = os.sysconf("SC_CLK_TCK")
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                if f.read().strip() != name:
                    continue
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:  # the thread ended meanwhile
            continue
        return (int(fields[11]) + int(fields[12])) * 1e9 / tick  # utime, stime
    return None


class Counter:
    __slots__ = ("n",)

    def __init__(self):
        self.n = 0

    def __call__(self, event):
        self.n += 1


def streaming_client(feed):
    """The StreamingClient of a live run against the fake: a ring of 2^21 slots, and a session
    that takes the fake's parse of a whole recording for no dead server."""
    cfg = feed_config(velqor, feed, streaming_ring_size=1 << 21, wait_mode="backoff",
                      park_interval_us=50, streaming_timeout_ms=QUIET_MS)
    return velqor.StreamingClient(velqor.Credentials("bench@example.com", "pw"), cfg)


def start_unpaced_replay(client, feed, path, counter):
    """Streams into `counter` and, once the login's own event has arrived, has the fake replay
    `path` unpaced: the count before the replay and the time.perf_counter() of the fake's answer,
    which times the replay (the fake parses the recording before it starts sending)."""
    client.start_streaming(counter)
    assert wait_for(lambda: counter.n >= 1)
    start_n = counter.n
    feed.cmd({"cmd": "replay", "path": path, "pace_us": 0, "batch": REPLAY_BATCH})
    return start_n, time.perf_counter()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=2_000_000)
    ap.add_argument("--replays", type=int, default=5,
                    help="replays to the counting callback, each beside a bare loop")
    ap.add_argument("--latency-frames", type=int, default=20_000)
    ap.add_argument("--flood", type=int, default=1_000_000)
    ap.add_argument("--idle-seconds", type=float, default=1.5)
    ap.add_argument("--idle-rounds", type=int, default=3)
    ap.add_argument("--idle-only", action="store_true", help="only the idle figures")
    ap.add_argument("--smoke", action="store_true", help="few frames, to check the benchmark runs")
    args = ap.parse_args()
    if args.smoke:
        args.frames, args.latency_frames, args.flood = 20_000, 200, 10_000
        args.replays = 2
        args.idle_seconds, args.idle_rounds = 0.2, 1

    # The recordings and the certificates go with the directory, whatever ends the run.
    with tempfile.TemporaryDirectory(prefix="velqor-feed-bench-") as tmp:
        result = idle_only(args, tmp) if args.idle_only else measure(args, tmp)
    print(json.dumps(result))


def idle_only(args, tmp):
    with contextlib.closing(Feed(make_certs(pathlib.Path(tmp) / "certs"))) as feed:
        feed.reset()
        return idle_figures(feed, tmp, args.idle_seconds, args.idle_rounds)


def measure(args, tmp):
    path = os.path.join(tmp, "recording.bin")
    write_recording(path, args.frames, seed=3)
    with open(path, "rb") as f:
        data = f.read()
    events, data_rows, py_rate = python_decoder_rate(data)
    print(f"pure-Python decoder: {events} events, {py_rate:,.0f} events/s", flush=True)
    decoded, ns = native_module("velqor_bench_feed").decode_frames(data)
    if decoded != events:
        sys.exit(f"refused: our decoder gave {decoded} events, the Python one {events}")
    decode_rate = decoded / ns * 1e9
    print(f"ours (frame reader and decoder): {decode_rate:,.0f} events/s", flush=True)

    with contextlib.closing(Feed(make_certs(pathlib.Path(tmp) / "certs"))) as feed:
        feed.reset()
        client = streaming_client(feed)
        # Each replay into a counting callback, then a bare Python loop calling the counting
        # callback over the same events collected once: a pair for each replay, so that the
        # machine's drift within the run moves both sides of a ratio alike.
        collected = []
        client.start_streaming(collected.append)
        assert wait_for(lambda: collected)
        collected.clear()
        feed.cmd({"cmd": "replay", "path": path, "pace_us": 0, "batch": REPLAY_BATCH})
        assert wait_for(lambda: len(collected) >= events, 600)
        client.stop_streaming()
        rates, ratios, io_cpu = [], [], []
        for n in range(args.replays):
            counter = Counter()
            start_n, t0 = start_unpaced_replay(client, feed, path, counter)
            cpu_at_start = thread_cpu_ns("strelq-io")
            ours_s = wait_counted(counter, start_n + events) - t0
            cpu = thread_cpu_ns("strelq-io")
            if cpu is None or cpu_at_start is None:
                sys.exit("refused: the session's I/O thread (strelq-io) was not found")
            delivered = counter.n - start_n
            dropped = client.dropped_event_count()
            client.stop_streaming()
            if dropped or delivered != events:
                sys.exit(f"refused: {dropped} events dropped, {delivered} of {events} delivered")
            bare = Counter()
            t1 = time.perf_counter()
            for e in collected:
                bare(e)
            loop_rate = len(collected) / (time.perf_counter() - t1)
            rates.append(delivered / ours_s)
            ratios.append(rates[-1] / loop_rate)
            # The I/O thread of this replay's session, from the fake's answer on (its login
            # before that is not the replay's).
            io_cpu.append((cpu - cpu_at_start) / delivered)
            print(f"replay {n + 1}: {rates[-1]:,.0f} events/s to a counting callback, a bare "
                  f"loop {loop_rate:,.0f} calls/s, ratio {ratios[-1]:.3f}, I/O thread "
                  f"{io_cpu[-1]:.0f} ns of CPU an event", flush=True)
        del collected
        ours_rate = statistics.median(rates)

        # Latency: paced frames, socket to callback.
        lat_path = os.path.join(tmp, "latency.bin")
        write_recording(lat_path, args.latency_frames, seed=5)
        lats = []

        def timed(event):
            at = getattr(event, "received_at_ns", None)
            if at:
                lats.append(time.time_ns() - at)

        client.start_streaming(timed)
        assert wait_for(lambda: client.is_authenticated())
        feed.cmd({"cmd": "replay", "path": lat_path, "pace_us": 200, "batch": 1})
        feed.cmd({"cmd": "wait_replay", "timeout": 600})
        time.sleep(0.2)
        client.stop_streaming()
        lats.sort()
        p50 = lats[len(lats) // 2] / 1000
        p99 = lats[int(len(lats) * 0.99)] / 1000
        print(f"latency over {len(lats)} ticks: p50 {p50:.1f} us, p99 {p99:.1f} us", flush=True)
        arrow_rows_rate = arrow_rate(feed, path, data_rows, 1 << 21)
        print(f"ours (replay as Arrow batches): {arrow_rows_rate:,.0f} rows/s", flush=True)
        idle = idle_figures(feed, tmp, args.idle_seconds, args.idle_rounds)

    flood = {}
    n = args.flood
    for name, fn in (("flood_events_per_s", lambda cb: velqor.__bench_flood_events(n, cb)),
                     ("flood_batched_calls_per_s",
                      lambda cb: velqor.__bench_flood_events_batched_calls(n, 1024, cb)),
                     ("flood_batched_list_per_s",
                      lambda cb: velqor.__bench_flood_events_batched_list(n, 1024, cb)),
                     ("flood_arrow_per_s",
                      lambda cb: velqor.__bench_flood_events_arrow(n, 65536, cb))):
        got, ns = fn(lambda x: None)
        assert got == n
        flood[name] = round(got / ns * 1e9)
        print(f"{name}: {flood[name]:,}", flush=True)

    return {
        "decode_ratio": round(decode_rate / py_rate, 2),
        "callback_ratio": round(statistics.median(ratios), 3),
        "callback_ratio_min": round(min(ratios), 3),
        "callback_ratio_max": round(max(ratios), 3),
        "io_cpu_ns_per_event": round(statistics.median(io_cpu)),
        "io_cpu_ns_per_event_min": round(min(io_cpu)),
        "io_cpu_ns_per_event_max": round(max(io_cpu)),
        "replays": args.replays,
        "arrow_ratio": round(arrow_rows_rate / py_rate, 2),
        "latency_p50_us": round(p50, 1),
        "latency_p99_us": round(p99, 1),
        "replay_events_per_s": round(ours_rate),
        "frames": args.frames,
        "events": events,
        **flood,
        **idle,
    }


if __name__ == "__main__":
    main()
