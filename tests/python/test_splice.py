"""A subscription that starts in the past: history to the live edge, through the callback and
batches(), over one tape that both fakes play (testing/tape.py), compared with the tape exactly."""

import asyncio
import contextlib
import datetime
import os
import subprocess
import threading
import warnings

import pytest

import velqor
from feed_support import feed_config, feed_env, wait_for
from testing import strelq_wire
from testing.tape import OPEN_MS, SYMBOL, Tape, TapePlayer

SPY = velqor.Contract.stock(SYMBOL)
TRADE_FIELDS = ("ms_of_day", "sequence", "size", "condition", "price", "exchange", "date")
QUOTE_FIELDS = ("ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size",
                "ask_exchange", "ask", "ask_condition", "date")


@pytest.fixture(scope="module")
def beating_feed(certs):
    """The fake feed with the service's heartbeat (every 200 ms here): a quiet session still has
    an event, at which the history of a pull that ended is handed over."""
    from feed_support import Feed

    f = Feed(certs, heartbeat_ms=200)
    yield f
    f.close()


@pytest.fixture
def feed(beating_feed):
    beating_feed.reset()
    return beating_feed


@pytest.fixture
def tape():
    return Tape(trades=1_500, quotes=1_500, seed=7)


@pytest.fixture
def spliced(services, feed, clean_env):
    """A Client of both fakes; the feed plays the tape, its clock moved by the test."""
    for k, v in feed_env(feed).items():
        clean_env.setenv(k, v)
    made = []

    def make(tape, offset_ms, delay_ms=0, history=True):
        if history:
            tape.script_history(services.dravoq, delay_ms=delay_ms)
        player = TapePlayer(feed, tape, offset_ms=offset_ms)
        player.start()
        client = velqor.Client(email="user@example.com", password="pw",
                               config=feed_config(velqor, feed))
        made.append((player, client))
        return player, client

    yield make
    for player, client in made:
        client.close()
        player.stop()


def trades_of(events):
    return [{f: getattr(e, f) for f in TRADE_FIELDS} for e in events if e.kind == "trade"]


def play_a_gap_to_the_end(player, tape, got):
    """Drops the feed (what the tape's clock passes meanwhile is never sent live: the gap), lets
    the client subscribe again, plays the tape to its end and waits for its last trade in
    `got`."""
    player.disconnect()
    player.advance_to(live_start(tape, 0.6))
    assert player.wait_subscribed(strelq_wire.TRADE)
    player.advance_to(tape.last_ms)
    last = tape.trade_fields(tape.trades[-1])
    assert wait_for(lambda: trades_of(got)[-1:] == [last], timeout=20)


def quotes_of(events):
    return [{f: getattr(e, f) for f in QUOTE_FIELDS} for e in events if e.kind == "quote"]


def hm(ms):
    return "%02d:%02d:%02d.%03d" % (ms // 3_600_000, ms // 60_000 % 60, ms // 1000 % 60, ms % 1000)


def live_start(tape, fraction):
    """The tape's clock at a fraction of its day: where the feed's play begins."""
    return tape.trades[int(len(tape.trades) * fraction)][0]


@pytest.mark.parametrize("since_at,live_at", [
    ("open", 0.5),        # from the open, half the day from history
    ("inside", 0.6),      # from a time inside the day
    ("after", 0.3),       # since after the live edge: nothing from history
])
def test_callback_gets_every_trade_of_the_tape_once_in_key_order(tape, spliced, since_at,
                                                                 live_at):
    offset = live_start(tape, live_at)
    since_ms = {"open": OPEN_MS, "inside": tape.trades[len(tape.trades) // 4][0],
                "after": live_start(tape, 0.9)}[since_at]
    player, client = spliced(tape, offset)
    got = []
    client.stream.start_streaming(got.append)
    client.stream.subscribe(SPY.trade(), since=hm(since_ms))
    assert player.wait_subscribed(strelq_wire.TRADE)
    player.advance_to(tape.last_ms)
    # Every trade of the tape from since on arrives once; with since after the live edge, the
    # live trades before it are not asked for, and those after it are all live.
    want = tape.trades_from(since_ms)
    assert wait_for(lambda: len(trades_of(got)) >= len(want), timeout=20)
    client.stream.stop_streaming()
    trades = [e for e in got if e.kind == "trade"]
    if since_at == "after":
        assert not any(e.from_history for e in trades)
    assert trades_of(trades) == want
    # History first, then live: from_history never comes back once live has begun.
    flags = [e.from_history for e in trades]
    assert flags == sorted(flags, reverse=True)
    if since_at != "after":
        assert flags[0] and not flags[-1]
    assert all(isinstance(e, velqor.Trade) for e in trades)


EASTERN_OPEN = datetime.datetime(2024, 1, 2, 14, 30, tzinfo=datetime.timezone.utc)  # 09:30 ET


@pytest.mark.parametrize("since", [datetime.time(9, 30), EASTERN_OPEN], ids=["time", "aware"])
def test_quotes_by_the_seam_rule(tape, spliced, since):
    """History strictly before the first live quote's millisecond, live from it: every quote of
    the tape from since on, in time order, those of the seam's millisecond from the feed."""
    offset = live_start(tape, 0.5)
    player, client = spliced(tape, offset)
    got = []
    client.stream.start_streaming(got.append)
    client.stream.subscribe(SPY.quote(), since=since)
    assert player.wait_subscribed(strelq_wire.QUOTE)
    player.advance_to(tape.last_ms)
    want = [tape.quote_fields(q) for q in tape.quotes]
    assert wait_for(lambda: len(quotes_of(got)) >= len(want), timeout=20)
    client.stream.stop_streaming()
    quotes = [e for e in got if e.kind == "quote"]
    live = [e for e in quotes if not e.from_history]
    seam = live[0].ms_of_day
    assert all(e.ms_of_day < seam for e in quotes if e.from_history)
    assert quotes_of(quotes) == want


def read_batches(stream, kind, fields, last, iteration):
    """The rows of `kind` the stream gives, through its blocking or its async iteration, up to
    the tape's last one (or the stream's end)."""
    rows = []

    def take(batch):
        assert batch.schema == stream.schema  # the 32 columns, unchanged
        rows.extend(r for r in batch.to_pylist() if r["event_type"] == kind)
        return rows and {f: rows[-1][f] for f in fields} == last

    if iteration == "sync":
        with stream:
            for batch in stream:
                if take(batch):
                    break
        return rows

    async def read():
        async with stream:
            async for batch in stream:
                if take(batch):
                    break

    asyncio.run(asyncio.wait_for(read(), 30))
    return rows


@pytest.mark.parametrize("iteration", ["sync", "async"])
@pytest.mark.parametrize("kind", ["trade", "quote"])
def test_batches_get_the_same_events_with_history_rows_told(tape, spliced, kind, iteration):
    offset = live_start(tape, 0.5)
    player, client = spliced(tape, offset)
    stream = client.stream.batches(linger_ms=5)
    client.stream.subscribe(getattr(SPY, kind)(), since="09:30")
    assert player.wait_subscribed(strelq_wire.TRADE if kind == "trade" else strelq_wire.QUOTE)
    player.advance_to(tape.last_ms)
    if kind == "trade":
        want, fields = tape.trades_from(OPEN_MS), TRADE_FIELDS
    else:
        want, fields = [tape.quote_fields(q) for q in tape.quotes], QUOTE_FIELDS
    rows = read_batches(stream, kind, fields, want[-1], iteration)
    assert [{f: r[f] for f in fields} for r in rows] == want
    history = [r["received_at_ns"] == 0 for r in rows]
    assert history[0] and not history[-1] and history == sorted(history, reverse=True)


def test_batches_keep_the_feeds_order_of_trades_and_quotes(tape, spliced):
    """Trades and quotes of one contract, both spliced and live: each batch's rows stay in the
    feed's order (the tape's, by time), never one kind's rows moved before the other's."""
    player, client = spliced(tape, live_start(tape, 0.5))
    got, stop = consume(client, "batches")
    client.stream.subscribe_many([SPY.trade(), SPY.quote()], fill_gaps=True)
    assert player.wait_subscribed(strelq_wire.TRADE) and player.wait_subscribed(strelq_wire.QUOTE)
    player.advance_to(tape.last_ms)
    ends = [tape.trade_fields(tape.trades[-1])], [tape.quote_fields(tape.quotes[-1])]
    assert wait_for(lambda: (trades_of(got)[-1:], quotes_of(got)[-1:]) == ends, timeout=20)
    stop()
    times = [e.ms_of_day for e in got]
    assert {e.kind for e in got} == {"trade", "quote"} and times == sorted(times)


@pytest.mark.parametrize("hold_limit", [None, 10])
def test_slow_history_loses_nothing_and_a_full_hold_is_told_and_counted(tape, spliced,
                                                                          monkeypatch,
                                                                          hold_limit):
    """The history's answer held back 1.5 s while the feed plays the rest of the day: every trade
    once; with a hold of 10 events, the rest of what came meanwhile is dropped, told once (a
    warning naming the contract) and counted."""
    import velqor._splice as splice_module

    if hold_limit is not None:
        monkeypatch.setattr(splice_module, "HOLD_LIMIT", hold_limit)
    player, client = spliced(tape, live_start(tape, 0.5), delay_ms=1500)
    got = []
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        client.stream.start_streaming(got.append)
        client.stream.subscribe(SPY.trade(), since="09:30")
        assert player.wait_subscribed(strelq_wire.TRADE)
        player.advance_to(tape.last_ms)
        splice = velqor._hooks.stream_splice(client.stream)
        live = len(tape.trades_from(live_start(tape, 0.5))) - 1
        want = tape.trades_from(OPEN_MS)
        if hold_limit is None:
            assert wait_for(lambda: len(trades_of(got)) >= len(want), timeout=20)
        else:
            assert wait_for(lambda: splice.dropped > 0 and any(
                e.from_history for e in got if e.kind == "trade"),
                            timeout=20)
        client.stream.stop_streaming()
    told = [w for w in caught if "held while its history" in str(w.message)]
    if hold_limit is None:
        assert trades_of(got) == want and splice.dropped == 0 and not told
    else:
        assert len(told) == 1 and "trade:SPY" in str(told[0].message)
        # What was held is delivered after the history, in order; what was dropped, never.
        trades = trades_of(got)
        assert trades == sorted(trades, key=lambda t: (t["ms_of_day"], t["sequence"]))
        assert 0 < splice.dropped <= live
    # A full hold's drops are the client's dropped events, as the ring's are, and stay counted
    # once the session that dropped them has ended.
    assert client.stream.dropped_event_count() == splice.dropped


def test_refused_keywords_and_kinds(services, feed):
    cfg = feed_config(velqor, feed)
    with velqor.StreamingClient(velqor.Credentials("user@example.com", "pw"), cfg) as sc:
        for kw in ({"since": "09:30"}, {"fill_gaps": True}):
            with pytest.raises(velqor.ConfigError, match="historical service"):
                sc.subscribe(SPY.trade(), **kw)
    with velqor.Client(email="user@example.com", password="pw", config=cfg) as c:
        for sub, text in ((velqor.SecType.OPTION.full_trades(), "full stream"),
                          (SPY.open_interest(), "trade and quote"),
                          (velqor.Contract.index("SPX").trade(), "stocks")):
            with pytest.raises(velqor.InvalidParameterError, match=text):
                c.stream.subscribe(sub, since="09:30")
        # An aware time has no day for its zone's offset: refused, never read as US-Eastern.
        for since in ("9h30", "25:00", datetime.datetime(2024, 1, 2, 9, 30), 930,
                      datetime.time(14, 30, tzinfo=datetime.timezone.utc)):
            with pytest.raises(velqor.InvalidParameterError, match="since"):
                c.stream.subscribe(SPY.trade(), since=since)


@pytest.mark.parametrize("since,ms", [
    ("9:30", 34_200_000), (" 09:30:00 ", 34_200_000), ("09:30:00.5", 34_200_500),
    ("09:30:00.05", 34_200_050), ("09:30:00.005", 34_200_005),
    (datetime.time(9, 30, 0, 999_999), 34_200_999),
    # 23:30 in Tokyo on the 2nd is 09:30 US-Eastern that day
    (datetime.datetime(2024, 1, 2, 23, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=9))),
     34_200_000),
])
def test_since_is_read_as_the_eastern_millisecond(since, ms):
    from velqor import _splice

    assert _splice._since_ms(since)[0] == ms


def consume(client, path):
    """Starts the client's stream through the callback or batches(): (got, stop), `got` filled
    with its events as they come (a batch's rows as events: their kind, their columns, and
    from_history where received_at_ns is 0), `stop` ending the stream and its reader."""
    import types

    got = []
    if path == "callback":
        client.stream.start_streaming(got.append)
        return got, client.stream.stop_streaming
    stream = client.stream.batches(linger_ms=5)

    def read():
        for batch in stream:
            got.extend(types.SimpleNamespace(**{**r, "kind": r["event_type"],
                                                "from_history": r["received_at_ns"] == 0})
                       for r in batch.to_pylist())

    reader = threading.Thread(target=read, daemon=True)
    reader.start()

    def stop():
        stream.close()
        reader.join(10)
        assert not reader.is_alive()

    return got, stop


@pytest.mark.parametrize("path", ["callback", "batches"])
@pytest.mark.parametrize("fill_gaps", [True, False])
def test_disconnects_at_random_moments(tape, spliced, fill_gaps, path):
    """Twelve disconnects while the day plays, the tape's clock moving on during each: with
    fill_gaps every trade of the tape from since on arrives once, in key order, each gap's trades
    from history; without it, what the feed sent, once and in order, with the gaps it left. The
    same through the callback and through batches()."""
    import random

    rng = random.Random(11)
    player, client = spliced(tape, live_start(tape, 0.2))
    got, stop = consume(client, path)
    client.stream.subscribe(SPY.trade(), since="09:30", fill_gaps=fill_gaps)
    assert player.wait_subscribed(strelq_wire.TRADE)
    start = tape.trades.index(next(t for t in tape.trades if t[0] > live_start(tape, 0.2)))
    steps = sorted(rng.sample(range(start + 10, len(tape.trades) - 10), 12))
    for i in steps:
        player.advance_to(tape.trades[i][0])
        assert player.wait_played()
        player.disconnect()
        # The clock moves on while the client is away: those trades are never sent live.
        player.advance_to(tape.trades[i + rng.randint(1, 8)][0])
        assert player.wait_subscribed(strelq_wire.TRADE)
    player.advance_to(tape.last_ms)
    want = tape.trades_from(OPEN_MS)
    last = tape.trade_fields(tape.trades[-1])
    assert wait_for(lambda: trades_of(got)[-1:] == [last], timeout=20)
    stop()
    trades = trades_of(got)
    keys = [(t["ms_of_day"], t["sequence"]) for t in trades]
    assert keys == sorted(set(keys))  # once each, in key order
    if fill_gaps:
        assert trades == want
        history = [e.from_history for e in got if e.kind == "trade"]
        # History before the first live trade, and again inside the day: the gaps.
        assert history[0] and any(a and not b for a, b in zip(history, history[1:]))
        assert any(not a and b for a, b in zip(history, history[1:]))
    else:
        assert len(trades) < len(want)
        assert all(t in want for t in trades)


@pytest.mark.parametrize("path", ["callback", "batches"])
@pytest.mark.parametrize("fill_gaps", [True, False])
def test_trades_the_feed_sends_again_after_a_reconnect_come_once(tape, spliced, path, fill_gaps):
    """A feed that sends its last few trades again on a reconnect's subscribe: every trade still
    comes once, in key order, whether the reconnect's first trade starts a gap's pull or not."""
    player, client = spliced(tape, live_start(tape, 0.5))
    got, stop = consume(client, path)
    client.stream.subscribe(SPY.trade(), since="09:30", fill_gaps=fill_gaps)
    assert player.wait_subscribed(strelq_wire.TRADE)
    player.advance_to(live_start(tape, 0.6))
    assert player.wait_played()
    assert wait_for(lambda: trades_of(got)[-1:] == [tape.trade_fields(
        [t for t in tape.trades if t[0] <= live_start(tape, 0.6)][-1])], timeout=20)
    player.disconnect()
    assert player.wait_subscribed(strelq_wire.TRADE) and player.wait_played()
    with player.lock:
        (entry,) = player.conns.values()
        entry["next"] -= 20  # what lies behind the clock, already sent before the drop
    player.advance_to(tape.last_ms)
    last = tape.trade_fields(tape.trades[-1])
    assert wait_for(lambda: trades_of(got)[-1:] == [last], timeout=20)
    stop()
    # The player did send trades again (each connection is sent what lies after the clock).
    assert player.sent[strelq_wire.TRADE] > sum(t[0] > live_start(tape, 0.5) for t in tape.trades)
    assert trades_of(got) == tape.trades_from(OPEN_MS)


@pytest.mark.parametrize("path", ["callback", "batches"])
def test_a_reconnect_during_the_catch_up_has_its_gap_filled(tape, spliced, path):
    """The feed drops while the history is still being pulled (its answer held 1.5 s), and its
    clock moves on 20 trades meanwhile: with fill_gaps those 20 come from history too, after the
    held trades before the drop and before the live ones after it."""
    player, client = spliced(tape, live_start(tape, 0.5), delay_ms=1500)
    got, stop = consume(client, path)
    client.stream.subscribe(SPY.trade(), since="09:30", fill_gaps=True)
    assert player.wait_subscribed(strelq_wire.TRADE)
    i = int(len(tape.trades) * 0.6)
    player.advance_to(tape.trades[i][0])
    assert player.wait_played()
    player.disconnect()
    player.advance_to(tape.trades[i + 20][0])
    assert player.wait_subscribed(strelq_wire.TRADE)
    player.advance_to(tape.last_ms)
    last = tape.trade_fields(tape.trades[-1])
    assert wait_for(lambda: trades_of(got)[-1:] == [last], timeout=20)
    stop()
    assert trades_of(got) == tape.trades_from(OPEN_MS)
    history = [e.from_history for e in got if e.kind == "trade"]
    assert any(not a and b for a, b in zip(history, history[1:]))  # the gap's, from history


@pytest.mark.parametrize("path", ["batches", "async_batches", "callback"])
def test_a_refused_history_is_told(tape, spliced, services, path):
    """The history refused: batches() raises the library's error for it (its blocking and its
    async iteration alike); the callback is told once (a warning and a log record naming the
    contract and the window) and gets the live trades, in order, none from history."""
    player, client = spliced(tape, live_start(tape, 0.5), history=False)
    if path == "callback":
        return refused_to_the_callback(tape, player, client, services)
    services.script("GetStockHistoryTrade",
                    [{"status": 7, "message": "subscription required: the Pro stock plan"}])
    stream = client.stream.batches(linger_ms=5)
    client.stream.subscribe(SPY.trade(), since="09:30")
    assert player.wait_subscribed(strelq_wire.TRADE)
    player.advance_to(tape.last_ms)
    ended = []

    async def read_async():
        async for _ in stream:
            pass

    def drain():
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                if path == "batches":
                    for _ in stream:
                        pass
                else:
                    asyncio.run(read_async())
        except Exception as e:
            ended.append((e, [str(w.message) for w in caught]))

    reader = threading.Thread(target=drain)
    reader.start()
    reader.join(20)
    stream.close()  # ends a reader that is still waiting: the fault shows as a failure, not a hang
    reader.join(10)
    assert len(ended) == 1
    error, told = ended[0]
    assert isinstance(error, velqor.QuorvinError) and "subscription required" in str(error)
    assert any("trade:SPY from 09:30:00.000 to" in t for t in told)


def refused_to_the_callback(tape, player, client, services):
    services.script("GetStockHistoryTrade",
                    [{"status": 7, "message": "subscription required: the Pro stock plan"}])
    got = []
    with pytest.warns(RuntimeWarning, match=r"history of trade:SPY from 09:30:00\.000 to .* "
                                            r"could not be pulled") as told:
        client.stream.start_streaming(got.append)
        client.stream.subscribe(SPY.trade(), since="09:30")
        assert player.wait_subscribed(strelq_wire.TRADE)
        last = tape.trade_fields(tape.trades[-1])
        player.advance_to(tape.last_ms + 1)
        assert wait_for(lambda: trades_of(got)[-1:] == [last], timeout=20)
        client.stream.stop_streaming()
    assert len([w for w in told if "could not be pulled" in str(w.message)]) == 1
    trades = [e for e in got if e.kind == "trade"]
    assert trades and not any(e.from_history for e in trades)
    # The callback's error event: once, before every trade (the held ones follow it, as live),
    # with the library's error and the window it could not pull.
    failed = [i for i, e in enumerate(got) if isinstance(e, velqor.HistoryFailed)]
    assert len(failed) == 1 and failed[0] < got.index(trades[0])
    event = got[failed[0]]
    assert event.kind == "history_failed" and isinstance(event, velqor.StreamEvent)
    # The pull's own error, the class that says what to do (a refused plan), not a wrapping.
    assert isinstance(event.error, velqor.SubscriptionError)
    assert "subscription required" in str(event.error)
    assert event.contract.symbol == SYMBOL and event.contract.sec_type == "STOCK"
    assert (event.date, event.start_ms) == (trades[0].date, OPEN_MS)
    assert event.end_ms == trades[0].ms_of_day  # up to the first held live trade, the seam


def test_stop_during_a_catch_up_that_never_answers(tape, spliced, services):
    """The history never answers: stop_streaming() returns at once, the held events go with the
    splice, and the pull is cancelled."""
    player, client = spliced(tape, live_start(tape, 0.5), history=False)
    services.script("GetStockHistoryTrade", [{"hang": True}])
    got = []
    client.stream.start_streaming(got.append)
    client.stream.subscribe(SPY.trade(), since="09:30")
    assert player.wait_subscribed(strelq_wire.TRADE)
    player.advance_to(tape.last_ms)
    splice = velqor._hooks.stream_splice(client.stream)
    leg = splice.legs[("trade", SYMBOL)]
    assert wait_for(lambda: leg.pull is not None and len(leg.held) > 10)
    # The request has reached the service (else there would be nothing on the wire to give up).
    assert wait_for(lambda: services.requests("GetStockHistoryTrade"), timeout=20)
    pull = leg.pull["thread"]
    stopper = threading.Thread(target=client.stream.stop_streaming)
    stopper.start()
    stopper.join(10)
    assert not stopper.is_alive()
    assert velqor._hooks.stream_splice(client.stream) is None and splice.stopped.is_set()
    assert not [e for e in got if e.kind == "trade"]  # nothing of the held ones was delivered
    pull.join(10)
    assert not pull.is_alive()
    # The request itself was given up (its reset reaches the service after the pull's end).
    assert wait_for(lambda: services.cancelled() == 1, timeout=10)



@pytest.mark.parametrize("path", ["callback", "batches"])
def test_unsubscribe_ends_the_catch_up(tape, spliced, services, path):
    """unsubscribe() during a catch-up cancels its pull and drops its hold: once the history is
    let go nothing of it comes, and subscribing again with since= gets the history once."""
    player, client = spliced(tape, live_start(tape, 0.5), history=False)
    tape.script_history(services.dravoq, hold="history")
    got = []
    if path == "callback":
        client.stream.start_streaming(got.append)
    else:
        stream = client.stream.batches(linger_ms=5)

        def read():
            with contextlib.suppress(velqor.QuorvinError):
                for b in stream:
                    got.extend(_Event(r) for r in b.to_pylist())

        reader = threading.Thread(target=read)
        reader.start()
    try:
        client.stream.subscribe(SPY.trade(), since="09:30")
        assert player.wait_subscribed(strelq_wire.TRADE)
        player.advance_to(live_start(tape, 0.7))
        splice = velqor._hooks.stream_splice(client.stream)
        leg = splice.legs[("trade", SYMBOL)]
        assert wait_for(lambda: leg.pull is not None and len(leg.held) > 10, timeout=20)
        assert wait_for(lambda: services.requests("GetStockHistoryTrade"), timeout=20)
        pull = leg.pull["thread"]
        client.stream.unsubscribe(SPY.trade())
        # The request is given up, and the pull ends, before the history is let go.
        assert wait_for(lambda: services.cancelled() == 1, timeout=10)
        pull.join(10)
        assert not pull.is_alive()
        services.let_go("history")
        assert not [e for e in got if e.kind == "trade"]  # nothing held was delivered
        # Subscribed again: the history from the open once, then live to the tape's end.
        first = len(got)
        client.stream.subscribe(SPY.trade(), since="09:30")
        assert player.wait_subscribed(strelq_wire.TRADE)
        player.advance_to(tape.last_ms)
        last = tape.trade_fields(tape.trades[-1])
        assert wait_for(lambda: trades_of(got)[-1:] == [last], timeout=20)
        assert trades_of(got[first:]) == tape.trades_from(OPEN_MS)
        assert not trades_of(got[:first])
    finally:
        client.stream.stop_streaming()
        if path == "batches":
            stream.close()
            reader.join(10)
            assert not reader.is_alive()


@pytest.mark.parametrize("again", [False, True])
def test_unsubscribe_from_the_callback_amid_the_history(tape, spliced, again):
    """The callback unsubscribes at its first history trade (and, `again`, subscribes once more
    with since=): nothing more of that catch-up comes after the call returns, though its
    history was handed over in one pass; a new catch-up's history comes once, from the open."""
    player, client = spliced(tape, live_start(tape, 0.5))
    before, after = [], []
    done = threading.Event()

    def on_event(event):
        (after if done.is_set() else before).append(event)
        if not done.is_set() and event.kind == "trade" and event.from_history:
            client.stream.unsubscribe(SPY.trade())
            if again:
                client.stream.subscribe(SPY.trade(), since="09:30")
            done.set()

    client.stream.start_streaming(on_event)
    try:
        client.stream.subscribe(SPY.trade(), since="09:30")
        assert player.wait_subscribed(strelq_wire.TRADE)
        player.advance_to(live_start(tape, 0.6))
        assert done.wait(20)
        player.advance_to(tape.last_ms + 1)
        if again:
            last = tape.trade_fields(tape.trades[-1])
            assert wait_for(lambda: trades_of(after)[-1:] == [last], timeout=20)
            history = [e for e in after if e.kind == "trade" and e.from_history]
            assert trades_of(history) == tape.trades_from(OPEN_MS)[:len(history)]
        else:
            client.stream.stop_streaming()  # returns once the dispatcher's pass is over
            assert not [e for e in after if getattr(e, "from_history", False)]
    finally:
        client.stream.stop_streaming()


class _Event:
    """A batch's row read as the callback's event."""

    def __init__(self, row):
        self.__dict__.update(row)
        self.kind = row["event_type"]


CHILD = """
import sys, time, velqor
spy = velqor.Contract.stock("SPY")
c = velqor.Client(email="user@example.com", password="pw")
if sys.argv[1] == "ctrl_c":
    stream = c.stream.batches(linger_ms=5)
    c.stream.subscribe(spy.trade(), since="09:30")
    print("subscribed", flush=True)
    try:
        for b in stream:
            pass
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    c.close()
else:
    c.stream.start_streaming(lambda e: None)
    c.stream.subscribe(spy.trade(), since="09:30")
    print("subscribed", flush=True)
    leg = velqor._hooks.stream_splice(c.stream).legs[("trade", "SPY")]
    while leg.pull is None:
        time.sleep(0.01)
    print("pulling", flush=True)
    # The program ends here, its catch-up under way and its client open.
"""


@contextlib.contextmanager
def python_child_of(how):
    from conftest import start_python

    proc = start_python(CHILD, args=(how,), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()


@pytest.mark.parametrize("how", ["ctrl_c", "exit"])
def test_ctrl_c_and_exit_during_a_catch_up(tape, spliced, services, how):
    import signal

    from conftest import readline_within

    player, _ = spliced(tape, live_start(tape, 0.5), history=False)
    services.script("GetStockHistoryTrade", [{"hang": True}])
    with python_child_of(how) as proc:
        assert readline_within(proc, 30) == "subscribed\n"
        assert player.wait_subscribed(strelq_wire.TRADE)
        player.advance_to(tape.last_ms)
        assert wait_for(lambda: services.requests("GetStockHistoryTrade"), timeout=20)
        if how == "ctrl_c":
            proc.send_signal(signal.SIGINT)
            assert readline_within(proc, 10) == "interrupted\n"
        else:
            assert readline_within(proc, 10) == "pulling\n"
        out, err = proc.communicate(timeout=30)
        assert proc.returncode == 0, err
        assert "Traceback" not in err and "Fatal" not in err
    assert wait_for(lambda: services.cancelled() == 1, timeout=10)  # the request given up


@pytest.mark.parametrize("path", ["callback", "batches"])
def test_a_gap_the_service_cannot_fill_is_told_once(tape, spliced, services, path):
    """The catch-up's pull answered, every later one refused: each reconnect's gap is told once
    (a warning and a log record naming the contract and the window), and live goes on, through
    the callback and through batches() alike (whose iteration does not raise for a gap)."""
    player, client = spliced(tape, live_start(tape, 0.3), history=False)
    services.script("GetStockHistoryTrade",
                    [{"table": tape.trade_table(), "chunk_rows": 500, "window": True}],
                    [{"status": 7, "message": "subscription required: the Pro stock plan"}])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got, stop = consume(client, path)
        client.stream.subscribe(SPY.trade(), since="09:30", fill_gaps=True)
        assert player.wait_subscribed(strelq_wire.TRADE)
        player.advance_to(live_start(tape, 0.5))
        assert player.wait_played()
        assert wait_for(lambda: any(e.from_history for e in got if e.kind == "trade"))
        play_a_gap_to_the_end(player, tape, got)
        stop()
    told = [str(w.message) for w in caught if "could not be pulled" in str(w.message)]
    assert len(told) == 1 and "trade:SPY" in told[0] and "the gap stays" in told[0]
    trades = trades_of(got)
    keys = [(t["ms_of_day"], t["sequence"]) for t in trades]
    assert keys == sorted(set(keys)) and len(trades) < len(tape.trades)


def test_a_failed_catch_up_is_one_history_failed_though_gaps_follow(tape, spliced, services):
    """The catch-up refused, the reconnect's gap then filled: the callback gets one
    HistoryFailed (the catch-up's), and the gap's history, never the failure again."""
    player, client = spliced(tape, live_start(tape, 0.3), history=False)
    services.script("GetStockHistoryTrade",
                    [{"status": 7, "message": "subscription required: the Pro stock plan"}],
                    [{"table": tape.trade_table(), "chunk_rows": 500, "window": True}])
    got = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        client.stream.start_streaming(got.append)
        try:
            client.stream.subscribe(SPY.trade(), since="09:30", fill_gaps=True)
            assert player.wait_subscribed(strelq_wire.TRADE)
            player.advance_to(live_start(tape, 0.5))
            assert wait_for(lambda: any(e.kind == "history_failed" for e in got), timeout=20)
            play_a_gap_to_the_end(player, tape, got)
        finally:
            client.stream.stop_streaming()
    assert any(e.from_history for e in got if e.kind == "trade")  # the gap's
    assert len([e for e in got if e.kind == "history_failed"]) == 1


def test_subscribing_again_with_since_cancels_the_catch_up_under_way(tape, spliced, services):
    """A subscribe with since= over a contract whose catch-up is under way cancels that pull:
    its request is given up, and the history comes once, the new catch-up's."""
    player, client = spliced(tape, live_start(tape, 0.5), history=False)
    tape.script_history(services.dravoq, hold="history")
    got = []
    client.stream.start_streaming(got.append)
    try:
        client.stream.subscribe(SPY.trade(), since="09:30")
        assert player.wait_subscribed(strelq_wire.TRADE)
        player.advance_to(live_start(tape, 0.55))
        assert wait_for(lambda: services.requests("GetStockHistoryTrade"), timeout=20)
        client.stream.subscribe(SPY.trade(), since="09:30")
        assert wait_for(lambda: services.cancelled() == 1, timeout=10)
        services.let_go("history")
        player.advance_to(tape.last_ms + 1)
        last = tape.trade_fields(tape.trades[-1])
        assert wait_for(lambda: trades_of(got)[-1:] == [last], timeout=20)
    finally:
        services.let_go("history")  # a pull left under way answers rather than lingers
        client.stream.stop_streaming()
    assert trades_of(got) == tape.trades_from(OPEN_MS)


COMMAND = "import runpy; runpy.run_module('velqor.__main__', run_name='__main__')"


@pytest.mark.parametrize("fill_gaps", [False, True], ids=["since", "fill_gaps"])
def test_the_command_writes_the_spliced_stream(tape, services, feed, clean_env, fill_gaps):
    """`velqor feed trade:SPY --since 09:30` (and --fill-gaps, over a disconnect whose gap the
    clock passed meanwhile) writes every trade of the tape from the open, once, in key order,
    the history's told by from_history, as the library delivers them."""
    import json
    import signal

    from conftest import readline_within, start_python

    # The command logs in with an API key, which the fake login is told to take.
    services.kaevel.command(f"accept {json.dumps({'apiKey': 'splice-api-key'})}")
    env = {k: v for k, v in services.env.items() if k.startswith("QUORVIN_")} | feed_env(feed)
    env["QUORVIN_API_KEY"] = "splice-api-key"
    for k, v in env.items():
        clean_env.setenv(k, v)
    tape.script_history(services.dravoq)
    player = TapePlayer(feed, tape, offset_ms=live_start(tape, 0.3))
    player.start()
    flags = ["--fill-gaps"] if fill_gaps else []
    proc = start_python(COMMAND, args=("feed", "trade:SPY", "--since", "09:30", *flags),
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert player.wait_subscribed(strelq_wire.TRADE, timeout=30), (
            proc.poll() is None or proc.communicate(timeout=30)[1])
        if fill_gaps:
            player.advance_to(live_start(tape, 0.5))
            assert player.wait_played()
            player.disconnect()
            player.advance_to(live_start(tape, 0.6))  # never sent live: the gap
            assert player.wait_subscribed(strelq_wire.TRADE, timeout=30)
        player.advance_to(tape.last_ms)
        last = tape.trade_fields(tape.trades[-1])
        lines = []
        while True:
            line = readline_within(proc, 30)
            assert line, "the command ended before the tape's last trade"
            lines.append(json.loads(line))
            if lines[-1]["kind"] == "trade" and {f: lines[-1][f] for f in TRADE_FIELDS} == last:
                break
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=30)
        # Ctrl-C's end (after the disconnect's warning, with --fill-gaps)
        assert proc.returncode == 130 and err.endswith("velqor: interrupted\n"), err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        player.stop()
    trades = [r for r in lines if r["kind"] == "trade"]
    assert [{f: r[f] for f in TRADE_FIELDS} for r in trades] == tape.trades_from(OPEN_MS)
    history = [r["from_history"] for r in trades]
    assert history[0] and not history[-1]
    # Without --fill-gaps the history ends once, at the seam; with it, it comes again: the gap.
    assert sum(a and not b for a, b in zip(history, history[1:])) == (2 if fill_gaps else 1)


def test_the_commands_since_ends_with_the_historys_error(tape, services, feed, clean_env):
    """`velqor feed trade:SPY --since 09:30` whose history is refused ends with the library's
    error: its status and one last line naming what to fix, never a hang."""
    import json

    from conftest import start_python

    services.kaevel.command(f"accept {json.dumps({'apiKey': 'splice-api-key'})}")
    env = {k: v for k, v in services.env.items() if k.startswith("QUORVIN_")} | feed_env(feed)
    env["QUORVIN_API_KEY"] = "splice-api-key"
    for k, v in env.items():
        clean_env.setenv(k, v)
    services.script("GetStockHistoryTrade",
                    [{"status": 7, "message": "subscription required: the Pro stock plan"}])
    player = TapePlayer(feed, tape, offset_ms=live_start(tape, 0.5))
    player.start()
    proc = start_python(COMMAND, args=("feed", "trade:SPY", "--since", "09:30"),
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert player.wait_subscribed(strelq_wire.TRADE, timeout=30), (
            proc.poll() is None or proc.communicate(timeout=30)[1])
        player.advance_to(tape.last_ms)
        _, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        player.stop()
    from velqor._cli import output

    # A refused plan is the command's status of a refused login or plan.
    assert proc.returncode == output.AUTHENTICATION, err
    last = err.splitlines()[-1]
    assert "subscription required" in last and "Traceback" not in err, err


@pytest.mark.parametrize("args,text", [
    (["trade:SPY", "--since", "9h30"], "--since: '9h30' is not a time of day"),
    (["trade:SPY", "--since", ""], "--since: '' is not a time of day"),
    (["trade:SPY", "--since", "09:30:00.1234"], "is not a time of day"),
    (["trade:SPY", "quote:index:SPX", "--since", "09:30"], "'quote:index:SPX': since= and "
     "fill_gaps= are for stocks"),
    (["full_trades:stock", "--fill-gaps"], "--fill-gaps: 'full_trades:stock': since= and "
     "fill_gaps= are for one contract's trades or quotes"),
])
def test_the_commands_since_is_checked_before_the_login(clean_env, args, text):
    """A mistyped --since (or a SPEC it cannot take) is the command's usage error, status 2 and
    one last line, before the login: here no API key is set, which a login would stop at."""
    import tempfile

    from conftest import child_env, python_command

    with tempfile.TemporaryDirectory() as folder:
        done = subprocess.run(python_command(COMMAND, args=("feed", *args)), env=child_env(),
                              capture_output=True, text=True, timeout=60, cwd=folder)
        assert os.listdir(folder) == []  # nothing written beside it
    assert done.returncode == 2, done.stderr
    last = done.stderr.splitlines()[-1]
    assert last.startswith("velqor feed: error: ") and text in last, done.stderr
    assert "Traceback" not in done.stderr
