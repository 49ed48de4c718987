"""The waits of the streaming controls against the fake feed: every close waits at most 5 s for a
callback in flight and then warns at the caller's line, every streaming wait answers Ctrl-C, and
neither a failed reconnect nor a stop during a login leaves a client stuck. Closes and signals run
in a fresh interpreter of their own, with a time bound."""

import signal
import subprocess
import tempfile
import textwrap
import threading
import time

import pytest

import velqor
from conftest import (CHECKED_WAITS, WAIT_PROBES, interrupt_checked_wait, probe_until_waiting,
                      python_command, readline_within, run_python, start_python)
from feed_support import SPY, feed_config, feed_env, quote_row, wait_for
from testing.strelq_wire import CREDENTIALS, STOP

CREDS = velqor.Credentials("user@example.com", "pw")

PRELUDE = WAIT_PROBES + CHECKED_WAITS + """
import asyncio, sys, threading, time, warnings, velqor
cfg = velqor.Config.production()
cfg.wait_mode = "park"
cfg.streaming_timeout_ms = 3000
CREDS = velqor.Credentials("user@example.com", "pw")
entered, release = threading.Event(), threading.Event()

def say(*words):
    print(*words, flush=True)

def slow(event):  # holds the first quote for 10 s, or until released
    if event.kind == "quote" and not entered.is_set():
        entered.set()
        release.wait(10)

def streaming_client():
    return velqor.StreamingClient(CREDS, cfg)

def client():
    return velqor.Client(email="user@example.com", password="pw", config=cfg)

def started():  # the parent sends a quote on GO
    say("STARTED")
    sys.stdin.readline()
"""


class Child:
    """PRELUDE + code in a fresh interpreter pointed at the fakes."""

    def __init__(self, code, env, flags=()):
        self.err = tempfile.TemporaryFile("w+")
        self.proc = start_python(PRELUDE + textwrap.dedent(code), env, flags,
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err)

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def expect(self, word, timeout=30):
        line = readline_within(self.proc, timeout)
        if not line.startswith(word):
            self.proc.kill()
            pytest.fail(f"expected {word}, got {line!r}\n{self.stderr()}")
        return line.split()[1:]

    def go(self):
        self.proc.stdin.write("GO\n")
        self.proc.stdin.flush()

    def finish(self, timeout=20):
        """The rest of the output (read through the same buffer as expect()) once it ends."""
        timer = threading.Timer(timeout, self.proc.kill)
        timer.start()
        out = self.proc.stdout.read()
        timer.cancel()
        assert self.proc.wait() == 0, f"the child failed or hung:\n{self.stderr()}"
        return out


@pytest.fixture
def env(services, feed):
    return {**services.env, **feed_env(feed)}


# --- every close waits at most 5 s for the callback in flight ----------------------------------

CLIENT_TEXT = ("client close drain timed out after 5000ms; the streaming consumer callback may "
               "still be firing.")
STREAMING_TEXT = "streaming drain timed out after 5000ms; consumer callback may still be firing."

# (surface, code that starts `slow` and then closes at the line marked CLOSE, warning text).
CLOSES = [
    ("Client.close", """
        c = client()
        c.stream.start_streaming(slow)
        started(); entered.wait(10)
        t0 = time.monotonic()
        c.close()  # CLOSE
    """, CLIENT_TEXT),
    ("with Client.streaming", """
        c = client()
        with c.streaming(slow):  # CLOSE
            started(); entered.wait(10)
            t0 = time.monotonic()
    """, STREAMING_TEXT),
    ("with StreamingClient", """
        with streaming_client() as c:  # CLOSE
            c.start_streaming(slow)
            started(); entered.wait(10)
            t0 = time.monotonic()
    """, STREAMING_TEXT),
    ("with StreamingClient.streaming", """
        with streaming_client().streaming(slow):  # CLOSE
            started(); entered.wait(10)
            t0 = time.monotonic()
    """, STREAMING_TEXT),
    ("async with AsyncClient", """
        async def main():
            global t0
            async with await velqor.AsyncClient.connect(CREDS, cfg) as c:  # CLOSE
                c.start_streaming(slow)
                started(); entered.wait(10)
                t0 = time.monotonic()
        asyncio.run(main())
    """, CLIENT_TEXT),
    ("async with StreamingClient", """
        async def main():
            global t0
            async with streaming_client() as c:  # CLOSE
                c.start_streaming(slow)
                started(); entered.wait(10)
                t0 = time.monotonic()
        asyncio.run(main())
    """, STREAMING_TEXT),
]


@pytest.mark.parametrize("surface, code, text", CLOSES, ids=[c[0] for c in CLOSES])
def test_a_close_waits_5_s_for_a_busy_callback_then_warns_at_the_callers_line(
        env, feed, surface, code, text):
    body = f"""
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
{textwrap.indent(textwrap.dedent(code), "    ")}
    say("ELAPSED", round(time.monotonic() - t0, 2))
for w in caught:
    say("WARNING", w.category.__name__, w.lineno, "|", w.message)
release.set()
"""
    # The line of the CLOSE mark in the code as the child runs it.
    ran = python_command(PRELUDE + body)[-1]
    close_line = next(i for i, l in enumerate(ran.splitlines(), 1) if "# CLOSE" in l)
    child = Child(body, env)
    child.expect("STARTED")
    feed.ticks([SPY], [quote_row()])
    child.go()
    elapsed = float(child.expect("ELAPSED")[0])
    assert 4.5 < elapsed < 7.5, elapsed
    out = child.finish()
    warnings_ = [l for l in out.splitlines() if l.startswith("WARNING")]
    assert len(warnings_) == 1, out
    head, message = warnings_[0].split(" | ")
    assert message == text
    category, lineno = head.split()[1:]
    assert category == "RuntimeWarning"
    if not surface.startswith("async"):  # those warn on a worker, away from any Python line
        assert int(lineno) == close_line


def test_close_under_warnings_as_errors_raises_the_warning_and_still_closes(env, feed):
    child = Child("""
c = client()
c.stream.start_streaming(slow)
started(); entered.wait(10)
t0 = time.monotonic()
try:
    c.close()
except RuntimeWarning as e:
    say("RAISED", round(time.monotonic() - t0, 2), repr(c))
release.set()
""", env, flags=["-W", "error::RuntimeWarning"])
    child.expect("STARTED")
    feed.ticks([SPY], [quote_row()])
    child.go()
    elapsed, closed = child.expect("RAISED")
    assert 4.5 < float(elapsed) < 7.5 and closed == "Client(closed)"
    child.finish()


def test_close_from_inside_the_callback_returns_at_once_without_a_warning(feed, services):
    import warnings
    with velqor.Client(email="user@example.com", password="pw",
                       config=feed_config(velqor, feed)) as c:
        done = []

        def cb(event):
            if event.kind == "quote" and not done:
                t0 = time.monotonic()
                with warnings.catch_warnings(record=True) as caught:
                    warnings.simplefilter("always")
                    c.close()
                done.append((time.monotonic() - t0, [w.category for w in caught]))

        c.stream.start_streaming(cb)
        feed.ticks([SPY], [quote_row()])
        assert wait_for(lambda: done, 10)
        elapsed, categories = done[0]
        assert elapsed < 1.0 and RuntimeWarning not in categories
        assert repr(c) == "Client(closed)"


# --- Ctrl-C in every streaming wait ------------------------------------------------------------

# (wait, how the fake answers logins once the child has started, setup, the wait itself, the
# frame that only the wait's call sends, once the main thread is inside it: a login's
# credentials, which a reconnect sends after the STOP on its old connection; None where the call
# sends nothing, and the child answers probes instead).
SLOW_LOGIN = {"mode": "ok", "delay_ms": 2500}
SILENT_LOGIN = {"mode": "silence"}
WAITS = [
    ("login of start_streaming", SLOW_LOGIN, "c = streaming_client(); started()",
     "c.start_streaming(slow)", CREDENTIALS),
    ("login of Client.stream.start_streaming", SILENT_LOGIN, "c = client(); started()",
     "c.stream.start_streaming(slow)", CREDENTIALS),
    ("login of batches", SILENT_LOGIN, "c = client(); started()", "c.stream.batches()",
     CREDENTIALS),
    ("login of reconnect", SILENT_LOGIN,
     "c = streaming_client(); c.start_streaming(slow); started()", "c.reconnect()", CREDENTIALS),
    ("join of stop_streaming", None,
     "c = streaming_client(); c.start_streaming(slow); started(); entered.wait(10)",
     "c.stop_streaming()", STOP),
    ("await_drain", None,
     "probe = client(); answer_probes(lambda frame: waits_in_the_library(probe)); "
     "c = streaming_client(); c.start_streaming(slow); started(); entered.wait(10); "
     "threading.Thread(target=c.stop_streaming).start(); time.sleep(0.3)",
     "c.await_drain(60000)", None),
]


@pytest.mark.parametrize("wait, login, setup, call, frame", WAITS, ids=[w[0] for w in WAITS])
def test_ctrl_c_ends_every_streaming_wait_at_once(env, feed, wait, login, setup, call, frame):
    child = Child(f"""
{setup}
say("READY")
try:
    with checked_wait() as wait:
        {call}
    say("RETURNED")
except KeyboardInterrupt:
    say("INTERRUPTED", time.time(), wait)
release.set()
time.sleep(3.5)  # a start given up by Ctrl-C cuts its login, or stops the session it still made
say("STREAMING", getattr(c, "stream", c).is_streaming())
""", env)
    child.expect("STARTED")
    if login:
        feed.cmd({"cmd": "login", "modes": [], "default": login})
    else:
        feed.ticks([SPY], [quote_row()])
    frames = len(feed.received(frame))
    child.go()
    child.expect("READY")
    if frame is None:
        assert probe_until_waiting(child.proc)
    else:
        assert feed.wait_frames(frame, frames + 1)
    interrupt_checked_wait(child.proc, "INTERRUPTED")
    assert child.expect("STREAMING") == ["False"]
    child.finish()


# (surface, setup, the start); the first login answers after 10 s, the next at once.
RESTARTS = [("StreamingClient", "c = streaming_client()", "c.start_streaming"),
            ("Client.stream", "c = client()", "c.stream.start_streaming")]


@pytest.mark.parametrize("surface, setup, start", RESTARTS, ids=[r[0] for r in RESTARTS])
def test_a_start_given_up_by_ctrl_c_does_not_hold_up_the_next_start(env, feed, surface, setup,
                                                                     start):
    child = Child(f"""
{setup}
started()
say("READY")
try:
    {start}(slow)
    say("RETURNED")
except KeyboardInterrupt:
    say("INTERRUPTED")
t0 = time.monotonic()
{start}(lambda e: None)
say("RESTARTED", time.monotonic() - t0, getattr(c, "stream", c).is_streaming())
getattr(c, "stream", c).stop_streaming()
""", env)
    child.expect("STARTED")
    feed.cmd({"cmd": "login", "modes": [{"mode": "ok", "delay_ms": 10000}]})
    credentials = len(feed.received(CREDENTIALS))
    child.go()
    child.expect("READY")
    assert feed.wait_frames(CREDENTIALS, credentials + 1)  # the login is under way
    time.sleep(0.2)
    child.proc.send_signal(signal.SIGINT)
    child.expect("INTERRUPTED")
    elapsed, streaming = child.expect("RESTARTED")
    # Not held up by the given-up login (it would answer after 10 s, its deadline is 3 s).
    assert float(elapsed) < 1.0 and streaming == "True"
    child.finish()


def test_a_signal_handler_may_stop_streaming_while_the_main_thread_waits(env, feed):
    child = Child("""
import signal
probe = client()
answer_probes(lambda frame: waits_in_the_library(probe))
c = streaming_client(); c.start_streaming(slow); started(); entered.wait(10)
threading.Thread(target=c.stop_streaming).start()
time.sleep(0.3)
def handler(*_):
    threading.Timer(0.5, release.set).start()  # the callback ends while the handler's stop waits
    answer("HANDLED", c.stop_streaming(), c.is_streaming())
signal.signal(signal.SIGUSR1, handler)
say("READY")
say("DRAINED", c.await_drain(20000))
""", env)
    child.expect("STARTED")
    feed.ticks([SPY], [quote_row()])
    child.go()
    child.expect("READY")
    assert probe_until_waiting(child.proc)
    child.proc.send_signal(signal.SIGUSR1)
    assert child.expect("HANDLED") == ["None", "False"]
    assert child.expect("DRAINED") == ["True"]
    child.finish()


# --- the feed controls ---------------------------------------------------------------------------

@pytest.fixture
def sclient(feed):
    c = velqor.StreamingClient(CREDS, feed_config(velqor, feed))
    yield c
    c.stop_streaming()


def test_a_failed_reconnect_leaves_the_streaming_client_ready_to_start_again(feed, sclient):
    sclient.start_streaming(lambda e: None)
    feed.cmd({"cmd": "login", "modes": [], "default": {"mode": "error", "text": "no more"}})
    with pytest.raises(velqor.QuorvinError):
        sclient.reconnect()
    assert not sclient.is_streaming()
    with pytest.raises(RuntimeError, match="no callback registered"):
        sclient.reconnect()
    feed.reset()
    got = []
    sclient.start_streaming(got.append)
    assert sclient.is_streaming()
    feed.ticks([SPY], [quote_row()])
    assert wait_for(lambda: got)


def test_a_stop_during_a_login_returns_at_once_and_supersedes_the_start(feed, sclient):
    feed.cmd({"cmd": "login", "modes": [{"mode": "ok", "delay_ms": 2000}]})
    stops, credentials = len(feed.received(32)), len(feed.received(CREDENTIALS))
    failures = []

    def start():
        try:
            sclient.start_streaming(lambda e: None)
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    t = threading.Thread(target=start)
    t.start()
    assert feed.wait_frames(CREDENTIALS, credentials + 1)
    t0 = time.monotonic()
    sclient.stop_streaming()
    # The login answers after 2 s: a stop or a start that waited for it takes that long.
    assert time.monotonic() - t0 < 1.0
    t.join(10)
    # The stop cut the login: the start ends at once too.
    assert time.monotonic() - t0 < 1.5
    [failure] = failures
    assert type(failure) is RuntimeError
    assert str(failure) == "streaming start superseded by a concurrent stop/start"
    assert not sclient.is_streaming()
    assert len(feed.received(32)) == stops, "a session that never logged in sends no STOP"
    sclient.start_streaming(lambda e: None)  # the object is usable again
    assert sclient.is_streaming()


def test_a_session_refuses_to_enter_while_batches_stream(feed, services):
    with velqor.Client(email="user@example.com", password="pw",
                       config=feed_config(velqor, feed)) as c:
        reader = c.stream.batches()
        try:
            with pytest.raises(RuntimeError) as refused:
                with c.streaming(lambda e: None):
                    pass
            assert str(refused.value) == ("streaming already started -- call stop_streaming() "
                                          "before start_streaming() again")
            # The view itself keeps its stream error for the same refusal.
            with pytest.raises(velqor.NetworkError, match="streaming already started"):
                c.stream.start_streaming(lambda e: None)
            with pytest.raises(RuntimeError, match="no callback registered"):
                c.stream.reconnect()  # neither refusal left a callback behind
        finally:
            reader.close()


def start_on_thread(client, callback):
    """client.start_streaming(callback) on a thread of its own: the thread and a list that gets
    None or the exception raised."""
    out = []

    def run():
        try:
            out.append(client.start_streaming(callback))
        except Exception as e:  # noqa: BLE001 - reported by the caller
            out.append(e)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, out


# The old start's login answers after 1.5 s (it would log in), or after 10 s (past its 3 s
# deadline: it would fail on its own).
@pytest.mark.parametrize("login_ms", [1500, 10000])
def test_a_new_start_after_a_stop_during_a_login_wins_over_the_old_start(feed, sclient, login_ms):
    for _ in range(3):
        feed.cmd({"cmd": "login", "modes": [{"mode": "ok", "delay_ms": login_ms}]})
        credentials = len(feed.received(CREDENTIALS))
        old, old_out = start_on_thread(sclient, lambda e: None)
        # The old start's own credentials, not any frame: the STOP of the last round's session
        # may come in only now, before the old start has even begun.
        assert feed.wait_frames(CREDENTIALS, credentials + 1)
        sclient.stop_streaming()
        got = []
        t0 = time.monotonic()
        new, new_out = start_on_thread(sclient, got.append)
        new.join(10)
        # The stop cut the old login: the new start does not wait for it to end.
        assert time.monotonic() - t0 < 1.0
        old.join(10)
        assert new_out == [None], "the new start must proceed"
        [failure] = old_out
        assert type(failure) is RuntimeError
        assert str(failure) == "streaming start superseded by a concurrent stop/start"
        assert sclient.is_streaming()
        feed.ticks([SPY], [quote_row()])
        assert wait_for(lambda: "quote" in [e.kind for e in got])
        sclient.stop_streaming()


# (how the callback's client starts, what the callback stops on its first event).
FIRST_EVENT_STOPS = [
    ("start_streaming", "c.start_streaming(cb)"),
    ("streaming session", "session = c.streaming(cb); session.__enter__()"),
]


@pytest.mark.parametrize("form, start", FIRST_EVENT_STOPS, ids=[f[0] for f in FIRST_EVENT_STOPS])
def test_a_callback_that_stops_on_its_first_event_stops_the_session_its_start_made(feed, form,
                                                                                   start):
    tries = 20
    stops = len(feed.received(32))
    result = run_python(PRELUDE + f"""
c = streaming_client()
seen = []

def cb(event):
    if not seen:
        seen.append(event.kind)
        c.stop_streaming()

for _ in range(tries := {tries}):
    seen.clear()
    try:
        {start}
        outcome = "started"
    except Exception as e:
        outcome = f"{{type(e).__name__}}: {{e}}"
    end = time.monotonic() + 5
    while c.is_streaming() and time.monotonic() < end:
        time.sleep(0.005)
    say(outcome, seen, c.is_streaming(), c.await_drain(5000))
""", env=feed_env(feed), timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["started ['login_success'] False True"] * tries
    assert feed.wait_frames(32, stops + tries, timeout=5), "a stop did not stop its session"
