"""What the module makes once per process is made by its import, on the importing thread. A
function-local static's guard is a lock: made by its first use on a library thread, a fork while
that thread is inside the making leaves the child the guard taken for good, and a making that may
give the interpreter lock up can hang the whole process."""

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


def guard_variables():
    """{offset in the module: the static} for every function-local static's guard, from the
    module's symbol table; thread-local statics, whose guards are each thread's own, are left
    out."""
    listing = subprocess.run(["nm", "-C", "--defined-only", "--format=sysv", MODULE],
                             capture_output=True, text=True, check=True).stdout
    guards = {}
    for line in listing.splitlines():
        fields = line.split("|")
        if len(fields) < 7:
            continue
        name, value, kind = "|".join(fields[:-6]).strip(), fields[-6], fields[-4].strip()
        if name.startswith(GUARD) and kind == "OBJECT":
            guards[int(value, 16)] = name[len(GUARD):]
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
# its own. What no workload reaches cheaply (a response big enough to be mapped, say) the check
# right after the import covers.
WORKLOAD = """
import asyncio, pathlib, sys
sys.path.insert(0, {tests!r})
import velqor
from feed_support import SPY, Feed, feed_config, quote_row, wait_for

def say(*words):
    print(*words, flush=True)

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


def test_no_static_of_the_module_is_first_made_on_a_library_thread(services, certs, ff_servers,
                                                                   tmp_path):
    services.script_rows("GetStockListSymbols", "symbol", ["AAPL"])
    services.script("GetStockHistoryTrade",
                    *[[{"table": table("stock_history_trade", 2), "chunk_rows": 1}]] * 2)
    log = tmp_path / "guards.log"
    log.touch()
    preload = [p for p in os.environ.get("LD_PRELOAD", "").split(":") if p]
    env = {**services.env, **ff_servers.env,
           "LD_PRELOAD": ":".join(preload + [native_helper("libvelqor_guard_watch.so")]),
           "VELQOR_GUARD_WATCH_MODULE": os.path.basename(MODULE),
           "VELQOR_GUARD_WATCH_LOG": str(log)}
    result = run_python(WORKLOAD.format(tests=TESTS, certs=str(certs)), env=env, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines() == [
        "symbols ['AAPL']", "stream_async True", "stream True", "feed True True True", "batch 1",
        "flat file True"], result.stderr
    guards = guard_variables()
    made = sorted({f"{guards.get(int(offset, 16), 'a static at offset ' + offset)} "
                   f"(on {thread})"
                   for offset, thread in (line.split(" ", 1) for line in
                                          log.read_text().splitlines())})
    log.unlink()
    assert not made, "first made on a library thread:\n" + "\n".join(made)


def test_the_first_client_is_made_whatever_a_collection_on_a_library_thread_runs():
    # Each library thread's first take of the interpreter lock readies its stack of frames. A
    # collection may run wherever objects are made, and Python code it runs may give the lock up:
    # here a gc callback that sleeps the first time it runs on each library thread, as a
    # finalizer that closes a file or a socket may. The other pool threads, started at the same
    # moment, then take the lock in turn, and none may wait, holding it, for what the first one
    # has in hand (the process would hang for good).
    code = """
import gc, threading, time, velqor
main = threading.get_ident()
slept = set()
def slow(phase, info):
    me = threading.get_ident()
    if me != main and me not in slept:
        slept.add(me)
        time.sleep(1)
gc.callbacks.append(slow)
gc.set_threshold(1)
velqor.StreamingClient(velqor.Credentials("user@example.com", "pw"), velqor.Config.production())
time.sleep(1.5)  # the pool's threads ready themselves meanwhile
print("made", flush=True)
"""
    try:
        result = run_python(code, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the process hung while the library's threads readied themselves")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "made\n", result.stderr
