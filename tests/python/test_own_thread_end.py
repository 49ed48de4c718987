"""A thread the program ends itself inside Python code the library runs, before any exit.

Python code may end its own thread through ctypes (`pthread_exit`), and a program may cancel one of
its threads (`pthread_cancel`). A foreign call through ctypes gives the interpreter's lock up, so
the thread unwinds without it, out of the Python code and through the library's frames that called
that code. Each of those frames gives back what it holds in a way valid for a thread that holds no
lock, the thread ends, and the program goes on: a thread of the program's ends as it would have
ended in the interpreter's own code; where the library's own thread ran the code, the library
notices and carries on, or fails that run or session with an error, and its next one works.
"""

import json
import signal
import subprocess

import pytest

from conftest import readline_within, start_python, wait_for
from feed_support import feed_env
from stream_support import table

# Every program ends with this status: the one it chose, not a signal's or the interpreter's.
STATUS = 3

PRELUDE = """
import asyncio, ctypes, json, logging, os, re, sys, threading, time
import velqor
from native_support import native_module
hooks = native_module("velqor_test_hooks")
libc = ctypes.CDLL(None)  # a foreign call through it gives the interpreter's lock up
OUT, RECORDED = sys.argv[1], sys.argv[2]
ended = []  # the native ids of the threads end_thread ended

def end_thread(*args):
    # The program's own end of the calling thread, from Python code, as ctypes makes it.
    ended.append(threading.get_native_id())
    libc.pthread_exit(None)

def thread_name():
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        return f.read().strip()

def until(predicate, bound=30):
    deadline = time.monotonic() + bound
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.005)
    return True

def thread_gone():
    # Whether the first thread end_thread ran on has ended (its task is gone from the process).
    return until(lambda: ended) and until(
        lambda: not os.path.exists(f"/proc/self/task/{ended[0]}"))

def report(**facts):
    print(json.dumps(facts), flush=True)

def on_a_thread(fn):
    threading.Thread(target=fn, daemon=True).start()

def outcome(call):
    try:
        call()
        return "returned"
    except BaseException as e:
        return f"{type(e).__name__}: {e}"

records = []  # the library's records at ERROR
class Keep(logging.Handler):
    def emit(self, record):
        if record.levelno >= logging.ERROR:
            records.append([record.name, record.levelname, record.getMessage()])
logging.getLogger("velqor").addHandler(Keep())

cfg = velqor.Config.production()  # the environment points it at the fakes
cfg.bulk_fetch = "off"
cfg.max_concurrent_requests = 1  # a permit an ended call kept would hold up every later one
client = velqor.Client(email="user@example.com", password="pw", config=cfg)

def trades():
    return client.market_data.stock_history_trade_builder("AAPL").start_date(
        "20240102").end_date("20240102")

def pull():
    # The rows a later pull of the same client gets.
    rows = []
    trades().stream(rows.extend)
    return len(rows)

async def pull_async():
    rows = []
    await trades().stream_async(rows.extend)
    return len(rows)

def streaming_client():
    return velqor.StreamingClient(velqor.Credentials("user@example.com", "pw"),
                                  velqor.Config.production())

def feed_goes_on(feed):
    # After its session failed: a stop, then a new start that delivers.
    stopped = until(lambda: not feed.is_streaming())
    feed.stop_streaming()
    events = []
    feed.start_streaming(events.append)
    delivered = until(lambda: events)
    feed.stop_streaming()
    return stopped and delivered

async def outcome_async(make):
    try:
        await make()
        return "returned"
    except Exception as e:
        return f"{type(e).__name__}: {e}"

def library_thread_named(name):
    return lambda: thread_name() == name

class EndingHandler(logging.Handler):
    # A handler of the library's records that ends, once, the first thread it runs on where
    # `ends()` holds, and then notes the names of the threads it runs on. It takes no lock of its
    # own (the handler's lock, taken by Handler.handle, would stay taken with the thread).
    def __init__(self, ends):
        super().__init__()
        self.ends, self.seen = ends, []
    def handle(self, record):
        if ended:
            self.seen.append(thread_name())
        elif self.ends():
            end_thread()
        return True

def logged_to(ends):
    handler = EndingHandler(ends)
    logging.getLogger("velqor").setLevel(1)
    logging.getLogger("velqor").addHandler(handler)
    return handler
"""

# What a thread of the program's left (every call below runs on a daemon thread of its own): the
# thread ended, the next pull of the same client (its one permit) got every row, and nothing was
# left behind where the call wrote.
PROGRAM_THREAD_AFTER = """
report(gone=thread_gone(), rows=pull(), left=sorted(os.listdir(OUT)), records=records)
"""
PROGRAM_THREAD_REPORT = {"gone": True, "rows": 5, "left": [], "records": []}

PROGRAM_THREAD_CASES = {
    "a stream handler": """
on_a_thread(lambda: trades().stream(end_thread))
""",
    "a stream's progress callable": """
on_a_thread(lambda: trades().stream(list, progress=end_thread))
""",
    "a Parquet write's progress callable": """
on_a_thread(lambda: trades().to_parquet(os.path.join(OUT, "trades.parquet"), progress=end_thread))
""",
    # The writer the library asks pyarrow.parquet for, replaced by one of the program's.
    "a Parquet write's writer": """
import pyarrow.parquet
class Writer(pyarrow.parquet.ParquetWriter):
    def write_table(self, *args, **kwargs):
        end_thread()
pyarrow.parquet.ParquetWriter = Writer
on_a_thread(lambda: trades().to_parquet(os.path.join(OUT, "trades.parquet")))
""",
    "a flat-file download's progress callable": """
on_a_thread(lambda: client.flatfile_to_path("STOCK", "EOD", "20240102", os.path.join(OUT, "eod"),
                                            progress=end_thread))
""",
    "a replay's callback": """
on_a_thread(lambda: velqor.replay(RECORDED, end_thread))
""",
    "an awaitable's progress callable, on its loop": """
async def run():
    await trades().stream_async(lambda chunk: None, progress=end_thread)
on_a_thread(lambda: asyncio.run(run()))
""",
    "a log handler on the calling thread": """
logged_to(lambda: threading.current_thread().name == "caller")
os.environ["QUORVIN_MARKET_DATA_PORT"] = "bad"  # a record the reading of the settings makes
threading.Thread(target=velqor.Config.production, name="caller", daemon=True).start()
""",
}

# Where the library's own thread runs the code: its owner notices, fails what the thread served
# with an error, and the next run or session works.
LIBRARY_THREAD_CASES = {
    "a feed callback": ("""
feed = streaming_client()
feed.start_streaming(end_thread)
report(gone=thread_gone(), goes_on=feed_goes_on(feed), records=records)
""", {"gone": True, "goes_on": True, "records": [[
        "velqor.python", "ERROR",
        "velqor-py-strelq-dispatcher panicked in event iteration machinery; StreamingClient "
        "transitioning to failed state reason=the dispatcher's thread was ended inside code it "
        "ran (pthread_exit or pthread_cancel in a callback or a log handler)"]]}),
    "a Client's feed callback": ("""
feed = client.stream
feed.start_streaming(end_thread)
report(gone=thread_gone(), goes_on=feed_goes_on(feed), records=records)
""", {"gone": True, "goes_on": True, "records": [[
        "velqor.client", "ERROR",
        "velqor-strelq-dispatcher panicked in event iteration machinery; failed state recorded "
        "by the dispatcher body reason=the dispatcher's thread was ended inside code it ran "
        "(pthread_exit or pthread_cancel in a callback or a log handler)"]]}),
    "a stream_async handler, on a handler thread": ("""
got = asyncio.run(outcome_async(lambda: trades().stream_async(end_thread)))
report(gone=thread_gone(), got=got, rows=asyncio.run(pull_async()), records=records)
""", {"gone": True, "rows": 5, "records": [],
      "got": "RuntimeError: stream handler task did not complete: the handler ended the thread "
             "it ran on (pthread_exit or pthread_cancel)"}),
    # The writer's close runs as the awaitable's outcome is made, on a thread of the blocking pool.
    "a to_parquet_async writer's close, on the blocking pool": ("""
import pyarrow.parquet
class Writer(pyarrow.parquet.ParquetWriter):
    def close(self):
        if not ended:
            end_thread()
        super().close()
pyarrow.parquet.ParquetWriter = Writer
got = asyncio.run(outcome_async(
    lambda: trades().to_parquet_async(os.path.join(OUT, "trades.parquet"))))
report(gone=thread_gone(), got=got, left=os.listdir(OUT),
       rows=asyncio.run(pull_async()), records=records)
""", {"gone": True, "left": [], "rows": 5, "records": [],
      "got": "RuntimeError: convert closure panicked: Python code it ran ended the thread that "
             "delivered it (pthread_exit or pthread_cancel)"}),
    # The days a cache reads and writes beside its calling thread, on the handler threads.
    "a cache's job on a handler thread": ("""
def day(item):
    if not hooks.on_library_thread():
        until(lambda: ended)  # the calling thread's item waits for the helper's to end it
    elif not ended:
        end_thread()
    return item * 2
got = outcome(lambda: velqor._hooks.each(day, list(range(8)), 2))
report(gone=thread_gone(), got=re.sub(r"item \\d+", "item N", got),
       again=velqor._hooks.each(lambda item: item * 2, list(range(8)), 2), records=records)
""", {"gone": True, "again": [0, 2, 4, 6, 8, 10, 12, 14], "records": [],
      "got": "RuntimeError: each: fn ended the library thread it ran on (pthread_exit or "
             "pthread_cancel) at item N, which was left undone"}),
    # The records of the runtime's I/O workers, which their forwarder delivers.
    "a log handler on the records' forwarder": ("""
handler = logged_to(library_thread_named("velqor-log"))
# Pulls until the workers' records, made once the library has read the new level, reach it.
until(lambda: ended or (pull() and time.sleep(0.05)))
gone = thread_gone()
rows = pull()
report(gone=gone, rows=rows, forwarded=until(lambda: "velqor-log" in handler.seen),
       records=records)
""", {"gone": True, "rows": 5, "forwarded": True, "records": []}),
    "a log handler on a feed session's I/O thread": ("""
logged_to(library_thread_named("strelq-io"))
feed = streaming_client()
feed.start_streaming(lambda event: None)
report(gone=thread_gone(), goes_on=feed_goes_on(feed))
""", {"gone": True, "goes_on": True}),
    "a log handler on a feed step's thread": ("""
logged_to(library_thread_named("velqor-feed-job"))
feed = streaming_client()
got = outcome(lambda: feed.start_streaming(lambda event: None))
gone = thread_gone()
feed.stop_streaming()
report(gone=gone, got=got, goes_on=feed_goes_on(feed))
""", {"gone": True, "goes_on": True,
      "got": "PanicException: task 0 panicked with message \"the feed step's thread was ended "
             "inside Python code it ran (pthread_exit or pthread_cancel in a log handler)\""}),
    # The reconnect callback runs on a thread of its own, which the session's I/O thread waits
    # for: the session ends as when the callback raises, with no further attempt.
    "a reconnect callback": ("""
settings = velqor.Config.production()
settings.reconnect_callback = end_thread
feed = velqor.StreamingClient(velqor.Credentials("user@example.com", "pw"), settings)
events = []
feed.start_streaming(events.append)
until(lambda: events)
print("DROP", flush=True)  # the test drops the connection
sys.stdin.readline()
exhausted = until(lambda: "reconnects_exhausted" in [e.kind for e in events])
report(gone=thread_gone(), exhausted=exhausted, goes_on=feed_goes_on(feed), records=records)
""", {"gone": True, "exhausted": True, "goes_on": True, "records": []}),
    # A logger class of the program's, whose level the bridge's own thread reads while the
    # library is idle: once it ended that thread, the next reading starts another.
    "a logger's level, read by the level refresher": ("""
class Ending(logging.Logger):
    def getEffectiveLevel(self):
        if thread_name() == "velqor-levels":
            readers.append(threading.get_native_id())
            if not ended:
                end_thread()
        return super().getEffectiveLevel()
readers = []
logging.setLoggerClass(Ending)
logging.getLogger("velqor.strelq.io_loop.ping")  # a target's logger, of that class
velqor.Config.production()  # a reading, which starts the refresher if none runs
gone = thread_gone()
read_again = until(lambda: velqor.Config.production() and any(r != ended[0] for r in readers))
report(gone=gone, read_again=read_again, records=records)
""", {"gone": True, "read_again": True, "records": []}),
}


def run_program(code, env, tmp_path, recorded, feed):
    """How the program ended (its status, "hung", or the signal that ended it), its last line,
    and its stderr. A program that says DROP has the feed drop its connections first."""
    out = tmp_path / "out"
    out.mkdir()
    with open(tmp_path / "stderr", "w+") as err:
        proc = start_python(PRELUDE + code + f"\nsys.exit({STATUS})\n", env,
                            args=[str(out), recorded], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=err)
        lines = []
        while line := readline_within(proc, timeout=90):
            if line == "DROP\n":
                feed.cmd({"cmd": "drop"})
                proc.stdin.write("\n")
                proc.stdin.flush()
            lines.append(line)
        try:
            proc.wait(timeout=90)
            killed = False
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            killed = True
        err.seek(0)
        stderr = err.read()
    if killed or proc.returncode == -signal.SIGKILL:
        return "hung", lines, stderr
    if proc.returncode < 0:
        return f"ended by {signal.Signals(-proc.returncode).name}", lines, stderr
    return proc.returncode, lines, stderr


# A progress callable runs inside the call's wait only while the call is under way: in these cases
# the server sends a first part and then holds the call open.
PULL_HELD_OPEN = {"a stream's progress callable"}
DOWNLOAD_HELD_OPEN = {"a flat-file download's progress callable"}

CASES = {**{case: (code + PROGRAM_THREAD_AFTER, PROGRAM_THREAD_REPORT)
            for case, code in PROGRAM_THREAD_CASES.items()},
         **LIBRARY_THREAD_CASES}


@pytest.mark.parametrize("case", CASES)
def test_python_code_the_library_runs_ends_its_own_thread_and_the_program_goes_on(
        case, services, feed, flat_files, recorded_quotes, tmp_path):
    rows = [{"table": table("stock_history_trade", 5), "chunk_rows": 1}]
    first = rows + [{"hang": True}] if case in PULL_HELD_OPEN else rows
    services.script("GetStockHistoryTrade", first, *[rows] * 64)
    if case in DOWNLOAD_HELD_OPEN:
        flat_files.command(cmd="script", listener=0, connections=[
            {"reply": [{"blob": {"from": 0, "to": 64}}, {"stall": True}]}])
    code, expected = CASES[case]
    env = {**services.env, **flat_files.env, **feed_env(feed)}
    status, lines, stderr = run_program(code, env, tmp_path, recorded_quotes, feed)
    assert status == STATUS, stderr
    assert "Fatal" not in stderr and "Traceback" not in stderr, stderr
    assert json.loads(lines[-1]) == expected, stderr


# --- a thread the program cancels in a blocking call ------------------------------------------
# A daemon thread of the program's waits in a blocking call whose server never answers, and the
# program cancels it (pthread_cancel) while it is held between two turns of its wait. The main
# thread keeps the interpreter's lock from the cancel until the cancelled thread waits to take it
# for its signal check: a cancellation acted on in that wait would leave the interpreter's own
# mutex taken, and every thread waiting on it. The thread ends without the lock, its call is
# cancelled, and its one permit serves the next call.

CANCELLED = """
import ctypes, json, os, sys, threading, time
import velqor
from native_support import native_module
hooks = native_module("velqor_test_hooks")
keeps_the_lock = ctypes.PyDLL(None)  # its calls keep the interpreter's lock
keeps_the_lock.pthread_cancel.argtypes = [ctypes.c_ulong]
cfg = velqor.Config.production()  # the environment points it at the fakes
cfg.bulk_fetch = "off"
cfg.max_concurrent_requests = 1  # a permit the cancelled call kept would hold up the next one
md = velqor.Client(email="user@example.com", password="pw", config=cfg).market_data
hooks.hold("signal_check")
waiting = threading.Thread(target=lambda: CALL(md), daemon=True)
waiting.start()
held = hooks.wait_held("signal_check", 30)
keeps_the_lock.pthread_cancel(waiting.ident)
hooks.let_go("signal_check")
waited = hooks.keep_the_lock_until_it_waits(waiting.native_id, 30.0)
deadline = time.monotonic() + 30
while os.path.exists(f"/proc/self/task/{waiting.native_id}") and time.monotonic() < deadline:
    time.sleep(0.005)
gone = not os.path.exists(f"/proc/self/task/{waiting.native_id}")
print(json.dumps({"held": held, "waited": waited, "gone": gone,
                  "after": list(md.stock_list_symbols())}), flush=True)
sys.exit(STATUS)
"""

CANCELLED_CALLS = {
    "a list pull": ("GetStockHistoryEod",
                    "lambda md: md.stock_history_eod('AAPL', '20240102', '20240102')"),
    # Its turns wait on a condition of the stream's, a cancellation point of their own.
    "a chunk stream": ("GetStockHistoryTrade",
                       "lambda md: md.stock_history_trade_builder('AAPL').start_date('20240102')"
                       ".end_date('20240102').stream(list)"),
}


@pytest.mark.parametrize("case", CANCELLED_CALLS)
def test_a_thread_cancelled_in_a_blocking_call_ends_and_gives_its_call_back(case, services):
    method, call = CANCELLED_CALLS[case]
    services.script(method, [{"hang": True}])
    services.script_rows("GetStockListSymbols", "symbol", ["AAPL"])
    code = CANCELLED.replace("CALL(md)", f"({call})(md)").replace("STATUS", str(STATUS))
    proc = start_python(code, services.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = proc.communicate(timeout=90)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"the program hung: {out}{err}")
    assert proc.returncode == STATUS, err
    assert json.loads(out) == {"held": True, "waited": True, "gone": True, "after": ["AAPL"]}, err
    assert wait_for(lambda: services.cancelled() == 1)
