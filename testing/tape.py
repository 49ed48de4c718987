"""One tape of a day's trades and quotes of one stock, which both fakes play: the historical fake
answers any window of it (GetStockHistoryTrade and GetStockHistoryQuote, as the service answers a
window), and `TapePlayer` plays it on the fake feed from a clock offset, to every connection that
subscribes to the stock's trades or quotes, with disconnects on demand. A test compares what a
program got with `Tape.trades` and `Tape.quotes` exactly.

The tape's clock is its own (a tape millisecond of the day), never the machine's: the player
sends what lies at or before its clock, and the clock moves when a test moves it (`advance_to`)
or, with `speed`, by so many tape milliseconds a second of the machine's clock.

Several trades share a millisecond (their `sequence` orders them) and so do several quotes,
so that a seam falls inside a millisecond as it does on a busy day."""

import random
import threading
import time

from testing import strelq_wire

DAY = 20240102
OPEN_MS = 34_200_000  # 09:30 US-Eastern
SYMBOL = "SPY"
CONTRACT = {"id": 1, "symbol": SYMBOL, "sec_type": strelq_wire.STOCK}
RECORD = strelq_wire.contract_record(SYMBOL, strelq_wire.STOCK)
PRICE_TYPE = 8  # two decimals


class Tape:
    """`trades`: (ms_of_day, sequence, size, condition, price_raw, exchange) in key order;
    `quotes`: (ms_of_day, bid_size, bid_exchange, bid_raw, bid_condition, ask_size,
    ask_exchange, ask_raw, ask_condition) in time order. Prices are hundredths."""

    def __init__(self, trades=2_000, quotes=2_000, seed=1, start_ms=OPEN_MS, step_ms=20):
        rng = random.Random(seed)
        self.trades = []
        ms, seq = start_ms, 0
        for _ in range(trades):
            ms += rng.choice((0, 0, 1, step_ms, 2 * step_ms))
            seq += 1
            self.trades.append((ms, seq, rng.randint(1, 500), rng.choice((0, 0, 12)),
                                47_500 + rng.randint(-40, 40), rng.choice((1, 3, 57))))
        self.quotes = []
        ms = start_ms
        for i in range(quotes):
            ms += rng.choice((0, 1, step_ms, 2 * step_ms))
            bid = 47_500 + rng.randint(-40, 40)
            self.quotes.append((ms, rng.randint(1, 90), 1, bid, 0, rng.randint(1, 90), 2,
                                bid + rng.randint(1, 4), 0))
        self.last_ms = max(self.trades[-1][0] if self.trades else start_ms,
                           self.quotes[-1][0] if self.quotes else start_ms)

    # -- what a program should get --------------------------------------------------------------

    @staticmethod
    def trade_fields(t):
        """A trade as the feed's Trade and the history's TradeTick give it."""
        ms, seq, size, condition, raw, exchange = t
        return {"ms_of_day": ms, "sequence": seq, "size": size, "condition": condition,
                "price": raw / 100, "exchange": exchange, "date": DAY}

    @staticmethod
    def quote_fields(q):
        ms, bs, bx, b, bc, a_s, ax, a, ac = q
        return {"ms_of_day": ms, "bid_size": bs, "bid_exchange": bx, "bid": b / 100,
                "bid_condition": bc, "ask_size": a_s, "ask_exchange": ax, "ask": a / 100,
                "ask_condition": ac, "date": DAY}

    def trades_from(self, since_ms):
        return [self.trade_fields(t) for t in self.trades if t[0] >= since_ms]

    # -- the historical fake's answers ----------------------------------------------------------

    def trade_table(self):
        def price(raw):
            return {"price": [raw, PRICE_TYPE]}

        return {"headers": ["ms_of_day", "sequence", "size", "condition", "price", "exchange",
                            "date"],
                "rows": [[ms, seq, size, cond, price(raw), ex, DAY]
                         for ms, seq, size, cond, raw, ex in self.trades]}

    def quote_table(self):
        def price(raw):
            return {"price": [raw, PRICE_TYPE]}

        return {"headers": ["ms_of_day", "bid_size", "bid_exchange", "bid", "bid_condition",
                            "ask_size", "ask_exchange", "ask", "ask_condition", "date"],
                "rows": [[ms, bs, bx, price(b), bc, a_s, ax, price(a), ac, DAY]
                         for ms, bs, bx, b, bc, a_s, ax, a, ac in self.quotes]}

    def script_history(self, dravoq, delay_ms=0, hold=None):
        """Scripts the historical fake to answer every trade and quote window of the tape, each
        answer after `delay_ms` (or once the test lets the hold named `hold` go)."""
        before = ([{"delay_ms": delay_ms}] if delay_ms else []) + (
            [{"hold": hold}] if hold else [])
        for method, table in (("GetStockHistoryTrade", self.trade_table()),
                              ("GetStockHistoryQuote", self.quote_table())):
            reply = dravoq.json_command({"cmd": "script", "method": method, "calls": [
                before + [{"table": table, "chunk_rows": 500, "window": True}]]})
            if reply != {"ok": True}:
                raise RuntimeError(f"scripting {method} failed: {reply}")

    # -- the feed's rows ------------------------------------------------------------------------

    def events(self):
        """(ms_of_day, code, wire fields) of every event, in the order the feed sends them."""
        out = [(t[0], 0, i, strelq_wire.TRADE,
                [t[0], t[1], t[2], t[3], t[4], t[5], PRICE_TYPE, DAY])
               for i, t in enumerate(self.trades)]
        out += [(q[0], 1, i, strelq_wire.QUOTE, list(q) + [PRICE_TYPE, DAY])
                for i, q in enumerate(self.quotes)]
        out.sort(key=lambda e: e[:3])
        return [(ms, code, fields) for ms, _, _, code, fields in out]


class TapePlayer(threading.Thread):
    """Plays the tape on the fake feed (a FakeProcess of strelq_fake, with auto_reply on): each
    connection that subscribes to the stock's trades or quotes gets, in the order of the tape,
    every event of that kind at or before the tape's clock from the moment it subscribed on (what
    lay before is the history's). `disconnect()` drops every connection: the client reconnects
    and subscribes again, and the events the clock passed meanwhile are never sent (the gap)."""

    def __init__(self, feed, tape, offset_ms=OPEN_MS, speed=None, codes=None, each_from_offset=False,
                 lock=None):
        super().__init__(daemon=True)
        self.feed = feed
        self.tape = tape
        self.events = tape.events()
        self.lock = threading.Condition()
        self.command_lock = lock or threading.Lock()  # shared with another user of the fake
        self.codes = set(codes or (strelq_wire.TRADE, strelq_wire.QUOTE))
        # Each connection's play begins at the offset when it subscribes (the demo's: every
        # program run against it sees the same day), not at the one clock's present.
        self.each_from_offset = each_from_offset
        self.clock = offset_ms
        self.speed = speed  # tape milliseconds a second, or None: moved by advance_to alone
        self.started_at = time.monotonic()
        self.offset = offset_ms
        # conn -> {"codes": {code, ...}, "next": index of the next event to look at}
        self.conns = {}
        self.sent = {strelq_wire.TRADE: 0, strelq_wire.QUOTE: 0}
        self.stopping = threading.Event()

    def command(self, cmd):
        with self.command_lock:
            send = getattr(self.feed, "json_command", None) or self.feed.cmd
            return send(cmd)

    def now(self):
        with self.lock:
            if self.speed is not None:
                return self.offset + int((time.monotonic() - self.started_at) * self.speed)
            return self.clock

    def advance_to(self, ms):
        with self.lock:
            self.clock = max(self.clock, ms)
            self.lock.notify_all()

    def first_index_after(self, ms):
        lo, hi = 0, len(self.events)
        while lo < hi:
            mid = (lo + hi) // 2
            if self.events[mid][0] <= ms:
                lo = mid + 1
            else:
                hi = mid
        return lo

    def wait_subscribed(self, code, count=1, timeout=10):
        """Waits until `count` connections subscribed to `code` (strelq_wire.TRADE or QUOTE) of
        the stock since the last disconnect; False when they did not in time."""
        end = time.monotonic() + timeout
        with self.lock:
            while sum(code in e["codes"] for e in self.conns.values()) < count:
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
            return True

    def wait_played(self, timeout=10):
        """Waits until every subscribed connection was sent what lies at or before the clock."""
        end = time.monotonic() + timeout
        with self.lock:
            while True:
                upto = self.first_index_after(self.clock if self.speed is None else 0)
                if all(e["next"] >= upto and not e.get("sending") for e in self.conns.values()):
                    return True
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(min(left, 0.01))

    def disconnect(self):
        """Drops every connection (the feed's fault): the client's reconnect comes back."""
        with self.lock:
            self.conns.clear()
        self.command({"cmd": "drop"})

    def start(self):
        # What the fake received before this player began is an earlier client's. Counted here,
        # before start() returns, not on the thread: a client that subscribes right after would
        # otherwise be counted as earlier when the thread's first command comes late.
        self.since = len(self.command({"cmd": "received"})["frames"])
        super().start()

    def run(self):
        try:
            since = self.since
            while not self.stopping.is_set():
                reply = self.command({"cmd": "wait_received", "since": since,
                                      "codes": [strelq_wire.QUOTE, strelq_wire.TRADE],
                                      "timeout": 0.02})
                since = reply["next"]
                # The fake's one control pipe may be shared (the demo's other player): a lock
                # taken again at once would keep the other out for as long as this one runs.
                time.sleep(0.002)
                now = self.now()
                for frame in reply["frames"]:
                    if bytes.fromhex(frame["hex"])[4:] != RECORD or frame["code"] not in self.codes:
                        continue
                    with self.lock:
                        entry = self.conns.setdefault(
                            frame["conn"], {"codes": set(), "next": self.first_index_after(
                                self.offset if self.each_from_offset else now),
                                "contract": True, "t0": time.monotonic()})
                        entry["codes"].add(frame["code"])
                        self.lock.notify_all()
                self.play(self.now())
        except (OSError, ValueError, KeyError):  # the fake went away
            pass

    def play(self, now):
        with self.lock:
            todo = []
            for conn, entry in self.conns.items():
                if self.each_from_offset:
                    now = self.offset + int((time.monotonic() - entry["t0"]) * self.speed)
                end = self.first_index_after(now)
                rows = [{"code": code, "id": CONTRACT["id"], "fields": fields}
                        for _, code, fields in self.events[entry["next"]:end]
                        if code in entry["codes"]]
                if rows or entry["contract"]:
                    entry["sending"] = True
                    todo.append((conn, entry, end, rows, entry["contract"]))
                    entry["contract"] = False
                else:
                    entry["next"] = end
        for conn, entry, end, rows, contract in todo:
            for i in range(0, max(len(rows), 1), 200):
                chunk = rows[i:i + 200]
                self.command({"cmd": "ticks", "conn": conn,
                              "contracts": [CONTRACT] if contract and i == 0 else [],
                              "rows": chunk})
                for r in chunk:
                    self.sent[r["code"]] += 1
            with self.lock:
                entry["next"] = end
                entry["sending"] = False
                self.lock.notify_all()

    def stop(self):
        self.stopping.set()
        self.join(timeout=5)
