"""A subscription that starts in the past: `client.stream.subscribe(sub, since=..., fill_gaps=...)`
(DESIGN.md "History to the live edge").

The library subscribes first and holds the contract's live events; the first held one is the
seam, by its key and never by a clock: the history is pulled up to it, delivered (events of the
feed's own classes, each `from_history`), then the held events after the last history key, then
live. Trades are keyed by (date, ms_of_day, sequence), every trade once; quotes by their
millisecond, history strictly before the seam's and live from it.

Every event of the view's callback (and every batch of its batches()) goes through one `Splice`
on the dispatcher's thread (or the reader's), with the interpreter lock held: a pull runs on a
thread of its own and only leaves its rows for the next pass, so the callback is still called
one event at a time, on the dispatcher's thread, in order."""

import asyncio
import collections
import datetime
import logging
import re
import threading
import warnings

import velqor
from velqor import _hooks

log = logging.getLogger("velqor.splice")

# The most live events held for one contract while its history is pulled; past it the newest
# are dropped, told once and counted (`dropped`), as the ring's drops are.
HOLD_LIMIT = 1_000_000
# A history pull that takes longer fails as the library's DeadlineExceededError.
PULL_TIMEOUT_MS = 120_000
EASTERN = "America/New_York"


def _since_ms(since):
    """(ms_of_day, YYYYMMDD or None) of `since`: a datetime.time or "HH:MM[:SS[.fff]]" of the
    US-Eastern day (the service's ms_of_day), or an aware datetime (its US-Eastern day)."""
    if isinstance(since, datetime.datetime):
        if since.tzinfo is None or since.utcoffset() is None:
            raise velqor.InvalidParameterError(
                "since: a datetime must be aware (give its tzinfo); a naive one could be any "
                "zone's")
        from zoneinfo import ZoneInfo

        local = since.astimezone(ZoneInfo(EASTERN))
        return _time_ms(local.time()), local.year * 10000 + local.month * 100 + local.day
    if isinstance(since, datetime.time):
        if since.tzinfo is not None:
            raise velqor.InvalidParameterError(
                "since: a datetime.time with a tzinfo has no day to place its zone's offset on; "
                "give a naive time (US-Eastern) or an aware datetime")
        return _time_ms(since), None
    if isinstance(since, str):
        m = re.fullmatch(r"(\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?", since.strip())
        if not m or int(m[1]) > 23 or int(m[2]) > 59 or int(m[3] or 0) > 59:
            raise velqor.InvalidParameterError(
                f"since: {since!r} is not a time of day; expected \"HH:MM\" or "
                "\"HH:MM:SS[.fff]\" (US-Eastern)")
        h, mi, sec, frac = m.groups()
        return ((int(h) * 60 + int(mi)) * 60 + int(sec or 0)) * 1000 + int(
            (frac or "0").ljust(3, "0")), None
    raise velqor.InvalidParameterError(
        f"since: expected a datetime.time, a \"HH:MM\" text or an aware datetime, not "
        f"{type(since).__name__}")


def _time_ms(t):
    return ((t.hour * 60 + t.minute) * 60 + t.second) * 1000 + t.microsecond // 1000


def _ms_text(ms):
    return "%02d:%02d:%02d.%03d" % (ms // 3_600_000, ms // 60_000 % 60, ms // 1000 % 60, ms % 1000)


def _event_key(kind, e):
    if kind == "trade":
        return (e.date, e.ms_of_day, e.sequence)
    return (e.date, e.ms_of_day)


class _Leg:
    """One contract and kind under way from history to live."""

    def __init__(self, kind, symbol, since_ms, since_day, fill_gaps):
        self.kind = kind
        self.symbol = symbol
        self.since_ms = since_ms
        self.since_day = since_day
        self.fill_gaps = fill_gaps
        self.state = "waiting"  # waiting -> pulling -> live; gap: waiting for the first after
        self.held = collections.deque()
        self.dropped = 0
        self.told_full = False
        self.pull = None  # the pull under way: a dict the pull thread fills
        self.last_key = None  # of the last event delivered
        self.template = None  # a live event of the contract: its class and contract
        self.failed = None  # (error, window) of the catch-up's pull that just failed

    def name(self):
        return f"{self.kind}:{self.symbol}"


class Splice:
    """The splice of one client's stream (its callback slot's): `__call__(event)` for the
    callback, `batch(batch)` for batches(), `stop()` when the session stops."""

    def __init__(self, view):
        self.history = _hooks.view_history(view)
        self.legs = {}  # (kind, symbol) -> _Leg
        self.lock = threading.Lock()  # the pulls' results
        self.stopped = threading.Event()
        self.queue = collections.deque()  # batches to return before the next pull
        self.failure = None  # a pull's error, for batches() to raise
        # The session's reconnects before the last batch batches() handed over: a batch with
        # more comes after a reconnect (no batch holds rows of both sides of one).
        self.reconnects = 0
        self.dropped_gone = 0  # of the legs unsubscribed

    @property
    def dropped(self):
        return self.dropped_gone + sum(leg.dropped for leg in list(self.legs.values()))

    def add(self, kind, symbol, since_ms, since_day, fill_gaps):
        old = self.legs.get((kind, symbol))
        self.legs[(kind, symbol)] = _Leg(kind, symbol, since_ms, since_day, fill_gaps)
        if old is not None:  # subscribed again: the earlier catch-up ends (see unsubscribe)
            self.dropped_gone += old.dropped
            self._cancel([old])

    def stop(self):
        """The session stopped: every pull under way is cancelled at once, and nothing more is
        spliced."""
        with self.lock:
            self.stopped.set()
        self._cancel(list(self.legs.values()))

    def _cancel(self, legs):
        """Cancels the pulls of `legs` at once; whoever awaits them is woken."""
        with self.lock:
            cancels = [leg.pull.get("cancel") for leg in legs if leg.pull]
            waiters = []
            for leg in legs:
                if leg.pull:
                    leg.pull["cancelled"] = True  # for a pull whose loop is not yet running
                    waiters += leg.pull["waiters"]
                    leg.pull["waiters"] = []
        _wake(waiters)
        for cancel in cancels:
            if cancel is not None:
                try:
                    cancel()
                except RuntimeError:  # its loop just closed: the pull has ended
                    pass

    def unsubscribe(self, subs):
        """The view's unsubscribe of `subs` (called by it, the interpreter lock held): a spliced
        contract's catch-up ends here, its pull cancelled and its held events dropped, so that
        nothing of it reaches the callback or batches() afterwards; its live events still on the
        way are the feed's, as for any unsubscribe. A later subscribe with since= begins anew."""
        gone = []
        for sub in subs:
            if sub.is_full or sub.kind not in ("trade", "quote") or \
                    sub.contract.sec_type != "STOCK":
                continue
            leg = self.legs.pop((sub.kind, sub.contract.symbol), None)
            if leg is not None:
                gone.append(leg)
                self.dropped_gone += leg.dropped
                leg.held.clear()
        self._cancel(gone)

    # -- the pulls ------------------------------------------------------------------------------

    def _start_pull(self, leg, day, start_ms, end_ms, after, before, gap):
        """Pulls the leg's history of `day` from start_ms to end_ms (both included) on a thread
        of its own; the rows with keys strictly between `after` (or from start_ms) and `before`
        are kept for the next pass."""
        pull = {"done": False, "rows": None, "error": None, "after": after, "before": before,
                "gap": gap, "window": (day, start_ms, end_ms), "waiters": []}
        leg.pull = pull

        def run():
            # The pull is the awaitable call on a loop of this thread's own, so that a stop
            # cancels it at once from any thread (the call's own cancel drops its request).
            loop = asyncio.new_event_loop()
            try:
                task = loop.create_task(self._pull_rows(leg, day, start_ms, end_ms))
                with self.lock:
                    pull["cancel"] = lambda: loop.call_soon_threadsafe(task.cancel)
                    stopped = self.stopped.is_set() or pull.get("cancelled", False)
                if stopped:
                    task.cancel()
                pull["rows"] = loop.run_until_complete(task)
            except asyncio.CancelledError:
                pull["error"] = velqor.StreamError("the catch-up was stopped")
            except BaseException as e:  # told on the stream's own path
                pull["error"] = e
            finally:
                with self.lock:
                    pull["done"] = True
                    pull["cancel"] = None
                    waiters, pull["waiters"] = pull["waiters"], []
                loop.close()
                _wake(waiters)

        pull["thread"] = threading.Thread(target=run, name=f"velqor-splice-{leg.name()}",
                                          daemon=True)
        pull["thread"].start()

    async def _pull_rows(self, leg, day, start_ms, end_ms):
        args = dict(date=str(day), start_time=_ms_text(start_ms), end_time=_ms_text(end_ms),
                    timeout_ms=PULL_TIMEOUT_MS)
        try:
            if leg.kind == "trade":
                ticks = await self.history.stock_history_trade_async(leg.symbol, **args)
                return [(t.ms_of_day, t.sequence, t.condition, t.size, t.exchange, t.price,
                         t.date) for t in ticks]
            ticks = await self.history.stock_history_quote_async(leg.symbol, interval="tick",
                                                                 **args)
            return [(q.ms_of_day, q.bid_size, q.bid_exchange or 0, q.bid, q.bid_condition or 0,
                     q.ask_size, q.ask_exchange or 0, q.ask, q.ask_condition or 0, q.date)
                    for q in ticks]
        except velqor.NotFoundError:  # no row in the window: nothing to add
            return []

    def _finished(self, leg):
        """The leg's finished pull as (history rows, held events after them) to deliver now, in
        that order; None while it runs."""
        pull = leg.pull
        with self.lock:
            if pull is None or not pull["done"]:
                return None
        leg.pull = None
        rows = []
        leg.failed = None
        if pull["error"] is not None:
            self._tell_failure(leg, pull)
            if not pull["gap"]:
                leg.failed = (pull["error"], pull["window"])
        else:
            width = 3 if leg.kind == "trade" else 2
            after, before = pull["after"], pull["before"]
            after = after[:width] if after is not None else None

            def key(row):
                return (row[-1], row[0], row[1])[:width]

            rows = sorted((r for r in pull["rows"]
                           if (after is None or key(r) > after) and key(r) < before[:width]),
                          key=key)
        last = (rows[-1][-1], rows[-1][0], rows[-1][1])[:3 if leg.kind == "trade" else 2] \
            if rows else leg.last_key
        held = []
        events = list(leg.held)
        leg.held.clear()
        after_reconnect = []
        if _RECONNECTED in events:  # the feed reconnected while the pull ran: a gap there
            at = events.index(_RECONNECTED)
            events, after_reconnect = events[:at], events[at + 1:]
        for e in events:
            k = _event_key(leg.kind, e)
            if leg.kind == "trade" and last is not None and k <= last:
                continue  # already delivered from history
            held.append(e)
            last = k
        leg.state = "live"
        leg.last_key = last
        if after_reconnect:
            # What came after the reconnect goes through the leg again, as if it came now: the
            # first starts the gap's pull, the rest are held behind it.
            leg.state = "gap"
            for e in after_reconnect:
                if e is _RECONNECTED:
                    self._reconnected_leg(leg)
                else:
                    held.extend(self._take(leg, e))
        return rows, held

    def _tell_failure(self, leg, pull):
        day, start_ms, end_ms = pull["window"]
        error = pull["error"]
        text = (f"velqor: the history of {leg.name()} from {_ms_text(start_ms)} to "
                f"{_ms_text(end_ms)} on {day} could not be pulled ({error}); "
                + ("the gap stays" if pull["gap"] else "live events follow without it"))
        log.warning(text)
        warnings.warn(text, RuntimeWarning, stacklevel=1)
        if self.failure is None and not pull["gap"]:
            self.failure = error

    # -- what the feed hands over ---------------------------------------------------------------

    def _leg_of(self, event):
        kind = getattr(event, "kind", None)
        if kind not in ("trade", "quote"):
            return None
        contract = event.contract
        if contract is None or contract.sec_type != "STOCK":
            return None
        return self.legs.get((kind, contract.symbol))

    def _take(self, leg, event):
        """The live event of a leg: the events to deliver now, in order."""
        if self.stopped.is_set() or self.legs.get((leg.kind, leg.symbol)) is not leg:
            return [event]  # the session stopped, or the contract was unsubscribed meanwhile
        if leg.template is None:
            leg.template = event
        if leg.state == "live":
            if leg.kind == "trade" and leg.last_key is not None and \
                    _event_key("trade", event) <= leg.last_key:
                return []
            leg.last_key = _event_key(leg.kind, event)
            return [event]
        if leg.state in ("waiting", "gap"):
            key = _event_key(leg.kind, event)
            day = key[0]
            if leg.state == "waiting":
                if leg.since_day is not None and leg.since_day != day:
                    self._day_mismatch(leg, day)
                    leg.state = "live"
                    leg.last_key = key
                    return [event]
                start, after = leg.since_ms, None
                if key[1] < leg.since_ms:  # before since: not asked for; the seam comes later
                    return []
            else:
                if leg.last_key is None or leg.last_key[0] != day:
                    leg.state = "live"
                    leg.last_key = key
                    return [event]
                start, after = leg.last_key[1], leg.last_key
            gap = leg.state == "gap"
            leg.state = "pulling"
            self._start_pull(leg, day, start, key[1], after, key, gap)
        self._hold(leg, event)
        return []

    def _hold(self, leg, event):
        if len(leg.held) >= HOLD_LIMIT:
            leg.dropped += 1
            if not leg.told_full:
                leg.told_full = True
                text = (f"velqor: the live events of {leg.name()} held while its history is "
                        f"pulled reached {HOLD_LIMIT}; newer ones are dropped and counted")
                log.warning(text)
                warnings.warn(text, RuntimeWarning, stacklevel=1)
            return
        leg.held.append(event)

    def _day_mismatch(self, leg, day):
        text = (f"velqor: since= names the day {leg.since_day}, but the feed's {leg.name()} is of "
                f"{day}: no history is pulled")
        log.warning(text)
        warnings.warn(text, RuntimeWarning, stacklevel=1)

    def _reconnected(self):
        # Every walk over the legs takes a copy: an unsubscribe on another thread may remove one
        # meanwhile.
        for leg in list(self.legs.values()):
            self._reconnected_leg(leg)

    @staticmethod
    def _reconnected_leg(leg):
        if not leg.fill_gaps:
            return
        if leg.state == "live":
            leg.state = "gap"
        elif leg.state == "pulling":
            # Marks where in the hold the gap lies; its pull starts once this one has ended.
            leg.held.append(_RECONNECTED)

    def _ready(self):
        """The events of every finished pull, for the callback, each as (its leg, the event)."""
        out = []
        for leg in list(self.legs.values()):
            if leg.pull is not None:
                done = self._finished(leg)
                if done:
                    rows, held = done
                    if leg.failed is not None:
                        # The callback's error event of the catch-up, before the held events,
                        # which follow it as live.
                        error, (day, start_ms, end_ms) = leg.failed
                        out.append((leg, _hooks.history_failed(leg.template.contract,
                                                               _library_error(error), day,
                                                               start_ms, end_ms)))
                    if rows:
                        out.extend((leg, e) for e in _hooks.history_events(leg.template, rows))
                    out.extend((leg, e) for e in held)
        return out

    def __call__(self, event):
        """The dispatcher's event: None (it goes on to the callback) or the events the callback
        gets now, an iterator the dispatcher takes one at a time."""
        out = self._ready()
        kind = getattr(event, "kind", None)
        if kind == "reconnected":
            self._reconnected()
        leg = self._leg_of(event)
        if leg is None:
            if not out:
                return None
            out.append((None, event))
        else:
            # The live event itself is the feed's (as any still on the way after an
            # unsubscribe); what was held or pulled with it is the catch-up's.
            out.extend((None if e is event else leg, e) for e in self._take(leg, event))
        return self._deliver(out)

    def _deliver(self, out):
        """The events of `out` one by one, those of a catch-up only while its leg is in force:
        the callback may unsubscribe the contract (or subscribe it again) amid them, and nothing
        of the ended catch-up comes after that call returns."""
        for leg, event in out:
            if leg is None or self.legs.get((leg.kind, leg.symbol)) is leg:
                yield event

    # -- batches() ------------------------------------------------------------------------------

    def batch(self, batch, reconnects=None):
        """A batch to return now, or None: the reader's batch as spliced. `reconnects`: the
        session's before the batch's rows (None: not known), by which fill_gaps sees a gap."""
        if batch is not None:
            self._count_reconnects(reconnects)
            self._split(batch)
            self._await_pulls(batch.schema)
        if self.failure is not None:
            error, self.failure = self.failure, None
            self.queue.clear()
            raise error
        return self.queue.popleft() if self.queue else None

    async def anext(self, own):
        """The awaitable of `async for` over batches(): the same spliced batches as `batch`
        gives the blocking iteration, the stream's own awaited through `own()` as [batch, the
        session's reconnects before it] (its end, StopAsyncIteration, goes through), and a
        pull under way awaited without a thread of the loop's: a cancel of this await loses
        nothing (the stream keeps a batch its await took, and what was split waits in the
        queue)."""
        while True:
            ready = self.batch(None)
            if ready is not None:
                return ready
            batch, reconnects = await own()
            self._count_reconnects(reconnects)
            self._split(batch)
            await self._await_pulls_async()
            self.queue.extend(self._batches(batch.schema, self._ready_rows()))

    def _count_reconnects(self, reconnects):
        if reconnects is not None and reconnects > self.reconnects:
            self.reconnects = reconnects
            self._reconnected()

    async def _await_pulls_async(self):
        loop = asyncio.get_running_loop()
        for leg in list(self.legs.values()):
            pull = leg.pull
            if pull is None:
                continue
            woken = loop.create_future()
            with self.lock:
                if pull["done"] or pull.get("cancelled") or self.stopped.is_set():
                    continue
                pull["waiters"].append((loop, woken))
            await woken

    def _split(self, batch):
        import pyarrow.compute as pc

        schema = batch.schema
        ready = self._ready_rows()
        if not self.legs or self.stopped.is_set():
            self.queue.extend(self._batches(schema, ready) + [batch])
            return
        kinds = batch.column("event_type")
        symbols = batch.column("symbol")
        legs = dict(self.legs)
        keep = None
        for kind, symbol in legs:
            mask = pc.and_(pc.equal(kinds, kind), pc.equal(symbols, symbol))
            if pc.any(mask).as_py():
                keep = mask if keep is None else pc.or_(keep, mask)
        if keep is None:
            self.queue.extend(self._batches(schema, ready) + [batch])
            return
        # The legs' rows one by one in the batch's order (a batch holds several kinds and
        # contracts, whose order among each other is the feed's too).
        changed = bool(ready)
        for r in batch.filter(keep).to_pylist():
            taken = self._take(legs[(r["event_type"], r["symbol"])], _Row(r))
            changed = changed or len(taken) != 1 or taken[0].row is not r
            ready.extend(e.row for e in taken)
            more = self._ready_rows()
            changed = changed or bool(more)
            ready.extend(more)
        if not changed:  # every row live and new: the batch as the feed gave it
            self.queue.append(batch)
            return
        rest = batch.filter(pc.invert(keep))
        # The spliced rows come before the rest of the batch they arrived in (other contracts'
        # rows), which keeps each contract's order.
        self.queue.extend(self._batches(schema, ready) + ([rest] if rest.num_rows else []))

    def _await_pulls(self, schema):
        """batches() waits for the pulls under way on its reader's thread, which answers Ctrl-C
        (the waits are short joins) and stops once the session does; the pull itself is bounded
        by PULL_TIMEOUT_MS. Live rows wait in the reader's queue meanwhile, under its
        backpressure."""
        for leg in list(self.legs.values()):
            pull = leg.pull
            while pull is not None and not self.stopped.is_set() and pull["thread"].is_alive():
                pull["thread"].join(0.05)
        self.queue.extend(self._batches(schema, self._ready_rows()))

    def _ready_rows(self):
        """The rows of every finished pull, for batches(): a history row is the contract's row
        with the history's fields, received_at_ns 0."""
        out = []
        for leg in list(self.legs.values()):
            if leg.pull is not None:
                done = self._finished(leg)
                if done:
                    rows, held = done
                    names = TRADE_FIELDS if leg.kind == "trade" else QUOTE_FIELDS
                    base = leg.template.row
                    for r in rows:
                        row = dict(base)
                        for name in BATCH_DATA_COLUMNS:
                            row[name] = None
                        row.update(zip(names, r))
                        row["received_at_ns"] = 0
                        out.append(row)
                    out.extend(e.row for e in held)
        return out

    @staticmethod
    def _batches(schema, rows):
        import pyarrow as pa

        if not rows:
            return []
        return [pa.RecordBatch.from_pylist(rows, schema=schema)]


def _library_error(error):
    """The pull's failure as the library's exception (a cancel of the pull is already one)."""
    if isinstance(error, velqor.QuorvinError):
        return error
    wrapped = velqor.StreamError(f"the history could not be pulled: {error}")
    wrapped.__cause__ = error
    return wrapped


# In a leg's hold: the feed reconnected here (see Splice._reconnected_leg).
_RECONNECTED = object()


def _wake(waiters):
    """Settles the futures of the async readers that await a pull, each on its own loop."""
    for loop, woken in waiters:
        try:
            loop.call_soon_threadsafe(_settle, woken)
        except RuntimeError:  # its loop has closed: nobody awaits it any more
            pass


def _settle(woken):
    if not woken.done():
        woken.set_result(None)


TRADE_FIELDS = ("ms_of_day", "sequence", "condition", "size", "exchange", "price", "date")
QUOTE_FIELDS = ("ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition", "ask_size",
                "ask_exchange", "ask", "ask_condition", "date")
# The columns of a batch that one kind of event fills (the rest: the contract, the time).
BATCH_DATA_COLUMNS = sorted(set(TRADE_FIELDS + QUOTE_FIELDS) - {"ms_of_day", "date"})


class _Row:
    """A live row of a batch as the splice's keys read it."""

    def __init__(self, row):
        self.row = row
        self.date = row["date"]
        self.ms_of_day = row["ms_of_day"]
        self.sequence = row.get("sequence")


def _leg_of_subscription(sub):
    """(kind, symbol) of a per-contract stock trade or quote subscription, or the error."""
    if not isinstance(sub, velqor.Subscription):
        raise TypeError(f"subscribe: expected a Subscription, not {type(sub).__name__}")
    if sub.is_full:
        raise velqor.InvalidParameterError(
            f"since= and fill_gaps= are for one contract's trades or quotes, not a full stream "
            f"({sub.kind}): subscribe to it without them")
    if sub.kind not in ("trade", "quote"):
        raise velqor.InvalidParameterError(
            f"since= and fill_gaps= are for trade and quote subscriptions, not {sub.kind}")
    contract = sub.contract
    if contract.sec_type != "STOCK":
        raise velqor.InvalidParameterError(
            f"since= and fill_gaps= are for stocks (their history is stock_history_trade and "
            f"stock_history_quote), not {contract.sec_type}")
    return sub.kind, contract.symbol


def subscribe(view, subs, since, fill_gaps, many):
    """StreamView.subscribe(sub, since=..., fill_gaps=...) and subscribe_many: each checked
    before any is subscribed; the splice set before the feed's subscribe, so the first live
    event of each is held."""
    items = list(subs) if many else [subs]
    legs = [_leg_of_subscription(s) for s in items]
    if since is None:
        since_ms, since_day = None, None
    else:
        since_ms, since_day = _since_ms(since)
    splice = _hooks.stream_splice(view)
    if splice is None or splice.stopped.is_set():
        splice = Splice(view)
        _hooks.set_stream_splice(view, splice)
    for kind, symbol in legs:
        splice.add(kind, symbol, since_ms, since_day, bool(fill_gaps))
        if since_ms is None:
            splice.legs[(kind, symbol)].state = "live"  # fill_gaps alone: from now on
    try:
        view.subscribe_many(items)
    except BaseException:
        for leg in legs:
            splice.legs.pop(leg, None)
        raise
