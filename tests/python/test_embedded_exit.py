"""The exit of a program that embeds the interpreter and finalizes it from an exit handler of its
own (a host application's global interpreter guard). Registered before the module's import, that
handler runs after the module's own exit handler: the interpreter's teardown (the module's exit
hook, the program's atexit callbacks, the release of its objects) still needs the library's
threads then, and its feed sessions still send their STOP. Where the host set the TLS library up
after registering the teardown, that library's own clean-up runs first: the exit's edge comes at
its start, where the feed sessions are stopped before anything of it is freed, and what the
teardown then asks of the library is refused with the edge's NetworkError, or done where nothing
needs to be sent."""

import json
import os
import subprocess
import re
import sys
import threading
import time

import pytest

from conftest import child_env, native_helper, run_python, shared_tls_library, wait_for
from feed_support import feed_env
from stream_support import table
from testing import flatfile_wire
from testing.flatfile_fake import FlatFileServers
from testing.strelq_wire import CREDENTIALS as LOGIN, STOP

# The module's exit hook waits at most this long for the feed's stop and for code in flight.
EXIT_WAIT_S = 5.0

# The edge's NetworkError, where the TLS library's clean-up at the exit brought it.
EDGE_AT_EXIT = ("transport error (connection_closed): the process is exiting and the TLS library "
                "has been cleaned up, so nothing more can be sent or received; stop streaming and "
                "close clients before the exit handlers run")
# The feed's NetworkError for a start once the exit has stopped the feed, before the edge.
FEED_STOPPED = ("transport error (connection_closed): no new feed session can start: the process "
                "is exiting and its exit has stopped the feed (nobody would stop a new session); "
                "start streaming before the exit begins, not from an atexit callback "
                "registered before `import velqor` or a finalizer")

# How long the module's exit hook took, in ms, from the program's callbacks on either side of it:
# registered before the import, the first runs after the hook; registered after it, the second
# runs before. "host: exit hook took N ms".
TIMED_EXIT_HOOK = """
import atexit, sys, time
_hook_began = []
atexit.register(lambda: print("host: exit hook took",
                              round((time.monotonic() - _hook_began[0]) * 1000), "ms",
                              file=sys.stderr, flush=True))
import velqor
atexit.register(lambda: _hook_began.append(time.monotonic()))
"""

# The fake feed sends nothing once a session has logged in (no heartbeat), so that a session of
# the program stays on its first connection only while its read's time-out has not run out: one
# that ran out logs in again, and a session logging in at the exit has no STOP to send. The
# program's sessions read with the longest time-out the settings take, which the host's whole run
# stays far inside (the test bounds it by RUN_WITHIN_S), and the fake's count of logins tells
# that no session logged in again.
READ_TIMEOUT_MS = 60_000
RUN_WITHIN_S = 30

PROGRAM = TIMED_EXIT_HOOK + """
import atexit, sys, threading, time
import velqor
say = lambda *words: print("host:", *words, file=sys.stderr, flush=True)
CREDS = velqor.Credentials("u@example.com", "pw")
CFG = velqor.Config.production()
CFG.streaming_timeout_ms = {read_timeout_ms}
FORM = {form!r}
c = velqor.StreamingClient(CREDS, CFG)
c.start_streaming(lambda event: None)
if FORM == "stop in atexit":
    atexit.register(c.stop_streaming)
elif FORM == "close awaited in atexit":
    import asyncio
    async def close():
        await c.__aexit__(None, None, None)
    atexit.register(lambda: asyncio.run(close()))
elif FORM == "daemon frees clients":
    def churn():
        while True:
            d = velqor.StreamingClient(CREDS, CFG)
            del d
            time.sleep(0.001)
    threading.Thread(target=churn, daemon=True).start()
elif FORM == "40 clients released in atexit":
    many = [velqor.StreamingClient(CREDS, CFG) for _ in range(39)]
    for m in many:
        m.start_streaming(lambda event: None)
    def release():  # in the order of many.clear(), each timed
        longest, began = 0, time.monotonic()
        while many:
            one = time.monotonic()
            many.pop()
            longest = max(longest, time.monotonic() - one)
        say("releases took", round((time.monotonic() - began) * 1000), "ms")
        say("longest release took", round(longest * 1000), "ms")
    atexit.register(release)
elif FORM == "a start under way, dropped in atexit":
    late = velqor.StreamingClient(CREDS, CFG)
    def start_late():
        try:
            late.start_streaming(lambda event: None)
        except (velqor.QuorvinError, RuntimeError) as e:
            pass
    threading.Thread(target=start_late, daemon=True).start()
    time.sleep(0.3)  # its login is under way: the fake answers it late
    def drop():
        global late
        del late
    atexit.register(drop)
elif FORM == "a worker starts and frees clients":
    def work():
        until, logged_in = time.monotonic() + 1.0, 0
        while time.monotonic() < until:
            w = velqor.StreamingClient(CREDS, CFG)
            try:
                w.start_streaming(lambda event: None)
            except velqor.NetworkError:
                break
            logged_in += 1
            del w
        say("the worker logged in", logged_in)
    threading.Thread(target=work).start()
elif FORM == "a handler ran on the handler pool":
    import asyncio
    h = velqor.Client(email="user@example.com", password="pw")
    seen = []
    async def handled():
        builder = h.market_data.stock_history_trade_builder("AAPL").start_date("20240102")
        await builder.end_date("20240102").stream_async(seen.append)
    asyncio.run(handled())
    assert seen, "the handler never ran"
say("streaming")
"""

# A feed's stop waits at most this long for the server to end the connection.
STOP_GRACE_S = 0.25

# How many feed sessions each form has live at its exit, each of which sends STOP.
FORMS = {"streaming at exit": 1, "stop in atexit": 1, "close awaited in atexit": 1,
         "daemon frees clients": 1, "40 clients released in atexit": 40,
         "a start under way, dropped in atexit": 1, "a worker starts and frees clients": 1,
         "a handler ran on the handler pool": 1}

# The host's steps before and after its program (embed_exit_host.cpp), and whether the TLS
# library's clean-up comes before the interpreter's teardown (the host set it up after it
# registered the teardown): the exit's edge is that clean-up's start then.
ORDERS = {
    "ssl, then the teardown": (["import:ssl", "finalize"], [], False),
    "asyncio, then the teardown": (["import:asyncio", "finalize"], [], False),
    "the teardown, no TLS set-up before the import": (["finalize"], [], False),
    "the teardown registered after the import": ([], ["finalize"], False),
    "the teardown, then ssl": (["finalize", "import:ssl"], [], True),
}
# The orders as cases: those whose edge is the TLS library's clean-up are the shared library's
# (a module that links its own in never meets the program's clean-up).
ORDER_CASES = [pytest.param(o, marks=shared_tls_library) if ORDERS[o][2] else o for o in ORDERS]


def finalized_in(err):
    lines = [ln for ln in err.splitlines() if ln.startswith("host: finalized in ")]
    assert len(lines) == 1, err
    ms, status = lines[0][len("host: finalized in "):].split(" ms, status ")
    assert status == "0", err
    return int(ms) / 1000


def took(err, what):
    """The seconds of a "host: WHAT took N ms" line of the program's."""
    lines = [ln for ln in err.splitlines() if ln.startswith(f"host: {what} took ")]
    assert len(lines) == 1, err
    return int(lines[0][len(f"host: {what} took "):].removesuffix(" ms")) / 1000


def said(err):
    return [ln[len("host: "):] for ln in err.splitlines() if ln.startswith("host: ")
            and not ln.startswith(("host: main", "host: exit handlers", "host: finalized",
                                   "host: restarted", "host: exit hook took"))]


def run_host(steps, env, timeout=60, answer=None):
    """Runs the host to its end. With `answer`, each line the host writes to stderr is given to
    it as it comes, and a text it returns is written to the host's stdin."""
    host = native_helper("velqor_embed_exit_host")
    try:
        if answer is None:
            result = subprocess.run([host, *steps], env=child_env(env), capture_output=True,
                                    text=True, timeout=timeout)
        else:
            result = converse([host, *steps], env, timeout, answer)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the host hung at its exit: {e.stderr!r}")
    err = result.stderr
    assert "Fatal" not in err and "AddressSanitizer" not in err, err
    assert "Segmentation" not in err and result.returncode >= 0, err
    return result


def converse(command, env, timeout, answer):
    with subprocess.Popen(command, env=child_env(env), stdin=subprocess.PIPE,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) as proc:
        killed = []
        timer = threading.Timer(timeout, lambda: (killed.append(True), proc.kill()))
        timer.start()
        try:
            lines = []
            for line in proc.stderr:
                lines.append(line)
                reply = answer(line)
                if reply is not None:
                    proc.stdin.write(reply)
                    proc.stdin.flush()
            proc.wait()
        finally:
            timer.cancel()
        if killed:
            raise subprocess.TimeoutExpired(command, timeout, stderr="".join(lines))
        return subprocess.CompletedProcess(command, proc.returncode, None, "".join(lines))


@pytest.mark.parametrize("order", ORDER_CASES)
@pytest.mark.parametrize("form", list(FORMS))
def test_a_host_that_finalizes_from_its_exit_handler_stops_its_feeds_and_exits(
        order, form, feed, services, tmp_path):
    before, after, _ = ORDERS[order]
    if form == "a start under way, dropped in atexit":
        feed.cmd({"cmd": "login", "modes": [{"mode": "ok", "permissions": "p"},
                                            {"mode": "ok", "permissions": "p",
                                             "delay_ms": 10_000}],
                  "default": {"mode": "ok", "permissions": "p"}})
    if form == "a handler ran on the handler pool":
        services.script("GetStockHistoryTrade",
                        [{"table": table("stock_history_trade", 3), "chunk_rows": 1}])
    program = tmp_path / "program.py"
    program.write_text(PROGRAM.format(form=form, read_timeout_ms=READ_TIMEOUT_MS))
    stops, logins = len(feed.received(STOP)), feed.cmd({"cmd": "stats"})["logins"]
    start = time.monotonic()
    result = run_host([*before, f"run:{program}", *after], {**feed_env(feed), **services.env})
    elapsed = time.monotonic() - start
    err = result.stderr
    assert result.returncode == 0, err
    assert "host: streaming" in err and "host: main returns" in err, err
    assert elapsed < RUN_WITHIN_S, err
    # Each session logged in once: none of its reads ran out (READ_TIMEOUT_MS), nor did anything
    # else make it log in again.
    worker = [ln for ln in err.splitlines() if ln.startswith("host: the worker logged in ")]
    sessions = FORMS[form] + sum(int(ln.split()[-1]) for ln in worker)
    logged_in = feed.cmd({"cmd": "stats"})["logins"] - logins
    assert logged_in == sessions, f"{logged_in} logins of {sessions} sessions: {err}"
    # Every live session's STOP reaches the server, also where the TLS library's clean-up comes
    # first: the edge stops the sessions at its start.
    assert feed.wait_frames(STOP, stops + FORMS[form], timeout=5), f"a STOP did not arrive: {err}"
    # The clients the form releases in an atexit callback: all but the one it streams on.
    released = FORMS[form] - 1 if form == "40 clients released in atexit" else 0
    releases = took(err, "releases") if released else 0
    # The exit hook's wait ended with the stops, not at its bound, whatever the number of clients,
    # and nothing else of the finalization waited such a bound. The clients released in atexit
    # stop their sessions one after the other, each as fast as the machine lets the server
    # answer: none waits a bound, and together they wait less than a grace each.
    assert took(err, "exit hook") < EXIT_WAIT_S, err
    assert finalized_in(err) - releases < EXIT_WAIT_S, err
    if released:
        assert took(err, "longest release") < EXIT_WAIT_S, err
        assert releases < released * STOP_GRACE_S, err
    assert "Traceback" not in err and "Exception ignored" not in err, err


# Where the TLS library's clean-up comes first, the exiting thread holds the interpreter's lock
# from the end of its program through the exit's close, where the feed sessions are stopped: the
# library threads' log records neither wait for it there (the stop's own records) nor, begun
# before it (records of frames still coming in as the program ends), hold their thread and its
# session's STOP past the close's wait. With Python logging at DEBUG the exit is as at the default
# level: every STOP arrives, and the close's wait for the sessions never runs out (it is 2 s; a
# close that ran out took all of it, one that did not takes the stop's grace).
STOP_AT_EXIT_EDGE_MS = 2000
TLS_FIRST = "the teardown, then ssl"

LOGGED_EXIT = """
import logging, sys, threading
import velqor
say = lambda *words: print("host:", *words, file=sys.stderr, flush=True)
if {level!r}:
    logging.basicConfig(level={level!r}, filename={log!r})
CASE = {case!r}
disconnected = threading.Event()
c = velqor.StreamingClient(velqor.Credentials("u@example.com", "pw"), velqor.Config.production())
c.start_streaming(lambda event: event.kind == "disconnected" and disconnected.set())
if CASE == "a backlog of subscriptions":
    # More than the stop sends before its STOP: the I/O thread logs that it drops the rest.
    c.subscribe_many([velqor.Contract.option("S%05d" % i, expiration="20250117", strike=450,
                                             right="C").quote() for i in range(5000)])
elif CASE == "a session mid-reconnect":
    say("drop the connection")
    disconnected.wait(10)
    sys.stdin.readline()  # the reconnect's credentials are at the fake, which holds its answer
elif CASE == "frames logged as the program ends":
    say("send the frames")
    sys.stdin.readline()  # they are on their way: the I/O thread logs each as the program ends
say("streaming")
"""

# How many STOPs each case's exit sends: a session that is logging in again has none to send.
STOPS_SENT = {"a backlog of subscriptions": 1, "a session mid-reconnect": 0,
              "frames logged as the program ends": 1, "streaming at exit": 1}
# Frames of a code the feed does not know, each skipped with a DEBUG record.
UNKNOWN_FRAMES = [{"code": 200, "hex": "00"}] * 5000


def exit_handlers_took_ms(err):
    lines = [ln for ln in err.splitlines()
             if ln.startswith("host: exit handlers before the teardown took ")]
    assert len(lines) == 1, err
    return int(lines[0].split()[-2])


def run_logged_exit(feed, services, tmp_path, case, level):
    """Runs the case in the host in the TLS-first order, Python logging at `level` (None: left as
    it is) into a file, and checks that it ended well and that its STOPs arrived; its stderr, and
    the records the program's logging got."""
    log = tmp_path / f"{level}.log"
    program = tmp_path / "program.py"
    program.write_text(LOGGED_EXIT.format(level=level, log=str(log), case=case))
    feed.reset()
    # The fake answers no subscription: a STOP behind a backlog the server answers is lost where
    # the server has not read the backlog within the stop's grace, as on a busy machine.
    feed.cmd({"cmd": "auto_reply", "result": None})
    if case == "a session mid-reconnect":
        feed.cmd({"cmd": "login", "modes": [{"mode": "ok", "permissions": "p"}],
                  "default": {"mode": "ok", "permissions": "p", "delay_ms": 10_000}})
    stops, logins = len(feed.received(STOP)), len(feed.received(LOGIN))

    def answer(line):
        if line.startswith("host: drop the connection"):
            feed.cmd({"cmd": "drop"})
            assert feed.wait_frames(LOGIN, logins + 2), "the session did not log in again"
            return "\n"
        if line.startswith("host: send the frames"):
            feed.cmd({"cmd": "send", "frames": UNKNOWN_FRAMES})
            return "\n"
        return None

    before, after, _ = ORDERS[TLS_FIRST]
    result = run_host([*before, f"run:{program}", *after], {**feed_env(feed), **services.env},
                      answer=answer)
    err = result.stderr
    assert result.returncode == 0, err
    assert "host: streaming" in err and "Traceback" not in err, err
    expected = stops + STOPS_SENT[case]
    assert feed.wait_frames(STOP, expected, timeout=5), f"a STOP did not arrive: {err}"
    records = log.read_text() if log.exists() else ""
    log.unlink(missing_ok=True)
    return err, records


@pytest.mark.parametrize("case", ["a backlog of subscriptions", "a session mid-reconnect",
                                  "frames logged as the program ends"])
def test_the_exit_at_debug_level_is_as_at_the_default_level(case, feed, services, tmp_path):
    for level in (None, "DEBUG"):
        err, _ = run_logged_exit(feed, services, tmp_path, case, level)
        assert exit_handlers_took_ms(err) < STOP_AT_EXIT_EDGE_MS, (
            f"at {level or 'the default level'} the close's wait for the sessions ran out: {err}")


# From the close's start a record goes to stderr, in logging's basic form, when its logger takes
# its level, instead of to the program's logging, which it would wait for: the I/O thread's own
# record of its STOP, and the closer's record of the sessions' stop.
RECORD = re.compile(r"(DEBUG|INFO|WARNING|ERROR):(velqor(?:\.\w+)*):(.+)")


def records_in(text):
    return [m.groups() for m in map(RECORD.fullmatch, text.splitlines()) if m]


def test_a_record_at_the_exits_edge_goes_to_stderr_at_the_levels_logging_takes(
        feed, services, tmp_path):
    for level, levels_seen in [("DEBUG", {"DEBUG", "INFO"}), ("INFO", {"INFO"}), (None, set())]:
        err, logged = run_logged_exit(feed, services, tmp_path, "streaming at exit", level)
        on_stderr = records_in(err)
        assert {lv for lv, _, _ in on_stderr} == levels_seen, err
        if level == "DEBUG":
            def stop_records(records):
                return [r for r in records if r[1] == "velqor.strelq.io_loop" and "STOP" in r[2]]
            assert stop_records(on_stderr), err
            assert not stop_records(records_in(logged)), logged
            # Before the edge the records went to the program's logging.
            assert any(r[1].startswith("velqor.strelq") for r in records_in(logged)), logged


# A flat-file pull awaited on a thread of the program's, whose reply the server holds back past
# the program's end: the thread's interpreter teardown waits for it. Where the TLS library's
# clean-up comes first, the exit's edge ends the call in flight with its NetworkError (its I/O
# thread may be parked for good); elsewhere it ends with the rows.
CALL_IN_FLIGHT = TIMED_EXIT_HOOK + """
import velqor
import asyncio, sys, threading, time
say = lambda *words: print("host:", *words, file=sys.stderr, flush=True)
cfg = velqor.Config.production()
cfg.flatfiles_max_attempts = 1
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
async def awaited():
    return await c.flat_files.stock_eod_async("20240102")
def pull():
    try:
        rows = asyncio.run(awaited())
        say("rows", len(rows) > 0)
    except velqor.NetworkError as e:
        say("NetworkError:", e)
threading.Thread(target=pull).start()
time.sleep(0.3)
"""


@pytest.fixture(scope="module")
def held_flat_files(tmp_path_factory):
    """A flat-file server that holds each reply back 2 s."""
    with FlatFileServers(str(tmp_path_factory.mktemp("ff_certs")), listeners=1) as s:
        s.command(cmd="script", listener=0, connections=[],
                  default={"reply": [{"sleep": 2}, {"blob": {}}, {"end": True}]})
        yield s


@pytest.mark.parametrize("order", ORDER_CASES)
def test_an_awaited_call_in_flight_at_the_exit_ends(order, held_flat_files, services, tmp_path):
    before, after, tls_first = ORDERS[order]
    program = tmp_path / "program.py"
    program.write_text(CALL_IN_FLIGHT)
    result = run_host([*before, f"run:{program}", *after], {**services.env, **held_flat_files.env,
                                                           "TMPDIR": str(tmp_path)})
    err = result.stderr
    assert result.returncode == 0, err
    if tls_first:
        assert said(err) == ["NetworkError: " + EDGE_AT_EXIT], err
    else:
        assert said(err) == ["rows True"], err
    # The teardown waits for the program's thread, which gets its rows once the server's 2 s are
    # over; the exit hook then has nothing left to wait for.
    assert took(err, "exit hook") < EXIT_WAIT_S, err
    assert finalized_in(err) < 2 + EXIT_WAIT_S, err


# What the program asks of the library in its atexit callbacks: those registered after the import
# run before the module's exit hook, those registered before it after the hook. Where the TLS
# library's clean-up comes first, every one of them runs past the exit's edge.
TEARDOWN_PRELUDE = """
import atexit, sys
say = lambda *words: print("host:", *words, file=sys.stderr, flush=True)
def attempt(what, call):
    try:
        call()
        say(what, "done")
    except BaseException as e:
        say(what, type(e).__name__ + ":", e)
"""

TEARDOWN_ASKS = {
    # The program's first client, made in a callback: the runtime is made then.
    "the first client": ("""
import velqor
atexit.register(lambda: attempt("the first client", lambda: velqor.Client(api_key="k")))
""", ["the first client NetworkError: " + EDGE_AT_EXIT], ["the first client done"]),
    # A close has nothing to send for a client that streams nothing; a feed started once the exit
    # hook has stopped the feeds would be stopped by nobody.
    "a close, and a feed after the exit hook": ("""
def start_after_the_hook():
    import velqor
    late = velqor.StreamingClient(velqor.Credentials("u@example.com", "pw"),
                                  velqor.Config.production())
    attempt("a feed started after the exit hook", lambda: late.start_streaming(lambda e: None))
atexit.register(start_after_the_hook)  # registered before the import: runs after its hook
import velqor
idle = velqor.Client(api_key="k")
atexit.register(lambda: attempt("a close of a client that streams nothing", idle.close))
""", ["a close of a client that streams nothing done",
      "a feed started after the exit hook NetworkError: " + EDGE_AT_EXIT],
     ["a close of a client that streams nothing done",
      "a feed started after the exit hook NetworkError: " + FEED_STOPPED]),
}


@pytest.mark.parametrize("order", ORDER_CASES)
@pytest.mark.parametrize("asks", list(TEARDOWN_ASKS))
def test_what_the_teardown_asks_of_the_library(asks, order, feed, services, tmp_path):
    before, after, tls_first = ORDERS[order]
    code, tls_first_says, else_says = TEARDOWN_ASKS[asks]
    program = tmp_path / "program.py"
    program.write_text(TEARDOWN_PRELUDE + code)
    logins = len(feed.received(LOGIN))
    result = run_host([*before, f"run:{program}", *after], {**feed_env(feed), **services.env})
    err = result.stderr
    assert result.returncode == 0, err
    assert said(err) == (tls_first_says if tls_first else else_says), err
    assert len(feed.received(LOGIN)) == logins, "a feed logged in after the exit hook"
    assert "Traceback" not in err and "Exception ignored" not in err, err
    assert finalized_in(err) < EXIT_WAIT_S, err  # no wait ran out


# The same in a program the interpreter runs itself: once the exit hook has stopped the feeds, a
# feed started in a later callback would be stopped by nobody.
def test_a_feed_started_after_the_exit_hook_is_refused(feed, services):
    code, _, says = TEARDOWN_ASKS["a close, and a feed after the exit hook"]
    logins = len(feed.received(LOGIN))
    result = run_python(TEARDOWN_PRELUDE + code, {**feed_env(feed), **services.env}, timeout=30)
    err = result.stderr
    assert result.returncode == 0, err
    assert said(err) == says, err
    assert len(feed.received(LOGIN)) == logins, "a feed logged in after the exit hook"


# The process-wide runtime, exit hooks and classes serve the first interpreter that imports the
# module: a second one, started after the first was finalized, gets an ImportError that says so,
# and its program goes on.
SECOND_INTERPRETER = """
import sys
say = lambda *words: print("host:", *words, file=sys.stderr, flush=True)
try:
    import velqor
    velqor.Client(api_key="k")
    say("imported")
except ImportError as e:
    say("ImportError:", e)
"""


def test_a_second_interpreter_of_the_process_is_refused_at_the_import(services, tmp_path):
    program = tmp_path / "program.py"
    program.write_text(SECOND_INTERPRETER)
    result = run_host([f"run:{program}", "restart", f"run:{program}"], services.env, timeout=30)
    err = result.stderr
    assert result.returncode == 0, err
    assert said(err) == [
        "imported",
        "ImportError: velqor serves one interpreter per process, and this process imported it in "
        "another interpreter (since finalized, or still running): its threads, exit hooks and "
        "classes belong to that one; import velqor in a process of its own"], err


@shared_tls_library
def test_an_import_after_the_tls_library_was_cleaned_up_is_refused():
    result = run_python("""
import ctypes, ctypes.util, ssl
ssl.create_default_context()  # the program uses the TLS library, then cleans it up
ctypes.CDLL(ctypes.util.find_library("crypto")).OPENSSL_cleanup()
try:
    import velqor
    print("imported")
except ImportError as e:
    print("ImportError:", e)
""", timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        "ImportError: velqor cannot use the TLS library (OpenSSL) of this process: it was cleaned "
        "up (OPENSSL_cleanup) before velqor was imported, and cannot be set up again; import "
        "velqor before the TLS library is cleaned up, or in a process of its own\n"), result.stderr


# The TLS library runs its clean-up hooks last registered first; the module's, which stops the
# feed sessions and closes the fence, must come before every hook of that library's own (libssl's
# among them), whichever set the library up first.
@shared_tls_library
@pytest.mark.parametrize("first", ["import ssl\nimport velqor\n", "import velqor\n"])
def test_the_edges_hook_runs_first_in_the_tls_librarys_clean_up(first):
    shim = native_helper("libvelqor_tls_hook_order_shim.so")
    env = {"LD_PRELOAD": ":".join(filter(None, [os.environ.get("LD_PRELOAD"), shim]))}
    result = run_python(first + """
import ctypes, ctypes.util, ssl
ssl.create_default_context()  # sets libssl up, if nothing did before
ctypes.CDLL(ctypes.util.find_library("crypto")).OPENSSL_cleanup()
""", env, timeout=30)
    err = result.stderr
    assert result.returncode == 0, err
    assert "tls-hook: wrapped 1" in err, err
    ran = [ln[len("tls-hook: "):] for ln in err.splitlines()
           if ln.startswith("tls-hook: ") and not ln.startswith("tls-hook: wrapped")]
    assert len(ran) >= 2 and any(r.startswith("libssl") for r in ran), err
    assert ran[0].startswith("velqor"), err


CALLS_IN_THE_TEARDOWN = """
import atexit, sys
import velqor
c = velqor.Client(email="user@example.com", password="pw")
def late():
    say = lambda *words: print("host:", *words, file=sys.stderr, flush=True)
    say("symbols", list(c.market_data.stock_list_symbols()))
    say("builder", type(c.market_data.stock_history_eod_builder("AAPL", "20240102",
                                                                "20240105")).__name__)
    try:
        c.market_data.stock_history_eod("AAPL")
    except TypeError as e:
        say("refused", e)
    c.close()
atexit.register(late)
"""


# The host's teardown runs after the process's static destructors: what the interpreter was given
# of the module (its classes, methods and their argument tables), and what the library's threads
# use, is still whole then.
def test_a_hosts_teardown_calls_the_library_after_the_static_destructors(services, tmp_path):
    services.script_rows("GetStockListSymbols", "symbol", ["AAPL"])
    program = tmp_path / "program.py"
    program.write_text(CALLS_IN_THE_TEARDOWN)
    result = run_host(["import:ssl", "finalize", f"run:{program}"], services.env)
    err = result.stderr
    assert result.returncode == 0, err
    assert "Traceback" not in err, err
    assert said(err) == ["symbols ['AAPL']", "builder StockHistoryEodBuilder",
                         "refused MarketDataView.stock_history_eod() missing 2 required "
                         "positional arguments: 'start_date' and 'end_date'"], err
    assert finalized_in(err) < EXIT_WAIT_S, err


# A thread of the host's own that imported the module (a worker of its thread pool), ended and
# joined by an exit handler registered before the import, so that it runs after the interpreter's
# teardown and the module's exit handler: the exit's edge has passed by then. The thread is the
# host's, not the library's: it ends as any thread does, and the join returns.
def test_a_hosts_own_thread_that_imported_the_module_ends_after_the_edge():
    result = run_host(["worker:velqor", "finalize"], {}, timeout=30)
    err = result.stderr
    assert result.returncode == 0, err
    assert "host: worker imported velqor\n" in err, err
    assert "host: worker joined" in err and finalized_in(err) < EXIT_WAIT_S, err


# A thread of the host's own that comes back from a call of the library during the exit, joined
# by an exit handler that runs after every other one, the teardown's among them. The thread is
# the host's, not the library's to park: the join returns. Inside a call when main returns (a
# historical call, or a flat-file download, each held by its server until the client goes), it is
# ended at the exit's edge, which comes once the interpreter has ended, and ends there as the
# interpreter ends such a thread. Where the TLS library's clean-up comes first, the edge comes
# before the teardown: a call the thread makes once the module's exit hook has run is refused
# with the edge's NetworkError, and the thread takes the lock back and returns with it. The same
# holds where the thread awaits the call on an event loop of its own: the loop's thread is woken
# when the call ends, and the awaitable resolves with the edge's NetworkError. From 3.14 on the
# interpreter parks for good, rather than ends, a thread that asks for its lock once it finalises:
# a thread waiting in the call asks for it no more from the exit hook on (not even to look for
# signals), and still ends at the edge; but a thread awaiting on a loop of its own waits in the
# interpreter's own code, not the library's, and the interpreter parks it as the loop wakes, as it
# parks a thread in `time.sleep` (what the guide says of it, per version).
CALLER = """
import sys, threading, velqor
say = lambda *words: print("host:", *words, file=sys.stderr, flush=True)
def run_awaited(make):
    import asyncio  # here: imported first, it would set the TLS library up before the module
    async def awaited():
        return await make()
    return asyncio.run(awaited())
cfg = velqor.Config.production()
cfg.flatfiles_max_attempts = 1
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
go, returned = threading.Event(), threading.Event()
if WHEN == "after the exit hook":
    go.wait()
try:
    {call}
    say("caller: done")
except velqor.QuorvinError as e:
    say("caller:", type(e).__name__ + ":", e)
returned.set()
"""
CALLS = {"a historical call": 'c.market_data.stock_history_eod("AAPL", "20240102", "20240102")',
         "a flat-file download": 'c.flat_files.stock_eod("20240102")',
         "an awaited historical call": 'run_awaited(lambda: c.market_data.stock_history_eod_async('
                                       '"AAPL", "20240102", "20240102"))',
         "an awaited flat-file download": 'run_awaited(lambda: '
                                          'c.flat_files.stock_eod_async("20240102"))'}
PROGRAM_AS_THE_CALLER_CALLS = {
    "inside at main's return": """
import sys
print("host: the caller calls", file=sys.stderr, flush=True)
sys.stdin.readline()  # the call's request is at its server
""",
    # Registered before the caller's import, the callback runs after the module's exit hook.
    "after the exit hook": """
import atexit
def late():
    go.set()
    returned.wait(20)
atexit.register(late)
""",
}
# Main's program once the caller has started: nothing, or a wait until the caller's program has
# imported the module and waits for its turn.
CALLER_READY = """
import time
while "returned" not in globals():
    time.sleep(0.01)
"""
CALLER_CASES = [(call, order, "inside at main's return") for call in CALLS for order in ORDERS
                if not ORDERS[order][2]]
CALLER_CASES += [(call, TLS_FIRST, "after the exit hook") for call in CALLS]


@pytest.fixture(scope="module")
def stalled_flat_files(tmp_path_factory):
    """A flat-file server that answers no request."""
    with FlatFileServers(str(tmp_path_factory.mktemp("ff_certs")), listeners=1) as s:
        s.command(cmd="script", listener=0, connections=[], default={"reply": [{"stall": True}]})
        yield s


PARKED_IN_ITS_LOOP = pytest.mark.skipif(
    sys.version_info >= (3, 14),
    reason="from 3.14 on the interpreter parks for good a thread that awaits on its own loop as the "
           "interpreter finalizes (its loop asks for the lock in the interpreter's own code), so a "
           "host's join of it does not return")


def caller_case(call, order, when):
    marks = [shared_tls_library] if ORDERS[order][2] else []
    if "awaited" in call and when == "inside at main's return":
        marks.append(PARKED_IN_ITS_LOOP)
    return pytest.param(call, order, when, marks=marks, id=f"{call}-{order}-{when}")


@pytest.mark.parametrize("call, order, when", [caller_case(*c) for c in CALLER_CASES])
def test_a_hosts_own_thread_back_from_a_call_during_the_exit_is_joined(
        call, order, when, services, stalled_flat_files, tmp_path):
    before, after, _ = ORDERS[order]
    services.script("GetStockHistoryEod", [{"hang": True}])
    caller, program, ready = tmp_path / "caller.py", tmp_path / "program.py", tmp_path / "ready.py"
    caller.write_text(f"WHEN = {when!r}\n" + CALLER.format(call=CALLS[call]))
    program.write_text(PROGRAM_AS_THE_CALLER_CALLS[when])
    ready.write_text(CALLER_READY)
    if when == "inside at main's return":
        steps = [f"call:{caller}", f"run:{program}"]
    else:
        steps = [f"run:{program}", f"call:{caller}", f"run:{ready}"]

    def requests():
        if "historical" in call:
            return len(services.requests("GetStockHistoryEod"))
        frames = stalled_flat_files.command(cmd="received")["frames"]
        return len([f for f in frames if f["code"] == flatfile_wire.FLAT_FILE])

    sent = requests()

    def answer(line):
        if line.startswith("host: the caller calls"):
            assert wait_for(lambda: requests() > sent, timeout=30), "the call never left"
            return "\n"
        return None

    # Main imports threading first, as a host whose own code uses it does: the thread that first
    # imports it is the one its exit waits for as its main thread.
    result = run_host(["import:threading", *before, *steps, *after],
                      {**services.env, **stalled_flat_files.env, "TMPDIR": str(tmp_path)},
                      answer=answer)
    err = result.stderr
    assert result.returncode == 0, err
    if when == "inside at main's return":
        assert said(err) == ["the caller calls", "caller joined"], err
    else:
        assert said(err) == ["caller: NetworkError: " + EDGE_AT_EXIT, "caller's program returned",
                             "caller joined"], err
    assert finalized_in(err) < EXIT_WAIT_S, err


# A host in the TLS-first order that once made a sub-interpreter, where CPython 3.10 to 3.13 then
# answer yes on every thread when asked whether it holds the interpreter's lock, and whose main
# thread gives the lock up as it returns: the TLS library's clean-up, on main, is a close with no
# lock to hand over, while a library record is in flight to a logging handler that waits for the
# exit's edge.
RECORD_IN_FLIGHT_AT_THE_CLOSE = """
import logging, os, sys, threading, time
import velqor
began = threading.Event()
class WaitsForTheEdge(logging.Handler):
    def emit(self, record):
        os.environ.pop("QUORVIN_MARKET_DATA_PORT", None)
        began.set()
        until = time.monotonic() + 20
        while time.monotonic() < until:
            try:
                velqor.Client(api_key="k")
            except velqor.NetworkError:
                print("host: the record saw the edge", file=sys.stderr, flush=True)
                return
            time.sleep(0.01)
logging.getLogger("velqor").addHandler(WaitsForTheEdge())
os.environ["QUORVIN_MARKET_DATA_PORT"] = "bad"
threading.Thread(target=velqor.Config.production, daemon=True).start()
began.wait(20)
"""


def test_a_hosts_close_after_a_sub_interpreter_hands_over_only_a_lock_its_thread_holds(
        tmp_path):
    program = tmp_path / "program.py"
    program.write_text(RECORD_IN_FLIGHT_AT_THE_CLOSE)
    before, after, _ = ORDERS[TLS_FIRST]
    result = run_host([*before, "subinterpreter", f"run:{program}", *after, "release"], {})
    err = result.stderr
    assert result.returncode == 0, err
    assert said(err) == ["the record saw the edge"], err
    assert finalized_in(err) < EXIT_WAIT_S, err


# From the interpreter's exit hook on (or from the close, where the TLS library's clean-up brings
# it first), a library record goes to stderr in logging's basic form, in every order, the feed's
# stop records of a plain exit too, when its logger takes its level as Logger.isEnabledFor judges
# it (logging.disable() and a logger's `disabled` flag included), by the levels the exit hook
# itself reads: a switch that an atexit handler registered after the import sets (it runs before
# the module's hook) counts, however recently the levels were read before. The feed's loggers
# take a level of the set-up's as the session starts, and another library logger DEBUG (the floor
# of what reaches the bridge stays there). The handler makes a client first, which reads the
# levels afresh: what it sets after that no reading before the hook sees.
SWITCHES_AT_EXIT = """
import atexit, logging, sys
import velqor
logging.basicConfig(level=logging.WARNING, filename={log!r})
logging.getLogger("velqor.strelq").setLevel(logging.{level})
logging.getLogger("velqor.dravoq.client").setLevel(logging.DEBUG)
creds, cfg = velqor.Credentials("u@example.com", "pw"), velqor.Config.production()
c = velqor.StreamingClient(creds, cfg)
c.start_streaming(lambda event: None)
{now}
def at_exit():
    velqor.StreamingClient(creds, cfg)
    {at_exit}
atexit.register(at_exit)
print("host: streaming", file=sys.stderr, flush=True)
"""
# The stop's records of one live session (logger, level, how the message begins).
STOP_RECORDS = [("velqor.strelq", "INFO", "shutting down STRELQ client"),
                ("velqor.strelq.io_loop", "DEBUG", "sent STOP, I/O thread exiting"),
                ("velqor.strelq.io_loop", "DEBUG", "strelq-io thread exiting"),
                ("velqor.strelq.io_loop.ping", "DEBUG", "strelq-ping thread exiting")]
TAKES_NONE = 100
LEVEL_NUMBERS = {"DEBUG": 10, "INFO": 20, "WARNING": 30, "ERROR": 40}


def feed_levels(strelq, strelq_itself=None):
    """The lowest level each library logger takes: `strelq` for the feed's, `strelq_itself` for
    the logger velqor.strelq alone where given, DEBUG for velqor.dravoq.client, else WARNING."""
    def level(logger):
        if logger == "velqor.strelq" and strelq_itself is not None:
            return strelq_itself
        if logger == "velqor.strelq" or logger.startswith("velqor.strelq."):
            return strelq
        if logger == "velqor.dravoq.client" or logger.startswith("velqor.dravoq.client."):
            return 10
        return 30
    return level


# (the feed's level as the session starts, what the program does once it streams, what its
# atexit handler does, the level each logger takes then, the stop records that must be on
# stderr): switches of the program's that the levels read before the exit hook miss.
SWITCH_SETUPS = {
    "logging.disable": (
        "DEBUG", "logging.disable(logging.CRITICAL)", "", lambda logger: TAKES_NONE, []),
    "logging.disable in an atexit handler": (
        "DEBUG", "", "logging.disable(logging.CRITICAL)", lambda logger: TAKES_NONE, []),
    "a level raised in an atexit handler": (
        "DEBUG", "", 'logging.getLogger("velqor.strelq").setLevel(logging.WARNING)',
        feed_levels(30), []),
    # A disabled logger's children log as before: the flag is not inherited.
    "a logger disabled in an atexit handler": (
        "DEBUG", "", 'logging.getLogger("velqor.strelq").disabled = True',
        feed_levels(10, TAKES_NONE), STOP_RECORDS[1:]),
}
# Levels set before the exit: every record at or above them is written, none below.
LEVEL_SETUPS = {
    # The feed's loggers take INFO (the root's WARNING, but for the feed's own logger): the
    # stop's INFO record is written, and the I/O loop's DEBUG records are not.
    "levels set as the session starts": ("INFO", "", "", feed_levels(20), STOP_RECORDS[:1]),
    # The session starts at WARNING, so that nothing but the levels' readings tells the bridge
    # that its loggers take DEBUG at the exit.
    "the loggers' own levels": (
        "WARNING", 'logging.getLogger("velqor.strelq").setLevel(logging.DEBUG)', "",
        feed_levels(10), STOP_RECORDS),
    # The session's server reads nothing after the login: the stop waits its grace for it, and
    # the I/O thread's records after it come once the levels the exit hook read are older than
    # the bridge's cache keeps them, so that the bridge passes them on to be judged.
    "the server reads nothing at the stop": ("INFO", "", "", feed_levels(20), STOP_RECORDS[:1]),
}
# The plain exit, and the host's orders where the interpreter's teardown (and its exit hook) comes
# before the TLS library's clean-up.
HOOK_FIRST = ["a plain exit"] + [o for o, (_, _, tls_first) in ORDERS.items() if not tls_first]


def exit_with_setup(order, setup, feed, services, tmp_path):
    """Runs SWITCHES_AT_EXIT with the set-up in the order, and checks the records on its stderr."""
    level, now, at_exit, level_of_logger, required = setup
    log = tmp_path / "program.log"
    program = tmp_path / "program.py"
    program.write_text(SWITCHES_AT_EXIT.format(log=str(log), level=level, now=now,
                                               at_exit=at_exit or "pass"))
    feed.reset()
    reads = setup is not LEVEL_SETUPS["the server reads nothing at the stop"]
    if not reads:
        feed.cmd({"cmd": "login", "modes": [{"mode": "ok", "reading": False}],
                  "default": {"mode": "ok"}})
    stops = len(feed.received(STOP))
    env = {**feed_env(feed), **services.env}
    if order == "a plain exit":
        result = run_python(program.read_text(), env, timeout=60)
    else:
        before, after, _ = ORDERS[order]
        result = run_host([*before, f"run:{program}", *after], env)
    err = result.stderr
    log.unlink(missing_ok=True)
    assert result.returncode == 0 and "host: streaming" in err and "Traceback" not in err, err
    if reads:
        assert feed.wait_frames(STOP, stops + 1, timeout=5), f"a STOP did not arrive: {err}"
    on_stderr = records_in(err)
    assert [r for r in on_stderr if LEVEL_NUMBERS[r[0]] < level_of_logger(r[1])] == [], err
    for logger, record_level, begins in required:
        assert any(r[:2] == (record_level, logger) and r[2].startswith(begins)
                   for r in on_stderr), f"no {record_level} record of {logger} {begins!r}: {err}"


@pytest.mark.parametrize("setup", SWITCH_SETUPS)
@pytest.mark.parametrize("order", HOOK_FIRST)
def test_a_record_from_the_exit_hook_on_follows_the_switches_the_hook_reads(
        order, setup, feed, services, tmp_path):
    exit_with_setup(order, SWITCH_SETUPS[setup], feed, services, tmp_path)


# Each set-up in a plain exit, and where the close comes first, that of levels the last reading
# before the close sees.
@pytest.mark.parametrize("order, setup", [("a plain exit", setup) for setup in LEVEL_SETUPS]
                         + [(TLS_FIRST, "levels set as the session starts")])
def test_a_record_during_the_exit_is_written_at_its_loggers_level_and_above(
        order, setup, feed, services, tmp_path):
    exit_with_setup(order, LEVEL_SETUPS[setup], feed, services, tmp_path)


# A library record that looked for the exit before the exit hook began, and asks for the
# interpreter's lock after it (held there by a hold point until an atexit handler that runs after
# the hook lets it go), is refused the lock: it goes the way of the records made from then on, to
# stderr (here a pipe the handler reads).
RECORD_REFUSED_THE_LOCK = """
import atexit, json, os, select, threading, time
def after_the_hook():
    r, w = os.pipe()
    saved = os.dup(2)
    os.dup2(w, 2)
    went = let_go("record_looked")
    written, until = b"", time.monotonic() + 10
    while not written.endswith(b"\\n") and time.monotonic() < until:
        if select.select([r], [], [], 0.05)[0]:
            written += os.read(r, 4096)
    os.dup2(saved, 2)
    print(json.dumps({"let go": went, "written": written.decode()}), flush=True)
atexit.register(after_the_hook)  # before the import: it runs after the module's exit hook
import logging
import velqor
from conftest import hold_point, let_go, wait_held
logging.getLogger("velqor.dravoq.endpoints").setLevel(logging.DEBUG)
c = velqor.Client(api_key="k")
hold_point("record_looked")
def call():
    try:
        c.market_data.option_list_symbols()
    except velqor.QuorvinError:
        pass
threading.Thread(target=call, daemon=True).start()
assert wait_held("record_looked", 10), "no record came to the lock"
"""


def test_a_record_refused_the_lock_at_the_exit_goes_to_stderr(services):
    services.script("GetOptionListSymbols", [{"hang": True}])
    result = run_python(RECORD_REFUSED_THE_LOCK, services.env, timeout=60)
    assert result.returncode == 0, result.stderr
    said_json = [json.loads(line) for line in result.stdout.splitlines()]
    assert len(said_json) == 1 and said_json[0]["let go"], result.stdout + result.stderr
    assert said_json[0]["written"].startswith(
        "DEBUG:velqor.dravoq.endpoints:gRPC request"), result.stdout + result.stderr
