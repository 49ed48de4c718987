"""`stream` and `stream_async` of the request builders against the fakes: every streamable
endpoint, the handler's outcomes, threads, re-entrancy, deadlines, dates, Ctrl-C and exit."""

import asyncio
import logging
import threading
import time

import pytest

import velqor
from stream_support import method_name, rows_of, streamable_pulls, table
from conftest import run_python
from log_support import LogRecords
from test_interrupts import PRELUDE, Child, wait_for

FORMS = ["stream", "stream_async"]


def connect(pool=2, bulk_fetch="off"):
    cfg = velqor.Config.production()
    cfg.bulk_fetch = bulk_fetch
    cfg.max_concurrent_requests = pool
    return velqor.Client(email="user@example.com", password="pw", config=cfg)


@pytest.fixture
def md(services):
    with connect() as c:
        yield c.market_data


def run(builder, form, arg, **keywords):
    """Runs the builder's `form` ("stream", "stream_async", "to_parquet", ...) with its one
    argument (and keywords), awaiting an `_async` one, and returns what it returned."""
    call = getattr(builder, form)
    if not form.endswith("_async"):
        return call(arg, **keywords)

    async def main():
        return await call(arg, **keywords)

    return asyncio.run(main())


def trades(md):
    return md.stock_history_trade_builder("AAPL").start_date("20240102").end_date("20240102")


def script_trades(services, *calls):
    """Each call is the list of steps of one reply."""
    services.script("GetStockHistoryTrade", *calls)


def rows(n, chunk_rows=1):
    return {"table": table("stock_history_trade", n), "chunk_rows": chunk_rows}


@pytest.mark.parametrize("form", FORMS)
def test_every_streamable_endpoint_streams_what_list_returns(services, md, form):
    streamed = 0
    for name, builder in streamable_pulls(services, md):
        streamed += 1
        whole = builder.list()
        chunks = []
        assert run(builder, form, chunks.append) is None
        assert [len(c) for c in chunks] == [2, 2, 1], name
        assert {type(r).__name__ for c in chunks for r in c} == {type(whole[0]).__name__}
        assert rows_of(r for c in chunks for r in c) == rows_of(whole.to_list()), name
        sent = services.requests(method_name(name))
        assert len(sent) == 2 and sent[0]["body"] == sent[1]["body"], name
    assert streamed == 32


@pytest.mark.parametrize("form", FORMS)
def test_what_the_handler_sees_and_what_stops_it(services, md, form):
    script_trades(services, [])
    assert run(trades(md), form, 5) is None  # nothing to call: not even a non-callable

    script_trades(services, [rows(0)])
    calls = []
    assert run(trades(md), form, calls.append) is None
    assert calls == [[]]

    services.dravoq.json_command({"cmd": "reset"})
    script_trades(services, [rows(5), {"hang": True}])
    raised = ValueError("third")
    calls = []

    def fails_third(chunk):
        calls.append(chunk)
        if len(calls) == 3:
            raise raised

    with pytest.raises(ValueError) as info:
        run(trades(md), form, fails_third)
    assert info.value is raised and len(calls) == 3
    assert wait_for(lambda: services.cancelled() == 1)

    script_trades(services, [rows(2)])
    with pytest.raises(TypeError, match="'int' object is not callable"):
        run(trades(md), form, 5)

    async def not_awaited(chunk):
        calls.append(chunk)

    calls.clear()
    with pytest.raises(TypeError) as info:
        run(trades(md), form, not_awaited)
    assert str(info.value) == ("the stream handler returned a coroutine, which is never awaited: "
                               "pass a regular function")
    assert calls == []  # the coroutine never ran


def test_stream_calls_the_handler_on_the_calling_thread(services, md):
    script_trades(services, [rows(3)])
    threads = []
    trades(md).stream(lambda chunk: threads.append(threading.get_ident()))
    assert threads == [threading.get_ident()] * 3


@pytest.mark.parametrize("form", FORMS)
def test_handler_calls_never_overlap_across_bands(services, form):
    with connect(pool=4, bulk_fetch="auto") as c:
        services.script("GetStockHistoryTrade", [rows(3)])
        builder = (c.market_data.stock_history_trade_builder("AAPL").start_date("20240101")
                   .end_date("20240630"))
        active, most, threads = [0], [0], set()

        def slow(chunk):
            active[0] += 1
            most[0] = max(most[0], active[0])
            threads.add(threading.get_ident())
            time.sleep(0.01)
            active[0] -= 1

        run(builder, form, slow)
        assert len(services.requests()) == 4  # one request per band
        assert most[0] == 1
        assert (threading.get_ident() in threads) == (form == "stream")


@pytest.mark.parametrize("form", FORMS)
def test_a_failed_handler_does_not_wait_for_a_silent_band(services, form):
    # Four bands of a week each; the first band's server never answers, the others do, once
    # every band has had the time to send its request.
    services.script("GetStockHistoryTrade", [{"hang": True}], match="20240101")
    services.script("GetStockHistoryTrade", [{"delay_ms": 500}, rows(3)])
    # The bands' warnings come from their I/O workers, maybe after the call has raised: a connect
    # after it logs on a worker too (at INFO, which the child's client logger takes), after them.
    r = run_python(PRELUDE + """
import asyncio, logging
from log_support import LogRecords
logging.getLogger("velqor.dravoq.client").setLevel(logging.INFO)
arrived = LogRecords()
logging.getLogger().addHandler(arrived)
cfg.max_concurrent_requests = 4
cfg.bulk_fetch = "auto"
b = (connect().market_data.stock_history_trade_builder("AAPL").start_date("20240101")
     .end_date("20240131").timeout_ms(0))
def fails(chunk):
    1 / 0
async def main():
    await b.stream_async(fails)
started = time.monotonic()
try:
    if %r == "stream":
        b.stream(fails)
    else:
        asyncio.run(main())
except ZeroDivisionError:
    took = round(time.monotonic() - started, 1)
    with connect():
        pass
    assert arrived.wait_past(*["authenticating with Kaevel API"] * 2), arrived.seen
    say("RAISED", took, [r.getMessage() for r in arrived.records if r.levelno >= logging.WARNING])
""" % form, env=services.env, timeout=60)
    assert r.returncode == 0, r.stderr
    # Promptly, and the cut-off band is no failed band: no warning, no second try.
    words = r.stdout.split(maxsplit=2)
    assert words[0] == "RAISED" and float(words[1]) < 5 and words[2].strip() == "[]", r.stdout
    assert len(services.requests()) == 4
    assert wait_for(lambda: services.cancelled() >= 1)  # the silent stream was given up


FAILED_END = "shard band finished delivered=false ok=false"
FAILED = "shard band failed terminally; sibling bands drain to completion"
SIBLING_END = "shard band finished delivered=true ok=true"


@pytest.mark.parametrize("form", FORMS)
def test_a_failed_band_is_told_when_it_ends_while_a_slow_sibling_runs(services, caplog, form):
    caplog.set_level(logging.DEBUG)
    time.sleep(0.26)  # the bridge's cached levels are read again
    # Four bands of a week each: the first fails at once, the others answer only once the
    # failed band's end and its warning have reached logging (or the wait for them ran out).
    services.script("GetStockHistoryTrade", [{"status": 7, "message": "no plan"}],
                    match="20240101")
    services.script("GetStockHistoryTrade", *[[{"hold": "siblings"}, rows(1)]] * 3)
    chunks, told = [], []
    with LogRecords() as arrived, connect(pool=4, bulk_fetch="auto") as c:
        def let_the_siblings_go():
            told.append(arrived.wait_for_messages(FAILED_END, FAILED))
            services.let_go("siblings")

        siblings = threading.Thread(target=let_the_siblings_go)
        siblings.start()
        b = c.market_data.stock_history_trade_builder("AAPL").start_date("20240101").end_date(
            "20240131")
        try:
            with pytest.raises(velqor.StreamError, match="partial shard fetch"):
                run(b, form, chunks.append)
        finally:
            siblings.join()
        # The records come from the bands' I/O workers, maybe after the call: the siblings'
        # ends come after any the failed band made.
        assert arrived.wait_past(*[SIBLING_END] * 3), arrived.seen
    # Told at the failed band's end, while its siblings were still held back.
    assert told == [True], arrived.seen
    assert len(chunks) == 3
    failed_end = [r for r in arrived.records if r.getMessage().startswith(FAILED_END)]
    warned = [r for r in arrived.records if r.getMessage().startswith(FAILED)]
    assert len(failed_end) == 1 and len(warned) == 1
    assert warned[0].name == "velqor.dravoq.shard" and warned[0].levelno == logging.WARNING
    assert warned[0].getMessage().endswith(
        'band=Date { start_date: "20240101", end_date: "20240107", right: None } '
        "error=gRPC status PermissionDenied: no plan")


@pytest.mark.parametrize("form", FORMS)
def test_blocking_calls_and_own_setters_inside_a_handler(services, md, form):
    script_trades(services, [rows(2)])
    builder = trades(md)
    other = md.stock_list_symbols_builder()
    caught = []

    def handler(chunk):
        try:
            other.list()
        except velqor.QuorvinError as e:
            caught.append(str(e))
        builder.venue("utp")

    if form == "stream":
        with pytest.raises(RuntimeError, match="Already borrowed"):
            run(builder, form, handler)
        assert caught == [("a synchronous market-data call was made from inside a Python "
                           "streaming delivery handler, which would deadlock; issue the request "
                           "from a background thread instead (a second client on the delivery "
                           "thread is rejected the same way)")]
    else:
        # The awaitable holds the builder only while it starts; the change affects later runs.
        assert run(builder, form, handler) is None
        assert len(caught) == 2


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("pool", [1, 2])
def test_a_nested_awaitable_call_on_a_full_pool_fails_instead_of_hanging(services, form, pool):
    services.script("GetStockHistoryTrade", [rows(1)])
    services.script_rows("GetStockListSymbols", "symbol", ["SPY"])
    with connect(pool=pool) as c:
        md = c.market_data
        outcomes = []

        def handler(chunk):
            async def nested():
                return await md.stock_list_symbols_async()

            try:
                outcomes.append(list(asyncio.run(nested())))
            except velqor.QuorvinError as e:
                outcomes.append(str(e))

        run(trades(md).timeout_ms(0), form, handler)
    if pool == 1:
        assert outcomes[0].startswith("request issued inside a streaming delivery handler")
    else:
        assert outcomes == [["SPY"]]


@pytest.mark.parametrize("form", FORMS)
def test_deadlines(services, md, form):
    script_trades(services, [rows(3)])
    started = time.monotonic()
    calls = []

    def slow(chunk):
        calls.append(chunk)
        time.sleep(0.5)

    with pytest.raises(velqor.DeadlineExceededError, match="300 ms"):
        run(trades(md).timeout_ms(300), form, slow)
    if form == "stream":
        assert time.monotonic() - started >= 0.5  # raised once the running handler returned
    time.sleep(0.6)
    assert len(calls) == 1  # no call after the deadline

    script_trades(services, [rows(3)])
    raised = KeyError("mine")

    def fails_late(chunk):
        time.sleep(0.5)
        raise raised

    # On the calling thread the handler ends before the call does, and its failure wins; a
    # handler thread's call is left running when the deadline ends the call, and what it raises
    # later is dropped.
    expected = KeyError if form == "stream" else velqor.DeadlineExceededError
    with pytest.raises(expected) as info:
        run(trades(md).timeout_ms(300), form, fails_late)
    if form == "stream":
        assert info.value is raised

    script_trades(services, [{"delay_ms": 400}, rows(1)])
    calls.clear()
    assert run(trades(md).timeout_ms(0), form, calls.append) is None
    assert len(calls) == 1


@pytest.mark.parametrize("form", FORMS)
def test_dates_are_checked_before_anything_is_sent(services, md, form):
    eod = md.stock_history_eod_builder("AAPL", "2024/01/02", "20240105")
    with pytest.raises(velqor.InvalidParameterError, match="start_date"):
        run(eod, form, print)
    assert services.requests() == []
    script_trades(services, [rows(1)])
    run(md.stock_history_trade_builder("AAPL").start_date("2024-3-5").end_date("2024-3-5"),
        form, lambda chunk: None)
    assert b"2024-3-5" in bytes.fromhex(services.requests()[0]["body"])


def test_cancelling_stream_async_lets_the_running_handler_finish(services, md):
    script_trades(services, [rows(3), {"hang": True}])
    calls, finished = [], threading.Event()

    def slow(chunk):
        calls.append(chunk)
        time.sleep(0.3)
        finished.set()

    async def main():
        task = asyncio.ensure_future(trades(md).stream_async(slow))
        while not calls:
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert finished.wait(2)
    time.sleep(0.3)
    assert len(calls) == 1
    assert wait_for(lambda: services.cancelled() == 1)


def test_ctrl_c_in_stream_is_raised_at_once_and_gives_the_permit_back(services):
    services.script("GetStockHistoryTrade", [rows(1), {"hang": True}], [rows(1)])
    child = Child("""
c = connect()
b = c.market_data.stock_history_trade_builder("AAPL").start_date("20240102").end_date("20240102")
try:
    with checked_wait() as wait:
        b.stream(lambda chunk: say("CHUNK"))
except KeyboardInterrupt:
    say("INTERRUPTED", time.time(), wait)
got = []
b.stream(got.append)
say("AGAIN", len(got))
""", services.env)
    child.expect("CHUNK")
    child.interrupt_checked_wait()
    assert child.expect("AGAIN") == "1"
    child.finish()


def test_exit_while_a_stream_async_handler_runs(services):
    services.script("GetStockHistoryTrade", [rows(3)])
    child = Child("""
import asyncio, threading
c = connect()
b = c.market_data.stock_history_trade_builder("AAPL").start_date("20240102").end_date("20240102")
def slow(chunk):
    say("HANDLER")
    time.sleep(0.3)
async def main():
    asyncio.ensure_future(b.stream_async(slow))
    await asyncio.sleep(0.1)
asyncio.run(main())
say("EXITING")
""", services.env)
    child.expect("HANDLER")
    child.expect("EXITING")
    child.finish(timeout=20)
