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
import os
import signal
import subprocess

import pytest

from conftest import readline_within, start_python, wait_for
from feed_support import feed_env
from stream_support import table

# Every program ends with this status: the one it chose, not a signal's or the interpreter's.
STATUS = 3

# Registered before the library's import, so that it runs after the library's exit hook: the
# exit's wait for the threads running Python code the library called. A thread that ended inside
# a library call but stayed counted there would hold every program's exit up for the wait's whole
# bound (five seconds); the library counts each wait that ran its bound out.
EXIT_WAIT = """
import atexit, json
def report_exit_wait():
    print(json.dumps({"exit waits given up": hooks.counter("velqor.exit.waits_given_up")}),
          flush=True)
atexit.register(report_exit_wait)
"""
EXIT_REPORT = {"exit waits given up": 0}

PRELUDE = EXIT_WAIT + """
import asyncio, ctypes, json, logging, os, re, sys, threading, time
import velqor
from native_support import native_module
hooks = native_module("velqor_test_hooks")
libc = ctypes.CDLL(None)  # a foreign call through it gives the interpreter's lock up
keeps_the_lock = ctypes.PyDLL(None)  # its calls keep the interpreter's lock
keeps_the_lock.pthread_cancel.argtypes = [ctypes.c_ulong]
OUT, RECORDED = sys.argv[1], sys.argv[2]
ended = []  # the native ids of the threads end_thread ended, or cancel_here cancelled
went_on = []  # those of the threads whose code went on past cancel_here's cancellation point

def end_thread(*args):
    # The program's own end of the calling thread, from Python code, as ctypes makes it.
    ended.append(threading.get_native_id())
    libc.pthread_exit(None)

def cancel_here(*args):
    # The program's cancel of the calling thread from inside code the library runs there, then a
    # cancellation point in code of a third party's (a foreign call's pthread_testcancel, as a wait
    # of pyarrow's on a condition or a file's open is one): once, on the first thread it runs on.
    if ended:
        return
    ended.append(threading.get_native_id())
    keeps_the_lock.pthread_cancel(threading.get_ident())
    libc.pthread_testcancel()
    went_on.append(threading.get_native_id())

returned = []  # the calls that on_a_cancelled_thread made and that returned

def on_a_cancelled_thread(call):
    # The call on a daemon thread of the program's, which then sleeps: a cancellation still
    # pending once the call has returned ends it there, at a cancellation point of its own code.
    def run():
        call()
        returned.append(True)
        time.sleep(60)
    on_a_thread(run)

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

def left_behind(keep=()):
    # What an ended call left where it wrote (but the names in `keep`), once that is nothing or
    # the bound passed: its temporary files go as the call unwinds on the runtime, which may come
    # after its thread has gone.
    def left():
        return sorted(name for name in os.listdir(OUT) if name not in keep)
    until(lambda: not left())
    return left()

def report(**facts):
    print(json.dumps(facts), flush=True)

def files_open():
    # The files the process has open, a name for each of its descriptors of one (not its sockets,
    # pipes, devices or event descriptors); an unnamed temporary file among them, named as deleted.
    names = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue  # the listing's own, closed by now
        if target.startswith("/") and not target.startswith(("/dev/", "/proc/")):
            names.append(target)
    return names

files_before = files_open()  # as the thread that ends starts (on_a_thread)

def files_left():
    # The files opened since then and still open, once none is or the bound passed: a reference
    # the ended thread dropped goes at the main thread's next chance.
    from collections import Counter
    def left():
        return sorted((Counter(files_open()) - Counter(files_before)).elements())
    until(lambda: not left())
    return left()

published = []  # the names in OUT of the files a call may publish, whole

def publishes(name):
    published.append(name)
    return os.path.join(OUT, name)

def whole_published():
    # The files published whole (pyarrow reads them), which an ended call may leave.
    import pyarrow.parquet
    def whole(name):
        try:
            pyarrow.parquet.read_table(os.path.join(OUT, name))
            return True
        except Exception:
            return False
    return [name for name in published if whole(name)]

def closing_writer(code):
    # The writer the library asks pyarrow.parquet for, replaced by one of the program's that runs
    # `code` as the library closes it: once every row is in, after the write's last read or wait.
    import pyarrow.parquet
    class Writer(pyarrow.parquet.ParquetWriter):
        def close(self):
            code()
            super().close()
    pyarrow.parquet.ParquetWriter = Writer

def importing(code, name):
    # The program's own import function, which runs `code` as a thread other than the main one
    # imports `name` (the library imports pyarrow as it makes a batch, after its read).
    import builtins
    plain = builtins.__import__
    def imports(module, *args, **kwargs):
        if module == name and threading.current_thread() is not threading.main_thread():
            code()
        return plain(module, *args, **kwargs)
    builtins.__import__ = imports

def warm_cached():
    # A cached view's builder of the day, which the cache holds already (the view's first pull).
    cache = velqor.Cache(os.path.join(os.path.dirname(OUT), "cache"))
    view = client.market_data.cached(cache)
    def cached_trades():
        return view.stock_history_trade_builder("AAPL").start_date("20240102").end_date(
            "20240102")
    cached_trades().stream(list)
    return cached_trades

def cold_cached():
    # A cached view's builder of the day, which the cache does not hold yet: its pull fetches it,
    # staged in a file the cache then reads back. The cache's index is opened first (as it stays
    # for the cache's life), by another symbol's pull.
    cache = velqor.Cache(os.path.join(os.path.dirname(OUT), "cold cache"))
    view = client.market_data.cached(cache)
    def cached_trades(symbol="AAPL"):
        return view.stock_history_trade_builder(symbol).start_date("20240102").end_date(
            "20240102")
    cached_trades("MSFT").stream(list)
    return cached_trades

def on_a_thread(fn):
    files_before[:] = files_open()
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
# thread ended, no file the call opened is open, the next pull of the same client (its one permit)
# got every row, and nothing was left behind where the call wrote.
PROGRAM_THREAD_AFTER = """
report(gone=thread_gone(), files=files_left(), rows=pull(),
       left=left_behind(keep=whole_published()), records=records)
"""
PROGRAM_THREAD_REPORT = {"gone": True, "files": [], "rows": 5, "left": [], "records": []}
# Where the code that ended the thread is a method of the program's own object that holds a file
# (pyarrow's writer, whose file it opened), or the program's frame that ended holds the library's
# object (an iterator, its segment open): that frame, left as it was, keeps it, as it keeps any
# object of its own.
FILES_HELD_BY_THE_ENDED_FRAME = {"a Parquet write's writer",
                                 "recording_to_parquet's writer, as it closes",
                                 "a replay_batches iteration, in its batch's making"}

# Calls of the library that run the program's code on the calling thread, each with END where
# that code goes: the code that ends the thread, or that cancels it.
CALLS_RUNNING_CODE = {
    "a stream handler": "trades().stream(END)",
    "a stream's progress callable": "trades().stream(list, progress=END)",
    "a flat-file download's progress callable": (
        'client.flatfile_to_path("STOCK", "EOD", "20240102", os.path.join(OUT, "eod"), '
        'progress=END)'),
    "a replay's callback": "velqor.replay(RECORDED, END)",
    # A call's last line; the lines before it run first, on the main thread.
    "recording_to_parquet's writer, as it closes": (
        'closing_writer(END)\n'
        'velqor.recording_to_parquet(RECORDED, publishes("recording.parquet"))'),
    "a replay_batches iteration, in its batch's making": (
        'importing(END, "pyarrow")\nlist(velqor.replay_batches(RECORDED))'),
    "a warm cached stream's handler": "warm = warm_cached()\nwarm().stream(END)",
    "a cold cached stream's handler": "cold = cold_cached()\ncold().stream(END)",
    "a warm cached to_parquet's progress callable": (
        'warm = warm_cached()\nwarm().to_parquet(publishes("cached.parquet"), progress=END)'),
}


def on_its_thread(run, call):
    """`call` (of CALLS_RUNNING_CODE) on a thread of its own, through `run` (on_a_thread or
    on_a_cancelled_thread), its setup first."""
    setup, _, last = call.rpartition("\n")
    return f"{setup}\n{run}(lambda: {last})\n"


PROGRAM_THREAD_CASES = {
    **{case: on_its_thread("on_a_thread", call.replace("END", "end_thread"))
       for case, call in CALLS_RUNNING_CODE.items()},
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
report(gone=thread_gone(), got=got, left=left_behind(),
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

# A cancellation the program sends its own thread from inside code the library runs there (Python
# code, or a third party's), and then a cancellation point of that code's. Acted on there, the
# thread would end inside code whose frames and state are not written for it (pyarrow ends the
# process where it meets one in a wait of its own; the cache's file lock and transaction would be
# left held). The library holds it off in such code: the code goes on, and the thread ends at a
# turn of the program's own blocking call, or at its own next cancellation point once the call
# returned; the call gives back its permit and leaves nothing where it wrote.
CANCELLED_AFTER = """
report(gone=thread_gone(), went_on=went_on == ended, files=files_left(), rows=pull(),
       left=left_behind(keep=whole_published()), records=records, IN_ITS_CALL)
"""
CANCELLED_REPORT = {"gone": True, "went_on": True, "files": [], "rows": 5, "left": [],
                    "records": []}
# The calls that make turns, each of them one after its last blocking step too: the thread ends in
# the call, which does not return, wherever in it the code that sent the cancellation ran. (The
# calls that make none return, and the thread ends once they have.)
ENDS_IN_ITS_CALL = set(CALLS_RUNNING_CODE)


def cancelled_case(case, code):
    """The program and report of a case of PROGRAM_THREAD_CANCEL_CASES."""
    if case in ENDS_IN_ITS_CALL:
        return (code + CANCELLED_AFTER.replace("IN_ITS_CALL", "returned=bool(returned)"),
                {**CANCELLED_REPORT, "returned": False})
    return code + CANCELLED_AFTER.replace(", IN_ITS_CALL", ""), CANCELLED_REPORT

PROGRAM_THREAD_CANCEL_CASES = {
    **{case: on_its_thread("on_a_cancelled_thread", call.replace("END", "cancel_here"))
       for case, call in CALLS_RUNNING_CODE.items()},
    # pyarrow reads the program's batches, a Python generator, as the list's from_arrow reads the
    # stream it exported: the cancellation comes inside pyarrow's frames.
    "from_arrow, inside pyarrow's read of a Python stream": """
import pyarrow as pa
listed = client.market_data.stock_history_trade("AAPL", start_date="20240102",
                                                end_date="20240102")
table = listed.to_arrow()
def batches():
    cancel_here()
    yield from table.to_batches()
on_a_cancelled_thread(lambda: type(listed).from_arrow(
    pa.RecordBatchReader.from_batches(table.schema, batches())))
""",
    "an awaitable's progress callable, on its loop": """
async def run():
    await trades().stream_async(lambda chunk: None, progress=cancel_here)
on_a_cancelled_thread(lambda: asyncio.run(run()))
""",
    "a log handler on the calling thread": """
class Cancelling(logging.Handler):
    def handle(self, record):
        if threading.current_thread().name == "caller":
            cancel_here()
        return True
logging.getLogger("velqor").setLevel(1)
logging.getLogger("velqor").addHandler(Cancelling())
os.environ["QUORVIN_MARKET_DATA_PORT"] = "bad"  # a record the reading of the settings makes
def caller():
    velqor.Config.production()
    time.sleep(60)
threading.Thread(target=caller, name="caller", daemon=True).start()
""",
}

# A Parquet write: its progress callable, and the library's calls into pyarrow's writer, on the
# calling thread. The thread ends in the call, which does not return; the file is whole, or, where
# a turn of the write came after the code that sent the cancellation (as the call's parts and
# turns fall), not there.
WRITE_CANCELLED = """
import pyarrow.parquet
target = os.path.join(OUT, "trades.parquet")
WRITE
gone = thread_gone()
written = pyarrow.parquet.read_table(target).num_rows if os.path.exists(target) else None
report(gone=gone, went_on=went_on == ended, files=files_left(), rows=pull(),
       whole=written in (None, 5), left=left_behind(keep=["trades.parquet"]), records=records,
       returned=bool(returned))
"""
WRITE_CANCELLED_REPORT = {"gone": True, "went_on": True, "files": [], "rows": 5, "whole": True,
                          "left": [], "records": [], "returned": False}
WRITES_CANCELLED = {
    "a Parquet write's progress callable": """
on_a_cancelled_thread(lambda: trades().to_parquet(target, progress=cancel_here))
""",
    "a Parquet write's writer": """
class Writer(pyarrow.parquet.ParquetWriter):
    def write_table(self, *args, **kwargs):
        cancel_here()
        return super().write_table(*args, **kwargs)
pyarrow.parquet.ParquetWriter = Writer
on_a_cancelled_thread(lambda: trades().to_parquet(target))
""",
    # After the stream's last turn: the file's close, sync and publish.
    "a Parquet write's writer, as it closes": """
closing_writer(cancel_here)
on_a_cancelled_thread(lambda: trades().to_parquet(target))
""",
}

# The same where the code runs on a thread of the library's, which acts on no cancellation: the
# code goes on, and so does the thread, serving its run to its end.
LIBRARY_THREAD_CANCEL_CASES = {
    # The handler's thread, back in its pool, waits there for the next job.
    "a stream_async handler, on a handler thread": ("""
got = asyncio.run(outcome_async(lambda: trades().stream_async(cancel_here)))
waits = hooks.keep_the_lock_until_it_waits(ended[0], 30.0)
report(went_on=went_on == ended != [], got=got, waits=waits,
       alive=os.path.exists(f"/proc/self/task/{ended[0]}"), rows=asyncio.run(pull_async()),
       records=records)
""", {"went_on": True, "got": "returned", "waits": True, "alive": True, "rows": 5,
      "records": []}),
    "a cache's job on a handler thread": ("""
def day(item):
    if hooks.on_library_thread():
        cancel_here()
    else:
        until(lambda: went_on)  # the calling thread's item waits for the helper's to go on
    return item * 2
got = velqor._hooks.each(day, list(range(8)), 2)
report(went_on=went_on == ended != [], got=got, records=records)
""", {"went_on": True, "got": [0, 2, 4, 6, 8, 10, 12, 14], "records": []}),
    "a feed callback": ("""
feed = streaming_client()
events = []
def callback(event):
    cancel_here()
    events.append(event)
feed.start_streaming(callback)
delivered = until(lambda: went_on) and until(lambda: len(events) > 1)
streaming = feed.is_streaming()
feed.stop_streaming()
report(went_on=went_on == ended != [], delivered=delivered, streaming=streaming,
       records=records)
""", {"went_on": True, "delivered": True, "streaming": True, "records": []}),
}

# A warm cached pull: the cache reads its held day on the calling thread, and pyarrow, opening the
# day's file, meets the cancellation. The pull, which has no wait of its own, ends with a turn of
# its own, where the thread ends; the cache let go of what it held: another pull reads the day
# from it, with no request of its own.
CACHED_PULL = """
import pyarrow.parquet
cache = velqor.Cache(os.path.join(os.path.dirname(OUT), "cache"))
view = client.market_data.cached(cache)
def cached_trades():
    return view.stock_history_trade_builder("AAPL").start_date("20240102").end_date("20240102")
warm = []
cached_trades().stream(warm.extend)
class Held(pyarrow.parquet.ParquetFile):
    def __init__(self, *args, **kwargs):
        if threading.current_thread().name == "puller":
            cancel_here()
        super().__init__(*args, **kwargs)
pyarrow.parquet.ParquetFile = Held
def puller():
    cached_trades().stream(list)
    returned.append(True)
    time.sleep(60)
threading.Thread(target=puller, name="puller", daemon=True).start()
gone = thread_gone()
pyarrow.parquet.ParquetFile = Held.__bases__[0]
again = []
cached_trades().stream(again.extend)
report(gone=gone, went_on=went_on == ended, warm=len(warm), again=len(again), records=records,
       returned=bool(returned))
"""
CACHED_PULL_REPORT = {"gone": True, "went_on": True, "warm": 5, "again": 5, "records": [],
                      "returned": False}

# A cold cached pull: the cache's Python code fetches the day by a blocking call of the client's,
# which the server holds, and the program cancels the thread meanwhile. Ended in that call's wait,
# the thread would leave the cache's frames (its lock of the key, its index's transaction) as they
# were: the cancellation waits for the last turn of the program's own call, once the cache's code
# has returned. The pull got its rows, and the cache holds the day (the one request is the cold
# pull's).
COLD_CACHED_PULL = """
cache = velqor.Cache(os.path.join(os.path.dirname(OUT), "cache"))
view = client.market_data.cached(cache)
def cached_trades():
    return view.stock_history_trade_builder("AAPL").start_date("20240102").end_date("20240102")
got = []
def puller():
    cached_trades().stream(got.extend)
    returned.append(True)
    time.sleep(60)
pulling = threading.Thread(target=puller, daemon=True)
pulling.start()
print("HELD", flush=True)  # the test answers once the server holds the cache's request
sys.stdin.readline()
ended.append(pulling.native_id)
keeps_the_lock.pthread_cancel(pulling.ident)
print("LET_GO", flush=True)
sys.stdin.readline()
gone = thread_gone()
again = []
cached_trades().stream(again.extend)
report(gone=gone, got=len(got), again=len(again), records=records, returned=bool(returned))
"""
COLD_CACHED_PULL_REPORT = {"gone": True, "got": 5, "again": 5, "records": [], "returned": False}

# The rows of recording(), which pyarrow's reader asks the library for, a batch at a time, taking
# the interpreter's lock for each: a cancellation that came in one (here as the library imports
# pyarrow, making a batch) is not acted on inside pyarrow's frames, whose take of the lock would be
# unwound without it (the process ends there), but at the program's own cancellation point once
# the reader has returned. The program's main thread waits without the lock meanwhile (in its read
# of stdin, until the test saw the reader's thread gone), so that no take of the lock waits on a
# condition, where the interpreter itself would meet the cancellation.
READER_CANCELLED = """
import platform
READ = {"x86_64": 0, "aarch64": 63}[platform.machine()]  # the read system call's number
main = threading.get_native_id()
def main_reads():
    with open(f"/proc/self/task/{main}/syscall") as f:
        return f.read().split()[0] == str(READ)
importing(cancel_here, "pyarrow")
def read():
    until(main_reads)
    velqor.recording(RECORDED).read_all()
    returned.append(True)
    libc.pthread_testcancel()  # the program's own cancellation point, without the lock
    went_on.append("past its cancellation point")
reader = threading.Thread(target=read, daemon=True)
reader.start()
print(f"GONE {reader.native_id}", flush=True)
sys.stdin.readline()
report(gone=thread_gone(), went_on=went_on == ended, returned=bool(returned), records=records)
"""
READER_CANCELLED_REPORT = {"gone": True, "went_on": True, "returned": True, "records": []}


def run_program(code, env, tmp_path, recorded, feed, services):
    """How the program ended (its status, "hung", or the signal that ended it), its last line,
    and its stderr. A program that says DROP has the feed drop its connections first; one that
    says HELD waits until the server holds a request of its, and one that says LET_GO until the
    server let its holds go."""
    out = tmp_path / "out"
    out.mkdir()
    steps = {"DROP\n": lambda: feed.cmd({"cmd": "drop"}),
             "HELD\n": lambda: wait_for(lambda: services.requests("GetStockHistoryTrade")),
             "LET_GO\n": lambda: services.let_go("fetch")}
    with open(tmp_path / "stderr", "w+") as err:
        proc = start_python(PRELUDE + code + f"\nsys.exit({STATUS})\n", env,
                            args=[str(out), recorded], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=err)
        # A program that says GONE and a thread's id waits, without the interpreter's lock, until
        # that thread has ended.
        lines = []
        while line := readline_within(proc, timeout=90):
            if line.startswith("GONE "):
                task = f"/proc/{proc.pid}/task/{line.split()[1]}"
                wait_for(lambda: not os.path.exists(task), timeout=30)
                try:
                    proc.stdin.write("\n")
                    proc.stdin.flush()
                except BrokenPipeError:
                    pass  # the program ended meanwhile: its status tells how
            elif line in steps:
                steps[line]()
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
PULL_HELD_OPEN = {"a stream's progress callable", "cancelled in a stream's progress callable"}
DOWNLOAD_HELD_OPEN = {"a flat-file download's progress callable",
                      "cancelled in a flat-file download's progress callable"}

CASES = {**{case: (code + PROGRAM_THREAD_AFTER, PROGRAM_THREAD_REPORT)
            for case, code in PROGRAM_THREAD_CASES.items()
            if case not in FILES_HELD_BY_THE_ENDED_FRAME},
         **{case: (code + PROGRAM_THREAD_AFTER.replace("files=files_left(), ", ""),
                   {k: v for k, v in PROGRAM_THREAD_REPORT.items() if k != "files"})
            for case, code in PROGRAM_THREAD_CASES.items()
            if case in FILES_HELD_BY_THE_ENDED_FRAME},
         **LIBRARY_THREAD_CASES,
         **{f"cancelled in {case}": cancelled_case(case, code)
            for case, code in PROGRAM_THREAD_CANCEL_CASES.items()},
         **{f"cancelled in {case}": case_code
            for case, case_code in LIBRARY_THREAD_CANCEL_CASES.items()},
         **{f"cancelled in {case}": (WRITE_CANCELLED.replace("WRITE", code),
                                      WRITE_CANCELLED_REPORT)
            for case, code in WRITES_CANCELLED.items()},
         "cancelled in a warm cached pull's read of its day": (CACHED_PULL, CACHED_PULL_REPORT),
         "cancelled in a cold cached pull's fetch of its day": (COLD_CACHED_PULL,
                                                               COLD_CACHED_PULL_REPORT),
         "cancelled in recording()'s reader, in its batch's making": (READER_CANCELLED,
                                                                     READER_CANCELLED_REPORT)}
# The request the server holds until the program says LET_GO, and the requests each case makes
# where that is its point.
FETCH_HELD = {"cancelled in a cold cached pull's fetch of its day"}
REQUESTS = {"cancelled in a cold cached pull's fetch of its day": 1}


@pytest.mark.parametrize("case", CASES)
def test_python_code_the_library_runs_ends_its_own_thread_and_the_program_goes_on(
        case, services, feed, flat_files, recorded_quotes, tmp_path):
    rows = [{"table": table("stock_history_trade", 5), "chunk_rows": 1}]
    first = rows + [{"hang": True}] if case in PULL_HELD_OPEN else rows
    if case in FETCH_HELD:
        first = [{"hold": "fetch"}] + rows
    services.script("GetStockHistoryTrade", first, *[rows] * 64)
    if case in DOWNLOAD_HELD_OPEN:
        flat_files.command(cmd="script", listener=0, connections=[
            {"reply": [{"blob": {"from": 0, "to": 64}}, {"stall": True}]}])
    code, expected = CASES[case]
    env = {**services.env, **flat_files.env, **feed_env(feed)}
    status, lines, stderr = run_program(code, env, tmp_path, recorded_quotes, feed, services)
    assert status == STATUS, stderr
    assert "Fatal" not in stderr and "Traceback" not in stderr, stderr
    assert [json.loads(line) for line in lines[-2:]] == [expected, EXIT_REPORT], stderr
    if case in REQUESTS:
        assert len(services.requests("GetStockHistoryTrade")) == REQUESTS[case]


# --- a thread the program cancels in a blocking call ------------------------------------------
# A daemon thread of the program's waits in a blocking call whose server never answers, and the
# program cancels it (pthread_cancel) while it is held between two turns of its wait. The main
# thread keeps the interpreter's lock from the cancel until the cancelled thread waits to take it
# for its signal check: a cancellation acted on in that wait would leave the interpreter's own
# mutex taken, and every thread waiting on it. The thread ends without the lock, its call is
# cancelled, and its one permit serves the next call.

CANCELLED = EXIT_WAIT + """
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
returned = []
waiting = threading.Thread(target=lambda: returned.append(CALL(md)), daemon=True)
waiting.start()
held = hooks.wait_held("signal_check", 30)
keeps_the_lock.pthread_cancel(waiting.ident)
if ANSWERED:
    print("ANSWER", flush=True)  # the test has the server answer the call meanwhile
    sys.stdin.readline()
    time.sleep(0.3)  # the answer's way to the call
hooks.let_go("signal_check")
waited = hooks.keep_the_lock_until_it_waits(waiting.native_id, 30.0)
deadline = time.monotonic() + 30
while os.path.exists(f"/proc/self/task/{waiting.native_id}") and time.monotonic() < deadline:
    time.sleep(0.005)
gone = not os.path.exists(f"/proc/self/task/{waiting.native_id}")
print(json.dumps({"held": held, "waited": waited, "gone": gone, "returned": bool(returned),
                  "after": list(md.stock_list_symbols())}), flush=True)
sys.exit(STATUS)
"""

LIST_PULL = "lambda md: md.stock_history_eod('AAPL', '20240102', '20240102')"
# Each call, the service's method it asks for and what the server answers it with (None: it asks
# for none): a call the server holds open, which the cancellation cancels, or one it answers once
# the test lets it go.
CANCELLED_CALLS = {
    "a list pull": ("GetStockHistoryEod", [{"hang": True}], LIST_PULL),
    # Its turns wait on a condition of the stream's, a cancellation point of their own.
    "a chunk stream": ("GetStockHistoryTrade", [{"hang": True}],
                       "lambda md: md.stock_history_trade_builder('AAPL').start_date('20240102')"
                       ".end_date('20240102').stream(list)"),
    # A replay paced to last for ever: its turns sleep until the next event is due.
    "a paced replay": (None, None,
                       "lambda md: velqor.replay(RECORDED, lambda event: None, speed=1e-9)"),
    # Answered while its thread is held between two turns: the next turn finds the call done, and
    # the cancellation ends the thread at that last turn, rather than in the interpreter's code
    # once the call has returned.
    "a list pull answered as its cancellation comes": (
        "GetStockHistoryEod", [{"hold": "answer"}, {"table": table("stock_history_eod", 3)}],
        LIST_PULL),
}


@pytest.mark.parametrize("case", CANCELLED_CALLS)
def test_a_thread_cancelled_in_a_blocking_call_ends_and_gives_its_call_back(
        case, services, recorded_quotes):
    method, answer, call = CANCELLED_CALLS[case]
    if method is not None:
        services.script(method, answer)
    answered = method is not None and {"hang": True} not in answer
    services.script_rows("GetStockListSymbols", "symbol", ["AAPL"])
    code = CANCELLED.replace("CALL(md)", f"({call})(md)").replace("STATUS", str(STATUS))
    code = f"RECORDED, ANSWERED = {recorded_quotes!r}, {answered}\n" + code
    proc = start_python(code, services.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE)
    lines = []
    while line := readline_within(proc, timeout=90):
        if line == "ANSWER\n":
            services.let_go("answer")
            wait_for(lambda: services.dravoq.json_command({"cmd": "in_flight"})["in_flight"] == 0)
            proc.stdin.write("\n")
            proc.stdin.flush()
        else:
            lines.append(line)
    try:
        proc.wait(timeout=90)
    except subprocess.TimeoutExpired:
        proc.kill()
        pytest.fail(f"the program hung: {lines}{proc.communicate()}")
    err = proc.stderr.read()
    assert proc.returncode == STATUS, err
    assert [json.loads(line) for line in lines] == [
        {"held": True, "waited": True, "gone": True, "returned": False, "after": ["AAPL"]},
        EXIT_REPORT], err
    cancelled = method is not None and not answered
    assert wait_for(lambda: services.cancelled() == int(cancelled))
