"""The live stream as Arrow batches against the local fake feed: RecordBatchStream pulled with
for and async for, its settings, policies and close, pandas and polars, Ctrl-C and exit."""

import asyncio
import textwrap
import threading
import time

import pyarrow as pa
import pytest

import velqor
from conftest import (CHECKED_WAIT_S, CHECKED_WAITS, INTERRUPTED_WITHIN_S, WAIT_PROBES,
                      assert_checked_every_period, run_python)
from feed_support import SPY, SPY_OPT, feed_config, feed_env, quote_row, trade_row, wait_for

SCHEMA = pa.schema([
    pa.field("event_type", pa.utf8(), False), pa.field("symbol", pa.utf8(), False),
    pa.field("sec_type", pa.int32(), False), ("expiration", pa.int32()), ("strike", pa.float64()),
    ("right", pa.utf8()), pa.field("ms_of_day", pa.int32(), False),
    pa.field("date", pa.int32(), False), pa.field("received_at_ns", pa.uint64(), False),
    ("bid", pa.float64()), ("bid_size", pa.int32()), ("bid_exchange", pa.int32()),
    ("bid_condition", pa.int32()), ("ask", pa.float64()), ("ask_size", pa.int32()),
    ("ask_exchange", pa.int32()), ("ask_condition", pa.int32()), ("price", pa.float64()),
    ("size", pa.int32()), ("exchange", pa.int32()), ("sequence", pa.int32()),
    ("condition", pa.int32()), ("open_interest", pa.int32()), ("open", pa.float64()),
    ("high", pa.float64()), ("low", pa.float64()), ("close", pa.float64()),
    ("volume", pa.int64()), ("count", pa.int64()), ("market_bid", pa.float64()),
    ("market_ask", pa.float64()), ("market_price", pa.float64()),
])


@pytest.fixture
def client(services, feed, monkeypatch):
    for k, v in feed_env(feed).items():
        monkeypatch.setenv(k, v)
    with velqor.Client(email="user@example.com", password="pw",
                       config=feed_config(velqor, feed)) as c:
        yield c


def subscribe_spy(feed, view):
    before = len(feed.received(21))
    view.subscribe(velqor.Contract.stock("SPY").quote())
    assert feed.wait_frames(21, before + 1)


def test_rows_schema_and_frames(feed, client):
    view = client.stream
    with view.batches(linger_ms=20) as stream:
        assert stream.schema == SCHEMA
        # The session is the client's one: a callback start is refused while it runs.
        with pytest.raises(velqor.NetworkError, match="streaming already started"):
            view.start_streaming(lambda e: None)
        subscribe_spy(feed, view)
        feed.ticks([SPY, SPY_OPT], [quote_row(bid=15025, ask=15030), trade_row(cid=8, seq=4)])
        rows = []
        for batch in stream:
            assert batch.schema == SCHEMA
            rows += batch.to_pylist()
            if len(rows) >= 2:
                break
    quote, trade = rows
    assert quote["event_type"] == "quote" and quote["symbol"] == "SPY"
    assert quote["sec_type"] == 0 and quote["bid"] == 150.25 and quote["ask"] == 150.30
    # A stock has no contract tail; a quote fills no trade column.
    assert quote["expiration"] is None and quote["strike"] is None and quote["right"] is None
    assert quote["price"] is None and quote["open_interest"] is None
    assert trade["event_type"] == "trade" and trade["sequence"] == 4
    assert (trade["expiration"], trade["strike"], trade["right"]) == (20250117, 450.0, "P")
    assert trade["bid"] is None and trade["received_at_ns"] > 0
    # The close stopped the session: the client can stream again.
    assert not view.is_streaming()
    table = pa.Table.from_pylist(rows, schema=SCHEMA)
    assert table.to_pandas()["event_type"].tolist() == ["quote", "trade"]
    import polars
    assert polars.from_arrow(table)["symbol"].to_list() == ["SPY", "SPY"]


@pytest.mark.parametrize("kwargs, exc, text", [
    ({"backpressure": "none"}, ValueError,
     'unknown backpressure "none"; expected "block" or "drop_oldest"'),
    ({"backpressure": 'a"b\\'}, ValueError, r'unknown backpressure "a\"b\\"'),
    ({"backpressure": 3}, TypeError, None),
    ({"batch_size": -1}, OverflowError, None),
    ({"linger_ms": "x"}, TypeError, None),
])
def test_batches_refuses_bad_settings(client, kwargs, exc, text):
    with pytest.raises(exc) as e:
        client.stream.batches(**kwargs)
    if text:
        assert str(e.value).startswith(text)
    assert not client.stream.is_streaming()


def test_batch_size_cuts_and_linger_flushes(feed, client):
    view = client.stream
    # batch_size 0 is 1: every row is its own batch.
    with view.batches(batch_size=0, linger_ms=10_000) as stream:
        subscribe_spy(feed, view)
        feed.ticks([SPY], [quote_row(ms=i) for i in range(3)])
        got = [next(stream).num_rows for _ in range(3)]
    assert got == [1, 1, 1]
    # A lone row waits out the linger, then comes as a batch of one.
    with view.batches(linger_ms=150) as stream:
        subscribe_spy(feed, view)
        feed.ticks([SPY], [quote_row()])
        t0 = time.monotonic()
        batch = next(stream)
        assert batch.num_rows == 1 and time.monotonic() - t0 >= 0.1


def test_drop_oldest_counts_evicted_batches(feed, client):
    view = client.stream
    with view.batches(batch_size=1, backpressure="DROP_OLDEST", capacity=0) as stream:
        subscribe_spy(feed, view)
        feed.ticks([SPY], [quote_row(ms=i) for i in range(5)])
        assert wait_for(lambda: stream.dropped == 4)
        # Only the newest batch stayed.
        assert next(stream).column("ms_of_day").to_pylist() == [4]
    with view.batches(capacity=0) as stream:  # "block": capacity has no effect
        assert stream.dropped == 0


def test_block_reader_that_stops_pulling_loses_nothing_unseen(feed, services, monkeypatch):
    for k, v in feed_env(feed).items():
        monkeypatch.setenv(k, v)
    cfg = feed_config(velqor, feed, streaming_ring_size=64)
    sent = 3000
    with velqor.Client(email="user@example.com", password="pw", config=cfg) as c:
        view = c.stream
        stream = view.batches(batch_size=16, linger_ms=5)
        subscribe_spy(feed, view)
        # One command: its contract frame comes first, while the ring still has room.
        feed.ticks([SPY], [quote_row(ms=i) for i in range(sent)])
        # Nobody pulled: the queue is full, the dispatcher waits and the ring overflowed.
        assert wait_for(lambda: view.dropped_event_count() > 0)
        rows = 0
        stream_end = time.monotonic() + 10
        while time.monotonic() < stream_end:
            got = asyncio.run(anext_or_none(stream))
            if got is None:
                if rows + view.dropped_event_count() >= sent:
                    break
                continue
            rows += got.num_rows
        stream.close()
        assert rows + view.dropped_event_count() == sent
        assert rows > 0


async def anext_or_none(stream):
    try:
        return await asyncio.wait_for(stream.__anext__(), 0.3)
    except asyncio.TimeoutError:
        return None


async def test_async_pulls_and_a_cancelled_pull_loses_nothing(feed, client):
    view = client.stream
    stream = view.batches(linger_ms=5)
    assert aiter(stream) is stream
    subscribe_spy(feed, view)
    # A pull cancelled while it waits takes no batch with it.
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(stream.__anext__(), 0.05)
    feed.ticks([SPY], [quote_row(ms=1), quote_row(ms=2)])
    rows = []
    async for batch in stream:
        rows += batch.column("ms_of_day").to_pylist()
        if len(rows) >= 2:
            break
    assert rows == [1, 2]
    await stream.__aexit__(None, None, None)
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    assert await stream.__aenter__() is stream


async def test_a_batch_whose_pull_was_cancelled_on_its_way_is_kept(feed, client):
    view = client.stream
    with view.batches(linger_ms=5) as stream:
        subscribe_spy(feed, view)
        pull = stream.__anext__()
        feed.ticks([SPY], [quote_row(ms=7)])
        # The loop is held up: the pull ends and its batch waits for the loop, which then finds
        # the pull cancelled.
        time.sleep(0.5)
        pull.cancel()
        await asyncio.sleep(0.05)
        batch = await asyncio.wait_for(stream.__anext__(), 5)
        assert batch.column("ms_of_day").to_pylist() == [7]


def test_a_session_that_gives_up_ends_the_stream_with_its_error_once(feed, client):
    view = client.stream
    stream = view.batches(linger_ms=5)
    subscribe_spy(feed, view)
    feed.ticks([SPY], [quote_row(ms=1)])
    assert next(stream).num_rows == 1
    # Every later login is refused for good: the session gives up after the drop.
    refused = {"mode": "disconnect", "reason": 6}
    feed.cmd({"cmd": "login", "modes": [], "default": refused})
    feed.cmd({"cmd": "drop"})
    with pytest.raises(velqor.NetworkError, match="strelq session ended and will not reconnect"):
        next(stream)
    with pytest.raises(StopIteration):
        next(stream)
    stream.close()


def test_close_wakes_a_pull_blocked_on_another_thread(feed, client):
    stream = client.stream.batches()
    out = []
    t = threading.Thread(target=lambda: out.append(list(stream)))
    t.start()
    time.sleep(0.2)
    stream.close()
    t.join(5)
    assert not t.is_alive() and out == [[]]
    stream.close()  # a second close does nothing
    assert stream.schema == SCHEMA
    with pytest.raises(StopIteration):
        next(stream)


def test_sigint_in_next_and_a_daemon_thread_in_next_at_exit(feed, services):
    code = textwrap.dedent("""
        import threading, time
        import velqor
        c = velqor.Client(email="user@example.com", password="pw")
        stream = c.stream.batches()
        threading.Thread(target=lambda: next(stream, None), daemon=True).start()
        other = velqor.Client(email="user@example.com", password="pw")
        mine = other.stream.batches()
        sent = interrupt_once_waiting(other, after=CHECKED_WAIT_S)
        try:
            with checked_wait() as wait:
                next(mine)
        except KeyboardInterrupt:
            took = time.monotonic() - sent[0]
            print("interrupted", "prompt" if took < WITHIN else took, wait, flush=True)
        mine.close()
    """)
    stops = len(feed.received(32))
    r = run_python(WAIT_PROBES + CHECKED_WAITS + f"WITHIN = {INTERRUPTED_WITHIN_S}\n"
                   + f"CHECKED_WAIT_S = {CHECKED_WAIT_S}\n" + code,
                   env={**feed_env(feed), **services.env}, timeout=30)
    assert r.returncode == 0, r.stderr
    word, prompt, checks, seconds = r.stdout.split()
    assert (word, prompt) == ("interrupted", "prompt"), r.stdout
    assert_checked_every_period(checks, seconds)
    assert feed.wait_frames(32, stops + 2, timeout=5), "the fake saw no STOP"
