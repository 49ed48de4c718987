"""`to_parquet` of the typed lists, and `to_parquet` / `to_parquet_async` of the row-history
builders, against the fakes: the file read back by pyarrow, polars and DuckDB holds what
`list().to_arrow()` holds, in its order, bands interleaved included; and a write that fails,
times out, is cancelled or is interrupted leaves no partial file and keeps an older one."""

import asyncio
import os
import pathlib
import textwrap

import duckdb
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import velqor
from conftest import run_python
from native_support import assert_synced_before_named, refusing, with_sync_log
from stream_support import method_name, streamable_pulls, table
from test_chunk_streams import connect
from test_chunk_streams import run as write
from test_interrupts import Child, wait_for
from test_progress import (CHUNK_ROWS, ROWS, STOP_BOUND_SECS, Recorder, check_reports, sent_bytes,
                           stopped_by)
from test_tick_arrow import HIDE

FORMS = ["to_parquet", "to_parquet_async"]
GROUP = velqor._hooks.PARQUET_ROW_GROUP_ROWS  # the rows of a row group of every writer
OLD = b"an older file\n"


def assert_reads_back_as(path, want):
    """The file as pyarrow, polars and DuckDB read it: the table `want`, in its order."""
    got = pq.read_table(path)
    assert got.schema.equals(want.schema), (got.schema, want.schema)
    assert got.equals(want)
    assert pl.read_parquet(path).equals(pl.from_arrow(want))
    rel = duckdb.sql(f"select * from read_parquet('{path}')")
    assert rel.columns == want.column_names
    assert rel.fetchall() == [tuple(r.values()) for r in want.to_pylist()]
    groups = pq.ParquetFile(path).metadata
    assert all(groups.row_group(i).num_rows <= GROUP for i in range(groups.num_row_groups))


def assert_left_alone(directory, name="out.parquet"):
    """Nothing but the older file, as it was."""
    assert os.listdir(directory) == [name]
    assert (directory / name).read_bytes() == OLD


@pytest.fixture
def md(services):
    with connect() as c:
        yield c.market_data


def trades(md):
    return md.stock_history_trade_builder("AAPL").start_date("20240102").end_date("20240102")


def rows(n, chunk_rows=1, endpoint="stock_history_trade"):
    return {"table": table(endpoint, n), "chunk_rows": chunk_rows}


@pytest.mark.parametrize("form", FORMS)
def test_every_row_history_endpoint_writes_what_list_returns(services, md, tmp_path, form):
    written = 0
    for name, builder in streamable_pulls(services, md):
        written += 1
        want = builder.list().to_arrow()
        path = tmp_path / f"{name}.parquet"
        assert write(builder, form, path) == str(path)
        assert_reads_back_as(path, want)
        sent = services.requests(method_name(name))
        assert len(sent) == 2 and sent[0]["body"] == sent[1]["body"], name
    assert written == 32
    assert len(os.listdir(tmp_path)) == 32


def dated_rows(endpoint, days, per_day, contracts):
    """Rows of `endpoint` over `days`, per_day each, with a symbol; `contracts(i)` gives row i's
    (expiration, strike, right), None for a table without them."""
    t = table(endpoint, len(days) * per_day)
    headers = t["headers"] + ["root"]
    at = {h: i for i, h in enumerate(headers)}
    out = []
    for i, r in enumerate(t["rows"]):
        r = r + ["SPY"]
        r[at["date"]] = days[i % len(days)]
        r[at["ms_of_day"]] = 34_200_000 + i
        c = contracts(i)
        if c is not None:
            r[at["expiration"]], strike, r[at["right"]] = c
            r[at["strike"]] = {"price": [strike * 100, 8]}
        out.append(r)
    out.sort(key=lambda r: r[at["date"]])  # what one day's band answers, in time order
    return {"headers": headers, "rows": out}


JANUARY = [20240102, 20240109, 20240116, 20240123, 20240130]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("pull", ["stock", "chain"])
def test_a_pull_cut_into_bands_is_written_in_list_order(services, tmp_path, form, pull):
    if pull == "stock":
        endpoint, method = "stock_history_trade", "GetStockHistoryTrade"
        data = dated_rows(endpoint, JANUARY, 12, lambda i: None)
    else:
        # A chain: the merge orders the rows by contract, which no band sends them in.
        endpoint, method = "option_history_trade", "GetOptionHistoryTrade"
        data = dated_rows(endpoint, JANUARY, 12,
                          lambda i: (20240216 if i % 3 else 20240119, 400 + (i * 7) % 5,
                                     "P" if i % 2 else "C"))
    # Every band answers its own days, a row a chunk; the first band late, so that the others'
    # chunks come before its own (as they mostly do; the verdict does not rest on it).
    services.script(method, [{"delay_ms": 300}, {"table": data, "chunk_rows": 1,
                                                  "window": True}], match="20240101")
    services.script(method, [{"table": data, "chunk_rows": 1, "window": True}])
    with connect(pool=4, bulk_fetch="auto") as c:
        md = c.market_data
        builder = (md.stock_history_trade_builder("AAPL") if pull == "stock" else
                   md.option_history_trade_builder("SPY", "*"))
        builder = builder.start_date("20240101").end_date("20240131")
        want = builder.list().to_arrow()
        bands = len(services.requests())
        assert bands >= 4
        arrived = []
        builder.stream(lambda chunk: arrived.extend(t.ms_of_day for t in chunk))
        path = tmp_path / "out.parquet"
        assert write(builder, form, path) == str(path)
    assert len(services.requests()) == 3 * bands
    assert want.num_rows == len(JANUARY) * 12 and want.column("symbol")[0].as_py() == "SPY"
    if pull == "chain":
        # The merge's order, which no stream of it has.
        assert arrived != want.column("ms_of_day").to_pylist()
    assert_reads_back_as(path, want)
    assert os.listdir(tmp_path) == ["out.parquet"]  # the spill had no name


def test_typed_lists_write_what_to_arrow_gives(tmp_path):
    tick = velqor.TradeTick(ms_of_day=34_200_000, price=1.5, size=3, date=20240102)
    many = velqor.TradeTickList([tick] * (GROUP + 4464))
    cases = {
        "many.parquet": many,
        "one.parquet": velqor.TradeTickList([tick]),
        "none.parquet": velqor.TradeTickList([]),
        "eod.parquet": velqor.EodTickList([velqor.EodTick(created_ms_of_day=1, close=2.0)]),
    }
    for name, lst in cases.items():
        path = tmp_path / name
        assert lst.to_parquet(path) == str(path)  # a path-like object
        assert_reads_back_as(path, lst.to_arrow())
    groups = pq.ParquetFile(tmp_path / "many.parquet").metadata
    assert [groups.row_group(i).num_rows for i in range(groups.num_row_groups)] == [GROUP, 4464]
    # A text path, and bytes; parents that do not exist yet are made.
    assert many.to_parquet(str(tmp_path / "a" / "b.parquet")) == str(tmp_path / "a" / "b.parquet")
    assert many.to_parquet(os.fsencode(tmp_path / "c.parquet")) == str(tmp_path / "c.parquet")
    assert pq.read_table(tmp_path / "a" / "b.parquet").num_rows == GROUP + 4464


def test_a_string_list_writes_what_to_arrow_gives(services, md, tmp_path):
    services.script_rows("GetStockListSymbols", "symbol", ["AAPL", "MSFT", "SPY"])
    symbols = md.stock_list_symbols()
    path = tmp_path / "symbols.parquet"
    assert symbols.to_parquet(path) == str(path)
    assert_reads_back_as(path, symbols.to_arrow())


@pytest.mark.parametrize("form", FORMS)
def test_paths_that_name_no_file_are_refused_before_anything_is_sent(services, md, tmp_path,
                                                                    form):
    (tmp_path / "dir").mkdir()
    for bad in [tmp_path / "dir", f"{tmp_path}/x/", "", f"{tmp_path}/.."]:
        with pytest.raises(velqor.InvalidParameterError, match="path must name a file, got"):
            write(trades(md), form, bad)
        with pytest.raises(velqor.InvalidParameterError, match="path must name a file, got"):
            velqor.TradeTickList([]).to_parquet(bad)
    with pytest.raises(TypeError, match="os.PathLike"):
        write(trades(md), form, 5)
    assert services.requests() == []
    assert os.listdir(tmp_path) == ["dir"]


def test_without_pyarrow_the_error_is_to_arrows_and_nothing_is_sent(services, tmp_path):
    code = HIDE + textwrap.dedent(f"""
        sys.modules["pyarrow"] = None
        c = velqor.Client(email="user@example.com", password="pw")
        b = c.market_data.stock_history_trade_builder("AAPL").start_date("20240102")
        print(attempt(lst.to_arrow))
        print(attempt(lambda: lst.to_parquet({str(tmp_path / "a.parquet")!r})))
        print(attempt(lambda: b.to_parquet({str(tmp_path / "b.parquet")!r})))
        c.close()
    """)
    r = run_python(code, env=services.env)
    assert r.returncode == 0, r.stderr
    to_arrow, *writes = r.stdout.splitlines()
    assert to_arrow.startswith("ModuleNotFoundError") and "pyarrow" in to_arrow
    assert writes == [to_arrow, to_arrow]
    assert services.requests() == [] and os.listdir(tmp_path) == []


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("case", ["error mid-stream", "a band failed", "timeout"])
def test_a_failed_write_leaves_nothing_and_keeps_an_older_file(services, tmp_path, form, case):
    (tmp_path / "out.parquet").write_bytes(OLD)
    bulk = "auto" if case == "a band failed" else "off"
    if case == "error mid-stream":
        services.script("GetStockHistoryTrade", [rows(5), {"status": 13, "message": "broke"}])
        raised, text = velqor.QuorvinError, "broke"
    elif case == "a band failed":
        services.script("GetStockHistoryTrade", [{"delay_ms": 300}, {"status": 7,
                                                                      "message": "no plan"}],
                        match="20240101")
        services.script("GetStockHistoryTrade", [rows(3)])
        raised, text = velqor.StreamError, "partial shard fetch"
    elif case == "timeout":
        services.script("GetStockHistoryTrade", [rows(3), {"hang": True}])
        raised, text = velqor.DeadlineExceededError, "300 ms"
    with connect(pool=4, bulk_fetch=bulk) as c:
        b = c.market_data.stock_history_trade_builder("AAPL").start_date("20240101")
        b = b.end_date("20240131" if bulk == "auto" else "20240101").timeout_ms(
            300 if case == "timeout" else 20_000)
        with pytest.raises(raised, match=text):
            write(b, form, tmp_path / "out.parquet")
    assert_left_alone(tmp_path)


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("bulk", ["off", "auto"])
def test_a_file_that_outgrows_its_limit_leaves_nothing(services, tmp_path, form, bulk):
    # Under a file-size limit, in a child: pyarrow's write of one stream, or the spill of a pull
    # cut into bands, fails as the file passes it.
    (tmp_path / "out.parquet").write_bytes(OLD)
    services.script("GetStockHistoryTrade", [rows(400, chunk_rows=100)])
    code = textwrap.dedent(f"""
        import asyncio, resource, signal, velqor
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        cfg = velqor.Config.production()
        cfg.bulk_fetch = {bulk!r}
        cfg.max_concurrent_requests = 4
        c = velqor.Client(email="user@example.com", password="pw", config=cfg)
        b = (c.market_data.stock_history_trade_builder("AAPL").start_date("20240101")
             .end_date("20240131"))
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        async def main():
            return await b.to_parquet_async({str(tmp_path / "out.parquet")!r})
        try:
            if {form!r} == "to_parquet":
                b.to_parquet({str(tmp_path / "out.parquet")!r})
            else:
                asyncio.run(main())
            print("written")
        except Exception as e:
            print(type(e).__name__, e)
        c.close()
    """)
    r = run_python(code, env=services.env)
    assert r.returncode == 0, r.stderr
    assert "File too large" in r.stdout, r.stdout
    assert_left_alone(tmp_path)


def test_every_writer_makes_whole_row_groups_of_the_one_size(tmp_path):
    # The list's, velqor.dask's (write_parquet), the cache's kept days and a stream's (the sink,
    # as the builders' to_parquet and recording_to_parquet write) and the command's: fed
    # 10,000-row batches, each writes row groups of the library's one size, only the last shorter
    # (a group cut where a batch ends would leave a short one beside each full one).
    from velqor._cli.output import BatchWriter
    tick = velqor.TradeTick(ms_of_day=34_200_000, price=1.5, size=3, date=20240102)
    table = velqor.TradeTickList([tick] * (2 * GROUP + 4464)).to_arrow()
    batches = table.to_batches(max_chunksize=10_000)
    chunked = pa.Table.from_batches(batches)

    def sink(path, streamed):
        s = velqor._hooks.parquet_sink(path, None, streamed)
        for b in batches:
            s.write(b)
        s.stage()
        s.publish()

    def command(path):
        with open(path, "wb") as f:
            w = BatchWriter("parquet", f, table.schema, stream=False)
            for b in batches:
                w.write(b)
            w.close()

    writers = {
        "list": lambda p: velqor.TradeTickList.from_arrow(chunked).to_parquet(p),
        "write_parquet": lambda p: velqor._hooks.write_parquet(p, chunked),
        "kept day": lambda p: sink(p, False),
        "stream": lambda p: sink(p, True),
        "command": command,
    }
    for name, write in writers.items():
        path = tmp_path / f"{name}.parquet"
        write(str(path))
        meta = pq.ParquetFile(path).metadata
        assert [meta.row_group(i).num_rows for i in range(meta.num_row_groups)] == [
            GROUP, GROUP, 4464], name
        assert pq.read_table(path).equals(table), name
        os.remove(path)
    from velqor import dask as velqor_dask
    assert velqor_dask.ROW_GROUP_ROWS == GROUP


def test_the_first_async_write_imports_pyarrow_off_the_event_loop(services, tmp_path):
    # A fresh process, pyarrow not imported: the imports of pyarrow and pyarrow.parquet (70-100 ms
    # and more) happen on a thread of the library's, never on the loop's, which goes on meanwhile;
    # the import audit event tells on which thread each ran.
    services.script("GetStockHistoryTrade", [rows(300, chunk_rows=100)])
    code = textwrap.dedent(f"""
        import asyncio, sys, threading, velqor
        assert "pyarrow" not in sys.modules
        seen = []
        def audit(event, args):
            if event == "import" and args[0] in ("pyarrow", "pyarrow.parquet"):
                seen.append((args[0], threading.get_ident()))
        sys.addaudithook(audit)
        c = velqor.Client(email="user@example.com", password="pw")
        b = (c.market_data.stock_history_trade_builder("AAPL").start_date("20240102")
             .end_date("20240102"))
        async def main():
            return threading.get_ident(), await b.to_parquet_async({str(tmp_path / "o.parquet")!r})
        loop_thread, path = asyncio.run(main())
        seen = list(seen)
        c.close()
        import pyarrow.parquet as pq
        print(pq.read_table(path).num_rows > 0, sorted({{n for n, _ in seen}}),
              [n for n, t in seen if t == loop_thread])
    """)
    r = run_python(code, env=services.env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[0] == "True ['pyarrow', 'pyarrow.parquet'] []", r.stdout
    os.remove(tmp_path / "o.parquet")


def test_cancelling_the_awaitable_leaves_nothing(services, md, tmp_path):
    (tmp_path / "out.parquet").write_bytes(OLD)
    services.script("GetStockHistoryTrade", [rows(3), {"hang": True}])

    async def main():
        task = asyncio.ensure_future(trades(md).to_parquet_async(tmp_path / "out.parquet"))
        while not services.requests():
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert wait_for(lambda: services.cancelled() == 1)
    assert_left_alone(tmp_path)


def test_to_parquet_inside_a_stream_handler_is_refused(services, md, tmp_path):
    services.script("GetStockHistoryTrade", [rows(1)])
    caught = []

    def handler(chunk):
        try:
            trades(md).to_parquet(tmp_path / "inner.parquet")
        except velqor.QuorvinError as e:
            caught.append(str(e))

    trades(md).stream(handler)
    assert len(caught) == 1 and caught[0].startswith("a synchronous market-data call was made")
    assert os.listdir(tmp_path) == []


def test_ctrl_c_mid_stream_is_raised_at_once_and_leaves_nothing(services, tmp_path):
    (tmp_path / "out.parquet").write_bytes(OLD)
    services.script("GetStockHistoryTrade", [rows(2), {"hang": True}])
    child = Child(f"""
import os
b = connect().market_data.stock_history_trade_builder("AAPL").start_date("20240102")
say("READY")
try:
    with checked_wait() as wait:
        b.to_parquet({str(tmp_path / "out.parquet")!r})
except KeyboardInterrupt:
    say("INTERRUPTED", time.time(), wait)
say("LEFT", *sorted(os.listdir({str(tmp_path)!r})))
""", services.env)
    child.expect("READY")
    assert wait_for(lambda: services.requests())
    child.interrupt_checked_wait()
    assert child.expect("LEFT") == "out.parquet"
    child.finish()
    assert_left_alone(tmp_path)


# The start of a child that writes January cut into bands to DIR/out.parquet (b to OUT), its
# write to be held before a row group of its spill, once the stream has ended.
HELD_WRITE = r"""
import asyncio, os, signal, threading, time, velqor
import pyarrow.parquet
from conftest import hold_point, let_go, wait_held
cfg = velqor.Config.production()
cfg.bulk_fetch = "auto"
cfg.max_concurrent_requests = 4
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
b = (c.market_data.stock_history_trade_builder("AAPL").start_date("20240101")
     .end_date("20240131").timeout_ms(TIMEOUT_MS))
OUT = os.path.join(DIR, "out.parquet")
hold_point("spill_row_group")
"""

# What ends such a write while it is held (its deadline, a cancel, Ctrl-C) ends it before the
# next row group, and leaves nothing. The holding thread is let go once the cause has come.
HELD = HELD_WRITE + r"""
started = time.monotonic()
def cause():
    assert wait_held("spill_row_group")
    print("HELD", *sorted(os.listdir(DIR)), flush=True)
    if CASE == "timeout":
        # Past the deadline, which the write took from its start.
        time.sleep(max(0, started + TIMEOUT_MS / 1000 + 0.1 - time.monotonic()))
    elif CASE == "ctrl-c":
        os.kill(os.getpid(), signal.SIGINT)
    else:
        loop.call_soon_threadsafe(task.cancel)
        while not task.cancelled():
            time.sleep(0.01)
    let_go("spill_row_group")
async def main():
    global task
    task = asyncio.ensure_future(b.to_parquet_async(OUT))
    await task
loop = asyncio.new_event_loop()
threading.Thread(target=cause).start()
try:
    if CASE == "cancel":
        loop.run_until_complete(main())
    else:
        b.to_parquet(OUT)
    print("WRITTEN")
except (velqor.DeadlineExceededError, KeyboardInterrupt, asyncio.CancelledError) as e:
    print("RAISED", type(e).__name__, e)
time.sleep(0.2)
print("LEFT", *sorted(os.listdir(DIR)))
c.close()
"""


@pytest.mark.parametrize("case", ["timeout", "ctrl-c", "cancel"])
def test_a_banded_write_ends_between_row_groups_and_leaves_nothing(services, tmp_path, case):
    (tmp_path / "out.parquet").write_bytes(OLD)
    services.script("GetStockHistoryTrade", [rows(3)])
    code = (f"CASE, DIR, TIMEOUT_MS = {case!r}, {str(tmp_path)!r}, "
            f"{5000 if case == 'timeout' else 20000}\n" + HELD)
    r = run_python(code, env=services.env, timeout=60)
    assert r.returncode == 0, r.stderr
    held, raised, left = r.stdout.splitlines()
    # While held: the older file, and the write's own only where the file system has no unnamed
    # files; the spill never has a name.
    word, old, *own = held.split()
    assert (word, old) == ("HELD", "out.parquet") and own == ([] if unnamed_files(tmp_path) else
                                                              own[:1]), held
    assert all(n.startswith("out.parquet.") and n.endswith(".tmp") for n in own), held
    expected = {"timeout": "RAISED DeadlineExceededError", "ctrl-c": "RAISED KeyboardInterrupt",
                "cancel": "RAISED CancelledError"}[case]
    assert raised.startswith(expected), raised
    assert left == "LEFT out.parquet"
    assert_left_alone(tmp_path)


def unnamed_files(directory):
    """Whether the file system of `directory` makes files without a name."""
    try:
        os.close(os.open(directory, os.O_TMPFILE | os.O_RDWR, 0o600))
        return True
    except OSError:
        return False


def test_a_write_in_flight_at_exit_leaves_nothing(services, tmp_path):
    if not unnamed_files(tmp_path):
        pytest.skip("the file system makes no unnamed files: a named one is left at the exit")
    services.script("GetStockHistoryTrade", [rows(2), {"hang": True}])
    child = Child(f"""
import asyncio
b = connect().market_data.stock_history_trade_builder("AAPL").start_date("20240102")
async def main():
    asyncio.ensure_future(b.to_parquet_async({str(tmp_path / "out.parquet")!r}))
    await asyncio.sleep(0.3)
asyncio.run(main())
say("EXITING")
""", services.env)
    child.expect("EXITING")
    child.finish(timeout=20)
    assert os.listdir(tmp_path) == []


# --- progress ----------------------------------------------------------------------------------

@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("bulk", ["off", "auto"])
def test_progress_counts_what_the_fake_sent_and_ends_before_the_file_is_there(services, tmp_path,
                                                                              form, bulk):
    services.script("GetStockHistoryTrade",
                    [{"table": table("stock_history_trade", ROWS), "chunk_rows": CHUNK_ROWS}])
    path = tmp_path / "out.parquet"
    there = []
    recorder = Recorder()

    def record(p):
        there.append(path.exists())
        recorder(p)

    with connect(pool=4, bulk_fetch=bulk) as c:
        b = c.market_data.stock_history_trade_builder("AAPL").start_date("20240102").end_date(
            "20240131" if bulk == "auto" else "20240102")
        assert write(b, form, path, progress=record) == str(path)
        # True draws nothing where stderr is no terminal, and changes nothing else.
        assert write(b, form, tmp_path / "bar.parquet", progress=True) == str(tmp_path /
                                                                            "bar.parquet")
    bands = len(services.requests("GetStockHistoryTrade")) // 2
    assert pq.read_table(path).num_rows == bands * ROWS
    check_reports(recorder.seen, bands * sent_bytes(), bands * ROWS, bands if bands > 1 else None)
    # The last report comes once the file is whole, before it takes its name.
    assert there == [False] * len(there)


class Stop(Exception):
    pass


@pytest.mark.parametrize("form", FORMS)
def test_an_exception_of_the_callable_stops_the_write_and_leaves_nothing(services, tmp_path,
                                                                          form):
    (tmp_path / "out.parquet").write_bytes(OLD)
    # Every band sends a chunk, then waits for good: only the callable can end the write (or,
    # were it to fail to, the bound).
    services.script("GetStockHistoryTrade", [rows(2), {"hang": True}])
    error = Stop("enough")
    recorder = Recorder(fail_at=lambda p: p.rows > 0, error=error)
    with connect(pool=4, bulk_fetch="auto") as c:
        b = c.market_data.stock_history_trade_builder("AAPL").start_date("20240102").end_date(
            "20240131").timeout_ms(STOP_BOUND_SECS * 1000)
        with stopped_by(error):
            write(b, form, tmp_path / "out.parquet", progress=recorder)
        bands = len(services.requests("GetStockHistoryTrade"))
        assert wait_for(lambda: services.cancelled() >= bands)
    assert_left_alone(tmp_path)


# Such a write held until the program's callable has been given a report that it raises on (on
# the loop for the awaitable; for the blocking form the report due once the hold has outlasted
# the reports' period).
RAISING = HELD_WRITE + r"""
held, raised = threading.Event(), threading.Event()
class Stop(Exception):
    pass
def progress(p):
    if held.is_set():
        raised.set()
        raise Stop("while it writes")
def let_it_go():
    assert wait_held("spill_row_group")
    held.set()
    if FORM == "to_parquet_async":
        assert raised.wait(10)
    else:
        time.sleep(1.2)  # beyond the period after which the next report is due, idle or not
    let_go("spill_row_group")
threading.Thread(target=let_it_go).start()
async def main():
    return await b.to_parquet_async(OUT, progress=progress)
try:
    if FORM == "to_parquet_async":
        asyncio.run(main())
    else:
        b.to_parquet(OUT, progress=progress)
    print("WRITTEN")
except Stop as e:
    print("RAISED", e, raised.is_set())
print("LEFT", *sorted(os.listdir(DIR)))
c.close()
"""


@pytest.mark.parametrize("form", FORMS)
def test_an_exception_of_the_callable_while_the_spill_is_written_leaves_nothing(services, tmp_path,
                                                                               form):
    (tmp_path / "out.parquet").write_bytes(OLD)
    services.script("GetStockHistoryTrade", [rows(3)])
    code = f"FORM, DIR, TIMEOUT_MS = {form!r}, {str(tmp_path)!r}, 20000\n" + RAISING
    r = run_python(code, env=services.env, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["RAISED while it writes True", "LEFT out.parquet"], r.stdout
    assert_left_alone(tmp_path)


# --- where the file system has no unnamed files, or /proc is not mounted ------------------------

# A child that runs CASE's write in each of FORMS to OUT and says how it ended and what was left
# in DIR (once only one file is left there, or after 10 s), then how many calls the shim refused.
SHIMMED = r"""
import asyncio, ctypes, os, time, velqor
refused = ctypes.CDLL(None).velqor_file_refusal_shim_refused
refused.restype = ctypes.c_ulong
cfg = velqor.Config.production()
cfg.bulk_fetch = BULK
cfg.max_concurrent_requests = 4
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
class Stop(Exception):
    pass
task = None
def progress(p):
    if CASE == "cancelled" and p.rows > 0:
        task.cancel()
    if (CASE == "the callable raises" and p.rows > 0) or (CASE == "the last report raises"
                                                            and p.finished):
        raise Stop("enough")
b = (c.market_data.stock_history_trade_builder("AAPL").start_date("20240102").end_date(END)
     .timeout_ms(TIMEOUT_MS))
async def main():
    global task
    task = asyncio.ensure_future(b.to_parquet_async(OUT, progress=progress))
    return await task
for form in FORMS:
    try:
        b.to_parquet(OUT, progress=progress) if form == "to_parquet" else asyncio.run(main())
        ended = "written"
    except (velqor.QuorvinError, Stop, asyncio.CancelledError) as e:
        ended = type(e).__name__
    # A cancelled write gives its file up as its work unwinds, which may end after the await.
    deadline = time.monotonic() + 10
    while len(os.listdir(DIR)) > 1 and time.monotonic() < deadline:
        time.sleep(0.01)
    print(form, ended, *sorted(os.listdir(DIR)), flush=True)
print("REFUSED", refused())
c.close()
"""

# (bulk_fetch, the script, timeout_ms, what the write raises, the forms): each a way for a write
# to end without its file.
INTERRUPTED = {
    "the server fails mid-stream": ("off", [rows(5), {"status": 13, "message": "broke"}], 20_000,
                                    "QuorvinError", FORMS),
    "the deadline passes": ("off", [rows(2), {"hang": True}], 300, "DeadlineExceededError", FORMS),
    "the deadline passes in bands": ("auto", [rows(2), {"hang": True}], 300,
                                     "DeadlineExceededError", FORMS),
    "the callable raises": ("auto", [rows(2), {"hang": True}], 20_000, "Stop", FORMS),
    "the last report raises": ("off", [rows(3)], 20_000, "Stop", FORMS),
    "cancelled": ("off", [rows(2), {"hang": True}], 20_000, "CancelledError",
                  ["to_parquet_async"]),
}


def run_shimmed(services, tmp_path, refusal, case, bulk, script, timeout_ms, forms):
    services.script("GetStockHistoryTrade", script)
    end = "20240131" if bulk == "auto" else "20240102"
    code = (f"CASE, BULK, END, TIMEOUT_MS = {case!r}, {bulk!r}, {end!r}, {timeout_ms}\n"
            f"FORMS, DIR, OUT = {forms!r}, {str(tmp_path)!r}, {str(tmp_path / 'out.parquet')!r}\n"
            + SHIMMED)
    r = run_python(code, env=refusing(refusal, services.env), timeout=60)
    assert r.returncode == 0, r.stderr
    *ended, refused = r.stdout.splitlines()
    # The shim refused what the write would have used.
    assert refused.startswith("REFUSED ") and int(refused.split()[1]) > 0, r.stdout
    return ended


@pytest.mark.parametrize("case", INTERRUPTED)
def test_an_interrupted_write_without_unnamed_files_leaves_nothing(services, tmp_path, case):
    # The file is written under a name of its own then, which every way out must remove.
    (tmp_path / "out.parquet").write_bytes(OLD)
    bulk, script, timeout_ms, raised, forms = INTERRUPTED[case]
    ended = run_shimmed(services, tmp_path, "no unnamed files", case, bulk, script, timeout_ms,
                        forms)
    assert ended == [f"{form} {raised} out.parquet" for form in forms]
    assert_left_alone(tmp_path)


@pytest.mark.parametrize("bulk", ["off", "auto"])
def test_a_write_without_proc_is_whole(services, tmp_path, bulk):
    # The unnamed file is reached through /proc/self/fd: without it a named one serves.
    ended = run_shimmed(services, tmp_path, "no /proc", "whole", bulk,
                        [{"table": table("stock_history_trade", ROWS), "chunk_rows": CHUNK_ROWS}],
                        20_000, FORMS)
    assert ended == [f"{form} written out.parquet" for form in FORMS]
    bands = len(services.requests("GetStockHistoryTrade")) // 2
    assert (bands > 1) == (bulk == "auto")
    assert pq.read_table(tmp_path / "out.parquet").num_rows == bands * ROWS


# A child that writes one day's trades as each form of the surface writes a file: a builder's
# to_parquet and to_parquet_async, and a list's to_parquet, into DIR; then how many calls the
# file refusal shim refused, where it is loaded.
SYNCED = r"""
import asyncio, ctypes, os, velqor
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
b = c.market_data.stock_history_trade_builder("AAPL").start_date("20240102").end_date("20240102")
b.to_parquet(os.path.join(DIR, "builder.parquet"))
async def awaited():
    await b.to_parquet_async(os.path.join(DIR, "awaited.parquet"))
asyncio.run(awaited())
c.market_data.stock_history_trade("AAPL", date="20240102").to_parquet(
    os.path.join(DIR, "list.parquet"))
shim = getattr(ctypes.CDLL(None), "velqor_file_refusal_shim_refused", None)
if shim is not None:
    shim.restype = ctypes.c_ulong
print("REFUSED", shim() if shim is not None else "-")
c.close()
"""


@pytest.mark.parametrize("refusal", [None, "no unnamed files", "no /proc"])
def test_each_file_is_on_the_disk_before_its_name_and_its_folder_after(services, tmp_path,
                                                                      refusal):
    # Without unnamed files the file has its temporary name from the start; without /proc an
    # unnamed one is written through a Python file: either way it is synced before its rename.
    services.script("GetStockHistoryTrade", [rows(5)])
    out, log = tmp_path / "out", tmp_path / "sync.log"
    out.mkdir()
    env = refusing(refusal, services.env) if refusal else services.env
    r = run_python(f"DIR = {str(out)!r}\n" + SYNCED, env=with_sync_log(env, log), timeout=60)
    assert r.returncode == 0, r.stderr
    refused = r.stdout.split()[-1]
    assert (refused == "-") if refusal is None else int(refused) > 0, r.stdout
    files = [out / name for name in ("builder.parquet", "awaited.parquet", "list.parquet")]
    assert sorted(os.listdir(out)) == sorted(f.name for f in files)
    for f in files:
        assert pq.read_table(f).num_rows == 5, f
    assert_synced_before_named(log, files)


def test_a_pipe_whose_reader_has_gone_is_a_broken_pipe_not_a_full_disk(tmp_path):
    # A reader that goes (`| head`) is not a failure of the target to tell by its path: the write
    # stays BrokenPipeError, which the command takes as its closed stdout.
    import errno
    import fcntl
    import termios
    import threading
    import time

    n = 300_000  # a file many times the pipe's buffer: the write waits for the reader
    schema = pa.schema([pa.field("ms_of_day", pa.int32(), False),
                        pa.field("price", pa.float64(), False)])
    lst = velqor.TradeTickList.from_arrow(pa.table(
        {"ms_of_day": range(n), "price": [i / 7 for i in range(n)]}, schema=schema))
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    full = threading.Event()

    def close_once_full():
        # The reader goes once the writer has filled the pipe and waits on it (bounded).
        waiting = bytearray(4)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            fcntl.ioctl(reader, termios.FIONREAD, waiting)
            if int.from_bytes(waiting, "little") >= 4096:
                full.set()
                break
            time.sleep(0.01)
        os.close(reader)

    closer = threading.Thread(target=close_once_full)
    closer.start()
    try:
        with pytest.raises(OSError) as raised:
            lst.to_parquet(str(fifo))
    finally:
        closer.join(70)
    assert full.is_set(), "the write never filled the pipe"
    assert isinstance(raised.value, BrokenPipeError) and raised.value.errno == errno.EPIPE, (
        type(raised.value), raised.value)
