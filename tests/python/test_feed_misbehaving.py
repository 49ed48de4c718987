"""The feed against servers that misbehave as real networks and overloaded servers do: a frame
that stalls half-way, a server that stops reading, bytes that trickle (frames, and TLS records
below them), a flood of control frames before METADATA, and a server that allows one connection
per account. Each client runs in a
fresh interpreter with a time bound, pointed at the fake feed through the QUORVIN_* variables."""

import json
import queue
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import ROOT_DIR, start_python
from feed_support import Feed, feed_env

sys.path.insert(0, str(ROOT_DIR))
from testing import strelq_wire as w  # noqa: E402
from testing.fake_procs import FakeProcess  # noqa: E402

# What every client script starts with: production settings (the variables point them at the
# fake) with the overrides given as JSON, and the two ends of the line protocol with the test.
PRELUDE = textwrap.dedent("""
    import json, logging, sys, threading, time
    import velqor
    cfg = velqor.Config.production()
    for k, v in json.loads(sys.argv[1]).items():
        setattr(cfg, k, v)
    creds = velqor.Credentials("u@example.com", "pw")
    def tell(*words):
        print(*words, flush=True)
    def wait_go():
        sys.stdin.readline()
    def warnings_logged():
        # The messages of the library's records at WARNING and above, from here on.
        logged = []
        class Keep(logging.Handler):
            def emit(self, record):
                if record.levelno >= logging.WARNING:
                    logged.append(record.getMessage())
        logging.getLogger("velqor").addHandler(Keep())
        logging.getLogger("velqor").setLevel(logging.WARNING)
        return logged
    def shutdown_logged():
        # Set once the session logs its shutdown, which it does once its stop flags are set: the
        # client stops saying it streams before it hands the stop to its session, and what the
        # server does in between meets a session that is not stopping, which rightly reconnects.
        logged = threading.Event()
        class Mark(logging.Handler):
            def emit(self, record):
                if record.getMessage().startswith("shutting down STRELQ client"):
                    logged.set()
        session = logging.getLogger("velqor.strelq")
        session.addHandler(Mark())
        session.setLevel(logging.INFO)
        return logged
    def logged_in(timeout=10):
        # A started client and the kinds of the events it delivered, once LoginSuccess came.
        got = []
        c = velqor.StreamingClient(creds, cfg)
        c.start_streaming(lambda e: got.append(e.kind))
        t0 = time.monotonic()
        while "login_success" not in got and time.monotonic() - t0 < timeout:
            time.sleep(0.005)
        return c, got
    def fill_command_queue(c):
        # Unsubscribes until the command queue stays full, the I/O thread stuck in a write; how
        # many went in.
        sent, full, t0 = 0, 0, time.monotonic()
        while full < 3 and time.monotonic() - t0 < 20:
            contract = velqor.Contract.option("SYMBOLSYMBOL%04d" % (sent % 10000),
                                              expiration="20250117", strike=450, right="C")
            try:
                c.unsubscribe(contract.quote())
                sent, full = sent + 1, 0
            except velqor.NetworkError as e:
                assert "command queue full" in str(e), e
                full += 1
                time.sleep(0.1)
        if full < 3:
            sys.exit("the command queue never filled")
        return sent
""")

# Quick reconnects and the park wait, as the other feed tests use.
BASE = {"wait_mode": "park", "park_interval_us": 200, "reconnect_wait_ms": 1,
        "reconnect_wait_max_ms": 20, "reconnect_jitter": "none", "reconnect_replay_pace_ms": 0}


class Script:
    """A client script in a fresh interpreter; its stdout read line by line with time bounds."""

    def __init__(self, feed, body, config=None, env=None, timeout=60):
        self.proc = start_python(
            PRELUDE + textwrap.dedent(body), {**feed_env(feed), **(env or {})},
            args=[json.dumps({**BASE, **(config or {})})], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.end = time.monotonic() + timeout
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, word):
        """The words of the next line, which must start with `word`."""
        try:
            line = self.lines.get(timeout=max(0.0, self.end - time.monotonic()))
        except queue.Empty:
            line = "<timed out>"
        if line is None or not line.startswith(word):
            self.proc.kill()
            raise AssertionError(f"expected {word!r}, got {line!r}; stderr: {self.stderr()}")
        return line.split()[1:]

    def go(self):
        self.proc.stdin.write("\n")
        self.proc.stdin.flush()

    def stderr(self):
        try:
            return self.proc.communicate(timeout=max(1.0, self.end - time.monotonic()))[1]
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.communicate()[1]

    def finish(self):
        err = self.stderr()
        assert self.proc.returncode == 0, err


def test_a_stop_writes_the_queued_frames_first(feed):
    # An unsubscribe and a subscribe, then the stop at once: the server gets both frames, in
    # order, then STOP; every time.
    runs = 10
    first = feed.cmd({"cmd": "stats"})["accepted"]
    script = Script(feed, """
        for run in range(%d):
            c, got = logged_in()
            c.unsubscribe(velqor.Contract.stock("AAPL").quote())
            c.subscribe(velqor.Contract.stock("MSFT").trade())
            c.stop_streaming()
        tell("done")
    """ % runs)
    script.expect("done")
    script.finish()
    assert feed.wait_frames(w.STOP, runs)
    codes = {}
    for f in feed.received():
        if f["conn"] >= first and f["code"] != w.PING:
            codes.setdefault(f["conn"], []).append(f["code"])
    assert list(codes.values()) == [[w.CREDENTIALS, w.REMOVE_QUOTE, w.TRADE, w.STOP]] * runs, codes


@pytest.fixture(scope="module")
def tight_feed(certs):
    """A fake whose connections advertise a small receive window: a client's writes back up as
    soon as the fake stops reading."""
    f = Feed(certs, rcvbuf=4096)
    yield f
    f.close()


# --- stops -----------------------------------------------------------------------------------

STOP_BODIES = {
    "stop_streaming": """
        c = velqor.StreamingClient(creds, cfg)
        c.start_streaming(lambda e: None)
        tell("started")
        wait_go()
        t0 = time.monotonic()
        c.stop_streaming()
        tell("stopped", round(time.monotonic() - t0, 2))
    """,
    "client_with_block": """
        with velqor.Client(email="user@example.com", password="pw", config=cfg) as c:
            c.stream.start_streaming(lambda e: None)
            tell("started")
            wait_go()
            t0 = time.monotonic()
        tell("stopped", round(time.monotonic() - t0, 2))
    """,
}


@pytest.mark.parametrize("how", sorted(STOP_BODIES))
def test_stop_returns_promptly_inside_a_stalled_frame(feed, services, how):
    # A Quote frame announces 20 bytes; 2 come, then nothing. The read timeout is the default
    # 10 s: a stop must not wait for the frame's end.
    script = Script(feed, STOP_BODIES[how], env=services.env)
    script.expect("started")
    feed.cmd({"cmd": "send", "frames": [{"hex": "1415" + "0000"}]})
    time.sleep(0.3)
    script.go()
    (took,) = script.expect("stopped")
    script.finish()
    assert float(took) < 1.0


# How a program ends a live session: each right after the frames it queued.
PAUSED_SERVER_STOPS = {
    "stop_streaming": "c.stop_streaming()",
    "release": "del c",
    "exit": "",  # the program ends with the session live
}


@pytest.mark.parametrize("how", sorted(PAUSED_SERVER_STOPS))
def test_a_stop_reaches_a_server_that_reads_again_within_the_grace(tight_feed, how):
    # The server's window is small and it reads nothing while it sends a PING every 20 ms; four
    # threads queue 240 unsubscribes, more than that window takes, and the program stops the
    # session, whose I/O thread is held up 1 s before its last writes (as on a busy machine), so
    # that PINGs lie unread. The server reads again once the client's socket has left ESTABLISHED.
    # A close at once would reset the connection and drop what still waited in the client's
    # socket: the server gets every frame, then STOP, and finds that socket half-closed.
    tight_feed.reset()
    tight_feed.cmd({"cmd": "login", "modes": [{"mode": "ok", "ping_ms": 20}]})
    conn = tight_feed.cmd({"cmd": "stats"})["accepted"]
    script = Script(tight_feed, """
        import threading
        from conftest import arm_fault
        c, got = logged_in()
        tell("started")
        wait_go()
        def unsubscribe(k):
            for i in range(60):
                contract = velqor.Contract.option("SYMBOLSYMBOL%04d" % (60 * k + i),
                                                  expiration="20250117", strike=450, right="C")
                c.unsubscribe(contract.quote())
        threads = [threading.Thread(target=unsubscribe, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        arm_fault("stop_write_delay")
        tell("stopping")
        {stop}
    """.format(stop=PAUSED_SERVER_STOPS[how]))
    script.expect("started")
    assert tight_feed.cmd({"cmd": "stop_reading"}) == {"ok": True}
    script.go()
    script.expect("stopping")
    ended = tight_feed.cmd({"cmd": "read_when_ended", "timeout": 10})
    script.finish()
    assert ended["state"] in ("FIN_WAIT1", "FIN_WAIT2"), ended
    frames = [f for f in tight_feed.received() if f["conn"] == conn]
    codes = [f["code"] for f in frames]
    assert codes == [w.CREDENTIALS] + [w.REMOVE_QUOTE] * 240 + [w.STOP], codes


def test_stop_returns_promptly_and_quietly_when_the_server_stops_reading(tight_feed):
    # The fake takes nothing more; the client queues unsubscribes until its writes back up. The
    # write that the stop's grace cuts is the stop's own doing: no warning, no Disconnected.
    tight_feed.reset()
    stops = len(tight_feed.received(w.STOP))
    script = Script(tight_feed, """
        warnings = warnings_logged()
        got = []
        c = velqor.StreamingClient(creds, cfg)
        c.start_streaming(lambda e: got.append(e.kind))
        tell("started")
        wait_go()
        tell("queued", fill_command_queue(c))
        delivered = len(got)
        t0 = time.monotonic()
        c.stop_streaming()
        tell("stopped", round(time.monotonic() - t0, 2))
        tell("after", json.dumps(got[delivered:]))
        tell("warnings", json.dumps(warnings))
    """)
    script.expect("started")
    assert tight_feed.cmd({"cmd": "stop_reading"}) == {"ok": True}
    script.go()
    script.expect("queued")
    (took,) = script.expect("stopped")
    after = json.loads(" ".join(script.expect("after")))
    warnings = json.loads(" ".join(script.expect("warnings")))
    script.finish()
    # The halt wait for the delivery thread, a read slice and the grace before the cut.
    assert float(took) < 1.5
    assert len(tight_feed.received(w.STOP)) == stops  # no STOP got through, nor could it
    assert "disconnected" not in after, after
    assert warnings == []


# What the client may still have ahead of a STOP when its session takes the stop: the socket's
# unsent bytes (16 KiB, and one write past them), the server's window and the record its TLS
# session holds, a write under way and the write buffer (16 KiB each), and the 32 KiB of queued
# frames a stop still sends; some 120 KiB in all. Twice that is still a quarter of the 1 MiB
# backlog the client holds back while its writes wait, which a stop must drop.
AHEAD_OF_THE_STOP = 256 * 1024

FLOOD_THEN_STOP = """
    import threading
    c, got = logged_in()
    quote = velqor.Contract.option("SYMBOLSYMBOL0001", expiration="20250117", strike=450,
                                   right="C").quote()
    counts = {"cycles": 0, "full": 0, "error": None}
    def flood():
        t0 = time.monotonic()
        while time.monotonic() - t0 < 20:
            if time.monotonic() - t0 >= 0.3 and counts["full"]:
                return
            try:
                c.subscribe(quote)
                c.unsubscribe(quote)
                counts["cycles"] += 1
            except velqor.NetworkError as e:
                if "command queue full" not in str(e):
                    counts["error"] = str(e)
                    return
                counts["full"] += 1
                time.sleep(0.001)
    flooding = threading.Thread(target=flood)
    flooding.start()
    flooding.join()
    if counts["error"] or not counts["full"]:
        sys.exit(counts["error"] or "the command queue never filled")
    took = []
    def stop():
        t0 = time.monotonic()
        c.stop_streaming()
        took.append(time.monotonic() - t0)
    stopping = threading.Thread(target=stop)
    stopping.start()
    while c.is_streaming():
        time.sleep(0.001)
    # Just after the session took the stop (the clock is the system's, the fake's too): what the
    # server reads from here on was ahead of the STOP then, or was written after it came.
    stopped_at = time.monotonic()
    stopping.join()
    tell("stopped", counts["cycles"], round(took[0], 2), stopped_at)
"""


def test_a_stop_reaches_a_slow_server_behind_a_flood_of_subscriptions(tight_feed):
    # A thread subscribes and unsubscribes one contract as fast as the calls return (each before
    # its frame is written), far faster than the server reads, which answers every subscription;
    # main stops the session once the flood has gone 0.3 s and filled the command queue. Neither
    # the sockets nor the queue may hold the STOP back: what the server reads once the session
    # took the stop is what the client still had ahead of it, and no more than AHEAD_OF_THE_STOP.
    # The server's small window keeps its own backlog out of the count.
    # Past the stop's grace the client's close meets the server's answers and resets the
    # connection, and a STOP not yet read is lost: a server that a busy machine slows down may
    # read less than what was ahead of it within the grace. Such a try proves nothing (a client
    # that holds the backlog there makes the server read past the bound, STOP or not), and the
    # case is tried again until the STOP came.
    tries, read = 5, []
    for _ in range(tries):
        tight_feed.reset()
        conn = tight_feed.cmd({"cmd": "stats"})["accepted"]
        script = Script(tight_feed, FLOOD_THEN_STOP)
        cycles, took, stopped_at = script.expect("stopped")
        script.finish()
        # The bound a stop keeps whatever the peer does: the halt wait for the delivery thread, a
        # read slice and the grace before the cut.
        assert float(took) < 1.5
        # What the server will ever read of this connection, once it has ended.
        assert tight_feed.cmd({"cmd": "wait_closed", "timeout": 30})["ok"]
        frames = [f for f in tight_feed.received() if f["conn"] == conn]
        codes = [f["code"] for f in frames]
        ahead = sum(2 + len(f["hex"]) // 2 for f in frames
                    if f["at"] >= float(stopped_at) and f["code"] != w.STOP)
        assert ahead <= AHEAD_OF_THE_STOP, (
            f"the server read {ahead} bytes after the session took the stop"
            f"{'' if w.STOP in codes else ', and never the STOP'} ({cycles} cycles)")
        if w.STOP not in codes:
            read.append(ahead)
            continue
        # Whole frames only, the STOP last: what went before it is the flood's (and a PING or two).
        assert codes[0] == w.CREDENTIALS and codes[-1] == w.STOP, codes[-10:]
        assert set(codes[1:-1]) <= {w.QUOTE, w.REMOVE_QUOTE, w.PING}, set(codes[1:-1])
        return
    pytest.fail(f"in {tries} tries the STOP never reached the server, which read only {read} "
                "bytes after the session took the stop: too slow a server to tell whether the "
                "client held the STOP back")


def test_a_burst_larger_than_the_queue_is_accepted_by_a_server_that_reads_nothing_meanwhile(
        tight_feed):
    # 20,000 subscriptions right after the login, more than the command queue's 16,384, while the
    # server reads nothing (the slowest reader there is: what room the client has alone decides):
    # every element is accepted. A send never waits for the I/O thread, so one burst of them all
    # would rest on that thread's getting a CPU before the queue fills; they go in two parts
    # instead, each of which the queue takes alone, and in between the client waits (within a
    # bound no busy machine reaches) until the I/O thread has taken every queued command in, as
    # the library's counts of the commands queued and taken tell. The server's small window leaves
    # the socket room for a few hundred of the first part's frames: the I/O thread holds the rest
    # back. Once the server reads again, it gets every one of them, in the order given, then the
    # STOP of the stop that follows. A write that waits for room longer than the read's time-out
    # gives the connection up: the session reads with the longest the settings take, which the
    # script's whole run stays inside.
    burst, part = 20_000, 10_000
    tight_feed.reset()
    tight_feed.cmd({"cmd": "login", "modes": [{"mode": "ok", "reading": False}]})
    conn = tight_feed.cmd({"cmd": "stats"})["accepted"]
    def count(code):
        return tight_feed.cmd({"cmd": "wait_frames", "code": code, "count": 0})["count"]
    quotes, stops = count(w.QUOTE), count(w.STOP)
    script = Script(tight_feed, """
        from native_support import native_module
        hooks = native_module("velqor_test_hooks")
        def queued_and_taken():
            queued = hooks.counter("velqor.strelq.commands_queued")  # first: taken counts after it
            return queued, hooks.counter("velqor.strelq.commands_taken")
        subs = [velqor.Contract.option("SYMBOLSYMBOL%%04d" %% (i %% 10000), expiration="20250117",
                                       strike=450 + i // 10000, right="C").quote()
                for i in range(%d)]
        c, got = logged_in()
        before, _ = queued_and_taken()
        c.subscribe_many(subs[:%d])
        queued, taken = queued_and_taken()
        if queued - before < %d:
            sys.exit(f"{queued - before} commands counted as queued, fewer than the part")
        t0 = time.monotonic()
        while taken < queued and time.monotonic() - t0 < 30:
            time.sleep(0.01)
            queued, taken = queued_and_taken()
        if taken < queued:
            sys.exit(f"the I/O thread left {queued - taken} commands in the queue for 30 s")
        c.subscribe_many(subs[%d:])
        tell("subscribed", len(c.active_subscriptions()))
        wait_go()
        c.stop_streaming()
    """ % (burst, part, part, part), config={"streaming_timeout_ms": 60_000}, timeout=50)
    (subscribed,) = script.expect("subscribed")
    assert int(subscribed) == burst
    assert count(w.QUOTE) == quotes, "the server read subscriptions before it was let to"
    assert tight_feed.cmd({"cmd": "read_again"}) == {"ok": True}
    assert tight_feed.wait_frames(w.QUOTE, quotes + burst, timeout=30)
    script.go()
    script.finish()
    assert tight_feed.wait_frames(w.STOP, stops + 1, timeout=5)
    frames = [f for f in tight_feed.received() if f["conn"] == conn and f["code"] != w.PING]
    assert frames[0]["code"] == w.CREDENTIALS and frames[-1]["code"] == w.STOP, frames[-3:]
    ids = [int(f["hex"][:8], 16) for f in frames[1:-1] if f["code"] == w.QUOTE]
    assert len(frames) == burst + 2 and ids == list(range(ids[0], ids[0] + burst)), (
        f"{len(ids)} subscriptions of {burst} arrived, not all in order")


def test_an_unsubscribe_burst_to_a_server_that_stopped_reading_meets_the_full_queue(tight_feed):
    # 30,000 subscriptions the server has read and not answered, then it reads nothing more: an
    # unsubscribe_many of them and of 30,000 others (more than the command queue and the frames
    # the library holds take) raises the queue's error once both are full, as a subscribe_many
    # does then. Each element it was given cost the calling thread's CPU about what each of the
    # subscriptions' did, not a scan of every request still pending (some 50 times as much:
    # seconds, in which the session may time out and reconnect). The subscriptions go in parts
    # the server reads, so that each fits the queue whenever the I/O thread gets its turn.
    part, parts = 5_000, 6
    sent = part * parts
    tight_feed.reset()
    tight_feed.cmd({"cmd": "auto_reply", "result": None})
    tight_feed.cmd({"cmd": "login", "modes": [{"mode": "ok", "ping_ms": 500}]})
    quotes = tight_feed.cmd({"cmd": "wait_frames", "code": w.QUOTE, "count": 0})["count"]
    script = Script(tight_feed, """
        subs = [velqor.Contract.option("SYMBOLSYMBOL%%04d" %% (i %% 10000), expiration="20250117",
                                       strike=450 + i // 10000, right="C").quote()
                for i in range(%d)]
        def cpu(call, items):
            t0 = time.thread_time()
            try:
                call(items)
                said = "accepted"
            except velqor.NetworkError as e:
                said = str(e)
            return time.thread_time() - t0, said
        c, got = logged_in()
        subscribing = 0.0
        for i in range(0, %d, %d):
            took, said = cpu(c.subscribe_many, subs[i:i + %d])
            assert said == "accepted", said
            subscribing += took
            tell("sent")
            wait_go()
        unsubscribing, unsubscribed = cpu(c.unsubscribe_many, subs)
        _, subscribed = cpu(c.subscribe_many, subs)
        tell("done", json.dumps([subscribing, unsubscribing, unsubscribed, subscribed]))
        c.stop_streaming()
    """ % (2 * sent, sent, part, part))
    for n in range(1, parts + 1):
        script.expect("sent")
        assert tight_feed.wait_frames(w.QUOTE, quotes + n * part, timeout=60)
        if n == parts:
            assert tight_feed.cmd({"cmd": "stop_reading"}) == {"ok": True}
        script.go()
    subscribing, unsubscribing, unsubscribed, subscribed = json.loads(" ".join(
        script.expect("done")))
    script.finish()
    assert unsubscribed.startswith(
        "stream error (Disconnected): command queue full (16384 pending)"), unsubscribed
    assert subscribed == unsubscribed
    per_subscription, per_unsubscription = subscribing / sent, unsubscribing / (2 * sent)
    assert per_unsubscription < 5 * per_subscription, (
        f"an unsubscribe took {per_unsubscription * 1e6:.1f} us of CPU, a subscribe "
        f"{per_subscription * 1e6:.1f} us")


# What the I/O thread says once its last write before the stop could not finish.
STOP_CAUSES = {
    "takes nothing": ["write given up: the session is stopping and the peer takes nothing"],
    "resets": ["Connection reset by peer (os error 104)", "Broken pipe (os error 32)"],
}
# A reset that the fake made later than this after the stop (a busy machine holds it up), or that
# found the connection gone, may have come after the stop's grace of 250 ms ran out: the give-up
# is then as real a cause as the reset.
SURELY_IN_THE_GRACE = 0.2

CUT_WRITE_STOP = """
    import logging, os, select, socket, threading
    def backed_up_for_good(port):
        # Whether this process's socket to the fake has no room for more bytes. Once it has none,
        # its send buffer is pinned at its least, so that the kernel never grows it again (as it
        # may while the fake reads nothing): the library's writer then waits for good.
        for name in os.listdir("/proc/self/fd"):
            try:
                s = socket.socket(fileno=os.dup(int(name)))
            except (OSError, ValueError):
                continue
            try:
                if s.family == socket.AF_INET and s.getpeername()[1] == port:
                    if select.select([], [s], [], 0)[1]:
                        return False
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
                    return True
            except OSError:
                pass
            finally:
                s.close()
        return False
    lines = []
    class Keep(logging.Handler):
        def emit(self, record):
            lines.append((record.levelname, record.getMessage()))
    io = logging.getLogger("velqor.strelq.io_loop")
    io.addHandler(Keep())
    io.setLevel(logging.DEBUG)
    shutting_down = shutdown_logged()
    c = velqor.StreamingClient(creds, cfg)
    c.start_streaming(lambda e: None)
    tell("started")
    wait_go()
    fill_command_queue(c)
    backed = "backed_up"
    port = int(os.environ["QUORVIN_STREAMING_HOSTS"].rsplit(":", 1)[1])
    for _ in range(1000):
        if backed_up_for_good(port):
            break
        time.sleep(0.01)
    else:
        backed = "never_backed_up"
    # The stop, and once the session has it the word to the test, with the time just before it
    # (the clock is the system's, the test's too).
    stopped_at = time.monotonic()
    stopping = threading.Thread(target=c.stop_streaming)
    stopping.start()
    tell("stopping", backed, shutting_down.wait(30), stopped_at)
    stopping.join()
    tell("lines", json.dumps(lines))
"""


@pytest.mark.parametrize("peer", sorted(STOP_CAUSES))
def test_the_stop_after_a_cut_write_names_the_cause(tight_feed, peer):
    # The fake takes nothing more, and the stop comes while a write waits for room; then the fake
    # reads nothing within the stop's grace, or resets the connection in it. The TLS library holds
    # that write begun, so no other write may follow it: the STOP is not written, and the line
    # that says so names the cause.
    tight_feed.reset()
    stops = len(tight_feed.received(w.STOP))
    script = Script(tight_feed, CUT_WRITE_STOP)
    script.expect("started")
    assert tight_feed.cmd({"cmd": "stop_reading"}) == {"ok": True}
    script.go()
    backed, shut_down, stopped_at = script.expect("stopping")
    assert backed == "backed_up", "the writes never backed up"
    assert shut_down == "True", "the session never logged its shutdown"
    causes = STOP_CAUSES[peer]
    if peer == "resets":
        done = tight_feed.cmd({"cmd": "reset"})
        if done != {"ok": True} or time.monotonic() - float(stopped_at) >= SURELY_IN_THE_GRACE:
            causes = causes + STOP_CAUSES["takes nothing"]
    lines = json.loads(" ".join(script.expect("lines")))
    script.finish()
    assert len(tight_feed.received(w.STOP)) == stops
    assert not [m for _, m in lines if "bad length" in m], lines
    failed = [(level, m) for level, m in lines
              if m.startswith("failed to send STOP frame on shutdown")]
    assert len(failed) == 1, lines
    level, message = failed[0]
    assert any(message.endswith("error=IO error: " + cause) for cause in causes), failed
    # A peer that stopped reading is no news; a reset is.
    gave_up = message.endswith(STOP_CAUSES["takes nothing"][0])
    assert level == ("DEBUG" if gave_up else "WARNING"), failed


# How a server ends the connection right at the stop: each a fake command.
SERVER_ENDS = {
    "close_notify and FIN": {"cmd": "end"},
    "FIN alone": {"cmd": "end", "close_notify": False},
    # ServerRestarting: a reason that is not for good.
    "DISCONNECTED": {"cmd": "send", "frames": [{"hex": w.disconnected(15).hex()}]},
}

SERVER_ENDS_AT_THE_STOP = """
    import os, threading
    warnings = warnings_logged()
    # The I/O thread passes the debug line of a frame of no known code, then waits in a fresh
    # read slice, which the stop does not cut short.
    slice_begins = threading.Event()
    began_at = []
    class Mark(logging.Handler):
        def emit(self, record):
            if record.getMessage().startswith("skipping unknown STRELQ message code"):
                began_at.append(time.monotonic())
                slice_begins.set()
    framing = logging.getLogger("velqor.strelq.framing")
    framing.addHandler(Mark())
    framing.setLevel(logging.DEBUG)
    def io_thread_waits_in_poll():
        for tid in os.listdir("/proc/self/task"):
            with open("/proc/self/task/%s/comm" % tid) as f:
                if f.read().strip() != "strelq-io":
                    continue
            with open("/proc/self/task/%s/syscall" % tid) as f:
                call = f.read().split()[0]
            return call in {"x86_64": ("7", "271"), "aarch64": ("73",)}[os.uname().machine]
        return False
    shutting_down = shutdown_logged()
    got = []
    c = velqor.StreamingClient(creds, cfg)
    c.start_streaming(lambda e: got.append(e.kind))
    tell("started")
    if not slice_begins.wait(10):
        sys.exit("the frame of no known code never came")
    t0 = time.monotonic()
    while not io_thread_waits_in_poll() and time.monotonic() - t0 < 10:
        time.sleep(0.001)
    delivered = len(got)
    stopping = threading.Thread(target=c.stop_streaming)
    stopping.start()
    # The clock is the machine's, the test's too: it tells whether its end came within the slice.
    tell("stopping", shutting_down.wait(30), began_at[0])
    stopping.join()
    tell("after", json.dumps(got[delivered:]))
    tell("warnings", json.dumps(warnings))
"""


@pytest.mark.parametrize("end", sorted(SERVER_ENDS))
def test_the_servers_end_at_the_stop_is_the_stops_end(feed, end):
    # The server ends the connection right after stop_streaming() began, before the I/O thread
    # has taken the stop: the program sees no Disconnected after its stop and no warning, and a
    # server that still reads gets the STOP. A FIN alone cuts the TLS session: nothing follows it.
    # An end later than the read slice (a busy machine holds the test up) may find the stop taken
    # already, which a client that knows nothing of an end at the stop passes too: such a try
    # proves nothing, and the case is tried again until its end came within the slice.
    slice_s, tries = 0.5, 5
    for _ in range(tries):
        feed.reset()
        conn = feed.cmd({"cmd": "stats"})["accepted"]
        script = Script(feed, SERVER_ENDS_AT_THE_STOP,
                        config={"streaming_timeout_ms": 10000,
                                "streaming_io_read_slice_ms": int(slice_s * 1000)})
        script.expect("started")
        feed.cmd({"cmd": "send", "frames": [{"code": 200, "hex": ""}]})
        shut_down, began_at = script.expect("stopping")
        assert shut_down == "True", "the session never logged its shutdown"
        assert feed.cmd(SERVER_ENDS[end]) == {"ok": True}
        late = time.monotonic() - float(began_at) >= slice_s
        after = json.loads(" ".join(script.expect("after")))
        warnings = json.loads(" ".join(script.expect("warnings")))
        script.finish()
        if late:
            continue
        assert "disconnected" not in after, after
        assert warnings == []
        assert feed.cmd({"cmd": "wait_closed", "timeout": 5})["ok"]
        codes = [f["code"] for f in feed.received() if f["conn"] == conn and f["code"] != w.PING]
        assert codes == [w.CREDENTIALS] + ([] if end == "FIN alone" else [w.STOP]), codes
        return
    pytest.fail(f"in {tries} tries the server's end never came within the read slice")


# --- deadlines against trickled bytes ----------------------------------------------------------

@pytest.mark.parametrize("interval, timeout_ms, payload, within", [
    # One byte every 1.5 s: every read brings progress, yet the frame must be whole within the
    # 2 s read timeout counted from its first byte; then the client reconnects. (Counted from
    # each byte, the frame would go on for 45 s.)
    (1.5, 2000, 30, 3.0),
    # One byte every 20 ms, so every read slice brings one: the frame (5 s at that pace) ends
    # 1 s after its first byte all the same.
    (0.02, 1000, 255, 2.5),
])
def test_a_trickled_frame_ends_one_read_timeout_after_its_first_byte(feed, interval, timeout_ms,
                                                                     payload, within):
    logins = feed.cmd({"cmd": "stats"})["logins"]
    script = Script(feed, """
        got = []
        c = velqor.StreamingClient(creds, cfg)
        c.start_streaming(lambda e: got.append(e.kind))
        tell("started")
        wait_go()
        t0 = time.monotonic()
        while "reconnected" not in got and time.monotonic() - t0 < 30:
            time.sleep(0.01)
        tell("reconnected", time.monotonic())
        c.stop_streaming()
    """, config={"streaming_timeout_ms": timeout_ms})
    script.expect("started")
    assert feed.wait_logins(logins + 1)
    # The first byte leaves after this moment (the clock is the host's, the child's too): the
    # frame fails one read timeout after it at the soonest, however busy the machine, and the
    # client then reconnects within a read slice and a login.
    trickled = time.monotonic()
    feed.cmd({"cmd": "trickle", "frames": [{"code": w.PING, "hex": "00" * payload}],
              "interval": interval})
    script.go()
    (reconnected,) = script.expect("reconnected")
    script.finish()
    assert timeout_ms / 1000 < float(reconnected) - trickled < within


def test_a_trickled_login_answer_times_out_at_the_login_deadline(feed):
    feed.cmd({"cmd": "login", "modes": [
        {"mode": "trickle", "permissions": "stock=REALTIME", "interval": 0.8}]})
    script = Script(feed, """
        c = velqor.StreamingClient(creds, cfg)
        t0 = time.monotonic()
        try:
            c.start_streaming(lambda e: None)
            tell("started")
        except Exception as e:
            tell("failed", round(time.monotonic() - t0, 2), type(e).__name__, str(e))
    """, config={"streaming_timeout_ms": 1000})
    words = script.expect("failed")
    script.finish()
    took, text = float(words[0]), " ".join(words[2:])
    assert "login handshake timed out after 1000 ms" in text
    assert took < 1.5


# Below the TLS layer: one raw byte every 5 ms, so every socket read within a read slice (25 ms)
# sees progress while no record becomes whole for seconds. The read deadline and the login
# deadline are asked all the same.

def trickle_tls(certs, after, size):
    return FakeProcess("trickle_tls", ["--cert", str(certs / "server.pem"), "--key",
                                       str(certs / "server.key"), "--after", after,
                                       "--interval", "0.005", "--size", str(size)])


def test_a_record_trickled_below_tls_ends_at_the_read_timeout(feed, certs):
    # One record of 1000 bytes of PING frames right after METADATA: 5 s to come whole, yet the
    # 1 s read timeout ends the connection 1 s after the login.
    with trickle_tls(certs, "frame", 1000) as server:
        # Timed from before the start: the read timeout counts from the login's last frame at the
        # soonest, however late the start returns on a busy machine.
        script = Script(feed, """
            got = []
            c = velqor.StreamingClient(creds, cfg)
            t0 = time.monotonic()
            c.start_streaming(lambda e: got.append((e.kind, time.monotonic())))
            while "disconnected" not in [k for k, _ in got] and time.monotonic() - t0 < 30:
                time.sleep(0.005)
            kinds = [k for k, _ in got]
            at = [t for k, t in got if k == "disconnected"]
            tell("disconnected", round(at[0] - t0, 2) if at else -1, ",".join(kinds))
            c.stop_streaming()
        """, config={"streaming_timeout_ms": 1000},
                        env={"QUORVIN_STREAMING_HOSTS": f"127.0.0.1:{server.port}"})
        took, kinds = script.expect("disconnected")
        script.finish()
    assert kinds.split(",")[:2] == ["login_success", "disconnected"], (took, kinds)
    assert 1.0 <= float(took) < 3.0, took


def test_a_login_answer_trickled_below_tls_fails_at_the_login_deadline(feed, certs):
    # PING frames and METADATA in one record of over 1000 bytes: the 1 s login deadline ends the
    # start long before the record could be whole.
    with trickle_tls(certs, "login", 1000) as server:
        script = Script(feed, """
            c = velqor.StreamingClient(creds, cfg)
            t0 = time.monotonic()
            try:
                c.start_streaming(lambda e: None)
                tell("started", round(time.monotonic() - t0, 2))
            except Exception as e:
                tell("failed", round(time.monotonic() - t0, 2), type(e).__name__, str(e))
        """, config={"streaming_timeout_ms": 1000},
                        env={"QUORVIN_STREAMING_HOSTS": f"127.0.0.1:{server.port}"})
        words = script.expect("failed")
        script.finish()
    took, kind, text = float(words[0]), words[1], " ".join(words[2:])
    assert kind == "NetworkError", (took, kind, text)
    assert "sent no login response within 1000ms" in text, (took, text)
    assert took < 2.0, took


# --- the login's kept control frames -----------------------------------------------------------

def test_a_ping_flood_before_metadata_keeps_what_the_ring_holds(feed):
    # 200,000 Pings before METADATA into a ring of 64: 63 are kept and delivered, LoginSuccess
    # follows them, the rest are counted as dropped under one warning.
    flood = 200_000
    feed.cmd({"cmd": "login", "modes": [
        {"mode": "ok", "permissions": "p", "flood": {"frame": {"code": w.PING, "hex": "00"},
                                                     "count": flood}}]})
    script = Script(feed, """
        warnings = warnings_logged()
        c, got = logged_in(20)
        time.sleep(0.3)
        tell("counts", got.count("ping"), got.index("login_success") if "login_success" in got
             else -1, c.dropped_event_count(), len(warnings))
        tell("warnings", json.dumps(warnings))
        c.stop_streaming()
    """, config={"streaming_ring_size": 64, "streaming_timeout_ms": 30000})
    pings, login_at, dropped, warned = map(int, script.expect("counts"))
    warnings = json.loads(" ".join(script.expect("warnings")))
    script.finish()
    assert (pings, login_at) == (63, 63)
    assert dropped == flood - 63
    assert warned == 1, warnings
    assert "dropped=%d" % (flood - 63) in warnings[0]


# --- re-login against one connection per account -----------------------------------------------

def test_timed_out_socket_is_closed_before_the_relogin(feed):
    # The fake goes quiet; after the 1 s read timeout the client must close that connection
    # before it logs in again, or the fake refuses the re-login for good (reason 6).
    assert feed.cmd({"cmd": "one_per_account", "on": True}) == {"ok": True}
    logins = feed.cmd({"cmd": "stats"})["logins"]
    script = Script(feed, """
        got = []
        c = velqor.StreamingClient(creds, cfg)
        c.start_streaming(lambda e: got.append(e.kind))
        t0 = time.monotonic()
        while not {"reconnected", "reconnects_exhausted"} & set(got) and time.monotonic() - t0 < 20:
            time.sleep(0.01)
        tell("events", ",".join(k for k in got if k != "ping"))
        c.stop_streaming()
    """, config={"streaming_timeout_ms": 1000, "reconnect_wait_ms": 300,
                 "reconnect_wait_max_ms": 300})
    (kinds,) = script.expect("events")
    script.finish()
    assert kinds.split(",") == ["login_success", "disconnected", "reconnecting", "login_success",
                                "reconnected"]
    assert feed.cmd({"cmd": "stats"})["logins"] == logins + 2


# --- the dropped count of a new session -------------------------------------------------------

def test_delivered_and_dropped_add_up_to_what_was_published(feed):
    # 2000 Pings and METADATA into a ring of 64, twenty sessions one after the other: whatever
    # the ring lost is in dropped_event_count(), also the drops before the session's start
    # returned.
    feed.cmd({"cmd": "login", "modes": [], "default": {
        "mode": "ok", "permissions": "p", "flood": {"frame": {"code": w.PING, "hex": "00"},
                                                    "count": 2000}}})
    script = Script(feed, """
        for run in range(20):
            c, got = logged_in()
            time.sleep(0.05)
            tell("run", len(got), c.dropped_event_count())
            c.stop_streaming()
    """, config={"streaming_ring_size": 64})
    totals = [sum(map(int, script.expect("run"))) for _ in range(20)]
    script.finish()
    assert totals == [2001] * 20
