"""Blocking calls and Ctrl-C, nested waits, the runtime's size and interpreter exit, each in a
fresh interpreter of its own against the fakes."""

import os
import signal
import subprocess
import time

import pytest

from conftest import (CHECKED_WAITS, interrupt_checked_wait, readline_within, run_python,
                      start_python, wait_for)
from stream_support import table
from testing.fake_procs import FakeProcess

PRELUDE = CHECKED_WAITS + """
import sys, time, velqor
cfg = velqor.Config.production()
cfg.max_concurrent_requests = 1
def connect():
    return velqor.Client(email="user@example.com", password="pw", config=cfg)
def say(*words):
    print(*words, flush=True)
"""


class Child:
    """A Python child process running PRELUDE + code with the fakes' settings."""

    def __init__(self, code, env, before_import=""):
        self.proc = start_python(before_import + PRELUDE + code, env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)

    def expect(self, word, timeout=30):
        line = readline_within(self.proc, timeout)
        assert line.startswith(word), line + self.proc.stderr.read()
        return line.split(maxsplit=1)[1].strip() if " " in line.strip() else ""

    def signal(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)
        return time.time()

    def interrupt_checked_wait(self):
        """Interrupts the wait the child is in as interrupt_checked_wait (conftest) does: its
        answer is "INTERRUPTED TIME" and the wait's checked_wait."""
        interrupt_checked_wait(self.proc, "INTERRUPTED")

    def finish(self, timeout=30):
        try:
            out, err = self.proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
            pytest.fail(f"the child did not end within {timeout} s:\n{err}")
        assert self.proc.returncode == 0, err
        return out, err


def test_ctrl_c_ends_a_list_call_at_once_and_gives_its_permit_back(services):
    services.script("GetStockListSymbols", [{"hang": True}],
                    [{"table": {"headers": ["symbol"], "rows": [["AAPL"]]}}])
    child = Child("""
md = connect().market_data
say("READY")
try:
    with checked_wait() as wait:
        md.stock_list_symbols()
    say("RETURNED")
except KeyboardInterrupt:
    say("INTERRUPTED", time.time(), wait)
say("NEXT", list(md.stock_list_symbols()))  # the only permit came back
""", services.env)
    child.expect("READY")
    assert wait_for(lambda: len(services.requests()) == 1)
    child.interrupt_checked_wait()
    assert child.expect("NEXT") == "['AAPL']"
    child.finish()
    assert wait_for(lambda: services.cancelled() == 1)


def test_ctrl_c_ends_a_buffered_call_at_once_and_gives_its_permit_back(services):
    services.script("GetOptionHistoryGreeksAll", [{"hang": True}],
                    [{"table": {"headers": [], "rows": []}}])
    child = Child("""
md = connect().market_data
say("READY")
try:
    with checked_wait() as wait:
        md.option_history_greeks_all("SPY", "20240119", date="20240102")
    say("RETURNED")
except KeyboardInterrupt:
    say("INTERRUPTED", time.time(), wait)
say("NEXT", type(md.option_history_greeks_all("SPY", "20240119", date="20240102")).__name__)
""", services.env)
    child.expect("READY")
    assert wait_for(lambda: len(services.requests()) >= 1)
    child.interrupt_checked_wait()
    assert child.expect("NEXT") == "GreeksAllTickList"  # the permit came back
    child.finish()


def test_ctrl_c_ends_a_hanging_login(services):
    with FakeProcess("kaevel_fake") as kaevel:
        assert kaevel.command("hang") == "ok"
        env = dict(services.env,
                   QUORVIN_KAEVEL_URL=f"http://127.0.0.1:{kaevel.port}/identity/desk/auth_user")
        child = Child("""
say("READY")
try:
    with checked_wait() as wait:
        connect()
    say("CONNECTED")
except KeyboardInterrupt:
    say("INTERRUPTED", time.time(), wait)
""", env)
        child.expect("READY")
        assert wait_for(lambda: kaevel.command("count") == "1")
        child.interrupt_checked_wait()
        child.finish()


def test_a_call_off_the_main_thread_is_not_interrupted(services):
    services.script("GetStockListSymbols", [{"delay_ms": 800},
                                            {"table": {"headers": ["symbol"],
                                                       "rows": [["AAPL"]]}}])
    child = Child("""
import threading
md = connect().market_data
got, done = [], threading.Event()
def work():
    got.append(list(md.stock_list_symbols()))
    done.set()
threading.Thread(target=work).start()
try:  # READY inside: a signal anywhere from there on interrupts the main thread alike
    say("READY")
    time.sleep(10)
except KeyboardInterrupt:
    say("MAIN_INTERRUPTED")
done.wait(10)
say("WORKER", got)
""", services.env)
    child.expect("READY")
    assert wait_for(lambda: len(services.requests()) == 1)
    child.signal()
    child.expect("MAIN_INTERRUPTED")
    assert child.expect("WORKER") == "[['AAPL']]"
    child.finish()


def test_a_blocking_call_from_a_signal_handler_during_a_wait_is_refused(services):
    services.script("GetStockListSymbols", [{"hang": True}])
    child = Child("""
import signal
md = connect().market_data
seen = []
def handler(signum, frame):
    try:
        md.index_list_symbols()
    except BaseException as e:
        seen.append((type(e).__name__, isinstance(e, Exception)))
    raise ValueError("from the handler")
signal.signal(signal.SIGUSR1, handler)
say("READY")
try:
    md.stock_list_symbols()
except ValueError as e:
    say("OUTER", str(e), seen)
""", services.env)
    child.expect("READY")
    assert wait_for(lambda: len(services.requests()) == 1)
    child.signal(signal.SIGUSR1)
    assert child.expect("OUTER") == "from the handler [('PanicException', False)]"
    child.finish()
    assert services.requests("GetIndexListSymbols") == []


# Registered before the import, so it runs after the library's exit hook: whether that hook's
# wait ran out its bound (the library counts it) rather than ending with nothing left to wait for.
REPORT_EXIT_WAIT = """
import atexit
def _report_exit_wait():
    from native_support import native_module
    hooks = native_module("velqor_test_hooks")
    print("EXIT_WAITS_GIVEN_UP", hooks.counter("velqor.exit.waits_given_up"), flush=True)
atexit.register(_report_exit_wait)
"""


def test_exit_with_waiting_daemon_threads_debug_logging_and_pending_awaitables(services):
    services.script("*", [{"hang": True}])
    child = Child("""
import asyncio, logging, threading
logging.basicConfig(level=1)
cfg.max_concurrent_requests = 8
md = connect().market_data
threading.Thread(target=md.stock_list_symbols, daemon=True).start()
for _ in range(3):
    threading.Thread(target=md.stock_history_eod, args=("AAPL", "20240102", "20240102"),
                     daemon=True).start()
loop = asyncio.new_event_loop()
async def start():
    return [md.index_list_symbols_async()] + [
        md.option_snapshot_quote_async("SPY", "20240119") for _ in range(4)]
pending = loop.run_until_complete(start())
time.sleep(0.3)
say("EXITING")
""", services.env, before_import=REPORT_EXIT_WAIT + """
# Closed after the library's exit hook has found it open with awaitables pending, as the program's
# last step: a loop left to the collector is finalized with its self-pipe's sockets in no set
# order, and its own close then fails on a socket finalized first.
atexit.register(lambda: loop.close())
""")
    child.expect("EXITING")
    # The calls in flight hang for good: an exit that waited for them would wait out its bound.
    assert child.expect("EXIT_WAITS_GIVEN_UP") == "0"
    _, err = child.finish()
    assert "Fatal" not in err and "Traceback" not in err
    assert "velqor" in err  # the debug records reached logging


def test_exit_waits_out_its_bound_for_a_handler_that_keeps_running(services):
    # What the count above tells apart: a daemon thread's chunk handler, Python code the library
    # called, still running as the program ends.
    services.script("GetStockHistoryTrade", [{"table": table("stock_history_trade", 2)}])
    child = Child("""
import threading
b = connect().market_data.stock_history_trade_builder("AAPL").start_date("20240102").end_date(
    "20240102")
handling = threading.Event()
def handler(chunk):
    handling.set()
    time.sleep(600)
threading.Thread(target=b.stream, args=(handler,), daemon=True).start()
handling.wait()
say("EXITING")
""", services.env, before_import=REPORT_EXIT_WAIT)
    child.expect("EXITING")
    assert child.expect("EXIT_WAITS_GIVEN_UP") == "1"
    child.finish()


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc thread names")
def test_the_first_client_sizes_the_runtime(services):
    child = Child("""
import os
cfg.worker_threads = 2
first = connect()
cfg.worker_threads = 8
second = connect()
names = [open(f"/proc/self/task/{t}/comm").read().strip() for t in os.listdir("/proc/self/task")]
say("WORKERS", sum(n.startswith("velqor-rt") for n in names), second.session_uuid()[:8])
""", services.env)
    assert child.expect("WORKERS") == "2 0f4d8a52"
    child.finish()


# Python code the library runs for itself (its logging) raises KeyboardInterrupt once, the way a
# pending SIGINT's handler does when it runs inside that code; the interrupt must surface from
# the call, never be discarded.
RAISING_LOGGER = """
import asyncio, logging, threading
from conftest import arm_fault  # here, not in the timed call: the import takes a while
logging.basicConfig(level=logging.DEBUG)
armed = threading.Event()
def fire(method):
    if METHOD == method and armed.is_set():
        armed.clear()
        raise KeyboardInterrupt(method)
class Raising(logging.Logger):
    def getEffectiveLevel(self):
        fire("getEffectiveLevel")
        return super().getEffectiveLevel()
    def log(self, *args, **kwargs):
        fire("log")
        return super().log(*args, **kwargs)
logging.setLoggerClass(Raising)
logging.getLogger("velqor.lost_interrupt")
md = connect().market_data
time.sleep(0.3)  # the levels the connection read are stale now
async def tick():
    while True:
        await asyncio.sleep(0.01)
async def awaitable():
    ticker = asyncio.ensure_future(tick())  # the loop runs Python code every 10 ms
    armed.set()
    await md.stock_list_symbols_async()
t0 = time.time()
try:
    CALL
    say("RETURNED")
except KeyboardInterrupt as e:
    say("INTERRUPTED", round(time.time() - t0, 2), e)
"""

LOST_INTERRUPT_CASES = {
    # The level read as the blocking call starts.
    "blocking call starts": ("getEffectiveLevel", "armed.set(); md.stock_list_symbols()"),
    # The level read every 250 ms by the wait's signal check.
    "blocking call waits": ("getEffectiveLevel",
                            "threading.Timer(0.1, armed.set).start(); md.stock_list_symbols()"),
    # The level read as an awaitable is made, or while it is awaited.
    "awaitable": ("getEffectiveLevel", "asyncio.run(awaitable())"),
    # A log event of the call, written on one of the library's threads.
    "log event of the call": ("log", "armed.set(); md.stock_list_symbols()"),
    # The same when the interpreter's queue of pending calls has no room for the hand-on: the
    # wait's own signal check raises it.
    "log event, no room for a pending call": (
        "log", "arm_fault('pending_call'); armed.set(); md.stock_list_symbols()"),
}


@pytest.mark.parametrize("case", LOST_INTERRUPT_CASES)
def test_an_interrupt_raised_inside_the_librarys_logging_is_raised_from_the_call(case, services):
    method, call = LOST_INTERRUPT_CASES[case]
    services.script("GetStockListSymbols", [{"hang": True}])
    code = f"METHOD = {method!r}\n" + RAISING_LOGGER.replace("CALL", call)
    result = run_python(PRELUDE + code, env=services.env, timeout=20)
    assert result.returncode == 0, result.stderr
    word, seconds, text = result.stdout.split()
    assert (word, text) == ("INTERRUPTED", method)
    assert float(seconds) < 1.5


class _InterruptingLen(list):
    def __len__(self):
        raise KeyboardInterrupt("__len__")


class _InterruptingValue:
    @property
    def value(self):
        raise KeyboardInterrupt("value")


# User code the library runs only to read a hint or an optional attribute: an ordinary failure
# there is taken as "no such hint", but an interrupt is raised from the call.
INTERRUPTING_ARGUMENTS = {
    "a tick list's length hint": lambda velqor: velqor.TradeTickList(ticks=_InterruptingLen()),
    "an enum argument's value": lambda velqor: velqor.Contract.option(
        "AAPL", expiration="20250117", strike=100, right=_InterruptingValue()),
}


@pytest.mark.parametrize("case", INTERRUPTING_ARGUMENTS)
def test_an_interrupt_inside_user_code_the_library_reads_is_raised(case):
    import velqor
    with pytest.raises(KeyboardInterrupt):
        INTERRUPTING_ARGUMENTS[case](velqor)
