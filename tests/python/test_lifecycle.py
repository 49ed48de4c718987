"""The module at interpreter exit and after fork()."""

import collections
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import (SANITIZED, WAIT_PROBES, ended_ok, fork_stress, native_helper,
                      probe_until_waiting, python_child, readline_within, run_python,
                      shared_cxx_runtime, shared_tls_library, start_python)
from feed_support import SPY, feed_env, quote_row
from stream_support import table
from testing.flatfile_fake import FlatFileServers


def test_exit_with_debug_logging_and_a_daemon_thread_is_prompt_and_clean():
    result = run_python("""
import logging, threading, time, os
logging.basicConfig(level=1)
import velqor
os.environ['QUORVIN_MARKET_DATA_PORT'] = 'bad'

def keep_logging():
    while True:
        velqor.Config.production()

for _ in range(4):
    threading.Thread(target=keep_logging, daemon=True).start()
time.sleep(0.2)
""", timeout=30)
    assert result.returncode == 0, result.stderr
    assert "ignoring malformed env var" in result.stderr
    assert "Fatal" not in result.stderr and "Traceback" not in result.stderr


def test_exit_handlers_that_run_after_the_modules_own_still_reach_the_library():
    result = run_python("""
import atexit, logging, os
logging.basicConfig(level=1, format='%(name)s %(message)s')

def late_cleanup():
    os.environ['QUORVIN_MARKET_DATA_PORT'] = 'late'
    import velqor
    velqor.Config.production()

atexit.register(late_cleanup)  # registered first, so it runs after the module's hook
import velqor
""", timeout=30)
    assert result.returncode == 0, result.stderr
    # From the exit hook on, the library's records go to stderr in logging's basic form.
    assert "WARNING:velqor.config.env:ignoring malformed env var" in result.stderr
    assert "value=late" in result.stderr


# What a program that joins a thread at its exit starts with: the thread's outcome is its call's
# result, or the name of the exception it raised (and of that exception's cause).
JOINING = """
say = lambda *words: print(*words, flush=True)
outcome = []
def attempt(call):
    try:
        return call()
    except Exception as e:
        cause = e.__cause__
        return type(e).__name__ + (f" from {type(cause).__name__}" if cause else "")
"""


# An atexit callback registered before the import runs after the module's exit hook, and joins a
# thread of the program's that comes back from a call there: a thread inside a call with a
# deadline when the exit began, or one the callback starts itself. The thread is the program's,
# not the library's to park: it takes the interpreter's lock back, returns with its call's outcome
# and ends, and the join returns.
JOINED_IN_AN_EXIT_CALLBACK = {
    "a daemon thread inside a call with a deadline": ("""
calling = threading.Event()
def pull():
    calling.set()
    outcome.append(attempt(lambda: md.stock_history_eod("AAPL", "20240102", "20240102",
                                                        timeout_ms=2000)))
t = threading.Thread(target=pull, daemon=True)
def late():
    t.join()
    say("joined", outcome)
atexit.register(late)  # before the import: it runs after the module's exit hook
import velqor
md = velqor.Client(email="user@example.com", password="pw").market_data
t.start()
calling.wait()
""", "joined ['DeadlineExceededError']"),
    "a thread the callback starts": ("""
def late():
    t = threading.Thread(target=lambda: outcome.append(
        attempt(lambda: list(md.stock_list_symbols()))))
    t.start()
    t.join()
    say("joined", outcome)
atexit.register(late)  # before the import: it runs after the module's exit hook
import velqor
md = velqor.Client(email="user@example.com", password="pw").market_data
""", "joined [['AAPL']]"),
}


@pytest.mark.parametrize("case", JOINED_IN_AN_EXIT_CALLBACK)
def test_an_exit_callback_joins_a_thread_of_the_program_back_from_a_call(case, services):
    services.script("GetStockHistoryEod", [{"hang": True}])
    services.script_rows("GetStockListSymbols", "symbol", ["AAPL"])
    code, joined = JOINED_IN_AN_EXIT_CALLBACK[case]
    try:
        result = run_python("import atexit, sys, threading\n" + JOINING + code, services.env,
                            timeout=60)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the join at the exit never returned: {e.stderr!r}")
    assert result.returncode == 0, result.stderr
    assert result.stdout == joined + "\n", result.stderr
    assert "Fatal" not in result.stderr and "Traceback" not in result.stderr, result.stderr


# The same joins where the thread awaits: an awaitable of a thread of the program's, awaited on
# its own event loop at any point of the exit, resolves with its call's outcome, its loop's own
# thread running the delivery (and a stream's handler) with the lock it holds as it runs. The
# call begun before the exit is held by its server until the module's exit hook has run.
AWAITED_IN_AN_EXIT_CALLBACK = {
    "a daemon thread awaiting a call begun before the exit": ("""
calling = threading.Event()
async def pull():
    awaited = md.stock_list_symbols_async()
    calling.set()
    return list(await awaited)
t = threading.Thread(target=lambda: outcome.append(attempt(lambda: asyncio.run(pull()))),
                     daemon=True)
atexit.register(joins(t))
import velqor
md = velqor.Client(email="user@example.com", password="pw").market_data
t.start()
calling.wait()
""", "joined [['AAPL']]"),
    "a thread the callback starts, awaiting a call": ("""
async def pull():
    return list(await md.stock_list_symbols_async())
atexit.register(starts_and_joins(lambda: asyncio.run(pull())))
import velqor
md = velqor.Client(email="user@example.com", password="pw").market_data
""", "joined [['AAPL']]"),
    "a thread the callback starts, streaming to a handler": ("""
async def pull():
    seen = []
    builder = md.stock_history_trade_builder("AAPL").start_date("20240102")
    await builder.end_date("20240102").stream_async(lambda chunk: seen.append(len(chunk)))
    return seen
atexit.register(starts_and_joins(lambda: asyncio.run(pull())))
import velqor
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"  # one request, its three chunks in order
md = velqor.Client(email="user@example.com", password="pw", config=cfg).market_data
""", "joined [[1, 1, 1]]"),
    "a thread the callback starts, writing a Parquet file as the chunks arrive": ("""
import os, tempfile
async def pull():
    builder = md.stock_history_trade_builder("AAPL").start_date("20240102").end_date("20240102")
    with tempfile.TemporaryDirectory() as d:
        import pyarrow.parquet
        path = await builder.to_parquet_async(os.path.join(d, "trades.parquet"))
        return pyarrow.parquet.read_metadata(path).num_rows
atexit.register(starts_and_joins(lambda: asyncio.run(pull())))
import velqor
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
md = velqor.Client(email="user@example.com", password="pw", config=cfg).market_data
""", "joined [3]"),
    "a thread the callback starts, connecting and closing an AsyncClient": ("""
async def pull():
    creds = velqor.Credentials("user@example.com", "pw")
    async with await velqor.AsyncClient.connect(creds, velqor.Config.production()) as client:
        return list(await client.stock_list_symbols_async())
atexit.register(starts_and_joins(lambda: asyncio.run(pull())))
import velqor
""", "joined [['AAPL']]"),
    "a thread the callback starts, awaiting a flat-file download": ("""
async def pull():
    return await c.flat_files.stock_eod_async("20240102")
atexit.register(starts_and_joins(lambda: asyncio.run(pull())))
import velqor
cfg = velqor.Config.production()
cfg.flatfiles_max_attempts = 1
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
""", "joined ['NetworkError']"),
    # A loop that cannot watch a descriptor: the awaitable raises the reason, made at once or
    # begun before the exit.
    "a thread the callback starts, awaiting on a loop that watches no descriptor": ("""
async def pull():
    return list(await md.stock_list_symbols_async())
atexit.register(starts_and_joins(lambda: on_a_loop_that_watches_no_descriptor(pull)))
import velqor
md = velqor.Client(email="user@example.com", password="pw").market_data
""", "joined ['RuntimeError from NotImplementedError']"),
    "a daemon thread awaiting a call begun before the exit on a loop that watches no descriptor": (
        """
calling = threading.Event()
async def pull():
    awaited = md.stock_list_symbols_async()
    calling.set()
    return list(await awaited)
t = threading.Thread(
    target=lambda: outcome.append(attempt(lambda: on_a_loop_that_watches_no_descriptor(pull))),
    daemon=True)
atexit.register(joins(t))
import velqor
md = velqor.Client(email="user@example.com", password="pw").market_data
t.start()
calling.wait()
""", "joined ['RuntimeError from NotImplementedError']"),
}


@pytest.mark.parametrize("case", AWAITED_IN_AN_EXIT_CALLBACK)
def test_an_exit_callback_joins_a_thread_of_the_program_that_awaits_a_call(
        case, services, cut_flat_files):
    services.script("GetStockListSymbols", [{"hold": "exit"},
                                            {"table": {"headers": ["symbol"], "rows": [["AAPL"]]}}])
    services.script("GetStockHistoryTrade", [{"table": table("stock_history_trade", 3),
                                              "chunk_rows": 1}])
    code, joined = AWAITED_IN_AN_EXIT_CALLBACK[case]
    program = "import asyncio, atexit, sys, threading\n" + JOINING + """
class NoDescriptors(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError("this loop watches no descriptor")
def on_a_loop_that_watches_no_descriptor(main):
    # Closed as a program closes its loop: one left unclosed is collected at the interpreter's end
    # with its self-pipe's sockets, in no set order, and its own close then fails on a socket
    # finalized first.
    loop = NoDescriptors()
    try:
        return loop.run_until_complete(main())
    finally:
        loop.close()
def joins(t):
    def late():
        say("the exit hook ran")
        t.join()
        say("joined", outcome)
    return late
def starts_and_joins(call):
    t = threading.Thread(target=lambda: outcome.append(attempt(call)))
    def late():
        say("the exit hook ran")
        t.start()
        t.join()
        say("joined", outcome)
    return late
""" + code
    with python_child(program, {**services.env, **cut_flat_files.env}, stdout=subprocess.PIPE,
                      stderr=subprocess.PIPE) as proc:
        assert readline_within(proc) == "the exit hook ran\n"
        services.let_go("exit")
        # Read through the same buffer as the first line: the join may have returned already,
        # its line read with that one. A child still joining after the bound is killed.
        joined_line = readline_within(proc, timeout=60)
        out, err = proc.communicate()
    assert proc.returncode != -signal.SIGKILL, "the join at the exit never returned\n" + err
    assert proc.returncode == 0, err
    assert joined_line + out == joined + "\n", err
    assert "Fatal" not in err and "Traceback" not in err, err


# A thread of the program's that streams chunks to a handler or writes them to a Parquet file
# during the exit runs its own handler, progress callable and signal checks as it takes the lock
# back after a call: the call gives all its rows, or raises, and never returns short. The server
# sends two chunks of one row, then holds the rest until the module's exit hook has run. Each
# case gives the thread's outcome, and the lines the program says on the way, each of which lets
# a hold of the server go.
STREAMING_DURING_THE_EXIT = {
    "stream(handler)": ("""
def call():
    return [trades().stream(handler), sum(seen)]
""", [2, "exit", 6], [], "[[None, 8]]"),
    "to_parquet(path)": ("""
import pyarrow.parquet, shutil
def call():
    # Not a TemporaryDirectory: its own exit handler, registered after the program's, would
    # remove it as the exit begins.
    d = tempfile.mkdtemp()
    try:
        target = os.path.join(d, "trades.parquet")
        try:
            path = trades().to_parquet(target, progress=lambda p: p.rows and begun.set())
            return [pyarrow.parquet.read_metadata(path).num_rows, os.listdir(d)]
        except Exception as e:
            return [type(e).__name__, os.listdir(d)]  # a failed write leaves nothing
    finally:
        shutil.rmtree(d)
""", [2, "exit", 6], [], "[[8, ['trades.parquet']]]"),
    # The server stalls after the chunks: the call's deadline ends it, as on any other thread.
    "stream(handler) from a server that stalls": ("""
def call():
    try:
        trades().timeout_ms(6000).stream(handler)
        return ["returned", sum(seen)]
    except velqor.DeadlineExceededError:
        return ["DeadlineExceededError", sum(seen)]
""", [2, "exit", 6, "stall"], [], "[['DeadlineExceededError', 8]]"),
    # Its progress reports come during the exit too (the server holds the last chunks until one
    # has come), and up to 3.13 its wait checks for signals between every two chunks ("rising").
    # From 3.14 on, where the interpreter parks a thread that asks for its lock as it finalizes,
    # only the exiting thread looks for signals once the exit hook has run ("still").
    "stream(handler, progress=...)": ("""
from native_support import native_module
def call():
    hooks = native_module("velqor_test_hooks")  # it imports velqor: not before the atexit call
    checks, reports = [], []
    def checking(chunk):
        handler(chunk)
        if exiting.is_set():
            checks.append(hooks.signal_checks())
    def report(p):
        if exiting.is_set() and not p.finished:
            if not reports:
                say("reported during the exit")
            reports.append(p.rows)
    trades().stream(checking, progress=report)
    looked = ("rising" if len(checks) >= 2 and checks == sorted(set(checks)) else
              "still" if len(checks) >= 2 and len(set(checks)) == 1 else checks)
    return [sum(seen), len(reports) > 0, looked]
""", [2, "exit", 3, "reported", 3], ["reported during the exit"],
        "[[8, True, 'still']]" if sys.version_info >= (3, 14) else "[[8, True, 'rising']]"),
    # An awaitable's handler on a loop of the program's: once the exit began no library thread
    # takes the lock for it, and each chunk runs on the loop's own thread instead.
    "stream_async(handler) on the thread's loop": ("""
import asyncio
from native_support import native_module
def call():
    hooks = native_module("velqor_test_hooks")  # it imports velqor: not before the atexit call
    on_library_thread = []  # for each chunk handled during the exit
    def noting(chunk):
        handler(chunk)
        if exiting.is_set():
            on_library_thread.append(hooks.on_library_thread())
    async def main():
        await trades().stream_async(noting)
    asyncio.run(main())
    # Every chunk handled during the exit (six at least), none of them on a library thread.
    return [sum(seen), len(on_library_thread) >= 6, sum(on_library_thread)]
""", [2, "exit", 6], [], "[[8, True, 0]]"),
}

# Who streams: a daemon thread inside the call as the exit begins (it has had a chunk, or a
# report of one), or a thread the exit callback starts.
STREAMING_THREADS = {
    "a daemon thread inside the call": """
t = threading.Thread(target=lambda: outcome.append(attempt(call)), daemon=True)
atexit.register(joins(t, start=False))  # before the import: it runs after the module's exit hook
import velqor
md = client()
t.start()
begun.wait()
""",
    "a thread the exit callback starts": """
t = threading.Thread(target=lambda: outcome.append(attempt(call)))
atexit.register(joins(t, start=True))
import velqor
md = client()
""",
}


@pytest.mark.parametrize("who", STREAMING_THREADS)
@pytest.mark.parametrize("case", STREAMING_DURING_THE_EXIT)
def test_a_thread_of_the_program_streaming_during_the_exit_gets_every_row_or_raises(
        case, who, services):
    code, steps, said, joined = STREAMING_DURING_THE_EXIT[case]
    # A number is that many rows, a row a chunk; "stall" sends nothing more until the client
    # goes; any other name holds until the test lets it go.
    holds = [s for s in steps if isinstance(s, str) and s != "stall"]
    services.script("GetStockHistoryTrade", [
        {"table": table("stock_history_trade", s), "chunk_rows": 1} if isinstance(s, int)
        else {"hang": True} if s == "stall" else {"hold": s} for s in steps])
    program = "import atexit, os, sys, tempfile, threading\n" + JOINING + """
begun, exiting = threading.Event(), threading.Event()
def joins(t, start):
    def late():
        exiting.set()
        say("the exit hook ran")
        if start:
            t.start()
        t.join()
        say("joined", outcome)
    return late
def client():
    cfg = velqor.Config.production()
    cfg.bulk_fetch = "off"  # one request, its chunks in order
    return velqor.Client(email="user@example.com", password="pw", config=cfg).market_data
def trades():
    return md.stock_history_trade_builder("AAPL").start_date("20240102").end_date("20240102")
seen = []  # the rows of each chunk the handler was given
def handler(chunk):
    seen.append(len(chunk))
    begun.set()
""" + code + STREAMING_THREADS[who]
    with python_child(program, services.env, stdout=subprocess.PIPE,
                      stderr=subprocess.PIPE) as proc:
        for line, hold in zip(["the exit hook ran", *said], holds, strict=True):
            assert readline_within(proc) == line + "\n"
            services.let_go(hold)
        joined_line = readline_within(proc, timeout=60)
        out, err = proc.communicate()
    assert proc.returncode != -signal.SIGKILL, "the join at the exit never returned\n" + err
    assert proc.returncode == 0, err
    assert joined_line + out == f"joined {joined}\n", err
    assert "Fatal" not in err and "Traceback" not in err, err


def test_an_exit_that_lingers_after_the_librarys_exit_handlers_meets_no_feed_thread(feed):
    # A C exit handler registered before the import runs after the library's own and lingers
    # there (it reads stdin until the test closes it), as the exit of a program with more to do
    # does: a feed thread of the live session still ending by then would log, at the debug level
    # the program enabled, into what those handlers had destroyed.
    code = """
import ctypes, logging
libc = ctypes.CDLL(None)
libc.__cxa_atexit(ctypes.cast(libc.getchar, ctypes.c_void_p), None, None)
logging.basicConfig(level=logging.DEBUG, format="%(name)s %(message)s")
import velqor
c = velqor.StreamingClient(velqor.Credentials("u@example.com", "pw"), velqor.Config.production())
c.start_streaming(lambda event: None)
print("streaming", flush=True)
"""
    stops = len(feed.received(32))
    proc = start_python(code, feed_env(feed), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE)
    try:
        assert readline_within(proc) == "streaming\n"
        time.sleep(1.5)  # the exit stops the session, then lingers in the handler
        out, err = proc.communicate(timeout=30)  # closes stdin: the handler returns
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 0, err
    assert "AddressSanitizer" not in err and "Fatal" not in err, err
    assert feed.wait_frames(32, stops + 1, timeout=5), "the exit did not stop the session"


# What each case runs before its exit, and the thread it holds, by the name it gives itself, which
# every library thread gives itself before its first use of the TLS library: the release of a
# client that a module global still held when the interpreter's teardown freed it, the log-level
# refresher (these two end only once the interpreter's exit has begun), and a flat-file pull's I/O
# thread inside asio's TLS engine (a runtime thread, any of them), which the fake cuts after the
# login. The pull's program arms the shim before the pull and
# waits until the thread is held inside its call, where it stays to the exit.
THREADS_AT_EXIT = {
    "streaming client": ("""
c = velqor.StreamingClient(velqor.Credentials("u@example.com", "pw"), velqor.Config.production())
c.start_streaming(lambda event: None)
c.stop_streaming()
""", "velqor-client-d"),
    "client": ("c = velqor.Client(api_key='k')\n", "velqor-client-d"),
    "log-level refresher": ("velqor.Config.production()\n", "velqor-levels"),
    "flat-file pull": ("""
import threading
cfg = velqor.Config.production()
cfg.flatfiles_max_attempts = 1
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
shim.velqor_tls_exit_shim_arm()
threading.Thread(target=c.flat_files.option_eod, args=("20240102",), daemon=True).start()
shim.velqor_tls_exit_shim_wait_inside()
""", "velqor-rt-*"),
}

# Releases the thread held at its name from an exit handler that runs before the module's (the
# program registers it after the import), to be held inside its next call into the TLS library.
RELEASE_BEFORE_THE_MODULES_HANDLERS = """
ctypes.CDLL(None).__cxa_atexit(ctypes.cast(shim.velqor_tls_exit_shim_release, ctypes.c_void_p),
                               None, None)
"""


@pytest.fixture(scope="module")
def cut_flat_files(tmp_path_factory):
    """A flat-file server that closes each connection after the client's login frames."""
    with FlatFileServers(str(tmp_path_factory.mktemp("ff_certs")), listeners=1) as s:
        s.command(cmd="script", listener=0, connections=[],
                  default={"login": {"frames": [], "then": "close"}})
        yield s


# A program that set the TLS library up before the import has that library's own clean-up among
# its exit handlers; with the module imported first there is none. The shim holds the thread
# until the exit, and each case passes only on its meeting with the exit (tls_exit_shim.cpp):
# - held where it names itself and let go at the exit's last point (the clean-up's start, or the
#   exit handlers' end without one): the thread parks at the fence at its next step;
# - let go by an exit handler that runs before the module's, and held inside its next call into
#   the TLS library: the fence's close at the exit waits for that call;
# - held inside one of asio's TLS engine's calls around a record (read from or written to the
#   pair of buffers, the error queue): the fence's close waits for that call. A call outside the
#   fence, or asio's unload of the TLS library's configuration as its last user goes, meets the
#   thread inside it instead ("late").
EXIT_CASES = [
    # first import, what ends, where its thread is held (None: where it names itself), meeting
    ("ssl", "streaming client", None, "parks velqor-client-d"),
    ("asyncio", "streaming client", None, "parks velqor-client-d"),
    ("ssl", "client", None, "parks velqor-client-d"),
    ("ssl", "log-level refresher", None, "parks velqor-levels"),
    ("velqor", "streaming client", None, "parks velqor-client-d"),
    ("ssl", "streaming client", "next call",
     "close waits for velqor-client-d in ERR_clear_error"),
    ("ssl", "log-level refresher", "next call",
     "close waits for velqor-levels in ERR_clear_error"),
    ("ssl", "flat-file pull", "BIO_read", r"close waits for velqor-rt-\d+ in BIO_read"),
    ("ssl", "flat-file pull", "BIO_write", r"close waits for velqor-rt-\d+ in BIO_write"),
    ("ssl", "flat-file pull", "BIO_ctrl_pending",
     r"close waits for velqor-rt-\d+ in BIO_ctrl_pending"),
    ("ssl", "flat-file pull", "BIO_ctrl", r"close waits for velqor-rt-\d+ in BIO_ctrl"),
    ("ssl", "flat-file pull", "ERR_clear_error",
     r"close waits for velqor-rt-\d+ in ERR_clear_error"),
]


@shared_tls_library
@pytest.mark.parametrize("first, ending, hold, meeting", EXIT_CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[2] or 'at its name'}" for c in EXIT_CASES])
def test_no_library_thread_meets_the_tls_librarys_exit_clean_up(first, ending, hold, meeting,
                                                                 request, services, feed):
    code, name = THREADS_AT_EXIT[ending]
    shim = native_helper("libvelqor_tls_exit_shim.so")
    env = {**services.env, **feed_env(feed), "VELQOR_TLS_EXIT_HOLD": name,
           "LD_PRELOAD": ":".join(filter(None, [os.environ.get("LD_PRELOAD"), shim]))}
    if ending == "flat-file pull":
        env.update(request.getfixturevalue("cut_flat_files").env)
        env["VELQOR_TLS_EXIT_HOLD_IN"] = hold
        # The pull's file, which its thread held to the end never removes, is made there.
        env["TMPDIR"] = str(request.getfixturevalue("tmp_path"))
    program = f"import {first}\nimport velqor\nimport ssl\nimport ctypes\n"
    program += f"shim = ctypes.CDLL({shim!r})\n" + code
    if hold == "next call":
        program += RELEASE_BEFORE_THE_MODULES_HANDLERS
    result = run_python(program, env, timeout=60)
    err = result.stderr
    assert result.returncode == 0, err
    assert re.search(f"^tls-exit-shim: {meeting}$", err, re.MULTILINE), err
    assert "tls-exit-shim: late" not in err and "tls-exit-shim: misses" not in err, err
    assert "AddressSanitizer" not in err and "Fatal" not in err, err
    if first == "velqor":
        assert "tls-exit-shim: clean-up registered" not in err, err
    else:
        assert "tls-exit-shim: clean-up ended" in err, err


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() here")
def test_the_module_keeps_working_in_a_forked_child():
    # The records go to a list: a stream handler's buffered writer keeps a lock that a fork
    # while the other thread writes leaves held in the child (CPython's, not ours), so the
    # child would hang whenever stderr is buffered, as it is unless PYTHONUNBUFFERED is set.
    result = run_python("""
import logging, os, threading, velqor
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
logging.basicConfig(level=1, handlers=[Keep()])
os.environ['QUORVIN_MARKET_DATA_PORT'] = 'bad'
stop = False
def busy():
    while not stop:
        velqor.Config.production()
t = threading.Thread(target=busy)
t.start()
for _ in range(20):
    pid = os.fork()
    if pid == 0:
        cfg = velqor.Config.production()
        os._exit(0 if cfg.market_data_port == 443 else 3)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
stop = True
t.join()
""", timeout=60)
    assert result.returncode == 0, result.stderr


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() here")
def test_forked_children_of_a_busy_feed_under_debug_logging_start_their_own(feed):
    # The feed's threads log every reply while the main thread forks: no child may inherit a
    # library lock held by one of them (each child starts and stops a session of its own).
    result = run_python(f"""
import logging, os, signal, sys, threading, time
sys.path.insert(0, {os.path.dirname(__file__)!r})
import velqor
from feed_support import feed_config
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
logging.basicConfig(level=1, handlers=[Keep()])
class Feed:
    def hosts(self):
        return {feed.hosts()!r}
    certs = __import__("pathlib").Path({str(feed.certs)!r})
def client():
    return velqor.StreamingClient(velqor.Credentials("u@example.com", "pw"),
                                  feed_config(velqor, Feed()))
parent = client()
parent.start_streaming(lambda event: None)
spy = velqor.Contract.stock("SPY").quote()
stop = False
def churn():
    while not stop:
        parent.subscribe(spy)
        parent.unsubscribe(spy)
t = threading.Thread(target=churn)
t.start()
hung = 0
for _ in range(40):
    pid = os.fork()
    if pid == 0:
        child = client()
        child.start_streaming(lambda event: None)
        child.stop_streaming()
        os._exit(0)
    deadline = time.monotonic() + 10
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    if done[0] == 0:
        hung += 1
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    else:
        assert os.waitstatus_to_exitcode(done[1]) == 0, done
stop = True
t.join()
parent.stop_streaming()
print("hung", hung)
""", timeout=240)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "hung 0"


# --- exit while library-driven Python code is in flight ------------------------------------------

EXIT_PRELUDE = """
import os, queue, signal, sys, threading, time, velqor
def say(*words):
    print(*words, flush=True)
def feed_client():
    cfg = velqor.Config.production()
    cfg.wait_mode = "park"
    return velqor.StreamingClient(velqor.Credentials("user@example.com", "pw"), cfg)
def historical():
    return velqor.Client(email="user@example.com", password="pw").market_data
def wait_until(predicate):
    while not predicate():
        time.sleep(0.01)
def before_exit():
    pass
"""


class ExitingChild:
    """A child that says READY once its library-driven code is in place, waits for a line on
    stdin (the test's events have been sent) and for its before_exit(), says EXITING and falls
    off the end."""

    def __init__(self, code, env):
        script = WAIT_PROBES + EXIT_PRELUDE + code + \
            "\nsay('READY')\nsys.stdin.readline()\nbefore_exit()\n" \
            "time.sleep(0.3)\nsay('EXITING', time.time())\n"
        self.proc = start_python(script, env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)

    def line(self, word, timeout=30):
        line = readline_within(self.proc, timeout)
        if not line.startswith(word):
            self.proc.kill()
            raise AssertionError(line + self.proc.stderr.read())
        return line.split()[1:]

    def go(self):
        self.release()
        return self.exiting()

    def release(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def exiting(self):
        return float(self.line("EXITING")[0])

    def exit_seconds(self, exiting, timeout=20):
        """Seconds from EXITING to the end of the process, which must end cleanly in time."""
        try:
            _, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.communicate()
            pytest.fail(f"the interpreter did not exit within {timeout} s")
        assert self.proc.returncode == 0, err
        assert "Fatal" not in err, err
        return time.time() - exiting, err


TEN_QUOTES = [quote_row(ms=34_200_000 + i) for i in range(10)]

EXIT_CASES = {
    # A feed callback inside a blocking call that never ends (the service stalls).
    "callback in a blocking call": ("""
md = historical()
inside = threading.Event()
def callback(event):
    if not inside.is_set():
        inside.set()
        md.stock_history_eod("AAPL", "20240102", "20240102")
client = feed_client()
client.start_streaming(callback)
inside.wait(10)
""", [], 7.5),
    # A feed callback blocked for good: a bounded queue nobody reads.
    "callback blocked on a full queue": ("""
q = queue.Queue(1)
client = feed_client()
client.start_streaming(q.put)
""", TEN_QUOTES, 7.5),
    # A callback sleeping 1 s per event, ten quotes queued behind the one in flight: that one
    # ends, the others are never delivered.
    "slow callback with events queued": ("""
ran = []
def callback(event):
    ran.append(event.kind)
    time.sleep(1)
client = feed_client()
client.start_streaming(callback)
client.subscribe(velqor.Contract.stock("SPY").quote())
wait_until(lambda: ran)
def before_exit():
    wait_until(lambda: "quote" in ran)
""", TEN_QUOTES, 2.5),
    # A daemon thread's chunk handler blocked for good: the exit waits for it within its bound.
    "daemon thread's stream handler blocked": ("""
q = queue.Queue(1)
trades = historical().stock_history_trade_builder("AAPL").start_date("20240102").end_date(
    "20240102")
threading.Thread(target=trades.stream, args=(q.put,), daemon=True).start()
wait_until(q.full)
""", [], 7.5),
}


@pytest.mark.parametrize("case", EXIT_CASES)
def test_exit_is_bounded_while_library_driven_code_runs(case, services, feed):
    code, rows, bound = EXIT_CASES[case]
    services.script("GetStockHistoryEod", [{"hang": True}])
    services.script("GetStockHistoryTrade",
                    [{"table": table("stock_history_trade", 5), "chunk_rows": 1}])
    child = ExitingChild(code, {**services.env, **feed_env(feed)})
    child.line("READY")
    if rows:
        feed.ticks([SPY], rows)
    seconds, _ = child.exit_seconds(child.go())
    assert seconds < bound


# A library thread that comes back from a blocking call while the exit waits is parked for good:
# it takes what it counted for the exit's wait out of it as it stops, or the exit would wait out its
# whole bound for a thread that will never run again. Here a feed callback's blocking call (held by
# the service) ends inside the exit's wait, which another feed's callback holds meanwhile; a signal
# handler of the program's (one runs with no Python frame only inside that wait) tells the test
# when to let the call go, waits until the callback's thread has parked, lets the other callback
# return and reads what the wait still counts.
STOPPED_IN_THE_EXITS_WAIT = """
import ctypes, signal, threading, time, velqor
from native_support import native_module
hooks = native_module("velqor_test_hooks")
watch = ctypes.CDLL(None)  # the unwind watch, preloaded
say = lambda *words: print(*words, flush=True)
def feed():
    return velqor.StreamingClient(velqor.Credentials("user@example.com", "pw"),
                                  velqor.Config.production())
def until(done):
    deadline = time.monotonic() + 30
    while not done() and time.monotonic() < deadline:
        time.sleep(0.01)
md = velqor.Client(email="user@example.com", password="pw").market_data
inside, tid = threading.Event(), []
def callback(event):
    if not inside.is_set():
        tid.append(threading.get_native_id())
        watch.velqor_unwind_watch_thread(tid[0])
        inside.set()
        md.stock_history_eod("AAPL", "20240102", "20240102")  # held until the test lets it go
holding, release = threading.Event(), threading.Event()
def hold(event):  # counted for the exit's wait while it runs
    if not holding.is_set():
        holding.set()
        release.wait(60)
calling, holder = feed(), feed()
calling.start_streaming(callback)
holder.start_streaming(hold)
assert inside.wait(10) and holding.wait(10)
in_the_exit = []
def probe(signum, frame):
    if frame is not None or in_the_exit:  # not yet in the exit's wait, or already done
        return
    in_the_exit.append(True)
    signal.setitimer(signal.ITIMER_REAL, 0)
    say("WAITING")
    until(lambda: watch.velqor_unwind_watch_parked(tid[0]))
    parked = watch.velqor_unwind_watch_parked(tid[0])
    release.set()
    until(lambda: hooks.exit_wait_count() == 0)
    say("PARKED" if parked else "NOT_PARKED", hooks.exit_wait_count())
signal.signal(signal.SIGALRM, probe)
signal.setitimer(signal.ITIMER_REAL, 0.01, 0.01)
"""


def test_a_library_thread_stopped_in_the_exits_wait_takes_its_count_out_of_it(services, feed):
    services.script("GetStockHistoryEod", [{"hold": "eod"}, {"status": 13, "message": "late"}])
    env = {**services.env, **feed_env(feed),
           "LD_PRELOAD": ":".join(filter(None, [os.environ.get("LD_PRELOAD"),
                                                native_helper("libvelqor_unwind_watch_shim.so")]))}
    with python_child(STOPPED_IN_THE_EXITS_WAIT, env, stdout=subprocess.PIPE,
                      stderr=subprocess.PIPE) as child:
        assert readline_within(child).split() == ["WAITING"]
        services.let_go("eod")  # the callback's call ends while the exit waits
        # Parked, and counted no more once the other callback returned: the wait waits for
        # nothing.
        assert readline_within(child, 60).split() == ["PARKED", "0"]
        _, err = ended_ok(child)
    assert "Fatal" not in err and "a forced unwind ran" not in err, err


# For the Ctrl-C tests: a signal handler runs with no Python frame only inside the library's exit
# hook, a C function that atexit calls and that checks for signals while it waits.
IN_THE_EXIT_HOOK = "answer_probes(lambda frame: frame is None)\n"


def test_ctrl_c_ends_the_exits_wait_for_a_blocked_callback(services, feed):
    child = ExitingChild(IN_THE_EXIT_HOOK + """
q = queue.Queue(1)
client = feed_client()
client.start_streaming(q.put)
""", {**services.env, **feed_env(feed)})
    child.line("READY")
    feed.ticks([SPY], TEN_QUOTES)
    exiting = child.go()
    assert probe_until_waiting(child.proc)
    child.proc.send_signal(signal.SIGINT)
    seconds, err = child.exit_seconds(exiting)
    assert seconds < 1.5
    assert "KeyboardInterrupt" in err


# --- the bound runs out while library-driven Python code still runs --------------------------------
# Once the interpreter finalises it ends every other thread that asks for its lock by unwinding it;
# code in flight in Python (a sleep releases and retakes the lock every 10 ms) meets that at once.
# Whether the unwind or the thread's own step comes first is a race, so each case runs a few
# children side by side.

BUSY = """
started = threading.Event()
def busy(*args):
    started.set()
    while True:
        time.sleep(0.01)
class Lingers:
    \"\"\"What a callback or handler returns: the library's release of it runs a __del__ that
    never ends.\"\"\"
    def __del__(self):
        busy()
"""

BUSY_AT_EXIT = {
    "feed callback": """
client = feed_client()
client.start_streaming(busy)
started.wait(10)
""",
    "feed callback after its with block closed": """
client = feed_client()
client.__enter__()
client.start_streaming(busy)
started.wait(10)
def before_exit():
    client.__exit__(None, None, None)  # warns after its own bound, the callback still busy
""",
    "daemon thread's stream handler": """
trades = historical().stock_history_trade_builder("AAPL").start_date("20240102").end_date(
    "20240102")
threading.Thread(target=trades.stream, args=(busy,), daemon=True).start()
started.wait(10)
""",
    "__del__ of what a feed callback returned": """
client = feed_client()
client.start_streaming(lambda event: Lingers())
started.wait(10)
""",
    "__del__ of what a stream_async handler returned": """
import asyncio
trades = historical().stock_history_trade_builder("AAPL").start_date("20240102").end_date(
    "20240102")
async def pull():
    await trades.stream_async(lambda chunk: Lingers())
threading.Thread(target=asyncio.run, args=(pull(),), daemon=True).start()
started.wait(10)
""",
}


def run_children(code, env, runs=3):
    children = [ExitingChild(BUSY + code, env) for _ in range(runs)]
    for child in children:
        child.line("READY")
    for child in children:
        child.release()
    return children, [child.exiting() for child in children]


@pytest.mark.parametrize("case", BUSY_AT_EXIT)
def test_exit_after_the_bound_with_python_code_still_running_never_aborts(case, services, feed):
    services.script("GetStockHistoryTrade",
                    [{"table": table("stock_history_trade", 5), "chunk_rows": 1}])
    children, exiting = run_children(BUSY_AT_EXIT[case], {**services.env, **feed_env(feed)})
    for child, at in zip(children, exiting):
        seconds, err = child.exit_seconds(at)
        assert "FATAL" not in err and "terminate called" not in err, err
        assert seconds < 7.5


def test_ctrl_c_in_the_exits_wait_with_a_busy_callback_keeps_the_programs_status(services, feed):
    children, exiting = run_children(IN_THE_EXIT_HOOK + """
client = feed_client()
client.start_streaming(busy)
started.wait(10)
""", {**services.env, **feed_env(feed)})
    for child in children:
        assert probe_until_waiting(child.proc)
        child.proc.send_signal(signal.SIGINT)
    for child, at in zip(children, exiting):
        seconds, err = child.exit_seconds(at)  # status 0: the program's own
        assert "KeyboardInterrupt" in err and "FATAL" not in err, err
        assert seconds < 1.5


# --- the unwind of a thread the interpreter ends inside Python code the library called -------------
# Python code of the program that the library runs (a handler, a progress callable, a callback, a
# writer) still running as the interpreter finalises: the interpreter ends its thread, at its next
# take of the lock (a sleep's, every 10 ms), by an unwind that no step of the library may run in,
# wherever the library's frames sit under that code. The unwind watch reports any such step (a
# cleanup or a handler of the module), tells whether the thread was unwound and then ended (a
# thread of the program's) or parked (a library thread), and holds the exit until it is, so that
# every run meets the unwind rather than only those whose thread wakes before the process ends.

BUSY_IN_THE_LIBRARY = """
import asyncio, atexit, ctypes, os, sys, threading, time
say = lambda *words: print(*words, flush=True)
watch = ctypes.CDLL(None)  # the unwind watch, preloaded
OUT, RECORDED = sys.argv[1], sys.argv[2]  # a directory of the test's, a recording
started = threading.Event()
def busy(*args):
    if not started.is_set():
        from native_support import native_module
        library = native_module("velqor_test_hooks").on_library_thread()
        watch.velqor_unwind_watch_thread(threading.get_native_id())
        say("busy", threading.get_native_id(), "library" if library else "program")
        started.set()
    while True:
        time.sleep(0.01)
def client():
    cfg = velqor.Config.production()
    cfg.bulk_fetch = "off"  # one request, its chunks in order
    return velqor.Client(email="user@example.com", password="pw", config=cfg)
def trades():
    return md.stock_history_trade_builder("AAPL").start_date("20240102").end_date("20240102")
def prepare():
    global md, ff
    # The watch sees the module's steps: a C++ exception thrown through a cleanup, and caught.
    from native_support import native_module
    before = watch.velqor_unwind_watch_steps()
    assert native_module("velqor_test_hooks").unwind_through_a_cleanup()
    say("the watch saw", watch.velqor_unwind_watch_steps() - before, "steps")
    c = client()
    md, ff = c.market_data, c
    set_up()
def set_up():
    pass
"""

# Where the library runs the busy code: `run()` makes the call (or the loop), on the busy thread;
# `set_up()`, if any, runs before, on the main thread.
BUSY_ENTRY_POINTS = {
    "a stream handler": """
def run():
    trades().stream(busy)
""",
    "a stream's progress callable": """
def run():
    trades().stream(lambda chunk: None, progress=busy)
""",
    "a Parquet write's progress callable": """
def run():
    trades().to_parquet(os.path.join(OUT, "trades.parquet"), progress=busy)
""",
    # The writer the library asks pyarrow.parquet for, replaced by one of the program's.
    "a Parquet write's writer": """
def set_up():
    import pyarrow.parquet
    class Writer(pyarrow.parquet.ParquetWriter):
        def write_table(self, *args, **kwargs):
            busy()
    pyarrow.parquet.ParquetWriter = Writer
def run():
    trades().to_parquet(os.path.join(OUT, "trades.parquet"))
""",
    "a flat-file download's progress callable": """
def run():
    ff.flatfile_to_path("STOCK", "EOD", "20240102", os.path.join(OUT, "eod"), progress=busy)
""",
    "a replay's callback": """
def run():
    velqor.replay(RECORDED, busy)
""",
    "the body of a loop over replay_batches": """
def run():
    for batch in velqor.replay_batches(RECORDED):
        busy()
""",
    "a stream_async handler": """
async def pull():
    await trades().stream_async(busy)
def run():
    asyncio.run(pull())
""",
    "an awaitable's progress callable, on its loop": """
async def pull():
    await trades().stream_async(lambda chunk: None, progress=busy)
def run():
    asyncio.run(pull())
""",
    # On the feed's dispatcher, whoever started it: the session's first event.
    "a feed callback": """
def run():
    global feed
    feed = velqor.StreamingClient(velqor.Credentials("user@example.com", "pw"),
                                  velqor.Config.production())
    feed.start_streaming(busy)
""",
}

# Whose thread runs the call: a daemon thread inside it as the program ends (the exit waits out its
# bound for code the library runs on it), or one that an exit callback starts once the module's
# exit hook has run, and leaves busy.
BUSY_THREADS = {
    "a daemon thread": """
import velqor
prepare()
threading.Thread(target=run, daemon=True).start()
started.wait(30)
""",
    "a thread an exit callback starts": """
def late():
    threading.Thread(target=run).start()
    started.wait(30)
atexit.register(late)  # before the import: it runs after the module's exit hook
import velqor
prepare()
""",
}


def unwind_verdict(proc, out, err):
    """What a child's end shows: None when it ended with its own status and its busy thread was
    unwound and then ended or parked with no step of the module run, else what went wrong."""
    if proc.returncode != 0:
        if proc.returncode < 0:
            return f"ended by {signal.Signals(-proc.returncode).name}"
        return f"status {proc.returncode}"
    if "the watch saw 2 steps" not in out:
        return "the watch did not see the module's steps"
    busy = re.search(r"^busy (\d+) (library|program)$", out, re.M)
    if busy is None:
        return "the busy code never ran"
    if "a forced unwind ran" in err:
        return "a step of the module ran in the unwind"
    end = "parked" if busy[2] == "library" else "ended"
    if f"unwind-watch: thread {busy[1]} {end}, unwound" not in err:
        return f"the busy thread was not unwound and {end}"
    if "Fatal" in err or "Traceback" in err:
        return "a fault was reported"
    return None


@shared_cxx_runtime
@pytest.mark.parametrize("entry, who", [
    (entry, who) for entry in BUSY_ENTRY_POINTS for who in BUSY_THREADS
    # A feed start once the exit has stopped the feed is refused.
    if not (entry == "a feed callback" and who == "a thread an exit callback starts")])
def test_no_step_of_the_library_runs_as_the_interpreter_ends_a_thread_inside_code_it_called(
        entry, who, services, feed, flat_files, recorded_quotes, tmp_path):
    services.script("GetStockHistoryTrade",
                    [{"table": table("stock_history_trade", 5), "chunk_rows": 1}])
    program = BUSY_IN_THE_LIBRARY + BUSY_ENTRY_POINTS[entry] + BUSY_THREADS[who]
    env = {**services.env, **flat_files.env, **feed_env(feed),
           "LD_PRELOAD": ":".join(filter(None, [os.environ.get("LD_PRELOAD"),
                                                native_helper("libvelqor_unwind_watch_shim.so")]))}
    # Four programs at a time, each in a directory of its own.
    outs = [tmp_path / str(i) for i in range(4)]
    for out in outs:
        out.mkdir()
    children = [start_python(program, env, args=[str(out), recorded_quotes], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE) for out in outs]
    verdicts = []
    for child in children:
        try:
            out, err = child.communicate(timeout=90)
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            verdicts.append(("hung", err))
            continue
        verdicts.append((unwind_verdict(child, out, err), out + err))
    shutil.rmtree(tmp_path)
    faults = [(verdict, output) for verdict, output in verdicts if verdict is not None]
    # Every program's end counted (a signal, a status, a step of the module), and the first one's
    # output.
    tally = ", ".join(f"{n} {verdict}" for verdict, n in
                      collections.Counter(verdict for verdict, _ in faults).items())
    assert not faults, f"{len(faults)} of {len(verdicts)} programs: {tally}\n{faults[0][1]}"


# --- a thread the program ends itself inside a library call, before any exit ----------------------
# A native extension of the program's that ends its thread inside Python code the library called
# (by pthread_exit, with the lock held) is unwound as C++ unwinds it: the library's frames give
# back what they hold, and the thread's own cleanups run (a destructor of its frame, which gives
# the lock back, and a cleanup handler). The thread is one of the program's that Python did not
# start, a host's own, which takes the lock itself; `functools.partial` calls the library straight
# from its frame, with no frame of Python code between them that the unwind would leave behind.
# (A cancellation there is held off until a turn of the call's wait, where the thread has no lock
# to give back: test_own_thread_end.py.)

OWN_END = """
import atexit, functools, json, os, sys, time
def report_exit_wait():  # after the library's exit hook, registered before the import
    print(json.dumps(["exit waits given up", hooks.counter("velqor.exit.waits_given_up")]))
atexit.register(report_exit_wait)
import velqor
from native_support import native_module
hooks = native_module("velqor_test_hooks")
OUT, RECORDED = sys.argv[1], sys.argv[2]
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
cfg.max_concurrent_requests = 1  # a permit the ended call kept would hold up every later one
client = velqor.Client(email="user@example.com", password="pw", config=cfg)
trades = client.market_data.stock_history_trade_builder("AAPL").start_date("20240102").end_date(
    "20240102")
def left_behind():
    # What the ended call left where it wrote, once that is nothing or 30 s passed: its temporary
    # files go as the call unwinds on the runtime, which may come after its thread has gone.
    deadline = time.monotonic() + 30
    while os.listdir(OUT) and time.monotonic() < deadline:
        time.sleep(0.01)
    return os.listdir(OUT)
ENTRIES = {
    "a stream handler": lambda end: functools.partial(trades.stream, end),
    "a stream's progress callable": lambda end: functools.partial(trades.stream, list,
                                                                  progress=end),
    "a Parquet write's progress callable": lambda end: functools.partial(
        trades.to_parquet, os.path.join(OUT, "trades.parquet"), progress=end),
    "a flat-file download's progress callable": lambda end: functools.partial(
        client.flatfile_to_path, "STOCK", "EOD", "20240102", os.path.join(OUT, "eod"),
        progress=end),
    "a replay's callback": lambda end: functools.partial(velqor.replay, RECORDED, end),
}
for entry, call in ENTRIES.items():
    how, destructor, cleanup = hooks.on_a_thread_of_its_own(call(hooks.exit_thread))
    chunks = []
    trades.stream(chunks.append)
    print(json.dumps([entry, how, destructor, cleanup, len(chunks), left_behind()]), flush=True)
"""


def test_a_thread_the_program_ends_inside_a_library_call_is_unwound_and_the_program_goes_on(
        services, flat_files, recorded_quotes, tmp_path):
    services.script("GetStockHistoryTrade",
                    *[[{"table": table("stock_history_trade", 5), "chunk_rows": 1}]] * 16)
    proc = start_python(OWN_END, {**services.env, **flat_files.env},
                        args=[str(tmp_path), recorded_quotes],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    assert proc.returncode == 0, err
    lines = [json.loads(line) for line in out.splitlines()]
    # Each thread unwound (the library's frames let the unwind through to the thread's own, whose
    # destructor and cleanup handler ran), the next call, on the one permit, got all five chunks,
    # and the Parquet write and the download left no file behind.
    assert lines[:-1] == [[entry, "unwound", True, True, 5, []]
                          for entry in ["a stream handler", "a stream's progress callable",
                                        "a Parquet write's progress callable",
                                        "a flat-file download's progress callable",
                                        "a replay's callback"]], err
    # No ended thread is left counted as running library-called Python code: the exit waited for
    # nothing.
    assert lines[-1] == ["exit waits given up", 0], err
    assert "Fatal" not in err and "terminate called" not in err, err


# --- awaitables of exit handlers ---------------------------------------------------------------------

def test_awaitables_resolve_in_an_exit_handler_that_runs_after_the_modules_own(services):
    symbols = {"table": {"headers": ["symbol"], "rows": [["AAPL"], ["SPY"]]}}
    services.script("GetStockListSymbols", [symbols], [symbols])
    services.script("GetStockHistoryTrade",
                    [{"table": table("stock_history_trade", 3), "chunk_rows": 1}])
    # Registered before the import, the handler runs once the library's exit has begun.
    result = run_python("""
import asyncio, atexit

def late():
    async def main():
        client = await velqor.AsyncClient.connect(
            velqor.Credentials("user@example.com", "pw"), velqor.Config.production())
        symbols = await client.stock_list_symbols_async()
        with velqor.Client(email="user@example.com", password="pw") as blocking:
            again = await blocking.market_data.stock_list_symbols_async()
            chunks = []
            await blocking.market_data.stock_history_trade_builder("AAPL").start_date(
                "20240102").end_date("20240102").stream_async(chunks.append)
        await client.close()
        print(list(symbols), list(again), bool(chunks), flush=True)
    asyncio.run(main())

atexit.register(late)
import velqor
""", env=services.env, timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['AAPL', 'SPY'] ['AAPL', 'SPY'] True"


# --- references the library drops without the interpreter lock ------------------------------------

def test_a_dropped_callback_is_released_on_a_python_thread_at_once(feed):
    result = run_python(f"""
import logging, os, sys, threading, time
sys.path.insert(0, {os.path.dirname(__file__)!r})
import velqor
from feed_support import feed_config
# The feed's own threads take the lock to log every event.
logging.basicConfig(level=1, stream=open(os.devnull, "w"))
class Feed:
    def hosts(self):
        return {feed.hosts()!r}
    certs = __import__("pathlib").Path({str(feed.certs)!r})
released = []
class Callback:
    def __call__(self, event):
        pass
    def __del__(self):
        released.append((threading.current_thread().name, time.monotonic()))
client = velqor.StreamingClient(velqor.Credentials("u@example.com", "pw"),
                                feed_config(velqor, Feed()))
client.start_streaming(lambda event: None)
time.sleep(0.3)
client.stop_streaming()
for _ in range(5):
    client.start_streaming(Callback())
    time.sleep(0.5)
    count = len(released)
    client.stop_streaming()
    dropped = time.monotonic()
    while len(released) == count and time.monotonic() < dropped + 2:  # no library call meanwhile
        time.sleep(0.01)
    print(*[(name, at - dropped < 0.5) for name, at in released[count:]])
""", timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:-1] == ["('MainThread', True)"] * 5


# --- a thread that cannot start ----------------------------------------------------------------

@pytest.mark.skipif(SANITIZED, reason="address-space caps do not hold under the sanitizers")
def test_stream_async_without_a_handler_thread_raises_and_the_next_call_works(services):
    symbols = {"table": {"headers": ["symbol"], "rows": [["AAPL"]]}}
    services.script("GetStockListSymbols", [symbols])
    trades = [{"table": table("stock_history_trade", 3), "chunk_rows": 1}]
    services.script("GetStockHistoryTrade", trades, trades)
    result = run_python("""
import asyncio, resource, velqor
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
md = velqor.Client(email="user@example.com", password="pw", config=cfg).market_data
trades = md.stock_history_trade_builder("AAPL").start_date("20240102").end_date("20240102")
def used():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * 4096
async def pull():
    chunks = []
    await trades.stream_async(chunks.append)
    return len(chunks)
async def main():
    await md.stock_list_symbols_async()  # the runtime, its pools and the channel exist
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    # Room for the call, none for the stack of a new thread: no handler thread can start.
    resource.setrlimit(resource.RLIMIT_AS, (used() + 4 * 2**20, hard))
    try:
        await pull()
        print("returned", flush=True)
    except RuntimeError as e:
        print("RuntimeError", e, flush=True)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print("after", await pull(), flush=True)
asyncio.run(main())
""", timeout=60)
    assert result.returncode == 0, result.stderr
    refused, after = result.stdout.splitlines()
    assert refused.startswith("RuntimeError stream handler task did not complete: no handler "
                              "thread could be started: "), refused
    assert after == "after 3"


# --- fork() where the child meets the parent's clients and threads --------------------------------

FORK_PRELUDE = """
import asyncio, json, logging, os, signal, sys, threading, time
import velqor
PARENT = os.getpid()
CREDS = velqor.Credentials("user@example.com", "pw")
def say(*words):
    print(*words, flush=True)
def config():
    cfg = velqor.Config.production()  # the environment points it at the fakes
    cfg.wait_mode = "park"
    return cfg
def reap(pid, bound=10):
    \"\"\"The child's exit status, or "hung" (then it is killed) when it outlives the bound.\"\"\"
    deadline = time.monotonic() + bound
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.005)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"
def wait_until(predicate, bound=5):
    deadline = time.monotonic() + bound
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.005)
    return predicate()
"""

# A forked child that hangs for good, as one that inherited a lock held would, is killed and
# counted "hung" once it outlives this bound; one that a busy machine only holds up ends well
# within it, whatever its load.
CHILD_BOUND_S = 120


def run_forking(code, env=None):
    """run_python's result for a parent that forks children by the thousand and says "reaped" as
    it reaps each: its wait is bounded by how long the parent goes without reaping one, not by
    its whole run, which a busy machine stretches past any bound."""
    with python_child(code, env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT) as proc:
        lines = []
        while line := readline_within(proc, timeout=CHILD_BOUND_S + 60):
            lines.append(line)
        proc.wait()
    return proc.returncode, "".join(lines)


# The feed entry points of a parent's clients, tried in a forked child: each must raise at once,
# then every stop and close must return at once. `client` and `alone` are the parent's Client and
# StreamingClient, `reader` a record batch stream of a third client (when the parent streams).
INHERITED_FEED_CALLS = """
sub = velqor.Contract.stock("SPY").quote()
def callback(event):
    pass
REFUSED = [
    ("Client.stream.start_streaming", lambda: client.stream.start_streaming(callback)),
    ("Client.stream.subscribe", lambda: client.stream.subscribe(sub)),
    ("Client.stream.subscribe_many", lambda: client.stream.subscribe_many([sub])),
    ("Client.stream.unsubscribe", lambda: client.stream.unsubscribe(sub)),
    ("Client.stream.unsubscribe_many", lambda: client.stream.unsubscribe_many([sub])),
    ("Client.stream.reconnect", lambda: client.stream.reconnect()),
    ("Client.stream.batches", lambda: client.stream.batches()),
    ("Client.streaming", lambda: client.streaming(callback).__enter__()),
    ("StreamingClient.start_streaming", lambda: alone.start_streaming(callback)),
    ("StreamingClient.subscribe", lambda: alone.subscribe(sub)),
    ("StreamingClient.subscribe_many", lambda: alone.subscribe_many([sub])),
    ("StreamingClient.unsubscribe", lambda: alone.unsubscribe(sub)),
    ("StreamingClient.unsubscribe_many", lambda: alone.unsubscribe_many([sub])),
    ("StreamingClient.reconnect", lambda: alone.reconnect()),
    ("StreamingClient.streaming", lambda: alone.streaming(callback).__enter__()),
] + ([("RecordBatchStream.__next__", lambda: next(reader))] if reader else [])
RETURNING = [
    ("Client.stream.stop_streaming", lambda: client.stream.stop_streaming()),
    ("Client.stream.shutdown", lambda: client.stream.shutdown()),
    ("Client.stream.await_drain", lambda: client.stream.await_drain(10_000)),
    ("StreamingClient.stop_streaming", lambda: alone.stop_streaming()),
    ("StreamingClient.shutdown", lambda: alone.shutdown()),
    ("StreamingClient.__exit__", lambda: alone.__exit__(None, None, None)),
] + ([("RecordBatchStream.close", lambda: reader.close())] if reader else []) + [
    ("Client.close", lambda: client.close()),
]
pid = os.fork()
if pid == 0:
    signal.alarm(60)  # a child that hangs for good ends all the same
    for name, call in REFUSED + RETURNING:
        started = time.monotonic()
        try:
            call()
            outcome = "returned"
        except BaseException as e:
            outcome = f"{type(e).__name__}: {e}"
        say(json.dumps([name, outcome, round(time.monotonic() - started, 3)]))
    say("CHILD-DONE")
    os._exit(0)
say("child", reap(pid, 60))
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() here")
@pytest.mark.parametrize("parent", ["idle", "streaming"])
def test_a_parents_feed_in_a_forked_child_refuses_every_entry_point_and_stops_at_once(
        parent, services, feed):
    # The child must neither run a session on the parent's clients nor wait for the parent's
    # threads; the parent's own sessions go on untouched.
    result = run_python(FORK_PRELUDE + f"""
STREAMING = {parent == "streaming"}
kinds = []
client = velqor.Client(CREDS, config())
alone = velqor.StreamingClient(CREDS, config())
reader = None
if STREAMING:
    client.stream.start_streaming(lambda event: kinds.append(event.kind))
    alone.start_streaming(lambda event: kinds.append(event.kind))
    reader = velqor.Client(CREDS, config()).stream.batches()
""" + INHERITED_FEED_CALLS + """
if STREAMING:
    client.stream.subscribe(velqor.Contract.stock("SPY").quote())
    say("parent", client.stream.is_streaming(), alone.is_streaming(),
        wait_until(lambda: "req_response" in kinds), "disconnected" in kinds)
""", env={**services.env, **feed_env(feed)}, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert "CHILD-DONE" in lines, result.stdout + result.stderr
    assert lines[-1 if parent == "idle" else -2] == "child 0"
    outcomes = {name: (outcome, seconds) for name, outcome, seconds in
                (json.loads(line) for line in lines if line.startswith("["))}
    for name, (outcome, seconds) in outcomes.items():
        assert seconds < 1.0, (name, outcome, seconds)
        if name.endswith(("stop_streaming", "shutdown", "await_drain", "__exit__", "close")):
            assert outcome == "returned", (name, outcome)
        else:
            assert outcome.startswith("NetworkError") and "construct a new client" in outcome, \
                (name, outcome)
    assert len(outcomes) == (24 if parent == "streaming" else 22)
    if parent == "streaming":
        assert lines[-1] == "parent True True True False"


# A fork inside code the library calls, whose child simply returns there: the library's copy of
# its thread must end in the child (status 0, as a plain Python child whose thread returns) without
# touching what the parent's threads own, and the parent goes on undisturbed. Each case forks RUNS
# times; `fork_here()` forks, returns in the child and keeps the child's pid in the parent.
FORK_HERE = """
RUNS = 4
children = []
def fork_here():
    if os.getpid() != PARENT:
        return  # a child the library let run on must not fork again
    pid = os.fork()
    if pid:
        children.append(pid)
    else:
        signal.alarm(60)  # a child that hangs for good ends all the same
kinds = []
def fork_on_answer(event):  # a feed callback
    kinds.append(event.kind)
    if event.kind == "req_response":
        fork_here()
sub_number = iter(range(1000))
def next_sub():
    return velqor.Contract.stock(f"S{next(sub_number)}").quote()
def subscribe_runs(feed):  # one answer, so one fork, per run
    for run in range(RUNS):
        feed.subscribe(next_sub())
        wait_until(lambda: len(children) > run)
trades = velqor.Client(CREDS, config()).market_data.stock_history_trade_builder("AAPL").start_date(
    "20240102").end_date("20240102")
def fork_on_first(chunks):  # a chunk handler
    def handler(chunk):
        chunks.append(chunk)
        if len(chunks) == 1:
            fork_here()
    return handler
"""

FORKS_IN_LIBRARY_CALLED_CODE = {
    "feed callback of a StreamingClient": """
feed = velqor.StreamingClient(CREDS, config())
feed.start_streaming(fork_on_answer)
subscribe_runs(feed)
""",
    "feed callback of a Client's stream view": """
feed = velqor.Client(CREDS, config()).stream
feed.start_streaming(fork_on_answer)
subscribe_runs(feed)
""",
    # The feed's I/O thread logs the server's answer to each subscription.
    "log handler on the feed's I/O thread": """
class ForkOnAnswer(logging.Handler):
    def emit(self, record):
        if (record.getMessage().startswith("subscription response")
                and threading.current_thread() is not threading.main_thread()):
            fork_here()
logging.basicConfig(level=logging.DEBUG, handlers=[ForkOnAnswer()])
feed = velqor.StreamingClient(CREDS, config())
feed.start_streaming(lambda event: kinds.append(event.kind))
subscribe_runs(feed)
""",
    # The handler runs on the thread that called stream(): there the call raises in the child.
    "stream handler": """
for run in range(RUNS):
    chunks = []
    try:
        trades.stream(fork_on_first(chunks))
    except velqor.NetworkError as e:
        if os.getpid() != PARENT:
            os._exit(0 if "construct a new client" in str(e) else 4)
        raise
    if os.getpid() != PARENT:
        os._exit(3)  # the stream went on in the child
    assert len(chunks) > 1, chunks
""",
    "stream_async handler": """
async def pull(handler):
    await trades.stream_async(handler)
for run in range(RUNS):
    chunks = []
    asyncio.run(pull(fork_on_first(chunks)))
    assert len(chunks) > 1, chunks
""",
}


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() here")
@pytest.mark.parametrize("case", FORKS_IN_LIBRARY_CALLED_CODE)
def test_a_child_forked_inside_library_called_code_that_returns_ends_and_spares_the_parent(
        case, services, feed):
    services.script("GetStockHistoryTrade",
                    *[[{"table": table("stock_history_trade", 3), "chunk_rows": 1}]] * 4)
    result = run_python(FORK_PRELUDE + FORK_HERE + FORKS_IN_LIBRARY_CALLED_CODE[case] + """
if os.getpid() != PARENT:
    os._exit(5)  # the child came back to the program's own code
say("children", *[reap(pid) for pid in children])
if "feed" in globals():  # the parent's feed session still answers, and never dropped
    feed.subscribe(next_sub())
    answers = kinds.count("req_response")
    say("parent", wait_until(lambda: kinds.count("req_response") > answers),
        "disconnected" in kinds, feed.is_streaming())
""", env={**services.env, **feed_env(feed)}, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Fatal" not in result.stderr, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "children 0 0 0 0", result.stdout + result.stderr
    if "feed" in case:
        assert lines[1] == "parent True False True", result.stdout + result.stderr


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() here")
def test_forks_just_after_the_first_client_of_a_program_that_never_imported_logging():
    # The library reads the Python loggers' levels from a thread of its own as soon as a client is
    # made: had that thread to import logging, a fork() during the import would leave the child
    # waiting for it for ever at its own first client.
    result = run_python("""
import os, signal, sys, threading, velqor
CREDS = velqor.Credentials("user@example.com", "pw")
threading.Thread(target=lambda: velqor.StreamingClient(CREDS, velqor.Config.production())).start()
pids = []
for _ in range(40):
    pid = os.fork()
    if pid == 0:
        signal.alarm(10)  # a child that hangs for good ends all the same
        velqor.StreamingClient(CREDS, velqor.Config.production())
        os._exit(0)
    pids.append(pid)
print(sorted({os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in pids}))
""", timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[0]", result.stderr


# A thread of the runtime that cannot start, as at the process's thread limit: the test-only shim
# fails the first start that the runtime's maker makes after the thread given here named itself.
# The maker then joins the threads already started, where a blocking thread's start hook waits
# for a fork in progress (the interpreter's fork hook holds what the hook needs).
THREAD_THAT_CANNOT_START = {
    "the 4th blocking thread": "velqor-blk-2",
    "the 2nd connect thread": "velqor-conn-0",
    "the completion thread": "velqor-conn-3",
}


@shared_cxx_runtime
@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() here")
@pytest.mark.parametrize("forking", [True, False], ids=["beside forks", "alone"])
@pytest.mark.parametrize("thread", THREAD_THAT_CANNOT_START)
def test_a_runtime_thread_that_cannot_start_fails_the_first_client_and_the_next_one_starts(
        thread, forking):
    preload = [os.environ.get("LD_PRELOAD"), native_helper("libvelqor_thread_start_shim.so")]
    env = {"LD_PRELOAD": ":".join(filter(None, preload)),
           "VELQOR_TEST_FAIL_START_AFTER": THREAD_THAT_CANNOT_START[thread]}
    if forking:
        # The failing start is held until a fork is in progress: the failure meets that fork.
        env["VELQOR_TEST_FAIL_START_IN_FORK"] = "1"
    result = run_python(FORK_PRELUDE + f"""
import faulthandler
faulthandler.dump_traceback_later(30, exit=True)  # a deadlock shows every thread's stack
outcome = []
def first_client():
    try:
        velqor.StreamingClient(CREDS, config())
        outcome.append("made")
    except BaseException as e:
        outcome.append(f"{{type(e).__module__}}.{{type(e).__name__}}: {{e}}")
maker = threading.Thread(target=first_client)
maker.start()
children = set()
while {forking} and maker.is_alive():
    pid = os.fork()
    if pid == 0:  # a child makes a runtime of its own, whatever the parent's making was at
        try:
            velqor.StreamingClient(CREDS, config())
            os._exit(0)
        except BaseException:
            os._exit(3)
    children.add(reap(pid))
maker.join()
say(json.dumps({{"outcome": outcome, "children": sorted(children)}}))
velqor.StreamingClient(CREDS, config())
say("made after")
""", env=env, timeout=45)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert json.loads(lines[0]) == {
        "outcome": ["velqor.PanicException: creating the asynchronous runtime failed: IO error: "
                    "Resource temporarily unavailable (os error 11)"],
        "children": [0] if forking else [],
    }, result.stderr
    assert lines[1:] == ["made after"], result.stderr


# The ways a program forks, each with the fork hooks of the interpreter (those of the library
# among them), and how many forks a run makes of each.
FORK_WAYS = {
    "os.fork": ("""
pid = os.fork()
if pid == 0:
    os._exit(0)
os.waitpid(pid, 0)
""", 1000),
    "subprocess with preexec_fn": ("""
subprocess.run(["/bin/true"], preexec_fn=lambda: None, check=True)
""", 300),
    "multiprocessing's fork": ("""
p = multiprocessing.get_context("fork").Process(target=int)
p.start()
p.join()
""", 300),
}


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() here")
@pytest.mark.parametrize("way", FORK_WAYS)
@pytest.mark.parametrize("beside", ["a second forking thread", "thread starts under tracemalloc"])
def test_a_fork_never_deadlocks_the_parent(way, beside):
    # The library's fork hook must not wait with the interpreter lock held for a fence whose
    # holder needs that lock: a thread forking at the same time runs the other fork hooks (Python
    # code) before it gives the fence back, and a library thread making its interpreter state
    # takes the lock inside that step when tracemalloc's allocator hook is on. Nor may a fork cut
    # a library thread giving its state back, where that hook holds a lock of its own that the
    # child's interpreter needs in its after-fork step (the parent would wait for that child).
    body, forks = FORK_WAYS[way]
    indented = body.replace("\n", "\n        ")
    # A fork of a sanitized process costs several times more: a thousand of them took up to 105 s
    # with four copies of the test on 2 cores.
    bound = 300 if SANITIZED else 90
    result = run_python(f"""
import faulthandler, multiprocessing, os, subprocess, sys, threading, tracemalloc
import velqor
from conftest import thread_churn
faulthandler.dump_traceback_later({bound}, exit=True)  # a deadlock shows every thread's stack
TWO_FORKERS = {beside == "a second forking thread"}
def forker():
    for _ in range({forks}):
        {indented}
if TWO_FORKERS:
    threads = [threading.Thread(target=forker) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
else:
    tracemalloc.start()
    thread_churn(True)
    forker()
    thread_churn(False)
print("done")
""", timeout=bound + 30)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done", result.stderr


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() here")
def test_forked_children_start_threads_while_library_threads_start_and_end():
    # A library thread makes its interpreter thread state without the interpreter lock, and starts
    # on a stack that the C library takes back from its cache: a fork() cutting the first would
    # leave the child waiting at its start for a lock of the interpreter's for ever, one cutting
    # the second would have the child free that stack's memory again at its first thread start.
    status, out = run_forking(FORK_PRELUDE + f"""
from conftest import thread_churn
thread_churn(True)
statuses = {{}}
running = []
def reaped(pid):
    status = reap(pid, {CHILD_BOUND_S})
    statuses[status] = statuses.get(status, 0) + 1
    say("reaped")
for _ in range(3000):
    pid = os.fork()
    if pid == 0:
        signal.alarm({CHILD_BOUND_S})  # a child that hangs for good ends all the same
        velqor.StreamingClient(CREDS, config())  # starts a library thread in the child
        os._exit(0)
    running.append(pid)
    if len(running) == 6:
        reaped(running.pop(0))
for pid in running:
    reaped(pid)
thread_churn(False)
say(json.dumps(statuses))
""")
    assert status == 0, out
    assert json.loads(out.splitlines()[-1]) == {"0": 3000}, out[-2000:]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() here")
@fork_stress
def test_forked_children_make_feed_sessions_and_calls_while_parent_threads_cycle_theirs(
        services, feed):
    # Each start and stop makes and ends feed threads and TLS contexts and connections: the TLS
    # library takes process-wide locks of its own inside those steps (its random generators, its
    # table of algorithms, a thread's first and last use of it). No child may inherit one held, so
    # every child starts a feed session of its own (its first TLS use), then logs in and makes a
    # call, within the bound.
    services.script_rows("GetStockListSymbols", "symbol", ["AAPL"])
    status, out = run_forking(FORK_PRELUDE + f"""
stop = False
def cycle():
    feed = velqor.StreamingClient(CREDS, config())
    while not stop:
        feed.start_streaming(lambda event: None)
        feed.stop_streaming()
threads = [threading.Thread(target=cycle) for _ in range(6)]
for t in threads:
    t.start()
def child():
    signal.alarm({CHILD_BOUND_S})  # a child that hangs for good ends all the same
    feed = velqor.StreamingClient(CREDS, config())
    feed.start_streaming(lambda event: None)
    feed.stop_streaming()
    with velqor.Client(CREDS, config()) as c:
        os._exit(0 if list(c.market_data.stock_list_symbols()) == ["AAPL"] else 3)
statuses = {{}}
running = []
def reaped(pid):
    status = reap(pid, {CHILD_BOUND_S})
    statuses[status] = statuses.get(status, 0) + 1
    say("reaped")
for _ in range(3000):
    pid = os.fork()
    if pid == 0:
        child()
    running.append(pid)
    if len(running) == 6:  # a few at a time keeps the run short
        reaped(running.pop(0))
for pid in running:
    reaped(pid)
stop = True
for t in threads:
    t.join()
say(json.dumps(statuses))
""", env={**services.env, **feed_env(feed)})
    assert status == 0, out
    assert json.loads(out.splitlines()[-1]) == {"0": 3000}, out[-2000:]


# The edge's NetworkError where the program cleaned the TLS library up itself.
CLEANED_UP_BY_THE_PROGRAM = (
    "transport error (connection_closed): the program has cleaned up the TLS library "
    "(OPENSSL_cleanup), so nothing more can be sent or received in this process; stop streaming "
    "and close clients before cleaning it up")


# The program's own TLS clean-up on a thread of its own: the exit's edge comes at its start,
# where the live feed sessions send their STOP. The program's threads, the library's importer
# among them, are not the library's: past the edge they take no step at their end, so the end of
# the script and the process's exit go on as usual.
CLEANUP_ON_A_THREAD = """
import ctypes, ctypes.util, threading
import velqor
if {streaming}:
    c = velqor.StreamingClient(velqor.Credentials("u@example.com", "pw"),
                               velqor.Config.production())
    c.start_streaming(lambda event: None)
cleanup = threading.Thread(target=ctypes.CDLL(ctypes.util.find_library("crypto")).OPENSSL_cleanup)
cleanup.start()
cleanup.join()
print("cleaned up", flush=True)
"""


@pytest.mark.parametrize("streaming", [False, True], ids=["no session", "a live session"])
def test_the_program_ends_after_its_own_tls_clean_up_on_a_thread(streaming, feed):
    stops = len(feed.received(32))
    try:
        result = run_python(CLEANUP_ON_A_THREAD.format(streaming=streaming), feed_env(feed),
                            timeout=30)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the process never exited: {e.stderr!r}")
    assert result.returncode == 0 and result.stdout == "cleaned up\n", result.stderr
    if streaming:
        assert feed.wait_frames(32, stops + 1, timeout=5), "the clean-up did not stop the session"


# A process that once made a sub-interpreter (and destroyed it): CPython 3.10 to 3.13 then switch
# their own check of whether a thread holds the interpreter's lock off for good, and it answers yes
# on every thread. The program's own clean-up of the TLS library on a thread that does not hold
# the lock (ctypes gives it up for the call), while a library record is in flight to a logging
# handler that waits for that clean-up, is a close with no lock to hand over: the process ends as
# usual.
SUB_INTERPRETER_THEN_CLEAN_UP = """
import ctypes, ctypes.util, logging, os, threading
try:
    import _interpreters as interpreters
except ImportError:  # before 3.13
    import _xxsubinterpreters as interpreters
interpreters.destroy(interpreters.create())
import velqor
began, cleaned_up = threading.Event(), threading.Event()
crypto = ctypes.CDLL(ctypes.util.find_library("crypto"))
def clean_up():
    crypto.OPENSSL_cleanup()
    cleaned_up.set()
class WaitsForTheCleanUp(logging.Handler):
    def emit(self, record):
        began.set()
        cleaned_up.wait(20)  # in flight all along the close
logging.getLogger("velqor").addHandler(WaitsForTheCleanUp())
os.environ["QUORVIN_MARKET_DATA_PORT"] = "bad"
record = threading.Thread(target=velqor.Config.production)
record.start()
began.wait(20)
threading.Thread(target=clean_up).start()
record.join(30)
print("cleaned up", cleaned_up.is_set(), flush=True)
"""


def test_a_close_after_a_sub_interpreter_hands_over_only_a_lock_its_thread_holds():
    result = run_python(SUB_INTERPRETER_THEN_CLEAN_UP, timeout=60)
    assert "Fatal" not in result.stderr, result.stderr
    assert result.returncode == 0 and result.stdout == "cleaned up True\n", result.stderr


# The close's hand-over gives the interpreter's lock, where the closing thread holds it (the
# program's own clean-up called with the lock kept), to a library record in flight. The record's
# thread takes it, and keeps it in C code until the test lets it go: the feed's STOP goes out
# meanwhile, and only the clean-up's return waits for the lock. The record's handler knows the
# close has begun by a record of its own, which from then on goes to stderr instead of to logging.
STOP_PAST_A_LOCK_HOLDER = """
import ctypes, ctypes.util, logging, os, threading, time
import velqor
c = velqor.StreamingClient(velqor.Credentials("u@example.com", "pw"), velqor.Config.production())
c.start_streaming(lambda event: None)
crypto = ctypes.PyDLL(ctypes.util.find_library("crypto"))  # the lock kept for the call
libc = ctypes.PyDLL(None)
began = threading.Event()
probe = []
class KeepsTheLockOnceTheCloseBegan(logging.Handler):
    def emit(self, record):
        if probe:
            probe.append("reached logging")
            return
        began.set()
        while True:
            time.sleep(0.005)
            probe.append("probe")
            velqor.Config.production()
            reached = "reached logging" in probe
            probe.clear()
            if not reached:
                break
        print("keeps the lock", flush=True)
        libc.read(0, ctypes.create_string_buffer(1), 1)
logging.getLogger("velqor.config").addHandler(KeepsTheLockOnceTheCloseBegan())
os.environ["QUORVIN_MARKET_DATA_PORT"] = "bad"
threading.Thread(target=velqor.Config.production, daemon=True).start()
began.wait(20)
crypto.OPENSSL_cleanup()
print("cleaned up", flush=True)
"""


@shared_tls_library
def test_the_closes_stop_never_waits_for_a_thread_that_took_the_lock_in_the_hand_over(feed):
    stops = len(feed.received(32))
    with python_child(STOP_PAST_A_LOCK_HOLDER, feed_env(feed), stdin=subprocess.PIPE,
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        assert readline_within(proc) == "keeps the lock\n"
        # Far beyond a STOP's way to the server; the lock is kept until then, and let go either
        # way.
        sent = feed.wait_frames(32, stops + 1, timeout=20)
        proc.stdin.write("\n")
        proc.stdin.flush()
        out, err = ended_ok(proc)
    assert sent, f"the STOP waited for the thread that kept the lock: {err}"
    assert out == "cleaned up\n", err


# A start held once its credentials have left, the server's answer on its way, as the program
# cleans the TLS library up on a thread of its own: the edge's stop of the feed gives the start up
# as a stop does (which ends the hold, as a slow thread would have gone on), and the start is held
# again before its STOP while the edge goes on; the edge waits for its end before the fence closes
# (which ends that hold too), so the login the server answered gets its STOP, and the start raises.
LOGIN_AT_THE_EDGE = """
import ctypes, ctypes.util, json, sys, threading
import velqor
from conftest import hold_point, let_go, wait_held
cfg = velqor.Config.production()
cfg.streaming_timeout_ms = 60000
c = velqor.StreamingClient(velqor.Credentials("u@example.com", "pw"), cfg)
started = []
def start():
    try:
        c.start_streaming(lambda event: None)
        started.append("started")
    except Exception as e:
        started.append([type(e).__name__, str(e)])
hold_point("login_sent")
hold_point("given_up_stop")
starter = threading.Thread(target=start)
starter.start()
assert wait_held("login_sent", 10), "the start did not send its credentials"
print("held", flush=True)
sys.stdin.readline()
cleanup = threading.Thread(target=ctypes.CDLL(ctypes.util.find_library("crypto")).OPENSSL_cleanup)
cleanup.start()
cleanup.join()
held = [let_go("login_sent"), let_go("given_up_stop")]
starter.join(30)
print(json.dumps({"held past the edge": held, "start": started}), flush=True)
"""


@shared_tls_library
def test_a_login_the_server_answers_as_the_edge_comes_gets_its_stop(feed):
    since = feed.cmd({"cmd": "stats"})["logins"]
    with python_child(LOGIN_AT_THE_EDGE, feed_env(feed), stdin=subprocess.PIPE,
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        assert readline_within(proc) == "held\n"
        assert feed.wait_logins(since + 1), "the server logged nobody in"
        proc.stdin.write("\n")
        proc.stdin.flush()
        out, err = ended_ok(proc)
    assert feed.wait_stopped(since) == {"ok": True, "logins": 1, "unstopped": []}, err
    assert json.loads(out) == {"held past the edge": [False, False],
                               "start": [["NetworkError", CLEANED_UP_BY_THE_PROGRAM]]}, err


# A child forked while the close runs on another thread (held there, as a record in flight to a
# slow logging handler holds it) has no closer of its own: it completes the edge as it starts, and
# its own exit ends.
FORK_DURING_THE_CLOSE = """
import ctypes, ctypes.util, json, os, sys, threading, time
import velqor
from conftest import hold_point, let_go, wait_held
hold_point("exit_close")
cleanup = threading.Thread(target=ctypes.CDLL(ctypes.util.find_library("crypto")).OPENSSL_cleanup)
cleanup.start()
assert wait_held("exit_close", 10), "the close was not held"
pid = os.fork()
if pid == 0:
    try:
        velqor.Client(api_key="k")
    except velqor.NetworkError as e:
        print(json.dumps({"child's client": str(e)}), flush=True)
    sys.exit(0)
let_go("exit_close")
cleanup.join()
ended, status, until = 0, None, time.monotonic() + 20
while not ended and time.monotonic() < until:
    ended, status = os.waitpid(pid, os.WNOHANG)
    time.sleep(0.01)
if not ended:
    os.kill(pid, 9)
    os.waitpid(pid, 0)
print(json.dumps({"child ended": bool(ended), "status": status}), flush=True)
"""


@shared_tls_library
@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork() here")
def test_a_child_forked_during_the_close_starts_past_the_edge_and_exits():
    result = run_python(FORK_DURING_THE_CLOSE, timeout=60)
    assert result.returncode == 0, result.stderr
    said = [json.loads(line) for line in result.stdout.splitlines()]
    assert said == [{"child's client": CLEANED_UP_BY_THE_PROGRAM},
                    {"child ended": True, "status": 0}], result.stderr
