import contextlib
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

from native_support import native_helper, native_module  # noqa: F401 - for the tests
# The venvs of the wheel, made once a run for the documentation's examples and the command line.
from wheel_venvs import venvs  # noqa: F401


# A run started with SIGINT ignored (a shell starts background jobs so, and Python then keeps it
# ignored) would give no test the KeyboardInterrupt a Ctrl-C raises: the tests that send one to
# this process need Python's own handler, as an interactive run has it.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


def _sanitized():
    """Whether this interpreter runs with AddressSanitizer loaded (scripts/test preloads it and
    says so in VELQOR_SANITIZE)."""
    if os.environ.get("VELQOR_SANITIZE") == "1":
        return True
    try:
        with open("/proc/self/maps") as f:
            return "libasan" in f.read()
    except OSError:
        return False


# For tests that measure resident size or cap the address space: the sanitizers' shadow memory,
# quarantine and allocator make such figures meaningless.
SANITIZED = _sanitized()
measures_memory = pytest.mark.skipif(
    SANITIZED, reason="memory figures mean nothing under the sanitizers")
# For a test whose thousands of forked children start threads while the parent's threads run:
# the sanitizer runtime keeps the parent's threads on its books in a child, and a few children in
# a thousand abort on its own check of a stack frame ("CHECK failed: asan_thread.cpp"), whatever
# the library does.
fork_stress = pytest.mark.skipif(
    SANITIZED, reason="the sanitizer runtime keeps a parent's threads on its books in a child")

def module_links(prefix):
    """Whether the module under test names, among the shared libraries it needs, one whose name
    begins with `prefix`. The portable form links its C++ runtime and its TLS library in."""
    import velqor
    from elftools.elf.dynamic import DynamicSection
    from elftools.elf.elffile import ELFFile

    with open(velqor.__file__, "rb") as f:
        for section in ELFFile(f).iter_sections():
            if isinstance(section, DynamicSection):
                return any(tag.entry.d_tag == "DT_NEEDED" and tag.needed.startswith(prefix)
                           for tag in section.iter_tags())
    return False


# The module under test is the portable form's (scripts/test sets VELQOR_TESTED_MODULE=portable
# for its runs against it), which links its C++ runtime and its TLS library in; test_module.py
# holds each build to what this says.
PORTABLE_MODULE = os.environ.get("VELQOR_TESTED_MODULE") == "portable"
# For a test whose preloaded shim interposes or recognises the shared C++ runtime (its unwinding
# steps, its thread starts): in a module that links its runtime in, the shim never sees those.
shared_cxx_runtime = pytest.mark.skipif(
    PORTABLE_MODULE,
    reason="the module under test links its C++ runtime in, where a preloaded shim cannot see it")
# For a test of what the program's own use of the system's TLS library (its exit clean-up, an
# OPENSSL_cleanup of its own) does to the library's threads: a module that links its own TLS
# library in never shares it with the program.
shared_tls_library = pytest.mark.skipif(
    PORTABLE_MODULE,
    reason="the module under test links its own TLS library in, which the program never reaches")

# The first lines of every child that python_command starts: a child started with SIGINT ignored
# (a shell starts background jobs so, and their children inherit it) would never get the
# KeyboardInterrupt that a test sends it.
CTRL_C_HANDLER = ("import signal as _signal\n"
                  "_signal.signal(_signal.SIGINT, _signal.default_int_handler)\n")

# For a child whose signal must land inside a wait, not in a line before it. A signal handler runs
# where the main thread is: in Python code, or inside a wait that checks for signals itself (the
# library's blocking calls, every 20 ms, and its exit hook), and what it finds there tells which:
#   waits_in_the_library(client): the handler runs inside one of the library's blocking calls,
#       the only place where a blocking call (session_uuid() of the child's Client `client`) is
#       refused, with PanicException (no Exception);
#   answer(*words): a signal handler's line for the parent, the words joined as print joins
#       them, written straight to the descriptor. A handler runs wherever the main thread is, also
#       inside sys.stdout's flush, which runs pending handlers right after its write to the
#       descriptor with its lock still held: a print there raises RuntimeError (a reentrant call)
#       and the parent never gets its line. A short line in one write reaches a pipe whole, as
#       each of the main thread's prints does (each flushes its own whole line): lines never mix;
#   answer_probes(inside): answers each SIGUSR2 with a line, WAITING when inside(frame) holds for
#       the frame the handler runs in, else NOT_YET (probe_until_waiting asks);
#   interrupt_once_waiting(client, after=0): sends the process SIGINT `after` seconds once a
#       handler, asked every 10 ms by SIGALRM, finds the main thread inside a blocking call; the
#       list it returns gets the time.monotonic() it was sent. The handler runs inside the wait's
#       own signal check, so it leaves the sending to another thread, which needs the lock for it
#       and so, in the normal course, sends once the check has handed the lock back: the time
#       from the sending to the KeyboardInterrupt then includes the wait's way to its next check,
#       as a Ctrl-C's does.
WAIT_PROBES = """
import os as _os, signal as _signal, threading as _threading, time as _time

def waits_in_the_library(client):
    try:
        client.session_uuid()
    except BaseException as e:
        if type(e).__name__ != "PanicException":
            raise
        return True
    return False

def answer(*words):
    _os.write(1, (" ".join(map(str, words)) + "\\n").encode())

def answer_probes(inside):
    def probed(signum, frame):
        answer("WAITING" if inside(frame) else "NOT_YET")
    _signal.signal(_signal.SIGUSR2, probed)

def interrupt_once_waiting(client, after=0):
    sent, probing, waiting = [], [], _threading.Event()
    def send():
        waiting.wait()
        _time.sleep(after)
        sent.append(_time.monotonic())
        _os.kill(_os.getpid(), _signal.SIGINT)
    def probe(signum, frame):
        if waiting.is_set() or probing:  # asked again inside the probe's own call
            return
        probing.append(True)
        try:
            if waits_in_the_library(client):
                _signal.setitimer(_signal.ITIMER_REAL, 0)
                waiting.set()
        finally:
            probing.clear()
    _threading.Thread(target=send, daemon=True).start()
    _signal.signal(_signal.SIGALRM, probe)
    _signal.setitimer(_signal.ITIMER_REAL, 0.01, 0.01)
    return sent
"""


def probe_until_waiting(proc, timeout=10):
    """Asks a child that runs answer_probes (WAIT_PROBES), by SIGUSR2 every 10 ms, until it
    answers WAITING; whether it did within `timeout`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        proc.send_signal(signal.SIGUSR2)
        answer = readline_within(proc, timeout).strip()
        if answer == "WAITING":
            return True
        assert answer == "NOT_YET", answer
        time.sleep(0.01)
    return False


def readline_within(proc, timeout=30):
    """The next line of a child's stdout; a child that writes none in time is killed (the line
    is then empty), so that no wait on a child can hang."""
    timer = threading.Timer(timeout, proc.kill)
    timer.start()
    try:
        return proc.stdout.readline()
    finally:
        timer.cancel()


# A Ctrl-C ends a blocking call or wait at the wait's next signal check, 20 ms at most away; a wait
# that does not check would end only with its call, which the servers of these tests hold back for
# seconds or for good. What separates the two on any machine, however busy, is a bound of this
# long from the signal to the KeyboardInterrupt, not one of a few checks.
INTERRUPTED_WITHIN_S = 1.0

# That bound tells a wait that checks from one that never does, not how often it checks: a wait
# that checked every 250 ms would keep it too. How often is told by what the wait did: the library
# counts the signal checks of each thread's waits, and a child that runs CHECKED_WAITS reports the
# count over the wait's length:
#   checked_wait(): a context around a wait (a KeyboardInterrupt leaves it as any exception does);
#       after the wait its str() is "CHECKS SECONDS", the checks it made and how long it lasted.
# The tests send the signal once the wait has gone on CHECKED_WAIT_S at least, and
# assert_checked_every_period holds the count to one check per CHECKED_AT_LEAST_EVERY_S of the
# wait. A wait checks every SIGNAL_CHECK_PERIOD_S and sleeps in between; a busy machine wakes a
# sleeper late by a little, not by four periods a turn (four copies on two cores beside six busy
# loops stretched the period to 26 ms at most), while a wait checking every 250 ms makes at most
# one check per 250 ms and one more, three in half a second, whatever the machine.
SIGNAL_CHECK_PERIOD_S = 0.02
CHECKED_WAIT_S = 0.5
CHECKED_AT_LEAST_EVERY_S = 0.1
CHECKED_WAITS = """
import time as _time
from native_support import native_module as _native_module
_hooks = _native_module("velqor_test_hooks")

class checked_wait:
    def __enter__(self):
        self.checks, self.began = _hooks.signal_checks(), _time.monotonic()
        return self
    def __exit__(self, *exc):
        self.seconds = _time.monotonic() - self.began
        self.checks = _hooks.signal_checks() - self.checks
    def __str__(self):
        return f"{self.checks} {self.seconds:.3f}"
"""


def assert_checked_every_period(checks, seconds):
    """That a wait of `seconds` (CHECKED_WAIT_S or more) made `checks` signal checks at least one
    per CHECKED_AT_LEAST_EVERY_S: the words of a checked_wait."""
    checks, seconds = int(checks), float(seconds)
    assert seconds >= CHECKED_WAIT_S, f"the wait lasted {seconds} s, less than {CHECKED_WAIT_S} s"
    assert checks >= seconds / CHECKED_AT_LEAST_EVERY_S, (
        f"the wait checked for signals {checks} times in {seconds} s: less than once per "
        f"{CHECKED_AT_LEAST_EVERY_S} s, where it checks every {SIGNAL_CHECK_PERIOD_S} s")


def interrupt_checked_wait(proc, word):
    """Sends a child SIGINT once the wait it is in has gone on CHECKED_WAIT_S, and checks its
    answer, a line of `word`, the time.time() at which its KeyboardInterrupt came and the words of
    the wait's checked_wait: the interrupt came at once, and the wait checked every period."""
    time.sleep(CHECKED_WAIT_S)
    sent = time.time()
    proc.send_signal(signal.SIGINT)
    line = readline_within(proc)
    words = line.split()
    assert words[:1] == [word] and len(words) == 4, line
    assert float(words[1]) - sent < INTERRUPTED_WITHIN_S, line
    assert_checked_every_period(*words[2:])


@pytest.fixture
def clean_env(monkeypatch):
    """No QUORVIN_* setting of the machine leaks into a test."""
    for name in list(os.environ):
        if name.startswith("QUORVIN_"):
            monkeypatch.delenv(name)
    return monkeypatch


def python_command(code, flags=(), args=(), exe=None):
    """The command line of a fresh interpreter that runs code (with these flags before it and
    these arguments after it), Ctrl-C's handler first."""
    return [exe or sys.executable, *flags, "-c", CTRL_C_HANDLER + code, *args]


def child_env(env=None):
    """The environment of a child that imports the built module like this interpreter does:
    this one's, the module path set, env over it. A PYTHONUNBUFFERED of the developer's shell is
    left out: CI's fresh environment has none, and the child's output then goes through the
    buffers that a test's signal handlers and readers must live with."""
    inherited = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    return {**inherited, "PYTHONPATH": os.pathsep.join(sys.path), **(env or {})}


def run_python(code, env=None, exe=None, timeout=60):
    """Runs code in a fresh interpreter that imports the built module like this one does."""
    return subprocess.run(python_command(code, exe=exe), env=child_env(env), capture_output=True,
                          text=True, timeout=timeout)


def start_python(code, env=None, flags=(), args=(), **popen):
    """Starts code in a fresh interpreter as run_python runs it; its Popen, in text mode, with
    the other Popen arguments given."""
    return subprocess.Popen(python_command(code, flags, args), env=child_env(env), text=True,
                            **popen)


@contextlib.contextmanager
def python_child(code, env=None, **popen):
    """start_python's child, for the block; one still running when the block ends is killed,
    and it is reaped either way."""
    proc = start_python(code, env, **popen)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()


def ended_ok(proc, timeout=30):
    """A child's output, once it ended with status 0 within `timeout` seconds."""
    out, err = proc.communicate(timeout=timeout)
    assert proc.returncode == 0, err
    return out, err


def run_as_stream_handler(fn):
    """Calls fn() as velqor calls a user handler (the delivery-handler guard then refuses
    blocking calls), through the test-only module built beside the extension."""
    return native_module("velqor_test_hooks").run_as_stream_handler(fn)


def arm_fault(name):
    """Makes the next pass of one of the library's fault points fail ("dispatcher_spawn",
    "thread_spawn", "pool_thread_spawn", "thread_blocks": a library thread's start that finds no
    memory for its thread-local blocks, "dispatcher_loop", "dispatcher_end", "blocking_job",
    "pending_call", "stop_write_delay": a feed I/O thread that saw its session's stop waits 1 s
    first, "handler_thread_start": the start of a thread of the pool that runs Python jobs on the
    library's threads, "arrow_rows": the making of a typed list's rows from its Arrow data finds
    no memory). The faults are process-wide: arm them in a fresh interpreter (run_python) that passes
    the point."""
    native_module("velqor_test_hooks").arm_fault(name)


def hold_point(name):
    """Makes one of the library's hold points ("reconnect_stop": a feed reconnect before it stops
    the old session; "reconnect_restore": once its new session is live, before it subscribes
    again; "request_checked": a subscribe or unsubscribe past its session's check; "connected": a
    feed start once connected, before it looks at its give-up and sends its credentials;
    "login_sent": a feed login (a start's, or a session's own reconnect's) once its credentials
    have left, before it reads the answer;
    "stop_counted": a feed stop of the program's once it has counted itself, before it waits for
    a start's login; "stop_join": a feed stop once it has taken and stopped the live session,
    before it waits for its dispatcher; "stop_ran": a Client's feed stop once its stop has run,
    before it forgets the callback; "reconnect_begun": a feed reconnect as the feed's state begins
    it, before it reads the stops done; "given_up_stop": a feed start given up in its login,
    before it sends its STOP (let go also once the exit's stop of the feed waits for it);
    "exit_close": the exit's close, once begun, before its first action; "record_looked": a
    library log record on its way to Python logging, once it found no exit under way, before it
    asks for the lock; "spill_row_group": a Parquet write of a pull cut into bands, before a row
    group of its spill; "table_row_group": a Parquet write of a whole table (a list's to_parquet, a
    cached day's file), before each row group; "recorder_write": a feed recording's writer, before
    it writes what it took from its queue; "recorder_take": a feed recording's writer before its
    next take from its queue (and its wait for it); "recorder_segment": a feed recording's writer
    once it made a segment's file, before it writes the segment's schema; "reconnect_waits": a feed
    reconnect that found another one's turn under way, before it waits for it; "chunk_queued": a chunk of a blocking
    chunk stream, once queued for the thread that called the stream; "chunk_turn_ended": that
    thread, once a turn of its wait found no chunk, before it ends the turn; "convert_output": a
    flat-file conversion once its output's temporary file exists, before its rows, let go also
    once its call, cancelled, waits for it; "signal_check": a blocking call's wait, once a turn ended,
    before its signal check takes the interpreter's lock; "arrow_rows_making": a typed list made
    from Arrow data, once a thread took the making of its rows, before the first row;
    "arrow_rows_wait": a thread that found them being made by another, before it waits;
    "arrow_rows_helper": a helper making them, once it took a stretch, before it fills it;
    "arrow_rows_stored": the making thread, once it stored them, before it marks them made) keep
    the next thread
    that passes it there, up to 20 s, until let_go(name); a
    start held at "connected" or "login_sent" is let go by the exit's stop of the feed too, which
    gives it up, and a session's own reconnect held at "login_sent" by the session's stop.
    A held thread acts on no cancellation (pthread_cancel) until it is let go. Process-wide, as
    arm_fault."""
    native_module("velqor_test_hooks").hold(name)


def wait_held(name, timeout=10.0):
    """Whether a thread is held at the hold point, waiting up to `timeout` seconds for one."""
    return native_module("velqor_test_hooks").wait_held(name, timeout)


def let_go(name):
    """Lets the thread held at the hold point go on, or disarms it if none came; whether one was
    held there."""
    return native_module("velqor_test_hooks").let_go(name)


def thread_churn(on):
    """Starts (True) or stops (False) two threads of the library that start and end library
    threads as fast as they can, each taking the interpreter lock once: the thread starts and ends
    that a fork() must never cut in a way that breaks the child."""
    native_module("velqor_test_hooks").thread_churn(on)


# --- the local fakes of the login and the historical service -----------------------------------

import json  # noqa: E402

from testing.fake_procs import FakeProcess, client_env  # noqa: E402

SESSION = "0f4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d30"


def wait_for(predicate, timeout=10):
    """Polls the predicate every 10 ms until it holds (True) or the time is up (False)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def method_name(endpoint):
    """The service's method of an endpoint: "stock_list_symbols" -> "GetStockListSymbols"."""
    return "Get" + "".join(w.capitalize() for w in endpoint.split("_"))


def fields_of(msg):
    """The fields a parsed message carries, nested messages as dicts, repeated ones as lists."""
    out = {}
    for field, value in msg.ListFields():
        if field.message_type is not None and not field.is_repeated:
            out[field.name] = fields_of(value)
        else:
            out[field.name] = list(value) if field.is_repeated else value
    return out


class Services:
    """The two fakes of a test and the QUORVIN_* settings that point a client at them."""

    def __init__(self, kaevel, dravoq):
        self.kaevel, self.dravoq = kaevel, dravoq
        self.env = {k: v for k, v in client_env(kaevel.port, dravoq.port).items()
                    if k.startswith("QUORVIN_")}

    def script(self, method, *calls, match=None):
        cmd = {"cmd": "script", "method": method, "calls": list(calls)}
        if match is not None:
            cmd["match"] = match
        assert self.dravoq.json_command(cmd) == {"ok": True}

    def script_rows(self, method, column, values):
        self.script(method, [{"table": {"headers": [column], "rows": [[v] for v in values]}}])

    def requests(self, method=None):
        reqs = self.dravoq.json_command({"cmd": "requests"})["requests"]
        return [r for r in reqs if method is None or r["method"] == method]

    def cancelled(self):
        return self.dravoq.json_command({"cmd": "cancelled"})["cancelled"]

    def let_go(self, name):
        """Ends the fake's holds of this name (a call's {"hold": name} step), those to come too."""
        assert self.dravoq.json_command({"cmd": "let_go", "name": name}) == {"ok": True}

    def logins(self):
        return int(self.kaevel.command("count"))

    def login_reply(self, status=200, **body):
        body.setdefault("sessionId", SESSION)
        assert self.kaevel.command(f"reply {status} {json.dumps(body)}") == "ok"


@pytest.fixture(scope="session")
def fake_processes():
    with FakeProcess("kaevel_fake") as kaevel, FakeProcess("dravoq_fake") as dravoq:
        yield kaevel, dravoq


@pytest.fixture
def services(fake_processes, clean_env):
    """Both fakes, reset, with the environment of this test pointing at them."""
    kaevel, dravoq = fake_processes
    s = Services(kaevel, dravoq)
    assert dravoq.json_command({"cmd": "reset"}) == {"ok": True}
    s.login_reply()
    assert kaevel.command("delay 0") == "ok"
    assert kaevel.command("drop off") == "ok"
    assert kaevel.command("accept") == "ok"
    for name, value in s.env.items():
        clean_env.setenv(name, value)
    return s


@pytest.fixture
def client(services):
    import velqor

    with velqor.Client(email="user@example.com", password="pw") as c:
        yield c


def fetch_binary():
    """The velqor-fetch next to the imported velqor module: <build>/python_pkg/velqor*.so and
    <build>/bench/velqor-fetch, unless VELQOR_FETCH_BINARY names one."""
    import velqor

    named = os.environ.get("VELQOR_FETCH_BINARY")
    if named:
        return pathlib.Path(named)
    return pathlib.Path(velqor.__file__).resolve().parent.parent / "bench" / "velqor-fetch"


ROOT_DIR = pathlib.Path(__file__).resolve().parent.parent.parent


# --- the local fake feed: one per test module, its certificates made for it ---------------------

@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    from feed_support import make_certs
    return make_certs(tmp_path_factory.mktemp("feed_certs"))


@pytest.fixture(scope="module")
def feed_proc(certs):
    from feed_support import Feed
    f = Feed(certs)
    yield f
    f.close()


@pytest.fixture
def feed(feed_proc):
    """The module's fake feed, reset to logins that succeed and no faults."""
    feed_proc.reset()
    return feed_proc


@pytest.fixture(scope="module")
def flat_files(tmp_path_factory):
    """The module's fake flat-file servers, one listener."""
    from testing.flatfile_fake import FlatFileServers

    with FlatFileServers(str(tmp_path_factory.mktemp("ff_certs")), listeners=1) as s:
        yield s


@pytest.fixture(scope="module")
def recorded_quotes(feed_proc, tmp_path_factory):
    """The directory of a recording of a feed session with three quotes."""
    import shutil

    import velqor
    from feed_support import SPY, feed_config, quote_row
    from testing import strelq_wire as w

    feed_proc.reset()
    d = tmp_path_factory.mktemp("recorded") / "rec"
    got = []
    with velqor.StreamingClient(velqor.Credentials("user@example.com", "pw"),
                                feed_config(velqor, feed_proc)) as c:
        c.record(d)
        c.start_streaming(got.append)
        c.subscribe(velqor.Contract.stock("SPY").quote())
        assert feed_proc.wait_frames(w.QUOTE, 1)
        feed_proc.ticks([SPY], [quote_row(ms=34_200_000 + i) for i in range(3)])
        assert wait_for(lambda: [e.kind for e in got].count("quote") == 3)
    yield str(d)
    shutil.rmtree(d.parent, ignore_errors=True)
