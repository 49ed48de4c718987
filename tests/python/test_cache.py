"""velqor.Cache against the fakes, as a program that pulls the same days again and again uses it:
a second pull sends no request and gives what the service gave in every entry point and
conversion, in its order; a range that overlaps asks only for its missing days; a day is kept
only from a request sent once it was settled; a damaged file, a full or read-only disk, a stop at
any step of a write and four processes at once never give a wrong row or a failed pull; the folder
keeps within max_bytes, the least recently read leaving first; and pyarrow, polars and DuckDB,
reading one endpoint's tree as the guide reads it, see every held day's rows and nothing else."""

import asyncio
import datetime
import errno
import hashlib
import inspect
import logging
import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import threading
from urllib.parse import unquote

import duckdb
import polars as pl
import pyarrow as pa
import pyarrow.dataset as ds
import pyarrow.parquet as pq
import pytest

import velqor
from velqor import _cache
from conftest import (child_env, measures_memory, python_child, python_command, start_python,
                      wait_for)
from native_support import assert_synced_before_named, with_file_shim, with_sync_log
from stream_support import table
from test_chunk_streams import connect
from test_tick_arrow import assert_same_list
from testing.dravoq_fake import request_window

# Tuesday 2 January to Tuesday 9 January 2024: the weekend of the 6th and 7th has no rows.
DAYS = [20240102, 20240103, 20240104, 20240105, 20240108, 20240109]
FIRST, LAST = "20240102", "20240109"
# The calls of a chain (the fake answers a request of one right with every right it has), in
# contract order.
CONTRACTS = [(20240119, 450_000, "C"), (20240119, 460_000, "C"), (20240216, 450_000, "C")]


def method_of(endpoint):
    return "Get" + "".join(w.capitalize() for w in endpoint.split("_"))


def days_table(endpoint, days=DAYS, per_day=3, contracts=None, root=None, by="day"):
    """The fake's rows of `endpoint` on each day: `per_day` rows a day (of each contract), some
    with an unset code, each row its own values; a `root` column when given. `by`: "day" (each
    day's rows, contract after contract) or "contract" (each contract's rows, day after day), as
    a service sends a range of a chain."""
    base = table(endpoint, 1)
    headers = list(base["headers"])
    template = base["rows"][0]
    at = {h: i for i, h in enumerate(headers)}
    pairs = [(d, c) for d in days for c in contracts or [None]]
    if by == "contract":
        pairs = [(d, c) for c in contracts for d in days]
    rows = []
    for d, contract in pairs:
        for i in range(per_day):
            row = list(template)
            row[at["date"]] = d
            if "ms_of_day" in at:
                row[at["ms_of_day"]] = 34_200_000 + 60_000 * i
            for h, v in enumerate(row):
                if isinstance(v, dict) and "price" in v and headers[h] != "strike":
                    row[h] = {"price": [10_000 + 7 * i + (d % 100) * 100 + h, 8]}
            for name in ("condition", "bid_exchange", "ext_condition1"):
                if name in at:
                    row[at[name]] = None if i == 1 else i
            if contract is not None:
                row[at["expiration"]], strike, row[at["right"]] = contract
                row[at["strike"]] = {"price": [strike, 7]}
                row[at["ms_of_day"]] += strike // 10_000  # each contract's rows their own
            rows.append(row)
    if root is not None:
        headers = ["root"] + headers
        rows = [[root] + r for r in rows]
    return {"headers": headers, "rows": rows}


# The pulls the tests make, by name: endpoint, the method's arguments but the dates, and the
# fake's table.
PULLS = {
    "trades": ("stock_history_trade", {"symbol": "AAPL"}, lambda: days_table("stock_history_trade")),
    "quotes": ("stock_history_quote", {"symbol": "AAPL", "venue": "utp_cta"},
               lambda: days_table("stock_history_quote")),
    "eod": ("stock_history_eod", {"symbol": "AAPL"}, lambda: days_table("stock_history_eod", per_day=1)),
    "index prices": ("index_history_price", {"symbol": "SPX"},
                     lambda: days_table("index_history_price")),
    "option chain": ("option_history_greeks_all", {"symbol": "SPY", "expiration": "*",
                                                   "right": "call"},
                     lambda: days_table("option_history_greeks_all", per_day=2,
                                        contracts=CONTRACTS, root="SPY")),
}


def script(services, pull, **fake):
    endpoint, _, make = PULLS[pull]
    services.script(method_of(endpoint), [{"table": make(), "window": True, "chunk_rows": 4}],
                    **fake)
    return endpoint


def script_chain(services, by):
    services.script("GetOptionHistoryGreeksAll", [{"table": days_table(
        "option_history_greeks_all", per_day=2, contracts=CONTRACTS, root="SPY", by=by),
        "window": True, "chunk_rows": 4}])


def dates(first=FIRST, last=LAST):
    return {"start_date": first, "end_date": last}


def pull_of(md, pull, first=FIRST, last=LAST, **extra):
    endpoint, params, _ = PULLS[pull]
    return getattr(md, endpoint)(**params, **dates(first, last), **extra)


def builder_of(md, pull, first=FIRST, last=LAST):
    endpoint, params, _ = PULLS[pull]
    required = [p for p in ("symbol", "expiration") if p in params]
    b = getattr(md, endpoint + "_builder")(*[params[p] for p in required], *(
        [first, last] if endpoint == "stock_history_eod" else []))
    for k, v in params.items():
        if k not in required:
            b = getattr(b, k)(v)
    if endpoint != "stock_history_eod":
        b = b.start_date(first).end_date(last)
    return b


def asked_windows(requests):
    return [request_window(r["method"], bytes.fromhex(r["body"]))["date"] for r in requests]


def requested_days(services, endpoint):
    """The days each request of the endpoint asked for, as the fake reads its window."""
    return asked_windows(services.requests(method_of(endpoint)))


def reset_requests(services):
    """Forgets the requests the fake saw, keeping its scripts."""
    n = len(services.requests())
    return lambda method=None: services.requests(method)[n:] if method is None else [
        r for r in services.requests()[n:] if r["method"] == method]


def rows_of_chunks(chunks):
    return [r for c in chunks for r in c]


def fields(rows):
    return [{k: getattr(r, k) for k in dir(r) if not k.startswith("_")} for r in rows]


def run_form(md, pull, form, tmp_path, first=FIRST, last=LAST):
    """The pull through one entry point: what it gives as a typed list (a stream's chunks, a
    Parquet file read back, as the caller sees them)."""
    endpoint, params, _ = PULLS[pull]

    async def awaited(make):
        return await make()

    if form == "method":
        return pull_of(md, pull, first, last)
    if form == "method_async":
        return asyncio.run(awaited(lambda: getattr(md, endpoint + "_async")(
            **params, **dates(first, last))))
    b = builder_of(md, pull, first, last)
    if form == "list":
        return b.list()
    if form == "list_async":
        return asyncio.run(awaited(b.list_async))
    if form in ("stream", "stream_async"):
        chunks = []
        if form == "stream":
            assert b.stream(chunks.append) is None
        else:
            assert asyncio.run(awaited(lambda: b.stream_async(chunks.append))) is None
        return chunks
    path = tmp_path / f"{form}.parquet"
    if form == "to_parquet":
        assert b.to_parquet(path) == str(path)
    else:
        assert asyncio.run(awaited(lambda: b.to_parquet_async(path))) == str(path)
    got = pq.read_table(path)
    path.unlink()
    return got


FORMS = ["method", "method_async", "list", "list_async", "stream", "stream_async", "to_parquet",
         "to_parquet_async"]


def assert_gives(got, want, form):
    """What a form gave is what the service's own pull gave, as that form gives it: a stream's
    chunks the list's rows in its order, a file the list's table."""
    if form.startswith("stream"):
        assert all(0 < len(c) <= 16_384 for c in got)
        assert fields(rows_of_chunks(got)) == fields(want)
    elif form.startswith("to_parquet"):
        assert got.schema.equals(want.to_arrow().schema) and got.equals(want.to_arrow())
    else:
        assert_same_list(got, want)


@pytest.fixture
def cache(tmp_path):
    return velqor.Cache(tmp_path / "cache")


def data_files(cache):
    """The data files of the endpoints' trees (what a dataset reader of the folder sees)."""
    root = pathlib.Path(cache.path)
    return sorted(p for p in root.rglob("*") if p.is_file() and p.relative_to(root).parts[0] !=
                  "_velqor")


def index_rows(cache, sql, *args):
    with sqlite3.connect(os.path.join(cache.path, "_velqor", "index.sqlite")) as conn:
        return conn.execute(sql, args).fetchall()


def run_days(conn):
    """The days an index's runs hold (each its first day and its count of days)."""
    out = []
    for first_day, days in conn.execute("SELECT first_day, days FROM runs"):
        day = datetime.date(first_day // 10000, first_day // 100 % 100, first_day % 100)
        for i in range(days):
            d = day + datetime.timedelta(days=i)
            out.append(d.year * 10000 + d.month * 100 + d.day)
    return sorted(out)


# The same, for a child's code.
RUN_DAYS = "import datetime\n" + inspect.getsource(run_days)


def held_days(cache):
    with sqlite3.connect(os.path.join(cache.path, "_velqor", "index.sqlite")) as conn:
        return run_days(conn)


def digest(rows):
    return hashlib.sha256(str(rows.to_arrow().to_pydict()).encode()).hexdigest()


def run_child(code, args, env, timeout=60):
    proc = start_python(code, env=env, args=args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate(timeout=timeout)
    assert proc.returncode == 0, err
    return out.splitlines()


# --- pulls --------------------------------------------------------------------------------------

@pytest.mark.parametrize("pull", sorted(PULLS))
def test_a_second_pull_sends_no_request_and_gives_what_the_service_gave(services, cache,
                                                                       tmp_path, pull):
    endpoint = script(services, pull)
    with connect(pool=4, bulk_fetch="auto") as c:
        want = pull_of(c.market_data, pull)
        view = c.market_data.cached(cache)
        assert type(view) is type(c.market_data)
        for first_form in ("method", "stream", "to_parquet"):
            # Kept by each form's first pull, and given back in every form.
            cache.clear()
            since = reset_requests(services)
            assert_gives(run_form(view, pull, first_form, tmp_path), want, first_form)
            assert since(), "the first pull through the cache asked nothing"
            since = reset_requests(services)
            for form in FORMS:
                assert_gives(run_form(view, pull, form, tmp_path), want, form)
            assert since() == [], [r["method"] for r in since()]
    # Every day of the range is held, those without rows too; and this process read them all.
    info = cache.info()
    assert info["days"] == 8 and info["misses"] == 3 * 8
    assert info["hits"] == 3 * 8 * len(FORMS)
    assert info["bytes"] == sum(p.stat().st_size for p in data_files(cache)) > 0
    assert endpoint in velqor._hooks.cached_endpoints()


def test_a_pull_the_cache_holds_whole_needs_no_service(services, cache):
    script(services, "trades")
    with connect() as c:
        want = pull_of(c.market_data.cached(cache), "trades")
    # A client whose every request would fail: the service gone.
    services.dravoq.json_command({"cmd": "reset"})
    services.script("*", [{"status": 13, "message": "gone"}])
    with connect() as c:
        since = reset_requests(services)
        assert_same_list(pull_of(c.market_data.cached(cache), "trades"), want)
        with pytest.raises(velqor.QuorvinError, match="gone"):
            pull_of(c.market_data, "trades")
        assert [r["method"] for r in since()] == ["GetStockHistoryTrade"]


# What a pull holds, as the pulls that kept it: one answer, answers kept apart whose days come one
# after the other, days without rows among them, a chain's one answer.
BATCHED = {
    "one answer": ("trades", [(FIRST, LAST)]),
    "answers day after day": ("trades", [(FIRST, "20240104"), ("20240105", LAST)]),
    "days without rows between": ("trades", [(FIRST, "20240105"), ("20240106", "20240107"),
                                             ("20240108", LAST)]),
    "a chain's one answer": ("option chain", [(FIRST, LAST)]),
}


@pytest.mark.parametrize("case", sorted(BATCHED))
def test_a_large_pull_is_its_held_files_read_whole_into_its_list(services, cache, monkeypatch, case):
    # A large pull's held files are read whole, with what any read checks, into a list that holds
    # their Arrow data; a part of a file is read as any other pull reads it, then cut.
    pull, kept = BATCHED[case]
    script(services, pull)
    monkeypatch.setattr(_cache.steps, "_STREAMED_ROWS", 1)  # every pull is large here
    whole, read = _cache.files._Store.read, []
    monkeypatch.setattr(_cache.files._Store, "read", lambda self, *a: read.append(a) or whole(self, *a))
    with connect() as c:
        view = c.market_data.cached(cache)
        for first, last in kept:
            try:
                pull_of(view, pull, first, last)
            except velqor.NotFoundError:
                pass  # the weekend alone
        since = reset_requests(services)
        assert_same_list(pull_of(view, pull), pull_of(c.market_data, pull))
        assert len(since()) == 1 and read == []
        since = reset_requests(services)
        assert_same_list(pull_of(view, pull, "20240103", "20240104"),
                         pull_of(c.market_data, pull, "20240103", "20240104"))
        assert len(since()) == 1 and read


def test_a_ctrl_c_while_a_large_pull_is_read_is_raised_as_itself(services, cache, monkeypatch):
    # A Ctrl-C that arrives while a large pull reads its held files is the pull's
    # KeyboardInterrupt, not a failed read that the pull reads again past (or fetches).
    script(services, "trades")
    monkeypatch.setattr(_cache.steps, "_STREAMED_ROWS", 1)
    with connect() as c:
        view = c.market_data.cached(cache)
        pull_of(view, "trades")
        whole, reads = pq.ParquetFile.read, []

        def interrupted(self, *a, **k):
            table = whole(self, *a, **k)
            reads.append(table.num_rows)
            signal.raise_signal(signal.SIGINT)
            return table

        monkeypatch.setattr(pq.ParquetFile, "read", interrupted)
        since = reset_requests(services)
        with pytest.raises(KeyboardInterrupt):
            pull_of(view, "trades")
        assert reads and since() == []


def test_the_hook_of_the_lists_made_from_held_files_takes_any_count_of_rows():
    # The count the index gives is a hint of the room to take: a stream of more or fewer rows than
    # it says is read whole all the same.
    lst = velqor.TradeTickList([velqor.TradeTick(ms_of_day=i, size=i % 7, price=i / 4)
                                for i in range(3_000)])
    for rows in (0, 1, 2_999, 3_000, 3_001, 1 << 40):
        reader = pa.RecordBatchReader.from_batches(
            lst.to_arrow().schema, lst.to_arrow().to_batches(max_chunksize=512))
        assert_same_list(velqor._hooks.rows_from_arrow("stock_history_trade", reader, rows), lst)
    with pytest.raises(velqor.InvalidParameterError, match="no endpoint of rows"):
        velqor._hooks.rows_from_arrow("stock_list_symbols", lst, 1)


def test_an_overlapping_range_asks_only_for_its_missing_days(services, cache):
    endpoint = script(services, "trades")
    with connect() as c:
        view = c.market_data.cached(cache)
        pull_of(view, "trades", "20240103", "20240104")
        assert requested_days(services, endpoint) == [(20240103, 20240104)]
        since = reset_requests(services)
        got = pull_of(view, "trades")
        # One request for each stretch of missing days, none of them held.
        assert asked_windows(since(method_of(endpoint))) == [(20240102, 20240102),
                                                              (20240105, 20240109)]
        assert_same_list(got, pull_of(c.market_data, "trades"))
        # A day asked by `date=` is the same day of the same pull; one stretch of a file alone.
        since = reset_requests(services)
        one = view.stock_history_trade("AAPL", date="20240104")
        assert since() == [] and [r.date for r in one] == [20240104] * 3
    # Each request's answer is one file.
    assert len(data_files(cache)) == 3


def test_arguments_written_otherwise_are_one_pull_and_other_values_another(services, cache):
    script(services, "quotes")
    services.script("GetOptionHistoryGreeksAll", [{"table": days_table(
        "option_history_greeks_all", per_day=2, contracts=CONTRACTS[:1], root="SPY"),
        "window": True}])
    with connect() as c:
        view = c.market_data.cached(cache)
        view.stock_history_quote("AAPL", **dates(), venue="utp_cta", start_time="09:30")
        view.option_history_greeks_all("SPY", "20240119", **dates(), strike="450")
        since = reset_requests(services)
        view.stock_history_quote("AAPL", **dates(), venue="nqb", start_time="09:30")
        view.stock_history_quote("AAPL", **dates(), venue="utp_cta", start_time="09:31")
        view.option_history_greeks_all("SPY", "20240119", **dates(), strike="460")
        assert len(since()) == 3
        # The same request written otherwise: its dates, times, venue and strike as the client
        # reads them.
        since = reset_requests(services)
        view.stock_history_quote("AAPL", start_date="2024-01-02", end_date="2024-01-09",
                                 venue=velqor.Venue.UTP_CTA, start_time="09:30:00.000")
        view.stock_history_quote("AAPL", **dates(), venue="utp_cta", start_time="9:30:00")
        view.option_history_greeks_all("SPY", "2024-01-19", **dates(), strike="450.0")
        view.option_history_greeks_all("SPY", "20240119", **dates(), strike="0450.00")
        assert since() == [], asked_windows(since())
        # A time the client sends as it is, and the service refuses, is no held one's.
        with pytest.raises(velqor.QuorvinError, match="not a time of day"):
            view.stock_history_quote("AAPL", **dates(), venue="utp_cta", start_time="34200000")


@pytest.mark.parametrize("given, keyed", [
    ({"strike": "450.0"}, {"strike": "450"}),
    ({"strike": "0450.50"}, {"strike": "450.5"}),
    ({"strike": ".5"}, {"strike": "0.5"}),
    ({"strike": "5."}, {"strike": "5"}),
    ({"strike": "000"}, {"strike": "0"}),
    ({"strike": "4.5e2"}, {"strike": "4.5e2"}),  # no plain decimal: as the service reads it
    ({"strike": "."}, {"strike": "."}),
    ({"strike": ""}, {"strike": "*"}),  # the client's own: every strike
    ({"start_time": "9:30"}, {"start_time": "09:30:00.000"}),
    ({"end_time": "16:00:00.5"}, {"end_time": "16:00:00.500"}),
    ({"start_time": "34200000"}, {"start_time": "34200000"}),  # milliseconds, as sent
])
def test_the_key_writes_a_value_one_way(given, keyed):
    key = velqor._hooks.cached_request("option_history_trade", "SPY", "20240119",
                                       **dates(), **given).key()
    assert {k: key[k] for k in keyed} == keyed


# Symbols that must each have a place of their own, also on a file system that folds case: a
# long value and another that differs from it past the cut, values that differ in case alone,
# and a cut place's own name given as a symbol.
APART = {
    "past the cut": ["a" * 300, "a" * 299 + "b"],
    "case alone": ["AAPL", "aapl", "Aapl"],
    "a cut name": ["a" * 300, None],
}


@pytest.mark.parametrize("case", sorted(APART))
def test_two_keys_never_share_a_place(services, cache, case):
    symbols = APART[case]
    for n, symbol in enumerate(symbols):
        if symbol is not None:
            services.script("GetStockHistoryTrade", [{"table": days_table(
                "stock_history_trade", per_day=n + 1), "window": True}], match=symbol)
    services.script("GetStockHistoryTrade", [{"table": days_table(
        "stock_history_trade", per_day=9), "window": True}])
    with connect() as c:
        view = c.market_data.cached(cache)
        got = {}
        for symbol in symbols:
            if symbol is None:
                # The place the one before it was cut to, its text as a reader decodes it.
                folder, = {p.name for p in pathlib.Path(cache.path).rglob("symbol=*")}
                assert "~" in folder
                symbol = unquote(folder[len("symbol="):])
                assert symbol not in got
            got[symbol] = len(view.stock_history_trade(symbol, **dates()))
        since = reset_requests(services)
        assert {s: len(view.stock_history_trade(s, **dates())) for s in got} == got
        assert since() == []
    assert len(set(got.values())) == len(got)
    folders = {p.name for p in pathlib.Path(cache.path).rglob("symbol=*")}
    assert len({f.casefold() for f in folders}) == len(got)


def test_an_option_chain_comes_back_in_the_order_its_pull_has(services, cache, tmp_path):
    # The service sends a range of a chain day after day, or contract after contract; a pull cut
    # into bands comes in the client's merge's contract order. The days joined from several
    # answers come in the order the client's own pull of the range has, in every form, whatever
    # answers hold them.
    for by in ("day", "contract"):
        for bulk in ("off", "auto"):
            services.dravoq.json_command({"cmd": "reset"})
            script_chain(services, by)
            cache.clear()
            with connect(pool=4, bulk_fetch=bulk) as c:
                view = c.market_data.cached(cache)
                want = pull_of(c.market_data, "option chain")
                pull_of(view, "option chain", "20240103", "20240104")
                since = reset_requests(services)
                for form in ("method", "list_async", "to_parquet"):
                    assert_gives(run_form(view, "option chain", form, tmp_path), want, form)
                # The held answer of two days told the order: only the days lacking were asked.
                asked = {d for lo, hi in asked_windows(since()) for d in range(lo, hi + 1)}
                assert asked and not asked & {20240103, 20240104}, (by, bulk)
                keys = [(r.expiration, r.strike, r.right) for r in want]
                if bulk == "auto" or by == "contract":
                    assert keys == sorted(keys), (by, bulk)
                else:
                    assert keys != sorted(keys)
                assert want.to_arrow().column("symbol").to_pylist() == ["SPY"] * len(want)


@pytest.mark.parametrize("form", ["method", "stream", "to_parquet"])
def test_a_stretch_is_judged_by_every_day_it_spans(services, cache, tmp_path, form):
    # With four channels the client cuts a chain of two days or more into bands (so it comes in
    # the merge's contract order), but not a chain of one day. Held first through a client that
    # cuts nothing, two days tell that the service sends a range day after day; then, through
    # the client that cuts, the week comes in contract order, as that client's own pull of it,
    # and so do the days the cache lacked, whose one request is cut too.
    script_chain(services, "day")
    with connect(bulk_fetch="off") as c:
        pull_of(c.market_data.cached(cache), "option chain", FIRST, "20240103")
    assert index_rows(cache, "SELECT service_order FROM keys") == [("day",)]
    with connect(pool=4, bulk_fetch="auto") as c:
        want = pull_of(c.market_data, "option chain")
        keys = [(r.expiration, r.strike, r.right) for r in want]
        assert keys == sorted(keys) and {r.date for r in want} == set(DAYS)
        assert_gives(run_form(c.market_data.cached(cache), "option chain", form, tmp_path), want,
                     form)


@pytest.mark.parametrize("form", ["method", "stream", "to_parquet"])
def test_a_stretch_the_service_answers_out_of_day_order_joins_the_held_days_day_by_day(services,
                                                                                       cache,
                                                                                       tmp_path,
                                                                                       form):
    # The service answers the second stretch its last day first: joined with the held days, the
    # pull gives the days one after the other, each day's rows as they came. From then on the
    # key's service is known not to send a range day after day: a pull of days held in both
    # files is asked of the service whole, in every form, and its answer is the pull's.
    whole = days_table("stock_history_trade")
    date = whole["headers"].index("date")
    backwards = dict(whole, rows=sorted(whole["rows"], key=lambda r: -r[date]))
    services.script("GetStockHistoryTrade", [{"table": whole, "window": True}],
                    [{"table": backwards, "window": True}], [{"table": whole, "window": True}])
    with connect() as c:
        view = c.market_data.cached(cache)
        pull_of(view, "trades", FIRST, "20240103")
        got = run_form(view, "trades", form, tmp_path)
        assert asked_windows(services.requests("GetStockHistoryTrade"))[-1] == (20240104,
                                                                                20240109)
        want = pull_of(c.market_data, "trades")
        assert_gives(got, want, form)
        assert index_rows(cache, "SELECT service_order FROM keys") == [("other",)]
        since = reset_requests(services)
        for again in ("method", "stream", "to_parquet"):
            assert_gives(run_form(view, "trades", again, tmp_path), want, again)
        assert asked_windows(since()) == [(20240102, 20240109)] * 3


@pytest.mark.parametrize("form", ["method", "stream", "to_parquet"])
def test_a_long_answer_is_kept_in_files_cut_where_a_day_ends(services, cache, tmp_path,
                                                            monkeypatch, form):
    # Files of at most 7,000 rows here: the answer of six days of 3,000 trades (read back a row
    # group of 16,384 rows at a time where it flows, so that a day's rows span two of them) is
    # kept in three files of two whole days each, read back as the service sent them, whole or
    # in part, in every form.
    monkeypatch.setattr(_cache.tables, "FILE_ROWS", 7_000)
    services.script("GetStockHistoryTrade", [{"table": noisy_table(DAYS, 3_000),
                                               "window": True, "chunk_rows": 1_000}])
    with connect() as c:
        want = pull_of(c.market_data, "trades")
        assert_gives(run_form(c.market_data.cached(cache), "trades", form, tmp_path), want, form)
        files = data_files(cache)
        assert [sorted(set(pq.read_table(f).column("date").to_pylist())) for f in files] == [
            DAYS[0:2], DAYS[2:4], DAYS[4:6]]
        since = reset_requests(services)
        part = pull_of(c.market_data, "trades", "20240104", "20240108")
        for again in ("method", "stream", "to_parquet"):
            assert_gives(run_form(c.market_data.cached(cache), "trades", again, tmp_path), want,
                         again)
            assert_gives(run_form(c.market_data.cached(cache), "trades", again, tmp_path,
                                  "20240104", "20240108"), part, again)
        assert len(since()) == 1  # the client's own of the part


@pytest.mark.parametrize("form", ["method", "stream", "to_parquet"])
def test_every_kept_file_is_written_as_the_cache_writes_its_files(services, cache, tmp_path,
                                                                  form):
    # LZ4 without dictionaries, whichever form's pull kept it (a Parquet file or a stream's
    # stretch is the client's own writer's file, written so), as every read expects.
    script(services, "trades")
    with connect() as c:
        run_form(c.market_data.cached(cache), "trades", form, tmp_path)
    files = data_files(cache)
    assert files
    for f in files:
        meta = pq.read_metadata(f)
        chunks = [meta.row_group(g).column(i) for g in range(meta.num_row_groups)
                  for i in range(meta.num_columns)]
        assert {c.compression for c in chunks} == {"LZ4"}, f
        assert not any("DICTIONARY" in e for c in chunks for e in c.encodings), f


def request_params(request):
    """The parameters a recorded request of the fake carries, by name."""
    from google.protobuf.json_format import MessageToDict
    from testing import proto_gen
    from testing.dravoq_fake import SERVICE
    pb = proto_gen.load("service_pb2")
    service = pb.DESCRIPTOR.services_by_name[SERVICE.rsplit(".", 1)[1]]
    kind = getattr(pb, service.methods_by_name[request["method"]].input_type.name)
    return MessageToDict(kind.FromString(bytes.fromhex(request["body"])).params)


# Calls whose whole range the cache lacks: by `date=`, by a range, with times of day, a venue and
# a deadline of their own.
ONE_STRETCH = {
    "a day": {"date": "20240104"},
    "a range": dates(),
    "times, a venue, a deadline": {**dates("2024-01-03", "20240105"), "start_time": "9:30",
                                   "end_time": "10:15:00", "venue": velqor.Venue.UTP_CTA,
                                   "timeout_ms": 20_000},
}


@pytest.mark.parametrize("call", sorted(ONE_STRETCH))
@pytest.mark.parametrize("form", ["method", "stream", "to_parquet"])
def test_a_stretch_is_asked_as_the_clients_own_call_asks_it(services, cache, tmp_path, form,
                                                           call):
    # Where the cache lacks the whole range, its one request carries what the client's own call
    # of it sends, parameter for parameter.
    script(services, "quotes")
    kw = ONE_STRETCH[call]
    with connect() as c:
        since = reset_requests(services)
        c.market_data.stock_history_quote("AAPL", **kw)
        (own,) = since()
        since = reset_requests(services)
        view = c.market_data.cached(cache)
        if form == "method":
            view.stock_history_quote("AAPL", **kw)
        else:
            b = view.stock_history_quote_builder("AAPL")
            for k, v in kw.items():
                b = getattr(b, k)(v)
            if form == "stream":
                b.stream(lambda chunk: None)
            else:
                b.to_parquet(tmp_path / "out.parquet")
        (cached,) = since()
    assert request_params(cached) == request_params(own)


# Parts of files held: a day inside a file, days across two files, the first and the last days of
# a file, and a file's days beside days without rows.
PARTS = [("20240104", "20240104"), ("20240103", "20240108"), (FIRST, "20240103"),
         ("20240108", LAST), ("20240105", "20240107")]


@pytest.mark.parametrize("form", ["method", "stream", "to_parquet"])
def test_a_part_of_a_held_file_is_read_as_its_days(services, cache, tmp_path, form):
    # Two files held (2 to 5 January, 6 to 9 January): a pull of some of their days reads only
    # those days' rows, a row group at a time where it flows, with no request.
    script(services, "trades")
    with connect() as c:
        view = c.market_data.cached(cache)
        pull_of(view, "trades", FIRST, "20240105")
        pull_of(view, "trades", "20240106", LAST)
        wants = [pull_of(c.market_data, "trades", first, last) for first, last in PARTS]
        since = reset_requests(services)
        for (first, last), want in zip(PARTS, wants):
            assert_gives(run_form(view, "trades", form, tmp_path, first, last), want, form)
        assert since() == []


@pytest.mark.parametrize("form", ["method", "stream", "to_parquet"])
def test_a_stretch_answered_with_nothing_at_all_is_kept_as_days_without_rows(services, cache,
                                                                             tmp_path, form):
    # The second stretch's answer has no part at all (so its list, and the client's own Parquet
    # file of it, have no columns): the held days' rows are the pull's, and its days are held as
    # days without rows.
    whole = days_table("stock_history_trade")
    services.script("GetStockHistoryTrade", [{"table": whole, "window": True}], [],
                    [{"table": whole, "window": True}])
    with connect() as c:
        view = c.market_data.cached(cache)
        want = pull_of(view, "trades", FIRST, "20240103")
        got = run_form(view, "trades", form, tmp_path)
        assert_gives(got, want, form)
        assert held_days(cache) == list(range(20240102, 20240110))
        assert cache.info()["bytes"] == sum(p.stat().st_size for p in data_files(cache))


def test_a_chain_held_only_in_single_days_is_asked_whole_until_its_order_is_known(services,
                                                                                 cache):
    # Answers of one day each do not tell in which order the service sends a range: the range is
    # asked once (its answer is the pull's), and from then on joined from the days held.
    script_chain(services, "contract")
    with connect(bulk_fetch="off") as c:
        view = c.market_data.cached(cache)
        want = pull_of(c.market_data, "option chain")
        for day in DAYS:
            view.option_history_greeks_all("SPY", "*", date=str(day), right="call")
        since = reset_requests(services)
        assert_same_list(pull_of(view, "option chain"), want)
        assert asked_windows(since()) == [(20240102, 20240109)]
        since = reset_requests(services)
        assert_same_list(pull_of(view, "option chain"), want)
        assert since() == []


def eastern(y, m, d, hh, mm, ss=0.0):
    """Seconds since the epoch of a US-Eastern wall time, by the library's clock of that zone."""
    day = y * 10000 + m * 100 + d
    return velqor.util.timestamp_ms(day, int(((hh * 60 + mm) * 60 + ss) * 1000)) / 1000


# The clock each request is sent at, the clock after it (when its answer came), the margin (None:
# the default, 8 hours), the range pulled, and the days it keeps.
JANUARY = (20240108, 20240109, 20240110)
SETTLE_CASES = {
    # 02:30 UTC on the 10th is 21:30 on the 9th in New York: the 9th is not over there.
    "Eastern evening, past midnight in UTC": (eastern(2024, 1, 9, 21, 30), None, None, JANUARY,
                                              [20240108]),
    # Sent half a second before midnight and answered after it: the 9th was not over when asked.
    "asked before midnight, answered after": (eastern(2024, 1, 9, 23, 59, 59.5),
                                              eastern(2024, 1, 10, 12, 0), datetime.timedelta(0),
                                              JANUARY, [20240108]),
    "past midnight, within the margin": (eastern(2024, 1, 10, 3, 0), None, None, JANUARY,
                                         [20240108]),
    "past midnight and the margin": (eastern(2024, 1, 10, 8, 0, 1), None, None, JANUARY,
                                     [20240108, 20240109]),
    "past midnight, no margin": (eastern(2024, 1, 10, 0, 0, 1), None, datetime.timedelta(0),
                                 JANUARY, [20240108, 20240109]),
    # The two mornings the clocks change: the day settles at 08:00 of the next day's wall clock,
    # not eight hours of absolute time after its midnight (09:00, and 07:00, there).
    "the spring's short night, past 08:00": (eastern(2024, 3, 10, 8, 30), None, None,
                                             (20240308, 20240309, 20240310),
                                             [20240308, 20240309]),
    "the autumn's long night, before 08:00": (eastern(2024, 11, 3, 7, 30), None, None,
                                              (20241101, 20241102, 20241103), [20241101]),
    # A margin of days: its whole days, then its time of day (the 8th settles on the 11th at
    # 03:00); one that ends past the last date there is settles nothing, and overflows nothing.
    "a margin of two days and three hours": (eastern(2024, 1, 11, 3, 0, 1), None,
                                             datetime.timedelta(days=2, hours=3), JANUARY,
                                             [20240108]),
    "a margin of 3,000,000 days": (eastern(2024, 1, 11, 3, 0), None,
                                   datetime.timedelta(days=3_000_000), JANUARY, []),
    "the longest margin there is": (eastern(2024, 1, 11, 3, 0), None, datetime.timedelta.max,
                                    JANUARY, []),
}


@pytest.mark.parametrize("form", ["method", "method_async", "stream", "stream_async",
                                  "to_parquet", "to_parquet_async"])
@pytest.mark.parametrize("case", sorted(SETTLE_CASES))
def test_a_day_is_kept_only_from_a_request_sent_once_it_was_settled(services, tmp_path, case,
                                                                    form):
    sent, later, margin, days, kept = SETTLE_CASES[case]
    services.script("GetStockHistoryTrade", [{"table": days_table(
        "stock_history_trade", list(days)), "window": True}])
    kw = {} if margin is None else {"settle_margin": margin}
    cache = velqor.Cache(tmp_path / "cache", **kw)
    first, last = str(days[0]), str(days[-1])
    readings = []

    def clock():
        # Until the service has the request, the time it is sent; after, the time it answered.
        sent_yet = len(services.requests()) > before
        readings.append(later if sent_yet and later is not None else sent)
        return readings[-1]

    cache._clock = clock
    with connect() as c:
        view = c.market_data.cached(cache)
        want = pull_of(c.market_data, "trades", first, last)
        before = len(services.requests())
        assert_gives(run_form(view, "trades", form, tmp_path, first, last), want, form)
        assert readings, "the clock was never read"
        # Pulled again: the days kept are read, the others asked again.
        since = reset_requests(services)
        assert_same_list(pull_of(view, "trades", first, last), want)
        assert asked_windows(since()) == [(kept[-1] + 1 if kept else days[0], days[-1])]


def test_held_days_without_rows_read_as_none_without_opening_their_file(services, cache,
                                                                       caplog):
    # A week of bars from Saturday 20 January 2024 in one file, its weekend without rows: a pull
    # of the weekend alone, of the Saturday, or of the Sunday and the Monday reads the days as
    # held, the file intact.
    services.script("GetStockHistoryEod", [{"table": days_table(
        "stock_history_eod", [20240122, 20240123, 20240124, 20240125, 20240126], per_day=1),
        "window": True}])
    caplog.set_level(logging.WARNING, logger="velqor.cache")
    with connect() as c:
        view = c.market_data.cached(cache)
        assert len(view.stock_history_eod("AAPL", "20240120", "20240126")) == 5
        kept = data_files(cache)
        since = reset_requests(services)
        for first, last in (("20240120", "20240121"), ("20240120", "20240120")):
            with pytest.raises(velqor.NotFoundError, match="as days without rows"):
                view.stock_history_eod("AAPL", first, last)
        assert [r.date for r in view.stock_history_eod("AAPL", "20240121", "20240122")] == [
            20240122]
        assert since() == []
    assert data_files(cache) == kept and len(held_days(cache)) == 7
    assert [r for r in caplog.records if r.name == "velqor.cache"] == []


def test_days_without_rows_are_kept_and_answered_as_the_service_answers(services, cache):
    services.script("GetStockHistoryTrade", [{"table": days_table("stock_history_trade"),
                                               "window": True}])
    with connect() as c:
        view = c.market_data.cached(cache)
        with pytest.raises(velqor.NotFoundError, match="no data for the request"):
            view.stock_history_trade("AAPL", start_date="20231230", end_date="20231231")
        since = reset_requests(services)
        with pytest.raises(velqor.NotFoundError, match="as days without rows"):
            view.stock_history_trade("AAPL", start_date="20231230", end_date="20231231")
        with pytest.raises(velqor.NotFoundError):
            view.stock_history_trade_builder("AAPL").start_date("20231230").end_date(
                "20231231").stream(lambda chunk: None)
        assert since() == []
        # A range of held days, some of them without rows, has the others' rows.
        assert [r.date for r in view.stock_history_trade(
            "AAPL", start_date="20231230", end_date="20240102")] == [20240102] * 3
    assert data_files(cache) and len(data_files(cache)) == 1


def half_then(step):
    """The fake's answer to a pull of the range: the first days' rows, then `step`."""
    whole = days_table("stock_history_trade")
    first = dict(whole, rows=[r for r in whole["rows"]
                              if r[whole["headers"].index("date")] in DAYS[:2]])
    return [{"table": first, "window": True}, step]


@pytest.mark.parametrize("form", ["method", "stream"])
@pytest.mark.parametrize("cut", ["an error", "Ctrl-C", "a cancelled awaitable"])
def test_a_cut_pull_keeps_nothing_of_its_answer(services, cache, cut, form, tmp_path):
    if cut == "an error":
        services.script("GetStockHistoryTrade", half_then({"status": 13, "message": "broke"}))
    else:
        services.script("GetStockHistoryTrade", half_then({"hold": "cut"}))
    with connect() as c:
        view = c.market_data.cached(cache)
        if cut == "an error":
            with pytest.raises(velqor.QuorvinError, match="broke"):
                run_form(view, "trades", form, tmp_path)
        elif cut == "Ctrl-C":
            def progress(p):
                if p.rows:  # the first days' rows are in: Ctrl-C, as a signal's handler raises it
                    raise KeyboardInterrupt
            b = builder_of(view, "trades")
            with pytest.raises(KeyboardInterrupt):
                if form == "method":
                    pull_of(view, "trades", progress=progress)
                else:
                    b.stream(lambda chunk: None, progress=progress)
        else:
            async def main():
                make = (view.stock_history_trade_async("AAPL", **dates()) if form == "method"
                        else builder_of(view, "trades").stream_async(lambda chunk: None))
                task = asyncio.ensure_future(make)
                assert await asyncio.to_thread(wait_for, lambda: services.requests(), 10)
                await asyncio.sleep(0.2)
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
            asyncio.run(main())
            assert wait_for(lambda: services.cancelled() == 1)
        services.let_go("cut")
    assert cache.info()["days"] == 0
    assert data_files(cache) == []
    tmp = pathlib.Path(cache.path, "_velqor", "tmp")
    assert not tmp.exists() or list(tmp.iterdir()) == []


def test_other_endpoints_are_the_clients_own(services, cache):
    import velqor.dask
    services.script("GetStockSnapshotTrade", [{"table": table("stock_snapshot_trade", 2)}])
    services.script("GetStockAtTimeTrade", [{"table": days_table("stock_at_time_trade")}])
    services.script("GetStockListDates", [{"table": table("stock_list_dates", 3)}])
    with connect() as c:
        view = c.market_data.cached(cache)
        for _ in range(2):
            assert len(view.stock_snapshot_trade("AAPL")) == 2
            assert len(view.stock_at_time_trade("AAPL", FIRST, LAST, "10:00")) == 18
            assert len(view.stock_list_dates(velqor.RequestType.TRADE, "AAPL")) == 3
    assert len(services.requests()) == 6
    assert cache.info()["days"] == 0 and os.listdir(cache.path) == []
    # What the cache keeps is what velqor.dask pulls by day, but the answers at a time of day.
    by_day = set(velqor.dask._row_history_endpoints())
    assert set(velqor._hooks.cached_endpoints()) == {e for e in by_day if "_at_time_" not in e}


def test_a_pull_of_no_range_of_days_is_the_clients_own(services, cache, tmp_path):
    # A day and a range at once, or dates the cache cannot count: sent as they are, kept never.
    script(services, "trades")
    with connect() as c:
        view, md = c.market_data.cached(cache), c.market_data
        both = dict(date="20240104", start_date="20240102", end_date="20240109")
        assert_same_list(view.stock_history_trade("AAPL", **both),
                         md.stock_history_trade("AAPL", **both))
        chunks = []
        view.stock_history_trade_builder("AAPL").date("20240104").start_date(
            "20240102").end_date("20240109").stream(chunks.append)
        assert [r.date for r in rows_of_chunks(chunks)] == [20240104] * 3
        with pytest.raises(velqor.QuorvinError):
            view.stock_history_trade("AAPL", start_date="20240109", end_date="20240102")
    assert cache.info()["days"] == 0


def test_progress_counts_the_days_read_from_the_cache_as_done(services, cache):
    whole = days_table("stock_history_trade")
    on = lambda days: dict(whole, rows=[r for r in whole["rows"]
                                        if r[whole["headers"].index("date")] in days])
    services.script("GetStockHistoryTrade", [{"table": on(DAYS[:3]), "window": True}],
                    match="20240102")
    # The request for the days not held sends one day's rows, then waits for the test.
    services.script("GetStockHistoryTrade", [{"table": on(DAYS[3:4]), "window": True},
                                             {"hold": "rest"},
                                             {"table": on(DAYS[4:]), "window": True}],
                    match="20240105")
    reports, during = [], []

    def progress(p):
        reports.append(p)
        if not p.finished and p.bytes_received and not during:
            during.append(p)
            services.let_go("rest")

    with connect() as c:
        view = c.market_data.cached(cache)
        pull_of(view, "trades", "20240102", "20240104")
        got = pull_of(view, "trades", progress=progress)
    # While the request ran, the three days read from the cache were done, of the eight.
    assert during and (during[0].bands_done, during[0].bands_total) == (3, 8)
    assert during[0].rows == 9 + 3
    last = reports[-1]
    assert last.finished and (last.bands_done, last.bands_total, last.rows) == (8, 8, len(got))
    assert last.bytes_received >= during[0].bytes_received > 0
    assert [r.finished for r in reports] == [False] * (len(reports) - 1) + [True]
    for a, b in zip(reports, reports[1:]):
        assert a.bands_done <= b.bands_done and a.rows <= b.rows
        assert a.bytes_received <= b.bytes_received
    # A callable that raises stops the pull with its exception; a bad one is refused.
    def stop(p):
        raise RuntimeError("enough")
    with connect() as c:
        with pytest.raises(RuntimeError, match="enough"):
            pull_of(c.market_data.cached(cache), "trades", progress=stop)
        with pytest.raises(TypeError, match="progress must be a callable"):
            pull_of(c.market_data.cached(cache), "trades", progress=5)


def test_a_blocking_pull_through_the_cache_is_refused_inside_a_handler(services, cache):
    script(services, "trades")
    caught = []
    with connect() as c:
        view = c.market_data.cached(cache)
        pull_of(view, "trades")

        def handler(chunk):
            try:
                pull_of(view, "trades")
            except velqor.QuorvinError as e:
                caught.append(str(e))

        builder_of(c.market_data, "trades").stream(handler)
    assert caught and caught[0].startswith("a synchronous market-data call was made")


# --- the folder as other tools read it -------------------------------------------------------------

# The partitions' values as text, as the guide reads them.
TEXT_PARTITIONS = ds.partitioning(pa.schema([("args", pa.string()), ("symbol", pa.string())]),
                                  flavor="hive")


def read_tree(cache, endpoint):
    """One endpoint's rows as the guide has pyarrow, polars and DuckDB read them."""
    tree = os.path.join(cache.path, endpoint)
    by_pyarrow = ds.dataset(tree, format="parquet", partitioning=TEXT_PARTITIONS).to_table()
    by_polars = pl.scan_parquet(f"{tree}/**/*.parquet", hive_partitioning=True,
                                hive_schema={"args": pl.String, "symbol": pl.String}).collect()
    rel = duckdb.sql(f"select * from read_parquet('{tree}/**/*.parquet', hive_partitioning=true, "
                     "hive_types={'args': 'VARCHAR', 'symbol': 'VARCHAR'})")
    by_duckdb = (getattr(rel, "to_arrow_table", None) or rel.fetch_arrow_table)()
    return {"pyarrow": by_pyarrow, "polars": by_polars.to_arrow(), "duckdb": by_duckdb}


def assert_tree_holds(cache, endpoint, want_by_symbol):
    """Each reader sees exactly the rows of the pulls held: for each symbol, the rows of `want`
    (a typed list), and nothing else."""
    key = [c for c in ("date", "expiration", "strike", "right", "ms_of_day")
           if c in next(iter(want_by_symbol.values())).to_arrow().column_names]
    for reader, got in read_tree(cache, endpoint).items():
        assert sorted(set(got.column("symbol").to_pylist())) == sorted(want_by_symbol), reader
        for symbol, want in want_by_symbol.items():
            mine = got.filter(pa.compute.equal(got.column("symbol"), symbol))
            w = want.to_arrow()
            order = [(k, "ascending") for k in key]
            cols = [c for c in w.column_names if c != "symbol"]
            assert (mine.select(cols).sort_by(order).to_pylist() ==
                    w.select(cols).sort_by(order).to_pylist()), (reader, symbol)


def test_each_reader_sees_one_endpoints_rows_as_the_guide_reads_them(services, cache):
    # Two endpoints in one folder: each tree is one endpoint's; symbols that look like numbers,
    # or are empty, read as the text they are.
    script(services, "option chain")
    script(services, "eod")
    script(services, "trades")
    with connect() as c:
        view = c.market_data.cached(cache)
        chain = pull_of(view, "option chain")
        bars = {s: view.stock_history_eod(s, FIRST, LAST) for s in ("0700", "AAPL")}
        trades = {s: view.stock_history_trade(s, **dates()) for s in ("0700", "", "AAPL")}
    assert_tree_holds(cache, "option_history_greeks_all", {"SPY": chain})
    assert_tree_holds(cache, "stock_history_eod", bars)
    assert_tree_holds(cache, "stock_history_trade", trades)
    for reader, got in read_tree(cache, "stock_history_trade").items():
        assert got.schema.field("symbol").type in (pa.string(), pa.large_string(),
                                                    pa.string_view()), reader
        assert got.num_rows == 3 * 18, reader
        args, = set(got.column("args").to_pylist())
        # The arguments as the client sends them, one level of escaping undone by the reader.
        assert args.startswith("start_time=09:30:00.000&end_time="), reader
    # The trades' tree read by DuckDB counts each day's trades, never a bar among them.
    tree = os.path.join(cache.path, "stock_history_trade")
    per_day = duckdb.sql(f"""select date, count(*) from read_parquet('{tree}/**/*.parquet',
        hive_partitioning=true, hive_types={{'symbol': 'VARCHAR'}}) where symbol = 'AAPL'
        group by all order by date""").fetchall()
    assert per_day == [(d, 3) for d in DAYS]


# Symbols a path, a join or an escape uses, long ones (cut for their length: a Japanese name of
# 24 characters is 72 bytes, escaped 216; 34 two-byte characters escaped 204; 82 and 83 letters
# of the rare case escaped 246 and 249, the one whole, the other past a name's 255 bytes with
# "symbol=" before it), and values a reader might take for another.
ODD_SYMBOLS = ["A/B", "..", ".", "X=Y", "50%", "~", "a&b", "%41", "a" * 300,
               "東京証券取引所上場銘柄日本語長い名前の会社株式会", "日本語の銘柄" * 4, "é" * 34, "Ünï",
               "NULL", "b" * 82, "b" * 83]


@pytest.mark.parametrize("symbol", ODD_SYMBOLS)
def test_a_symbol_stays_inside_its_one_folder_and_every_reader_reads_its_tree(services, cache,
                                                                             symbol):
    services.script("GetStockHistoryTrade", [{"table": days_table("stock_history_trade"),
                                               "window": True}])
    with connect() as c:
        view = c.market_data.cached(cache)
        got = view.stock_history_trade(symbol, **dates())
        aapl = view.stock_history_trade("AAPL", **dates())
        since = reset_requests(services)
        assert_same_list(view.stock_history_trade(symbol, **dates()), got)
        assert since() == []
    root = pathlib.Path(cache.path)
    files = [p.relative_to(root) for p in data_files(cache)]
    assert len(files) == 2 and all(len(f.parts) == 4 for f in files)
    assert all([part.split("=", 1)[0] for part in f.parts[1:3]] == ["args", "symbol"]
               for f in files)
    assert all(len(part.encode()) <= 255 for f in files for part in f.parts)
    # Every place a partition value each reader decodes (a cut one to its head and digest):
    # the readers of the whole tree see both pulls' rows, AAPL's among them.
    place, = {f.parts[2][len("symbol="):] for f in files} - {"AAPL"}
    shown = unquote(place, errors="strict")
    # Whole wherever its place fits a file system's name (each byte escaped, at worst three).
    assert shown == symbol or (len(symbol.encode()) * 3 + len("symbol=") > 255 and "~" in shown)
    assert_tree_holds(cache, "stock_history_trade", {"AAPL": aapl, shown: got})
    assert cache.clear(symbol=symbol) == 8 and len(data_files(cache)) == 1
    assert sorted(p.name for p in root.iterdir()) == ["_velqor", "stock_history_trade"]


# --- the index ----------------------------------------------------------------------------------

def test_info_summary_and_clear(services, cache):
    script(services, "trades")
    script(services, "quotes")
    with connect() as c:
        view = c.market_data.cached(cache)
        pull_of(view, "trades")
        pull_of(view, "quotes")
        view.stock_history_quote("AAPL", **dates(), venue="nqb")
        view.stock_history_trade("MSFT", **dates())
    info = cache.info()
    assert info["days"] == 32
    assert info["bytes"] == sum(p.stat().st_size for p in data_files(cache))
    sizes = {}
    for p in data_files(cache):
        key = (p.parts[-4], unquote(p.parent.name[len("symbol="):]))
        sizes[key] = sizes.get(key, 0) + p.stat().st_size
    assert cache.summary() == [
        {"endpoint": "stock_history_quote", "symbol": "AAPL", "days": 16,
         "bytes": sizes[("stock_history_quote", "AAPL")]},
        {"endpoint": "stock_history_trade", "symbol": "AAPL", "days": 8,
         "bytes": sizes[("stock_history_trade", "AAPL")]},
        {"endpoint": "stock_history_trade", "symbol": "MSFT", "days": 8,
         "bytes": sizes[("stock_history_trade", "MSFT")]}]
    assert cache.clear(endpoint="stock_history_trade", symbol="MSFT") == 8
    assert cache.clear(endpoint="stock_history_quote") == 16
    assert cache.info()["days"] == 8
    assert [s["symbol"] for s in cache.summary()] == ["AAPL"]
    with pytest.raises(velqor.InvalidParameterError, match="not an endpoint the cache keeps"):
        cache.clear(endpoint="stock_snapshot_trade")
    assert cache.clear() == 8 and cache.info()["days"] == 0 and cache.summary() == []
    assert data_files(cache) == []
    # The keys' lock files go with their keys.
    assert os.listdir(os.path.join(cache.path, "_velqor", "locks")) == []
    # Another Cache of the same folder counts this process's reads of it too.
    assert velqor.Cache(cache.path).info()["misses"] == info["misses"]
    assert velqor.Cache(pathlib.Path(cache.path) / "fresh").summary() == []


# A file's held days as the index is given them (YYYYMMDD, first row, rows), and the runs they
# make: days without rows among them (a weekend, the first days), counts of 128 rows and more,
# the ends of a month, of February in a leap year and of a year, days apart, and a file whose
# days do not come one after the other.
RUNS = {
    "a week with its weekend": ([(20240105, 0, 3), (20240106, None, 0), (20240107, None, 0),
                                 (20240108, 3, 200)], 1),
    "rowless days first": ([(20240106, None, 0), (20240107, None, 0), (20240108, 0, 70_000)], 1),
    "across a leap day and a month": ([(20240228, 0, 1), (20240229, 1, 1), (20240301, 2, 128)], 1),
    "across a year": ([(20231231, 0, 5), (20240101, None, 0), (20240102, 5, 2 ** 31)], 1),
    "days apart": ([(20240102, 0, 4), (20240103, 4, 4), (20240105, 8, 1), (20240109, 9, 16_383)],
                   3),
    "not day after day": ([(20240102, None, 7), (20240103, None, 9)], 1),
}


@pytest.mark.parametrize("case", sorted(RUNS))
def test_a_files_days_are_held_as_runs_and_read_back_as_they_were(case):
    days, runs = RUNS[case]
    made = _cache.index._runs(days)
    assert len(made) == runs
    back = [d for first, last, n, at, blob in made
            for d in _cache.index._run_days(first, at, blob, 0, 99991231)]
    assert back == days
    assert sum(n for _, _, n, _, _ in made) == len(days)
    # A part of the days, as a pull of some of them reads it.
    lo, hi = days[1][0], days[-1][0]
    assert [d for first, last, n, at, blob in made
            for d in _cache.index._run_days(first, at, blob, lo, hi)] == days[1:]


def index_module():
    """The module of the cache's index (whose waits the tests count)."""
    import sys
    from velqor import _cache
    return sys.modules[_cache._Index.__module__]


# Where keeping a file fails: the commit that would hold it (its days and the counts are one
# transaction), or the counts' change within it.
COMMIT_FAILS = {"the commit that holds a file": "hold_file", "the counts' change": "_count_in"}


@pytest.mark.parametrize("case", sorted(COMMIT_FAILS))
def test_a_failed_commit_leaves_no_file_in_the_tree_and_the_counts_with_their_days(
        services, cache, monkeypatch, caplog, case):
    script(services, "trades")
    module = index_module()
    name = COMMIT_FAILS[case]
    owner = module._Index if name == "hold_file" else module
    real = getattr(owner, name)
    calls = []

    def failing(*args, **kwargs):
        calls.append(1)
        if len(calls) == 1:
            # Inside the transaction, SQLite's own error; out of the index, the cache's own.
            if owner is module:
                raise sqlite3.OperationalError("disk I/O error")
            raise _cache.failures._IndexFailure("disk I/O error")
        return real(*args, **kwargs)

    monkeypatch.setattr(owner, name, failing)
    caplog.set_level(logging.WARNING, logger="velqor.cache")
    with connect() as c:
        view = c.market_data.cached(cache)
        got = pull_of(view, "trades", FIRST, "20240104")
        assert len(got) == 9 and calls
        # Nothing of the failed keeping in the tree, and the counts say what the index holds.
        assert data_files(cache) == [] and held_days(cache) == []
        assert cache.info()["days"] == 0 and cache.summary() == []
        pull_of(view, "trades")
    assert len([r for r in caplog.records if r.name == "velqor.cache"]) == 1
    assert held_days(cache) == sorted(DAYS + [20240106, 20240107])
    assert len(data_files(cache)) == 1
    assert cache.info()["days"] == cache.summary()[0]["days"] == 8


class Clock:
    """A stand-in of the time module for the index's waits: its sleeps take no time and are
    counted, its monotonic clock moves only by them."""

    def __init__(self):
        self.now = 1000.0
        self.slept = 0.0

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.slept += seconds
        self.now += seconds

    def __getattr__(self, name):
        import time
        return getattr(time, name)


HOLDER = r"""
import sqlite3, sys
conn = sqlite3.connect(sys.argv[1], isolation_level=None)
conn.execute("BEGIN EXCLUSIVE")
print("HOLDING", flush=True)
sys.stdin.read()
"""


def test_another_process_holding_the_index_never_stalls_a_pull(services, cache, monkeypatch,
                                                               caplog):
    # Another process in a transaction of the index (a shell left in BEGIN EXCLUSIVE, a process
    # stopped with Ctrl-Z): a warm pull waits for nothing (its mark of the files it read is one
    # try); a pull with two stretches to keep says, a second into its wait, that it waits for
    # another process, waits once, for the bound in all, then keeps nothing more and says that
    # another process held the index.
    script(services, "trades")
    with connect() as c:
        view = c.market_data.cached(cache)
        pull_of(view, "trades", "20240103", "20240104")
        pull_of(view, "trades", "20240108", "20240108")
        clock = Clock()
        monkeypatch.setattr(index_module(), "time", clock)
        caplog.set_level(logging.WARNING, logger="velqor.cache")
        index = os.path.join(cache.path, "_velqor", "index.sqlite")
        with python_child(HOLDER, args=[index], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE) as holder:
            assert holder.stdout.readline().strip() == "HOLDING"
            since = reset_requests(services)
            assert len(pull_of(view, "trades", "20240103", "20240104")) == 6
            assert since() == [] and clock.slept == 0
            assert [r for r in caplog.records if r.name == "velqor.cache"] == []
            got = pull_of(view, "trades", FIRST, LAST)
            assert asked_windows(since()) == [(20240102, 20240102), (20240105, 20240107),
                                              (20240109, 20240109)]
            assert_same_list(got, pull_of(c.market_data, "trades"))
    assert 0 < clock.slept <= 31
    warned = [r.getMessage() for r in caplog.records if r.name == "velqor.cache"]
    # Each names the holder: the process, and its command.
    holds = f"process {holder.pid} ({sys.executable}"
    assert len(warned) == 2 and f"{holds}" in warned[0] and "holds the index" in warned[0], warned
    assert "waits for it at most 29 s more" in warned[0]
    assert holds in warned[1] and "held the index" in warned[1] and "for 30 s" in warned[1]


def test_a_pull_that_waits_for_another_process_on_the_index_says_so(services, cache,
                                                                   monkeypatch, caplog):
    # Its wait ends within the bound (the other process lets go once told): the days are kept,
    # and the pull has said, once, why it waited.
    script(services, "trades")
    clock = Clock()
    monkeypatch.setattr(index_module(), "time", clock)
    index = os.path.join(cache.path, "_velqor", "index.sqlite")
    with connect() as c:
        view = c.market_data.cached(cache)
        pull_of(view, "trades", "20240103", "20240103")
        with python_child(HOLDER, args=[index], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE) as holder:
            assert holder.stdout.readline().strip() == "HOLDING"

            class LetGo(logging.Handler):
                def emit(self, record):
                    holder.communicate(timeout=30)  # the other process commits and ends

            let_go = LetGo(level=logging.WARNING)
            logging.getLogger("velqor.cache").addHandler(let_go)
            caplog.set_level(logging.WARNING, logger="velqor.cache")
            try:
                pull_of(view, "trades", "20240104", "20240105")
            finally:
                logging.getLogger("velqor.cache").removeHandler(let_go)
    warned = [r.getMessage() for r in caplog.records if r.name == "velqor.cache"]
    assert len(warned) == 1 and "this call waits for it" in warned[0], warned
    assert f"process {holder.pid} (" in warned[0]
    assert 1 <= clock.slept < 2
    assert held_days(cache) == [20240103, 20240104, 20240105]


def zeroed_page(which):
    """The index with one page zeroed (a torn write, a bad sector): its header still reads, the
    damage shows at a query."""
    def damage(data):
        size = int.from_bytes(data[16:18], "big") or 65536
        at = (len(data) // size - 1 if which == "last" else which - 1) * size
        return data[:at] + bytes(size) + data[at + size:]
    return damage


DAMAGED_INDEX = {
    "garbage": lambda data: bytes(range(256)) * (len(data) // 256 + 1),
    "cut short": lambda data: data[:len(data) // 3],
    "its second page zeroed": zeroed_page(2),
    "its last page zeroed": zeroed_page("last"),
}


@pytest.mark.parametrize("how", sorted(DAMAGED_INDEX))
def test_a_damaged_index_is_set_aside_and_a_new_one_begun(services, cache, caplog, how):
    script(services, "trades")
    run_child(PULLED, [cache.path], services.env)  # its index closed, its log folded in
    path = pathlib.Path(cache.path, "_velqor", "index.sqlite")
    assert not path.with_name("index.sqlite-wal").exists()
    path.write_bytes(DAMAGED_INDEX[how](path.read_bytes()))
    caplog.set_level(logging.WARNING, logger="velqor.cache")
    with connect() as c:
        view = c.market_data.cached(cache)
        want = pull_of(c.market_data, "trades", FIRST, "20240104")
        for _ in range(2):
            assert_same_list(pull_of(view, "trades", FIRST, "20240104"), want)
        since = reset_requests(services)
        assert_same_list(pull_of(view, "trades", FIRST, "20240104"), want)
        assert since() == []
    warned = [r.getMessage() for r in caplog.records if r.name == "velqor.cache"]
    assert len(warned) == 1 and "cannot be read" in warned[0] and "set aside" in warned[0]
    assert len([n for n in os.listdir(path.parent / "damaged") if n.endswith(".damaged")]) == 1
    # The trees hold only what the new index holds: the days pulled since, once.
    assert held_days(cache) == [20240102, 20240103, 20240104]
    assert len(data_files(cache)) == 1
    assert_tree_holds(cache, "stock_history_trade", {"AAPL": want})


PULLED = r"""
import sys, velqor
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
c.market_data.cached(velqor.Cache(sys.argv[1])).stock_history_trade(
    "AAPL", start_date="20240102", end_date="20240109")
c.close()
"""


def test_a_pulls_bookkeeping_walks_no_folder(services, tmp_path, monkeypatch):
    # What is held, its size and its last reads are the index's: a pull that reads and evicts,
    # info() and summary() list no folder of the endpoints' trees; one that keeps lists only the
    # folder of the key it keeps into (for a file a stopped writer left there).
    script(services, "trades")
    cache = velqor.Cache(tmp_path / "cache", max_bytes=10**9)
    with connect() as c:
        view = c.market_data.cached(cache)
        for day in DAYS[:3]:
            view.stock_history_trade("AAPL", date=str(day))
        tree = os.path.join(cache.path, "stock_history_trade")
        listed = []
        for name in ("listdir", "scandir", "walk"):
            real = getattr(os, name)

            def noted(path=".", *a, _real=real, **k):
                if isinstance(path, (str, os.PathLike)) and os.fspath(path).startswith(tree):
                    listed.append(os.fspath(path))
                return _real(path, *a, **k)

            monkeypatch.setattr(os, name, noted)
        got = view.stock_history_trade("AAPL", **dates())
        seen = list(listed)
        key_folder = {os.path.dirname(p) for p in map(str, data_files(cache))}
        assert len(got) == 18 and set(seen) == key_folder, seen
        listed.clear()
        view.stock_history_trade("AAPL", **dates())
        cache.info()
        cache.summary()
    assert listed == []


def test_the_folder_keeps_within_max_bytes_the_least_recently_read_first(services, tmp_path):
    script(services, "trades")
    probe = velqor.Cache(tmp_path / "probe")
    with connect() as c:
        c.market_data.cached(probe).stock_history_trade("AAPL", date="20240102")
    one_day = probe.info()["bytes"]
    cache = velqor.Cache(tmp_path / "cache", max_bytes=3 * one_day + one_day // 2)
    with connect() as c:
        view = c.market_data.cached(cache)
        for day in (20240102, 20240103, 20240104):
            view.stock_history_trade("AAPL", date=str(day))
        # The first read again: the next day pushes out the one read least recently, the 3rd.
        since = reset_requests(services)
        view.stock_history_trade("AAPL", date="20240102")
        assert since() == []
        view.stock_history_trade("AAPL", date="20240105")
        assert held_days(cache) == [20240102, 20240104, 20240105]
        for day in DAYS:
            view.stock_history_trade("AAPL", date=str(day))
            assert cache.info()["bytes"] <= cache.max_bytes
    assert sum(p.stat().st_size for p in data_files(cache)) == cache.info()["bytes"]
    nothing = velqor.Cache(tmp_path / "none", max_bytes=0)
    with connect() as c:
        assert len(c.market_data.cached(nothing).stock_history_trade("AAPL", **dates())) == 18
    assert nothing.info() == {"bytes": 0, "days": 0, "hits": 0, "misses": 8}


# --- what goes wrong ------------------------------------------------------------------------------

def the_file(cache):
    files = data_files(cache)
    assert len(files) == 1, files
    return files[0]


def damage_truncated(cache):
    data = the_file(cache)
    data.write_bytes(data.read_bytes()[: data.stat().st_size // 2])


def changed_byte(where):
    def damage(cache):
        data = the_file(cache)
        raw = bytearray(data.read_bytes())
        raw[where(len(raw))] ^= 0x04
        data.write_bytes(bytes(raw))
    return damage


def changed_value(cache):
    # A byte of a stored value changed so that pyarrow's own read still succeeds, with other
    # values: only the file's CRC-32 tells.
    data = the_file(cache)
    raw = data.read_bytes()
    whole = pq.read_table(data)
    meta = pq.read_metadata(data)
    column = meta.row_group(0).column(meta.schema.names.index("price"))
    start = column.data_page_offset
    for at in range(start + column.total_compressed_size - 1, start, -1):
        changed = bytearray(raw)
        changed[at] ^= 0x01
        data.write_bytes(bytes(changed))
        try:
            if not pq.read_table(data).equals(whole):
                return
        except (pa.ArrowException, OSError):
            pass
    pytest.fail("no byte of the price column changes a value and still reads")


def wrong_row_count(cache):
    with sqlite3.connect(os.path.join(cache.path, "_velqor", "index.sqlite")) as conn:
        conn.execute("UPDATE files SET rows = rows + 1 WHERE name IS NOT NULL")


def wrong_day_count(cache):
    # 4 January's count, the third day of the one run from 2 January (a byte a day of fewer
    # than 128 rows).
    with sqlite3.connect(os.path.join(cache.path, "_velqor", "index.sqlite")) as conn:
        (first_day, counts), = conn.execute("SELECT first_day, rows FROM runs").fetchall()
        assert first_day == 20240102 and counts[2] == 3
        conn.execute("UPDATE runs SET rows = ?", (counts[:2] + bytes([4]) + counts[3:],))


def remove_data(cache):
    the_file(cache).unlink()


DAMAGE = {"a truncated file": damage_truncated,
          "a changed value that still reads": changed_value,
          # In the first page's header, and in the footer's schema (where a column's name is:
          # read without the file's CRC, it would be another column).
          "a changed byte of a page header": changed_byte(lambda n: 6),
          "a changed byte of the footer": changed_byte(lambda n: n - 200),
          "a wrong row count": wrong_row_count, "a wrong count of a day": wrong_day_count,
          "a file removed meanwhile": remove_data}


@pytest.mark.parametrize("form", ["stream", "to_parquet"])
def test_a_failure_of_a_warm_pulls_output_is_the_pulls_not_damage(services, cache, caplog,
                                                                  tmp_path, monkeypatch, form):
    # The output failing (its disk full, a handler's own OSError) while a held file's rows go to
    # it is the pull's failure, raised as itself: the intact file is not set aside as damaged, nor
    # its days fetched again.
    script(services, "trades")
    full = OSError(errno.ENOSPC, "No space left on device")
    with connect() as c:
        view = c.market_data.cached(cache)
        want = pull_of(view, "trades")
        b = builder_of(view, "trades")
        caplog.set_level(logging.WARNING, logger="velqor.cache")
        since = reset_requests(services)
        if form == "stream":
            # A chunk a row: the handler is called while the held file's rows are read.
            monkeypatch.setattr(_cache.steps, "STREAM_ROWS", 1)

            def handler(chunk):
                raise full

            with pytest.raises(OSError) as raised:
                b.stream(handler)
        else:
            made = velqor._hooks.parquet_sink

            class FullSink:
                def __init__(self, *a):
                    self.sink = made(*a)

                def write(self, batch):
                    raise full

                def __getattr__(self, name):
                    return getattr(self.sink, name)

            monkeypatch.setattr(velqor._hooks, "parquet_sink", FullSink)
            with pytest.raises(OSError) as raised:
                b.to_parquet(str(tmp_path / "out.parquet"))
        assert raised.value is full
        assert since() == []
        assert [r.getMessage() for r in caplog.records if r.name == "velqor.cache"] == []
        assert not list(pathlib.Path(cache.path, "_velqor", "damaged").glob("*"))
        assert_same_list(pull_of(view, "trades"), want)
        assert since() == []


@pytest.mark.parametrize("how", sorted(DAMAGE))
@pytest.mark.parametrize("form", ["method", "method, a large pull", "stream"])
def test_a_damaged_file_is_set_aside_and_its_days_fetched_again(services, cache, caplog,
                                                                 tmp_path, monkeypatch, how,
                                                                 form):
    if form == "method, a large pull":
        # As a large pull reads its files: checked, then whole into its list.
        monkeypatch.setattr(_cache.steps, "_STREAMED_ROWS", 1)
        form = "method"
    script(services, "trades")
    with connect() as c:
        view = c.market_data.cached(cache)
        want = pull_of(view, "trades")
        DAMAGE[how](cache)
        caplog.set_level(logging.WARNING, logger="velqor.cache")
        since = reset_requests(services)
        assert_gives(run_form(view, "trades", form, tmp_path), want, form)
        assert asked_windows(since()) == [(20240102, 20240109)]
        warned = [r.getMessage() for r in caplog.records if r.name == "velqor.cache"]
        assert len(warned) == 1 and "damaged" in warned[0], warned
        # Kept again as the service sent it; the damaged file out of the endpoint's tree.
        since = reset_requests(services)
        assert_same_list(pull_of(view, "trades"), want)
        assert since() == []
    assert_tree_holds(cache, "stock_history_trade", {"AAPL": want})
    set_aside = list(pathlib.Path(cache.path, "_velqor", "damaged").glob("*"))
    assert len(set_aside) == (0 if how == "a file removed meanwhile" else 1)
    assert all(p.suffix == ".damaged" for p in set_aside)


def test_the_guides_truncation_leaves_every_reader_right(services, cache):
    # The guide's own example: a day's file cut short, then pulled again; every reader of the
    # tree, before and after the pull, sees held rows only (the cut file until it is found).
    script(services, "trades")
    with connect() as c:
        view = c.market_data.cached(cache)
        want = view.stock_history_trade("AAPL", date="20240102")
        damage_truncated(cache)
        assert len(view.stock_history_trade("AAPL", date="20240102")) == 3
    assert_tree_holds(cache, "stock_history_trade", {"AAPL": want})
    assert [p.suffix for p in pathlib.Path(cache.path, "_velqor", "damaged").iterdir()] == [
        ".damaged"]


# Schemas that differ from the trades' own in one column's type, or in one column's nullability.
OTHER_SCHEMAS = {
    "a price as float32": lambda f: f.with_type(pa.float32()) if f.name == "price" else f,
    "a size that may be null": lambda f: f.with_nullable(not f.nullable) if f.name == "size"
    else f,
}


@pytest.mark.parametrize("case", sorted(OTHER_SCHEMAS))
def test_the_stored_format_tells_apart_schemas_that_differ_in_one_column(case):
    from velqor import _cache
    schema = pa.schema(velqor._hooks.endpoint_rows("stock_history_trade"))
    other = pa.schema([OTHER_SCHEMAS[case](f) for f in schema])
    assert other != schema
    format_of = _cache.endpoints._format_of
    assert format_of(other) != format_of(schema)
    assert format_of(schema) == _cache.endpoints._facts_of("stock_history_trade").format


def test_max_bytes_0_writes_nothing(services, tmp_path, monkeypatch):
    script(services, "trades")
    made = []
    sink = velqor._hooks.parquet_sink
    monkeypatch.setattr(velqor._hooks, "parquet_sink", lambda *a: made.append(a) or sink(*a))
    cache = velqor.Cache(tmp_path / "cache", max_bytes=0)
    with connect() as c:
        view = c.market_data.cached(cache)
        for form in FORMS:
            run_form(view, "trades", form, tmp_path)
    assert [a for a in made if str(a[0]).startswith(cache.path)] == []
    assert data_files(cache) == [] and cache.info()["days"] == 0


# The tree's files listed from inside pulls of each form: once a stretch is staged, and at each
# step of each keeping.
def test_the_tree_shows_only_held_files_at_every_step_of_a_pull(services, cache, monkeypatch,
                                                               tmp_path):
    from velqor import _cache
    script(services, "trades")
    seen = []

    def listed(step):
        index = pathlib.Path(cache.path, "_velqor", "index.sqlite")
        names = set()
        if index.exists():
            conn = sqlite3.connect(f"file:{index}?mode=ro", uri=True)
            try:
                if conn.execute("SELECT 1 FROM sqlite_master WHERE name = 'files'").fetchone():
                    names = {n for (n,) in conn.execute(
                        "SELECT name FROM files WHERE name IS NOT NULL")}
            finally:
                conn.close()
        tree = pathlib.Path(cache.path, "stock_history_trade")
        globbed = {str(p.relative_to(cache.path)) for p in tree.glob("**/*.parquet")}
        read = {str(pathlib.Path(f).relative_to(cache.path)) for f in ds.dataset(
            tree, format="parquet", partitioning=TEXT_PARTITIONS).files} if tree.exists() else set()
        seen.append((step, globbed, read, names))

    monkeypatch.setattr(_cache.files, "_test_hook", listed)
    with connect() as c:
        view = c.market_data.cached(cache)
        run_form(view, "trades", "to_parquet", tmp_path, FIRST, "20240103")
        run_form(view, "trades", "stream", tmp_path, "20240104", "20240105")
        run_form(view, "trades", "method", tmp_path, FIRST, LAST)
    assert {step for step, *_ in seen} == {"staged", "holding", "data_written", "committed",
                                           "published"}
    for step, globbed, read, names in seen:
        assert globbed <= names and read <= names, (step, globbed, read, names)


CLEARED_BY_HAND = RUN_DAYS + r"""
import os, sqlite3, sys
with sqlite3.connect(os.path.join(sys.argv[1], "_velqor", "index.sqlite")) as conn:
    print(*run_days(conn))
"""


def test_a_folder_cleared_by_hand_gets_a_new_index(services, cache):
    import shutil
    script(services, "trades")
    with connect() as c:
        view = c.market_data.cached(cache)
        pull_of(view, "trades", FIRST, "20240103")
        shutil.rmtree(cache.path)
        os.makedirs(cache.path)
        since = reset_requests(services)
        pull_of(view, "trades", "20240104", "20240105")
        assert asked_windows(since()) == [(20240104, 20240105)]
    out = run_child(CLEARED_BY_HAND, [cache.path], {})
    assert out == ["20240104 20240105"]


def test_a_file_of_a_format_this_release_does_not_know_is_left_as_it_is(services, cache, caplog):
    script(services, "trades")
    with connect() as c:
        view = c.market_data.cached(cache)
        pull_of(view, "trades", "20240103", "20240104")
        want = pull_of(c.market_data, "trades")
        (name, fmt), = index_rows(cache, "SELECT name, format FROM files WHERE name IS NOT NULL")
        # Another release's format: its file and its days as that release kept them.
        with sqlite3.connect(os.path.join(cache.path, "_velqor", "index.sqlite")) as conn:
            conn.execute("UPDATE files SET format = 'another'")
        before = (pathlib.Path(cache.path) / name).read_bytes()
        caplog.set_level(logging.WARNING, logger="velqor.cache")
        for _ in range(2):
            since = reset_requests(services)
            assert_same_list(pull_of(view, "trades"), want)
            # Those days from the service, every time; the others kept as this release keeps them.
            assert (20240103, 20240104) in asked_windows(since())
        assert [r for r in caplog.records if r.name == "velqor.cache"] == []
    assert (pathlib.Path(cache.path) / name).read_bytes() == before
    assert index_rows(cache, "SELECT format FROM files WHERE name = ?", name) == [("another",)]
    assert held_days(cache) == [20240102, 20240103, 20240104, 20240105, 20240106, 20240107,
                                20240108, 20240109]


def test_a_folder_of_another_layout_is_read_by_no_one_and_left_as_it_is(services, tmp_path,
                                                                       caplog):
    # An earlier release's day folders, and an index of another release's tables: neither is read
    # nor written; the pull is the service's, with one warning each.
    script(services, "trades")
    root = tmp_path / "cache"
    old = root / "endpoint=stock_history_trade" / "args=none" / "symbol=AAPL" / "day=2024-01-02"
    old.mkdir(parents=True)
    (old / "part-0.parquet").write_bytes(b"an earlier release's day")
    caplog.set_level(logging.WARNING, logger="velqor.cache")
    cache = velqor.Cache(root)
    with connect() as c:
        view = c.market_data.cached(cache)
        want = pull_of(c.market_data, "trades")
        assert_same_list(pull_of(view, "trades"), want)
    assert (old / "part-0.parquet").read_bytes() == b"an earlier release's day"
    warned = [r.getMessage() for r in caplog.records if r.name == "velqor.cache"]
    assert len(warned) == 1 and "earlier release's layout" in warned[0]
    other = tmp_path / "other"
    (other / "_velqor").mkdir(parents=True)
    with sqlite3.connect(other / "_velqor" / "index.sqlite") as conn:
        conn.execute("CREATE TABLE days (x)")
    caplog.clear()
    with connect() as c:
        view = c.market_data.cached(velqor.Cache(other))
        for _ in range(2):
            since = reset_requests(services)
            assert_same_list(pull_of(view, "trades"), want)
            assert len(since()) == 1
    assert sorted(p.name for p in other.iterdir()) == ["_velqor"]
    assert index_rows(velqor.Cache(other), "SELECT name FROM sqlite_master") == [("days",)]
    warned = [r.getMessage() for r in caplog.records if r.name == "velqor.cache"]
    assert len(warned) == 1 and "another release's layout" in warned[0]


FAILING_WRITES = r"""
import ctypes, hashlib, logging, os, sys, velqor
logging.basicConfig(level=logging.WARNING, format="%(name)s %(message)s", stream=sys.stdout)
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
MAKE = sys.argv[2] == "make"
cache = velqor.Cache(sys.argv[1]) if not MAKE else None
# The disk fills, or turns read-only, once the cache is made.
os.environ.update(dict(s.split("=", 1) for s in sys.argv[3:]))
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
if MAKE:
    try:
        velqor.Cache(sys.argv[1] + "/inner")
    except velqor.InvalidParameterError as e:
        print("REFUSED", e)
else:
    view = c.market_data.cached(cache)
    for first, last in (("20240102", "20240104"), ("20240102", "20240109")):
        rows = view.stock_history_trade("AAPL", start_date=first, end_date=last)
        print("ROWS", len(rows), hashlib.sha256(str(rows.to_arrow().to_pydict()).encode()).hexdigest())
print("REFUSED_CALLS", ctypes.CDLL(None).velqor_file_refusal_shim_refused())
c.close()
"""


@pytest.mark.parametrize("disk", ["full", "read-only"])
def test_a_disk_that_cannot_keep_the_days_loses_only_the_keeping(services, cache, disk):
    script(services, "trades")
    with connect() as c:
        held = c.market_data.cached(cache).stock_history_trade("AAPL", start_date="20240102",
                                                               end_date="20240104")
        want = pull_of(c.market_data, "trades")
    settings = ({"VELQOR_TEST_FULL_DISK": "1"} if disk == "full"
                else {"VELQOR_TEST_READ_ONLY": cache.path})
    since = reset_requests(services)
    settings = [f"{k}={v}" for k, v in settings.items()]
    child = run_child(FAILING_WRITES, [cache.path, "pull", *settings], with_file_shim(services.env))
    rows = [line.split() for line in child if line.startswith("ROWS")]
    assert rows == [["ROWS", str(len(held)), digest(held)], ["ROWS", str(len(want)), digest(want)]]
    warned = [line for line in child if line.startswith("velqor.cache")]
    assert len(warned) == 1 and "could not keep 1 stretch of days" in warned[0], child
    refused = [int(line.split()[1]) for line in child if line.startswith("REFUSED_CALLS")]
    assert refused[0] > 0, "the shim refused nothing"
    # The held days came from the folder; the rest from the service, twice, as nothing was kept.
    assert asked_windows(since()) == [(20240105, 20240109)]
    assert cache.info()["days"] == 3
    if disk == "read-only":
        child = run_child(FAILING_WRITES, [cache.path, "make", *settings],
                          with_file_shim(services.env))
        assert any("cannot be made" in line or "cannot be written" in line
                   for line in child if line.startswith("REFUSED ")), child


def full_disk(cache, refused, files=2):
    """The library's file (velqor._hooks.parquet_sink's), on a disk with room for `files` data
    files: staging one more is refused for room (each refusal noted in `refused`)."""
    sink = velqor._hooks.parquet_sink

    class FullDisk:
        def __init__(self, path, options=None):
            self.inner = sink(path, options)

        def write(self, batch):
            self.inner.write(batch)

        def stage(self):
            if len(data_files(cache)) >= files:
                refused.append(1)
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            return self.inner.stage()

        def fileno(self):
            return self.inner.fileno()

        def publish(self):
            self.inner.publish()

        def abandon(self):
            self.inner.abandon()

    return FullDisk


@pytest.mark.parametrize("max_bytes", [None, 10 ** 12])
def test_a_full_disk_makes_room_from_the_least_recently_read_before_giving_up(
        services, tmp_path, monkeypatch, caplog, max_bytes):
    # A disk with room for two days' files: the third is kept once the file read least recently
    # made room for it (a bound past the disk's size is no room on it).
    script(services, "trades")
    cache = velqor.Cache(tmp_path / "cache", max_bytes=max_bytes)
    with connect() as c:
        view = c.market_data.cached(cache)
        view.stock_history_trade("AAPL", date="20240102")
        view.stock_history_trade("AAPL", date="20240103")
        refused = []
        monkeypatch.setattr(velqor._hooks, "parquet_sink", full_disk(cache, refused))
        caplog.set_level(logging.WARNING, logger="velqor.cache")
        view.stock_history_trade("AAPL", date="20240102")  # read: the 3rd is the least recent
        got = view.stock_history_trade("AAPL", date="20240104")
        assert [r.date for r in got] == [20240104] * 3
    assert refused, "the disk never filled"
    assert held_days(cache) == [20240102, 20240104]
    assert [r for r in caplog.records if r.name == "velqor.cache"] == []


def noisy_table(days, per_day):
    """The fake's trades of the days, `per_day` a day, whose sizes, sequences and prices are
    random (a file of them takes about 12 bytes a row, as compression cannot shrink them)."""
    import random
    rng = random.Random(7)
    made = days_table("stock_history_trade", days, per_day=per_day)
    at = {h: i for i, h in enumerate(made["headers"])}
    for n, row in enumerate(made["rows"]):
        row[at["ms_of_day"]] = 34_200_000 + n % per_day  # within the session's window
        row[at["size"]], row[at["sequence"]] = rng.getrandbits(31), rng.getrandbits(31)
        row[at["price"]] = {"price": [rng.getrandbits(31), 8]}
    return made


# The child on a small disk of its own (a tmpfs mounted in its own mount namespace): the days
# pulled one at a time, and after each, the days the index holds.
SMALL_DISK = RUN_DAYS + r"""
import logging, os, sqlite3, sys, velqor
logging.basicConfig(level=logging.WARNING, format="%(name)s %(message)s", stream=sys.stdout)
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
cache = velqor.Cache(sys.argv[1])
view = c.market_data.cached(cache)
for day in sys.argv[2:]:
    print("ROWS", day, len(view.stock_history_trade("AAPL", date=day)), flush=True)
    with sqlite3.connect(os.path.join(sys.argv[1], "_velqor", "index.sqlite")) as conn:
        held = run_days(conn)
    print("HELD", day, *held, flush=True)
print("BYTES", cache.info()["bytes"])
c.close()
"""

ON_A_TMPFS = """mount -t tmpfs -o size="$1" tmpfs "$2"; shift 2; exec "$@" """
# A test that mounts a tmpfs of its own (on_a_tmpfs).
mounts_a_tmpfs = pytest.mark.skipif(os.geteuid() != 0,
                                    reason="mounts a tmpfs, as root in a mount namespace")


def on_a_tmpfs(services, size, disk, code, args):
    """The lines a child prints with `disk` a tmpfs of `size` of its own (in a mount namespace of
    its own, as root), once it ended well."""
    disk.mkdir()
    command = ["unshare", "--mount", "--propagation", "private", "sh", "-ec", ON_A_TMPFS, "sh",
               str(size), str(disk), *python_command(code, args=args)]
    run = subprocess.run(command, env=child_env(services.env), capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    return run.stdout.splitlines()


# How a child begins: its warnings printed, and a client of the fakes.
CHILD = r"""
import logging, os, sys, velqor
logging.basicConfig(level=logging.WARNING, format="%(name)s %(message)s", stream=sys.stdout)
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
"""

# A child's code that fills the disk of the folder `root` (its last write's errno printed).
FILL_THE_DISK = r"""
import errno, os
def fill(root):
    # Unbuffered writes, each taking what room is left: a buffered writer would hold the bytes
    # the disk refused, and its close (as on CPython 3.14) raise the refusal again.
    fd = os.open(os.path.join(root, "filler"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        while True:
            os.write(fd, b"x" * 65536)
    except OSError as e:
        print("FULL", e.errno, flush=True)
    finally:
        os.close(fd)
"""


@mounts_a_tmpfs
def test_a_full_disk_evicts_the_least_recently_read_and_keeps_every_new_day(services, tmp_path):
    # A disk with room for about four days' files: once it is full, each new day's file is kept
    # after the least recently read ones made room, the failed write's own room (its every
    # descriptor) given back first, with no warning.
    days = [20240102, 20240103, 20240104, 20240105, 20240108, 20240109, 20240110, 20240111]
    services.script("GetStockHistoryTrade", [{"table": noisy_table(days, 20_000),
                                               "window": True}])
    probe = velqor.Cache(tmp_path / "probe")
    with connect() as c:
        c.market_data.cached(probe).stock_history_trade("AAPL", date=str(days[0]))
    one = probe.info()["bytes"]
    assert one > 200_000
    disk = tmp_path / "disk"
    size = 4 * one + one // 2 + 400_000
    lines = on_a_tmpfs(services, size, disk, SMALL_DISK, [str(disk / "cache"), *map(str, days)])
    assert [line for line in lines if line.startswith("velqor.cache")] == []
    held = {int(line.split()[1]): [int(d) for d in line.split()[2:]] for line in lines
            if line.startswith("HELD")}
    assert sorted(held) == days
    assert all(day in held[day] for day in days), held
    # The disk did fill: the first days made room for the last.
    assert days[0] not in held[days[-1]] and len(held[days[-1]]) < len(days)
    assert [int(line.split()[1]) for line in lines if line.startswith("BYTES")][0] < size


# The child on a small disk of its own: four days pulled one at a time, then three new ones in one
# pull (one file); the days the index then holds.
WIDE_ON_A_SMALL_DISK = RUN_DAYS + CHILD + r"""
import sqlite3
cache = velqor.Cache(sys.argv[1])
view = c.market_data.cached(cache)
for day in sys.argv[2:6]:
    view.stock_history_trade("AAPL", date=day)
print("ROWS", len(view.stock_history_trade("AAPL", start_date=sys.argv[6], end_date=sys.argv[7])))
with sqlite3.connect(os.path.join(sys.argv[1], "_velqor", "index.sqlite")) as conn:
    print("HELD", *run_days(conn), flush=True)
c.close()
"""


@mounts_a_tmpfs
def test_a_full_disk_makes_the_room_a_wide_file_needs(services, tmp_path):
    # Once the disk is full, a file of three days needs the room of about three of the files read
    # least recently: that many leave (not only one), and its days are kept with no warning.
    days = [20240102, 20240103, 20240104, 20240105, 20240108, 20240109, 20240110]
    services.script("GetStockHistoryTrade", [{"table": noisy_table(days, 20_000),
                                               "window": True, "chunk_rows": 5000}])
    probe = velqor.Cache(tmp_path / "probe")
    with connect() as c:
        c.market_data.cached(probe).stock_history_trade("AAPL", date=str(days[0]))
    one = probe.info()["bytes"]
    disk = tmp_path / "disk"
    size = 4 * one + one // 2 + 400_000
    lines = on_a_tmpfs(services, size, disk, WIDE_ON_A_SMALL_DISK,
                       [str(disk / "cache"), *map(str, days[:4]), str(days[4]), str(days[6])])
    assert [line for line in lines if line.startswith("velqor.cache")] == [], lines
    assert "ROWS 60000" in lines, lines
    (held,) = [[int(d) for d in line.split()[1:]] for line in lines if line.startswith("HELD")]
    assert set(days[4:]) <= set(held) and len(held) < 7, held


# The child with its cache on a disk it fills first: a stream and a Parquet file of days the cache
# lacks, through the cache, to a target on another disk.
FULL_CACHE_DISK = FILL_THE_DISK + CHILD + r"""
root, target = sys.argv[1], sys.argv[2]
cache = velqor.Cache(root)
fill(root)
view = c.market_data.cached(cache)
b = view.stock_history_trade_builder("AAPL").start_date("20240102").end_date("20240109")
print("PATH", b.to_parquet(target) == target, flush=True)
chunks = []
b.stream(chunks.append)
print("STREAMED", sum(len(chunk) for chunk in chunks), flush=True)
print("DAYS", cache.info()["days"])
c.close()
"""


@mounts_a_tmpfs
def test_a_stream_or_parquet_file_through_a_cache_on_a_full_disk_is_the_clients_own(services,
                                                                                  tmp_path):
    script(services, "trades")
    disk = tmp_path / "disk"
    target = tmp_path / "out.parquet"
    lines = on_a_tmpfs(services, "2m", disk, FULL_CACHE_DISK, [str(disk / "cache"), str(target)])
    assert f"FULL {errno.ENOSPC}" in lines, lines
    assert "PATH True" in lines and "DAYS 0" in lines, lines
    with connect() as c:
        want = pull_of(c.market_data, "trades")
    assert pq.read_table(target).equals(want.to_arrow())
    assert f"STREAMED {len(want)}" in lines
    warned = [line for line in lines if line.startswith("velqor.cache")]
    assert len(warned) == 2 and all("could not keep" in w for w in warned), lines


# The child with a Parquet file on a small disk: the client's own file, then the same file through
# the cache (in the folder argv[1]), each copied out to the folder argv[3] where written (its
# errno printed where not), blocking or awaited (argv[4]); then the cache's folder copied out, for
# a look.
FULL_OUTPUT_DISK = CHILD + r"""
import asyncio, errno, shutil
root, target, out, how = sys.argv[1:5]
if how == "banded":  # a client that cuts the pull into bands
    c.close()
    cfg.bulk_fetch, cfg.max_concurrent_requests = "auto", 4
    c = velqor.Client(email="user@example.com", password="pw", config=cfg)
def to_parquet(md, name):
    b = md.stock_history_trade_builder("AAPL").start_date("20240102").end_date("20240105")
    try:
        if how == "awaited":
            async def awaited():
                return await b.to_parquet_async(target)
            asyncio.run(awaited())
        else:
            b.to_parquet(target)
    except velqor.NetworkError as e:
        print(name, "FAILED", type(e).__name__, str(e).replace(target, "TARGET"), flush=True)
        return
    print(name, "WRITTEN", flush=True)
    shutil.copy(target, os.path.join(out, name + ".parquet"))
    os.unlink(target)
to_parquet(c.market_data, "own")
to_parquet(c.market_data.cached(velqor.Cache(root)), "cached")
shutil.copytree(root, os.path.join(out, "cache"))
c.close()
"""


# Where the cache's folder is: on the file's disk, whose room takes the file but not the file and
# the cache's copy of its days beside it; or on another, the file's disk too small for the file.
@mounts_a_tmpfs
@pytest.mark.parametrize("cache_on, size, how", [("the file's disk", "680k", "blocking"),
                                                 ("the file's disk", "680k", "awaited"),
                                                 ("another disk", "100k", "blocking"),
                                                 ("another disk", "100k", "banded")])
def test_a_parquet_file_through_the_cache_on_the_caches_full_disk_is_the_clients_own(
        services, tmp_path, cache_on, size, how):
    # On the cache's own disk, the pull gives up what it kept and is the client's own call, which
    # writes the file, with the one warning of days it could not keep: nothing is left held, in
    # the index or the tree. Where the file's disk is not the cache's, its failure is the pull's,
    # as the client's own is, and the cache keeps its days.
    days = ["20240102", "20240103", "20240104", "20240105"]
    services.script("GetStockHistoryTrade", [{"bench_rows": "trade", "days": days,
                                              "rows_per_day": 8000, "chunk_rows": 1000}])
    disk, out = tmp_path / "disk", tmp_path / "out"
    out.mkdir()
    root = disk / "cache" if cache_on == "the file's disk" else tmp_path / "cache"
    lines = on_a_tmpfs(services, size, disk, FULL_OUTPUT_DISK,
                       [str(root), str(disk / "trades.parquet"), str(out), how])
    warned = [line for line in lines if line.startswith("velqor.cache")]
    cache = velqor.Cache(out / "cache")
    if cache_on == "another disk":
        # Told by the path, as the client's own writer tells it.
        told = ('FAILED NetworkError IO error: cannot write "TARGET": No space left on device '
                f"(os error {errno.ENOSPC})")
        assert lines == [f"own {told}", f"cached {told}"], lines
        assert held_days(cache) == [int(d) for d in days] and len(data_files(cache)) == 1
        return
    assert [line for line in lines if line not in warned] == ["own WRITTEN", "cached WRITTEN"]
    want = pq.read_table(out / "own.parquet")
    assert want.num_rows == 32_000
    assert pq.read_table(out / "cached.parquet").equals(want)
    assert len(warned) == 1 and "could not keep" in warned[0], lines
    assert data_files(cache) == [] and held_days(cache) == []
    assert index_rows(cache, "SELECT COUNT(*) FROM files") == [(0,)]


# The child with its cache on a disk it fills before the cache's index is made, but for the bytes
# given: a pull, then the room given back, then the same pull twice.
FULL_BEFORE_THE_INDEX = FILL_THE_DISK + CHILD + r"""
root = sys.argv[1]
cache = velqor.Cache(root)
fill(root)
filler = os.path.join(root, "filler")
os.truncate(filler, os.path.getsize(filler) - int(sys.argv[2]))
view = c.market_data.cached(cache)
print("ROWS", len(view.stock_history_trade("AAPL", start_date="20240102", end_date="20240109")))
os.unlink(os.path.join(root, "filler"))
for _ in range(2):
    print("ROWS", len(view.stock_history_trade("AAPL", start_date="20240102", end_date="20240109")))
    print("DAYS", cache.info()["days"], "MISSES", cache.info()["misses"], flush=True)
c.close()
"""


# The room left: none, or room for the index's first pages but not for its log's shared memory
# (which SQLite reports as an I/O error, not as a full disk).
@mounts_a_tmpfs
@pytest.mark.parametrize("room", [0, 16384])
def test_an_index_a_full_disk_kept_from_being_made_is_made_once_there_is_room(services,
                                                                             tmp_path, room):
    # The first pull cannot make the index (its one warning says so: the disk is full, not a
    # folder that cannot be written); once the disk has room again, the next pull of the same
    # process makes it and keeps its days, and the one after reads them.
    script(services, "trades")
    disk = tmp_path / "disk"
    lines = on_a_tmpfs(services, "2m", disk, FULL_BEFORE_THE_INDEX, [str(disk / "cache"),
                                                                     str(room)])
    assert f"FULL {errno.ENOSPC}" in lines, lines
    assert [line for line in lines if line.startswith("ROWS")] == ["ROWS 18"] * 3
    assert [line for line in lines if line.startswith("DAYS")] == ["DAYS 8 MISSES 16",
                                                                   "DAYS 8 MISSES 16"], lines
    warned = [line for line in lines if line.startswith("velqor.cache")]
    assert len(warned) == 1 and "disk is full" in warned[0], lines
    assert "cannot be written" not in warned[0], lines


READ_ONLY_COPY = r"""
import logging, sys, velqor
logging.basicConfig(level=logging.WARNING, format="%(name)s %(message)s", stream=sys.stdout)
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
cache = velqor.Cache(sys.argv[1])
view = c.market_data.cached(cache)
for first, last in (("20240103", "20240104"), ("20240102", "20240109"), ("20240102", "20240109")):
    print("ROWS", first, last, len(view.stock_history_trade("AAPL", start_date=first,
                                                            end_date=last)), flush=True)
b = view.stock_history_trade_builder("AAPL").start_date("20240102").end_date("20240109")
print("PATH", b.to_parquet(sys.argv[2]) == sys.argv[2], flush=True)
print("DAYS", cache.info()["days"], "HITS", cache.info()["hits"])
logging.getLogger("velqor.cache").setLevel(logging.ERROR)  # its files' removals refused
try:
    cache.clear()
except velqor.QuorvinError as e:
    print("CLEAR", type(e).__name__, e)
c.close()
"""


@pytest.mark.parametrize("copy", ["as it is", "its log without its shared memory"])
def test_a_read_only_copy_of_a_cache_is_read_as_it_is(services, cache, tmp_path, copy):
    # A cache's folder on a disk that takes no writes (a copy shared read-only): what it holds is
    # read, the rest asked of the service, nothing kept, and it says so once. A copy made while
    # a process had the index open holds its log and not its shared memory (which SQLite cannot
    # make there): read as its last checkpoint left it.
    import shutil
    script(services, "trades")
    with connect() as c:
        view = c.market_data.cached(cache)
        pull_of(view, "trades", "20240103", "20240104")
        want = pull_of(c.market_data, "trades")
        folder = cache.path
        if copy != "as it is":
            index = index_module()._index_of(cache._counts_key())
            index.shrink_log()
            pull_of(view, "trades", "20240103", "20240104")  # its mark, in the log
            folder = str(tmp_path / "copy")
            shutil.copytree(cache.path, folder, ignore=lambda d, names: [
                n for n in names if n.endswith("-shm")])
            assert os.path.getsize(os.path.join(folder, "_velqor", "index.sqlite-wal")) > 0
            index.close()
    since = reset_requests(services)
    target = tmp_path / "out.parquet"
    lines = run_child(READ_ONLY_COPY, [folder, str(target)], with_file_shim(
        services.env, VELQOR_TEST_READ_ONLY=folder))
    assert [line for line in lines if line.startswith("ROWS")] == [
        "ROWS 20240103 20240104 6", "ROWS 20240102 20240109 18", "ROWS 20240102 20240109 18"]
    assert "PATH True" in lines and pq.read_table(target).equals(want.to_arrow())
    assert "DAYS 2 HITS 6" in lines, lines
    assert asked_windows(since()) == [(20240102, 20240102), (20240105, 20240109)] * 2 + [
        (20240102, 20240109)]
    warned = [line for line in lines if line.startswith("velqor.cache")]
    assert len(warned) == 1 and "cannot be written" in warned[0], lines
    # clear() of it: the library's error, saying why.
    cleared = [line for line in lines if line.startswith("CLEAR")]
    assert cleared == [f"CLEAR InvalidParameterError velqor.Cache.clear of {folder}: the folder "
                       "cannot be written (a copy shared read-only): clear it where it can be"], \
        lines
    assert held_days(cache) == [20240103, 20240104]
    if copy != "as it is":
        shutil.rmtree(folder)


# The child's pulls: a warm one first (whose mark of what it read is committed without waiting
# for the disk), then two that keep, in the form given (a list's file is the library's staged
# Parquet file; a Parquet file's is its fetched temporary, kept as it is).
SYNCED = r"""
import os, sys, velqor
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
view = c.market_data.cached(velqor.Cache(sys.argv[1]))
view.stock_history_trade("AAPL", date="20240108")
for first, last in (("20240102", "20240103"), ("20240104", "20240105")):
    b = view.stock_history_trade_builder("AAPL").start_date(first).end_date(last)
    if sys.argv[2] == "list":
        b.list()
    else:
        b.to_parquet(sys.argv[3])
        os.unlink(sys.argv[3])
c.close()
"""


@pytest.mark.parametrize("form", ["list", "to_parquet"])
def test_a_file_is_on_the_disk_before_its_name_and_held_only_after_its_folder_synced(
        services, cache, tmp_path, form):
    # In the order of the syncs and renames: each data file synced, then the index's commit that
    # holds its days (the index's log synced), and only after that renamed into place and its
    # folder synced, so that no stop leaves a day held whose file is not whole on the disk, nor a
    # file in the tree that the index does not hold.
    script(services, "trades")
    log = tmp_path / "sync.log"
    # A connection kept open, so that the index's log stays (with its inode) once the child ends.
    with connect() as c:
        c.market_data.cached(cache).stock_history_trade("AAPL", date="20240108")
    keep = sqlite3.connect(os.path.join(cache.path, "_velqor", "index.sqlite"))
    try:
        keep.execute("SELECT 1 FROM files").fetchall()
        run_child(SYNCED, [cache.path, form, str(tmp_path / "out.parquet")],
                  with_sync_log(services.env, log))
        wal = os.stat(os.path.join(cache.path, "_velqor", "index.sqlite-wal"))
        files = [p for p in data_files(cache) if "2024-01-08" not in p.name]
        assert len(files) == 2
        assert_synced_before_named(log, files)
        lines = log.read_text().splitlines()
        for f in files:
            st, folder = f.stat(), f.parent.stat()
            named = lines.index(f"rename {st.st_dev}:{st.st_ino} {f}")
            written = lines.index(f"fsync {st.st_dev}:{st.st_ino}")
            assert f"fsync {wal.st_dev}:{wal.st_ino}" in lines[written:named], lines
            assert f"fsync {folder.st_dev}:{folder.st_ino}" in lines[named:], lines
        assert held_days(cache) == [20240102, 20240103, 20240104, 20240105, 20240108]
    finally:
        keep.close()


# The child's warm pulls of the days the test keeps, each file's read watched: which thread read
# it (the calling one, one of the library's, any other), and whether it asked for anything.
SHARED_OUT = r"""
import hashlib, sys, threading, time, velqor
from velqor import _cache
from native_support import native_module
hooks = native_module("velqor_test_hooks")
ROOT, FIRST, LAST, FAULT = sys.argv[1:5]
caller = threading.get_ident()
seen = []
read = _cache.files._Store.read
def watched(self, *args, **kwargs):
    seen.append("calling" if threading.get_ident() == caller
                else "library" if hooks.on_library_thread() else "other")
    if len(seen) == 1:
        # The first file waits for a second to begin (at most 3 s), so that every thread that
        # could start takes part before the calling thread is through.
        deadline = time.monotonic() + 3
        while len(seen) == 1 and time.monotonic() < deadline:
            time.sleep(0.01)
    return read(self, *args, **kwargs)
_cache.files._Store.read = watched
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
view = c.market_data.cached(velqor.Cache(ROOT))
for fault in (FAULT == "fault", False):
    if fault:
        hooks.arm_fault("handler_thread_start")
    seen.clear()
    rows = view.stock_history_trade("AAPL", start_date=FIRST, end_date=LAST)
    digest = hashlib.sha256(str(rows.to_arrow().to_pydict()).encode()).hexdigest()
    print("PULL", ",".join(sorted(set(seen))), len(seen), digest, flush=True)
c.close()
"""


def hold_each_day_apart(services, cache):
    """The range held in one file a day: a pull of it reads eight."""
    script(services, "trades")
    with connect() as c:
        view = c.market_data.cached(cache)
        for day in range(2, 10):
            try:
                view.stock_history_trade("AAPL", date=f"202401{day:02}")
            except velqor.NotFoundError:
                pass  # the weekend, held as days without rows
        return pull_of(c.market_data, "trades")


@pytest.mark.parametrize("fault", ["fault", "no fault"])
def test_the_files_are_read_on_the_library_threads_or_where_none_starts_on_the_calling_one(
        services, cache, fault):
    # The files of a pull are read a few at once by the calling thread and the library's own
    # threads, never by threads the library starts of the interpreter's kind, which an exit would
    # wait for; where no thread can be had, the calling thread reads them all, and the pull
    # neither fails nor loses a day.
    want = hold_each_day_apart(services, cache)
    since = reset_requests(services)
    pulls = [line.split() for line in run_child(SHARED_OUT, [cache.path, FIRST, LAST, fault],
                                                 services.env)
             if line.startswith("PULL ")]
    assert since() == [] and len(pulls) == 2
    for i, (_, threads, files, got) in enumerate(pulls):
        assert got == digest(want) and int(files) == 8
        if fault == "fault" and i == 0:
            assert threads == "calling"
        else:
            assert threads == "calling,library"
    assert cache.info()["days"] == 8


# The child's warm pull, one file's read held on a helper until the main thread was interrupted.
CTRL_C_IN_THE_WAIT = r"""
import os, signal, sys, threading, velqor
from velqor import _cache
ROOT, FIRST, LAST = sys.argv[1:4]
caller = threading.get_ident()
held, release, others = threading.Event(), threading.Event(), []
read = _cache.files._Store.read
def watched(self, *args, **kwargs):
    if threading.get_ident() != caller and not held.is_set():
        held.set()
        release.wait(30)
    elif threading.get_ident() == caller:
        held.wait(10)  # a helper holds a file first
    got = read(self, *args, **kwargs)
    others.append(1)
    return got
_cache.files._Store.read = watched
def interrupt():
    # Once every file but the held one is read, the calling thread has only the wait left.
    while len(others) < 7 and not release.wait(0.01):
        pass
    os.kill(os.getpid(), signal.SIGINT)
threading.Thread(target=interrupt, daemon=True).start()
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
try:
    c.market_data.cached(velqor.Cache(ROOT)).stock_history_trade("AAPL", start_date=FIRST,
                                                                 end_date=LAST)
    print("NOT INTERRUPTED")
except KeyboardInterrupt:
    print("INTERRUPTED", "while held" if not release.is_set() else "after", flush=True)
release.set()
c.close()
"""


def test_ctrl_c_ends_the_wait_for_the_files_other_threads_read(services, cache):
    hold_each_day_apart(services, cache)
    out = run_child(CTRL_C_IN_THE_WAIT, [cache.path, FIRST, LAST], services.env)
    assert out == ["INTERRUPTED while held"], out


# The child pulls on a daemon thread, whose keeping stops for good inside its Python code; then
# the main thread ends the program.
EXIT_IN_A_WRITE = r"""
import sys, threading, velqor
from velqor import _cache
ROOT, FIRST, LAST = sys.argv[1:4]
held = threading.Event()
def hook(step):
    if step == "data_written":
        held.set()
        threading.Event().wait()  # for good
_cache.files._test_hook = hook
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
view = c.market_data.cached(velqor.Cache(ROOT))
threading.Thread(target=lambda: view.stock_history_trade("AAPL", start_date=FIRST, end_date=LAST),
                 daemon=True).start()
if held.wait(30):
    print("HELD", flush=True)
    sys.exit(7)
"""


def test_an_exit_does_not_wait_for_a_daemon_threads_pull_in_a_write(services, cache):
    script(services, "trades")
    with python_child(EXIT_IN_A_WRITE, env=services.env, args=[cache.path, FIRST, LAST],
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        out, err = proc.communicate(timeout=60)
    assert "HELD" in out and proc.returncode == 7, (out, err)


def test_a_key_whose_lock_another_holds_for_good_is_not_waited_for_for_good(services, cache,
                                                                           caplog, monkeypatch):
    import fcntl
    from velqor import _cache
    script(services, "trades")
    monkeypatch.setattr(_cache.files, "_LOCK_WAIT", 0.2)  # the bound, 30 s, made short
    asked = velqor._hooks.cached_request("stock_history_trade", "AAPL", **dates()).key()
    key = _cache.keys._Key("stock_history_trade", _cache.keys._args_text(asked), "AAPL")
    lock = pathlib.Path(cache.path, "_velqor", "locks", key.lock_name)
    lock.parent.mkdir(parents=True)
    caplog.set_level(logging.WARNING, logger="velqor.cache")
    with connect() as c:
        got = []
        pulling = threading.Thread(target=lambda: got.append(
            pull_of(c.market_data.cached(cache), "trades", "20240103", "20240104")))
        with open(lock, "w") as f:
            fcntl.flock(f, fcntl.LOCK_EX)  # as a stopped writer holds it
            pulling.start()
            # The test's own bound, far past the cache's (made 0.2 s): a pull still waiting then
            # waits for the lock for good, and is let go (the lock given up) to fail the test.
            pulling.join(60)
            waited_for_good = pulling.is_alive()
        pulling.join(60)
    assert not waited_for_good, "the pull waited for the key's lock past its bound"
    assert [r.date for r in got[0]] == [20240103] * 3 + [20240104] * 3
    warned = [r.getMessage() for r in caplog.records if r.name == "velqor.cache"]
    assert len(warned) == 1 and "could not keep 1 stretch of days in" in warned[0]
    assert "held the key's lock for 0.2 s" in warned[0]
    assert cache.info()["days"] == 0


def test_a_path_that_cannot_be_a_folder_is_refused_at_once(tmp_path):
    (tmp_path / "file").write_text("")
    with pytest.raises(velqor.InvalidParameterError, match="cannot be a folder: a file of that "
                                                           "name is there"):
        velqor.Cache(tmp_path / "file")
    with pytest.raises(velqor.InvalidParameterError, match="a part of the path before it is a "
                                                           "file"):
        velqor.Cache(tmp_path / "file" / "cache")
    with pytest.raises(velqor.InvalidParameterError, match="max_bytes must be 0 or more"):
        velqor.Cache(tmp_path / "c", max_bytes=-1)
    with pytest.raises(TypeError, match="max_bytes must be an int"):
        velqor.Cache(tmp_path / "c", max_bytes=1.5)
    with pytest.raises(TypeError, match="settle_margin must be a datetime.timedelta"):
        velqor.Cache(tmp_path / "c", settle_margin=3600)
    with pytest.raises(velqor.InvalidParameterError, match="settle_margin must be 0 or more"):
        velqor.Cache(tmp_path / "c", settle_margin=datetime.timedelta(hours=-1))
    with pytest.raises(TypeError, match="path must be a str"):
        velqor.Cache(5)
    made = velqor.Cache(tmp_path / "a" / "b")
    assert made.path == str(tmp_path / "a" / "b") and os.listdir(made.path) == []
    assert repr(made) == f"velqor.Cache({made.path!r})"
    assert made.settle_margin == datetime.timedelta(hours=8)


def test_cached_takes_a_cache_or_its_folders_path(services, tmp_path):
    script(services, "trades")
    with connect() as c:
        with pytest.raises(TypeError, match="cache must be a velqor.Cache or the path"):
            c.market_data.cached(5)
        pull_of(c.market_data.cached(tmp_path / "by path"), "trades")
        assert velqor.Cache(tmp_path / "by path").info()["days"] == 8
    # The market-data client forwards it to its view, as it forwards the endpoint methods.
    with velqor.MarketDataClient(velqor.Credentials("user@example.com", "pw"),
                                 velqor.Config.production()) as md:
        view = md.cached(tmp_path / "by path")
        assert type(view) is velqor.MarketDataView
        since = reset_requests(services)
        assert len(pull_of(view, "trades")) == 18 and since() == []


# A stop at a step of a file's keeping: the child pulls, and is killed there.
KILLED = r"""
import os, signal, sys, threading, velqor
from velqor import _cache
from native_support import native_module
STEP, ROOT = sys.argv[1], sys.argv[2]
hooks = native_module("velqor_test_hooks")
def stop(step):
    if step == STEP:
        os.kill(os.getpid(), signal.SIGKILL)
_cache.files._test_hook = stop
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
c.market_data.cached(velqor.Cache(ROOT)).stock_history_trade("AAPL", start_date="20240103",
                                                             end_date="20240104")
print("NOT STOPPED")
"""


@pytest.mark.parametrize("unnamed", ["unnamed files", "no unnamed files"])
@pytest.mark.parametrize("step", ["data_written", "committed", "published"])
def test_a_stop_at_any_step_of_a_write_leaves_no_wrong_row(services, cache, step, unnamed):
    script(services, "trades")
    env = services.env if unnamed == "unnamed files" else with_file_shim(
        services.env, VELQOR_TEST_NO_UNNAMED_FILES="1")
    with python_child(KILLED, env=env, args=[step, cache.path],
                      stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == -9, (out, err)
    # What a reader of the tree sees is a held answer or none: a file takes its name only once
    # the index holds it; one stopped before has none a reader takes (a hidden temporary, where
    # the file system has no unnamed files), and days held whose file never took its name are
    # fetched again.
    files = [p for p in data_files(cache) if not p.name.startswith(".")]
    assert all(p.suffix == ".parquet" for p in files), files
    assert len(files) == (1 if step == "published" else 0)
    for f in files:
        assert pq.read_table(f).num_rows == 6
    assert (cache.info()["days"] == 2) == (step != "data_written")
    # And the next pull gives the days as the service has them, fetching them where they are
    # not held; the tree then holds them once.
    with connect() as c:
        since = reset_requests(services)
        got = pull_of(c.market_data.cached(cache), "trades", "20240103", "20240104")
        assert_same_list(got, pull_of(c.market_data, "trades", "20240103", "20240104"))
        assert len(since()) == (1 if step == "published" else 2)
    assert len(data_files(cache)) == 1
    assert_tree_holds(cache, "stock_history_trade", {"AAPL": got})


FOUR_AT_ONCE = r"""
import hashlib, os, sys, time, velqor
from velqor import _cache
ROOT, MARKS = sys.argv[1], sys.argv[2]
def hook(step):
    # A writer with its file staged waits (at most 3 s) for a second to stage one: with the key's
    # lock held over the whole write, none ever comes.
    if step == "data_written":
        open(os.path.join(MARKS, str(os.getpid())), "w").close()
        deadline = time.monotonic() + 3
        while len(os.listdir(MARKS)) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        print("WRITERS", len(os.listdir(MARKS)), flush=True)
_cache.files._test_hook = hook
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
rows = c.market_data.cached(velqor.Cache(ROOT)).stock_history_trade(
    "AAPL", start_date="20240102", end_date="20240109")
print("ROWS", len(rows), hashlib.sha256(str(rows.to_arrow().to_pydict()).encode()).hexdigest())
c.close()
"""


def test_four_processes_pulling_the_same_days_into_one_folder(services, cache, tmp_path):
    # Each process's request is held by the fake until all four have sent theirs, so that all
    # four keep the same days at once: one writes them, the others find them held.
    services.script("GetStockHistoryTrade", [{"hold": "all four"},
                                             {"table": days_table("stock_history_trade"),
                                              "window": True}])
    marks = tmp_path / "marks"
    marks.mkdir()
    procs = [start_python(FOUR_AT_ONCE, env=services.env, args=[cache.path, str(marks)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(4)]
    try:
        assert wait_for(lambda: len(services.requests("GetStockHistoryTrade")) == 4, 30)
        services.let_go("all four")
        outs = [p.communicate(timeout=60) for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.communicate()
    with connect() as c:
        want = pull_of(c.market_data, "trades")
        writers = []
        for p, (out, err) in zip(procs, outs):
            assert p.returncode == 0, err
            lines = out.splitlines()
            assert lines[-1].split() == ["ROWS", str(len(want)), digest(want)]
            writers += [line for line in lines if line.startswith("WRITERS")]
        assert writers == ["WRITERS 1"], writers
        since = reset_requests(services)
        assert_same_list(pull_of(c.market_data.cached(cache), "trades"), want)
        assert since() == []
    assert len(data_files(cache)) == 1
    assert_tree_holds(cache, "stock_history_trade", {"AAPL": want})


@pytest.mark.parametrize("form", ["method", "stream", "to_parquet"])
def test_days_another_process_kept_meanwhile_stay_its_own(services, cache, monkeypatch, tmp_path,
                                                         form):
    # Another process keeps two of the days once this pull has written its file and before it
    # takes the key's lock: this pull's file is written again without them, so that each day is
    # held once and every reader of the tree sees each row once.
    script(services, "trades")
    with connect() as c:
        want = pull_of(c.market_data, "trades")
        other = c.market_data.cached(velqor.Cache(cache.path))
        meanwhile = []

        def keep_two(step):
            if step == "holding" and not meanwhile:
                meanwhile.append(step)
                pull_of(other, "trades", "20240103", "20240104")

        monkeypatch.setattr(_cache.files, "_test_hook", keep_two)
        assert_gives(run_form(c.market_data.cached(cache), "trades", form, tmp_path), want, form)
        monkeypatch.setattr(_cache.files, "_test_hook", None)
        assert len(meanwhile) == 1
        assert held_days(cache) == list(range(20240102, 20240110))
        assert len(data_files(cache)) == 2
        since = reset_requests(services)
        assert_same_list(pull_of(c.market_data.cached(cache), "trades"), want)
        assert since() == []
    assert_tree_holds(cache, "stock_history_trade", {"AAPL": want})


# A fresh process's peak resident size above what it held before one pull of BIG's trades (its
# client logged in by a small pull first), in KiB: the client's own Parquet writer or list
# ("own_..."), or through the cache: a Parquet file, a stream to a handler or the typed list.
FLOW_PEAK = r"""
import sys
import pyarrow.parquet, velqor
from velqor import _cache
HOW, ROOT, OUT = sys.argv[1:4]

def status_kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
c.market_data.stock_history_trade("SMALL", date="20240102")
market = c.market_data if HOW.startswith("own") else c.market_data.cached(velqor.Cache(ROOT))
_cache.endpoints._facts_of("stock_history_trade")
builder = market.stock_history_trade_builder("BIG").start_date("20240102").end_date("20240109")
rows = [0]
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status_kib("VmRSS")
if HOW.endswith("list"):
    rows[0] = len(builder.list())
elif HOW.endswith("stream"):
    builder.stream(lambda chunk: rows.__setitem__(0, rows[0] + len(chunk)))
else:
    builder.to_parquet(OUT)
    rows[0] = pyarrow.parquet.read_metadata(OUT).num_rows
print(rows[0], status_kib("VmHWM") - before)
"""


@measures_memory
def test_a_large_pull_through_the_cache_takes_the_memory_the_clients_own_takes(services, cache,
                                                                              tmp_path):
    # 720,000 trades (about 92 MB as the list's rows, 45 MB as Arrow data). A Parquet file or a
    # stream of them through the cache, cold and warm, is written a row group at a time as the
    # client's own writer writes it (made whole first, each takes far more than half as much
    # again), and a warm list holds the files' Arrow data until its rows are made at the first
    # row access, within half as much again as the client's own list decoded into its rows.
    days = [str(d) for d in DAYS]
    services.script("GetStockHistoryTrade", [{"bench_rows": "trade", "days": days,
                                              "rows_per_day": 120_000, "chunk_rows": 20_000}],
                    match="BIG")
    services.script("GetStockHistoryTrade", [{"bench_rows": "trade", "days": days,
                                              "rows_per_day": 10, "chunk_rows": 10}],
                    match="SMALL")
    peaks = {}
    for how in ("own_writer", "cold_stream", "cold", "warm", "stream", "own_list", "list"):
        out = tmp_path / f"{how}.parquet"
        root = str(tmp_path / "streamed") if how == "cold_stream" else cache.path
        rows, peaks[how] = map(int, run_child(FLOW_PEAK, [how, root, str(out)],
                                              services.env, timeout=120)[-1].split())
        assert rows == 720_000, how
        out.unlink(missing_ok=True)
    print("peak KiB above the start", peaks)
    for how, own in (("cold", "own_writer"), ("warm", "own_writer"), ("cold_stream", "own_writer"),
                     ("stream", "own_writer"), ("list", "own_list")):
        assert peaks[how] < 1.5 * peaks[own], (how, peaks)


# --- a folder kept by the previous release -------------------------------------------------------

# The previous release's index as it made it: its tables (a file's state, 0 held and 2 leaving; a
# row a day), and its layout's fingerprint.
PREVIOUS_TABLES = (
    "CREATE TABLE keys (id INTEGER PRIMARY KEY, endpoint TEXT NOT NULL, args TEXT NOT NULL, "
    "symbol TEXT NOT NULL, folder TEXT NOT NULL, service_order TEXT, "
    "days INTEGER NOT NULL DEFAULT 0, bytes INTEGER NOT NULL DEFAULT 0, "
    "UNIQUE (endpoint, symbol, args))",
    "CREATE TABLE files (id INTEGER PRIMARY KEY, key_id INTEGER NOT NULL, name TEXT, "
    "state INTEGER NOT NULL, format TEXT NOT NULL, rows INTEGER NOT NULL, "
    "bytes INTEGER NOT NULL, crc32 INTEGER NOT NULL, banded INTEGER NOT NULL, "
    "by_day INTEGER NOT NULL, last_read REAL NOT NULL)",
    "CREATE INDEX files_by_state ON files (state, last_read)",
    "CREATE INDEX files_by_key ON files (key_id)",
    "CREATE TABLE days (key_id INTEGER NOT NULL, day INTEGER NOT NULL, file_id INTEGER NOT NULL, "
    "first_row INTEGER, rows INTEGER NOT NULL, PRIMARY KEY (key_id, day)) WITHOUT ROWID",
    "CREATE INDEX days_by_file ON days (file_id)",
    "CREATE TABLE totals (id INTEGER PRIMARY KEY CHECK (id = 0), days INTEGER NOT NULL, "
    "bytes INTEGER NOT NULL)",
)
PREVIOUS_LAYOUT = "749f96f99a21a8cb"


def previous_place(value):
    """A value as the previous release wrote it in its keys and places: percent-encoded whole."""
    from urllib.parse import quote
    return quote(value, safe="").replace("~", "%7E")


def run_counts(blob):
    """A run's days' counts of rows (seven bits a byte, the lowest first)."""
    out, n, shift = [], 0, 0
    for b in blob:
        n |= (b & 0x7F) << shift
        shift = shift + 7 if b & 0x80 else 0
        if not b & 0x80:
            out.append(n)
            n = 0
    return out


def as_previous_release(cache, folder):
    """The folder `cache` holds, made as the previous release would have kept it in `folder`: its
    index of that layout, each file at that release's place; with what that release could leave
    beside them: a file no row names, a leaving file's, a stopped writer's hidden temporary."""
    import shutil
    src = os.path.join(cache.path, "_velqor", "index.sqlite")
    os.makedirs(os.path.join(folder, "_velqor"))
    with sqlite3.connect(src) as new, sqlite3.connect(
            os.path.join(folder, "_velqor", "index.sqlite")) as old:
        for statement in PREVIOUS_TABLES:
            old.execute(statement)
        old.execute("CREATE TABLE layout (fingerprint TEXT NOT NULL)")
        old.execute("INSERT INTO layout VALUES (?)", (PREVIOUS_LAYOUT,))
        places = {}
        for kid, endpoint, args, symbol, order, days, size in new.execute(
                "SELECT id, endpoint, args, symbol, service_order, days, bytes FROM keys"):
            previous = "none" if args == "none" else "&".join(
                previous_place(k) + "=" + previous_place(unquote(v))
                for k, v in (p.split("=", 1) for p in args.split("&")))
            places[kid] = (f"{endpoint}/args={previous_place(previous)}/"
                           f"symbol={previous_place(symbol)}")
            old.execute("INSERT INTO keys VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                        (kid, endpoint, previous, symbol, places[kid], order, days, size))
        for row in new.execute("SELECT id, key_id, name, format, rows, bytes, crc32, banded, "
                               "by_day, last_read FROM files"):
            fid, kid, name = row[:3]
            named = None if name is None else f"{places[kid]}/{os.path.basename(name)}"
            if name is not None:
                os.makedirs(os.path.join(folder, places[kid]), exist_ok=True)
                shutil.copy(os.path.join(cache.path, name), os.path.join(folder, named))
            old.execute("INSERT INTO files VALUES (?, ?, ?, 0, ?, ?, ?, ?, ?, ?, ?)",
                        (fid, kid, named, *row[3:]))
        for kid, first_day, fid, first_row, blob in new.execute(
                "SELECT key_id, first_day, file_id, first_row, rows FROM runs"):
            day = datetime.date(first_day // 10000, first_day // 100 % 100, first_day % 100)
            at = first_row
            for i, n in enumerate(run_counts(blob)):
                d = day + datetime.timedelta(days=i)
                old.execute("INSERT INTO days VALUES (?, ?, ?, ?, ?)",
                            (kid, d.year * 10000 + d.month * 100 + d.day, fid,
                             at if n else None, n))
                at = None if at is None else at + n
        old.execute("INSERT INTO totals SELECT 0, SUM(days), SUM(bytes) FROM keys")
        # What the previous release could leave in a key's folder: a file whose writer stopped
        # before its commit, a leaving file's (its days already dropped), a hidden temporary.
        some = sorted(places.values())[0]
        for stray in ("2024-01-02_2024-01-02-00000000dead.parquet",
                      "2024-01-03_2024-01-03-00000000beef.parquet", ".stopped.tmp"):
            shutil.copy(next(p for p in data_files(cache)), os.path.join(folder, some, stray))
        old.execute("INSERT INTO files VALUES (999, 1, ?, 2, 'x', 1, 1, 1, 0, 1, 0)",
                    (f"{some}/2024-01-03_2024-01-03-00000000beef.parquet",))
    return velqor.Cache(folder)


# Pulls the previous release kept: a key whose arguments the two releases write apart (times of
# day, a venue), a chain whose service's order it learned, and symbols the two place apart.
PREVIOUS_PULLS = (("quotes", {}), ("option chain", {}), ("eod", {"symbol": "brk~b"}),
                  ("eod", {"symbol": "0700"}))


def previous_pulls(md):
    out = []
    for pull, extra in PREVIOUS_PULLS:
        endpoint, params, _ = PULLS[pull]
        out.append(getattr(md, endpoint)(**{**params, **extra}, **dates()))
    return out


def script_previous(services):
    for pull in ("quotes", "option chain", "eod"):
        script(services, pull)


MOVE_STOPPED = r"""
import os, sys, velqor
from velqor import _cache
def stop(step):
    if step == "moved":
        os._exit(9)  # the first file in its new place, the index still the previous release's
_cache.files._test_hook = stop
velqor.Cache(sys.argv[1]).info()
"""


MOVE = r"""
import sys, velqor
velqor.Cache(sys.argv[1]).info()
"""


@pytest.mark.parametrize("how", ["moved", "moved after a stop", "moved, a file cut short"])
def test_a_folder_the_previous_release_kept_is_moved_to_this_ones_layout(services, cache,
                                                                       tmp_path, caplog, how):
    # Its files take this release's places, its index this release's layout, in one commit (each
    # folder a file went to synced first): the days it held are read as they were, with no
    # request, and a reader of the trees sees each held row once and nothing else. A move stopped
    # after its first file finds that file in its new place the next time; a file not of the
    # size its index says is not moved, and its days are fetched again.
    script_previous(services)
    with connect(pool=4, bulk_fetch="auto") as c:
        previous_pulls(c.market_data.cached(cache))
        want = previous_pulls(c.market_data)
    folder = tmp_path / "previous"
    moved = as_previous_release(cache, str(folder))
    caplog.set_level(logging.INFO, logger="velqor.cache")
    if how == "moved after a stop":
        proc = start_python(MOVE_STOPPED, env=services.env, args=[str(folder)])
        assert proc.wait(timeout=60) == 9
        assert index_rows(moved, "SELECT fingerprint FROM layout") == [(PREVIOUS_LAYOUT,)]
    elif how == "moved, a file cut short":
        # brk~b's, whose place the two releases' rules write apart.
        (cut,) = index_rows(moved, "SELECT name FROM files WHERE name LIKE 'stock_history_eod/%' "
                                   "AND name LIKE '%brk%' AND state = 0")
        with open(folder / cut[0], "r+b") as f:
            f.truncate(100)
        moved.info()  # moved here: the file cut short is in no tree
        assert {str(p.relative_to(folder)) for p in data_files(moved)} == {
            n for (n,) in index_rows(moved, "SELECT name FROM files WHERE name IS NOT NULL")}
    else:
        log = tmp_path / "syncs.log"
        run_child(MOVE, [str(folder)], with_sync_log(services.env, log))
        lines = log.read_text().splitlines()
        renamed = 0
        for path in data_files(moved):  # those whose place the two releases' rules share stay
            st, parent = path.stat(), path.parent.stat()
            at = [i for i, line in enumerate(lines)
                  if line == f"rename {st.st_dev}:{st.st_ino} {path}"]
            if at:
                renamed += 1
                assert f"fsync {parent.st_dev}:{parent.st_ino}" in lines[at[0]:], (path, lines)
        assert renamed >= 3, lines  # the shim took effect
    since = reset_requests(services)
    with connect(pool=4, bulk_fetch="auto") as c:
        got = previous_pulls(c.market_data.cached(moved))
    assert len(since()) == (1 if how == "moved, a file cut short" else 0)
    for g, w in zip(got, want):
        assert_same_list(g, w)
    said = [r for r in caplog.records if r.name == "velqor.cache"]
    # Every reader of the trees sees each held row once, and no file the index does not hold.
    assert_tree_holds(moved, "stock_history_eod", {"brk~b": want[2], "0700": want[3]})
    assert {str(p.relative_to(folder)) for p in data_files(moved)} == {
        n for (n,) in index_rows(moved, "SELECT name FROM files WHERE name IS NOT NULL")}
    if how == "moved, a file cut short":
        assert [r.levelname for r in said] == ["WARNING"], said
        assert "1 of its files were missing or cut short" in said[0].getMessage()
        return
    if how == "moved":
        return  # moved by the child, whose records are its own
    assert [r.levelname for r in said] == ["INFO"] and "previous release" in said[0].getMessage()
    assert moved.info()["days"] == cache.info()["days"] and moved.summary() == cache.summary()
    # The same files, where this release places them, and nothing else in the trees.
    assert [str(p.relative_to(folder)) for p in data_files(moved)] == [
        str(p.relative_to(cache.path)) for p in data_files(cache)]
    assert not os.path.exists(os.path.join(folder, "_velqor", "locks")) or all(
        name in os.listdir(os.path.join(cache.path, "_velqor", "locks"))
        for name in os.listdir(os.path.join(folder, "_velqor", "locks")))
    assert_tree_holds(moved, "stock_history_eod", {"brk~b": want[2], "0700": want[3]})


# The layout of this release's tables with its places cut at 200 bytes of the escaped name (a
# 24-character Japanese symbol, 216 bytes escaped, cut to 20 characters and a digest).
CUT_LAYOUT = "1e01dda732944fdb"
LONG_SYMBOL = "日本語の銘柄" * 4


def cut_place(value):
    """A symbol's place as that layout wrote it: escaped, cut past 200 bytes at a character,
    ended with "~" and a digest of the whole value (every character here escaped)."""
    from urllib.parse import quote
    pieces = [quote(ch, safe="") for ch in value]
    head = []
    while pieces and sum(map(len, head)) + len(pieces[0]) <= 200 - 1 - 16:
        head.append(pieces.pop(0))
    return "".join(head) + "~" + hashlib.sha256(value.encode()).hexdigest()[:16]


def as_cut_places(cache, folder):
    """The folder `cache` holds, copied to `folder` as that layout kept it: the long symbol's
    files at its cut place, the others where both rules put them."""
    import shutil
    shutil.copytree(cache.path, folder, ignore=shutil.ignore_patterns("index.sqlite*"))
    with sqlite3.connect(os.path.join(cache.path, "_velqor", "index.sqlite")) as src, \
            sqlite3.connect(os.path.join(folder, "_velqor", "index.sqlite")) as dst:
        src.backup(dst)
        ((kid, place),) = dst.execute("SELECT id, folder FROM keys WHERE symbol = ?",
                                      (LONG_SYMBOL,)).fetchall()
        cut = place.rsplit("=", 1)[0] + "=" + cut_place(LONG_SYMBOL)
        os.rename(os.path.join(folder, place), os.path.join(folder, cut))
        dst.execute("UPDATE keys SET folder = ? WHERE id = ?", (cut, kid))
        dst.execute("UPDATE files SET name = ? || substr(name, ?) WHERE key_id = ?",
                    (cut, len(place) + 1, kid))
        dst.execute("UPDATE layout SET fingerprint = ?", (CUT_LAYOUT,))
    return velqor.Cache(folder), cut


@pytest.mark.parametrize("how", ["moved", "moved after a stop"])
def test_a_folder_whose_places_were_cut_shorter_is_moved_to_whole_ones(services, cache, tmp_path,
                                                                      caplog, how):
    # An index of this release's tables whose places were cut at 200 escaped bytes: the files of
    # the keys whose place is now whole are renamed there, the rest left where they are, and its
    # days are read with no request; the readers of the tree read the symbol whole. A move
    # stopped after its first rename finds that file in its new place the next time.
    script(services, "trades")
    with connect() as c:
        view = c.market_data.cached(cache)
        want = {s: view.stock_history_trade(s, **dates()) for s in (LONG_SYMBOL, "AAPL")}
    moved, cut = as_cut_places(cache, str(tmp_path / "cut"))
    caplog.set_level(logging.INFO, logger="velqor.cache")
    if how == "moved after a stop":
        proc = start_python(MOVE_STOPPED, env=services.env, args=[moved.path])
        assert proc.wait(timeout=60) == 9
        assert index_rows(moved, "SELECT fingerprint FROM layout") == [(CUT_LAYOUT,)]
        assert not os.path.exists(os.path.join(moved.path, cut, os.path.basename(
            index_rows(moved, "SELECT name FROM files WHERE name LIKE ?", cut + "/%")[0][0])))
    since = reset_requests(services)
    with connect() as c:
        view = c.market_data.cached(moved)
        got = {s: view.stock_history_trade(s, **dates()) for s in want}
    assert since() == []
    for s in want:
        assert_same_list(got[s], want[s])
    said = [r for r in caplog.records if r.name == "velqor.cache"]
    assert [r.levelname for r in said] == ["INFO"] and "previous release" in said[0].getMessage()
    assert not os.path.exists(os.path.join(moved.path, cut))
    assert [str(p.relative_to(moved.path)) for p in data_files(moved)] == [
        str(p.relative_to(cache.path)) for p in data_files(cache)]
    assert moved.info()["days"] == cache.info()["days"] and moved.summary() == cache.summary()
    assert_tree_holds(moved, "stock_history_trade", want)


PREVIOUS_READ_ONLY = r"""
import logging, sys, velqor
logging.basicConfig(level=logging.WARNING, format="%(name)s %(message)s", stream=sys.stdout)
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
cache = velqor.Cache(sys.argv[1])
for _ in range(2):
    print("ROWS", len(c.market_data.cached(cache).stock_history_eod(
        "AAPL", start_date="20240102", end_date="20240109")), flush=True)
c.close()
"""


def test_a_folder_another_release_kept_says_what_to_do(services, cache, tmp_path, caplog):
    # The previous release's, where this process cannot write it, is read by no one: its pulls go
    # to the service and it says, once, how to have it moved. Another release's (a later one's)
    # says, once, to use that release or clear the folder, and clear() begins it anew for this
    # one.
    script(services, "eod")
    with connect() as c:
        pull_of(c.market_data.cached(cache), "eod")
    previous = tmp_path / "previous"
    as_previous_release(cache, str(previous))
    since = reset_requests(services)
    lines = run_child(PREVIOUS_READ_ONLY, [str(previous)], with_file_shim(
        services.env, VELQOR_TEST_READ_ONLY=str(previous)))
    assert [line for line in lines if line.startswith("ROWS")] == ["ROWS 6"] * 2
    assert len(since()) == 2
    warned = [line for line in lines if line.startswith("velqor.cache")]
    assert len(warned) == 1 and "kept by the previous release" in warned[0], lines
    assert "from a process that can write the folder" in warned[0]
    assert index_rows(velqor.Cache(previous), "SELECT fingerprint FROM layout") == [
        (PREVIOUS_LAYOUT,)]

    import shutil
    shutil.copytree(cache.path, tmp_path / "later")  # a folder this process never opened
    with sqlite3.connect(tmp_path / "later" / "_velqor" / "index.sqlite") as conn:
        conn.execute("UPDATE layout SET fingerprint = 'a later release'")
    later = velqor.Cache(tmp_path / "later")
    caplog.set_level(logging.WARNING, logger="velqor.cache")
    since = reset_requests(services)
    with connect() as c:
        view = c.market_data.cached(later)
        for _ in range(2):
            pull_of(view, "eod")
        assert len(since()) == 2
        warned = [r.getMessage() for r in caplog.records if r.name == "velqor.cache"]
        assert len(warned) == 1 and "another release's layout" in warned[0]
        assert "velqor.Cache(path).clear()" in warned[0] and "velqor cache clear" in warned[0]
        assert later.clear() == 8 and data_files(later) == []
        pull_of(view, "eod")
        since = reset_requests(services)
        pull_of(view, "eod")
        assert since() == []
    assert later.info()["days"] == 8


# --- the package itself -----------------------------------------------------------------------

def test_the_caches_modules_import_one_another_in_no_circle():
    # Every import among the package's modules that runs (at the top of a module or inside a
    # function; those for type checking alone run never): no module needs one that needs it.
    import ast
    folder = pathlib.Path(_cache.__file__).parent
    graph = {}
    for path in sorted(folder.glob("*.py")):
        name = path.stem
        tree = ast.parse(path.read_text())
        typing_only = {id(n) for node in ast.walk(tree) if isinstance(node, ast.If)
                       and "TYPE_CHECKING" in ast.unparse(node.test)
                       for stmt in node.body for n in ast.walk(stmt)}
        graph[name] = {(node.module or "__init__").split(".")[0] if node.module else
                       "__init__" for node in ast.walk(tree)
                       if isinstance(node, ast.ImportFrom) and node.level == 1
                       and id(node) not in typing_only}

    def circle(at, path):
        if at in path:
            return path[path.index(at):] + [at]
        for nxt in sorted(graph.get(at, ())):
            found = circle(nxt, path + [at])
            if found:
                return found
        return None

    for name in graph:
        assert circle(name, []) is None, " -> ".join(circle(name, []))
    # The keeping, the index's failures, its records and the bounds: each a module of its own.
    assert {"failures", "keeping", "limits", "records"} <= set(graph)


NO_SQLITE = r"""
import os, sys
sys.modules["_sqlite3"] = None  # as a Python built without SQLite's headers
import velqor
assert "sqlite3" not in sys.modules and "_sqlite3" in sys.modules, "sqlite3 imported by velqor"
print("VERSION", velqor.__version__)
try:
    velqor.Cache(os.path.join(sys.argv[1], "made"))
except ImportError as e:
    print("CACHE", e)
from velqor import _cli
os.makedirs(os.path.join(sys.argv[1], "held", "_velqor"))
open(os.path.join(sys.argv[1], "held", "_velqor", "index.sqlite"), "wb").close()
print("STATUS", _cli.main(["cache", "info", os.path.join(sys.argv[1], "held")]))
"""


def test_velqor_imports_without_sqlite3_and_a_cache_says_what_is_missing(tmp_path):
    run = subprocess.run(python_command(NO_SQLITE, args=[str(tmp_path)]), env=child_env(),
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == f"VERSION {velqor.__version__}"
    told = "velqor.Cache needs Python's sqlite3 module, and this Python has none"
    assert lines[1].startswith("CACHE " + told) and "_sqlite3" in lines[1], lines
    assert not (tmp_path / "made").exists()
    assert lines[2] == "STATUS 1" and f"velqor: error: {told}" in run.stderr, run.stderr


def test_the_indexs_log_is_bounded_and_counted_within_max_bytes(services, tmp_path):
    # Forty days kept one pull at a time: the log never grows past its bound (SQLite's default
    # would let it reach 4 MB, never shrunk), and with max_bytes the log and the data files fit
    # in it together after every pull.
    days = []
    day = datetime.date(2024, 1, 2)
    while len(days) < 40:
        if day.weekday() < 5:
            days.append(int(day.strftime("%Y%m%d")))
        day += datetime.timedelta(1)
    services.script("GetStockHistoryTrade", [{"table": days_table("stock_history_trade", days),
                                               "window": True}])
    probe = velqor.Cache(tmp_path / "probe")
    with connect() as c:
        c.market_data.cached(probe).stock_history_trade("AAPL", date=str(days[0]))
    one_day = probe.info()["bytes"]
    for bound in (None, 10 * one_day):
        cache = velqor.Cache(tmp_path / f"cache-{bound}", max_bytes=bound)
        log = pathlib.Path(cache.path, "_velqor", "index.sqlite-wal")
        with connect() as c:
            view = c.market_data.cached(cache)
            for day in days:
                assert len(view.stock_history_trade("AAPL", date=str(day))) == 3
                # Its bound (128 KiB), and one checkpoint's worth of pages past it at most.
                assert log.stat().st_size <= 256 * 1024, day
                if bound is not None:
                    assert cache.info()["bytes"] + log.stat().st_size <= bound, day
        assert cache.info()["days"] == (40 if bound is None else 10)


def test_a_log_another_reader_keeps_long_is_counted_within_max_bytes(services, tmp_path):
    # Another connection's read transaction keeps the log from being cut while five days are
    # kept (it grows by a commit's pages each): its room is counted, so the files read least
    # recently leave for it while the data files alone are well within max_bytes; once the
    # reader is gone the log is cut again, and the log and the files fit together after every
    # pull. (While the reader stays, each eviction's own commit grows the log too: the bound
    # holds again only once it is gone; DESIGN.md, "A cache of pulls".)
    days = []
    day = datetime.date(2024, 1, 2)
    while len(days) < 30:
        if day.weekday() < 5:
            days.append(int(day.strftime("%Y%m%d")))
        day += datetime.timedelta(1)
    services.script("GetStockHistoryTrade", [{"table": days_table("stock_history_trade", days),
                                               "window": True}])
    bound = 200_000  # some 40 days' files of the fake's
    cache = velqor.Cache(tmp_path / "cache", max_bytes=bound)
    log = pathlib.Path(cache.path, "_velqor", "index.sqlite-wal")
    held, logs = [], []
    with connect() as c:
        view = c.market_data.cached(cache)
        for i, day in enumerate(days):
            if i == 20:
                reader = sqlite3.connect(os.path.join(cache.path, "_velqor", "index.sqlite"),
                                         isolation_level=None)
                reader.execute("BEGIN")
                reader.execute("SELECT COUNT(*) FROM files").fetchone()
            assert len(view.stock_history_trade("AAPL", date=str(day))) == 3
            held.append(cache.info()["days"])
            logs.append(log.stat().st_size if log.exists() else 0)
            if i == 24:
                reader.execute("COMMIT")
                reader.close()
            if i not in range(20, 25):
                assert cache.info()["bytes"] + logs[-1] <= bound, (day, logs[-1])
    assert held[:20] == list(range(1, 21)), held
    assert max(logs[20:25]) > bound // 2 and min(held[20:25]) < 20, (held, logs)
    assert logs[25:] == [0] * 5 and held[25:] == list(range(held[25], held[25] + 5)), logs
    since = reset_requests(services)
    with connect() as c:
        view = c.market_data.cached(cache)
        assert len(view.stock_history_trade("AAPL", date=str(days[-1]))) == 3
    assert since() == []


EXCLUSIVE_HOLDER = r"""
import sqlite3, sys
conn = sqlite3.connect(sys.argv[1], isolation_level=None)
conn.execute("PRAGMA locking_mode=EXCLUSIVE")  # a tool left so: its lock kept between commits
conn.execute("BEGIN EXCLUSIVE")
conn.execute("COMMIT")
print("HOLDING", flush=True)
sys.stdin.read()
"""


def test_an_exclusive_holder_of_the_index_is_told_named_and_never_a_read_only_copy(
        services, cache, monkeypatch, caplog):
    # A process opening the index (this one's connection closed first) while a tool holds it in
    # exclusive locking mode: its wait is told as it begins, naming the holder; a pull then goes
    # to the service (never read from the file behind the holder's back, nor told that the
    # database is read-only), and clear() raises the library's error that names the holder.
    script(services, "trades")
    path = os.path.join(cache.path, "_velqor", "index.sqlite")
    with connect() as c:
        view = c.market_data.cached(cache)
        pull_of(view, "trades", "20240103", "20240104")
        index_module()._index_of(cache._counts_key()).close()
        clock = Clock()
        monkeypatch.setattr(index_module(), "time", clock)
        caplog.set_level(logging.WARNING, logger="velqor.cache")
        with python_child(EXCLUSIVE_HOLDER, args=[path], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE) as holder:
            assert holder.stdout.readline().strip() == "HOLDING"
            holds = f"process {holder.pid} ("
            got = pull_of(view, "trades", "20240103", "20240105")
            assert_same_list(got, pull_of(c.market_data, "trades", "20240103", "20240105"))
            with pytest.raises(velqor.UnavailableError) as cleared:
                cache.clear()
            holder.communicate("", timeout=30)
    assert holds in str(cleared.value) and "held the index" in str(cleared.value)
    assert "velqor.Cache.clear of" in str(cleared.value)
    warned = [r.getMessage() for r in caplog.records if r.name == "velqor.cache"]
    assert warned and "waits for it at most" in warned[0] and holds in warned[0], warned
    assert not any("readonly" in w or "read-only" in w for w in warned), warned
    assert clock.slept >= 30
    # Once the holder is gone: the days held before, read with no request.
    since = reset_requests(services)
    with connect() as c:
        pull_of(c.market_data.cached(cache), "trades", "20240103", "20240104")
    assert since() == []


@pytest.mark.parametrize("how", ["emptied", "removed"])
def test_an_index_emptied_or_removed_is_begun_anew_and_told(services, cache, caplog, how):
    script(services, "trades")
    run_child(PULLED, [cache.path], services.env)  # its index closed, its log folded in
    path = pathlib.Path(cache.path, "_velqor", "index.sqlite")
    assert len(data_files(cache)) == 1
    if how == "emptied":
        path.write_bytes(b"")
    else:
        path.unlink()
    caplog.set_level(logging.WARNING, logger="velqor.cache")
    with connect() as c:
        view = c.market_data.cached(cache)
        pull_of(view, "trades", FIRST, "20240104")
        pull_of(view, "trades", FIRST, "20240104")
    warned = [r.getMessage() for r in caplog.records if r.name == "velqor.cache"]
    assert len(warned) == 1 and "was emptied or removed" in warned[0], warned
    assert "the 1 data files of the trees it held are removed" in warned[0]
    assert held_days(cache) == [20240102, 20240103, 20240104]


def sqlite_error(text, code):
    """A sqlite3 error as SQLite raises it: its message, and its extended result code (which
    Python gives from 3.11 on)."""
    e = sqlite3.OperationalError(text)
    e.sqlite_errorcode = code
    return e


# A failure, and whether the cache takes it as its disk's lack of room (and as a disk that
# cannot stage a stretch at all: full, read-only, refused).
ROOM_CASES = {
    "ENOSPC": (OSError(errno.ENOSPC, os.strerror(errno.ENOSPC)), True, True),
    "EDQUOT": (OSError(errno.EDQUOT, os.strerror(errno.EDQUOT)), True, True),
    "EROFS": (OSError(errno.EROFS, os.strerror(errno.EROFS)), False, True),
    "EACCES": (OSError(errno.EACCES, os.strerror(errno.EACCES)), False, True),
    "EPERM": (OSError(errno.EPERM, os.strerror(errno.EPERM)), False, True),
    "EIO": (OSError(errno.EIO, os.strerror(errno.EIO)), False, False),
    "the library's writer, full": (velqor.NetworkError(
        f"IO error: cannot write \"x\": {os.strerror(errno.ENOSPC)}"), True, True),
    "the library's writer, read-only": (velqor.NetworkError(
        f"IO error: cannot write \"x\": {os.strerror(errno.EROFS)}"), False, True),
    "SQLite's full disk": (sqlite_error("database or disk is full", 13), True, True),
    "the log's shared memory unsized": (sqlite_error("disk I/O error", 10 | 19 << 8), True, True),
    "another I/O error": (sqlite_error("disk I/O error", 10), False, False),
    "a busy index": (sqlite_error("database is locked", 5), False, False),
    "a value": (ValueError("no"), False, False),
}
if sys.version_info >= (3, 11):  # by SQLite's code, not its English words
    ROOM_CASES["SQLite's words, another code"] = (
        sqlite_error("database or disk is full", 10), False, False)


@pytest.mark.parametrize("case", sorted(ROOM_CASES))
def test_a_full_disk_and_a_disk_that_cannot_stage_are_told_apart(case):
    error, full, cannot_stage = ROOM_CASES[case]
    assert _cache.failures._no_room(error) is full
    assert _cache.steps._cannot_stage(error) is cannot_stage


# An error of the index as SQLite gives it, and what the cache takes it for: another's
# transaction (a wait may end it), damage, a full disk, an index that takes no writes.
INDEX_CASES = {
    "busy": (sqlite_error("database is locked", 5), "busy"),
    "a table locked": (sqlite_error("database table is locked", 6), "busy"),
    "malformed": (sqlite_error("database disk image is malformed", 11), "damaged"),
    "not a database": (sqlite_error("file is not a database", 26), "damaged"),
    "full": (sqlite_error("database or disk is full", 13), "full"),
    "read-only": (sqlite_error("attempt to write a readonly database", 8), "read-only"),
    "read-only, its log not recovered": (sqlite_error("attempt to write a readonly database",
                                                      8 | 1 << 8), "read-only"),
    "another I/O error": (sqlite_error("disk I/O error", 10), None),
}


@pytest.mark.parametrize("case", sorted(INDEX_CASES))
def test_the_index_failures_are_told_apart_by_sqlites_code(case, tmp_path):
    # Each is what the index's one rule for it acts on, and clear() raises the library's error
    # for what is left of it (a holder past the wait, a full disk, a folder that takes no writes).
    error, kind = INDEX_CASES[case]
    f = _cache.failures
    told = {"busy": f._busy(error), "damaged": f._damaged(error), "full": f._full(error),
            "read-only": f._read_only(error)}
    assert [k for k, v in told.items() if v] == ([kind] if kind else [])
    raised = f._library_error(f._failure_of(error, str(tmp_path)), "clear()")
    want = {"full": velqor.NetworkError, "read-only": velqor.InvalidParameterError}
    assert type(raised) is want.get(kind, velqor.QuorvinError), raised
    assert str(tmp_path) in str(raised)


@pytest.mark.parametrize("form", ["method", "stream", "to_parquet"])
def test_an_answer_with_a_row_outside_its_days_keeps_nothing(services, cache, tmp_path, form):
    # The service answers every row of its table, whatever the window asked: the 2nd's rows in
    # an answer of the 3rd and 4th. The answer is the caller's, and no day of it is kept.
    services.script("GetStockHistoryTrade", [{"table": days_table(
        "stock_history_trade", [20240102, 20240103, 20240104])}])
    with connect() as c:
        got = run_form(c.market_data.cached(cache), "trades", form, tmp_path, "20240103",
                       "20240104")
    rows = (got.num_rows if form == "to_parquet" else
            len(rows_of_chunks(got)) if form == "stream" else len(got))
    assert rows == 9  # the service's answer, as it came
    assert cache.info()["days"] == 0 and data_files(cache) == []


def test_a_file_whose_name_cannot_be_given_leaves_none_of_its_days_held(services, cache,
                                                                        tmp_path, monkeypatch):
    # A Parquet file's stretch, staged whole and held by its commit, then refused its name in
    # the tree (the rename fails): its days are let go at once, never held without their file.
    script(services, "trades")
    refused = []

    def publish(self):
        refused.append(self.target)
        raise OSError(errno.EIO, os.strerror(errno.EIO), self.target)

    monkeypatch.setattr(_cache.files._Staged, "publish", publish)
    with connect() as c:
        got = run_form(c.market_data.cached(cache), "trades", "to_parquet", tmp_path,
                       "20240103", "20240104")
    assert got.num_rows == 6 and refused, "the staged file was never published"
    assert held_days(cache) == [] and data_files(cache) == []
    assert cache.info() == {"bytes": 0, "days": 0, "hits": 0, "misses": 2}


def test_a_full_disk_never_makes_room_from_the_pulls_own_kept_files(services, tmp_path,
                                                                   monkeypatch, caplog):
    # Room for two files; an answer of three days, each kept in a file of its own: the first
    # makes room from the older file, the third finds only the pull's own files to take it
    # from, and is not kept (the pull keeps what it kept, with one warning).
    script(services, "trades")
    monkeypatch.setattr(_cache.tables, "FILE_ROWS", 3)  # a file a day
    cache = velqor.Cache(tmp_path / "cache")
    with connect() as c:
        view = c.market_data.cached(cache)
        view.stock_history_trade("AAPL", date="20240102")
        refused = []
        monkeypatch.setattr(velqor._hooks, "parquet_sink", full_disk(cache, refused))
        caplog.set_level(logging.WARNING, logger="velqor.cache")
        got = pull_of(view, "trades", "20240103", "20240105")
    assert [r.date for r in got] == [20240103] * 3 + [20240104] * 3 + [20240105] * 3
    assert len(refused) == 2
    assert held_days(cache) == [20240103, 20240104] and len(data_files(cache)) == 2
    warned = [r.getMessage() for r in caplog.records if r.name == "velqor.cache"]
    assert len(warned) == 1 and "2024-01-05 to 2024-01-05" in warned[0], warned


# A cache kept by a program that ended cleanly (its index with no log beside it), then a disk
# another file filled to its last byte: the next program opens its index all the same.
FULL_AT_OPEN = FILL_THE_DISK + CHILD + r"""
import subprocess
root = sys.argv[1]
kept = subprocess.run([sys.executable, "-c", '''
import sys, velqor
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
view = c.market_data.cached(velqor.Cache(sys.argv[1]))
for day in ("20240102", "20240103", "20240104", "20240105"):
    view.stock_history_trade("AAPL", date=day)
c.close()
''', root])
assert kept.returncode == 0
assert not os.path.exists(os.path.join(root, "_velqor", "index.sqlite-wal"))
fill(root)
cache = velqor.Cache(root)
view = c.market_data.cached(cache)
print("ROWS", len(view.stock_history_trade("AAPL", start_date="20240102", end_date="20240105")))
print("INFO", cache.info()["days"], cache.info()["hits"], flush=True)
for _ in range(2):
    print("ROWS", len(view.stock_history_trade("AAPL", date="20240108")))
    print("INFO", cache.info()["days"], cache.info()["hits"], flush=True)
c.close()
"""


@mounts_a_tmpfs
def test_an_index_on_a_disk_full_when_it_is_opened_makes_room_and_keeps(services, tmp_path):
    # The index's log cannot be made: the file read least recently makes room for it, the days
    # still held are read with no request, and a new day is kept (room made again).
    days = [20240102, 20240103, 20240104, 20240105, 20240108]
    services.script("GetStockHistoryTrade", [{"table": noisy_table(days, 20_000),
                                               "window": True}])
    disk = tmp_path / "disk"
    lines = on_a_tmpfs(services, "4m", disk, FULL_AT_OPEN, [str(disk / "cache")])
    assert f"FULL {errno.ENOSPC}" in lines, lines
    assert [line for line in lines if line.startswith("ROWS")] == ["ROWS 80000"] + [
        "ROWS 20000"] * 2
    info = [line.split()[1:] for line in lines if line.startswith("INFO")]
    # One file (the 2nd's) evicted at the open: three days read; the 8th kept once files read
    # least recently made room for it, and read back.
    assert info[0] == ["3", "3"], lines
    assert info[1][1] == "3" and info[2][1] == "4" and info[2][0] == info[1][0], lines
    warned = [line for line in lines if line.startswith("velqor.cache")]
    assert "evicted so that its index can be opened" in warned[0], lines
    assert not any("goes to the service" in w for w in warned), lines


def without_column(made, name):
    """The fake's table without one of its columns (an answer of other columns)."""
    drop = made["headers"].index(name)
    return {"headers": [h for i, h in enumerate(made["headers"]) if i != drop],
            "rows": [[v for i, v in enumerate(r) if i != drop] for r in made["rows"]]}


@pytest.mark.parametrize("form", ["method", "stream", "to_parquet"])
def test_held_files_of_other_columns_are_never_joined_into_one_answer(services, cache, tmp_path,
                                                                     form):
    # The 2nd kept from an answer with every column, the 3rd from one without `condition`: a
    # list or a Parquet file of both is asked of the service again, whole (never rows of two
    # schemas in one list or file); a stream hands each file's rows in chunks of its own.
    full = days_table("stock_history_trade", [20240102, 20240103])
    services.script("GetStockHistoryTrade",
                    [{"table": days_table("stock_history_trade", [20240102]), "window": True}],
                    [{"table": without_column(days_table("stock_history_trade", [20240103]),
                                              "condition"), "window": True}],
                    [{"table": full, "window": True}])
    with connect() as c:
        view = c.market_data.cached(cache)
        pull_of(view, "trades", "20240102", "20240102")
        pull_of(view, "trades", "20240103", "20240103")
        assert len(data_files(cache)) == 2
        since = reset_requests(services)
        got = run_form(view, "trades", form, tmp_path, "20240102", "20240103")
    assert asked_windows(since()) == ([] if form == "stream" else [(20240102, 20240103)])
    if form == "stream":
        assert [[r.date for r in chunk] for chunk in got] == [[20240102] * 3, [20240103] * 3]
    else:
        assert (got.num_rows if form == "to_parquet" else len(got)) == 6


def test_clear_never_takes_a_keys_lock_another_holds(services, cache, monkeypatch):
    # A writer of the key holds its lock (another waits behind it) while clear() runs: clear()
    # waits for it a bounded time (made short here), forgets the key's days but leaves the lock's
    # file, the one the two share, as it is: were it removed, the next writer would lock a new
    # file beside the one still held.
    import fcntl
    monkeypatch.setattr(_cache.files, "_LOCK_WAIT", 0.2)
    script(services, "trades")
    with connect() as c:
        pull_of(c.market_data.cached(cache), "trades", "20240103", "20240104")
    asked = velqor._hooks.cached_request("stock_history_trade", "AAPL", **dates()).key()
    key = _cache.keys._Key("stock_history_trade", _cache.keys._args_text(asked), "AAPL")
    lock = pathlib.Path(cache.path, "_velqor", "locks", key.lock_name)
    cleared = []
    with open(lock, "r+") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        clearing = threading.Thread(target=lambda: cleared.append(cache.clear()))
        clearing.start()
        # The test's own bound, far past clear()'s (made 0.2 s): a clear() still waiting then
        # waits for good, and is let go (the lock given up) to fail the test.
        clearing.join(60)
        waited_for_good = clearing.is_alive()
        same_lock = lock.exists() and lock.stat().st_ino == os.fstat(held.fileno()).st_ino
    clearing.join(60)
    assert not waited_for_good, "clear() waited for the key's lock past its bound"
    assert cleared == [2] and same_lock
    assert cache.clear() == 0 and held_days(cache) == []



def test_an_eviction_counts_only_the_files_it_let_go(services, cache):
    # The least recently read file's key is held by its writer (the test, as another process's
    # writer at work holds it): the eviction for one file's room passes it over and takes the
    # next one, and what it says it freed is that file's size, not the one it left.
    import fcntl
    script(services, "trades")
    with connect() as c:
        view = c.market_data.cached(cache)
        for symbol, day in (("AAPL", "20240103"), ("MSFT", "20240104")):
            view.stock_history_trade(symbol, date=day)
    sizes = dict(index_rows(cache, "SELECT k.symbol, f.bytes FROM files f JOIN keys k "
                                   "ON k.id = f.key_id"))
    asked = velqor._hooks.cached_request("stock_history_trade", "AAPL", **dates()).key()
    key = _cache.keys._Key("stock_history_trade", _cache.keys._args_text(asked), "AAPL")
    with open(pathlib.Path(cache.path, "_velqor", "locks", key.lock_name), "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        freed = cache._evict(room=1)
    assert held_days(cache) == [20240103]  # AAPL's, left to its writer
    assert freed == sizes["MSFT"]
    assert [p.parent.name for p in data_files(cache)] == ["symbol=AAPL"]


def test_a_writer_whose_folders_a_clear_of_another_key_removes_meanwhile_keeps(services, cache,
                                                                              monkeypatch, caplog):
    # MSFT's writer makes its key's folder in the endpoint's folder of the arguments that AAPL's
    # key shares, and a clear() of AAPL (another process's, under AAPL's lock only) removes that
    # folder as empty just then: the writer makes it again and keeps its day, with no warning.
    script(services, "trades")
    made, real_mkdir = [], os.mkdir

    def cleared_meanwhile(path, *args, **kw):
        if os.path.basename(os.fspath(path)) == "symbol=MSFT" and not made:
            made.append(cache.clear(symbol="AAPL"))
        return real_mkdir(path, *args, **kw)

    caplog.set_level(logging.WARNING, logger="velqor.cache")
    with connect() as c:
        view = c.market_data.cached(cache)
        view.stock_history_trade("AAPL", date="20240103")
        monkeypatch.setattr(os, "mkdir", cleared_meanwhile)
        got = view.stock_history_trade("MSFT", date="20240104")
        monkeypatch.setattr(os, "mkdir", real_mkdir)
    assert made == [1], "the writer made no folder of its own"
    assert [r.getMessage() for r in caplog.records if r.name == "velqor.cache"] == []
    assert held_days(cache) == [20240104]
    assert_tree_holds(cache, "stock_history_trade", {"MSFT": got})


def test_a_file_removed_meanwhile_is_never_taken_for_the_one_kept_after_it(services, cache,
                                                                          monkeypatch, caplog):
    # A warm pull has read from the index which file holds its day; before it opens it, another
    # process's clear() removes it and a pull of another day keeps a new file, whose row the
    # index numbers as it numbered the one removed (the last row's number taken again). The
    # warm pull finds its file gone: it is no damage, and the new file stays held.
    script(services, "trades")
    done, whole = [], _cache.pull._Pull.try_read
    caplog.set_level(logging.WARNING, logger="velqor.cache")
    with connect() as c:
        view = c.market_data.cached(cache)
        want = view.stock_history_trade("AAPL", date="20240103")
        (first,), = index_rows(cache, "SELECT id FROM files")

        def cleared_and_kept_meanwhile(self, seg):
            if not done:
                done.append(cache.clear())
                done.append(view.stock_history_trade("AAPL", date="20240104"))
                done.append(index_rows(cache, "SELECT id FROM files"))
            return whole(self, seg)

        monkeypatch.setattr(_cache.pull._Pull, "try_read", cleared_and_kept_meanwhile)
        got = view.stock_history_trade("AAPL", date="20240103")
        monkeypatch.setattr(_cache.pull._Pull, "try_read", whole)
    assert done[0] == 1 and done[2] == [(first,)], "the new file's row was numbered anew"
    assert [r.getMessage() for r in caplog.records if r.name == "velqor.cache"] == []
    assert_same_list(got, want)
    assert 20240104 in held_days(cache)
    assert {str(p.relative_to(cache.path)) for p in data_files(cache)} == {
        n for (n,) in index_rows(cache, "SELECT name FROM files WHERE name IS NOT NULL")}


def test_a_child_forked_while_a_keys_lock_is_held_holds_none_of_it(services, cache,
                                                                   monkeypatch, caplog):
    # A process forks (as a pool of workers starts) while it holds a key's lock to keep a day:
    # the child, which lives on, is given none of that lock, and the parent's next keeping of
    # the key takes it at once, with no wait (made short here) and no warning.
    script(services, "trades")
    monkeypatch.setattr(_cache.files, "_LOCK_WAIT", 1.0)
    children, (lives_on, ended) = [], os.pipe()

    def fork_there(step):
        if step == "data_written" and not children:
            pid = os.fork()
            if pid == 0:
                os.close(ended)
                os.read(lives_on, 1)  # until the test ends
                os._exit(0)
            children.append(pid)

    caplog.set_level(logging.WARNING, logger="velqor.cache")
    try:
        with connect() as c:
            view = c.market_data.cached(cache)
            monkeypatch.setattr(_cache.files, "_test_hook", fork_there)
            view.stock_history_trade("AAPL", date="20240103")
            monkeypatch.setattr(_cache.files, "_test_hook", None)
            view.stock_history_trade("AAPL", date="20240104")
            alive = [os.waitpid(pid, os.WNOHANG) for pid in children]
    finally:
        os.close(ended)
        os.close(lives_on)
        for pid in children:
            os.waitpid(pid, 0)
    assert len(children) == 1 and alive == [(0, 0)], "no child lived on beside the keeping"
    assert [r.getMessage() for r in caplog.records if r.name == "velqor.cache"] == []
    assert held_days(cache) == [20240103, 20240104]


def test_clears_wait_for_keys_locks_is_one_shared_by_all_its_keys(services, cache, monkeypatch,
                                                                   caplog):
    # Two keys' locks held for good, each key cleared in a commit of its own (as a clear() of
    # many keys clears them 64 at a time): clear() waits once (its bound, made short here) and
    # says so once; the second key, whose lock is still held once that wait is over, is cleared
    # without a wait of its own.
    import contextlib
    import fcntl
    monkeypatch.setattr(_cache.files, "_LOCK_WAIT", 0.5)
    monkeypatch.setattr(_cache.files, "_TOLD_AFTER", 0.1)
    monkeypatch.setattr(_cache, "_CLEARED_AT_ONCE", 1)
    script(services, "trades")
    with connect() as c:
        view = c.market_data.cached(cache)
        for symbol in ("AAPL", "MSFT"):
            view.stock_history_trade(symbol, date="20240103")
    caplog.set_level(logging.WARNING, logger="velqor.cache")
    cleared = []
    with contextlib.ExitStack() as stack:
        for symbol in ("AAPL", "MSFT"):
            asked = velqor._hooks.cached_request("stock_history_trade", symbol, **dates()).key()
            key = _cache.keys._Key("stock_history_trade", _cache.keys._args_text(asked), symbol)
            held = stack.enter_context(open(pathlib.Path(cache.path, "_velqor", "locks",
                                                         key.lock_name), "a"))
            fcntl.flock(held, fcntl.LOCK_EX)
        clearing = threading.Thread(target=lambda: cleared.append(cache.clear()))
        clearing.start()
        clearing.join(60)  # the test's own bound, far past clear()'s
        waited_for_good = clearing.is_alive()
    clearing.join(60)
    assert not waited_for_good and cleared == [2]
    told = [r.getMessage() for r in caplog.records if r.name == "velqor.cache"]
    assert len(told) == 1 and "waits (0.5 s at most)" in told[0], told


# SQLite numbers a new row as the last one it removed: a removal that found a row by its number
# and takes its key's lock only then must not take the new row for the one it found. (the module
# whose key lock the removal takes, the table whose number it found, the removal and what it
# returns when it removes nothing)
NUMBER_TAKEN_AGAIN = {
    "clear() and a key": (lambda: _cache, "keys", lambda cache: cache.clear(symbol="AAPL")),
    "an eviction and a file": (lambda: _cache.keeping, "files",
                               lambda cache: cache._evict(room=1)),
}


@pytest.mark.parametrize("module, table, removal", NUMBER_TAKEN_AGAIN.values(),
                         ids=NUMBER_TAKEN_AGAIN.keys())
def test_a_removal_never_takes_a_row_numbered_as_the_one_it_found(services, cache, monkeypatch,
                                                                  caplog, module, table,
                                                                  removal):
    # The removal has found AAPL's row; before it takes the key's lock, another process's
    # clear() removes it and a pull of MSFT keeps a day under a new row, which the index numbers
    # as it numbered AAPL's. The removal removes nothing: MSFT's day stays held, in the tree.
    script(services, "trades")
    where = module()
    started, ran, whole = [], [], where._KeyLock
    with connect() as c:
        view = c.market_data.cached(cache)
        view.stock_history_trade("AAPL", date="20240103")
        (aapl,), = index_rows(cache, f"SELECT id FROM {table}")

        class Meanwhile(whole):
            def __enter__(self):
                if not started:
                    started.append(True)
                    ran.append(cache.clear(symbol="AAPL"))
                    ran.append(view.stock_history_trade("MSFT", date="20240104"))
                    ran.append(index_rows(cache, f"SELECT id FROM {table}"))
                return super().__enter__()

        monkeypatch.setattr(where, "_KeyLock", Meanwhile)
        caplog.set_level(logging.WARNING, logger="velqor.cache")
        removed = removal(cache)
        monkeypatch.setattr(where, "_KeyLock", whole)
        assert ran[0] == 1 and ran[2] == [(aapl,)], f"MSFT's {table} row was numbered anew"
        assert removed == 0
        assert held_days(cache) == [20240104]
        assert [r.getMessage() for r in caplog.records if r.name == "velqor.cache"] == []
        assert_tree_holds(cache, "stock_history_trade", {"MSFT": ran[1]})


# A cache of four days, its disk then filled to its last byte by another file: clear() makes the
# room it needs from the files it removes.
CLEAR_ON_A_FULL_DISK = FILL_THE_DISK + CHILD + r"""
root = sys.argv[1]
cache = velqor.Cache(root)
view = c.market_data.cached(cache)
for day in ("20240102", "20240103", "20240104", "20240105"):
    view.stock_history_trade("AAPL", date=day)
fill(root)
try:
    print("CLEARED", cache.clear(), flush=True)
except velqor.QuorvinError as e:
    print("FAILED", type(e).__name__, e, flush=True)
print("DAYS", cache.info()["days"], flush=True)
c.close()
"""


@mounts_a_tmpfs
def test_clear_on_a_full_disk_frees_its_room(services, tmp_path):
    script(services, "trades")
    disk = tmp_path / "disk"
    lines = on_a_tmpfs(services, "1m", disk, CLEAR_ON_A_FULL_DISK, [str(disk / "cache")])
    assert f"FULL {errno.ENOSPC}" in lines, lines
    assert "CLEARED 4" in lines and "DAYS 0" in lines, lines


@pytest.mark.parametrize("step", ["holding", "committed"])
def test_a_clear_while_a_writer_holds_its_file_leaves_the_tree_as_the_index(services, cache,
                                                                           monkeypatch, caplog,
                                                                           step):
    # clear() between a writer's written file (without its name, in the key's folder, which it
    # then shows empty) and that writer's hold: the folder clear() removes as empty is made again
    # under the key's lock before the file takes its name there, and the writer's days are kept.
    # clear() between the writer's commit and its file's name: the file clear() found no name of
    # is let go by the writer, and no reader of the tree sees a file the index does not hold.
    script(services, "trades")
    cleared = []

    def clear_there(at):
        if at == step and not cleared:
            cleared.append(cache.clear())

    with connect() as c:
        view = c.market_data.cached(cache)
        pull_of(view, "trades", "20240103", "20240103")
        monkeypatch.setattr(_cache.files, "_test_hook", clear_there)
        got = pull_of(view, "trades", "20240104", "20240105")
        monkeypatch.setattr(_cache.files, "_test_hook", None)
        assert cleared == [1 if step == "holding" else 3]
        assert [r for r in caplog.records if r.name == "velqor.cache"] == []
        assert held_days(cache) == ([20240104, 20240105] if step == "holding" else [])
        assert {str(p.relative_to(cache.path)) for p in data_files(cache)} == {
            n for (n,) in index_rows(cache, "SELECT name FROM files WHERE name IS NOT NULL")}
        since = reset_requests(services)
        assert_same_list(pull_of(view, "trades", "20240104", "20240105"), got)
        assert len(since()) == (0 if step == "holding" else 1)
    assert_tree_holds(cache, "stock_history_trade", {"AAPL": got})


# Where a removal of held files is: in a clear(), or in an eviction (the module whose name of the
# removal the test wraps, and the removal itself).
REMOVALS = {
    "clear": (lambda: _cache, lambda cache: cache.clear()),
    "eviction": (lambda: _cache.keeping, lambda cache: cache._evict(room=1 << 40)),
}


@pytest.mark.parametrize("removal", sorted(REMOVALS))
def test_a_read_of_a_file_a_removal_takes_meanwhile_is_no_damage(services, cache, monkeypatch,
                                                                 caplog, removal):
    # A warm pull on another thread reads the index (which still holds the day) once the removal
    # has taken the day's file out of the tree and before it forgets it: the read finds the file
    # gone while the index holds it, and the removal holds the key's lock through to its commit,
    # so the reader cannot take it for a lost file. It fetches the day again, with no warning.
    script(services, "trades")
    module, remove = REMOVALS[removal]
    with connect() as c:
        view = c.market_data.cached(cache)
        want = pull_of(view, "trades", "20240103", "20240103")
        whole_removal, whole_lost = module()._remove_files, _cache.pull._Pull.lost
        lost, got, ran = [], [], []

        def lost_then_told(self, seg, why):
            whole_lost(self, seg, why)
            lost.append(type(why).__name__)

        def removed_then_read(c_, files):
            out = whole_removal(c_, files)
            if not ran:
                ran.append(len(out))
                reader = threading.Thread(target=lambda: got.append(
                    pull_of(view, "trades", "20240103", "20240103")))
                reader.start()
                # The reader's look at the lost file done (its fetch and keeping then wait for
                # the key's lock, which this removal holds until its commit).
                assert wait_for(lambda: lost, timeout=30), "the reader never lost the file"
                ran.append(reader)
            return out

        monkeypatch.setattr(_cache.pull._Pull, "lost", lost_then_told)
        monkeypatch.setattr(module(), "_remove_files", removed_then_read)
        caplog.set_level(logging.WARNING, logger="velqor.cache")
        remove(cache)
        ran[1].join(60)
        assert not ran[1].is_alive()
    assert ran[0] == 1 and lost == ["_Gone"], "the reader did not find the file gone"
    assert_same_list(got[0], want)
    assert [r.getMessage() for r in caplog.records if r.name == "velqor.cache"] == []
    assert not pathlib.Path(cache.path, "_velqor", "damaged").exists()
    assert {str(p.relative_to(cache.path)) for p in data_files(cache)} == {
        n for (n,) in index_rows(cache, "SELECT name FROM files WHERE name IS NOT NULL")}


# A child that pulls a day of AAPL's trades the folder lacks, and so keeps it (waiting for the
# key's lock to commit it): the rows it got, and the warnings it said.
WAITER = CHILD + r"""
import hashlib
rows = c.market_data.cached(velqor.Cache(sys.argv[1])).stock_history_trade("AAPL", date="20240105")
print("ROWS", len(rows), hashlib.sha256(str(rows.to_arrow().to_pydict()).encode()).hexdigest(),
      flush=True)
c.close()
"""


def test_clear_while_another_process_waits_on_a_keys_lock(services, cache, monkeypatch, caplog):
    # A writer of the key holds its lock (the test, as a stopped writer would), and another
    # process's pull waits on it to keep its day while clear() runs: clear() waits for the lock
    # a bounded time only (made short here), says so once, clears the key without it, and
    # leaves the lock's file the two share; the waiter then keeps its day, held and in the
    # tree, with no warning of its own.
    import fcntl
    script(services, "trades")
    with connect() as c:
        pull_of(c.market_data.cached(cache), "trades", "20240103", "20240104")
        want = c.market_data.stock_history_trade("AAPL", date="20240105")
    asked = velqor._hooks.cached_request("stock_history_trade", "AAPL", **dates()).key()
    key = _cache.keys._Key("stock_history_trade", _cache.keys._args_text(asked), "AAPL")
    lock = pathlib.Path(cache.path, "_velqor", "locks", key.lock_name)
    monkeypatch.setattr(_cache.files, "_LOCK_WAIT", 0.5)  # clear()'s wait; the waiter's is 30 s
    monkeypatch.setattr(_cache.files, "_TOLD_AFTER", 0.1)  # and told after 0.1 s, not 1 s
    caplog.set_level(logging.WARNING, logger="velqor.cache")

    def waits_on_the_lock(pid):
        try:
            return any(os.readlink(f"/proc/{pid}/fd/{fd}") == os.path.realpath(lock)
                       for fd in os.listdir(f"/proc/{pid}/fd"))
        except OSError:
            return False

    with python_child(WAITER, services.env, args=[cache.path], stdout=subprocess.PIPE,
                      stderr=subprocess.PIPE) as waiter:
        with open(lock, "r+") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            assert wait_for(lambda: waits_on_the_lock(waiter.pid), timeout=60), \
                "the child never waited on the key's lock"
            cleared = []
            clearing = threading.Thread(target=lambda: cleared.append(cache.clear()))
            clearing.start()
            # The test's own bound, far past clear()'s (made 0.5 s): a clear() still waiting
            # then waits for good, and is let go (the lock given up) to fail the test.
            clearing.join(60)
            waited_for_good = clearing.is_alive()
            still_waiting = waiter.poll() is None
            same_lock = lock.exists() and lock.stat().st_ino == os.fstat(held.fileno()).st_ino
        clearing.join(60)
        out, err = waiter.communicate(timeout=60)
    assert not waited_for_good, "clear() waited for the key's lock past its bound"
    assert cleared == [2] and still_waiting and same_lock
    assert waiter.returncode == 0, err
    assert out.splitlines() == [f"ROWS {len(want)} {digest(want)}"], out
    # clear()'s wait told once, as it began; nothing else.
    assert [r.getMessage() for r in caplog.records if r.name == "velqor.cache"] == [
        f"velqor.Cache.clear of {cache.path} waits (0.5 s at most) for another process keeping "
        "days of stock_history_trade for AAPL"]
    assert held_days(cache) == [20240105]
    assert [str(p.relative_to(cache.path)) for p in data_files(cache)] == [
        n for (n,) in index_rows(cache, "SELECT name FROM files WHERE name IS NOT NULL")]
    assert not pathlib.Path(cache.path, "_velqor", "damaged").exists()


# The child with its cache on a small disk: SMALL's day kept (the one file an eviction can take),
# the disk then filled but for the bytes given, then BIG's day pulled; the days then held.
ROOM_OF_A_FAILED_WRITE = FILL_THE_DISK + RUN_DAYS + CHILD + r"""
import sqlite3
root = sys.argv[1]
view = c.market_data.cached(velqor.Cache(root))
view.stock_history_trade("SMALL", date="20240102")
fill(root)
filler = os.path.join(root, "filler")
os.truncate(filler, os.path.getsize(filler) - int(sys.argv[2]))
print("ROWS", len(view.stock_history_trade("BIG", date="20240103")), flush=True)
with sqlite3.connect(os.path.join(root, "_velqor", "index.sqlite")) as conn:
    print("HELD", *run_days(conn), flush=True)
c.close()
"""


@mounts_a_tmpfs
def test_a_failed_writes_room_is_given_back_before_the_eviction_for_it(services, tmp_path):
    # BIG's file fails for room when the disk has about two thirds of it left; the one file the
    # eviction can take (SMALL's) frees about half of it more: the file fits again only once the
    # failed write has given back the room it took (its descriptors closed before the eviction),
    # and is then kept with no warning.
    for symbol, day, rows in (("BIG", 20240103, 150_000), ("SMALL", 20240102, 80_000)):
        services.script("GetStockHistoryTrade", [{"table": noisy_table([day], rows),
                                                  "window": True, "chunk_rows": 20_000}],
                        match=symbol)
    probe = velqor.Cache(tmp_path / "probe")
    with connect() as c:
        view = c.market_data.cached(probe)
        view.stock_history_trade("SMALL", date="20240102")
        small = probe.info()["bytes"]
        view.stock_history_trade("BIG", date="20240103")
        big = probe.info()["bytes"] - small
    # Room left: short of BIG's file, but enough once SMALL's is evicted; SMALL's room alone
    # (with the log's, cut by the eviction) is well short of it.
    assert 0.4 * big < small < 0.6 * big and big > 1_000_000, (small, big)
    room = big - small + big // 5
    disk = tmp_path / "disk"
    lines = on_a_tmpfs(services, 4 * big, disk, ROOM_OF_A_FAILED_WRITE,
                       [str(disk / "cache"), str(room)])
    assert f"FULL {errno.ENOSPC}" in lines and "ROWS 150000" in lines, lines
    assert [line for line in lines if line.startswith("velqor.cache")] == [], lines
    # SMALL's day evicted (so BIG's first write did fail for room), BIG's kept.
    assert "HELD 20240103" in lines, lines


# A fresh process's warm list of BIG's trades, read whole from its held files (the first pull,
# in an earlier child, kept them): the hint the list's hook was given and the rows it holds,
# then its peak resident size (KiB) above the start while it is made (no row made yet) and while
# its rows are made at the first row access. HINT: the hook given the hint times this.
HINT_PEAK = r"""
import sys
import velqor
from velqor import _cache
ROOT, TIMES = sys.argv[1], int(sys.argv[2])

def status_kib(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

def peak_of(run):
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("VmRSS")
    out = run()
    return out, status_kib("VmHWM") - before

cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
c.market_data.stock_history_trade("SMALL", date="20240102")
view = c.market_data.cached(velqor.Cache(ROOT))
hook, hints = velqor._hooks.rows_from_arrow, []
def hinted(endpoint, data, rows):
    hints.append(rows)
    return hook(endpoint, data, rows * TIMES)
velqor._hooks.rows_from_arrow = hinted
builder = view.stock_history_trade_builder("BIG").start_date("20240102").end_date("20240109")
trades, listed = peak_of(builder.list)
_, made = peak_of(lambda: trades[0])
print("HINTS", *hints)
print("ROWS", len(trades), listed, made)
c.close()
"""


@measures_memory
def test_a_warm_lists_room_hint_is_the_held_rows_and_takes_no_room_ahead(services, cache):
    # The count of rows the index holds is the hint given to the list made from the held files'
    # Arrow data: a hint, which takes no room ahead of the rows; the list holds the Arrow data
    # (about half the rows' size) until its first row access makes the rows. Measured in fresh
    # processes, whose peak no earlier work masks; a hint 64 times too large makes no difference.
    days = [str(d) for d in DAYS]
    services.script("GetStockHistoryTrade", [{"bench_rows": "trade", "days": days,
                                              "rows_per_day": 120_000, "chunk_rows": 20_000}],
                    match="BIG")
    services.script("GetStockHistoryTrade", [{"bench_rows": "trade", "days": days,
                                              "rows_per_day": 10, "chunk_rows": 10}],
                    match="SMALL")
    with connect() as c:
        c.market_data.cached(cache).stock_history_trade("BIG", start_date=FIRST, end_date=LAST)
    (held,) = index_rows(cache, "SELECT SUM(rows) FROM files")[0]
    assert held == 720_000
    for times in (1, 64):
        lines = run_child(HINT_PEAK, [cache.path, str(times)], services.env, timeout=120)
        # The list was made from the held files read whole (the hook ran, once), hinted with the
        # index's count.
        assert lines[0] == f"HINTS {held}", lines
        rows, listed, made = map(int, lines[1].split()[1:])
        print("peak KiB of the list, of its rows", times, listed, made)
        assert rows == held
        # No room taken ahead for the hinted rows, and none made before the first row access.
        assert listed < 1.5 * made, (times, listed, made)
