"""What the module makes once per process is made by its import, on the importing thread. A
function-local static's guard is a lock, and so is a once-control (std::call_once,
pthread_once): made or run first on a library thread, a fork while that thread is inside the
making leaves the child the lock taken for good, and a making that may give the interpreter lock
up can hang the whole process."""

import json
import os
import subprocess

import pytest

import velqor
from conftest import native_helper, run_python
from stream_support import table
from testing.flatfile_fake import FlatFileServers

MODULE = os.path.realpath(velqor.__file__)
TESTS = os.path.dirname(os.path.abspath(__file__))
GUARD = "guard variable for "
BRIDGE_ONCE = "velqor::py::install_py_logging_bridge()::fork_handlers"


def module_objects():
    """[(offset in the module, size, name)] of every data object in the module's symbol table."""
    listing = subprocess.run(["nm", "-C", "--defined-only", "--format=sysv", MODULE],
                             capture_output=True, text=True, check=True).stdout
    objects = []
    for line in listing.splitlines():
        fields = line.split("|")
        if len(fields) < 7 or fields[-4].strip() != "OBJECT":
            continue
        size = int(fields[-3], 16) if fields[-3].strip() else 0
        objects.append((int(fields[-6], 16), size, "|".join(fields[:-6]).strip()))
    return objects


def guard_variables():
    """{offset in the module: the static} for every function-local static's guard; thread-local
    statics, whose guards are each thread's own, are left out."""
    guards = {offset: name[len(GUARD):] for offset, _, name in module_objects()
              if name.startswith(GUARD)}
    assert guards, "the module's symbol table lists no guard variable"
    return guards


def test_every_static_of_the_module_is_made_by_its_import():
    # Read right after the import, before anything else runs: a guard still unset is a static
    # that some later first use makes, on whichever thread that use runs.
    guards = guard_variables()
    result = run_python(f"""
import ctypes, json, os, velqor
path = os.path.realpath(velqor.__file__)
base = min(int(line.split("-")[0], 16) for line in open("/proc/self/maps")
           if line.rstrip("\\n").endswith(" " + path))
unset = [o for o in {sorted(guards)!r} if ctypes.c_uint8.from_address(base + o).value == 0]
print(json.dumps(unset))
""")
    assert result.returncode == 0, result.stderr
    unset = sorted(guards[o] for o in json.loads(result.stdout))
    assert not unset, "made after the import, by their first use:\n" + "\n".join(unset)


@pytest.fixture(scope="module")
def ff_servers(tmp_path_factory):
    with FlatFileServers(str(tmp_path_factory.mktemp("ff_certs")), listeners=1) as s:
        s.command(cmd="blob", synthetic=True)
        yield s


# A program that reaches the library's threads in the ways it has: logins and historical calls on
# the runtime and blocking threads, a chunk stream whose handler returns a coroutine (a handler
# thread), a feed session that gets ticks and then reconnects, a batch stream (a feed job thread),
# TLS handshakes with the feed and the flat-file servers, and a flat file. It drives a fake feed of
# its own. A once-control that no workload reaches cheaply (a response big enough to be mapped,
# say) goes unseen; a static's guard, whatever reaches it, is checked right after the import.
WORKLOAD = """
import asyncio, os, pathlib, sys
sys.path.insert(0, {tests!r})
import velqor
from feed_support import SPY, Feed, feed_config, quote_row, wait_for

def say(*words):
    print(*words, flush=True)

say("pid", os.getpid())

feed = Feed(pathlib.Path({certs!r}))
try:
    creds = velqor.Credentials("user@example.com", "pw")
    client = velqor.Client(creds, feed_config(velqor, feed))
    md = client.market_data
    say("symbols", list(md.stock_list_symbols()))
    trades = md.stock_history_trade_builder("AAPL").start_date("20240102").end_date("20240102")
    async def returns_a_coroutine(chunk):
        pass
    async def pull():
        try:
            await trades.stream_async(returns_a_coroutine)
        except TypeError as e:
            return "coroutine" in str(e)
    say("stream_async", asyncio.run(pull()))
    chunks = []
    trades.stream(chunks.append)
    say("stream", len(chunks) > 0)

    kinds = []
    feed_client = velqor.StreamingClient(creds, feed_config(velqor, feed))
    feed_client.start_streaming(lambda event: kinds.append(event.kind))
    feed_client.subscribe(velqor.Contract.stock("SPY").quote())
    assert feed.wait_frames(21, 1)
    feed.ticks([SPY], [quote_row()])
    ticked = wait_for(lambda: "quote" in kinds)
    logins = feed.cmd({{"cmd": "stats"}})["logins"]
    feed.cmd({{"cmd": "drop"}})
    say("feed", ticked, wait_for(lambda: "reconnecting" in kinds), feed.wait_logins(logins + 1))
    feed_client.stop_streaming()

    view = client.stream
    with view.batches(batch_size=1) as stream:
        subscribed = len(feed.received(21))
        view.subscribe(velqor.Contract.stock("SPY").quote())
        assert feed.wait_frames(21, subscribed + 1)
        feed.ticks([SPY], [quote_row()])
        say("batch", next(iter(stream)).num_rows)

    say("flat file", len(client.flat_files.stock_eod("20240102")) > 0)
    client.close()
finally:
    feed.close()
"""


def test_no_once_control_of_the_module_is_first_run_on_a_library_thread(services, certs,
                                                                       ff_servers, tmp_path):
    # The guards need no watch: the compiler takes one only while it is unset, and the check right
    # after the import finds none unset. A once-control has no guard variable, and std::call_once
    # goes through pthread_once each time, so a shim of pthread_once records whose routine ran
    # where.
    services.script_rows("GetStockListSymbols", "symbol", ["AAPL"])
    services.script("GetStockHistoryTrade",
                    *[[{"table": table("stock_history_trade", 2), "chunk_rows": 1}]] * 2)
    log = tmp_path / "once.log"
    preload = [p for p in os.environ.get("LD_PRELOAD", "").split(":") if p]
    env = {**services.env, **ff_servers.env,
           "LD_PRELOAD": ":".join(preload + [native_helper("libvelqor_once_watch.so")]),
           "VELQOR_ONCE_WATCH_MODULE": os.path.basename(MODULE),
           "VELQOR_ONCE_WATCH_LOG": str(log)}
    result = run_python(WORKLOAD.format(tests=TESTS, certs=str(certs)), env=env, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    pid, *said = result.stdout.splitlines()
    assert said == ["symbols ['AAPL']", "stream_async True", "stream True", "feed True True True",
                    "batch 1", "flat file True"], result.stderr
    lines = log.read_text().splitlines() if log.exists() else []
    log.unlink(missing_ok=True)
    # The fake feed's interpreter loads the shim too, and says so with its own pid.
    assert f"watching {pid.split()[1]}" in lines, (
        "the once-control watch did not load in front of the C library:\n" + result.stderr)
    objects = module_objects()
    runs = set()
    for line in lines:
        if line.startswith("run "):
            _, offset, thread = line.split(" ", 2)
            at = int(offset, 16)
            runs.add((next((name for start, size, name in objects if start <= at < start + size),
                           f"a once-control at offset {offset}"), thread))
    # The import registers the logging bridge's fork handlers under a std::call_once: its run
    # shows that the module's calls reach the watch.
    assert (BRIDGE_ONCE, "main") in runs, (
        f"the watch did not see {BRIDGE_ONCE} run at import:\n" + "\n".join(lines))
    first_run = sorted(f"{name} (on {thread})" for name, thread in runs if thread != "main")
    assert not first_run, "first run on a library thread:\n" + "\n".join(first_run)


def test_the_first_client_is_made_whatever_a_collection_on_a_library_thread_runs():
    # Each library thread's first take of the interpreter lock readies its stack of frames. A
    # collection may run wherever objects are made, and Python code it runs may give the lock up:
    # here a gc callback that sleeps the first time it runs on each library thread, as a
    # finalizer that closes a file or a socket may. The other pool threads, started at the same
    # moment, then take the lock in turn, and none may wait, holding it, for what the first one
    # has in hand (the process would hang for good). The readying makes few objects, so each
    # collection on the main thread leaves the young generation over its threshold: the next
    # object made, on whichever thread, starts a collection there.
    code = """
import gc, threading, time, velqor
main = threading.get_ident()
slept = {}
ballast = None
def slow(phase, info):
    global ballast
    me = threading.get_ident()
    if me == main:
        if phase == "stop":
            ballast = None  # counted down first: the count stops at zero
            ballast = [[] for _ in range(1000)]
    elif me not in slept:
        slept[me] = threading.get_native_id()
        time.sleep(1)
gc.callbacks.append(slow)
gc.set_threshold(1)
velqor.StreamingClient(velqor.Credentials("user@example.com", "pw"), velqor.Config.production())
time.sleep(1.5)  # the pool's threads ready themselves meanwhile
gc.callbacks.remove(slow)  # slept stays as it is from here
def name(tid):  # read now: a thread of the library may run before it is named
    with open(f"/proc/self/task/{tid}/comm") as comm:
        return comm.read().strip()
print("made on", *sorted({name(tid) for tid in slept.values()}), flush=True)
"""
    try:
        result = run_python(code, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the process hung while the library's threads readied themselves")
    assert result.returncode == 0, result.stderr
    made, on, *threads = result.stdout.split()
    assert (made, on) == ("made", "on"), result.stdout + result.stderr
    assert any(name.startswith("velqor-") for name in threads), (
        f"no collection ran on a library thread, only on {threads}\n" + result.stderr)
