"""Flat files from Python against the fake flat-file servers over TLS: the namespace and its
twelve methods, the row list's conversions, flatfile_to_path and its path rule, the order of the
argument checks, the AsyncClient lookups, and that a failed, interrupted or cancelled pull
leaves no stray file and keeps an older one."""

import asyncio
import errno
import glob
import json
import logging
import os
import re
import shutil
import socket
import subprocess
import tempfile
import textwrap
import time

import pytest

import velqor
from capsule_support import assert_every_consumer_reads, polars_frames_without_pyarrow
from conftest import (CHECKED_WAITS, child_env, ended_ok, interrupt_checked_wait, python_child,
                      python_command, run_python, wait_for)
from log_support import LogRecords
from testing import flatfile_wire as w
from testing.flatfile_fake import FlatFileServers

CLOSED = "client is closed; construct a new client to make further calls"
DAY = "20240102"


@pytest.fixture(scope="session")
def ff_servers(tmp_path_factory):
    with FlatFileServers(str(tmp_path_factory.mktemp("ff_certs")), listeners=2) as s:
        yield s


@pytest.fixture
def ff(ff_servers, services, clean_env):
    """The flat-file fake with its default behaviour, and the environment pointing at it."""
    ff_servers.command(cmd="blob", synthetic=True)
    for listener in range(len(ff_servers.ports)):
        ff_servers.command(cmd="script", listener=listener, connections=[], default={})
        ff_servers.command(cmd="accept", listener=listener)
    for name, value in ff_servers.env.items():
        clean_env.setenv(name, value)
    return ff_servers


def make_config(attempts=1):
    cfg = velqor.Config.production()
    cfg.flatfiles_max_attempts = attempts
    return cfg


@pytest.fixture
def ffc(ff):
    with velqor.Client(email="user@example.com", password="pw", config=make_config()) as c:
        yield c


def oracle(sec, req, date=DAY, contracts=4, rows=50):
    """The rows the fake serves by default for a day, as the pure-Python reader reads them."""
    blob = w.synthetic_blob(sec, req, int(date), contracts, rows, int(date))
    return blob, w.rows_of(blob, w.SEC_TYPES[sec])


def requests_sent(ff):
    return [f for f in ff.command(cmd="received")["frames"] if f["code"] == w.FLAT_FILE]


def raw_blobs(date):
    return glob.glob(os.path.join(tempfile.gettempdir(), f"velqor-flatfiles-*-{date}-*.raw"))


def test_a_refusing_listener_keeps_its_port_until_it_accepts_again(ff):
    # Were the port let go while refused, a server of a test running beside this one could be
    # given it and answer the connects meant to be refused (a pin mismatch instead of a refusal).
    port = ff.ports[1]
    ff.command(cmd="refuse", listener=1)
    try:
        with socket.socket() as c, pytest.raises(ConnectionRefusedError):
            c.connect(("127.0.0.1", port))
        with socket.socket() as other, pytest.raises(OSError) as taken:
            other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            other.bind(("127.0.0.1", port))
        assert taken.value.errno == errno.EADDRINUSE
    finally:
        ff.command(cmd="accept", listener=1)
    with socket.create_connection(("127.0.0.1", port), timeout=10):
        pass


# --- rows -------------------------------------------------------------------------------------

SHORTCUTS = [("option_trade_quote", "OPTION", "TRADE_QUOTE"),
             ("option_open_interest", "OPTION", "OPEN_INTEREST"),
             ("option_eod", "OPTION", "EOD"),
             ("stock_trade_quote", "STOCK", "TRADE_QUOTE"),
             ("stock_eod", "STOCK", "EOD")]


def test_namespace_surface(ffc):
    ns = ffc.flat_files
    assert type(ns).__name__ == "FlatFilesNamespace" and ns is not ffc.flat_files
    assert repr(ns) == "FlatFilesNamespace(option_*, stock_*; .to_arrow/.to_pandas/.to_polars/.to_list)"
    names = [m for m in dir(ns) if not m.startswith("_")]
    expected = [n for n, _, _ in SHORTCUTS] + ["request"]
    assert sorted(names) == sorted(expected + [n + "_async" for n in expected])
    assert ns.stock_eod.__doc__.startswith("Decoded stock-EOD flat file for `date` (YYYYMMDD).")
    assert str(__import__("inspect").signature(ns.request)) == (
        "(sec_type, req_type, date, *, progress=None)")
    for cls in ("FlatFilesNamespace", "FlatFileRowList"):
        assert cls in velqor.__all__
        with pytest.raises(TypeError):
            getattr(velqor, cls)()


@pytest.mark.parametrize("method, sec, req", SHORTCUTS)
def test_every_served_dataset_both_forms(ffc, method, sec, req):
    _, want = oracle(sec, req)
    rows = getattr(ffc.flat_files, method)(DAY)
    assert len(rows) == len(want) and bool(rows)
    assert repr(rows) == f"FlatFileRowList({len(want)} rows)"
    got = rows.to_list()
    assert got == want
    assert list(got[0])[:4] == ["symbol", "expiration", "strike", "right"]
    # The generic dispatcher and the awaitable twin give the same rows.
    assert ffc.flat_files.request(sec.lower(), req.title(), DAY).to_list() == want

    async def pull():
        return await getattr(ffc.flat_files, method + "_async")(DAY)

    assert asyncio.run(pull()).to_list() == want


def test_arrow_pandas_polars(ffc):
    import pyarrow as pa

    _, want = oracle("OPTION", "EOD")
    rows = ffc.flat_files.option_eod(DAY)
    table = rows.to_arrow()
    assert isinstance(table, pa.Table) and table.num_rows == len(want)
    names = list(want[0])
    assert table.column_names == names
    types = {f.name: f.type for f in table.schema}
    assert types["symbol"] == pa.string() and types["right"] == pa.string()
    assert types["expiration"] == pa.int32() and types["strike"] == pa.float64()
    for k in names[4:]:
        assert types[k] == (pa.float64() if isinstance(want[0][k], float) else pa.int32()), k
    assert table.to_pylist() == want
    df = rows.to_pandas()
    assert list(df.columns) == names and len(df) == len(want)
    assert df["bid"].tolist() == [r["bid"] for r in want]
    pl = rows.to_polars()
    assert pl.columns == names and pl.height == len(want)
    assert str(pl.schema["expiration"]) == "Int32" and str(pl.schema["bid"]) == "Float64"
    # Stock rows keep the option columns, all null.
    stock = ffc.flat_files.stock_eod(DAY).to_arrow()
    assert stock.column("strike").null_count == stock.num_rows


def test_a_notebook_shows_a_list_as_a_table_of_its_first_and_last_rows(ffc):
    # As the typed lists show themselves: to_arrow's columns, the rows' values as str() writes
    # them (an absent contract field None), the rows between left out; the plain repr as it was.
    def shown(page):
        header = re.findall(r"<th>(.*?)</th>", page.split("<tbody>")[0])
        return header, [re.findall(r"<t[hd]>(.*?)</t[hd]>", row)
                        for row in re.findall(r"<tr>(.*?)</tr>", page.split("<tbody>")[1])]

    for rows in (ffc.flat_files.option_eod(DAY), ffc.flat_files.stock_eod(DAY)):
        table, n = rows.to_arrow(), len(rows)
        page = rows._repr_html_()
        assert f"FlatFileRowList: {n:,} rows \u00d7 {table.num_columns} columns" in page
        header, body = shown(page)
        assert n > 10 and header == [""] + table.column_names
        types = re.findall(r"<td><small>(.*?)</small></td>", page.split("<tbody>")[0])
        assert types == [str(f.type) for f in table.schema]  # under each column's name
        at = [*range(5), None, *range(n - 5, n)]
        assert [r[0] for r in body] == [str(i) if i is not None else "&#8230;" for i in at]
        for r, i in zip(body, at):
            if i is not None:
                assert r[1:] == [str(table.column(c)[i].as_py()) for c in range(table.num_columns)]
        assert repr(rows) == f"FlatFileRowList({n} rows)"
    assert "None" in body[0]  # a stock's option columns


@pytest.mark.parametrize("method, sec, req", SHORTCUTS)
def test_every_dataset_reads_through_the_arrow_stream(ffc, method, sec, req):
    rows = getattr(ffc.flat_files, method)(DAY)
    assert assert_every_consumer_reads(rows).to_pylist() == oracle(sec, req)[1]


def test_polars_reads_the_row_lists_with_pyarrow_absent(ffc, tmp_path):
    from polars.testing import assert_frame_equal

    methods = [m for m, _, _ in SHORTCUTS]
    make_lists = textwrap.dedent(f"""
        import velqor
        config = velqor.Config.production()
        config.flatfiles_max_attempts = 1
        with velqor.Client(email="user@example.com", password="pw", config=config) as client:
            lists = [(m, getattr(client.flat_files, m)({DAY!r})) for m in {methods!r}]
    """)
    frames = polars_frames_without_pyarrow(make_lists, tmp_path, run_python)
    assert sorted(frames) == sorted(methods)
    for m in methods:
        assert_frame_equal(frames[m], getattr(ffc.flat_files, m)(DAY).to_polars())


def test_empty_list_and_repeated_names(ffc, ff):
    import polars as pl
    import pyarrow as pa

    ff.command(cmd="blob", hex=w.assemble_blob([1, 5, 0], [], w.OPTION).hex())
    rows = ffc.flat_files.option_eod(DAY)
    assert len(rows) == 0 and not rows and repr(rows) == "FlatFileRowList(0 rows)"
    table = rows.to_arrow()
    assert table.num_columns == 0 and table.num_rows == 0
    assert pa.table(rows).equals(table) and pl.DataFrame(rows).shape == (0, 0)
    assert rows.to_list() == [] and len(rows.to_pandas()) == 0 and rows.to_polars().height == 0
    assert "FlatFileRowList: 0 rows \u00d7 0 columns" in rows._repr_html_()
    # The columns its file's header names, for an empty output of the day (the command's).
    assert rows._columns_schema() == pa.schema([
        ("symbol", pa.utf8(), False), ("expiration", pa.int32()), ("strike", pa.float64()),
        ("right", pa.utf8()), ("ms_of_day", pa.int32(), False),
        ("ms_of_day2", pa.int32(), False), ("date", pa.int32(), False)])
    # Two columns of one name: the dict keeps the later value, Arrow keeps both columns.
    blob = w.build_blob([250, 250, 0], [({"root": "SPY"}, [[5, 7, 20240102]])], w.STOCK)
    ff.command(cmd="blob", hex=blob.hex())
    rows = ffc.flat_files.stock_eod(DAY)
    assert rows.to_list() == [{"symbol": "SPY", "expiration": None, "strike": None,
                               "right": None, "unknown_250": 7, "date": 20240102}]
    assert rows.to_arrow().column_names == ["symbol", "expiration", "strike", "right",
                                            "unknown_250", "unknown_250", "date"]
    assert pa.table(rows).equals(rows.to_arrow())
    assert rows._columns_schema() == rows.to_arrow().schema


# --- argument checks --------------------------------------------------------------------------

SEC_MSG = "sec_type must be OPTION, STOCK or INDEX, got "
REQ_MSG = "req_type must be EOD, QUOTE, OPEN_INTEREST, OHLC, TRADE or TRADE_QUOTE, got "
FMT_MSG = "format must be csv, json, jsonl, ndjson or html, got "


def checked(message):
    """The text of a setting check's refusal as the exception shows it."""
    return f"configuration error ({message}): {message}"


@pytest.mark.parametrize("call, exc, text", [
    (lambda c, d: c.flat_files.request(" option", "EOD", DAY), velqor.InvalidParameterError,
     SEC_MSG + '" option"'),
    (lambda c, d: c.flat_files.request("bond", "nonsense", DAY), velqor.InvalidParameterError,
     SEC_MSG + '"bond"'),
    (lambda c, d: c.flat_files.request("STOCK", "trade quote", DAY), velqor.InvalidParameterError,
     REQ_MSG + '"trade quote"'),
    (lambda c, d: c.flat_files.request("OPTION", "TRADE-QUOTE", DAY),
     velqor.InvalidParameterError, REQ_MSG + '"TRADE-QUOTE"'),
    (lambda c, d: c.flat_files.request("INDEX", "EOD", DAY), velqor.InvalidParameterError,
     checked("flatfiles.dataset: flat-file service does not serve index eod")),
    (lambda c, d: c.flat_files.request("STOCK", "QUOTE", DAY), velqor.InvalidParameterError,
     checked("flatfiles.dataset: flat-file service does not serve stock quote")),
    (lambda c, d: c.flat_files.stock_eod("20240230"), velqor.InvalidParameterError,
     checked('flatfiles.date: date "20240230" is not a valid Gregorian date')),
    (lambda c, d: c.flat_files.option_eod("2024-01-02"), velqor.InvalidParameterError,
     checked('flatfiles.date: date "2024-01-02" must be YYYYMMDD digits')),
    (lambda c, d: c.flat_files.stock_eod(20240102), TypeError, "date"),
    (lambda c, d: c.flat_files.request(0, 1, 2), TypeError, "sec_type"),
    (lambda c, d: c.flat_files.request("OPTION", "EOD", 20240102), TypeError, "date"),
    (lambda c, d: c.flatfile_to_path("STOCK", "EOD", DAY, str(d / "o"), "jsonlines"),
     velqor.InvalidParameterError, FMT_MSG + '"jsonlines"'),
    (lambda c, d: c.flatfile_to_path("", "EOD", DAY, str(d / "o")),
     velqor.InvalidParameterError, SEC_MSG + '""'),
    (lambda c, d: c.flatfile_to_path("STOCK", "EOD", DAY, str(d) + "/.."),
     velqor.InvalidParameterError, lambda d: f'path must name a file, got "{d}/.."'),
    (lambda c, d: c.flatfile_to_path("STOCK", "EOD", DAY, ""),
     velqor.InvalidParameterError, 'path must name a file, got ""'),
    (lambda c, d: c.flatfile_to_path("STOCK", "EOD", DAY, str(d / "adir")),
     velqor.InvalidParameterError, lambda d: f'path must name a file, got "{d}/adir"'),
    (lambda c, d: c.flatfile_to_path("STOCK", "EOD", DAY, 5), TypeError, "path"),
    (lambda c, d: c.flatfile_to_path("STOCK", "EOD", DAY, str(d / "o"), format=1),
     TypeError, "format"),
])
def test_bad_input_reaches_nothing(ffc, ff, tmp_path, call, exc, text):
    (tmp_path / "adir.csv").mkdir()
    before = len(ff.command(cmd="received")["frames"])
    with pytest.raises(exc) as info:
        call(ffc, tmp_path)
    if callable(text):
        text = text(tmp_path)
    if exc is TypeError:
        assert text in str(info.value) + "".join(getattr(info.value, "__notes__", []))
    else:
        assert str(info.value) == text
    assert len(ff.command(cmd="received")["frames"]) == before
    assert sorted(os.listdir(tmp_path)) == ["adir.csv"]
    assert raw_blobs(DAY) == [] and raw_blobs("20240230") == []


def test_check_order_on_a_closed_client(ff, tmp_path):
    c = velqor.Client(email="user@example.com", password="pw", config=make_config())
    ns = c.flat_files
    c.close()
    # Parsing comes first: a bad argument is reported, not the closed client.
    with pytest.raises(velqor.InvalidParameterError, match="^sec_type must"):
        c.flatfile_to_path("bond", "EOD", DAY, str(tmp_path / "o"))
    with pytest.raises(velqor.InvalidParameterError, match="^path must name a file"):
        c.flatfile_to_path("STOCK", "EOD", DAY, "/")
    for call in (lambda: c.flatfile_to_path("STOCK", "EOD", DAY, str(tmp_path / "o")),
                 lambda: c.flatfile_to_path_async("STOCK", "EOD", DAY, str(tmp_path / "o")),
                 lambda: c.flat_files):
        with pytest.raises(RuntimeError, match=CLOSED):
            call()
    # A namespace taken before the close keeps working.
    assert len(ns.stock_eod(DAY)) > 0


# --- flatfile_to_path ---------------------------------------------------------------------------

@pytest.mark.parametrize("given, fmt, out, kind", [
    ("out", None, "out.csv", "csv"),
    ("out.csv", "csv", "out.csv", "csv"),
    ("out.txt", "json", "out.txt", "json"),
    (".hidden", "html", ".hidden.html", "html"),
    ("out/", "CSV", "out.csv", "csv"),
    ("x", "NDJSON", "x.jsonl", "jsonl"),
    ("new/dir/day", "jsonl", "new/dir/day.jsonl", "jsonl"),
])
def test_to_path_rule_and_content(ffc, tmp_path, monkeypatch, given, fmt, out, kind):
    monkeypatch.chdir(tmp_path)
    blob, _ = oracle("OPTION", "EOD")
    result = ffc.flatfile_to_path("option", "eod", DAY, given, fmt)
    assert result == out  # relative stays relative
    with open(out, encoding="utf-8", newline="") as f:
        text = f.read()
    if kind == "html":
        assert text.lstrip().lower().startswith("<!doctype html") or "<table" in text
    else:
        ok, detail = w.check_output(blob, w.OPTION, kind, text)
        assert ok, detail
    leftovers = [os.path.relpath(os.path.join(d, f)) for d, _, files in os.walk(".") for f in files]
    assert leftovers == [out]


def test_to_path_async_and_concurrent_requests(ffc, tmp_path):
    _, want = oracle("STOCK", "TRADE_QUOTE")

    async def main():
        path = await ffc.flatfile_to_path_async("STOCK", "TRADE_QUOTE", DAY, str(tmp_path / "d"),
                                                "jsonl")
        lists = await asyncio.gather(*(ffc.flat_files.request_async("STOCK", "TRADE_QUOTE", DAY)
                                       for _ in range(4)))
        return path, lists

    path, lists = asyncio.run(main())
    assert path == str(tmp_path / "d.jsonl")
    assert [json.loads(line) for line in open(path)] == [
        {k: v for k, v in r.items() if k not in ("expiration", "strike", "right")} for r in want]
    assert all(rows.to_list() == want for rows in lists)
    assert os.listdir(tmp_path) == ["d.jsonl"]
    assert raw_blobs(DAY) == []


def test_async_client_and_market_data_client_lookups(ff, tmp_path):
    cfg = make_config()
    _, want = oracle("STOCK", "EOD")

    async def main():
        async with velqor.AsyncClient(velqor.Credentials("user@example.com", "pw"), cfg) as ac:
            assert ac.stock_eod_async.__self__.__class__.__name__ == "FlatFilesNamespace"
            assert ac.request_async.__self__.__class__.__name__ == "FlatFilesNamespace"
            assert ac.flatfile_to_path_async.__self__.__class__.__name__ == "Client"
            assert ac.stock_list_symbols_async.__self__.__class__.__name__ == "MarketDataView"
            assert type(ac.flat_files).__name__ == "FlatFilesNamespace"
            rows = await ac.stock_eod_async(DAY)
            path = await ac.flatfile_to_path_async("STOCK", "EOD", DAY, str(tmp_path / "a"))
            return rows.to_list(), path

    rows, path = asyncio.run(main())
    assert rows == want and path == str(tmp_path / "a.csv")

    mc = velqor.MarketDataClient(velqor.Credentials("user@example.com", "pw"), cfg)
    assert "flat_files" in dir(type(mc))
    assert mc.flat_files.stock_eod(DAY).to_list() == want
    assert mc.flatfile_to_path("STOCK", "EOD", DAY, str(tmp_path / "m")) == str(tmp_path / "m.csv")
    mc.close()
    with pytest.raises(RuntimeError, match=CLOSED):
        mc.flat_files


# --- nothing lost -----------------------------------------------------------------------------

FAILURES = [
    ("login rejected", {"login": {"frames": [{"code": 102, "id": "login", "hex": "0000"}]}},
     velqor.StreamError, "market-data auth rejected (RemoveReason ord=0)"),
    ("reset", {"reply": [{"blob": {"to": 200, "chunk": 50}}, {"reset": True}]},
     velqor.NetworkError, "Connection reset by peer"),
    ("truncated", {"reply": [{"blob": {"to": 20, "chunk": 10}}, {"close": True}]},
     velqor.StreamError, "stream truncated after 20 bytes"),
    ("rejected", {"reply": [{"frame": {"code": 101, "hex": "6e6f"}}]},
     velqor.StreamError, "FLAT_FILE request rejected: no"),
]


@pytest.mark.parametrize("name, script, exc, text", FAILURES, ids=[f[0] for f in FAILURES])
@pytest.mark.parametrize("old", [False, True])
def test_failures_leave_nothing(ffc, ff, tmp_path, name, script, exc, text, old):
    for listener in range(len(ff.ports)):
        ff.command(cmd="script", listener=listener, connections=[], default=script)
    dest = tmp_path / "day.csv"
    if old:
        dest.write_text("old\n")
    with pytest.raises(velqor.QuorvinError) as info:
        ffc.flatfile_to_path("OPTION", "EOD", DAY, str(dest))
    assert isinstance(info.value, exc) and text in str(info.value), repr(info.value)
    with pytest.raises(velqor.QuorvinError):
        ffc.flat_files.option_eod(DAY)
    assert os.listdir(tmp_path) == (["day.csv"] if old else [])
    if old:
        assert dest.read_text() == "old\n"
    assert raw_blobs(DAY) == []


def internal(detail):
    """The text of an internal error as the exception shows it: its detail as kind and message."""
    return f"configuration error (internal: {detail}): {detail}"


# Blobs that cannot be decoded, and the error each raises, as the table of errors says (docs/guide/errors.md).
CORRUPT_BLOBS = {
    "shorter than its header": ("0000", velqor.NetworkError,
                                "IO error: failed to fill whole buffer"),
    "cut inside its header": ("000000010000000100", velqor.NetworkError,
                              "IO error: failed to fill whole buffer"),
    "a column count out of range": ("ffffffff", velqor.ConfigError,
                                    internal("flatfiles: fmt_count -1 out of plausible range")),
    "sections longer than the blob": ("00000000" + "0000000000000064" + "0000000000000000",
                                      velqor.ConfigError,
                                      internal("flatfiles: blob truncated \u2014 header expected "
                                               "120 bytes total, got 20")),
}


@pytest.mark.parametrize("case", CORRUPT_BLOBS)
def test_corrupt_blob(ffc, ff, tmp_path, case):
    blob, exc, text = CORRUPT_BLOBS[case]
    ff.command(cmd="blob", hex=blob)
    for pull in (lambda: ffc.flatfile_to_path("OPTION", "EOD", DAY, str(tmp_path / "x")),
                 lambda: ffc.flat_files.option_eod(DAY)):
        with pytest.raises(velqor.QuorvinError) as info:
            pull()
        assert type(info.value) is exc and str(info.value) == text, repr(info.value)
    assert os.listdir(tmp_path) == [] and raw_blobs(DAY) == []


def test_task_cancel_during_download(ffc, ff, tmp_path):
    for listener in range(len(ff.ports)):
        ff.command(cmd="script", listener=listener, connections=[],
                   default={"reply": [{"blob": {"to": 64}}, {"stall": True}]})
    dest = tmp_path / "day.json"
    dest.write_text("[]")

    async def main():
        before = len(requests_sent(ff))
        tasks = [asyncio.ensure_future(ffc.flatfile_to_path_async("OPTION", "EOD", DAY, str(dest),
                                                                  "json")),
                 asyncio.ensure_future(ffc.flat_files.option_eod_async(DAY))]
        while len(requests_sent(ff)) < before + 2:
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.1)
        for t in tasks:
            t.cancel()
        for t in tasks:
            with pytest.raises(asyncio.CancelledError):
                await t

    asyncio.run(main())
    deadline = time.monotonic() + 5
    while (len(os.listdir(tmp_path)) > 1 or raw_blobs(DAY)) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert os.listdir(tmp_path) == ["day.json"] and dest.read_text() == "[]"
    assert raw_blobs(DAY) == []


def _subprocess_env(ff):
    env = {k: v for k, v in os.environ.items() if k.startswith("QUORVIN_")}
    env.update(ff.env)
    return env


def test_sigint_ends_a_stalled_pull_promptly(ff, tmp_path):
    for listener in range(len(ff.ports)):
        ff.command(cmd="script", listener=listener, connections=[],
                   default={"reply": [{"blob": {"to": 64}}, {"stall": True}]})
    dest = tmp_path / "day.csv"
    dest.write_text("old\n")
    code = CHECKED_WAITS + textwrap.dedent(f"""
        import time, velqor
        cfg = velqor.Config.production()
        cfg.flatfiles_max_attempts = 1
        c = velqor.Client(email="user@example.com", password="pw", config=cfg)
        for call in (lambda: c.flatfile_to_path("OPTION", "EOD", "{DAY}", {str(dest)!r}),
                     lambda: c.flat_files.option_eod("{DAY}")):
            try:
                with checked_wait() as wait:
                    call()
                print("returned", flush=True)
            except KeyboardInterrupt:
                print("interrupted", time.time(), wait, flush=True)
        c.close()
    """)
    before = len(requests_sent(ff))
    with python_child(code, _subprocess_env(ff), stdout=subprocess.PIPE,
                      stderr=subprocess.PIPE) as proc:
        for pulls in (1, 2):
            # Sent once the pull's request is in, which the fake answers with 64 bytes and then
            # stalls: the child's main thread is inside the pull by then.
            assert wait_for(lambda: len(requests_sent(ff)) >= before + pulls)
            interrupt_checked_wait(proc, "interrupted")
        ended_ok(proc)
    deadline = time.monotonic() + 5
    while (len(os.listdir(tmp_path)) > 1 or raw_blobs(DAY)) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert os.listdir(tmp_path) == ["day.csv"] and dest.read_text() == "old\n"
    assert raw_blobs(DAY) == []


def test_write_failure_under_file_size_limit(ff, tmp_path):
    dest = tmp_path / "day.csv"
    dest.write_text("old\n")
    code = textwrap.dedent(f"""
        import resource, signal, velqor
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        cfg = velqor.Config.production()
        cfg.flatfiles_max_attempts = 1
        c = velqor.Client(email="user@example.com", password="pw", config=cfg)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            c.flatfile_to_path("OPTION", "TRADE_QUOTE", "{DAY}", {str(dest)!r})
            print("written")
        except velqor.QuorvinError as e:
            print(type(e).__name__, e)
        c.close()
    """)
    ff.command(cmd="blob", synthetic=True, contracts=8, rows=400)
    r = run_python(code, env=_subprocess_env(ff))
    assert r.returncode == 0, r.stderr
    assert "File too large" in r.stdout, r.stdout
    assert os.listdir(tmp_path) == ["day.csv"] and dest.read_text() == "old\n"


@pytest.mark.skipif(os.geteuid() == 0 and not shutil.which("setpriv"),
                    reason="needs setpriv to drop root's capabilities")
def test_a_pull_into_a_write_only_directory(ff, tmp_path):
    # A drop box (mode 0300): the pull may create and rename files there but not open the
    # directory itself. The child cannot override that: root's capabilities are dropped for it.
    box = tmp_path / "box"
    box.mkdir(mode=0o300)
    box.chmod(0o300)
    dest = box / "day.csv"
    code = textwrap.dedent(f"""
        import json, logging, os, velqor
        warnings = []
        class Keep(logging.Handler):
            def emit(self, record):
                warnings.append(record.getMessage())
        logging.getLogger("flatfiles").addHandler(Keep())
        try:
            os.close(os.open({str(box)!r}, os.O_RDONLY | os.O_DIRECTORY))
            print("box readable")
        except PermissionError:
            print("box unreadable")
        cfg = velqor.Config.production()
        cfg.flatfiles_max_attempts = 1
        with velqor.Client(email="user@example.com", password="pw", config=cfg) as c:
            try:
                print("written", c.flatfile_to_path("OPTION", "EOD", "{DAY}", {str(dest)!r}))
            except velqor.QuorvinError as e:
                print("failed", type(e).__name__, e)
        print(json.dumps([w for w in warnings if "directory" in w]))
    """)
    unprivileged = ["setpriv", "--bounding-set=-all"] if os.geteuid() == 0 else []
    r = subprocess.run(unprivileged + python_command(code), env=child_env(_subprocess_env(ff)),
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "box unreadable", lines
    assert lines[1] == f"written {dest}", lines
    # The rename stands; the directory's sync is what could not be had.
    # Once, for the file the pull leaves: the downloaded blob is no file the caller keeps.
    [warned] = json.loads(lines[2])
    assert warned.startswith("file published, but syncing its directory failed")
    assert f"path={dest} " in warned, warned
    # Whole: the same bytes as a pull into a directory that can be read.
    box.chmod(0o700)
    with velqor.Client(email="user@example.com", password="pw", config=make_config()) as c:
        c.flatfile_to_path("OPTION", "EOD", DAY, str(tmp_path / "open.csv"))
    assert dest.read_bytes() == (tmp_path / "open.csv").read_bytes()
    assert sorted(os.listdir(box)) == ["day.csv"]


def test_flatfiles_log_records_hold_no_secret(ff, caplog):
    secret = "s3cr3t-flat-file-password"
    caplog.set_level(logging.DEBUG, logger="flatfiles")
    try:
        with LogRecords("flatfiles", lambda r: r.name == "flatfiles") as arrived:
            with velqor.Client(email="user@example.com", password=secret,
                               config=make_config()) as c:
                c.flat_files.option_open_interest(DAY)
            # The pull logs on its I/O worker, maybe after it has returned: its last record is
            # the end of the file.
            assert arrived.wait_past("FLAT_FILE_END "), (
                "the pull logs under the flatfiles logger", arrived.seen)
        records = arrived.records
        for r in records:
            assert secret not in r.getMessage() and secret not in repr(r.__dict__)
    finally:
        logging.getLogger("flatfiles").setLevel(logging.NOTSET)
