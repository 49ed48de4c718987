"""Recording the feed and replaying it, against the local fake feed: what a recording holds
against what the callback saw (over reconnects and subscription changes), its segments and their
readers, every stop, a kill, a failed write, a full queue, and the replay's callback, batches,
pace and bounds, with the errors of files that are not whole recordings."""

import ast
import asyncio
import collections
import contextlib
import logging
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import threading
import warnings

import google_crc32c
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.ipc
import pyarrow.parquet as pq
import pytest

import velqor
from conftest import (CHECKED_WAIT_S, CHECKED_WAITS, INTERRUPTED_WITHIN_S, ROOT_DIR,
                      assert_checked_every_period, child_env, hold_point, let_go, measures_memory,
                      python_child, python_command, readline_within, run_python, wait_held)
from feed_support import (INDEX, MARKET_VALUE, OHLCVC, OPEN_INTEREST, OPTION, QUOTE, SPY, SPY_OPT,
                          TRADE, feed_config, feed_env, quote_row, trade_row, wait_for)
from native_support import REFUSALS, with_file_shim
from test_stream_batches import SCHEMA

sys.path.insert(0, str(ROOT_DIR))
from testing import strelq_wire as w  # noqa: E402

CREDS = velqor.Credentials("user@example.com", "pw")
SPX = {"id": 9, "symbol": "SPX", "sec_type": INDEX}
# One row of every data kind, in wire order, each field a value of its own: a recording that
# swapped two fields, or read one from another's column, shows.
EVERY_DATA_KIND = [
    # ms_of_day, bid_size, bid_exchange, bid, bid_condition, ask_size, ask_exchange, ask,
    # ask_condition, price type, date
    {"code": QUOTE, "id": 7, "fields": [34_200_001, 11, 12, 15025, 13, 14, 15, 15031, 16, 8,
                                        20240102]},
    # ms_of_day, sequence, size, condition, price, exchange, price type, date
    {"code": TRADE, "id": 7, "fields": [34_200_002, 21, 22, 23, 15044, 24, 8, 20240103]},
    # ms_of_day, open_interest, date
    {"code": OPEN_INTEREST, "id": 8, "fields": [34_200_003, 31, 20240104]},
    # ms_of_day, open, high, low, close, volume, count, price type, date
    {"code": OHLCVC, "id": 8, "fields": [34_200_004, 1502, 1509, 1497, 1505, 41, 42, 8, 20240105]},
    # a quote's layout: the market's bid and ask, its price their midpoint
    {"code": MARKET_VALUE, "id": 8, "fields": [34_200_005, 51, 52, 1510, 53, 54, 55, 1550, 56, 8,
                                               20240108]},
    # an index's: a trade's layout, the price where a trade's is
    {"code": MARKET_VALUE, "id": 9, "index": True, "fields": [34_200_006, 61, 62, 63, 4711, 64, 8,
                                                              20240109]},
]
DATA_KINDS = ["quote", "trade", "open_interest", "ohlcvc", "market_value", "index_market_value"]
# The fake sends no heartbeat: a session that reads nothing for its read deadline (the fake busy
# making a burst on a loaded machine, or a pause between the quotes it is sent) is cut as dead and
# logs in again, and what the fake sends meanwhile goes to the connection it cut. The sessions
# below that wait on the fake read with this deadline, far beyond any such wait.
LONG_READ_MS = 60_000
END_OF_STREAM = b"\xff\xff\xff\xff\x00\x00\x00\x00"
RECORDER_KINDS = {"recording_behind", "recording_error"}


def feed_events(events):
    """The feed's events among those a callback got: without the recorder's own reports, which
    are not recorded (a slow disk may report falling behind in any test)."""
    return [e for e in events if e.kind not in RECORDER_KINDS]


@pytest.fixture
def rec_dir(tmp_path):
    d = tmp_path / "rec"
    yield d
    shutil.rmtree(tmp_path, ignore_errors=True)


@pytest.fixture
def sclient(feed):
    c = velqor.StreamingClient(CREDS, feed_config(velqor, feed))
    yield c
    c.stop_streaming()


@pytest.fixture
def client(services, feed, monkeypatch):
    for k, v in feed_env(feed).items():
        monkeypatch.setenv(k, v)
    with velqor.Client(email="user@example.com", password="pw",
                       config=feed_config(velqor, feed, reconnect_wait_server_restart_ms=1)) as c:
        yield c


def fields(e):
    """Everything an event shows: its class, kind and every attribute, the contract's too."""
    out = {"class": type(e).__name__}
    for name in dir(e):
        if name.startswith("_"):
            continue
        v = getattr(e, name)
        if name == "contract" and v is not None:
            v = (v.symbol, v.sec_type, v.expiration, v.right, v.strike, v.strike_thousandths)
        out[name] = v
    return out


def segments(d):
    return sorted(d / n for n in os.listdir(d))


def replayed(path, **kw):
    got = []
    assert velqor.replay(path, got.append, **kw) == len(got)
    return got


@contextlib.contextmanager
def told():
    """What the readers tell meanwhile: `told["warned"]`, the RuntimeWarnings' texts, once the
    block ends; each also a record of the library's logger velqor.strelq at WARNING, the same
    text, whole."""
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            if record.name == "velqor.strelq":
                records.append((record.levelno, record.getMessage()))

    logger = logging.getLogger("velqor.strelq")
    handler = Keep()
    logger.addHandler(handler)
    out = {}
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            yield out
    finally:
        logger.removeHandler(handler)
    out["warned"] = [str(c.message) for c in caught if c.category is RuntimeWarning]
    assert records == [(logging.WARNING, text) for text in out["warned"]]


def subscribe(feed, target, sub):
    """Subscribes and waits until the fake has the request (a per-contract quote's)."""
    before = len(feed.received(w.QUOTE))
    target.subscribe(sub)
    assert feed.wait_frames(w.QUOTE, before + 1)


def kinds(events):
    return [e.kind for e in events]


# --- a recording holds what the callback saw ---------------------------------------------------

def drive_a_session(feed, target, got):
    """Quotes, a reconnect of the program's, a drop the session recovers from by itself, then a
    subscription changed and trades: the events every surface's callback sees."""
    subscribe(feed, target, velqor.Contract.stock("SPY").quote())
    feed.ticks([SPY], [quote_row(bid=100 + i) for i in range(5)])
    assert wait_for(lambda: kinds(got).count("quote") == 5)
    logins = feed.cmd({"cmd": "stats"})["logins"]
    target.reconnect()
    assert feed.wait_logins(logins + 1)
    feed.ticks([SPY], [quote_row(bid=200)])
    assert wait_for(lambda: kinds(got).count("quote") == 6)
    assert feed.cmd({"cmd": "send", "frames": [{"hex": w.disconnected(15).hex()}]}) == {"ok": True}
    assert wait_for(lambda: "reconnected" in kinds(got)), kinds(got)
    assert feed.wait_logins(logins + 2)
    target.unsubscribe(velqor.Contract.stock("SPY").quote())
    target.subscribe(velqor.SecType.OPTION.full_trades())
    feed.ticks([SPY_OPT], [trade_row(cid=8, seq=i) for i in range(4)])
    assert wait_for(lambda: kinds(got).count("trade") == 4)


@pytest.mark.parametrize("surface", ["streaming_client", "stream_view", "session"])
def test_a_recording_holds_every_event_its_callback_saw_in_order(feed, client, rec_dir, surface):
    got = []
    if surface == "streaming_client":
        cfg = feed_config(velqor, feed, reconnect_wait_server_restart_ms=1)
        with velqor.StreamingClient(CREDS, cfg) as c:
            rec = c.record(rec_dir, flush_ms=20)  # before the start
            c.start_streaming(got.append)
            drive_a_session(feed, c, got)
    elif surface == "stream_view":
        view = client.stream
        view.start_streaming(got.append)
        # After the start: from the next event on, once the login's has been delivered.
        assert wait_for(lambda: kinds(got) == ["login_success"])
        got.clear()
        rec = view.record(rec_dir)
        drive_a_session(feed, view, got)
        view.stop_streaming()
    else:
        with client.streaming(got.append) as session:
            assert wait_for(lambda: kinds(got) == ["login_success"])
            got.clear()
            rec = session.record(rec_dir)
            drive_a_session(feed, session, got)
    assert not rec.running and rec.error is None and rec.not_written == 0
    if surface == "streaming_client":
        assert got[0].kind == "login_success"
    assert {"disconnected", "reconnecting", "reconnected", "req_response", "contract_assigned",
            "login_success", "quote", "trade"} <= set(kinds(got))
    back = replayed(rec_dir)
    assert [fields(e) for e in back] == [fields(e) for e in feed_events(got)]
    assert rec.rows == len(feed_events(got)) and rec.segments == 1
    # The data events carry the time they were received; the recording keeps it.
    assert [e.received_at_ns for e in back if e.kind in ("quote", "trade")] == [
        e.received_at_ns for e in got if e.kind in ("quote", "trade")]


def test_every_kind_of_session_event_is_recorded_with_its_fields(feed, sclient, rec_dir):
    got = []
    rec = sclient.record(rec_dir)
    sclient.start_streaming(got.append)
    frames = [w.frame(w.PING, b"\x00\x07"), w.frame(w.ERROR, "no such root: \u00e9".encode()),
              w.frame(w.START), w.frame(w.STOP), w.frame(w.RESTART), w.frame(w.RECONNECTED),
              w.frame(w.CONNECTED), w.req_response(3, 2),
              # Codes the client knows but does not read from a server: kept as they came.
              w.frame(2, b"\x01\xfe"), w.frame(w.REMOVE_QUOTE),
              # A reason that is for good: the session gives up at once.
              w.disconnected(0)]
    assert feed.cmd({"cmd": "send", "frames": [{"hex": f.hex()} for f in frames]}) == {"ok": True}
    assert wait_for(lambda: "reconnects_exhausted" in kinds(got)), kinds(got)
    sclient.stop_streaming()
    assert kinds(got) == ["login_success", "ping", "server_error", "market_open", "market_close",
                          "restart", "reconnected_server", "connected", "req_response",
                          "unknown_frame", "unknown_frame", "disconnected", "reconnects_exhausted"]
    back = replayed(rec_dir)
    assert [fields(e) for e in back] == [fields(e) for e in got]
    assert (back[1].payload, back[2].message, back[8].req_id, back[8].result) == (
        b"\x00\x07", "no such root: \u00e9", 3, 2)
    assert [(e.code, e.payload) for e in back[9:11]] == [(2, b"\x01\xfe"), (w.REMOVE_QUOTE, b"")]
    assert (back[12].reason, back[12].reason_name, back[12].attempts) == (
        0, "InvalidCredentials", 0)
    assert rec.rows == len(got)


def data_events(events):
    return [e for e in events if e.kind in DATA_KINDS]


def test_every_data_kind_is_recorded_with_its_fields(feed, sclient, rec_dir):
    got = []
    rec = sclient.record(rec_dir)
    sclient.start_streaming(got.append)
    assert wait_for(lambda: "login_success" in kinds(got))
    feed.ticks([SPY, SPY_OPT, SPX], EVERY_DATA_KIND)
    assert wait_for(lambda: len(data_events(got)) == len(EVERY_DATA_KIND)), kinds(got)
    sclient.stop_streaming()
    assert kinds(data_events(got)) == DATA_KINDS
    live = feed_events(got)
    # Every class, every field and the contract's, as the callback had them.
    assert [fields(e) for e in replayed(rec_dir)] == [fields(e) for e in live]
    # The recording's rows: each event's fields in the columns of their names.
    rows = velqor.recording(rec_dir).read_all().to_pylist()
    assert [r["event_type"] for r in rows] == kinds(live)
    for e, row in zip(data_events(live), [r for r in rows if r["event_type"] in DATA_KINDS]):
        shown = fields(e)
        symbol, sec_type, expiration, right, strike, _ = shown.pop("contract")
        assert (row["symbol"], row["expiration"], row["right"], row["strike"]) == (
            symbol, expiration, right, strike), e
        for name in set(shown) - {"class", "kind"}:
            assert row[name] == shown[name], (e.kind, name)
    assert rec.rows == len(live)


# Strikes in thousandths whose dollars a conversion that truncates rather than rounds gets wrong
# (1.005 is 1004.999... thousandths as a float), and the edges of the 32 bits a strike has.
STRIKES = [1005, 1, 2005, 999_995, 2_147_483_647, 450_000]


def test_a_strike_replays_as_it_was_recorded_to_the_thousandth(feed, sclient, rec_dir):
    got = []
    sclient.record(rec_dir)
    sclient.start_streaming(got.append)
    assert wait_for(lambda: "login_success" in kinds(got))
    contracts = [{"id": 20 + i, "symbol": "SPY", "sec_type": OPTION,
                  "expiration": 20250117, "is_call": bool(i % 2), "strike": strike}
                 for i, strike in enumerate(STRIKES)]
    feed.ticks(contracts, [trade_row(cid=c["id"], seq=i) for i, c in enumerate(contracts)])
    assert wait_for(lambda: kinds(got).count("trade") == len(STRIKES))
    sclient.stop_streaming()
    live = [e.contract for e in got if e.kind == "trade"]
    assert [c.strike_thousandths for c in live] == STRIKES
    back = [e.contract for e in replayed(rec_dir) if e.kind == "trade"]
    assert [(c.strike_thousandths, c.strike) for c in back] == [
        (c.strike_thousandths, c.strike) for c in live]
    assert back[0].strike == 1.005
    rows = [r for b in velqor.replay_batches(rec_dir) for r in b.to_pylist()]
    assert [r["strike"] for r in rows] == [c.strike for c in live]


def test_replay_batches_give_the_rows_batches_gives(feed, client, rec_dir):
    view = client.stream
    rec = view.record(rec_dir)
    with view.batches(linger_ms=10) as stream:
        subscribe(feed, view, velqor.Contract.stock("SPY").quote())
        subscribe(feed, view, velqor.SecType.OPTION.full_trades())
        feed.ticks([SPY, SPY_OPT, SPX], EVERY_DATA_KIND + [
            quote_row(bid=100 + i) if i % 2 else trade_row(cid=8, seq=i) for i in range(3)])
        live = []
        for batch in stream:
            live += batch.to_pylist()
            if len(live) == 9:
                break
    assert not rec.running
    batches = list(velqor.replay_batches(rec_dir, batch_size=4))
    assert [b.num_rows for b in batches] == [4, 4, 1]
    assert all(b.schema == SCHEMA for b in batches)
    assert [r for b in batches for r in b.to_pylist()] == live

    async def pulled():
        return [b async for b in velqor.replay_batches(rec_dir)]

    assert [r for b in asyncio.run(pulled()) for r in b.to_pylist()] == live


# --- segments and their readers -----------------------------------------------------------------

def test_segments_roll_by_rows_sort_in_order_and_read_whole_everywhere(feed, sclient, rec_dir):
    import duckdb
    import polars

    got = []
    rec = sclient.record(rec_dir, segment_rows=4)
    sclient.start_streaming(got.append)
    subscribe(feed, sclient, velqor.Contract.stock("SPY").quote())
    feed.ticks([SPY], [quote_row(bid=100 + i) for i in range(10)])
    assert wait_for(lambda: kinds(got).count("quote") == 10)
    sclient.stop_streaming()
    files = segments(rec_dir)
    assert [f.name[:19] for f in files] == [f"segment-{i:010}-" for i in range(1, 5)]
    assert rec.segments == 4 and rec.rows == len(got) == 13
    assert rec.bytes == sum(f.stat().st_size for f in files)
    tables = []
    for f, rows in zip(files, [4, 4, 4, 1]):
        assert f.read_bytes().endswith(END_OF_STREAM)
        segment_rows = pa.ipc.open_stream(f).read_all()
        assert segment_rows.num_rows == rows
        assert segment_rows.schema.names[:len(SCHEMA)] == SCHEMA.names
        assert segment_rows.schema.metadata == {b"velqor.recording": b"3"}
        # Each message, the schema's too, carries the CRC-32C of its bytes (its digits taken as
        # zeros) and its place (the segment's number, its ordinal) in its custom metadata, which
        # a reader of Arrow streams hands on as such.
        data = f.read_bytes()
        messages = [data[start:end] for start, end in message_spans(data)[:-1]]
        for k, m in enumerate(messages):
            assert m[checksum_digits(m):][:8] == b"%08x" % crc_of(m)
            assert place_of(m) == f"{files.index(f) + 1}:{k}"
        reader = pa.ipc.open_stream(f)
        assert reader.read_next_batch_with_custom_metadata()[1] == {
            b"velqor.place": f"{files.index(f) + 1}:1".encode(),
            b"velqor.crc32c": messages[1][checksum_digits(messages[1]):][:8]}
        assert polars.read_ipc_stream(f).height == rows
        assert duckdb.sql("select count(*) from segment_rows").fetchall()[0][0] == rows
        tables.append(segment_rows)
    whole = pa.concat_tables(tables)
    assert whole.column("event_type").to_pylist() == kinds(got)
    assert velqor.recording(rec_dir).read_all().equals(whole)
    target = rec_dir.parent / "all.parquet"
    assert velqor.recording_to_parquet(rec_dir, target) == 13
    assert pq.read_table(target).equals(whole)
    # One segment alone replays too.
    assert kinds(replayed(files[1])) == kinds(got)[4:8]


def test_segments_roll_by_recorded_time(feed, sclient, rec_dir):
    got = []
    rec = sclient.record(rec_dir, segment_seconds=1e-9)
    sclient.start_streaming(got.append)
    subscribe(feed, sclient, velqor.Contract.stock("SPY").quote())
    feed.ticks([SPY], [quote_row(bid=100 + i) for i in range(4)])
    assert wait_for(lambda: kinds(got).count("quote") == 4)
    sclient.stop_streaming()
    assert rec.segments > 1 and rec.rows == len(got)
    for f in segments(rec_dir):
        times = pa.ipc.open_stream(f).read_all().column("received_at_ns").to_pylist()
        assert max(times) == times[0], "a segment spans more than its second's billionth"


# --- every stop ends the open segment whole ----------------------------------------------------

def stop_with_block(feed, rec_dir):
    got = []
    with velqor.StreamingClient(CREDS, feed_config(velqor, feed)) as c:
        rec = c.record(rec_dir)
        c.start_streaming(got.append)
        subscribe(feed, c, velqor.Contract.stock("SPY").quote())
        feed.ticks([SPY], [quote_row(bid=100 + i) for i in range(3)])
        assert wait_for(lambda: kinds(got).count("quote") == 3)
    return rec, got


def stop_session_block(feed, rec_dir):
    got = []
    c = velqor.StreamingClient(CREDS, feed_config(velqor, feed))
    with c.streaming(got.append) as s:
        assert wait_for(lambda: kinds(got) == ["login_success"])
        got.clear()
        rec = s.record(rec_dir)
        subscribe(feed, s, velqor.Contract.stock("SPY").quote())
        feed.ticks([SPY], [quote_row(bid=100 + i) for i in range(3)])
        assert wait_for(lambda: kinds(got).count("quote") == 3)
    assert not c.is_streaming()
    return rec, got


def stop_handle_only(feed, rec_dir):
    got = []
    c = velqor.StreamingClient(CREDS, feed_config(velqor, feed))
    c.start_streaming(got.append)
    assert wait_for(lambda: kinds(got) == ["login_success"])
    got.clear()
    with c.record(rec_dir) as rec:
        subscribe(feed, c, velqor.Contract.stock("SPY").quote())
        feed.ticks([SPY], [quote_row(bid=100 + i) for i in range(3)])
        assert wait_for(lambda: kinds(got).count("quote") == 3)
    # The session goes on, unrecorded.
    recorded = list(got)
    feed.ticks([SPY], [quote_row(bid=300)])
    assert wait_for(lambda: kinds(got).count("quote") == 4)
    assert c.is_streaming()
    c.stop_streaming()
    return rec, recorded


@pytest.mark.parametrize("stop", [stop_with_block, stop_session_block, stop_handle_only])
def test_every_stop_ends_the_open_segment_whole_before_it_returns(feed, rec_dir, stop):
    rec, got = stop(feed, rec_dir)
    assert not rec.running
    (f,) = segments(rec_dir)
    assert f.read_bytes().endswith(END_OF_STREAM)
    assert [fields(e) for e in replayed(rec_dir)] == [fields(e) for e in got]


# The start of a child that records a StreamingClient's session on the fake feed whose
# certificates and hosts are its first two arguments.
CHILD_PRELUDE = textwrap.dedent("""
    import os, sys
    from pathlib import Path
    sys.path.insert(0, os.path.join(os.getcwd(), "tests", "python"))
    import velqor
    from feed_support import feed_config, wait_for

    class FakeFeed:
        def __init__(self, certs, hosts):
            self.certs, self._hosts = certs, hosts
        def hosts(self):
            return self._hosts

    feed = FakeFeed(Path(sys.argv[1]), sys.argv[2])
    got = []

    def fed():   # the feed's events, without the recorder's reports (not recorded)
        return [e for e in got if e.kind not in ("recording_behind", "recording_error")]
    c = velqor.StreamingClient(velqor.Credentials("user@example.com", "pw"),
                               feed_config(velqor, feed))
""")

RECORD_CHILD = CHILD_PRELUDE + textwrap.dedent("""
    rec_dir, how = sys.argv[3], sys.argv[4]
    # Kept to the end, the recording writes nothing before its end: all of it is the end's to write.
    rec = c.record(rec_dir, flush_ms=60_000 if how == "keep" else 20)
    c.start_streaming(got.append)
    c.subscribe(velqor.Contract.stock("SPY").quote())
    print("STARTED", flush=True)
    sys.stdin.readline()   # the parent sent the ticks
    assert wait_for(lambda: sum(e.kind == "quote" for e in got) == 5)
    if how == "kill":
        # Every event is in the file once its flush has written it.
        assert wait_for(lambda: rec.rows == len(fed()))
        print("FLUSHED", len(fed()), flush=True)
        sys.stdin.readline()   # killed meanwhile
    elif how == "fork":
        pid = os.fork()
        if pid == 0:
            c.stop_streaming()
            rec.stop()
            os._exit(0 if rec.running else 3)   # the child's stops are not the parent's
        assert os.waitpid(pid, 0)[1] == 0
        print("FORKED", len(fed()), flush=True)
        sys.stdin.readline()   # more ticks
        assert wait_for(lambda: sum(e.kind == "quote" for e in got) == 7)
        c.stop_streaming()
        print("EVENTS", len(fed()), flush=True)
    else:
        print("EVENTS", len(fed()), flush=True)
        # The program ends with the recording running: the exit ends it.
        if how == "keep":
            # Past the interpreter's own clean-up, which frees neither: the client and the
            # recording live to the process's end, and only the exit's stop of the feed ends it.
            import ctypes
            for kept in (c, rec):
                ctypes.pythonapi.Py_IncRef(ctypes.py_object(kept))
""")


@contextlib.contextmanager
def recording_child(code, feed, rec_dir, quotes, *args, env=None, **popen):
    """A child of CHILD_PRELUDE's (and `args`) recording into `rec_dir`, once it said STARTED
    (subscribed to SPY's quotes), the fake sent `quotes` quotes and the child was told so."""
    before = len(feed.received(w.QUOTE))
    with python_child(code, env, args=(str(feed.certs), feed.hosts(), str(rec_dir), *args),
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, **popen) as proc:
        assert readline_within(proc) == "STARTED\n"
        assert feed.wait_frames(w.QUOTE, before + 1)
        tell(proc, feed, quotes)
        yield proc


def tell(proc, feed, quotes):
    feed.ticks([SPY], [quote_row(bid=100 + i) for i in range(quotes)])
    proc.stdin.write("go\n")
    proc.stdin.flush()


@pytest.mark.parametrize("how", ["exit", "keep", "fork", "kill"],
                         ids=["exit", "exit, client and recording kept", "fork", "kill"])
def test_a_recording_survives_the_programs_end_a_fork_and_a_kill(feed, rec_dir, how):
    with recording_child(RECORD_CHILD, feed, rec_dir, 5, how) as proc:
        if how == "kill":
            line = readline_within(proc)
            assert line.startswith("FLUSHED "), line
            proc.send_signal(signal.SIGKILL)
            proc.wait(30)
            events = int(line.split()[1])
        elif how == "fork":
            line = readline_within(proc)
            assert line.startswith("FORKED "), line
            tell(proc, feed, 2)
            line = readline_within(proc)
            assert line.startswith("EVENTS "), line
            events = int(line.split()[1])
        else:
            line = readline_within(proc)
            assert line.startswith("EVENTS "), line
            events = int(line.split()[1])
            assert proc.wait(30) == 0
    (f,) = segments(rec_dir)
    # Killed, the open segment lacks only its end; else it was ended whole.
    assert f.read_bytes().endswith(END_OF_STREAM) == (how != "kill")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        back = replayed(rec_dir)
    assert len(back) == events and kinds(back).count("quote") == (7 if how == "fork" else 5)
    assert pa.ipc.open_stream(f).read_all().num_rows == events


# A batch reader of a session that a stop has ended, closed once the program has started a new
# session and records it: its stop names its own session, no longer live, and ends neither the new
# session nor its recording.
def test_a_stop_of_a_session_no_longer_live_leaves_the_recording_running(feed, client, rec_dir):
    stale = client.stream.batches()
    client.stream.stop_streaming()
    got = []
    client.stream.start_streaming(got.append)
    assert wait_for(lambda: kinds(got) == ["login_success"])
    got.clear()
    rec = client.stream.record(rec_dir)
    subscribe(feed, client.stream, velqor.Contract.stock("SPY").quote())
    feed.ticks([SPY], [quote_row(bid=100)])
    assert wait_for(lambda: kinds(got).count("quote") == 1)
    stale.close()
    assert rec.running and client.stream.is_streaming()
    feed.ticks([SPY], [quote_row(bid=101)])
    assert wait_for(lambda: kinds(got).count("quote") == 2)
    client.stream.stop_streaming()
    assert not rec.running
    assert [fields(e) for e in replayed(rec_dir)] == [fields(e) for e in got]


def test_an_event_is_written_within_its_flush_while_the_callback_still_holds_the_pass(
        feed, sclient, rec_dir):
    got, held, go = [], threading.Event(), threading.Event()

    def callback(e):
        got.append(e)
        if e.kind == "quote" and kinds(got).count("quote") == 3:
            held.set()
            go.wait()

    rec = sclient.record(rec_dir, flush_ms=5)
    sclient.start_streaming(callback)
    subscribe(feed, sclient, velqor.Contract.stock("SPY").quote())
    try:
        feed.ticks([SPY], [quote_row(bid=100 + i) for i in range(5)])
        assert held.wait(30)
        # The pass is not over, yet every event handed to the callback so far is in the file.
        assert wait_for(lambda: rec.rows == len(feed_events(got))), (rec.rows, len(got))
        assert [fields(e) for e in replayed(rec_dir)] == [fields(e) for e in feed_events(got)]
    finally:
        go.set()
    assert wait_for(lambda: kinds(got).count("quote") == 5)
    sclient.stop_streaming()
    assert rec.rows == len(feed_events(got)) and rec.not_written == 0


# --- a failed write, a full queue ---------------------------------------------------------------

LIMIT, ROUNDS = 65536, (60, 2000)
FULL_DISK_CHILD = f"LIMIT, ROUNDS = {LIMIT}, {ROUNDS}\n" + CHILD_PRELUDE + textwrap.dedent("""
    import resource, signal
    # A file may grow to LIMIT bytes: the schema and the first round's batch, not the second's.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))
    rec = c.record(sys.argv[3], flush_ms=5)
    c.start_streaming(got.append)
    c.subscribe(velqor.Contract.stock("SPY").quote())
    print("STARTED", flush=True)
    seen = 0
    for n in ROUNDS:
        sys.stdin.readline()
        seen += n
        assert wait_for(lambda: sum(e.kind == "quote" for e in got) == seen)
        if n == ROUNDS[0]:
            assert wait_for(lambda: rec.rows == len(fed())), (rec, rec.error)   # flushed whole
        print("ROUND", flush=True)
    assert wait_for(lambda: any(e.kind == "recording_error" for e in got))
    (report,) = [e for e in got if e.kind == "recording_error"]
    assert isinstance(rec.error, velqor.NetworkError), rec.error
    assert str(rec.error).endswith(report.message), (str(rec.error), report.message)
    assert c.is_streaming() and not rec.running
    print("ERROR", report.message, flush=True)
    print("COUNTS", rec.rows, rec.not_written,
          len(fed()), flush=True)
    c.stop_streaming()
""")


def test_a_failed_write_ends_the_recording_and_the_session_goes_on(feed, rec_dir):
    before = len(feed.received(w.QUOTE))
    with python_child(FULL_DISK_CHILD, None, args=(str(feed.certs), feed.hosts(), str(rec_dir)),
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE) as proc:
        assert readline_within(proc) == "STARTED\n"
        assert feed.wait_frames(w.QUOTE, before + 1)
        for n in ROUNDS:
            feed.ticks([SPY], [quote_row(bid=100 + k % 50) for k in range(n)])
            proc.stdin.write("go\n")
            proc.stdin.flush()
            assert readline_within(proc) == "ROUND\n"
        error = readline_within(proc)
        counts = readline_within(proc)
    assert error.startswith("ERROR recording to "), error
    assert "File too large" in error and "events written" in error
    rows, not_written, delivered = map(int, counts.split()[1:])
    assert rows > 0 and not_written > 0
    # What the file holds it holds whole, and no more than the handle counted as written.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        back = replayed(rec_dir)
    assert len(back) == rows
    assert rows + not_written == delivered
    assert (segments(rec_dir)[0]).stat().st_size <= LIMIT


@pytest.mark.parametrize("under", [False, True], ids=["a_file", "under_a_file"])
def test_a_directory_that_cannot_be_made_is_refused_and_the_session_goes_on(feed, sclient,
                                                                            rec_dir, under):
    rec_dir.parent.mkdir(parents=True, exist_ok=True)
    plain = rec_dir.parent / "plain"
    plain.write_bytes(b"not a directory")
    path = plain / "rec" if under else plain
    with pytest.raises(velqor.NetworkError,
                       match=re.escape(f"cannot make the recording directory {path}: "
                                       "Not a directory")):
        sclient.record(path)
    assert plain.read_bytes() == b"not a directory"
    # Nothing of the refused recording is left: the session streams and records elsewhere.
    got = []
    rec = sclient.record(rec_dir)
    sclient.start_streaming(got.append)
    assert wait_for(lambda: "login_success" in kinds(got))
    sclient.stop_streaming()
    assert [fields(e) for e in replayed(rec_dir)] == [fields(e) for e in got]
    assert rec.error is None


def remove_dir(d):
    shutil.rmtree(d)


def replace_dir_by_a_file(d):
    shutil.rmtree(d)
    d.write_bytes(b"")


@pytest.mark.parametrize("segment_rows", [None, 1], ids=["open_segment", "next_segment"])
@pytest.mark.parametrize("take_away", [remove_dir, replace_dir_by_a_file])
def test_a_directory_taken_away_while_recording_ends_the_recording_and_the_session_goes_on(
        feed, sclient, rec_dir, take_away, segment_rows):
    got = []
    rec = sclient.record(rec_dir, flush_ms=5,
                         **({} if segment_rows is None else {"segment_rows": segment_rows}))
    sclient.start_streaming(got.append)
    subscribe(feed, sclient, velqor.Contract.stock("SPY").quote())
    feed.ticks([SPY], [quote_row(bid=100)])
    assert wait_for(lambda: "quote" in kinds(got) and rec.rows == len(feed_events(got)))
    written = rec.rows
    take_away(rec_dir)
    # The writes that follow fail, whether into the segment open when the directory went or
    # into the next one.
    feed.ticks([SPY], [quote_row(bid=101 + i) for i in range(3)])
    assert wait_for(lambda: "recording_error" in kinds(got)), (rec, kinds(got))
    (report,) = [e for e in got if e.kind == "recording_error"]
    assert re.fullmatch(
        rf"recording to {re.escape(str(rec_dir))} failed: (writing|creating) "
        rf"{re.escape(str(rec_dir))}/segment-\d+-\S+\.arrows: No such file or directory "
        rf"\({written} events written\)", report.message), report.message
    assert isinstance(rec.error, velqor.NetworkError), rec.error
    assert str(rec.error).endswith(report.message), (str(rec.error), report.message)
    assert not rec.running and rec.rows == written
    # The session goes on: later ticks arrive, and the handle counts them as not written.
    feed.ticks([SPY], [quote_row(bid=200)])
    assert wait_for(lambda: kinds(got).count("quote") == 5)
    assert sclient.is_streaming()
    delivered = sum(e.kind not in RECORDER_KINDS for e in got)
    assert wait_for(lambda: rec.rows + rec.not_written == delivered), (rec, delivered)
    sclient.stop_streaming()
    assert rec.rows == written and not rec.running


def test_a_full_queue_holds_delivery_back_reports_it_and_loses_nothing(feed, rec_dir):
    got = []
    # A ring that holds the whole burst: every event reaches the recorder's queue. Its block
    # stops the session whatever fails, so that no later test meets its writer at a hold point.
    with velqor.StreamingClient(CREDS, feed_config(velqor, feed, streaming_ring_size=65536,
                                                   streaming_timeout_ms=LONG_READ_MS)) as sclient:
        hold_point("recorder_write")
        try:
            rec = sclient.record(rec_dir, flush_ms=1)
            sclient.start_streaming(got.append)
            subscribe(feed, sclient, velqor.Contract.stock("SPY").quote())
            assert wait_held("recorder_write")
            feed.ticks([SPY], [quote_row(bid=100 + i % 50, ms=34_200_000 + i)
                               for i in range(20000)])
            # The dispatcher waits for room once the queue is past its bound (16,384 events).
            assert wait_for(lambda: rec.waits >= 1, timeout=30)
            assert len(got) >= 16384
        finally:
            let_go("recorder_write")
        # A report may come first of the events' age (past the 1 ms flush); the waits come in
        # it, brought up to date before it was delivered, or in a later one.
        assert wait_for(lambda: any(e.kind == "recording_behind" and e.waits >= 1 for e in got),
                        timeout=30), [e for e in got if e.kind == "recording_behind"]
        assert wait_for(lambda: kinds(got).count("quote") == 20000, timeout=30)
        assert sclient.dropped_event_count() == 0
    back = replayed(rec_dir)
    assert [fields(e) for e in back] == [fields(e) for e in got if e.kind not in RECORDER_KINDS]
    assert rec.not_written == 0


# --- replay -----------------------------------------------------------------------------------

def record_quotes(feed_proc, d, n, pause_s=0.0, **settings):
    """Records a StreamingClient's session into `d` with these settings of record(): a login, a
    subscription and `n` quotes, each sent `pause_s` after the one before had arrived. What its
    callback saw."""
    import time
    feed_proc.reset()
    got = []
    with velqor.StreamingClient(CREDS, feed_config(velqor, feed_proc,
                                                   streaming_timeout_ms=LONG_READ_MS)) as c:
        c.record(d, **settings)
        c.start_streaming(got.append)
        subscribe(feed_proc, c, velqor.Contract.stock("SPY").quote())
        for i in range(n):
            if i:
                time.sleep(pause_s)
            feed_proc.ticks([SPY], [quote_row(bid=100 + i, ms=34_200_000 + i)])
            assert wait_for(lambda: kinds(got).count("quote") == i + 1)
    return got


@pytest.fixture(scope="module")
def recorded(feed_proc, tmp_path_factory):
    """A recording of a login, a subscription and twelve quotes, and what its callback saw."""
    d = tmp_path_factory.mktemp("recorded") / "rec"
    yield d, record_quotes(feed_proc, d, 12, segment_rows=5)
    shutil.rmtree(d.parent, ignore_errors=True)


def times(events):
    return [e.received_at_ns for e in events if hasattr(e, "received_at_ns")]


# The quotes of `spaced` are received at least SPACED_S apart; a replay at PACE_SPEED hands each
# over no sooner than its recorded gap from the first event, divided by the speed, and before the
# next one is due: the gaps it keeps are large beside a busy machine's late wake-ups.
SPACED_S = 1.0
PACE_SPEED = 2.0


@pytest.fixture(scope="module")
def spaced(feed_proc, tmp_path_factory):
    """A recording of four quotes, each sent SPACED_S after the one before had arrived."""
    d = tmp_path_factory.mktemp("spaced") / "rec"
    quotes = [e for e in record_quotes(feed_proc, d, 4, SPACED_S) if e.kind == "quote"]
    assert all(b.received_at_ns - a.received_at_ns >= SPACED_S * 1e9
               for a, b in zip(quotes, quotes[1:]))
    yield d, quotes
    shutil.rmtree(d.parent, ignore_errors=True)


def check_paced(handed, began, first_at):
    """Each (recorded time, monotonic time handed over) of a replay at PACE_SPEED begun at
    `began`, whose first event was recorded at `first_at`: due at its gap from that event over
    the speed, counted from the replay's start (no sooner than `began`, no later than the first
    event's handing over), and handed over before the next quote, SPACED_S / PACE_SPEED later at
    least, is due."""
    first_handed = handed[0][1]
    for at, t in handed:
        due = (at - first_at) / PACE_SPEED / 1e9
        assert t - began >= due, (at, t - began, due)
        assert t - first_handed < due + SPACED_S / PACE_SPEED, (at, t - first_handed, due)


def test_replay_keeps_the_recorded_pace_and_bounds(spaced, recorded):
    import time
    d, quotes = spaced
    seen = []
    began = time.monotonic()
    velqor.replay(d, lambda e: seen.append((e, time.monotonic())),
                  speed=PACE_SPEED, start=quotes[0].received_at_ns)
    # The first event replayed need not be the first quote: a session event (the subscription's
    # answer) is stamped as it is delivered, which on a busy machine can come after the first
    # quote was received.
    assert [fields(e) for e, _ in seen if e.kind == "quote"] == [fields(q) for q in quotes]
    at_ns = velqor.recording(d).read_all().column("received_at_ns").to_pylist()
    first = next(t for t in at_ns if t >= quotes[0].received_at_ns)
    check_paced([(e.received_at_ns, t) for e, t in seen if e.kind == "quote"], began, first)
    # start is included, end is not.
    d, got = recorded
    quotes = [e for e in got if e.kind == "quote"]
    window = replayed(d, start=quotes[3].received_at_ns, end=quotes[7].received_at_ns)
    assert [fields(e) for e in window if e.kind == "quote"] == [fields(e) for e in quotes[3:7]]
    assert all(quotes[3].received_at_ns <= t < quotes[7].received_at_ns for t in times(window))


def test_replay_batches_keep_the_pace_of_their_last_row(spaced):
    import time
    d, quotes = spaced
    began = time.monotonic()
    seen = [(b, time.monotonic()) for b in velqor.replay_batches(d, batch_size=1,
                                                                 speed=PACE_SPEED)]
    assert [r for b, _ in seen for r in b.column("bid").to_pylist()] == [q.bid for q in quotes]
    # A batch is due once its last row is: the first batch's last row sets the start.
    last = [b.column("received_at_ns")[-1].as_py() for b, _ in seen]
    check_paced([(at, t) for at, (_, t) in zip(last, seen)], began, last[0])


def test_a_paced_async_for_gives_the_unpaced_batches_each_through_the_loops_sleep(recorded):
    d, got = recorded
    unpaced = list(velqor.replay_batches(d, batch_size=3))
    real_sleep, slept = asyncio.sleep, []
    import time

    async def sleep(delay, result=None):  # due at once: what matters is what was asked
        slept.append((delay, result, time.monotonic()))
        return result

    async def pulled():
        asyncio.sleep = sleep
        try:
            return [b async for b in velqor.replay_batches(d, batch_size=3, speed=1e-6)]
        finally:
            asyncio.sleep = real_sleep

    began = time.monotonic()
    paced = asyncio.run(pulled())
    assert [b.to_pylist() for b in paced] == [b.to_pylist() for b in unpaced]
    # The first batch is due at once; each later one is the result of the loop's sleep for what
    # is left of its last row's recorded gap from the first batch's, a million times over: that
    # gap less the time gone since the pull began (the clock starts at the first batch, no sooner).
    assert [r for _, r, _ in slept] == paced[1:]
    last = [b.column("received_at_ns")[-1].as_py() for b in paced]
    for (delay, _, asked), at in zip(slept, last[1:]):
        gap = (at - last[0]) / 1e-6 / 1e9
        assert gap - (asked - began) <= delay <= gap, (delay, gap, asked - began)


CANCEL_A_PACED_ASYNC_FOR = textwrap.dedent("""
    import asyncio, velqor
    real_sleep, slept = asyncio.sleep, []

    async def sleep(delay, result=None):
        slept.append("asleep")
        try:
            return await real_sleep(delay, result)
        except asyncio.CancelledError:
            slept.append("cancelled")
            raise

    async def main():
        asyncio.sleep = sleep
        got = []

        async def pull():
            # The second batch is due a million times its recorded gap after the first.
            async for b in velqor.replay_batches(DIR, batch_size=3, speed=1e-6):
                got.append(b)

        task = asyncio.create_task(pull())
        while not slept:
            await real_sleep(0)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            print("CANCELLED", len(got), *slept, flush=True)

    asyncio.run(main())
""")


def test_cancelling_a_paced_async_for_ends_its_wait_at_once(recorded):
    d, got = recorded
    # A pace that held the loop would never let the cancel in: the child would not end.
    r = run_python(f"DIR = {str(d)!r}\n" + CANCEL_A_PACED_ASYNC_FOR, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["CANCELLED", "1", "asleep", "cancelled"], r.stdout


def test_a_raising_callback_is_reported_and_the_replay_goes_on(recorded, monkeypatch):
    d, got = recorded
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    handed = []

    def callback(e):
        handed.append(e)
        if e.kind == "quote":
            raise ValueError("boom")

    assert velqor.replay(d, callback) == len(got)
    assert len(handed) == len(got)
    assert [type(r.exc_value) for r in reported] == [ValueError] * 12


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_or_exit_in_the_callback_ends_the_replay(recorded, exc):
    d, got = recorded
    handed = []

    def callback(e):
        handed.append(e)
        if len(handed) == 4:
            raise exc()

    with pytest.raises(exc):
        velqor.replay(d, callback)
    assert len(handed) == 4


def test_ctrl_c_ends_a_paced_replay_at_once(recorded):
    d, got = recorded
    # A replay that never looks for Ctrl-C would wait for ever: the child says so and ends once
    # ten times the bound has passed without the interrupt.
    code = textwrap.dedent(f"""
        import os, signal, threading, time, velqor
        first, sent, ended = threading.Event(), [], threading.Event()
        def send():
            first.wait()
            time.sleep(CHECKED_WAIT_S)
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)
            if not ended.wait(10 * WITHIN):
                print("went on after Ctrl-C", flush=True)
                os._exit(3)
        threading.Thread(target=send, daemon=True).start()
        try:
            with checked_wait() as wait:
                # The second event is due a million times its recorded gap after the first.
                velqor.replay({str(d)!r}, lambda e: first.set(), speed=1e-6)
        except KeyboardInterrupt:
            ended.set()
            took = time.monotonic() - sent[0]
            print("interrupted", "prompt" if took < WITHIN else took, wait, flush=True)
    """)
    r = run_python(CHECKED_WAITS + f"WITHIN = {INTERRUPTED_WITHIN_S}\n"
                   + f"CHECKED_WAIT_S = {CHECKED_WAIT_S}\n" + code, timeout=60)
    assert r.stdout != "went on after Ctrl-C\n", "the paced replay did not look for Ctrl-C"
    assert r.returncode == 0, r.stderr
    word, prompt, checks, seconds = r.stdout.split()
    assert (word, prompt) == ("interrupted", "prompt"), r.stdout
    assert_checked_every_period(checks, seconds)


# --- files that are not whole recordings -------------------------------------------------------

def test_a_segment_cut_at_any_byte_gives_its_whole_batches_then_warns(recorded, tmp_path):
    """Against pyarrow's reading of the same cut file: the batches it reads whole are the ones the
    replay gives, and the replay warns exactly where pyarrow finds a message cut."""
    d, got = recorded
    first = segments(d)[0]
    data = first.read_bytes()
    spans = message_spans(data)
    whole = [fields(e) for e in replayed(first)]
    cut_file = tmp_path / "cut.arrows"
    for cut in range(len(data)):
        cut_file.write_bytes(data[:cut])
        try:
            reader = pa.ipc.open_stream(cut_file)
        except (pa.ArrowInvalid, OSError):
            with pytest.raises(velqor.SchemaMismatchError,
                               match="ends before its schema is whole|it is empty"):
                replayed(cut_file)
            continue
        rows, cut_mid = 0, False
        try:
            for batch in reader:
                rows += batch.num_rows
        except (pa.ArrowInvalid, OSError):
            cut_mid = True
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            back = [fields(e) for e in replayed(cut_file)]
        assert back == whole[:rows], cut
        # What was left: the bytes after the last whole message.
        start = max(end for _, end in spans if end <= cut)
        assert [str(c.message) for c in caught if "was cut short" in str(c.message)] == (
            [cut_text(cut_file, start, cut - start)] if cut_mid else []), cut
    cut_file.unlink()


def test_files_that_are_no_whole_recording_are_refused_clearly(recorded, tmp_path):
    d, got = recorded
    foreign = tmp_path / "foreign.arrows"
    with pa.ipc.new_stream(foreign, pa.schema([("x", pa.int32())])) as wr:
        wr.write_batch(pa.record_batch([pa.array([1], pa.int32())], names=["x"]))
    noise = tmp_path / "noise.arrows"
    noise.write_bytes(b"not arrow at all, just text")
    newer = tmp_path / "newer.arrows"
    newer.write_bytes(with_version(segments(d)[0].read_bytes(), b"4"))
    # Another program's copy of a recording, which has no checksums: damage to a reader.
    copied = tmp_path / "copied.arrows"
    table = velqor.recording(d).read_all().replace_schema_metadata({"velqor.recording": "3"})
    with pa.ipc.new_stream(copied, table.schema) as wr:
        wr.write_table(table)
    # A version that no writer writes: its bytes quoted, escaped, the first 64 of them.
    odd = tmp_path / "odd.arrows"
    table = table.replace_schema_metadata({"velqor.recording": "2\0\n" + "x" * 100})
    with pa.ipc.new_stream(odd, table.schema) as wr:
        wr.write_table(table)
    gapped = tmp_path / "gapped"
    shutil.copytree(d, gapped)
    os.unlink(segments(gapped)[1])
    cases = [
        (foreign, velqor.SchemaMismatchError, "is not a velqor recording: its schema does not mark"),
        (noise, velqor.SchemaMismatchError, "is not a velqor recording: it is not an Arrow IPC"),
        (newer, velqor.SchemaMismatchError,
         re.escape("format version 4, newer than this velqor reads (3); upgrade velqor")),
        (copied, velqor.SchemaMismatchError, re.escape(
            "is not a velqor recording: its schema claims format version 3 yet has no checksum, "
            "as every version after 1 has")),
        (odd, velqor.SchemaMismatchError, re.escape(
            'its schema claims format version "2\\0\\n' + "x" * 61 + '"... (103 bytes) yet has '
            "no checksum")),
        (gapped, velqor.SchemaMismatchError, "has a gap in its segments: segment 2 is missing"),
        (tmp_path / "missing", velqor.QuorvinError, "is neither a recording's directory"),
    ]
    for path, exc, text in cases:
        with pytest.raises(exc, match=text):
            velqor.replay(path, lambda e: None)
        with pytest.raises(exc, match=text):
            list(velqor.replay_batches(path))
    shutil.rmtree(gapped)
    for f in (foreign, noise, newer, copied, odd):
        f.unlink()


def test_record_refuses_what_it_cannot_do(feed, sclient, rec_dir):
    for kw, text in [({"flush_ms": 0}, "flush_ms must be at least 1"),
                     ({"segment_rows": 0}, "segment_rows must be at least 1"),
                     ({"segment_seconds": -1.0}, "segment_seconds must be a positive number")]:
        with pytest.raises(ValueError, match=text):
            sclient.record(rec_dir, **kw)
    rec = sclient.record(rec_dir)
    with pytest.raises(velqor.QuorvinError, match="a recording of this feed is already running"):
        sclient.record(rec_dir.parent / "other")
    sclient.start_streaming(lambda e: None)
    sclient.stop_streaming()
    assert not rec.running
    # A directory that holds a recording is not written over.
    with pytest.raises(velqor.QuorvinError, match="already holds a recording"):
        sclient.record(rec_dir)


def test_a_number_of_the_wrong_type_names_its_parameter(feed, sclient, rec_dir):
    calls = [("speed", lambda: velqor.replay(rec_dir, lambda e: None, speed="fast")),
             ("speed", lambda: velqor.replay_batches(rec_dir, speed="fast")),
             ("segment_seconds", lambda: sclient.record(rec_dir, segment_seconds="x"))]
    for param, call in calls:
        with pytest.raises(TypeError) as caught:
            call()
        assert f"while processing '{param}'" in getattr(caught.value, "__notes__", []), param


def test_a_path_is_taken_as_the_operating_system_takes_it(recorded, tmp_path):
    d, got = recorded
    assert velqor.replay(os.fsencode(d), lambda e: None) == len(got)
    with pytest.raises(ValueError, match="embedded null byte"):
        velqor.replay(f"{d}\0more", lambda e: None)


# --- a segment cut as it was made ---------------------------------------------------------------

def read_every_way(path, scratch, warned=()):
    """What each reader gives of a recording: the replay's events (every field), the replay's
    batches' rows, the recording's table and what its Parquet file holds; each reader warns
    `warned`, no more."""
    parquet = scratch / "all.parquet"
    reads = {"replay": lambda: [fields(e) for e in replayed(path)],
             "replay_batches": lambda: [r for b in velqor.replay_batches(path)
                                        for r in b.to_pylist()],
             "recording": lambda: velqor.recording(path).read_all(),
             "recording_to_parquet": lambda: (velqor.recording_to_parquet(path, parquet),
                                              pq.read_table(parquet))}
    out = {}
    for name, read in reads.items():
        with told() as said:
            out[name] = read()
        assert said["warned"] == list(warned), name
    written, table = out["recording_to_parquet"]
    assert written == table.num_rows
    out["recording_to_parquet"] = table
    parquet.unlink()
    return out


def schema_bytes(segment):
    """The length of a segment's schema message: its prefix, then its metadata (no body)."""
    return 8 + int.from_bytes(segment.read_bytes()[4:8], "little")


@pytest.mark.parametrize("which", ["newest", "middle", "only"])
def test_a_segment_cut_before_its_schema_is_whole_is_skipped_and_the_rest_read(recorded, tmp_path,
                                                                              which):
    """As a disk that filled while a segment's schema was written, or a crash right after its
    file was made, leaves it: every reader gives every whole batch of the other segments, and
    warns of that one; a directory of that segment alone reads as an empty recording (it is a
    recording's directory, not a file given alone)."""
    d, got = recorded
    files = segments(d)
    k = {"newest": len(files) - 1, "middle": len(files) // 2, "only": 0}[which]
    if which == "only":
        want = None
    else:
        rest = tmp_path / "rest"
        shutil.copytree(d, rest)
        os.unlink(rest / files[k].name)
        # What the readers give of the other segments alone: the sequence is whole there, as the
        # cut segment still takes its number.
        for f in segments(rest)[k:]:
            f.rename(f.with_name(f"segment-{int(f.name[8:18]) - 1:010}{f.name[18:]}"))
        want = read_every_way(rest, tmp_path)
        shutil.rmtree(rest)
    cut_dir = tmp_path / "cut"
    whole = schema_bytes(files[k])
    for cut in (0, 1, 7, 8, 9, whole // 2, whole - 1):
        if which == "only":
            cut_dir.mkdir()
        else:
            shutil.copytree(d, cut_dir)
        target = cut_dir / files[k].name
        target.write_bytes(files[k].read_bytes()[:cut])
        back = read_every_way(cut_dir, tmp_path, [
            f"recording segment {target} was cut short before its schema was whole ({cut} bytes: "
            "a crash, a full disk, or it is still being made): it holds no events and was "
            "skipped"])
        if which == "only":
            assert back["replay"] == [] and back["replay_batches"] == [], cut
            for table in (back["recording"], back["recording_to_parquet"]):
                assert table.num_rows == 0, cut
                assert table.schema.names == velqor.recording(d).schema.names, cut
        else:
            assert back == want, cut
        shutil.rmtree(cut_dir)


# A child that records three rows a segment, once its first segment is made; it says STARTED and
# reads a line once the parent has sent the ticks that fill that segment and begin the next.
ROLLING_CHILD = CHILD_PRELUDE + textwrap.dedent("""
    import ctypes
    rec = c.record(sys.argv[3], segment_rows=3, flush_ms=5)
    c.start_streaming(got.append)
    c.subscribe(velqor.Contract.stock("SPY").quote())
    assert wait_for(lambda: rec.segments == 1)

    def refused():   # the calls the file shim refused, when it is loaded
        shim = ctypes.CDLL(None)
        return (shim.velqor_file_refusal_shim_refused()
                if hasattr(shim, "velqor_file_refusal_shim_refused") else 0)
""")


def rolling_child(body, env, feed, rec_dir):
    """ROLLING_CHILD then `body`, once the fake sent the login's and the subscription's events,
    a contract's and two quotes: the second segment begins with the first quote."""
    return recording_child(ROLLING_CHILD + textwrap.dedent(body), feed, rec_dir, 2, env=env)


SEGMENT_MADE = """
    from native_support import native_module
    hooks = native_module("velqor_test_hooks")
    # The writer is held where it has made the next segment's file.
    hooks.hold("recorder_segment")
    print("STARTED", flush=True)
    sys.stdin.readline()
    assert hooks.wait_held("recorder_segment", 10)
    print("HELD", rec.rows, refused(), flush=True)
    sys.stdin.readline()   # killed meanwhile
"""


@pytest.mark.parametrize("machine", [None, *REFUSALS])
def test_a_segment_being_made_is_not_seen_live_nor_after_a_kill(feed, rec_dir, machine):
    """A reader of the directory while the writer makes a segment (on a slow disk), and after a
    kill right then, finds the segments whole before it and nothing of the new one; where the
    file system has no unnamed files (or no /proc names one) the new one has a hidden name."""
    env = with_file_shim({}, **{REFUSALS[machine]: "1"}) if machine else None
    with rolling_child(SEGMENT_MADE, env, feed, rec_dir) as proc:
        line = readline_within(proc)
        assert line.startswith("HELD "), line
        rows, refused = map(int, line.split()[1:])
        assert rows == 3
        assert (refused > 0) == (machine is not None), refused
        for moment in ("live", "killed"):
            names = sorted(os.listdir(rec_dir))
            shown = [n for n in names if n.startswith("segment-")]
            assert len(shown) == 1, (moment, names)
            hidden = [n for n in names if n not in shown]
            assert [n.startswith(".segment-0000000002-") and n.endswith(".arrows.part")
                    for n in hidden] == ([] if machine is None else [True]), (moment, names)
            back = read_every_way(rec_dir, rec_dir.parent)
            assert len(back["replay"]) == rows, moment
            assert back["recording"].equals(pa.ipc.open_stream(rec_dir / shown[0]).read_all())
            if moment == "live":
                proc.send_signal(signal.SIGKILL)
                proc.wait(30)


NAMES_SYNCED = """
    print("STARTED", flush=True)
    sys.stdin.readline()
    assert wait_for(lambda: sum(e.kind == "quote" for e in got) == 2)
    c.stop_streaming()
    journal = ctypes.CDLL(None).velqor_file_refusal_shim_journal
    journal.restype = ctypes.c_char_p
    print(repr(journal().decode()), flush=True)
"""


def check_each_segment_named_once_its_schema_is_synced(journal, directory):
    """In the file shim's journal (its (what, rest) lines, in order): every segment of
    `directory` took its name only once its file held its whole schema and was synced so, a
    crash or a power loss as it is named leaving nothing a reader would refuse."""
    named = [(i, rest.split(" ", 1)) for i, (what, rest) in enumerate(journal) if what == "named"]
    segs = {os.path.realpath(p): p for p in segments(directory)}
    named = [(i, inode, os.path.realpath(path)) for i, (inode, path) in named
             if os.path.realpath(path) in segs]
    assert sorted(p for _, _, p in named) == sorted(segs), journal
    for i, inode, path in named:
        synced = [int(rest.split()[1]) for what, rest in journal[:i]
                  if what == "file-sync" and rest.split()[0] == inode]
        assert synced and max(synced) >= schema_bytes(segs[path]), (path, journal)


@pytest.mark.parametrize("machine", [None, *REFUSALS])
def test_every_name_a_recording_makes_is_synced_into_its_directory(feed, rec_dir, machine):
    """A power loss keeps what was synced only where its name was synced too: each segment takes
    its name only once its schema is synced, each directory the recording made is synced into
    its parent before the first segment, and each segment's directory once it has the segment's
    name, linked or renamed, before the next name."""
    target = rec_dir / "made" / "rec"   # three directories to make
    env = with_file_shim({}, VELQOR_TEST_JOURNAL="1",
                         **({REFUSALS[machine]: "1"} if machine else {}))
    with rolling_child(NAMES_SYNCED, env, feed, target) as proc:
        line = readline_within(proc)
        assert proc.wait(30) == 0
    journal = [tuple(entry.split(" ", 1)) for entry in ast.literal_eval(line).splitlines()]
    check_each_segment_named_once_its_schema_is_synced(journal, target)
    root = os.path.realpath(rec_dir)
    journal = [(what, os.path.realpath(p)) for what, p in journal
               if os.path.realpath(p).startswith(os.path.dirname(root))]
    at = os.path.realpath(target)
    made = [p for what, p in journal if what == "mkdir"]
    assert made == [root, os.path.dirname(at), at], journal
    names = [i for i, (what, _) in enumerate(journal) if what == "name"]
    # Every segment, in the order made, and nothing else got a name.
    assert [journal[i][1] for i in names] == [os.path.join(at, n) for n in sorted(os.listdir(at))]
    assert len(names) >= 2, journal
    for d in made:
        i = journal.index(("mkdir", d))
        assert ("sync", os.path.dirname(d)) in journal[i:names[0]], (d, journal)
    for i, j in zip(names, names[1:] + [len(journal)]):
        assert ("sync", at) in journal[i:j], (journal[i], journal)


SYNCS_INTERRUPTED_CHILD = CHILD_PRELUDE + textwrap.dedent("""
    import ctypes
    rec = c.record(sys.argv[3], segment_rows=3, flush_ms=5)
    c.start_streaming(got.append)
    c.subscribe(velqor.Contract.stock("SPY").quote())
    print("STARTED", flush=True)
    sys.stdin.readline()
    assert wait_for(lambda: sum(e.kind == "quote" for e in got) == 5)
    c.stop_streaming()
    print(repr((None if rec.error is None else str(rec.error), rec.segments, rec.rows, len(fed()),
                ctypes.CDLL(None).velqor_file_refusal_shim_refused())), flush=True)
""")


def test_syncs_a_signal_cuts_short_are_made_again_and_the_recording_goes_on(feed, rec_dir):
    """On a file system where a signal during a sync cuts it short (a network or FUSE one), the
    recording syncs again: every segment's syncs, as it is made and as it ends, and its
    directory's, are cut short once each, and every event is recorded with no error."""
    env = with_file_shim({}, VELQOR_TEST_SYNC_INTERRUPTED="1")
    with recording_child(SYNCS_INTERRUPTED_CHILD, feed, rec_dir, 5, env=env) as proc:
        line = readline_within(proc)
        assert proc.wait(30) == 0
    error, made, rows, delivered, interrupted = ast.literal_eval(line)
    assert error is None
    assert made >= 2 and rows == delivered
    # The file's two syncs and its directory's, each cut short once: the shim took effect.
    assert interrupted >= 3 * made, (interrupted, made)
    assert len(segments(rec_dir)) == made
    assert len(read_every_way(rec_dir, rec_dir.parent)["replay"]) == rows


def test_a_new_recording_removes_a_half_made_segment_a_crash_left_and_nothing_else(
        feed, sclient, rec_dir):
    """Where a file system has no unnamed files, a crash as the first segment is made leaves it
    under its hidden name, with no event in it (a segment is named before its first batch): a
    recording begun in that directory removes it, and leaves every other file alone."""
    rec_dir.mkdir()
    stale = rec_dir / ".segment-0000000001-20240102T143000.000000000Z.arrows.part"
    stale.write_bytes(b"\xff\xff\xff\xff\x10")   # a schema's first bytes
    others = [".segment-1.part", "notes.part",
              ".segment-0000000001-20240102T143000.000000000Z.arrows",
              "segment-0000000001-20240102T143000.000000000Z.arrows.part"]
    for name in others:
        (rec_dir / name).write_bytes(b"kept")
    link = ".segment-0000000003-20240102T143000.000000000Z.arrows.part"
    (rec_dir / link).symlink_to("notes.part")
    others.append(link)
    (rec_dir / ".segment-0000000002-20240102T143000.000000000Z.arrows.part").mkdir()
    others.append(".segment-0000000002-20240102T143000.000000000Z.arrows.part")
    got = []
    rec = sclient.record(rec_dir)
    sclient.start_streaming(got.append)
    subscribe(feed, sclient, velqor.Contract.stock("SPY").quote())
    sclient.stop_streaming()
    assert rec.error is None and rec.segments == 1
    left = os.listdir(rec_dir)
    made = sorted(set(left) - set(others))
    assert len(made) == 1 and made[0].startswith("segment-0000000001-"), made
    assert made[0].endswith(".arrows")
    assert sorted(left) == sorted(others + made)
    assert [fields(e) for e in replayed(rec_dir)] == [fields(e) for e in feed_events(got)]
    assert all((rec_dir / n).read_bytes() == b"kept" for n in others[:-1])


# A child that records with its writer held where it has made the first segment's file, before
# its schema: killed there, where the file system has no unnamed files, it leaves that file
# under its hidden name.
FIRST_SEGMENT_MADE = CHILD_PRELUDE + textwrap.dedent("""
    from native_support import native_module
    hooks = native_module("velqor_test_hooks")
    hooks.hold("recorder_segment")
    rec = c.record(sys.argv[3])
    c.start_streaming(got.append)
    assert hooks.wait_held("recorder_segment", 10)
    print("HELD", flush=True)
    sys.stdin.readline()   # killed meanwhile
""")


@pytest.mark.parametrize("machine", REFUSALS)
def test_a_half_made_segment_a_crash_left_is_no_segment_and_the_next_recording_removes_it(
        feed, sclient, rec_dir, machine):
    """A kill as the first segment is made leaves it under its hidden name: no reader takes it
    for a segment (the directory holds none), and a recording begun there removes it and
    records whole segments that every reader reads."""
    env = with_file_shim({}, **{REFUSALS[machine]: "1"})
    with python_child(FIRST_SEGMENT_MADE, env, args=(str(feed.certs), feed.hosts(), str(rec_dir)),
                      stdin=subprocess.PIPE, stdout=subprocess.PIPE) as proc:
        assert readline_within(proc) == "HELD\n"
        proc.send_signal(signal.SIGKILL)
        proc.wait(30)
    (stale,) = os.listdir(rec_dir)
    assert stale.startswith(".segment-0000000001-") and stale.endswith(".arrows.part"), stale
    parquet = rec_dir.parent / "all.parquet"
    for read in (lambda: velqor.replay(rec_dir, lambda e: None),
                 lambda: list(velqor.replay_batches(rec_dir)),
                 lambda: velqor.recording(rec_dir),
                 lambda: velqor.recording_to_parquet(rec_dir, parquet)):
        with pytest.raises(velqor.QuorvinError,
                           match=re.escape(f"{rec_dir} holds no recording segment")):
            read()
    assert not parquet.exists()

    got = []
    rec = sclient.record(rec_dir, segment_rows=3)
    sclient.start_streaming(got.append)
    subscribe(feed, sclient, velqor.Contract.stock("SPY").quote())
    feed.ticks([SPY], [quote_row(bid=100 + i) for i in range(4)])
    assert wait_for(lambda: kinds(got).count("quote") == 4)
    sclient.stop_streaming()
    assert rec.error is None and rec.segments >= 2
    assert all(n.startswith("segment-") for n in os.listdir(rec_dir)), os.listdir(rec_dir)
    back = read_every_way(rec_dir, rec_dir.parent)
    assert back["replay"] == [fields(e) for e in feed_events(got)]
    table = pa.concat_tables(pa.ipc.open_stream(f).read_all() for f in segments(rec_dir))
    assert back["recording"].equals(table)
    assert back["recording_to_parquet"].equals(table)
    quotes = table.filter(pc.equal(table["event_type"], "quote")).select(SCHEMA.names)
    assert quotes.num_rows == 4 and back["replay_batches"] == quotes.to_pylist()


FULL_AT_SCHEMA = """
    print("STARTED", flush=True)
    sys.stdin.readline()
    assert wait_for(lambda: any(e.kind == "recording_error" for e in got))
    (report,) = [e for e in got if e.kind == "recording_error"]
    print("REFUSED", refused(), flush=True)
    print("ERROR", report.message, flush=True)
    c.stop_streaming()
"""


@pytest.mark.parametrize("keep", [0, 12])
@pytest.mark.parametrize("machine", [None, "no unnamed files"])
def test_a_disk_that_fills_as_a_segments_schema_is_written_leaves_the_others_whole(
        feed, rec_dir, machine, keep):
    # The second segment's first write is cut after `keep` bytes of its schema: the disk is full.
    env = with_file_shim({}, VELQOR_TEST_FULL_AT_FILE="2", VELQOR_TEST_FULL_KEEP=str(keep),
                         **({REFUSALS[machine]: "1"} if machine else {}))
    with rolling_child(FULL_AT_SCHEMA, env, feed, rec_dir) as proc:
        refused = readline_within(proc)
        error = readline_within(proc)
        assert proc.wait(30) == 0
    assert refused.startswith("REFUSED ") and int(refused.split()[1]) > 0, refused
    (name,) = os.listdir(rec_dir)   # nothing of the segment that could not be made
    assert re.fullmatch(
        rf"ERROR recording to {re.escape(str(rec_dir))} failed: writing "
        rf"{re.escape(str(rec_dir))}/segment-0000000002-\S+\.arrows: No space left on device "
        r"\(3 events written\)\n", error), error
    back = read_every_way(rec_dir, rec_dir.parent)
    assert len(back["replay"]) == 3
    assert back["recording"].equals(pa.ipc.open_stream(rec_dir / name).read_all())


def test_two_segments_of_one_number_are_refused_by_every_reader_naming_both(recorded, tmp_path):
    d, got = recorded
    twice = tmp_path / "twice"
    shutil.copytree(d, twice)
    second = segments(twice)[1]
    # Another recording's second segment, begun later.
    other = second.with_name(second.name[:19] + "20991231T235959.000000000Z.arrows")
    shutil.copyfile(second, other)
    text = re.escape(f"{twice} holds two segments numbered 2: {second.name} and {other.name}")
    parquet = tmp_path / "all.parquet"
    for read in (lambda: velqor.replay(twice, lambda e: None),
                 lambda: list(velqor.replay_batches(twice)),
                 lambda: velqor.recording(twice),
                 lambda: velqor.recording_to_parquet(twice, parquet)):
        with pytest.raises(velqor.SchemaMismatchError, match=text):
            read()
    assert not parquet.exists()
    shutil.rmtree(twice)


# --- a damaged segment ----------------------------------------------------------------------------

def record_in_batches(feed_proc, d, groups, per_group=3, segment_rows=9):
    """Records quotes into `d` in `groups` of `per_group`, each group written (as a batch of its
    own) before the next is sent: segments of several batches each. What the callback saw."""
    feed_proc.reset()
    got = []
    with velqor.StreamingClient(CREDS, feed_config(velqor, feed_proc,
                                                   streaming_timeout_ms=LONG_READ_MS)) as c:
        rec = c.record(d, segment_rows=segment_rows, flush_ms=5)
        c.start_streaming(got.append)
        subscribe(feed_proc, c, velqor.Contract.stock("SPY").quote())
        for g in range(groups):
            feed_proc.ticks([SPY], [quote_row(bid=100 + g * per_group + i,
                                              ms=34_200_000 + g * 10 + i)
                                    for i in range(per_group)])
            assert wait_for(lambda: kinds(got).count("quote") == (g + 1) * per_group
                            and rec.rows == len(feed_events(got)))
    return got


# A recording of the first format, whose messages carry no checksum, as its recorder wrote it
# (a session of the fake feed: data events of two contracts, the session's own events with texts,
# a ping, an unknown frame and a reconnect, in six segments of one to three batches).
FORMAT_1 = ROOT_DIR / "tests" / "python" / "recordings" / "format-1"


@pytest.fixture(scope="module")
def format_1(tmp_path_factory):
    d = tmp_path_factory.mktemp("format-1") / "rec"
    shutil.copytree(FORMAT_1, d)
    yield d
    shutil.rmtree(d.parent, ignore_errors=True)


# A recording of the second format, whose messages carry their checksums but no places, as its
# recorder wrote them (the session of FORMAT_1's, in six segments).
FORMAT_2 = ROOT_DIR / "tests" / "python" / "recordings" / "format-2"


@pytest.fixture(scope="module")
def format_2(tmp_path_factory):
    d = tmp_path_factory.mktemp("format-2") / "rec"
    shutil.copytree(FORMAT_2, d)
    yield d
    shutil.rmtree(d.parent, ignore_errors=True)


@pytest.fixture(scope="module")
def batched(feed_proc, tmp_path_factory):
    """A recording of three segments and more, each of several batches."""
    d = tmp_path_factory.mktemp("batched") / "rec"
    record_in_batches(feed_proc, d, 8)
    assert len(segments(d)) >= 3
    yield d
    shutil.rmtree(d.parent, ignore_errors=True)


def message_spans(data):
    """The (start, end) of each whole message of a segment's bytes, its end-of-stream marker
    among them, as pyarrow finds them."""
    reader = pa.ipc.MessageReader.open_stream(pa.py_buffer(data))
    spans, at = [], 0
    while True:
        try:
            size = len(reader.read_next_message().serialize())
        except StopIteration:
            break
        spans.append((at, at + size))
        at += size
    if data[at:at + 8] == END_OF_STREAM:
        spans.append((at, at + 8))
    return spans


def pyarrow_reads(data):
    """What pyarrow's stream reader makes of a segment's bytes, each batch fully validated: the
    batches it reads whole before it meets damage or the stream's end, and whether it met
    damage (None for the batches when it cannot read the schema)."""
    try:
        reader = pa.ipc.open_stream(pa.py_buffer(data))
    except (pa.ArrowException, OSError, ValueError):
        return None, True
    batches = []
    while True:
        try:
            batch = reader.read_next_batch()
            batch.validate(full=True)
        except StopIteration:
            return batches, False
        except (pa.ArrowException, OSError, ValueError):
            return batches, True
        batches.append(batch)


def cells(batches):
    """The rows of batches as comparable values: a float by its bits, so that a NaN equals
    itself."""
    def cell(v):
        return ("float", struct.pack("<d", v)) if isinstance(v, float) else v
    return [tuple(cell(v) for v in row.values())
            for b in batches for row in pa.Table.from_batches([b]).to_pylist()]


def read_four_ways(path, scratch):
    """Every reader's reading of `path`: ("refused", the exception's class and text) from all
    four alike, or ("read", the recording's rows, the warnings); the four must agree."""
    parquet = scratch / "all.parquet"
    outcomes = {}
    calls = {"replay": lambda: replayed(path),
             "replay_batches": lambda: [r for b in velqor.replay_batches(path)
                                        for r in b.to_pylist()],
             "recording": lambda: velqor.recording(path).read_all(),
             "recording_to_parquet": lambda: (velqor.recording_to_parquet(path, parquet),
                                              pq.read_table(parquet))}
    for name, call in calls.items():
        with told() as said:
            try:
                outcome = ("read", call())
            except velqor.QuorvinError as e:
                outcome = ("refused", type(e), str(e))
        outcomes[name] = outcome + ((said["warned"],) if outcome[0] == "read" else ())
    if parquet.exists():
        parquet.unlink()
    verdicts = {name: o[0] for name, o in outcomes.items()}
    assert len(set(verdicts.values())) == 1, outcomes
    if verdicts["recording"] == "refused":
        assert len({o[1:] for o in outcomes.values()}) == 1, outcomes
        return outcomes["recording"]
    table = outcomes["recording"][1]
    written, from_parquet = outcomes["recording_to_parquet"][1]
    assert written == table.num_rows and from_parquet.equals(table)
    assert len(outcomes["replay"][1]) == table.num_rows
    data_rows = table.filter(pc.is_in(table["event_type"], pa.array(DATA_KINDS)))
    assert len(outcomes["replay_batches"][1]) == data_rows.num_rows
    assert len({tuple(o[2]) for o in outcomes.values()}) == 1, outcomes
    return "read", table, outcomes["recording"][2]


def torn_tail_text(path, what, offset, size):
    return (f"recording segment {path} ends in a torn tail ({what}: a write that a crash or a "
            "power loss did not finish): its events up to its last whole batch were read; the "
            f"{size} bytes from offset {offset} were left")


def cut_text(path, offset, size):
    return (f"recording segment {path} was cut short (a crash, or it is still being written): "
            f"its events up to its last whole batch were read; the {size} bytes from offset "
            f"{offset} (part of a message) were left")


def damaged_copy(d, scratch, which, damage):
    """A copy of the recording `d` whose segment `which` (an index) is `damage(bytes, spans)`;
    the damaged file's path."""
    copy = scratch / "damaged"
    shutil.copytree(d, copy)
    target = segments(copy)[which]
    data = target.read_bytes()
    target.write_bytes(damage(data, message_spans(data)))
    return copy, target


def without_end(data, spans):
    """A segment as a crash leaves it open: without its end-of-stream marker."""
    assert data.endswith(END_OF_STREAM) and spans[-1][1] - spans[-1][0] == 8
    return data[:-8], spans[:-1]


def body_of(data, span):
    """Where the body of the message at `span` begins."""
    return span[0] + 8 + int.from_bytes(data[span[0] + 4:span[0] + 8], "little")


class Flat:
    """A message's metadata read as the format lays it out, at positions in the message's bytes:
    a table's fields, and the objects its offsets name."""

    def __init__(self, message):
        self.m = message

    def u(self, at, n):
        return int.from_bytes(self.m[at:at + n], "little")

    def field(self, table, k):
        """Where field `k` of the table at `table` is; None where the table has none."""
        vtable = table - int.from_bytes(self.m[table:table + 4], "little", signed=True)
        if 4 + 2 * k + 2 > self.u(vtable, 2) or not self.u(vtable + 4 + 2 * k, 2):
            return None
        return table + self.u(vtable + 4 + 2 * k, 2)

    def follow(self, at):
        return at + self.u(at, 4)

    def message(self):
        return self.follow(8)

    def value_at(self, table, k, key):
        """Where the value of `key` begins (its length, then its bytes) in the key-value list
        that is field `k` of the table at `table`; None where it has none."""
        kvs = self.field(table, k)
        if kvs is None:
            return None
        v = self.follow(kvs)
        for i in range(self.u(v, 4)):
            kv = self.follow(v + 4 + 4 * i)
            at = self.follow(self.field(kv, 0))
            if self.m[at + 4:at + 4 + self.u(at, 4)] == key:
                return self.follow(self.field(kv, 1))
        return None


def checksum_digits(message):
    """Where the eight digits of a message's checksum are, in its custom metadata under
    velqor.crc32c (None: it carries none)."""
    f = Flat(message)
    at = f.value_at(f.message(), 4, b"velqor.crc32c")
    if at is None:
        return None
    assert f.u(at, 4) == 8
    return at + 4


def place_of(message):
    """The place a message carries under velqor.place ("S:N": segment S's message N), or None."""
    f = Flat(message)
    at = f.value_at(f.message(), 4, b"velqor.place")
    return None if at is None else message[at + 4:at + 4 + f.u(at, 4)].decode()


def placed(message, place):
    """The message carrying `place` instead of its own (as long), its checksum made anew."""
    f = Flat(message)
    at = f.value_at(f.message(), 4, b"velqor.place")
    assert f.u(at, 4) == len(place)
    return sealed(message[:at + 4] + place.encode() + message[at + 4 + len(place):])


def first_given(message, ns):
    """The schema message giving `ns` (as many digits as its own) for its segment's first
    receive time under velqor.first, its checksum made anew."""
    f = Flat(message)
    at = f.value_at(f.message(), 4, b"velqor.first")
    text = str(ns).encode()
    assert f.u(at, 4) == len(text)
    return sealed(message[:at + 4] + text + message[at + 4 + len(text):])


def next_place(data):
    """The place of the next message of a segment's bytes, which its end-of-stream marker does
    not end."""
    spans = message_spans(data)
    segment = place_of(data[spans[0][0]:spans[0][1]]).split(":")[0]
    return f"{segment}:{len(spans)}"


def crc_of(message):
    """The CRC-32C of a message's bytes, its checksum's digits taken as zeros."""
    at = checksum_digits(message)
    return google_crc32c.value(message[:at] + b"0" * 8 + message[at + 8:])


def sealed(message):
    """The message with the checksum of its bytes as they now are (it has room for one)."""
    at = checksum_digits(message)
    return message[:at] + b"%08x" % crc_of(message) + message[at + 8:]


def batch_message(batch, checksum=True, place=None):
    """The record batch message of `batch` as another writer of Arrow streams writes it, with
    room for a checksum (which sealed() puts there), or without one, and with `place` (as the
    writer's "S:N") where given."""
    metadata = {"velqor.place": place} if place else {}
    if checksum:
        metadata["velqor.crc32c"] = "0" * 8
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as wr:
        wr.write_batch(batch, custom_metadata=metadata or None)
    data = sink.getvalue().to_pybytes()
    start, end = message_spans(data)[1]
    return data[start:end]


def holding(data, spans, value):
    """The index of the message among `spans` that holds the float `value`."""
    return next(k for k, (a, b) in enumerate(spans) if data.find(struct.pack("<d", value), a, b) >= 0)


def value_changed(data, span, value):
    """The bytes with the float `value` inside the message at `span` one bit other (its lowest),
    a value as good to the format as the one written."""
    at = data.rindex(struct.pack("<d", value), span[0], span[1])
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


def with_version(data, version):
    """A segment's bytes with its schema claiming format `version` (one byte), its checksum made
    anew: a recording as a writer of that version writes it."""
    f = Flat(data)
    header = f.follow(f.field(f.message(), 2))
    at = f.value_at(header, 2, b"velqor.recording")
    assert f.u(at, 4) == 1
    changed = data[:at + 4] + version + data[at + 5:]
    end = message_spans(data)[0][1]
    return sealed(changed[:end]) + changed[end:]


# Tails a crash or a power loss leaves on the newest segment, left open (no end-of-stream marker),
# as (bytes, (what, offset, size)): the bytes it then holds, and what the warning says of the
# bytes left (None for a message cut short) and where they are. `spans` are its messages, the
# schema first, then its batches.
TORN_TAILS = {
    # The file grew with the write, its data never reached the disk.
    "zeros after the last batch": lambda data, spans: (
        data + bytes(4096), ("zeros", len(data), 4096)),
    "zeros where the last batch was": lambda data, spans: (
        data[:spans[-1][0]] + bytes(len(data) - spans[-1][0]),
        ("zeros", spans[-1][0], len(data) - spans[-1][0])),
    # Another file's old blocks, or any bytes at all.
    "stray bytes after the last batch": lambda data, spans: (
        data + random.Random(5).randbytes(1001),
        ("bytes that begin no message", len(data), 1001)),
    # The last batch's first sector lost, the rest of it written.
    "the last batch's first sector lost": lambda data, spans: (
        data[:spans[-1][0]] + bytes(512) + data[spans[-1][0] + 512:],
        ("bytes that begin no message", spans[-1][0], len(data) - spans[-1][0])),
    # Its header whole, its body's first bytes (the event types' offsets) other bytes.
    "the last batch's body overwritten": lambda data, spans: (
        data[:body_of(data, spans[-1])] + b"\xff" * 64 + data[body_of(data, spans[-1]) + 64:],
        ("a batch's buffers lie outside its body", spans[-1][0], len(data) - spans[-1][0])),
    # Its header whole, its body never written.
    "the last batch's body lost": lambda data, spans: (
        data[:body_of(data, spans[-1])] + bytes(len(data) - body_of(data, spans[-1])),
        ("a column's null count is not its bitmap's", spans[-1][0], len(data) - spans[-1][0])),
    # A batch whole to the format and to its checksum, its rows no recording's: pyarrow reads
    # it.
    "the last batch's rows another writer's": lambda data, spans: (
        data[:spans[-1][0]] + sealed(data[spans[-1][0]:].replace(b"quote", b"QUOTE")),
        ("a row's event type \"QUOTE\" is unknown", spans[-1][0], len(data) - spans[-1][0])),
    # A value of the last batch one bit other (its last bid, 1.23): pyarrow reads it, only its
    # checksum tells.
    "a value of the last batch changed": lambda data, spans: (
        value_changed(data, spans[-1], 1.23),
        ("a batch's checksum does not match its bytes", spans[-1][0], len(data) - spans[-1][0])),
    # The last two batches each a value other (bids of 1.20 and 1.23): the later one is no whole
    # message either, so nothing whole follows the damage.
    "a value of each of the last two batches changed": lambda data, spans: (
        value_changed(value_changed(data, spans[-2], 1.2), spans[-1], 1.23),
        ("a batch's checksum does not match its bytes", spans[-2][0], len(data) - spans[-2][0])),
    # Another writer's batch after the last, whole to the format, which has no checksum.
    "a batch without a checksum after the last batch": lambda data, spans: (
        data + batch_message(pa.ipc.open_stream(pa.py_buffer(data)).read_next_batch(), False),
        ("a batch has no checksum", len(data), len(batch_message(
            pa.ipc.open_stream(pa.py_buffer(data)).read_next_batch(), False)))),
    "the last batch cut short": lambda data, spans: (
        data[:spans[-1][1] - 100], (None, spans[-1][0], spans[-1][1] - 100 - spans[-1][0])),
    # Zeros from 4 bytes into the last batch: its marker and a zero length, the end-of-stream
    # marker's bytes, then more.
    "zeros from 4 bytes into the last batch": lambda data, spans: (
        data[:spans[-1][0] + 4] + bytes(len(data) - spans[-1][0] - 4),
        ("an end-of-stream marker that is not the file's end", spans[-1][0],
         len(data) - spans[-1][0])),
}


# Tails whose every message is whole to the format: pyarrow reads them.
PYARROW_READS_WHOLE = {"the last batch's rows another writer's",
                       "a value of the last batch changed",
                       "a value of each of the last two batches changed",
                       "a batch without a checksum after the last batch"}


def pyarrow_ends_at(data, offset):
    """Whether pyarrow's stream reader takes the bytes at `offset` for the stream's end: the
    end-of-stream marker, or the zero length of the format's older end."""
    return data[offset:offset + 4] == bytes(4) or data[offset:offset + 8] == END_OF_STREAM


@pytest.mark.parametrize("tail", list(TORN_TAILS))
def test_a_torn_tail_of_the_newest_segment_costs_only_itself(batched, tmp_path, tail):
    """Every reader reads the recording to the newest segment's last whole batch, the batches
    pyarrow reads of it too (once they are fully validated), and warns of the file, the offset
    and the bytes it left."""
    d = batched
    files = segments(d)
    left = {}

    def damage(data, spans):
        data, spans = without_end(data, spans)
        out, left["tail"] = TORN_TAILS[tail](data, spans)
        left["whole"] = sum(end <= left["tail"][1] for _, end in spans[1:])
        return out

    copy, target = damaged_copy(d, tmp_path, -1, damage)
    what, offset, size = left["tail"]
    before = [b for f in files[:-1] for b in pyarrow_reads(f.read_bytes())[0]]
    newest = pyarrow_reads(files[-1].read_bytes())[0]
    assert (0 < left["whole"] < len(newest) or tail.endswith("after the last batch")
            or tail == "a value of each of the last two batches changed")
    kept = newest[:left["whole"]]
    batches, damaged = pyarrow_reads(target.read_bytes())
    if tail in PYARROW_READS_WHOLE:
        assert cells(batches[:len(kept)]) == cells(kept) and not damaged
        assert len(batches) == len(newest) + tail.endswith("after the last batch")
    else:
        # pyarrow takes a tail that begins as a stream's end for its end, and reads no further.
        assert cells(batches) == cells(kept)
        assert damaged == (not pyarrow_ends_at(target.read_bytes(), offset))
    verdict, table, warned = read_four_ways(copy, tmp_path)
    assert verdict == "read"
    assert warned == [cut_text(target, offset, size) if what is None
                      else torn_tail_text(target, what, offset, size)]
    assert cells(table.to_batches()) == cells(before + kept)
    shutil.rmtree(copy)


def damaged_text(path, offset, what, size, after):
    return (f"recording segment {path} is damaged at offset {offset} ({what}): its events up to "
            f"its last whole batch before the damage were read; the {size} bytes from offset "
            f"{offset} were left{after}")


WHOLE_AFTER = (", whole batches among them from offset {} on (damage inside the segment, not a "
               "torn tail)")
ENDED_WHOLE = (", its end-of-stream marker at offset {} among them (it was ended whole: damage "
               "inside the segment, not a torn tail)")
NOT_THE_NEWEST = (" (an earlier segment is ended and synced before the next one is made: damage, "
                  "not a torn tail)")

# Forty prefixes of messages of a megabyte each, and the megabyte.
MESSAGE_LIKE = (b"\xff\xff\xff\xff" + struct.pack("<I", 2**20)) * 40 + bytes(2**20)

# Damage that is no torn tail, as (the segment, its damage, the batches of it read before the
# damage, what the readers then say of the damaged file): a crash or a power loss tears only the
# end of the newest segment, whatever follows its last sync; a segment is ended and synced before
# the next one is made, and one ended whole holds its end-of-stream marker. Each costs only the
# damaged segment's bytes from the damage on.
DAMAGE_INSIDE = {
    # Whole batches after the damage: it lies in the segment's middle.
    "the newest segment's first batch's first sector lost, its later batches whole": (
        -1, lambda data, spans: data[:spans[1][0]] + bytes(512) + data[spans[1][0] + 512:-8], 0,
        lambda target, data, spans: damaged_text(
            target, spans[1][0], "bytes that begin no message", len(data) - 8 - spans[1][0],
            WHOLE_AFTER.format(spans[2][0]))),
    # Ended whole, then damaged.
    "the newest segment's last batch zeroed before its end-of-stream marker": (
        -1, lambda data, spans: data[:spans[-2][0]] + bytes(spans[-2][1] - spans[-2][0])
        + END_OF_STREAM, -1,
        lambda target, data, spans: damaged_text(
            target, spans[-2][0], "zeros", len(data) - spans[-2][0],
            ENDED_WHOLE.format(spans[-1][0]))),
    "an earlier segment's last batch's first sector lost": (
        0, lambda data, spans: data[:spans[-2][0]] + bytes(512) + data[spans[-2][0] + 512:-8], -1,
        lambda target, data, spans: damaged_text(
            target, spans[-2][0], "bytes that begin no message", len(data) - 8 - spans[-2][0],
            NOT_THE_NEWEST)),
    "an earlier segment's last batch's body overwritten": (
        0, lambda data, spans: data[:body_of(data, spans[-2])] + b"\xff" * 64
        + data[body_of(data, spans[-2]) + 64:], -1,
        lambda target, data, spans: damaged_text(
            target, spans[-2][0], "a batch's buffers lie outside its body",
            len(data) - spans[-2][0], ENDED_WHOLE.format(spans[-1][0]))),
    # After the newest segment's last batch, more bytes that look like messages (each the start
    # of a megabyte's message) than a scan for whole ones reads: damage, not a torn tail.
    "the newest segment's tail more message-like bytes than a scan reads": (
        -1, lambda data, spans: data[:-8] + MESSAGE_LIKE, None,
        lambda target, data, spans: damaged_text(
            target, len(data) - 8, "a message's metadata is damaged", len(MESSAGE_LIKE),
            ", more bytes that look like messages among them than a torn tail holds")),
    # A value one bit other (a bid of 1.01), whole batches after it: only the checksum tells.
    "an earlier segment's bid changed, its later batches whole": (
        0, lambda data, spans: value_changed(data, spans[holding(data, spans, 1.01)], 1.01),
        lambda data, spans: holding(data, spans, 1.01) - 1,
        lambda target, data, spans: damaged_text(
            target, spans[holding(data, spans, 1.01)][0],
            "a batch's checksum does not match its bytes",
            len(data) - spans[holding(data, spans, 1.01)][0],
            WHOLE_AFTER.format(spans[holding(data, spans, 1.01) + 1][0]))),
    "an earlier segment's first batch's first sector lost, its later batches whole": (
        0, lambda data, spans: data[:spans[1][0]] + bytes(512) + data[spans[1][0] + 512:], 0,
        lambda target, data, spans: damaged_text(
            target, spans[1][0], "bytes that begin no message", len(data) - spans[1][0],
            WHOLE_AFTER.format(spans[2][0]))),
}


@pytest.mark.parametrize("damage", list(DAMAGE_INSIDE))
def test_damage_in_a_segment_costs_only_that_segments_batches_from_the_damage_on(batched,
                                                                                 tmp_path,
                                                                                 damage):
    """Every reader reads every other segment whole and the damaged one to its last whole batch
    before the damage, and says what it left there and what follows it."""
    d = batched
    which, apply, whole, text = DAMAGE_INSIDE[damage]
    files = segments(d)
    data = files[which].read_bytes()
    copy, target = damaged_copy(d, tmp_path, which, apply)
    read = [pyarrow_reads(f.read_bytes())[0] for f in files]
    if callable(whole):
        whole = whole(data, message_spans(data))
    read[which] = read[which][:whole]
    verdict, table, warned = read_four_ways(copy, tmp_path)
    assert verdict == "read"
    assert warned == [text(target, data, message_spans(data))]
    assert cells(table.to_batches()) == cells([b for batches in read for b in batches])
    shutil.rmtree(copy)


@pytest.mark.parametrize("form", ["format 1", "format 3"])
def test_a_segment_replaced_by_another_ones_bytes_is_no_segment_of_its_name(batched, format_1,
                                                                          tmp_path, form):
    """A segment's file holding another segment's bytes (a copy over it), whole to the format and
    to its checksums and places: its events are not those its name gives (its first event's
    receive time, which format 3's schema gives too), so it is damage from its first batch on
    (format 3: from its schema on), told, and the others are read."""
    d = format_1 if form == "format 1" else batched
    files = segments(d)
    other = files[2].read_bytes()
    copy, target = damaged_copy(d, tmp_path, 1, lambda data, spans: other)
    spans = message_spans(other)
    verdict, table, warned = read_four_ways(copy, tmp_path)
    assert verdict == "read"
    if form == "format 1":
        assert warned == [damaged_text(
            target, spans[1][0], "its first event's receive time is not the one its name gives",
            len(other) - spans[1][0], WHOLE_AFTER.format(spans[2][0]))]
    else:
        assert warned == [
            f"recording segment {target} is damaged in its schema (its schema is another "
            "segment's: the first event's receive time it gives is not the one its name gives): "
            f"none of its {len(other)} bytes were read; it was skipped"]
    assert cells(table.to_batches()) == cells(
        [b for i, f in enumerate(files) if i != 1 for b in pyarrow_reads(f.read_bytes())[0]])
    shutil.rmtree(copy)


def test_an_earlier_segment_cut_short_is_read_to_its_last_whole_batch_as_before(batched,
                                                                                tmp_path):
    """As a copy of the directory cut short leaves it: the readers read every whole batch of it
    and of the others, and warn of it."""
    d = batched
    files = segments(d)
    spans = message_spans(files[0].read_bytes())
    cut = spans[-2][1] - 100   # within its last batch
    copy, target = damaged_copy(d, tmp_path, 0, lambda data, spans: data[:cut])
    verdict, table, warned = read_four_ways(copy, tmp_path)
    assert (verdict, warned) == ("read", [cut_text(target, spans[-2][0], cut - spans[-2][0])])
    first = pyarrow_reads(files[0].read_bytes())[0]
    rest = [b for f in files[1:] for b in pyarrow_reads(f.read_bytes())[0]]
    assert cells(table.to_batches()) == cells(first[:-1] + rest)
    shutil.rmtree(copy)


# --- a message out of place, a segment without its end -----------------------------------------

def message_at(data, spans, k):
    return data[spans[k][0]:spans[k][1]]


# Whole, sound messages of the writer's format in the wrong place, as (the segment's bytes made of
# its own and `other`'s, the earlier segment's, given both and their spans; the batches read before
# the damage; where the damage is, among the segment's own messages; the message found there, of
# which segment (0: its own, -1: the other), and the one that belongs there).
OUT_OF_PLACE = {
    "a batch duplicated": (
        lambda d, s, o, os_: d[:s[2][0]] + message_at(d, s, 1) + d[s[2][0]:], 1, 2, (1, 0), 2),
    "two batches swapped": (
        lambda d, s, o, os_: d[:s[1][0]] + message_at(d, s, 2) + message_at(d, s, 1)
        + d[s[3][0]:], 0, 1, (2, 0), 1),
    "a batch of another segment for its own": (
        lambda d, s, o, os_: d[:s[2][0]] + message_at(o, os_, 2) + d[s[3][0]:], 1, 2, (2, -1), 2),
    "a batch of another segment put in": (
        lambda d, s, o, os_: d[:s[2][0]] + message_at(o, os_, 2) + d[s[2][0]:], 1, 2, (2, -1), 2),
    "a batch lost": (
        lambda d, s, o, os_: d[:s[1][0]] + d[s[2][0]:], 0, 1, (2, 0), 1),
}


@pytest.mark.parametrize("case", list(OUT_OF_PLACE))
def test_a_message_out_of_place_is_damage_told_once(batched, tmp_path, case):
    """Each message carries its place (its segment's number and its ordinal) under its checksum:
    every reader reads the segment to the batch before the one out of place, tells it once
    (naming where it came from and what belongs there), and reads every other segment whole."""
    damage, kept, at, (found, of), belongs = OUT_OF_PLACE[case]
    files = segments(batched)
    k = len(files) // 2
    other = files[k - 1].read_bytes()
    copy, target = damaged_copy(batched, tmp_path, k, lambda d, s: damage(
        d, s, other, message_spans(other)))
    spans = message_spans(files[k].read_bytes())
    assert len(spans) >= 5, "the segment holds three batches and more"
    offset = spans[at][0]
    verdict, table, warned = read_four_ways(copy, tmp_path)
    assert verdict == "read"
    assert len(warned) == 1 and warned[0].startswith(
        f"recording segment {target} is damaged at offset {offset} (a batch out of place: message "
        f"{found} of segment {k + 1 + of} where message {belongs} of segment {k + 1} belongs (a "
        "message duplicated, swapped or moved)): "), warned
    written = [pyarrow_reads(f.read_bytes())[0] for f in files]
    assert cells(table.to_batches()) == cells(
        [b for i, w in enumerate(written) for b in (w[:kept] if i == k else w)])
    shutil.rmtree(copy)


def test_the_newest_segments_last_batch_twice_is_damage_not_a_torn_tail(batched, tmp_path):
    """A whole, sound batch after the last, as a copy of it: no write a crash cut short leaves
    one, so it is damage, even in the newest segment left open."""
    files = segments(batched)
    data, spans = without_end(files[-1].read_bytes(), message_spans(files[-1].read_bytes()))
    copy, target = damaged_copy(batched, tmp_path, -1, lambda d, s: data + message_at(
        data, spans, -1))
    verdict, table, warned = read_four_ways(copy, tmp_path)
    assert verdict == "read"
    n = len(spans)
    assert warned == [damaged_text(
        target, len(data), f"a batch out of place: message {n - 1} of segment {len(files)} where "
        f"message {n} of segment {len(files)} belongs (a message duplicated, swapped or moved)",
        spans[-1][1] - spans[-1][0], " (a whole message where another belongs, which no write "
        "that a crash cut short leaves: damage, not a torn tail)")]
    assert cells(table.to_batches()) == cells(
        [b for f in files for b in pyarrow_reads(f.read_bytes())[0]])
    shutil.rmtree(copy)


# The newest segment holding a schema and nothing after it, as (its bytes, given its own and the
# first segment's, and its number; what the warning says of its schema, None where it is sound).
SCHEMA_ALONE = {
    # What a crash right after a segment's schema (just after a rollover) leaves: sound, no word.
    "its own schema (a crash right after it)": (
        lambda own, first, n: message_at(own, message_spans(own), 0), None),
    # Another segment's schema (copied, or left there): its first receive time is another's.
    "an earlier segment's schema": (
        lambda own, first, n: message_at(first, message_spans(first), 0),
        "its schema is another segment's: the first event's receive time it gives is not the one "
        "its name gives"),
    "an earlier segment's schema, ended": (
        lambda own, first, n: message_at(first, message_spans(first), 0) + END_OF_STREAM,
        "its schema is another segment's: the first event's receive time it gives is not the one "
        "its name gives"),
    # Its own first receive time, another number: not the one its place in the sequence gives.
    "its own schema numbered as the one before it": (
        lambda own, first, n: placed(message_at(own, message_spans(own), 0), f"{n - 1}:0"),
        "its schema is segment {before}'s, where segment {n} belongs, and it holds no batch of its "
        "own"),
    "its own schema numbered as the one after it": (
        lambda own, first, n: placed(message_at(own, message_spans(own), 0), f"{n + 1}:0"),
        "its schema is segment {after}'s, where segment {n} belongs, and it holds no batch of its "
        "own"),
}


@pytest.mark.parametrize("case", list(SCHEMA_ALONE))
def test_the_newest_segment_holding_a_schema_alone_is_read_as_its_own_or_told(batched, tmp_path,
                                                                             case):
    """The newest segment's schema alone is what a crash right after a rollover leaves, read
    without a word; another segment's schema in its place (its events lost) is told once by
    every reader, and the other segments are read whole."""
    make, why = SCHEMA_ALONE[case]
    files = segments(batched)
    n = len(files)
    assert 2 < n < 10, "the recording holds a few segments, numbered with one digit"
    first = files[0].read_bytes()
    copy, target = damaged_copy(batched, tmp_path, -1, lambda d, s: make(d, first, n))
    size = target.stat().st_size
    verdict, table, warned = read_four_ways(copy, tmp_path)
    assert verdict == "read"
    if why is None:
        assert warned == []
    else:
        assert warned == [f"recording segment {target} is damaged in its schema "
                          f"({why.format(before=n - 1, after=n + 1, n=n)}): none of its {size} "
                          "bytes were read; it "
                          "was skipped"]
    assert cells(table.to_batches()) == cells(
        [b for f in files[:-1] for b in pyarrow_reads(f.read_bytes())[0]])
    shutil.rmtree(copy)


def test_a_misnumbered_segment_leaves_the_next_ones_schema_alone_read_as_its_own(batched,
                                                                                tmp_path):
    """An earlier segment whose schema gives the number before its own is told; the newest after
    it, numbered right and holding its own schema alone (a crash right after a rollover), is read
    without a word, judged by its own number and not by the earlier one's."""
    files = segments(batched)
    n = len(files)
    assert 2 < n < 10, "the recording holds a few segments, numbered with one digit"
    copy = tmp_path / "damaged"
    shutil.copytree(batched, copy)
    earlier, newest = segments(copy)[-2:]
    data = earlier.read_bytes()
    spans = message_spans(data)
    earlier.write_bytes(placed(message_at(data, spans, 0), f"{n - 2}:0") + data[spans[0][1]:])
    own = newest.read_bytes()
    newest.write_bytes(message_at(own, message_spans(own), 0))
    verdict, table, warned = read_four_ways(copy, tmp_path)
    assert verdict == "read"
    assert len(warned) == 1 and f"recording segment {earlier} is damaged" in warned[0], warned
    assert cells(table.to_batches()) == cells(
        [b for f in files[:-2] for b in pyarrow_reads(f.read_bytes())[0]])
    shutil.rmtree(copy)


@pytest.mark.parametrize("lost", [1, 2])
def test_an_earlier_segment_that_lost_its_last_batches_its_marker_kept_is_told(batched, tmp_path,
                                                                              lost):
    """A segment that lost its last batches but kept its end-of-stream marker shows no fault of
    its own: the next segment's schema says how many messages it ended with, and every reader
    tells the loss once, having read what is left of it, and reads the others whole."""
    files = segments(batched)
    data = files[0].read_bytes()
    spans = message_spans(data)
    assert len(spans) - 2 > lost, "the segment holds more batches than it loses"
    kept = len(spans) - 1 - lost   # its schema and the batches before those lost
    copy, target = damaged_copy(batched, tmp_path, 0, lambda d, s: d[:s[kept][0]] + END_OF_STREAM)
    verdict, table, warned = read_four_ways(copy, tmp_path)
    assert (verdict, warned) == ("read", [
        f"recording segment {target} is damaged: it ends with its end-of-stream marker after "
        f"{kept} message(s), where the next segment's schema says it ended with {len(spans) - 1}, "
        "so its last batches were lost: its events up to its last whole batch were read"])
    written = [pyarrow_reads(f.read_bytes())[0] for f in files]
    assert cells(table.to_batches()) == cells(
        [b for i, w in enumerate(written) for b in (w[:kept - 1] if i == 0 else w)])
    shutil.rmtree(copy)


UNENDED_TEXT = ("recording segment {} is damaged at offset {} (its end-of-stream marker is "
                "missing): it ends after its last whole batch, where an earlier segment ends with "
                "its end-of-stream marker (each is ended and synced before the next one is made), "
                "so what followed it is lost: its events up to that batch were read")


@pytest.mark.parametrize("form", ["format 1", "format 3"])
@pytest.mark.parametrize("cut", [1, 2, "all"])
def test_an_earlier_segment_cut_at_a_message_end_is_damage_told(batched, format_1, tmp_path, cut,
                                                                 form):
    """An earlier segment was ended, its end-of-stream marker written and synced, before the next
    was made: one that ends at a message's end without it (its marker alone lost, or its last
    batches too, or all of them) is told once, read to that end, and the others read whole. The
    newest segment so cut is what a crash leaves, read without a word."""
    d = format_1 if form == "format 1" else batched
    files = segments(d)
    data = files[0].read_bytes()
    spans = message_spans(data)
    batches = len(spans) - 2
    keep = {1: batches, 2: batches - 1, "all": 0}[cut]
    end = spans[keep][1]
    copy, target = damaged_copy(d, tmp_path, 0, lambda d_, s: d_[:end])
    verdict, table, warned = read_four_ways(copy, tmp_path)
    assert (verdict, warned) == ("read", [UNENDED_TEXT.format(target, end)])
    written = [pyarrow_reads(f.read_bytes())[0] for f in files]
    assert cells(table.to_batches()) == cells(
        [b for i, w in enumerate(written) for b in (w[:keep] if i == 0 else w)])
    shutil.rmtree(copy)
    last = files[-1].read_bytes()
    copy, target = damaged_copy(d, tmp_path, -1, lambda d_, s: d_[:s[-2][1]])
    assert read_four_ways(copy, tmp_path)[2] == []
    shutil.rmtree(copy)
    assert last


# --- the format's versions ----------------------------------------------------------------------

def test_a_recording_of_the_second_format_reads_as_it_always_did(format_2, tmp_path):
    """Segments of the second format, whose messages carry their checksums but no places, as its
    recorder wrote them: every reader reads every row pyarrow reads, without a word; a batch
    duplicated in one is read, as it always was (nothing there tells its place), but a value
    changed is told."""
    files = segments(format_2)
    for f in files:
        data = f.read_bytes()
        assert pa.ipc.open_stream(f).schema.metadata == {b"velqor.recording": b"2"}
        messages = [data[a:b] for a, b in message_spans(data)[:-1]]
        assert all(checksum_digits(m) and place_of(m) is None for m in messages)
    verdict, table, warned = read_four_ways(format_2, tmp_path)
    assert (verdict, warned) == ("read", [])
    written = [pyarrow_reads(f.read_bytes())[0] for f in files]
    assert cells(table.to_batches()) == cells([b for w in written for b in w])
    first = {}
    for e in replayed(format_2):
        first.setdefault(e.kind, fields(e))
    assert first["trade"]["contract"] == ("SPY", "OPTION", 20250117, "P", 450.0, 450000)
    k = next(i for i, w in enumerate(written) if len(w) >= 2)
    copy, target = damaged_copy(format_2, tmp_path, k, lambda d, s: d[:s[2][0]] + message_at(
        d, s, 1) + d[s[2][0]:])
    verdict, table, warned = read_four_ways(copy, tmp_path)
    assert (verdict, warned) == ("read", [])
    assert cells(table.to_batches()) == cells(
        [b for i, w in enumerate(written) for b in (w[:1] + w if i == k else w)])
    shutil.rmtree(copy)


def test_a_format_switched_off_by_its_own_damage_is_damage(format_2, batched, tmp_path):
    """Three flipped bits, one in the schema's checksum's key and two in its version, make a
    schema of the second format one of the first, which has no checksums: its batches still
    carry theirs, and are checked, so a value changed in one is never handed on, and the
    disagreement is damage, told once; the writer's schema so flipped carries its place, which
    no schema of the first format does, and is skipped, told."""
    def switched(d):
        key, version = in_schema(d, b"velqor.crc32c") + 3, in_schema(d, b"velqor.recording") + 24
        out = flipped(d, key)
        for bit in range(8):   # "2" to "1" two bits, "3" to "1" one
            if (d[version] ^ ord("1")) >> bit & 1:
                out = flipped(out, version, bit)
        return out

    for d, value_too, what in (
            (format_2, False, "a batch carries a checksum or a place, as no batch of format "
             "version 1 does (its schema's version is damaged)"),
            (format_2, True, "a batch's checksum does not match its bytes"),
            (batched, False, None)):
        files = segments(d)
        k = len(files) // 2

        def damage(data, spans):
            out = switched(data)
            assert out[in_schema(data, b"velqor.recording") + 24] == ord("1")
            if value_too:
                bid = pa.ipc.open_stream(pa.py_buffer(data)).read_next_batch().column("bid")
                value = next(v for v in bid.to_pylist() if v is not None)
                out = value_changed(out, spans[1], value)
            return out
        copy, target = damaged_copy(d, tmp_path, k, damage)
        verdict, table, warned = read_four_ways(copy, tmp_path)
        assert verdict == "read"
        if what:
            offset = message_spans(files[k].read_bytes())[1][0]
            assert len(warned) == 1 and warned[0].startswith(
                f"recording segment {target} is damaged at offset {offset} ({what}): "), warned
        else:
            assert warned == [
                f"recording segment {target} is damaged in its schema (its schema claims format "
                "version 1 yet carries a place, as no schema of that version does): none of its "
                f"{target.stat().st_size} bytes were read; it was skipped"]
        assert cells(table.to_batches()) == cells(
            [b for i, f in enumerate(files) if i != k for b in pyarrow_reads(f.read_bytes())[0]])
        shutil.rmtree(copy)


def test_a_recording_of_the_first_format_reads_as_it_always_did(format_1, tmp_path):
    """Segments of the first format, whose messages carry no checksum, as its recorder wrote
    them: every reader reads every row pyarrow reads, without a word, and the replay hands on
    the events they hold, every kind's fields as they were."""
    files = segments(format_1)
    for f in files:
        data = f.read_bytes()
        assert pa.ipc.open_stream(f).schema.metadata == {b"velqor.recording": b"1"}
        assert [checksum_digits(data[a:b]) for a, b in message_spans(data)[:-1]] == [None] * (
            len(message_spans(data)) - 1)
    verdict, table, warned = read_four_ways(format_1, tmp_path)
    assert (verdict, warned) == ("read", [])
    assert cells(table.to_batches()) == cells(
        [b for f in files for b in pyarrow_reads(f.read_bytes())[0]])
    events = replayed(format_1)
    assert kinds(events) == table["event_type"].to_pylist()
    first = {}
    for e in events:
        first.setdefault(e.kind, fields(e))
    trade, ping, frame = first["trade"], first["ping"], first["unknown_frame"]
    assert trade["contract"] == ("SPY", "OPTION", 20250117, "P", 450.0, 450000)
    assert (ping["payload"], frame["code"], frame["payload"]) == (b"\x00\x07", 2, b"\x01\xfe")
    assert first["server_error"]["message"] == "no such root: \u00e9"
    assert (first["disconnected"]["reason"], first["disconnected"]["reason_name"]) == (
        15, "ServerRestarting")
    assert (first["reconnecting"]["attempt"], first["req_response"]["result"]) == (1, 0)


def flipped(data, at, bit=0):
    return data[:at] + bytes([data[at] ^ (1 << bit)]) + data[at + 1:]


def in_schema(data, text):
    """Where `text` first is in a segment's schema message."""
    return data.index(text, 0, message_spans(data)[0][1])


def renumbered(data, segment):
    """A segment's bytes with each message placed in segment `segment` (a number of as many
    digits as its own), its checksum made anew: sound, consistent, and all of it elsewhere."""
    out = b""
    for k, (a, b) in enumerate(message_spans(data)):
        m = data[a:b]
        out += m if m == END_OF_STREAM else placed(m, f"{segment}:{k}")
    return out


# Damage of a segment's schema message, as (the format, the damage of its bytes, what the readers
# say of it): each costs only that segment. The second format's checksum tells any change; the
# first's columns, its mark, its version and its structure tell what they can.
SCHEMA_DAMAGE = {
    "a column's name one bit other": (
        "format 3", lambda d: flipped(d, in_schema(d, b"bid_size")),
        "its schema's checksum does not match its bytes"),
    "its version's digit one bit other": (
        "format 3", lambda d: flipped(d, in_schema(d, b"velqor.recording") + 24),
        "its schema's checksum does not match its bytes"),
    "its checksum's digits other": (
        "format 3", lambda d: flipped(d, checksum_digits(d[:message_spans(d)[0][1]]), 2),
        "its schema's checksum does not match its bytes"),
    "its checksum's key one bit other": (
        "format 3", lambda d: flipped(d, in_schema(d, b"velqor.crc32c") + 3),
        "its schema claims format version 3 yet has no checksum, as every version after 1 has"),
    # Sound and placed alike, schema and batches, in a segment no writer makes (they count from
    # 1).
    "it and its batches placed in segment 0": (
        "format 3", lambda d: renumbered(d, 0), "its schema's place is none a writer gives a schema"),
    "its first sector zeroed": (
        "format 3", lambda d: bytes(512) + d[512:], "it is not an Arrow IPC stream"),
    "zeros from its middle on": (
        "format 3", lambda d: d[:1600] + bytes(message_spans(d)[0][1] - 1600)
        + d[message_spans(d)[0][1]:], 'its column "" has a type it never has'),
    "its metadata's length past the file": (
        "format 3", lambda d: d[:4] + struct.pack("<I", 2**30) + d[8:],
        "its first message claims more bytes than the file holds, yet a whole message follows "
        "at offset {}"),
    "a column's name one bit other, of the first format": (
        "format 1", lambda d: flipped(d, in_schema(d, b"bid_size")),
        "its columns are not a recording's"),
    "its version's digit one bit other, of the first format": (
        "format 1", lambda d: flipped(d, in_schema(d, b"velqor.recording") + 24, 1),
        "its schema claims format version 3 yet has no checksum, as every version after 1 has"),
    "its mark's key one bit other, of the first format": (
        "format 1", lambda d: flipped(d, in_schema(d, b"velqor.recording") + 2),
        "its schema does not mark a recording"),
    "its first sector zeroed, of the first format": (
        "format 1", lambda d: bytes(512) + d[512:], "it is not an Arrow IPC stream"),
}


@pytest.mark.parametrize("which", ["middle", "newest", "only"])
@pytest.mark.parametrize("damage", list(SCHEMA_DAMAGE))
def test_a_damaged_schema_costs_only_its_segment(batched, format_1, tmp_path, damage, which):
    """Every reader skips the segment whose schema is damaged, says so once, and reads every
    other segment whole; a recording none of whose segments has a sound schema is refused, as
    is a file given alone."""
    form, spoil, what = SCHEMA_DAMAGE[damage]
    d = format_1 if form == "format 1" else batched
    files = segments(d)
    copy = tmp_path / "damaged"
    if which == "only":
        copy.mkdir()
        shutil.copy(files[0], copy / files[0].name)
        k = 0
    else:
        shutil.copytree(d, copy)
        k = len(files) // 2 if which == "middle" else len(files) - 1
    target = segments(copy)[k]
    data = target.read_bytes()
    damaged = spoil(data)
    assert damaged != data and len(damaged) == len(data)
    target.write_bytes(damaged)
    what = what.format(message_spans(data)[1][0])
    outcome = read_four_ways(copy, tmp_path)
    if which == "only":
        assert outcome == ("refused", velqor.SchemaMismatchError,
                           f"decode failed (codec: {copy} holds no segment whose schema is sound: "
                           f"{target} is not a velqor recording: {what}): {copy} holds no segment "
                           f"whose schema is sound: {target} is not a velqor recording: {what}")
        with pytest.raises(velqor.SchemaMismatchError, match="^" + re.escape(
                f"decode failed (codec: {target} is not a velqor recording: {what}): {target}")):
            velqor.replay(target, lambda e: None)
    else:
        verdict, table, warned = outcome
        assert verdict == "read"
        assert warned == [f"recording segment {target} is damaged in its schema ({what}): none of "
                          f"its {len(data)} bytes were read; it was skipped"]
        assert cells(table.to_batches()) == cells(
            [b for i, f in enumerate(files) if i != k for b in pyarrow_reads(f.read_bytes())[0]])
    shutil.rmtree(copy)


def segment_of(schema_message, batches, form, segment):
    """Segment `segment` of `batches` in format `form`: the first, as pyarrow writes it; the
    writer's, the recorder's schema message (`schema_message`, of a segment numbered as long),
    giving the first batch's first receive time, and each batch with its checksum and its
    place."""
    if form == "format 1":
        schema = batches[0].schema.with_metadata({"velqor.recording": "1"})
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, schema) as wr:
            for b in batches:
                wr.write_batch(pa.record_batch(b.columns, schema=schema))
        return sink.getvalue().to_pybytes()
    first = batches[0].column("received_at_ns")[0].as_py()
    return placed(first_given(schema_message, first), f"{segment}:0") + b"".join(
        sealed(batch_message(b, place=f"{segment}:{k + 1}"))
        for k, b in enumerate(batches)) + END_OF_STREAM


def with_cell(batch, column, row, value):
    i = batch.schema.get_field_index(column)
    cells_ = batch.column(i).to_pylist()
    cells_[row] = value
    changed = pa.array(cells_, batch.schema.field(i).type)
    return pa.record_batch([changed if k == i else c for k, c in enumerate(batch.columns)],
                           schema=batch.schema)


# A cell the readers take as a code (an enum, an index, call or put, a strike in thousandths,
# bytes in hexadecimal) set to a value the feed never sends, in the first row of its kind (or, for
# a time, a row after the first): as (the row's kind, the column, the value, what the readers say
# of it). Each is damage, whatever checksum the batch has: its segment is read to the batch
# before and the rest of it left, told.
CODED = {
    "a sec_type just past its table": ("quote", "sec_type", 4,
                                       "a row's sec_type 4 is none the feed sends"),
    "a sec_type past its table": ("quote", "sec_type", 5, "a row's sec_type 5 is none the feed sends"),
    "a sec_type far past it": ("quote", "sec_type", 134217729,
                               "a row's sec_type 134217729 is none the feed sends"),
    "a sec_type below it": ("trade", "sec_type", -2, "a row's sec_type -2 is none the feed sends"),
    "no sec_type of a contract": ("contract_assigned", "sec_type", None, "a row has no sec_type"),
    "a right neither C nor P": ("trade", "right", "X", 'a row\'s right "X" is neither C nor P'),
    "a strike of no whole thousandths": ("trade", "strike", 450.0005,
                                         "a row's strike 450.0005 is no number of thousandths"),
    "a result past the answers": ("req_response", "result", 4,
                                  "a row's result 4 is none the feed sends"),
    "a reason no row has": ("disconnected", "reason", 10, "a row's reason 10 is none the feed sends"),
    "a reason past 16 bits": ("reconnecting", "reason", 65536 + 15,
                              "a row's reason 65551 is none the feed sends"),
    "an attempt past 32 bits": ("reconnecting", "attempt", 2**32,
                                "a row's attempt 4294967296 is none the feed sends"),
    "a frame's code past 8 bits": ("unknown_frame", "code", 258,
                                   "a row's code 258 is none the feed sends"),
    "a payload of other characters": ("ping", "payload", "0z",
                                      "a row's payload is no bytes in hexadecimal"),
    "no receive time after the first row": ("quote", "received_at_ns", None,
                                            "a row has no event type or time"),
    # A cell its event always has, missing, or one it never has, held.
    "no symbol of a data event": ("quote", "symbol", None, "a row has no symbol"),
    "no symbol of a contract's assignment": ("contract_assigned", "symbol", None,
                                             "a row has no symbol"),
    "a sec_type of -1 of a contract the session was told of": (
        "trade", "sec_type", -1, "a row's sec_type -1 is none the feed sends"),
    "an option without its expiration": ("trade", "expiration", None,
                                         "an option's row has no expiration"),
    "an option without its strike": ("trade", "strike", None, "an option's row has no strike"),
    "an option without its right": ("trade", "right", None, "an option's row has no right"),
    "a stock with a strike": ("quote", "strike", 450.0, "a row of sec_type 0 holds an option's strike"),
    "a quote without its bid": ("quote", "bid", None, "a row has no bid"),
    "no time of day of a data event": ("trade", "ms_of_day", None, "a row has no ms_of_day"),
    "a session event with a contract": ("req_response", "symbol", "SPY",
                                        "a row of event type req_response holds symbol, which no "
                                        "such event has"),
    # The recorder's own events, and a time no clock reaches (the readers' exclusive end).
    "the recorder's report of falling behind": (
        "ping", "event_type", "recording_behind",
        "a row's event type recording_behind is the recorder's own, which it never records"),
    "the recorder's error": (
        "server_error", "event_type", "recording_error",
        "a row's event type recording_error is the recorder's own, which it never records"),
    "a receive time of 2**64 - 1": ("quote", "received_at_ns", 2**64 - 1,
                                    "a row's received_at_ns 18446744073709551615 is none the feed "
                                    "sends"),
}


@pytest.mark.parametrize("form", ["format 1", "format 3"])
@pytest.mark.parametrize("case", list(CODED))
def test_a_code_the_feed_never_sends_is_damage_never_a_value_or_an_index(batched, format_1,
                                                                         tmp_path, case, form):
    """Every reader reads the segment to the batch before, tells what it left, and hands on no
    event of the damaged batch: every event read shows every field, its contract's too, and its
    repr."""
    kind, column, value, fault = CODED[case]
    files = segments(format_1)
    schema_message = batched.joinpath(segments(batched)[0].name).read_bytes()
    schema_message = schema_message[:message_spans(schema_message)[0][1]]
    written = [pyarrow_reads(f.read_bytes())[0] for f in files]
    # The first batch with a row of the kind, after the batch's first row for a time.
    k, b, row = next((k, b, r) for k, batches in enumerate(written)
                     for b, batch in enumerate(batches)
                     for r, e in enumerate(batch.column("event_type").to_pylist())
                     if e == kind and (column != "received_at_ns" or r > 0))
    copy = tmp_path / "coded"
    shutil.copytree(format_1, copy)
    for i, f in enumerate(segments(copy)):
        f.write_bytes(segment_of(schema_message, written[i], form, i + 1))
    target = segments(copy)[k]
    batches = list(written[k])
    batches[b] = with_cell(batches[b], column, row, value)
    target.write_bytes(segment_of(schema_message, batches, form, k + 1))
    start = message_spans(target.read_bytes())[1 + b][0]
    verdict, table, warned = read_four_ways(copy, tmp_path)
    assert verdict == "read"
    assert len(warned) == 1 and re.match(
        rf"recording segment {re.escape(str(target))} (is damaged at offset {start} \(|ends in a "
        rf"torn tail \(){re.escape(fault)}[:)].* the \d+ bytes from offset {start} were left",
        warned[0]), warned
    assert cells(table.to_batches()) == cells(
        [x for i, w in enumerate(written) for x in (w[:b] if i == k else w)])
    with told():
        for e in replayed(copy):
            assert fields(e) and repr(e)
    shutil.rmtree(copy)


def fifo_in_place(segment):
    """The segment replaced by a FIFO of its name."""
    segment.unlink()
    os.mkfifo(segment)


# A recording that the readers refuse only once they reach its second segment: a Parquet write
# has begun by then.
REFUSED_LATER = {
    "a newer format's segment": (lambda f: f.write_bytes(with_version(f.read_bytes(), b"4")),
                                 "format version 4, newer than this velqor reads"),
    "a FIFO in a segment's place": (fifo_in_place, "it is a FIFO, not a file"),
}


@pytest.mark.parametrize("before", ["a file", "none"])
@pytest.mark.parametrize("spoiled", list(REFUSED_LATER))
def test_a_failed_recording_to_parquet_leaves_its_target_as_it_was_and_nothing_beside_it(
        batched, tmp_path, spoiled, before):
    spoil, why = REFUSED_LATER[spoiled]
    copy = tmp_path / "rec"
    shutil.copytree(batched, copy)
    spoil(segments(copy)[1])
    out = tmp_path / "out"
    out.mkdir()
    target = out / "day.parquet"
    if before == "a file":
        pq.write_table(pa.table({"kept": [1, 2, 3]}), target)
    kept = target.read_bytes() if target.exists() else None
    with pytest.raises(velqor.SchemaMismatchError, match=why):
        velqor.recording_to_parquet(copy, target)
    assert os.listdir(out) == ([] if kept is None else ["day.parquet"])
    if kept is not None:
        assert target.read_bytes() == kept
    shutil.rmtree(copy)
    shutil.rmtree(out)


def with_event_type(batch, text):
    """The batch with its first row's event type `text`."""
    i = batch.schema.get_field_index("event_type")
    kinds = pa.array([text] + batch.column(i).to_pylist()[1:], pa.string())
    return pa.record_batch([kinds if k == i else c for k, c in enumerate(batch.columns)],
                           schema=batch.schema)


# Bytes of a damaged file that a warning quotes, and how it quotes them: escaped, at most 64 of
# them, with their size past that; the offset and size of what was left after them.
QUOTED = {
    "a NUL inside": ("qu\0te", '"qu\\0te"'),
    "NULs alone": ("\0" * 5, '"' + "\\0" * 5 + '"'),
    "a line break and quotes": ('q"\n"e', '"q\\"\\n\\"e"'),
    "a megabyte": ("q" * 2**20, '"' + "q" * 64 + f'"... ({2**20} bytes)'),
}


@pytest.mark.parametrize("case", list(QUOTED))
def test_a_warning_quotes_damaged_bytes_escaped_and_bounded_and_says_where_they_are(batched,
                                                                                   tmp_path,
                                                                                   case):
    """The newest segment's last batch a row whose event type no recording holds: read to the
    batch before, and told whole, through the warning and the log alike."""
    text, shown = QUOTED[case]
    files = segments(batched)
    data, spans = without_end(files[-1].read_bytes(), message_spans(files[-1].read_bytes()))
    last = pyarrow_reads(files[-1].read_bytes())[0][-1]
    message = sealed(batch_message(with_event_type(last, text), place=next_place(data)))
    copy, target = damaged_copy(batched, tmp_path, -1, lambda d, sp: data + message)
    verdict, table, warned = read_four_ways(copy, tmp_path)
    assert verdict == "read"
    assert warned == [torn_tail_text(target, f"a row's event type {shown} is unknown", len(data),
                                     len(message))]
    assert len(warned[0]) < 600
    assert cells(table.to_batches()) == cells(
        [b for f in files for b in pyarrow_reads(f.read_bytes())[0]])
    shutil.rmtree(copy)


# A child that reads `path` with each reader in turn, saying which it begins and how it ended.
EACH_READER_CHILD = textwrap.dedent("""
    import sys
    import pyarrow.parquet, velqor
    path, scratch = sys.argv[1], sys.argv[2]
    readers = {"replay": lambda: velqor.replay(path, lambda e: None),
               "replay_batches": lambda: list(velqor.replay_batches(path)),
               "recording": lambda: velqor.recording(path).read_all(),
               "recording_to_parquet": lambda: velqor.recording_to_parquet(
                   path, scratch + "/out.parquet")}
    for name, read in readers.items():
        print("READING", name, flush=True)
        try:
            read()
            print("read", flush=True)
        except velqor.QuorvinError as e:
            print(type(e).__name__, e, flush=True)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", flush=True)
""")

# A segment's place held by what is no file: a FIFO (whose open waits for a writer) and a
# directory.
NOT_A_FILE = {"a FIFO": (os.mkfifo, "it is a FIFO, not a file"),
              "a directory": (os.mkdir, "it is a directory, not a file")}


@pytest.mark.parametrize("kind", list(NOT_A_FILE))
def test_a_segment_that_is_no_file_is_refused_at_once_and_ctrl_c_stays_ctrl_c(batched, tmp_path,
                                                                            kind):
    """Every reader refuses it at once, naming it; a reader that waited on it instead is ended by
    Ctrl-C with KeyboardInterrupt, never an I/O error."""
    make, why = NOT_A_FILE[kind]
    copy = tmp_path / "rec"
    shutil.copytree(batched, copy)
    spot = segments(copy)[1]
    spot.unlink()
    make(spot)
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    interrupted = []
    with python_child(EACH_READER_CHILD, args=(str(copy), str(scratch)), stdout=subprocess.PIPE,
                      stderr=subprocess.PIPE) as proc:
        for name in ("replay", "replay_batches", "recording", "recording_to_parquet"):
            assert readline_within(proc) == f"READING {name}\n"
            # Refused at once: a reader still waiting after this long waits for a writer, and is
            # sent Ctrl-C (and killed, should that not end it).
            def interrupt(name=name):
                interrupted.append(name)
                proc.send_signal(signal.SIGINT)
            timer = threading.Timer(10, interrupt)
            timer.start()
            line = readline_within(proc, 30)
            timer.cancel()
            if name in interrupted:
                assert line == "KeyboardInterrupt\n", (name, line)
            else:
                assert line.startswith("SchemaMismatchError ") and line.endswith(
                    f"{spot} is not a velqor recording: {why}\n"), (name, line)
    assert interrupted == []
    assert os.listdir(scratch) == []
    shutil.rmtree(copy)
    shutil.rmtree(scratch)


def batch_fields(message):
    """Where a record batch message's counts are, found as a reader finds them: its body's
    length, its row count, and the first struct and the number of its nodes and its buffers."""
    f = Flat(message)
    msg = f.message()
    header = f.follow(f.field(msg, 2))
    nodes, buffers = f.follow(f.field(header, 1)), f.follow(f.field(header, 2))
    return (f.field(msg, 3), f.field(header, 0), (nodes + 4, f.u(nodes, 4)),
            (buffers + 4, f.u(buffers, 4)))


def sharing_segment(segment, rows, events):
    """A segment of the schema of `segment` and one batch of `rows` rows whose buffers all lie
    in one region of its body, which overlap where they can: each row a ping (its event type's
    offsets, then its texts, the region, with zeros after them for the offsets of its empty
    payload; every column a ping never has is all nulls, its bitmap the zeros after the texts)
    or, where not `events`, a row whose event type is empty (the region all zeros)."""
    data = segment.read_bytes()
    spans = message_spans(data)
    small = data[spans[1][0]:spans[1][0] + 8 + int.from_bytes(data[spans[1][0] + 4:spans[1][0] + 8],
                                                                "little")]
    head = bytearray(small)
    body_at, rows_at, (nodes, n_nodes), (buffers, n_buffers) = batch_fields(head)
    offsets = struct.pack(f"<{rows + 1}i", *range(0, 4 * rows + 1, 4)) if events else b""
    offsets += bytes(-len(offsets) % 8)
    texts = b"ping" * rows if events else b""
    region = offsets + texts + bytes(-len(texts) % 8)
    empty = len(region) if events else 0
    region += bytes(4 * (rows + 1) + -4 * (rows + 1) % 8) if events else b""
    region += bytes(max(0, 8 * rows - len(region)))
    placed, null_counts = [], []
    for f in pa.ipc.open_stream(segment).schema:
        nulls = events and f.name not in ("event_type", "received_at_ns", "payload")
        null_counts.append(rows if nulls else 0)
        bitmap = (empty, (rows + 7) // 8) if nulls else (0, 0)
        if f.name == "payload":
            placed += [bitmap, (empty, 4 * (rows + 1)), (0, 0)]
        elif pa.types.is_string(f.type):
            placed += [bitmap, (0, 4 * (rows + 1)), (len(offsets), len(texts))]
        else:
            placed += [bitmap, (0, f.type.bit_width // 8 * rows)]
    assert (n_nodes, n_buffers) == (len(pa.ipc.open_stream(segment).schema), len(placed))
    for k in range(n_nodes):
        head[nodes + 16 * k:nodes + 16 * k + 16] = struct.pack("<qq", rows, null_counts[k])
    for k, (at, size) in enumerate(placed):
        head[buffers + 16 * k:buffers + 16 * k + 16] = struct.pack("<qq", at, size)
    head[rows_at:rows_at + 8] = struct.pack("<q", rows)
    head[body_at:body_at + 8] = struct.pack("<q", len(region))
    return data[:spans[0][1]] + sealed(bytes(head) + region) + END_OF_STREAM


# A child that replays `path` under an address-space limit of its size then and `room` bytes
# more, and prints how many events it gave. It replays `warm` before, a segment cut short, so that
# what a reader's first warning starts (the logging's thread) is not counted.
READ_IN_ROOM = textwrap.dedent("""
    import resource, sys, warnings
    import velqor
    warm, path, room = sys.argv[1], sys.argv[2], int(sys.argv[3])
    warnings.simplefilter("ignore")
    velqor.replay(warm, lambda e: None)
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (size + room, resource.RLIM_INFINITY))
    print(velqor.replay(path, lambda e: None), flush=True)
""")

SHARED_ROWS = 1 << 22


@measures_memory
@pytest.mark.parametrize("events", [False, True], ids=["no_recordings_rows", "pings"])
def test_a_batch_whose_buffers_overlap_costs_no_more_memory_than_its_file_holds(recorded,
                                                                                tmp_path,
                                                                                events):
    """A segment of 32 MB (48 MB of pings) whose one batch claims four million rows in buffers
    that all overlap: read in room for four times its size (which its rows' events, made all at
    once, would take many times over), whether its rows are no recording's (judged before any
    event is made) or each one a ping (made a piece at a time, no more events at once than its
    bytes)."""
    d, got = recorded
    path, warm = tmp_path / "shared.arrows", tmp_path / "warm.arrows"
    first = segments(d)[0].read_bytes()
    warm.write_bytes(first[:message_spans(first)[1][1] - 8])
    path.write_bytes(sharing_segment(segments(d)[0], SHARED_ROWS, events))
    size = path.stat().st_size
    assert 8 * SHARED_ROWS <= size < (12 if events else 8) * SHARED_ROWS + 2**20
    r = subprocess.run(python_command(READ_IN_ROOM, args=(str(warm), str(path), str(4 * size))),
                       env=child_env(), capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    assert int(r.stdout) == (SHARED_ROWS if events else 0)
    path.unlink()
    warm.unlink()


# Values near the top of their types, and others that a size, a count or an offset never is.
EXTREMES = [2**62, 2**62 - 1, 2**61, 2**63 - 1, 2**31 - 1, 2**32 - 8, 2**32 - 1, -1, -8,
            -2**31, -2**63, 0, 1, 7]


def mutate(rng, data, spans):
    """One seeded damage of a segment's bytes, as a power loss, another writer or a hostile file
    leaves it: its kind, and the bytes."""
    kind = rng.choice(["bytes", "word64", "word32", "text", "cut", "zero tail", "stray tail",
                       "lost sector"])
    b = bytearray(data)
    if kind == "bytes":
        for _ in range(rng.randint(1, 4)):
            b[rng.randrange(len(b))] = rng.randrange(256)
    elif kind.startswith("word"):
        size = 8 if kind == "word64" else 4
        # Mostly within a message's metadata, where its sizes, counts and offsets are.
        start, end = rng.choice(spans)
        metadata_end = min(end, start + 8 + int.from_bytes(data[start + 4:start + 8], "little"))
        lo, hi = (start, metadata_end) if rng.random() < 0.75 else (0, len(data))
        at = rng.randrange(lo, max(lo + 1, hi - size)) // size * size
        v = rng.choice(EXTREMES) % 2**(8 * size)
        b[at:at + size] = v.to_bytes(size, "little")
    elif kind == "text":
        # A byte of a text cell (a symbol, an event type) made one that no UTF-8 text holds there.
        at = rng.choice([m.start() for m in re.finditer(rb"SPY|quote|login_success", data)])
        b[at + rng.randrange(3)] = rng.choice([0xff, 0xc3, 0x80, 0xed, 0xf4])
    elif kind == "cut":
        del b[rng.randrange(len(b)):]
    elif kind == "zero tail":
        at = rng.randrange(len(b))
        b[at:] = bytes(len(b) - at)
    elif kind == "stray tail":
        b[rng.choice(spans)[0]:] = rng.randbytes(rng.randint(1, 2000))
    else:
        at = rng.choice(spans[1:])[0]
        b[at:at + 512] = bytes(len(b[at:at + 512]))
    return kind, bytes(b)


MUTATION_SEED = 96
MUTATIONS = 400


def schema_cut_text(path, size):
    return (f"recording segment {path} was cut short before its schema was whole ({size} bytes: "
            "a crash, a full disk, or it is still being made): it holds no events and was skipped")


def first_difference(a, b):
    return next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))


@pytest.mark.parametrize("form", ["format 1", "format 3"])
def test_the_readers_refuse_what_a_full_validation_refuses_and_read_what_it_reads(
        batched, format_1, tmp_path, form):
    """Seeded damage of the first or the newest segment (that one left open, as a crash leaves
    it, half the time). Of the first format, against pyarrow's stream reader with each batch
    fully validated: the four readers read the rows they read of exactly the batches pyarrow
    reads whole (written anew), with the other segments'; where pyarrow meets damage, they read
    to that same last whole batch and warn of the file, or skip a segment whose schema is
    damaged; they refuse with the library's error, and never crash. Of the second, whose every
    message has its checksum: they read exactly the batches written before the first byte that
    changed, and warn of the file once whenever what is left is more than the end of a whole
    message."""
    d = format_1 if form == "format 1" else batched
    files = segments(d)
    originals = [f.read_bytes() for f in files]
    schema = pa.ipc.open_stream(files[0]).schema
    rng = random.Random(MUTATION_SEED)
    seen = collections.Counter()
    damaged_dir, rewritten_dir = tmp_path / "damaged", tmp_path / "rewritten"
    for copy in (damaged_dir, rewritten_dir):
        shutil.copytree(d, copy)
    damaged_files, rewritten_files = segments(damaged_dir), segments(rewritten_dir)
    written = [pyarrow_reads(data)[0] for data in originals]
    for n in range(MUTATIONS):
        which = rng.choice([0, len(files) - 1])
        data, spans = originals[which], message_spans(originals[which])
        if which == len(files) - 1 and rng.random() < 0.5:
            data, spans = without_end(data, spans)
        kind, mutated = mutate(rng, data, spans)
        damaged_files[which].write_bytes(mutated)
        batches, damaged = pyarrow_reads(mutated)
        outcome = read_four_ways(damaged_dir, tmp_path)
        damaged_files[which].write_bytes(originals[which])
        case = (n, kind, which, outcome[0], damaged, outcome[-1])
        seen[outcome[0], damaged] += 1
        target = damaged_files[which]
        if form == "format 3":
            assert outcome[0] == "read", case
            _, table, warned = outcome
            first = first_difference(mutated, data)
            ends = {end for _, end in spans}
            if first < spans[0][1] and mutated != data[:len(mutated)]:
                assert len(warned) == 1 and warned[0].startswith(
                    f"recording segment {target} is damaged in its schema (") and warned[
                        0].endswith(f"): none of its {len(mutated)} bytes were read; it was "
                                    "skipped"), case
            elif len(mutated) < spans[0][1]:
                assert warned == [schema_cut_text(target, len(mutated))], case
            elif mutated == data[:len(mutated)] and len(mutated) in ends:
                # An earlier segment ends with its end-of-stream marker: one cut at a message's
                # end lost what followed.
                assert warned == ([] if which == len(files) - 1 or mutated == data else [
                    f"recording segment {target} is damaged at offset {len(mutated)} (its "
                    "end-of-stream marker is missing): it ends after its last whole batch, where "
                    "an earlier segment ends with its end-of-stream marker (each is ended and "
                    "synced before the next one is made), so what followed it is lost: its events "
                    "up to that batch were read"]), case
            else:
                assert len(warned) == 1 and re.match(
                    rf"recording segment {re.escape(str(target))} (was cut short|ends in a torn "
                    "tail|is damaged at offset)", warned[0]), case
            if not damaged and mutated != data:
                seen["only the checksums told"] += bool(warned)
            kept = [b for (_, end), b in zip(spans[1:], written[which]) if end <= first]
            want = [b for k, batches in enumerate(written) for b in (
                kept if k == which else batches)]
            assert cells(table.to_batches()) == cells(want), case
            continue
        if outcome[0] == "refused":
            assert outcome[1] is velqor.SchemaMismatchError, case
            continue
        _, table, warned = outcome
        if warned and " is damaged in its schema (" in warned[0]:
            # A schema it cannot vouch for: the segment is skipped, the others read.
            assert len(warned) == 1 and warned[0].startswith(
                f"recording segment {target} is damaged in its schema ("), case
            batches, damaged = [], False
        elif batches is None:
            # pyarrow finds no schema: read only as a segment cut before its schema was whole,
            # which holds no events.
            assert mutated == data[:len(mutated)] and len(mutated) < spans[0][1], case
            assert warned == [schema_cut_text(target, len(mutated))], case
            batches, damaged = [], False
        elif damaged:
            assert len(warned) == 1 and re.match(
                rf"recording segment {re.escape(str(target))} (was cut short|ends "
                "in a torn tail|is damaged at offset)", warned[0]), case
        # The batches pyarrow read, written anew and left open as a crash leaves a segment.
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, schema) as writer:
            for b in batches:
                writer.write_batch(pa.record_batch(b.columns, schema=schema))
        rewritten_files[which].write_bytes(sink.getvalue().to_pybytes()[:-8])
        want = read_four_ways(rewritten_dir, tmp_path)
        rewritten_files[which].write_bytes(originals[which])
        assert want[0] == "read" and cells(table.to_batches()) == cells(want[1].to_batches()), case
    for copy in (damaged_dir, rewritten_dir):
        shutil.rmtree(copy)
    # Each way showed: damage read to its last whole batch, the rest read whole (and, of the
    # first format, damage refused).
    assert all(seen[k] for k in [("read", True), ("read", False)]), seen
    if form == "format 3":
        # Damage that pyarrow reads as good values, which only the checksums told.
        assert seen["only the checksums told"], seen

# --- a disk that cannot keep up -----------------------------------------------------------------

def test_an_event_left_unwritten_past_its_flush_is_reported_by_its_age(feed, sclient, rec_dir):
    """The writer held before its write, as by a disk that does not answer, with far fewer
    events than the queue holds: the program is told once the oldest of them has waited longer
    than flush_ms, and nothing is lost."""
    got = []
    hold_point("recorder_write")
    try:
        rec = sclient.record(rec_dir, flush_ms=20)
        sclient.start_streaming(got.append)
        # The writer has taken the login's event and holds it.
        assert wait_held("recorder_write")
        assert wait_for(lambda: "recording_behind" in kinds(got)), kinds(got)
    finally:
        let_go("recorder_write")
    behind = [e for e in got if e.kind == "recording_behind"]
    # Not the full queue's report: the age's, past the flush.
    assert behind[0].waits == 0 and behind[0].unwritten_ms >= 20, behind[0]
    assert rec.waits == 0
    subscribe(feed, sclient, velqor.Contract.stock("SPY").quote())
    feed.ticks([SPY], [quote_row(bid=100 + i) for i in range(3)])
    assert wait_for(lambda: kinds(got).count("quote") == 3)
    sclient.stop_streaming()
    assert [fields(e) for e in replayed(rec_dir)] == [fields(e) for e in feed_events(got)]
    assert rec.not_written == 0


# How long the first of the held events holds its callback's pass (long_pass), or waits untaken
# before the writer takes it and is held before its write (taken_late): an age counted from its
# arrival is at least this, one counted from the end of the pass or from the take far less.
HELD_FOR_S = 0.5


@pytest.mark.parametrize("held", ["first_take", "later_take", "long_pass", "taken_late"])
def test_an_event_the_writer_has_not_taken_is_reported_by_its_age_from_its_arrival(
        feed, sclient, rec_dir, held):
    """The writer held before a take, as by a disk still busy with the one before: the events that
    arrive meanwhile wait in the queue, untaken, and the program is told once the oldest of them
    has waited longer than flush_ms since it arrived (before, the age counted from the writer's
    take, and none came), with an age no greater than the time since the first of them could
    have arrived; nothing is lost. The first of them may hold its pass (its callback slow), or be
    taken late and then wait for its write: its age still counts from its tap. The report read is
    the first after those events came (one from before, of a slow first segment say, is another's)."""
    import time
    got, reports, first = [], [], threading.Event()

    def callback(e):
        if e.kind == "recording_behind":
            reports.append((len(got), time.monotonic_ns()))
        got.append(e)
        if first.is_set() and held in ("long_pass", "taken_late"):
            first.clear()   # the first of the events held
            time.sleep(HELD_FOR_S)
            if held == "taken_late":
                # The writer takes the quote only now, and is then held before writing it.
                hold_point("recorder_write")
                assert let_go("recorder_take")
                assert wait_held("recorder_write")

    if held == "first_take":
        hold_point("recorder_take")
    try:
        rec = sclient.record(rec_dir, flush_ms=20)
        began = time.monotonic_ns()
        sclient.start_streaming(callback)
        subscribe(feed, sclient, velqor.Contract.stock("SPY").quote())
        start = 0   # where the events held begin in `got`
        if held != "first_take":
            # What came so far is written (the subscription's answer among it, which else may
            # arrive after this and wait untaken from before `began`); the writer is then held
            # before its next take, and the quotes come a while after the events it wrote (which
            # an age counted from them would show).
            assert wait_for(lambda: "req_response" in kinds(got)
                            and rec.rows == len(feed_events(got)))
            hold_point("recorder_take")
            assert wait_held("recorder_take")
            time.sleep(0.05)
            start = len(got)
            first.set()
            began = time.monotonic_ns()
            feed.ticks([SPY], [quote_row(bid=100 + i) for i in range(3)])
            assert wait_for(lambda: kinds(got).count("quote") == 3)
        held_at = "recorder_write" if held == "taken_late" else "recorder_take"
        assert wait_held(held_at)
        assert wait_for(lambda: any(at > start for at, _ in reports)), kinds(got)
        # Told while the writer still had not written them.
        assert wait_held(held_at, 0)
    finally:
        let_go("recorder_take")
        let_go("recorder_write")
    at, seen = next((at, seen) for at, seen in reports if at > start)
    behind = got[at]
    assert behind.kind == "recording_behind"
    assert behind.waits == 0 and behind.unwritten_ms >= 20, behind
    if held in ("long_pass", "taken_late"):
        assert behind.unwritten_ms >= HELD_FOR_S * 1000, behind
    assert behind.unwritten_ms <= (seen - began) / 1e6, behind
    feed.ticks([SPY], [quote_row(bid=200)])
    assert wait_for(lambda: kinds(got).count("quote") == (1 if held == "first_take" else 4))
    sclient.stop_streaming()
    assert [fields(e) for e in replayed(rec_dir)] == [fields(e) for e in feed_events(got)]
    assert rec.not_written == 0 and rec.waits == 0


EXIT_ON_A_SLOW_DISK_CHILD = CHILD_PRELUDE + textwrap.dedent("""
    from native_support import native_module
    hooks = native_module("velqor_test_hooks")
    rec = c.record(sys.argv[3], flush_ms=20)
    c.start_streaming(got.append)
    c.subscribe(velqor.Contract.stock("SPY").quote())
    print("STARTED", flush=True)
    sys.stdin.readline()   # three quotes
    assert wait_for(lambda: sum(e.kind == "quote" for e in got) == 3)
    assert wait_for(lambda: rec.rows == len(fed()))
    # From here the disk does not answer: the writer is held before its next write.
    hooks.hold("recorder_write")
    print("HOLDING", flush=True)
    sys.stdin.readline()   # four more
    assert wait_for(lambda: sum(e.kind == "quote" for e in got) == 7)
    assert hooks.wait_held("recorder_write", 10)
    print("EVENTS", rec.rows, len(fed()), flush=True)
    # The program ends with the recording running and its writer held.
""")


def test_the_end_of_a_program_on_a_slow_disk_warns_and_leaves_what_was_written_whole(feed,
                                                                                    rec_dir):
    with recording_child(EXIT_ON_A_SLOW_DISK_CHILD, feed, rec_dir, 3,
                         stderr=subprocess.PIPE) as proc:
        assert readline_within(proc) == "HOLDING\n"
        tell(proc, feed, 4)
        line = readline_within(proc)
        assert line.startswith("EVENTS "), line
        rows, events = map(int, line.split()[1:])
        _, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
    assert events > rows > 0
    # The exit waited within its bound, then said what it could not write.
    assert re.search(rf"before the recording had written its last events .*directory="
                     rf"{re.escape(str(rec_dir))}.* not_written={events - rows}\b", err), err
    (f,) = segments(rec_dir)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        back = replayed(rec_dir)
    assert len(back) == rows == pa.ipc.open_stream(f).read_all().num_rows


# --- reading in bounded memory --------------------------------------------------------------------

# A child's peak resident size while a reader reads `path`, in KiB, over its size before. The
# peak is the process's own high-water mark, set back to the resident size just before (getrusage's
# would count the forking parent's: it is kept across exec).
READ_PEAK = textwrap.dedent("""
    import sys
    import pyarrow, pyarrow.parquet, velqor
    path, how = sys.argv[1], sys.argv[2]

    def status_kib(field):
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("VmRSS")
    if how == "replay":
        velqor.replay(path, lambda e: None)
    elif how == "replay_batches":
        for b in velqor.replay_batches(path):
            pass
    elif how == "recording":
        for b in velqor.recording(path):
            pass
    else:
        velqor.recording_to_parquet(path, sys.argv[3])
    print(status_kib("VmHWM") - before)
""")


@measures_memory
def test_the_readers_hold_a_batch_at_a_time_not_a_segment(recorded, tmp_path):
    """Each reader's peak over two segments, the larger by 32 batches of 8,192 rows (about
    64 MB): read a batch at a time, the two peaks differ by far less than the segments do (read
    whole, by the difference of their sizes or more; what differs is the allocator's keeping)."""
    d, got = recorded
    first = segments(d)[0]
    table = pa.ipc.open_stream(first).read_all()
    # Segments of the first format, which pyarrow writes (no message of it has a checksum).
    rows = velqor.recording(d).read_all().replace_schema_metadata({"velqor.recording": "1"})
    # Data rows alone: each reader's batch (65,536 rows) then takes 8 of the file's, and the
    # smaller segment holds two such batches, the larger six.
    rows = rows.filter(pc.equal(rows["event_type"], "quote"))
    batch = pa.concat_tables([rows] * (8192 // rows.num_rows + 1)).slice(0, 8192).combine_chunks()
    per_batch = batch.nbytes
    sizes = {}
    for name, batches in (("small", 16), ("large", 48)):
        path = tmp_path / f"{name}.arrows"
        with pa.ipc.new_stream(path, batch.schema) as wr:
            for _ in range(batches):
                wr.write_table(batch)
        sizes[name] = path.stat().st_size
    grown = sizes["large"] - sizes["small"]
    assert grown > 24 * per_batch
    for how in ("replay", "replay_batches", "recording", "recording_to_parquet"):
        peaks = {}
        for name in sizes:
            r = subprocess.run(python_command(READ_PEAK, args=(
                str(tmp_path / f"{name}.arrows"), how, str(tmp_path / "out.parquet"))),
                env=child_env(), capture_output=True, text=True, timeout=300)
            assert r.returncode == 0, r.stderr
            peaks[name] = int(r.stdout) * 1024
        assert peaks["large"] - peaks["small"] < grown / 4, (how, peaks, sizes)
    for f in tmp_path.iterdir():
        f.unlink()
