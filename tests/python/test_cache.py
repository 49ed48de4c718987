"""velqor.Cache against the fakes, as a program that pulls the same days again and again uses it:
a second pull sends no request and gives what the service gave in every entry point and
conversion; a range that overlaps asks only for its missing days; today is never kept; a damaged
file, a full or read-only disk, a stop at any step of a write and four processes at once never
give a wrong row or a failed pull; the folder keeps within max_bytes; and pyarrow, polars and
DuckDB read the folder as the dataset it is."""

import asyncio
import datetime
import hashlib
import json
import logging
import os
import pathlib
import subprocess

import duckdb
import polars as pl
import pyarrow as pa
import pyarrow.dataset as ds
import pyarrow.parquet as pq
import pytest

import velqor
from conftest import python_child, start_python, wait_for
from native_support import with_file_shim
from stream_support import table
from test_chunk_streams import connect
from test_tick_arrow import assert_same_list
from testing.dravoq_fake import request_window

# Tuesday 2 January to Tuesday 9 January 2024: the weekend of the 6th and 7th has no rows.
DAYS = [20240102, 20240103, 20240104, 20240105, 20240108, 20240109]
FIRST, LAST = "20240102", "20240109"
# The calls of a chain (the fake answers a request of one right with every right it has).
CONTRACTS = [(20240119, 450_000, "C"), (20240119, 460_000, "C"), (20240216, 450_000, "C")]


def method_of(endpoint):
    return "Get" + "".join(w.capitalize() for w in endpoint.split("_"))


def days_table(endpoint, days=DAYS, per_day=3, contracts=None, root=None):
    """The fake's rows of `endpoint` on each day: `per_day` rows a day (of each contract), some
    with an unset code, each row its own values; a `root` column when given."""
    base = table(endpoint, 1)
    headers = list(base["headers"])
    template = base["rows"][0]
    at = {h: i for i, h in enumerate(headers)}
    rows = []
    for d in days:
        for contract in contracts or [None]:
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


def script(services, pull):
    endpoint, _, make = PULLS[pull]
    services.script(method_of(endpoint), [{"table": make(), "window": True, "chunk_rows": 4}])
    return endpoint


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


def requested_days(services, endpoint):
    """The days each request of the endpoint asked for, as the fake reads its window."""
    out = []
    for r in services.requests(method_of(endpoint)):
        lo, hi = request_window(method_of(endpoint), bytes.fromhex(r["body"]))["date"]
        out.append((lo, hi))
    return out


def days_in(windows):
    held = set()
    for lo, hi in windows:
        d = datetime.date(lo // 10000, lo // 100 % 100, lo % 100)
        end = datetime.date(hi // 10000, hi // 100 % 100, hi % 100)
        while d <= end:
            held.add(int(d.strftime("%Y%m%d")))
            d += datetime.timedelta(days=1)
    return held


def reset_requests(services):
    """Forgets the requests the fake saw, keeping its scripts."""
    n = len(services.requests())
    return lambda method=None: services.requests(method)[n:] if method is None else [
        r for r in services.requests()[n:] if r["method"] == method]


def rows_of_chunks(chunks):
    return [r for c in chunks for r in c]


def fields(rows):
    return [{k: getattr(r, k) for k in dir(r) if not k.startswith("_")} for r in rows]


def run_form(md, pull, form, tmp_path):
    """The pull through one entry point: what it gives as a typed list (a stream's chunks, a
    Parquet file read back, as the caller sees them)."""
    endpoint, params, _ = PULLS[pull]

    async def awaited(make):
        return await make()

    if form == "method":
        return pull_of(md, pull)
    if form == "method_async":
        return asyncio.run(awaited(lambda: getattr(md, endpoint + "_async")(**params, **dates())))
    b = builder_of(md, pull)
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
    return pq.read_table(path)


FORMS = ["method", "method_async", "list", "list_async", "stream", "stream_async", "to_parquet",
         "to_parquet_async"]


def assert_gives(got, want, form):
    """What a form gave is what the service's own pull gave, as that form gives it."""
    if form.startswith("stream"):
        # Day by day: a chunk holds rows of one day, the days come in order, and each day's rows
        # are those of the service's pull, in its order.
        days = [{r.date for r in c} for c in got]
        assert all(len(d) == 1 for d in days)
        flat = [d.pop() for d in days]
        assert flat == sorted(flat)
        rows = rows_of_chunks(got)
        for day in sorted(set(flat)):
            assert fields([r for r in rows if r.date == day]) == fields(
                [r for r in want if r.date == day])
        assert len(rows) == len(want)
    elif form.startswith("to_parquet"):
        assert got.schema.equals(want.to_arrow().schema) and got.equals(want.to_arrow())
    else:
        assert_same_list(got, want)


@pytest.fixture
def cache(tmp_path):
    return velqor.Cache(tmp_path / "cache")


@pytest.mark.parametrize("pull", sorted(PULLS))
def test_a_second_pull_sends_no_request_and_gives_what_the_service_gave(services, cache,
                                                                       tmp_path, pull):
    endpoint = script(services, pull)
    with connect(pool=4, bulk_fetch="auto") as c:
        want = pull_of(c.market_data, pull)
        view = c.market_data.cached(cache)
        assert type(view) is type(c.market_data)
        since = reset_requests(services)
        assert_gives(run_form(view, pull, "method", tmp_path), want, "method")
        assert since(), "the first pull through the cache asked nothing"
        since = reset_requests(services)
        for form in FORMS:
            assert_gives(run_form(view, pull, form, tmp_path), want, form)
        assert since() == [], [r["method"] for r in since()]
    # Every day of the range is held, those without rows too; and this process read them all.
    info = cache.info()
    assert info["days"] == 8 and info["misses"] == 8
    assert info["hits"] == 8 * len(FORMS) and info["bytes"] > 0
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


def test_an_overlapping_range_asks_only_for_its_missing_days(services, cache):
    endpoint = script(services, "trades")
    with connect() as c:
        view = c.market_data.cached(cache)
        pull_of(view, "trades", "20240103", "20240104")
        assert requested_days(services, endpoint) == [(20240103, 20240104)]
        since = reset_requests(services)
        got = pull_of(view, "trades")
        asked = [request_window(r["method"], bytes.fromhex(r["body"]))["date"]
                 for r in since(method_of(endpoint))]
        # One request for each stretch of missing days, none of them held.
        assert asked == [(20240102, 20240102), (20240105, 20240109)]
        assert_same_list(got, pull_of(c.market_data, "trades"))
        # A day asked by `date=` is the same day of the same entry.
        since = reset_requests(services)
        one = view.stock_history_trade("AAPL", date="20240104")
        assert since() == [] and [r.date for r in one] == [20240104] * 3


def test_other_arguments_are_other_entries(services, cache):
    script(services, "quotes")
    with connect() as c:
        view = c.market_data.cached(cache)
        view.stock_history_quote("AAPL", **dates(), venue="utp_cta")
        since = reset_requests(services)
        view.stock_history_quote("AAPL", **dates(), venue="nqb")
        view.stock_history_quote("AAPL", **dates(), venue="utp_cta", start_time="09:31")
        assert len(since()) == 2
        # The same arguments written otherwise are the same request, and the same entry.
        since = reset_requests(services)
        view.stock_history_quote("AAPL", start_date="2024-01-02", end_date="2024-01-09",
                                 venue=velqor.Venue.UTP_CTA)
        assert since() == []


@pytest.mark.parametrize("bulk", ["off", "auto"])
def test_an_option_chain_comes_back_in_the_order_its_pull_has(services, cache, bulk):
    # One stream gives the service's order, day by day; a pull cut into bands gives contract
    # order: the days joined from the cache come in the order the client's own pull has.
    script(services, "option chain")
    with connect(pool=4, bulk_fetch=bulk) as c:
        view = c.market_data.cached(cache)
        pull_of(view, "option chain", "20240103", "20240104")
        got = pull_of(view, "option chain")
        want = pull_of(c.market_data, "option chain")
        assert_same_list(got, want)
        order = [(r.expiration, r.strike, r.right) for r in got]
        assert (order == sorted(order, key=lambda k: (k[0], k[1], k[2] != "C"))) == (bulk == "auto")
        assert got.to_arrow().column("symbol").to_pylist() == ["SPY"] * len(got)


def eastern_today():
    """The day it is in US-Eastern time now, by the library's clock of that time zone."""
    now = datetime.datetime.now(datetime.timezone.utc)
    day = now.date() - datetime.timedelta(days=1)
    while True:
        following = day + datetime.timedelta(days=1)
        if velqor.util.timestamp_ms(int(following.strftime("%Y%m%d")), 0) > now.timestamp() * 1000:
            return day
        day = following


def test_today_and_later_days_are_never_kept(services, cache):
    for _ in range(3):  # once more if midnight in New York came in the middle
        today = eastern_today()
        span = [today + datetime.timedelta(days=k) for k in (-1, 0, 1)]
        ints = [int(d.strftime("%Y%m%d")) for d in span]
        services.dravoq.json_command({"cmd": "reset"})
        services.script("GetStockHistoryTrade", [{"table": days_table(
            "stock_history_trade", ints), "window": True}])
        with connect() as c:
            view = c.market_data.cached(cache)
            first = view.stock_history_trade("AAPL", start_date=str(ints[0]),
                                             end_date=str(ints[2]))
            since = reset_requests(services)
            again = view.stock_history_trade("AAPL", start_date=str(ints[0]),
                                             end_date=str(ints[2]))
        if eastern_today() != today:
            continue
        assert_same_list(again, first)
        asked = [request_window(r["method"], bytes.fromhex(r["body"]))["date"] for r in since()]
        assert asked == [(ints[1], ints[2])]
        held = sorted(p.parent.name for p in pathlib.Path(cache.path).rglob("_entry.json"))
        assert held == [f"day={span[0].isoformat()}"]
        return
    pytest.fail("midnight in New York came during every try")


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


def half_then(step):
    """The fake's answer to a pull of the range: the first days' rows, then `step`."""
    whole = days_table("stock_history_trade")
    first = dict(whole, rows=[r for r in whole["rows"]
                              if r[whole["headers"].index("date")] in DAYS[:2]])
    return [{"table": first, "window": True}, step]


@pytest.mark.parametrize("cut", ["an error", "Ctrl-C", "a cancelled awaitable"])
def test_a_cut_pull_keeps_nothing_of_its_answer(services, cache, cut):
    if cut == "an error":
        services.script("GetStockHistoryTrade", half_then({"status": 13, "message": "broke"}))
    else:
        services.script("GetStockHistoryTrade", half_then({"hold": "cut"}))
    with connect() as c:
        view = c.market_data.cached(cache)
        if cut == "an error":
            with pytest.raises(velqor.QuorvinError, match="broke"):
                pull_of(view, "trades")
        elif cut == "Ctrl-C":
            def progress(p):
                if p.rows:  # the first days' rows are in: Ctrl-C, as a signal's handler raises it
                    raise KeyboardInterrupt
            with pytest.raises(KeyboardInterrupt):
                pull_of(view, "trades", progress=progress)
        else:
            async def main():
                task = asyncio.ensure_future(view.stock_history_trade_async("AAPL", **dates()))
                assert await asyncio.to_thread(wait_for, lambda: services.requests(), 10)
                await asyncio.sleep(0.2)
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
            asyncio.run(main())
            assert wait_for(lambda: services.cancelled() == 1)
        services.let_go("cut")
    assert cache.info()["days"] == 0
    assert [p for p in pathlib.Path(cache.path).rglob("*") if p.is_file()] == []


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


# --- the store -----------------------------------------------------------------------------------

def day_folder(cache, endpoint, day):
    found = [p for p in pathlib.Path(cache.path).glob(f"endpoint={endpoint}/*/*/day={day}")]
    assert len(found) == 1, found
    return found[0]


def test_the_folder_is_a_dataset_pyarrow_polars_and_duckdb_read(services, cache):
    script(services, "option chain")
    with connect() as c:
        got = pull_of(c.market_data.cached(cache), "option chain")
    root = cache.path
    want = got.to_arrow()
    key = ["date", "expiration", "strike", "right", "ms_of_day"]

    def same_rows(t):
        order = [(k, "ascending") for k in key]
        return (t.select(want.column_names).sort_by(order).to_pylist() ==
                want.sort_by(order).to_pylist())

    by_pyarrow = ds.dataset(root, format="parquet", partitioning="hive").to_table()
    assert same_rows(by_pyarrow)
    assert set(by_pyarrow.column("endpoint").to_pylist()) == {"option_history_greeks_all"}
    assert set(by_pyarrow.column("day").to_pylist()) == {
        "2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08", "2024-01-09"}
    args = set(by_pyarrow.column("args").to_pylist())
    assert len(args) == 1 and "expiration=*" in args.pop()
    by_polars = pl.scan_parquet(f"{root}/**/*.parquet", hive_partitioning=True).collect()
    assert same_rows(by_polars.to_arrow())
    assert set(by_polars["symbol"].to_list()) == {"SPY"}
    rel = duckdb.sql(f"select * from read_parquet('{root}/**/*.parquet', hive_partitioning=true)")
    assert same_rows((getattr(rel, "to_arrow_table", None) or rel.fetch_arrow_table)())
    assert duckdb.sql(f"select count(distinct day) from read_parquet('{root}/**/*.parquet', "
                      "hive_partitioning=true)").fetchall() == [(6,)]


@pytest.mark.parametrize("symbol", ["A/B", "..", "X=Y", "50%", "a" * 300])
def test_a_symbol_stays_inside_its_one_folder(services, cache, symbol):
    services.script("GetStockHistoryTrade", [{"table": days_table("stock_history_trade"),
                                               "window": True}])
    with connect() as c:
        view = c.market_data.cached(cache)
        got = view.stock_history_trade(symbol, **dates())
        since = reset_requests(services)
        assert_same_list(view.stock_history_trade(symbol, **dates()), got)
        assert since() == []
    root = pathlib.Path(cache.path)
    files = [p.relative_to(root) for p in root.rglob("*") if p.is_file()]
    assert files and all(len(p.parts) == 5 for p in files)
    assert all([part.split("=", 1)[0] for part in p.parts[:4]] ==
               ["endpoint", "args", "symbol", "day"] for p in files)
    assert all(len(part.encode()) <= 255 for p in files for part in p.parts)
    read = ds.dataset(root, format="parquet", partitioning="hive").to_table()
    if len(symbol) < 100:
        assert set(read.column("symbol").to_pylist()) == {symbol}
    assert cache.clear(symbol=symbol) == 8 and list(root.iterdir()) == []


def test_info_and_clear(services, cache):
    script(services, "trades")
    script(services, "quotes")
    with connect() as c:
        view = c.market_data.cached(cache)
        pull_of(view, "trades")
        pull_of(view, "quotes")
        view.stock_history_trade("MSFT", **dates())
    info = cache.info()
    assert info["days"] == 24
    on_disk = sum(p.stat().st_size for p in pathlib.Path(cache.path).rglob("*") if p.is_file())
    assert info["bytes"] == on_disk
    assert cache.clear(endpoint="stock_history_trade", symbol="MSFT") == 8
    assert cache.clear(endpoint="stock_history_quote") == 8
    assert cache.info()["days"] == 8
    with pytest.raises(velqor.InvalidParameterError, match="not an endpoint the cache keeps"):
        cache.clear(endpoint="stock_snapshot_trade")
    assert cache.clear() == 8 and cache.info()["days"] == 0
    # Another Cache of the same folder counts this process's reads of it too.
    assert velqor.Cache(cache.path).info()["misses"] == info["misses"]


def test_the_folder_keeps_within_max_bytes_the_least_recently_read_days_first(services,
                                                                           tmp_path):
    script(services, "trades")
    probe = velqor.Cache(tmp_path / "probe")
    with connect() as c:
        c.market_data.cached(probe).stock_history_trade("AAPL", date="20240102")
    one_day = probe.info()["bytes"]
    cache = velqor.Cache(tmp_path / "cache", max_bytes=3 * one_day + one_day // 2)
    with connect() as c:
        view = c.market_data.cached(cache)
        for i, day in enumerate([20240102, 20240103, 20240104]):
            view.stock_history_trade("AAPL", date=str(day))
        # The oldest read again: the next day pushes out the one read least recently.
        os.utime(day_folder(cache, "stock_history_trade", "2024-01-03") / "_entry.json",
                 (1, 1))
        view.stock_history_trade("AAPL", date="20240102")
        view.stock_history_trade("AAPL", date="20240105")
        held = sorted(p.parent.name for p in pathlib.Path(cache.path).rglob("_entry.json"))
        assert held == ["day=2024-01-02", "day=2024-01-04", "day=2024-01-05"]
        for day in DAYS:
            view.stock_history_trade("AAPL", date=str(day))
            assert cache.info()["bytes"] <= cache.max_bytes
    nothing = velqor.Cache(tmp_path / "none", max_bytes=0)
    with connect() as c:
        assert len(c.market_data.cached(nothing).stock_history_trade("AAPL", **dates())) == 18
    assert nothing.info() == {"bytes": 0, "days": 0, "hits": 0, "misses": 8}


# --- what goes wrong ------------------------------------------------------------------------------

def damage_truncated(folder):
    data = folder / "part-0.parquet"
    data.write_bytes(data.read_bytes()[: data.stat().st_size // 2])


def changed_byte(where):
    def damage(folder):
        data = folder / "part-0.parquet"
        raw = bytearray(data.read_bytes())
        raw[where(len(raw))] ^= 0x04
        data.write_bytes(bytes(raw))
    return damage


def damage_count(folder):
    (folder / "_entry.json").write_text(json.dumps({"format": 1, "rows": 4}))


def damage_entry(folder):
    (folder / "_entry.json").write_bytes(b"\x00\x01not json")


def remove_data(folder):
    (folder / "part-0.parquet").unlink()


DAMAGE = {"a truncated file": damage_truncated,
          # In a page's data, in the first page's header, and in the footer's schema (where a
          # column's name is: read without the file's CRC, it would be another column).
          "a changed byte of data": changed_byte(lambda n: n // 3),
          "a changed byte of a page header": changed_byte(lambda n: 6),
          "a changed byte of the footer": changed_byte(lambda n: n - 200),
          "a wrong row count": damage_count, "an unreadable entry": damage_entry,
          "a file removed meanwhile": remove_data}


@pytest.mark.parametrize("how", sorted(DAMAGE))
@pytest.mark.parametrize("form", ["method", "stream"])
def test_a_damaged_day_is_set_aside_and_fetched_again(services, cache, caplog, tmp_path, how,
                                                      form):
    script(services, "trades")
    with connect() as c:
        view = c.market_data.cached(cache)
        want = pull_of(view, "trades")
        folder = day_folder(cache, "stock_history_trade", "2024-01-04")
        DAMAGE[how](folder)
        caplog.set_level(logging.WARNING, logger="velqor.cache")
        since = reset_requests(services)
        assert_gives(run_form(view, "trades", form, tmp_path), want, form)
        asked = [request_window(r["method"], bytes.fromhex(r["body"]))["date"] for r in since()]
        assert asked == [(20240104, 20240104)]
        warned = [r.getMessage() for r in caplog.records if r.name == "velqor.cache"]
        assert len(warned) == 1 and "2024-01-04" in warned[0] and "damaged" in warned[0]
        if how == "a truncated file" or how.startswith("a changed byte"):
            assert (folder / "_damaged.parquet").exists()
        # Kept again as the service sent it.
        since = reset_requests(services)
        assert_same_list(pull_of(view, "trades"), want)
        assert since() == []


@pytest.mark.parametrize("version", ["older", "later"])
def test_a_day_of_another_stored_format_is_fetched_again_and_written_over(services, cache,
                                                                         caplog, version):
    from velqor import _cache
    script(services, "trades")
    with connect() as c:
        view = c.market_data.cached(cache)
        want = pull_of(view, "trades")
        entries = sorted(pathlib.Path(cache.path).rglob("_entry.json"))
        assert len(entries) == 8
        assert {json.loads(e.read_text())["format"] for e in entries} == {_cache.FORMAT}
        # The same day, its file and its entry whole, but of another version of the format.
        entry = day_folder(cache, "stock_history_trade", "2024-01-04") / "_entry.json"
        held = json.loads(entry.read_text())
        entry.write_text(json.dumps(dict(held, format=_cache.FORMAT + (1 if version == "later"
                                                                       else -1))))
        caplog.set_level(logging.WARNING, logger="velqor.cache")
        since = reset_requests(services)
        assert_same_list(pull_of(view, "trades"), want)
        asked = [request_window(r["method"], bytes.fromhex(r["body"]))["date"] for r in since()]
        assert asked == [(20240104, 20240104)]
        # Not a damaged day: no warning, and the day is kept again in this version's format.
        assert [r for r in caplog.records if r.name == "velqor.cache"] == []
        assert json.loads(entry.read_text()) == held
        since = reset_requests(services)
        assert_same_list(pull_of(view, "trades"), want)
        assert since() == []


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


def digest(rows):
    return hashlib.sha256(str(rows.to_arrow().to_pydict()).encode()).hexdigest()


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
    assert len(warned) == 1 and "could not keep 5 days" in warned[0], child
    refused = [int(line.split()[1]) for line in child if line.startswith("REFUSED_CALLS")]
    assert refused[0] > 0, "the shim refused nothing"
    # The held days came from the folder; the rest from the service, twice, as nothing was kept.
    asked = [request_window(q["method"], bytes.fromhex(q["body"]))["date"] for q in since()]
    assert asked == [(20240105, 20240109)], asked
    assert cache.info()["days"] == 3
    if disk == "read-only":
        child = run_child(FAILING_WRITES, [cache.path, "make", *settings],
                          with_file_shim(services.env))
        assert any("cannot be made" in line or "cannot be written" in line
                   for line in child if line.startswith("REFUSED ")), child


# The child's warm pulls of the days the test keeps, each day's read watched: which thread read
# it (the calling one, one of the library's, any other), and whether it asked for anything.
SHARED_OUT = r"""
import hashlib, sys, threading, time, velqor
from velqor import _cache
from native_support import native_module
hooks = native_module("velqor_test_hooks")
ROOT, FIRST, LAST, FAULT = sys.argv[1:5]
caller = threading.get_ident()
seen = []
read = _cache._Store.read
def watched(self, day, *args, **kwargs):
    seen.append("calling" if threading.get_ident() == caller
                else "library" if hooks.on_library_thread() else "other")
    if len(seen) == 1:
        # The first day waits for a second to begin (at most 3 s), so that every thread that
        # could start takes part before the calling thread is through.
        deadline = time.monotonic() + 3
        while len(seen) == 1 and time.monotonic() < deadline:
            time.sleep(0.01)
    return read(self, day, *args, **kwargs)
_cache._Store.read = watched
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


@pytest.mark.parametrize("fault", ["fault", "no fault"])
def test_the_days_are_read_on_the_library_threads_or_where_none_starts_on_the_calling_one(
        services, cache, fault):
    # The days of a pull are read (and written) a few at once by the calling thread and the
    # library's own threads, never by threads the library starts of the interpreter's kind, which
    # an exit would wait for; where no thread can be had, the calling thread does them all, and
    # the pull neither fails nor loses a day.
    script(services, "trades")
    with connect() as c:
        want = pull_of(c.market_data, "trades")
        pull_of(c.market_data.cached(cache), "trades")
    digest = hashlib.sha256(str(want.to_arrow().to_pydict()).encode()).hexdigest()
    since = reset_requests(services)
    pulls = [line.split() for line in run_child(SHARED_OUT, [cache.path, FIRST, LAST, fault],
                                                 services.env)
             if line.startswith("PULL ")]
    assert since() == [] and len(pulls) == 2
    for i, (_, threads, days, got) in enumerate(pulls):
        assert got == digest and int(days) == 8
        if fault == "fault" and i == 0:
            assert threads == "calling"
        else:
            assert threads == "calling,library"
    assert cache.info()["days"] == 8


# The child's warm pull, one day's read held on a helper until the main thread was interrupted.
CTRL_C_IN_THE_WAIT = r"""
import os, signal, sys, threading, velqor
from velqor import _cache
ROOT, FIRST, LAST = sys.argv[1:4]
caller = threading.get_ident()
held, release, others = threading.Event(), threading.Event(), []
read = _cache._Store.read
def watched(self, day, *args, **kwargs):
    if threading.get_ident() != caller and not held.is_set():
        held.set()
        release.wait(30)
    elif threading.get_ident() == caller:
        held.wait(10)  # a helper holds a day first
    got = read(self, day, *args, **kwargs)
    others.append(day)
    return got
_cache._Store.read = watched
def interrupt():
    # Once every day but the held one is read, the calling thread has only the wait left.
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


def test_ctrl_c_ends_the_wait_for_the_days_other_threads_read(services, cache):
    script(services, "trades")
    with connect() as c:
        pull_of(c.market_data.cached(cache), "trades")
    out = run_child(CTRL_C_IN_THE_WAIT, [cache.path, FIRST, LAST], services.env)
    assert out == ["INTERRUPTED while held"], out


# The child pulls on a daemon thread, and a write of one of the other threads stops for good
# inside its Python code; then the main thread ends the program.
EXIT_IN_A_WRITE = r"""
import sys, threading, time, velqor
from velqor import _cache
ROOT, FIRST, LAST = sys.argv[1:4]
held = threading.Event()
callers = set()
def hook(step):
    if step != "data_written":
        return
    if threading.get_ident() in callers:
        held.wait(10)  # a write of another thread comes first
    elif not held.is_set():
        held.set()
        threading.Event().wait()  # for good
_cache._test_hook = hook
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
view = c.market_data.cached(velqor.Cache(ROOT))
def pull():
    callers.add(threading.get_ident())
    view.stock_history_trade("AAPL", start_date=FIRST, end_date=LAST)
threading.Thread(target=pull, daemon=True).start()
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


def test_a_day_whose_lock_another_holds_for_good_is_not_waited_for_for_good(services, cache,
                                                                            caplog, monkeypatch):
    import fcntl
    from velqor import _cache
    script(services, "trades")
    monkeypatch.setattr(_cache, "_LOCK_WAIT", 0.2)  # the bound, 30 s, made short
    with connect() as c:
        view = c.market_data.cached(cache)
        pull_of(view, "trades", "20240103", "20240103")
        day = day_folder(cache, "stock_history_trade", "2024-01-03")
        cache.clear()
        day.mkdir(parents=True)
        fd = os.open(day, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)  # as a stopped writer holds it
            caplog.set_level(logging.WARNING, logger="velqor.cache")
            got = pull_of(view, "trades", "20240103", "20240104")
        finally:
            os.close(fd)
    assert [r.date for r in got] == [20240103] * 3 + [20240104] * 3
    warned = [r.getMessage() for r in caplog.records if r.name == "velqor.cache"]
    assert len(warned) == 1 and "could not keep 1 day in" in warned[0]
    assert "held the day's lock for 0.2 s" in warned[0]
    held = sorted(p.parent.name for p in pathlib.Path(cache.path).rglob("_entry.json"))
    assert held == ["day=2024-01-04"]


def run_child(code, args, env, timeout=60):
    proc = start_python(code, env=env, args=args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = proc.communicate(timeout=timeout)
    assert proc.returncode == 0, err
    return out.splitlines()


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
    with pytest.raises(TypeError, match="path must be a str"):
        velqor.Cache(5)
    made = velqor.Cache(tmp_path / "a" / "b")
    assert made.path == str(tmp_path / "a" / "b") and os.listdir(made.path) == []
    assert repr(made) == f"velqor.Cache({made.path!r})"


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


# A stop at a step of a day's write: the child pulls, and is killed there.
KILLED = r"""
import os, signal, sys, threading, velqor
from velqor import _cache
from native_support import native_module
STEP, ROOT = sys.argv[1], sys.argv[2]
hooks = native_module("velqor_test_hooks")
def stop(step):
    if step == STEP:
        os.kill(os.getpid(), signal.SIGKILL)
_cache._test_hook = stop
if STEP == "mid-data":
    hooks.hold("table_row_group")
    def kill_when_held():
        if hooks.wait_held("table_row_group", 20):
            os.kill(os.getpid(), signal.SIGKILL)
    threading.Thread(target=kill_when_held, daemon=True).start()
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
c.market_data.cached(velqor.Cache(ROOT)).stock_history_trade("AAPL", date="20240104")
print("NOT STOPPED")
"""


@pytest.mark.parametrize("unnamed", ["unnamed files", "no unnamed files"])
@pytest.mark.parametrize("step", ["mid-data", "data_written", "entry_written", "published"])
def test_a_stop_at_any_step_of_a_write_leaves_no_wrong_day(services, cache, step, unnamed):
    script(services, "trades")
    env = services.env if unnamed == "unnamed files" else with_file_shim(
        services.env, VELQOR_TEST_NO_UNNAMED_FILES="1")
    with python_child(KILLED, env=env, args=[step, cache.path],
                      stdout=subprocess.PIPE,
                      stderr=subprocess.PIPE) as proc:
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == -9, (out, err)
    folder = day_folder(cache, "stock_history_trade", "2024-01-04")
    names = sorted(os.listdir(folder))
    # What another reader sees is a whole day or none; nothing of a write but hidden temporaries.
    assert all(n in ("part-0.parquet", "_entry.json") or n.startswith(".") for n in names), names
    if "part-0.parquet" in names:
        assert pq.read_table(folder / "part-0.parquet").num_rows == 3
    assert ("_entry.json" in names) == (step == "published")
    # And the next pull gives the day as the service has it, fetching it where it is not held.
    with connect() as c:
        since = reset_requests(services)
        got = c.market_data.cached(cache).stock_history_trade("AAPL", date="20240104")
        assert_same_list(got, c.market_data.stock_history_trade("AAPL", date="20240104"))
        assert len(since()) == (1 if step == "published" else 2)
    assert sorted(os.listdir(folder)) == ["_entry.json", "part-0.parquet"]


FOUR_AT_ONCE = r"""
import hashlib, sys, velqor
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
rows = c.market_data.cached(velqor.Cache(sys.argv[1])).stock_history_trade(
    "AAPL", start_date="20240102", end_date="20240109")
print("ROWS", len(rows), hashlib.sha256(str(rows.to_arrow().to_pydict()).encode()).hexdigest())
c.close()
"""


def test_four_processes_pulling_the_same_days_into_one_folder(services, cache):
    # Each process's request is held by the fake until all four have sent theirs, so that all
    # four write the same days at once.
    services.script("GetStockHistoryTrade", [{"hold": "all four"},
                                             {"table": days_table("stock_history_trade"),
                                              "window": True}])
    procs = [start_python(FOUR_AT_ONCE, env=services.env, args=[cache.path],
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
        for p, (out, err) in zip(procs, outs):
            assert p.returncode == 0, err
            assert out.split() == ["ROWS", str(len(want)), digest(want)]
        since = reset_requests(services)
        assert_same_list(pull_of(c.market_data.cached(cache), "trades"), want)
        assert since() == []
    names = {n for p in pathlib.Path(cache.path).rglob("*") if p.is_file() for n in [p.name]}
    assert names == {"_entry.json", "part-0.parquet"}
