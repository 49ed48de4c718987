"""Every thread the library starts is a library thread: one type starts it and joins it, and its
end record lives as long as the thread may write to it (core/util/library_thread.hpp). Seen from
the Python code each kind of them runs: a thread that runs Python code and is not one of Python's
own is a library thread, whichever of the library's parts started it."""

import json

from conftest import run_python
from feed_support import feed_env
from stream_support import table

PROGRAM = r"""
import asyncio, json, logging, threading, time
import velqor
from native_support import native_module

hooks = native_module("velqor_test_hooks")
seen = []  # (what, the thread's name, Python's own thread, a library thread)

def note(what):
    with open(f"/proc/self/task/{threading.get_native_id()}/comm") as f:
        name = f.read().strip()
    own = not isinstance(threading.current_thread(), threading._DummyThread)
    seen.append((what, name, own, hooks.on_library_thread()))

# A log record, on the thread that logged it.
class Note(logging.Handler):
    def emit(self, record):
        note("a log record")
logging.getLogger("velqor").addHandler(Note())
logging.getLogger("velqor").setLevel(logging.DEBUG)

# The log levels, read by the bridge's refresher while nothing calls the library.
effective = logging.Logger.getEffectiveLevel
def noted_level(self):
    note("a level read")
    return effective(self)
logging.Logger.getEffectiveLevel = noted_level

# A feed callback, on the feed's delivery thread.
c = velqor.StreamingClient(velqor.Credentials("u@example.com", "pw"), velqor.Config.production())
called = threading.Event()
def callback(event):
    note("a feed callback")
    called.set()
c.start_streaming(callback)
assert called.wait(10)
c.stop_streaming()

# A stream_async handler, on a handler thread; the awaitable's outcome, handed to its loop by
# the blocking pool.
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
md = velqor.Client(email="user@example.com", password="pw", config=cfg).market_data
trades = md.stock_history_trade_builder("AAPL").start_date("20240102").end_date("20240102")
async def pull():
    loop = asyncio.get_running_loop()
    schedule = loop.call_soon_threadsafe
    def noted_schedule(*args, **kwargs):
        note("an outcome handed to the loop")
        return schedule(*args, **kwargs)
    loop.call_soon_threadsafe = noted_schedule
    await trades.stream_async(lambda chunk: note("a stream handler"))
    await md.stock_list_symbols_async()
asyncio.run(pull())

# A cache's files, read a few at once: beside the calling thread, on handler threads. The first
# file's read waits for a second one to begin (at most 10 s), so that the helpers take part.
import shutil, tempfile
from velqor import _cache
folder = tempfile.mkdtemp()
read = _cache.files._Store.read
reads = []
def noted_read(self, *args, **kwargs):
    note("a cache's day read")
    reads.append(args)
    deadline = time.monotonic() + 10
    while len(reads) == 1 and time.monotonic() < deadline:
        time.sleep(0.01)
    return read(self, *args, **kwargs)
try:
    cached = md.cached(velqor.Cache(folder))
    for day in ("20240102", "20240103"):
        cached.stock_history_trade("MSFT", date=day)  # held a day a file
    _cache.files._Store.read = noted_read
    cached.stock_history_trade("MSFT", start_date="20240102", end_date="20240103")
finally:
    _cache.files._Store.read = read
    shutil.rmtree(folder)

# Nothing calls the library: the refresher reads the levels (each 250 ms while Python idles).
# Waited for by its sign, its reading noted above, within a bound far past its period.
def refreshed():
    return any(what == "a level read" and name.startswith("velqor-levels")
               for what, name, own, library in list(seen))
deadline = time.monotonic() + 30
while not refreshed() and time.monotonic() < deadline:
    time.sleep(0.01)
print(json.dumps(seen))
"""


def test_every_thread_that_runs_python_code_for_the_library_is_a_library_thread(feed, services):
    dated = table("stock_history_trade", 3)
    at = dated["headers"].index("date")
    dated["rows"] = [r[:at] + [day] + r[at + 1:] for r, day in zip(
        dated["rows"], (20240102, 20240103, 20240103))]
    services.script("GetStockHistoryTrade", [{"table": dated, "window": True}], match="MSFT")
    services.script("GetStockHistoryTrade", [{"table": table("stock_history_trade", 3),
                                              "chunk_rows": 1}])
    services.script("GetStockListSymbols", [{"table": {"headers": ["symbol"], "rows": [["AAPL"]]}}])
    result = run_python(PROGRAM, {**feed_env(feed), **services.env}, timeout=60)
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout.splitlines()[-1])
    strangers = {(what, name) for what, name, own, library in seen if not own and not library}
    assert strangers == set(), result.stderr
    # Each kind of thread was met, and none of Python's own threads passed for a library thread.
    kinds = {(what, name.rstrip("0123456789")) for what, name, own, library in seen if library}
    assert {("a feed callback", "velqor-py-strel"), ("a stream handler", "velqor-handler"),
            ("a cache's day read", "velqor-handler"),
            ("an outcome handed to the loop", "velqor-blk-"),
            ("a level read", "velqor-levels"), ("a log record", "strelq-io")} <= kinds, kinds
    assert not any(own and library for what, name, own, library in seen), seen
