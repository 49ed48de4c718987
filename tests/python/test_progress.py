"""`progress=` of the long calls against the fakes: which methods take it, the counts it reports
against what the fakes sent, where and how often it is called, an exception of it stopping the
work with nothing left, the bar of `progress=True` on a terminal, and Ctrl-C while it reports."""

import asyncio
import contextlib
import fcntl
import inspect
import os
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import textwrap
import threading
import time
import types

import pytest

import velqor
from conftest import (CHECKED_WAITS, child_env, hold_point, interrupt_checked_wait, let_go,
                      python_command, readline_within, wait_for, wait_held)
from stream_support import class_name, table
from test_builders import UNBANDED
from test_flat_files import (DAY, ff, ff_servers, ffc, make_config, oracle,  # noqa: F401
                             raw_blobs, requests_sent)
from testing.dravoq_fake import encode_chunks

FORMS = ["blocking", "awaitable"]


class Recorder:
    """A progress callable that keeps what it was given and the thread it was called on."""

    def __init__(self, fail_at=None, error=None):
        self.seen, self.threads, self.fail_at, self.error = [], set(), fail_at, error

    def __call__(self, p):
        self.seen.append(p)
        self.threads.add(threading.get_ident())
        if self.fail_at is not None and self.fail_at(p):
            raise self.error


def check_reports(seen, bytes_received, rows, bands=None):
    """The reports of a call that succeeded: monotonic, `finished` on the last alone, the last
    equal to the whole."""
    assert seen, "no report"
    assert [p.finished for p in seen] == [False] * (len(seen) - 1) + [True]
    for name in ("bytes_received", "bands_done", "rows", "elapsed"):
        values = [getattr(p, name) for p in seen]
        assert values == sorted(values), (name, values)
    last = seen[-1]
    assert (last.bytes_received, last.rows) == (bytes_received, rows), last
    assert last.bytes_total is None
    assert all(p.bands_total in (None, bands) for p in seen)
    assert (last.bands_done, last.bands_total) == ((bands, bands) if bands else (0, None)), last


def run_form(form, call):
    """call(suffix) makes the call of that form: "" blocking, "_async" an awaitable."""
    if form == "blocking":
        return call("")

    async def main():
        return await call("_async")

    return asyncio.run(main())


# --- which calls take it ------------------------------------------------------------------------

def banded_endpoints():
    md = velqor.MarketDataView
    names = [n for n in dir(md) if not n.startswith("_") and not n.endswith(("_async", "_builder"))
             and n != "cached"]
    return names, {n for n in names if hasattr(getattr(velqor, class_name(n)), "stream")} - UNBANDED


def test_the_keyword_is_on_the_long_calls_alone_and_last():
    names, banded = banded_endpoints()
    assert len(banded) == 25
    for name in names:
        for fn in (getattr(velqor.MarketDataView, name),
                   getattr(velqor.MarketDataView, name + "_async")):
            params = list(inspect.signature(fn).parameters.values())
            if name in banded:
                assert params[-1].name == "progress", name
                assert params[-1].kind is params[-1].KEYWORD_ONLY and params[-1].default is None
                assert params[-2].name == "timeout_ms"
                assert "`progress`:" in fn.__doc__
            else:
                assert "progress" not in [p.name for p in params], name
        cls = getattr(velqor, class_name(name))
        for run in ("list", "list_async"):
            shown = str(inspect.signature(getattr(cls, run)))
            assert shown == ("(self, /, *, progress=None)" if name in banded else "(self, /)"), name
        for run in ("stream", "stream_async"):
            if hasattr(cls, run):
                assert str(inspect.signature(getattr(cls, run))) == (
                    "(self, /, handler, *, progress=None)")
        for run in ("to_parquet", "to_parquet_async"):
            if hasattr(cls, run):
                assert str(inspect.signature(getattr(cls, run))) == (
                    "(self, /, path, *, progress=None)")
    ns = velqor.FlatFilesNamespace
    for name in [n for n in dir(ns) if not n.startswith("_")]:
        assert str(inspect.signature(getattr(ns, name))).endswith(", *, progress=None)"), name
    for fn in (velqor.Client.flatfile_to_path, velqor.Client.flatfile_to_path_async):
        assert str(inspect.signature(fn)) == (
            "(self, /, sec_type, req_type, date, path, format=None, *, progress=None)")


def test_a_program_makes_a_report_with_keywords_to_try_its_callable():
    made = velqor.Progress(bytes_received=10, bytes_total=100, bands_done=1, bands_total=4,
                           rows=7, elapsed=0.5, finished=True)
    assert (made.bytes_received, made.bytes_total, made.bands_done, made.bands_total, made.rows,
            made.elapsed, made.finished) == (10, 100, 1, 4, 7, 0.5, True)
    assert repr(made) == ("Progress(bytes_received=10, bytes_total=100, bands_done=1, "
                          "bands_total=4, rows=7, elapsed=0.500, finished=True)")
    empty = velqor.Progress()
    assert (empty.bytes_received, empty.bytes_total, empty.bands_done, empty.bands_total,
            empty.rows, empty.elapsed, empty.finished) == (0, None, 0, None, 0, 0.0, False)
    assert velqor.Progress(bytes_total=None, elapsed=2).elapsed == 2.0
    assert str(inspect.signature(velqor.Progress)) == (
        "(*, bytes_received=0, bytes_total=None, bands_done=0, bands_total=None, rows=0, "
        "elapsed=0.0, finished=False)")
    for kwargs, exc, note in [({"rows": -1}, OverflowError, "rows"),
                              ({"bytes_total": "1"}, TypeError, "bytes_total"),
                              ({"finished": 1}, TypeError, "finished"),
                              ({"elapsed": "1"}, TypeError, "elapsed")]:
        with pytest.raises(exc) as e:
            velqor.Progress(**kwargs)
        assert e.value.__notes__ == [f"while processing '{note}'"], kwargs
    with pytest.raises(TypeError, match="takes 0 positional arguments but 1 was given"):
        velqor.Progress(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'bytes'"):
        velqor.Progress(bytes=1)


@pytest.mark.parametrize("value, text", [
    (1, "progress must be a callable, True or None, not 'int'"),
    ("yes", "progress must be a callable, True or None, not 'str'"),
])
def test_a_value_that_is_no_callable_is_refused_before_anything_is_sent(services, client, ff,
                                                                          tmp_path, value, text):
    md = client.market_data
    before = requests_sent(ff)
    calls = [lambda: md.stock_history_trade("AAPL", progress=value),
             lambda: md.stock_history_trade_builder("AAPL").list(progress=value),
             lambda: md.stock_history_trade_builder("AAPL").stream(print, progress=value),
             lambda: client.flat_files.option_eod(DAY, progress=value),
             lambda: client.flatfile_to_path("OPTION", "EOD", DAY, str(tmp_path / "x"),
                                             progress=value)]
    for call in calls:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == text
        assert info.value.__notes__ == ["while processing 'progress'"]
    assert services.requests() == [] and os.listdir(tmp_path) == []
    assert requests_sent(ff) == before


def test_none_and_false_report_nothing(services, client):
    services.script("GetStockHistoryTrade", [{"table": table("stock_history_trade", 3)}])
    md = client.market_data
    for value in (None, False):
        assert len(md.stock_history_trade("AAPL", progress=value)) == 3
        assert len(md.stock_history_trade_builder("AAPL").list(progress=value)) == 3


# --- counts against what the fakes sent ---------------------------------------------------------

def connect(bulk_fetch, pool=4, timeout_secs=None):
    """A client of the historical fake; `timeout_secs` bounds each of its calls where only the
    progress callable is to end them, so that a call it fails to end fails the test in seconds."""
    cfg = velqor.Config.production()
    cfg.bulk_fetch = bulk_fetch
    cfg.max_concurrent_requests = pool
    if timeout_secs is not None:
        cfg.request_timeout_secs = timeout_secs
    return velqor.Client(email="user@example.com", password="pw", config=cfg)


# The bound of a call that only its progress callable is to end: long beyond a report's coming,
# short beside CI's own limit.
STOP_BOUND_SECS = 10


@contextlib.contextmanager
def stopped_by(error):
    """The block raises `error`, the callable's, and ends before STOP_BOUND_SECS: a call the
    callable failed to stop runs into its bound instead, and raises the callable's exception
    only then."""
    began = time.monotonic()
    with pytest.raises(type(error)) as info:
        yield
    took = time.monotonic() - began
    assert info.value is error
    assert took < STOP_BOUND_SECS, f"ended by its bound after {took:.1f} s, not by the callable"


ROWS, CHUNK_ROWS = 12, 5


def sent_bytes():
    """The message bytes of one reply of the trades the fake is scripted with."""
    return sum(len(m) for m in encode_chunks(table("stock_history_trade", ROWS), CHUNK_ROWS))


# (bulk_fetch, the range): one request, or January cut into bands.
PULLS = {"one request": ("off", "20240102"), "cut into bands": ("auto", "20240131")}
RUNS = ["method", "list", "stream"]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("pull", PULLS)
def test_the_counts_are_what_the_fake_sent(services, pull, run, form):
    bulk_fetch, end = PULLS[pull]
    services.script("GetStockHistoryTrade",
                    [{"table": table("stock_history_trade", ROWS), "chunk_rows": CHUNK_ROWS}])
    recorder, chunks = Recorder(), []
    with connect(bulk_fetch) as c:
        md = c.market_data

        def call(suffix):
            if run == "method":
                return getattr(md, "stock_history_trade" + suffix)(
                    "AAPL", start_date="20240102", end_date=end, progress=recorder)
            builder = md.stock_history_trade_builder("AAPL").start_date("20240102").end_date(end)
            if run == "list":
                return getattr(builder, "list" + suffix)(progress=recorder)
            return getattr(builder, "stream" + suffix)(chunks.append, progress=recorder)

        out = run_form(form, call)
    bands = len(services.requests("GetStockHistoryTrade"))
    assert (bands > 1) == (pull == "cut into bands")
    rows = len(out) if run != "stream" else sum(len(chunk) for chunk in chunks)
    assert rows == bands * ROWS
    check_reports(recorder.seen, bands * sent_bytes(), rows, bands if bands > 1 else None)
    assert recorder.threads == {threading.get_ident()}


def test_a_retried_request_counts_its_bytes_once(services):
    services.script("GetStockHistoryTrade",
                    [{"table": table("stock_history_trade", ROWS), "chunk_rows": CHUNK_ROWS},
                     {"status": 14, "message": "try again"}],
                    [{"table": table("stock_history_trade", ROWS), "chunk_rows": CHUNK_ROWS}])
    recorder = Recorder()
    with connect("off") as c:
        cfg_rows = c.market_data.stock_history_trade("AAPL", progress=recorder)
    assert len(services.requests("GetStockHistoryTrade")) == 2
    check_reports(recorder.seen, sent_bytes(), len(cfg_rows))


def test_a_retried_download_counts_its_bytes_once(ff, tmp_path):
    # The first connection sends half the blob and closes; the second sends it whole.
    blob, want = oracle("OPTION", "TRADE_QUOTE")
    half = {"reply": [{"blob": {"to": len(blob) // 2, "chunk": 100}}, {"close": True}]}
    ff.command(cmd="script", listener=0, connections=[half], default={})
    cfg = velqor.Config.production()
    cfg.flatfiles_max_attempts = 2
    recorder = Recorder()
    with velqor.Client(email="user@example.com", password="pw", config=cfg) as c:
        c.flatfile_to_path("OPTION", "TRADE_QUOTE", DAY, str(tmp_path / "day"), progress=recorder)
    assert ff.command(cmd="stats")["accepted"][0] == 2
    check_reports(recorder.seen, len(blob), len(want))


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("to_path", [False, True], ids=["row list", "to path"])
def test_a_flat_file_counts_its_blob_and_its_rows(ffc, tmp_path, form, to_path):
    blob, want = oracle("OPTION", "TRADE_QUOTE")
    recorder = Recorder()

    def call(suffix):
        if to_path:
            return getattr(ffc, "flatfile_to_path" + suffix)(
                "OPTION", "TRADE_QUOTE", DAY, str(tmp_path / "day"), progress=recorder)
        return getattr(ffc.flat_files, "option_trade_quote" + suffix)(DAY, progress=recorder)

    out = run_form(form, call)
    assert out == str(tmp_path / "day.csv") if to_path else len(out) == len(want)
    check_reports(recorder.seen, len(blob), len(want))
    assert recorder.threads == {threading.get_ident()}


# --- how often, and on which thread ---------------------------------------------------------------

def trickle(ff, pieces, pause, then=({"end": True},)):
    """Every listener answers with the day's blob cut into `pieces` frames `pause` s apart."""
    blob, _ = oracle("OPTION", "TRADE_QUOTE")
    step = -(-len(blob) // pieces)
    reply = []
    for start in range(0, len(blob), step):
        reply += [{"blob": {"from": start, "to": min(start + step, len(blob))}}, {"sleep": pause}]
    for listener in range(len(ff.ports)):
        ff.command(cmd="script", listener=listener, connections=[],
                   default={"reply": reply + list(then)})
    return blob


@pytest.mark.parametrize("form", FORMS)
def test_a_trickling_download_is_reported_about_ten_times_a_second(ffc, ff, tmp_path, form):
    # 150 frames over 1.5 s at least: a report per frame would be 150 of them.
    blob = trickle(ff, 150, 0.01)
    recorder = Recorder()
    loops = []

    def record(p):
        loops.append(asyncio.get_running_loop() if form == "awaitable" else None)
        recorder(p)

    began = time.monotonic()
    run_form(form, lambda suffix: getattr(ffc, "flatfile_to_path" + suffix)(
        "OPTION", "TRADE_QUOTE", DAY, str(tmp_path / "day"), progress=record))
    took = time.monotonic() - began
    seen = recorder.seen
    check_reports(seen, len(blob), len(oracle("OPTION", "TRADE_QUOTE")[1]))
    running = seen[:-1]
    # Reports while it ran, each a tenth of a second at least after the one before, by the
    # reports' own clock; so no more of them than the call's length allows.
    assert len(running) >= 2, seen
    gaps = [b.elapsed - a.elapsed for a, b in zip(running, running[1:])]
    assert min(gaps) >= 0.1, gaps
    assert running[0].elapsed >= 0.1
    assert len(seen) <= took / 0.1 + 1
    assert 0 < running[0].bytes_received < len(blob)
    assert recorder.threads == {threading.get_ident()}
    if form == "awaitable":
        assert len(set(map(id, loops))) == 1 and loops[0] is not None


class Slow:
    """A progress callable that takes `cost` seconds, and keeps when each report began and ended
    by the test's own clock (the library's is the same monotonic one)."""

    def __init__(self, cost):
        self.cost, self.seen, self.spans = cost, [], []

    def __call__(self, p):
        began = time.monotonic()
        self.seen.append(p)
        time.sleep(self.cost)
        self.spans.append((began, time.monotonic()))


def paced_script(chunks, pause_ms):
    """A reply of `chunks` chunks of one trade each, `pause_ms` apart: the work's own length."""
    script = []
    for _ in range(chunks):
        script += [{"table": table("stock_history_trade", 1)}, {"delay_ms": pause_ms}]
    return script


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("run", ["list", "stream", "to_parquet"])
@pytest.mark.parametrize("pull", PULLS)
def test_a_slow_callable_makes_its_reports_rarer_instead_of_holding_the_work(services, tmp_path,
                                                                              pull, run, form):
    # Each report takes 0.15 s, longer than the period: were the period counted from a report's
    # start, one would be due as soon as the last returned, and come between every two chunks of
    # work that runs on the same thread. A report waits from the end of the last one, the longer
    # the longer that took, so the callable takes a bounded share of the thread's time.
    bulk_fetch, end = PULLS[pull]
    chunks = 40  # each stream lasts 0.8 s at least
    services.script("GetStockHistoryTrade", paced_script(chunks, 20))
    slow, got = Slow(0.15), []
    with connect(bulk_fetch) as c:
        builder = c.market_data.stock_history_trade_builder("AAPL").start_date("20240102")
        builder = builder.end_date(end)

        def call(suffix):
            if run == "list":
                return getattr(builder, "list" + suffix)(progress=slow)
            if run == "stream":
                return getattr(builder, "stream" + suffix)(got.append, progress=slow)
            return getattr(builder, "to_parquet" + suffix)(tmp_path / "out.parquet",
                                                           progress=slow)

        run_form(form, call)
    bands = len(services.requests("GetStockHistoryTrade"))
    check_reports(slow.seen, slow.seen[-1].bytes_received, bands * chunks,
                  bands if bands > 1 else None)
    running = slow.spans[:-1]
    for (began, ended), (next_began, _) in zip(running, running[1:]):
        took = ended - began
        assert next_began - ended >= max(0.1, 4 * took), (took, next_began - ended, slow.spans)
    if run == "stream":
        assert sum(len(chunk) for chunk in got) == bands * chunks
    if run == "to_parquet":
        os.remove(tmp_path / "out.parquet")


def test_a_due_report_waits_for_a_chunk_that_came_as_the_turn_ended(services):
    # A pull cut into bands streamed to a handler: the first band's chunk comes at once, the
    # others' are held at the server. Once the first chunk is handled, a turn of the call's wait
    # finds no chunk and is held as it ends; meanwhile the other bands are let go, a chunk of one
    # is queued for the thread (its delivery held there, so it is), and a report falls due: six
    # periods past the end of the last one (or the call's start), and a report this short waits
    # one. The turn then ends with that chunk waiting: it runs first, and no report comes between
    # the two chunks.
    services.script("GetStockHistoryTrade", [{"table": table("stock_history_trade", 1)}],
                    [{"hold": "later bands"}, {"table": table("stock_history_trade", 1)}])
    handled, reports = [], []  # the chunks handled; how many had been, and when, at each report
    arranged = []  # True once the helper below has done its part, or what it raised

    def arrange():
        try:
            assert wait_held("chunk_turn_ended"), "no turn of the wait was held"
            hold_point("chunk_queued")
            services.let_go("later bands")
            assert wait_held("chunk_queued"), "no chunk of a later band was queued"
            assert let_go("chunk_queued")
            since = reports[-1][1] if reports else began
            time.sleep(max(0.0, since + 0.6 - time.monotonic()))
            assert let_go("chunk_turn_ended"), "the turn was not held through the arranging"
            arranged.append(True)
        except BaseException as e:  # noqa: BLE001 -- reported by the test
            arranged.append(e)

    helper = threading.Thread(target=arrange)

    def handler(chunk):
        handled.append(len(chunk))
        if len(handled) == 1:
            hold_point("chunk_turn_ended")
            helper.start()

    with connect("auto") as c:
        builder = c.market_data.stock_history_trade_builder("AAPL").start_date("20240102")
        began = time.monotonic()
        try:
            builder.end_date("20240131").stream(
                handler, progress=lambda p: reports.append((len(handled), time.monotonic())))
        finally:
            for point in ("chunk_turn_ended", "chunk_queued"):
                let_go(point)
            if helper.ident:
                helper.join(30)
    assert arranged == [True], arranged
    bands = len(services.requests("GetStockHistoryTrade"))
    assert bands > 1 and sum(handled) == bands
    assert [n for n, _ in reports if n == 1] == [], reports


# --- an exception of the callable stops the work -------------------------------------------------

class Stop(Exception):
    pass


@pytest.fixture
def bounded_ffc(ff):
    """A flat-file client whose wait for the next frame is bounded as STOP_BOUND_SECS says."""
    cfg = make_config()
    cfg.flatfiles_read_timeout_secs = STOP_BOUND_SECS
    with velqor.Client(email="user@example.com", password="pw", config=cfg) as c:
        yield c


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("to_path", [False, True], ids=["row list", "to path"])
def test_an_exception_of_the_callable_stops_a_download_and_leaves_nothing(bounded_ffc, ff, tmp_path,
                                                                            form, to_path):
    # A few frames, then the server stalls: only the callable can end the call.
    trickle(ff, 400, 0.01, then=({"stall": True},))
    dest = tmp_path / "day.csv"
    dest.write_text("old\n")
    error = Stop("enough")
    recorder = Recorder(fail_at=lambda p: p.bytes_received > 0, error=error)
    ffc = bounded_ffc

    def call(suffix):
        if to_path:
            return getattr(ffc, "flatfile_to_path" + suffix)(
                "OPTION", "TRADE_QUOTE", DAY, str(dest), progress=recorder)
        return getattr(ffc.flat_files, "option_trade_quote" + suffix)(DAY, progress=recorder)

    with stopped_by(error):
        run_form(form, call)
    assert not recorder.seen[-1].finished and recorder.seen[-1].bytes_received > 0
    assert os.listdir(tmp_path) == ["day.csv"] and dest.read_text() == "old\n"
    assert raw_blobs(DAY) == []
    assert ff.command(cmd="wait_closed", timeout=10) == {"ok": True}


# How a download to a path is stopped while its conversion holds its temporary file: its
# progress callable raises (a blocking call, an awaitable), or a signal handler raises in the
# blocking call's wait (as Ctrl-C does).
STOPS = ["callable, blocking", "callable, awaitable", "signal handler"]


@pytest.mark.parametrize("stop", STOPS)
def test_a_stopped_download_raises_once_its_conversion_gave_its_file_up(ffc, ff, tmp_path, stop):
    # The conversion is held once its output's temporary file exists, until the call, cancelled,
    # waits for it: the exception comes only after that file is gone, whoever raised it.
    dest = tmp_path / "day.csv"
    dest.write_text("old\n")
    error, seen_held = Stop("enough"), []

    def held_now():
        if not wait_held("convert_output"):
            return False
        seen_held.append(sorted(os.listdir(tmp_path)))
        return True

    def progress(p):
        if p.bytes_received and held_now():
            raise error

    def raise_error(signum, frame):
        raise error

    def interrupt():
        if held_now():
            os.kill(os.getpid(), signal.SIGUSR1)

    hold_point("convert_output")
    before = signal.signal(signal.SIGUSR1, raise_error)
    interrupter = threading.Thread(target=interrupt)
    try:
        if stop == "signal handler":
            interrupter.start()
        with stopped_by(error):
            run_form("awaitable" if stop.endswith("awaitable") else "blocking",
                     lambda suffix: getattr(ffc, "flatfile_to_path" + suffix)(
                         "OPTION", "TRADE_QUOTE", DAY, str(dest),
                         progress=None if stop == "signal handler" else progress))
        left = sorted(os.listdir(tmp_path))
    finally:
        if interrupter.ident is not None:
            interrupter.join()
        signal.signal(signal.SIGUSR1, before)
        still_held = let_go("convert_output")
    # The seam held the conversion with its temporary file made (and beside it the blob), and
    # the call's wait for it let it go.
    assert len(seen_held) == 1 and len(seen_held[0]) == 3, seen_held
    assert [n for n in seen_held[0] if n.startswith("day.csv.") and n.endswith(".tmp")], seen_held
    assert left == ["day.csv"] and dest.read_text() == "old\n"
    assert not still_held, "the call did not wait for its conversion"


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("run", RUNS)
def test_an_exception_of_the_callable_stops_a_pull(services, run, form):
    # Every band sends a chunk, then waits for good.
    services.script("GetStockHistoryTrade",
                    [{"table": table("stock_history_trade", 2)}, {"hang": True}])
    error = Stop("enough")
    recorder = Recorder(fail_at=lambda p: p.rows > 0, error=error)
    with connect("auto", timeout_secs=STOP_BOUND_SECS) as c:
        md = c.market_data

        def call(suffix):
            builder = md.stock_history_trade_builder("AAPL").start_date("20240102").end_date(
                "20240131")
            if run == "method":
                return getattr(md, "stock_history_trade" + suffix)(
                    "AAPL", start_date="20240102", end_date="20240131", progress=recorder)
            if run == "list":
                return getattr(builder, "list" + suffix)(progress=recorder)
            return getattr(builder, "stream" + suffix)(lambda chunk: None, progress=recorder)

        with stopped_by(error):
            run_form(form, call)
        calls = len(recorder.seen)
        bands = len(services.requests("GetStockHistoryTrade"))
        assert bands > 1
        # Every request of the pull was reset, and nothing is reported after the exception.
        assert wait_for(lambda: services.cancelled() >= bands)
        assert len(recorder.seen) == calls
        # The permits came back: a pull after it runs.
        services.script("GetStockHistoryTrade", [{"table": table("stock_history_trade", 2)}])
        assert len(md.stock_history_trade("AAPL", progress=Recorder())) == 2


@pytest.mark.parametrize("form", FORMS)
def test_an_exception_of_the_last_report_is_raised_from_the_call(services, client, form):
    services.script("GetStockHistoryTrade", [{"table": table("stock_history_trade", 3)}])
    error = Stop("at the end")
    recorder = Recorder(fail_at=lambda p: p.finished, error=error)
    with pytest.raises(Stop) as info:
        run_form(form, lambda suffix: getattr(client.market_data, "stock_history_trade" + suffix)(
            "AAPL", progress=recorder))
    assert info.value is error and recorder.seen[-1].finished


# Every call that writes a file: (what it writes, the call given the destination and the progress).
WRITERS = {
    "flat file to a path": ("day.csv", lambda c, suffix, dest, progress: getattr(
        c, "flatfile_to_path" + suffix)("OPTION", "TRADE_QUOTE", DAY, str(dest),
                                        progress=progress)),
    "Parquet, one request": ("out.parquet", lambda c, suffix, dest, progress: getattr(
        c.market_data.stock_history_trade_builder("AAPL").start_date("20240102"),
        "to_parquet" + suffix)(dest, progress=progress)),
    "Parquet, cut into bands": ("out.parquet", lambda c, suffix, dest, progress: getattr(
        c.market_data.stock_history_trade_builder("AAPL").start_date("20240102").end_date(
            "20240131"), "to_parquet" + suffix)(dest, progress=progress)),
}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("writer", WRITERS)
def test_an_exception_of_the_last_report_leaves_no_file(services, ff, tmp_path, writer, form):
    # The last report comes once the file is whole and before it takes its name: what it raises
    # gives the file up, as an earlier report's exception does, and keeps an older one.
    services.script("GetStockHistoryTrade", [{"table": table("stock_history_trade", 3)}])
    name, write = WRITERS[writer]
    dest = tmp_path / name
    dest.write_bytes(b"old\n")
    error, seen_then = Stop("at the end"), []

    def progress(p):
        if p.finished:
            seen_then.append(dest.read_bytes())
            raise error

    cfg = make_config()
    cfg.bulk_fetch = "auto"
    with velqor.Client(email="user@example.com", password="pw", config=cfg) as c:
        with pytest.raises(Stop) as info:
            run_form(form, lambda suffix: write(c, suffix, dest, progress))
    assert info.value is error
    assert seen_then == [b"old\n"]
    assert os.listdir(tmp_path) == [name] and dest.read_bytes() == b"old\n"
    assert raw_blobs(DAY) == []


@pytest.mark.parametrize("form", FORMS)
def test_work_that_fails_gets_no_last_report(services, client, form):
    services.script("GetStockHistoryTrade", [{"table": table("stock_history_trade", 2)},
                                             {"delay_ms": 300},
                                             {"status": 3, "message": "no such symbol"}])
    recorder = Recorder()
    with pytest.raises(velqor.QuorvinError, match="no such symbol"):
        run_form(form, lambda suffix: getattr(client.market_data, "stock_history_trade" + suffix)(
            "AAPL", progress=recorder))
    assert recorder.seen and not any(p.finished for p in recorder.seen)


def test_a_cancelled_awaitable_reports_no_more_and_leaves_nothing(ffc, ff, tmp_path):
    trickle(ff, 400, 0.01, then=({"stall": True},))
    recorder = Recorder()

    async def main():
        task = asyncio.ensure_future(ffc.flatfile_to_path_async(
            "OPTION", "TRADE_QUOTE", DAY, str(tmp_path / "day"), progress=recorder))
        while not recorder.seen:
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        reported = len(recorder.seen)
        # Longer than a report of counts that did not move waits: a timer that went on would
        # have reported meanwhile.
        await asyncio.sleep(1.5)
        return reported

    reported = asyncio.run(main())
    assert len(recorder.seen) == reported
    assert not any(p.finished for p in recorder.seen)
    assert wait_for(lambda: os.listdir(tmp_path) == [] and raw_blobs(DAY) == [])


def test_a_blocking_call_inside_the_callable_is_refused(services, client):
    services.script("GetStockHistoryTrade", [{"table": table("stock_history_trade", 1)},
                                             {"delay_ms": 400},
                                             {"table": table("stock_history_trade", 1)}])
    md = client.market_data

    def nested(p):
        md.stock_list_symbols()

    with pytest.raises(velqor.QuorvinError) as info:
        md.stock_history_trade("AAPL", progress=nested)
    assert "from inside a Python streaming delivery handler" in str(info.value)


# --- progress=True --------------------------------------------------------------------------------

BAR_CHILD = textwrap.dedent("""
    import asyncio, os, sys, velqor
    if os.environ.get("NO_TQDM"):
        sys.modules["tqdm"] = None  # an import of it fails as where it is not installed
    cfg = velqor.Config.production()
    cfg.flatfiles_max_attempts = 1
    with velqor.Client(email="user@example.com", password="pw", config=cfg) as c:
        args = ("OPTION", "TRADE_QUOTE", sys.argv[2], sys.argv[1])
        if os.environ.get("AWAITABLE"):
            async def main():
                return await c.flatfile_to_path_async(*args, progress=True)
            path = asyncio.run(main())
        else:
            path = c.flatfile_to_path(*args, progress=True)
    print("DONE", path, flush=True)
""")


def read_all(fd, proc, timeout=30):
    out, deadline = b"", time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the terminal's other end closed
                break
            if not chunk:
                break
            out += chunk
        elif proc.poll() is not None:
            break
    return out.decode()


def bar_env(ff, **extra):
    env = {k: v for k, v in os.environ.items() if k.startswith("QUORVIN_")}
    return {**env, **ff.env, **extra}


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("tqdm", [True, False], ids=["tqdm", "its own line"])
def test_true_draws_a_bar_on_a_terminal(ff, tmp_path, tqdm, form):
    blob = trickle(ff, 60, 0.01)
    dest = str(tmp_path / "day.csv")
    terminal, child_end = os.openpty()
    # A terminal of 100 columns (a new pseudo-terminal has none, and a bar fitted to it would
    # be empty).
    fcntl.ioctl(child_end, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    env = bar_env(ff, **({} if tqdm else {"NO_TQDM": "1"}),
                  **({"AWAITABLE": "1"} if form == "awaitable" else {}))
    proc = subprocess.Popen(python_command(BAR_CHILD, args=[dest, DAY]),
                            env=child_env(env), stdout=subprocess.PIPE, stderr=child_end,
                            stdin=subprocess.DEVNULL, text=True)
    os.close(child_end)
    try:
        drawn = read_all(terminal, proc)
        out, _ = proc.communicate(timeout=30)
    finally:
        os.close(terminal)
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, drawn
    assert out == f"DONE {dest}\n"
    lines = drawn.replace("\r\n", "\n").split("\n")
    assert lines[-1] == "" and len(lines) == 2, repr(drawn)
    states = [s.strip() for s in lines[0].split("\r") if s.strip()]
    assert len(states) >= 2, repr(drawn)  # redrawn in place while it ran
    rows = len(oracle("OPTION", "TRADE_QUOTE")[1])
    if tqdm:
        assert states[-1].startswith("velqor: ") and f"{rows:,} rows" in states[-1], states[-1]
    else:
        assert states[-1].startswith(f"velqor {rows:,} rows, "), states[-1]
        assert f"{len(blob) / 1024:.1f} KiB" in states[-1], states[-1]
    assert os.listdir(tmp_path) == ["day.csv"]


def test_true_draws_nothing_where_stderr_is_no_terminal(ff, tmp_path):
    dest = str(tmp_path / "day.csv")
    done = subprocess.run(python_command(BAR_CHILD, args=[dest, DAY]),
                          env=child_env(bar_env(ff)), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"DONE {dest}\n" and done.stderr == ""


# --- progress=True in a notebook ----------------------------------------------------------------

@pytest.fixture
def notebook(monkeypatch):
    """A stand-in for a notebook's kernel and its HTML displays (without ipywidgets): the
    markup of each display and update, in order."""
    shown = []

    class HTML:
        def __init__(self, data):
            self.data = data

    class Handle:
        def update(self, obj):
            shown.append(obj.data)

    def display(obj, display_id=False):
        shown.append(obj.data)
        return Handle()

    ipython = types.ModuleType("IPython")
    ipython.get_ipython = lambda: types.SimpleNamespace(kernel=object())
    ipython.display = types.ModuleType("IPython.display")
    ipython.display.HTML, ipython.display.display = HTML, display
    monkeypatch.setitem(sys.modules, "IPython", ipython)
    monkeypatch.setitem(sys.modules, "IPython.display", ipython.display)
    monkeypatch.setitem(sys.modules, "ipywidgets", None)
    return shown


def test_a_notebook_bar_escapes_its_text(notebook):
    from velqor import _notebook
    bar = _notebook.progress_bar()
    assert isinstance(bar, _notebook.HtmlBar)
    bar.update(0.5, '<img src=x onerror="alert(1)">&', False)
    assert "<img" not in notebook[-1]
    assert "&lt;img src=x onerror=&quot;alert(1)&quot;&gt;&amp;" in notebook[-1]


BAR_VALUE = re.compile(r'<progress value="([0-9.]+)" max="1"></progress> (.*)</div>$')


@pytest.mark.parametrize("stop", ["time-out", "interrupt"])
def test_a_stopped_notebook_bar_keeps_its_last_value_and_counts(services, notebook, stop):
    # January cut into bands, of which the first is answered and the others hang: the call's
    # deadline, or a signal handler's KeyboardInterrupt in the call's wait (as Ctrl-C raises it),
    # ends the call with a part of the bands done.
    services.script("GetStockHistoryTrade", [{"hang": True}])
    services.script("GetStockHistoryTrade",
                    [{"table": table("stock_history_trade", ROWS), "chunk_rows": CHUNK_ROWS}],
                    match="20240102")

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    def once_drawn():
        if wait_for(lambda: any(BAR_VALUE.search(m) for m in notebook), timeout=STOP_BOUND_SECS):
            os.kill(os.getpid(), signal.SIGUSR1)

    before = signal.signal(signal.SIGUSR1, interrupt)
    interrupter = threading.Thread(target=once_drawn)
    try:
        with connect("auto", timeout_secs=1 if stop == "time-out" else STOP_BOUND_SECS) as c:
            if stop == "interrupt":
                interrupter.start()
            error = KeyboardInterrupt if stop == "interrupt" else velqor.DeadlineExceededError
            with pytest.raises(error):
                c.market_data.stock_history_trade("AAPL", start_date="20240102",
                                                  end_date="20240131", progress=True)
    finally:
        if interrupter.ident:
            interrupter.join(30)
        signal.signal(signal.SIGUSR1, before)
    running = [m for m in notebook[:-1] if "velqor-progress-running" in m]
    last, final = BAR_VALUE.search(running[-1]), notebook[-1]
    assert last is not None and 0 < float(last[1]) < 1, running[-1]
    assert " bands, " in last[2] and " rows, " in last[2], last[2]
    # Where the last report left it: a bar that keeps still, with its counts and the stop.
    assert "velqor-progress-stopped" in final and "<progress></progress>" not in final, final
    assert BAR_VALUE.search(final).groups() == (last[1], last[2] + ", stopped"), final


@pytest.mark.parametrize("given", [
    ({}, None), ({"bytes_total": 200, "bytes_received": 50}, 0.25), ({"bands_total": 4}, 0.0),
    # Before any band has ended: a band's share b / (b + 1 MiB) of the bytes b of each.
    ({"bands_total": 4, "bytes_received": 4 << 20}, 0.5),
    ({"bands_total": 4, "bands_done": 2, "bytes_received": 2 << 20}, 0.75),
    ({"bands_total": 4, "bands_done": 4}, 1.0), ({"bands_total": 0}, 1.0),
    ({"rows": 5, "finished": True}, 1.0)])
def test_a_reports_fraction_is_what_the_bars_draw(given):
    counts, fraction = given
    assert velqor.Progress(**counts).fraction == fraction


BAR_COUNTS = re.compile(r"(\d+)/(\d+) bands, ([\d,]+) rows")


@pytest.mark.parametrize("shown", ["callable", "notebook bar"])
def test_a_pull_in_a_few_bands_moves_before_a_band_ends(services, notebook, shown):
    # Four days of trades in bands that run at once, each band's rows sent and then its end held
    # until the test lets it go: the fraction moves with the bytes before any band has ended, and
    # once one has, with the others' bytes against that band's.
    rows = 200
    services.script("GetStockHistoryTrade",
                    [{"table": table("stock_history_trade", rows), "chunk_rows": 50},
                     {"hold": "first band"}],
                    [{"table": table("stock_history_trade", rows), "chunk_rows": 50},
                     {"hold": "other bands"}])
    recorder = Recorder()

    def reports():
        """(fraction, bands done, bands, rows) of each report, as the callable or the bar got
        it."""
        if shown == "callable":
            return [(p.fraction, p.bands_done, p.bands_total, p.rows) for p in list(recorder.seen)]
        found = []
        for markup in list(notebook):
            drawn = BAR_VALUE.search(markup)
            counts = drawn and BAR_COUNTS.match(drawn[2])
            if counts:
                found.append((float(drawn[1]), int(counts[1]), int(counts[2]),
                              int(counts[3].replace(",", ""))))
        return found

    def whole(done):
        """The reports with `done` bands ended and every band's rows in."""
        return [r for r in reports() if r[1] == done and r[2] and r[3] == r[2] * rows]

    waited = {}

    def arrange():
        waited[0] = wait_for(lambda: whole(0), timeout=30)
        services.let_go("first band")
        waited[1] = wait_for(lambda: whole(1), timeout=30)
        services.let_go("other bands")

    helper = threading.Thread(target=arrange)
    with connect("auto", pool=8) as c:
        helper.start()
        try:
            c.market_data.stock_history_trade(
                "AAPL", start_date="20240102", end_date="20240105",
                progress=recorder if shown == "callable" else True)
        finally:
            services.let_go("first band")
            services.let_go("other bands")
            helper.join(60)
    assert waited == {0: True, 1: True}
    before, after = whole(0)[-1], whole(1)[-1]
    bands = before[2]
    assert 1 < bands <= 8, before
    assert 0 < before[0] < 1, before
    assert 1 / bands < after[0] < 1, after


# --- Ctrl-C ---------------------------------------------------------------------------------------

CTRL_C_CHILD = CHECKED_WAITS + textwrap.dedent("""
    import sys, time, velqor
    cfg = velqor.Config.production()
    cfg.flatfiles_max_attempts = 1
    c = velqor.Client(email="user@example.com", password="pw", config=cfg)
    told = []
    def progress(p):
        if p.bytes_received and not told:
            told.append(p)
            print("REPORTED", flush=True)
    for form in (dict(progress=progress), dict(progress=True)):
        try:
            with checked_wait() as wait:
                c.flatfile_to_path("OPTION", "TRADE_QUOTE", sys.argv[2], sys.argv[1], **form)
            print("returned", flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.time(), wait, flush=True)
    c.close()
""")


def test_ctrl_c_while_it_reports_ends_the_download_at_once_and_leaves_nothing(ff, tmp_path):
    trickle(ff, 400, 0.01, then=({"stall": True},))
    dest = tmp_path / "day.csv"
    dest.write_text("old\n")
    before = len(requests_sent(ff))
    proc = subprocess.Popen(python_command(CTRL_C_CHILD, args=[str(dest), DAY]),
                            env=child_env(bar_env(ff)), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert readline_within(proc) == "REPORTED\n"
        interrupt_checked_wait(proc, "interrupted")
        # The second download draws nothing (stderr is a pipe): interrupted the same way once
        # its request is in.
        assert wait_for(lambda: len(requests_sent(ff)) >= before + 2)
        interrupt_checked_wait(proc, "interrupted")
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0 and err == "", err
    assert wait_for(lambda: os.listdir(tmp_path) == ["day.csv"] and raw_blobs(DAY) == [])
    assert dest.read_text() == "old\n"
