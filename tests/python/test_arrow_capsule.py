"""The typed lists and StringList through the Arrow stream interface (`__arrow_c_schema__`,
`__arrow_c_stream__`): pyarrow, polars (with pyarrow absent too) and DuckDB read every row kind as
`to_arrow()` gives it; a requested schema other than the list's gets the list's, which the
consumer casts; every call gives a
fresh stream that keeps its list alive; a stream released unread, on a thread without the
interpreter's lock or during the exit frees what it holds and crashes nothing. (The flat-file row
list's streams are read in test_flat_files.py.)"""

import ctypes
import gc
import pickle
import sys
import textwrap
import threading

import polars as pl
import pyarrow as pa
import pytest
from polars.testing import assert_frame_equal

import velqor
from capsule_support import (C_STRUCT_BYTES, GET, RELEASE, assert_every_consumer_reads,
                             polars_frames_without_pyarrow, take_stream)
from conftest import method_name, run_python
from testing import decode_crosscheck as cc
from ticks_support import ENDPOINTS, ROW_CLASSES, chunk, sample_rows, snake, trades_with_symbols

CASES = {}


def recorded(cls_name):
    """The endpoint and the recorded chunks of a response of the class's rows (made once: the
    generator draws from one random sequence)."""
    if cls_name not in CASES:
        CASES[cls_name] = (ENDPOINTS[cls_name][0], cc.build_case(snake(cls_name), "plain")[1])
    return CASES[cls_name]


def decoded(cls_name):
    endpoint, records = recorded(cls_name)
    return velqor.decode_response_bytes(endpoint, records)


@pytest.mark.parametrize("cls_name", ROW_CLASSES)
def test_every_row_kind_reads_through_each_consumer(cls_name):
    lst = decoded(cls_name)
    assert len(lst) > 0
    assert assert_every_consumer_reads(lst).num_rows == len(lst)
    assert_every_consumer_reads(lst[::-3])
    assert_every_consumer_reads(getattr(velqor, cls_name + "List")(sample_rows(cls_name, 5)))


def test_symbols_and_lists_without_rows_or_columns():
    assert_every_consumer_reads(trades_with_symbols(["A", "BB", None, "D\u00e9"]))
    assert_every_consumer_reads(trades_with_symbols(["SPY"] * 3))
    headers_only = velqor.decode_response_bytes(
        "stock_history_quote", [chunk(["root", "ms_of_day", "bid", "ask"], [])])
    assert assert_every_consumer_reads(headers_only).column_names == [
        "symbol", "ms_of_day", "bid", "ask"]
    nothing = assert_every_consumer_reads(velqor.decode_response_bytes("stock_history_quote", []))
    assert (nothing.num_rows, nothing.num_columns) == (0, 0)


# One endpoint per column a StringList is named after, and what the fake answers.
TEXT_LISTS = [
    ("stock_list_symbols", (), "symbol", ["AAPL", "", "D\u00e9j\u00e0", "SPY"]),
    ("option_list_expirations", ("SPY",), "expiration", ["20240119", "20240216"]),
    ("option_list_strikes", ("SPY", "20240119"), "strike", ["450000", "455000", "460000"]),
    ("index_list_dates", ("SPX",), "date", []),
]


@pytest.mark.parametrize("name, args, column, values", TEXT_LISTS)
def test_string_lists_read_through_each_consumer(services, client, name, args, column, values):
    services.script_rows(method_name(name), column, values)
    lst = getattr(client.market_data, name)(*args)
    assert type(lst) is velqor.StringList
    table = assert_every_consumer_reads(lst)
    assert table.column_names == [column] and table.column(0).to_pylist() == values


def test_polars_reads_every_kind_with_pyarrow_absent(services, tmp_path):
    names = ROW_CLASSES + ["PerRowSymbols"]
    cases = {n: recorded(n) for n in ROW_CLASSES}
    cases["PerRowSymbols"] = ("stock_history_trade", [chunk(
        ["root", "ms_of_day", "price", "date"],
        [["A", 1, (10_001, 8), 20240102], [None, 2, (10_002, 8), 20240102]])])
    with open(tmp_path / "cases.pickle", "wb") as f:
        pickle.dump(cases, f)
    services.script_rows(method_name("stock_list_symbols"), "symbol", ["AAPL", "MSFT"])
    make_lists = textwrap.dedent(f"""
        import pickle, velqor
        with open({str(tmp_path / "cases.pickle")!r}, "rb") as f:
            cases = pickle.load(f)
        lists = [(n, velqor.decode_response_bytes(*cases[n])) for n in {names!r}]
        with velqor.Client(email="user@example.com", password="pw") as client:
            lists.append(("StringList", client.market_data.stock_list_symbols()))
    """)
    out = tmp_path / "frames"
    out.mkdir()
    frames = polars_frames_without_pyarrow(make_lists, out, run_python)
    (tmp_path / "cases.pickle").unlink()
    assert sorted(frames) == sorted(names + ["StringList"])
    for n in names:
        assert_frame_equal(frames[n], velqor.decode_response_bytes(*cases[n]).to_polars())
    assert frames["StringList"].to_dict(as_series=False) == {"symbol": ["AAPL", "MSFT"]}


def capsule_schema(fields):
    return pa.schema(fields).__arrow_c_schema__()


TRADES = velqor.TradeTickList(sample_rows("TradeTick", 3))
OWN = TRADES.to_arrow().schema


def replaced(index, field):
    fields = list(OWN)
    fields[index] = field
    return pa.schema(fields)


# Requests the list's stream does not have: the stream has the list's schema all the same, and
# the consumer casts to its request.
WIDER = {
    "int64": replaced(0, pa.field("ms_of_day", pa.int64(), nullable=False)),
    "nullable int64": replaced(0, pa.field("ms_of_day", pa.int64())),
    "large_string": replaced(17, pa.field("right", pa.large_string())),
}


@pytest.mark.parametrize("requested", WIDER.values(), ids=WIDER.keys())
def test_a_requested_schema_other_than_the_lists_is_the_consumers_to_cast(requested):
    table = pa.table(TRADES, schema=requested)
    assert table.schema == requested
    assert table.to_pylist() == TRADES.to_arrow().to_pylist()


# Requests no cast reaches: pyarrow refuses them with the error its cast of the list's own table
# gives.
NO_CAST = {
    "a column fewer": pa.schema(list(OWN)[:-1]),
    "a column more": pa.schema(list(OWN) + [pa.field("extra", pa.float32())]),
    "renamed": replaced(0, pa.field("ms", pa.int32(), nullable=False)),
    "text to int32": replaced(17, pa.field("right", pa.int32())),
    "double to a list": replaced(9, pa.field("price", pa.list_(pa.int32()))),
}


@pytest.mark.parametrize("requested", NO_CAST.values(), ids=NO_CAST.keys())
def test_a_requested_schema_no_cast_reaches_gets_the_consumers_own_error(requested):
    with pytest.raises(Exception) as expected:
        TRADES.to_arrow().cast(requested)
    with pytest.raises(type(expected.value)) as info:
        pa.table(TRADES, schema=requested)
    assert str(info.value) == str(expected.value)
    assert "requested_schema" not in str(info.value)


def test_every_schema_capsule_gets_the_lists_own_and_anything_else_is_a_type_error():
    with_metadata = OWN.with_metadata({"source": "test"})
    others = [*WIDER.values(), *NO_CAST.values(), pa.schema([]), pa.int32()]
    for requested in (None, OWN.__arrow_c_schema__(), with_metadata.__arrow_c_schema__(),
                      TRADES.__arrow_c_schema__(), *(o.__arrow_c_schema__() for o in others)):
        capsule = TRADES.__arrow_c_stream__(requested)
        assert pa.RecordBatchReader._import_from_c_capsule(capsule).read_all().equals(
            TRADES.to_arrow())
    assert TRADES.__arrow_c_stream__(requested_schema=None) is not None
    for wrong, shown in ((OWN, "Schema"), (5, "int"), (TRADES.__arrow_c_stream__(), "PyCapsule")):
        with pytest.raises(TypeError) as info:
            TRADES.__arrow_c_stream__(wrong)
        assert str(info.value) == (
            'requested_schema must be None or an "arrow_schema" PyCapsule (what a schema\'s '
            f"__arrow_c_schema__() returns), not '{shown}'")
    with pytest.raises(TypeError, match=r"__arrow_c_stream__\(\) takes from 0 to 1 positional "
                                        "arguments but 2 were given"):
        TRADES.__arrow_c_stream__(None, None)
    assert str(pa.schema(TRADES)) == str(OWN)


def test_every_call_gives_a_fresh_stream():
    lst = velqor.TradeTickList(sample_rows("TradeTick", 7))
    want = lst.to_arrow()
    first, second = lst.__arrow_c_stream__(), lst.__arrow_c_stream__()
    second_reader = pa.RecordBatchReader._import_from_c_capsule(second)
    assert second_reader.read_all().equals(want)
    assert second_reader.read_all().num_rows == 0  # that stream is at its end
    assert pa.RecordBatchReader._import_from_c_capsule(first).read_all().equals(want)
    assert pa.table(lst).equals(want) and pa.table(lst).equals(want)


def test_a_capsule_released_unread_drops_its_reference():
    lst = velqor.TradeTickList(sample_rows("TradeTick", 7))
    base = sys.getrefcount(lst)
    streams = [lst.__arrow_c_stream__() for _ in range(3)]
    # Each stream holds a reference of its own, never a borrowed pointer.
    assert sys.getrefcount(lst) == base + 3
    del streams
    assert sys.getrefcount(lst) == base
    for _ in range(1000):
        lst.__arrow_c_stream__()
        lst.__arrow_c_schema__()
        # A reader that took the stream and read its schema alone.
        pa.RecordBatchReader._import_from_c_capsule(lst.__arrow_c_stream__()).schema
    # pyarrow's reader released its stream with the lock held but unknown to the library, which
    # queues such a release for its next entry.
    len(lst)
    assert sys.getrefcount(lst) == base


def test_a_list_dropped_before_its_stream_is_read():
    rows = sample_rows("TradeTick", 7) * 3000
    lst = velqor.TradeTickList(rows)
    want, frame = lst.to_arrow(), lst.to_polars()
    capsules = [lst.__arrow_c_stream__() for _ in range(2)]
    del lst
    gc.collect()
    # Lists of the same size made and dropped meanwhile reuse whatever memory was freed.
    for _ in range(3):
        velqor.TradeTickList(rows[::-1])
    assert pa.RecordBatchReader._import_from_c_capsule(capsules[0]).read_all().equals(want)
    assert_frame_equal(pl.DataFrame(Holder(capsules[1])), frame)


class Holder:
    """An object whose stream is one capsule made earlier, for a consumer that asks an object."""

    def __init__(self, capsule):
        self.capsule = capsule

    def __arrow_c_stream__(self, requested_schema=None):
        capsule, self.capsule = self.capsule, None
        return capsule


def read_without_the_lock(stream, out):
    """Reads the schema and the first batch of a taken stream, the lock given up for each call,
    into `out` (two ctypes buffers); the codes the calls returned."""
    schema, array = out
    return (GET(stream.get_schema)(ctypes.byref(stream), ctypes.addressof(schema)),
            GET(stream.get_next)(ctypes.byref(stream), ctypes.addressof(array)))


def test_a_stream_is_read_on_a_thread_without_the_lock():
    lst = velqor.TradeTickList(sample_rows("TradeTick", 7) * 100)
    want = lst.to_arrow()
    stream = take_stream(lst.__arrow_c_stream__())
    out = (ctypes.create_string_buffer(C_STRUCT_BYTES), ctypes.create_string_buffer(C_STRUCT_BYTES))
    codes = []
    worker = threading.Thread(target=lambda: codes.append(read_without_the_lock(stream, out)))
    worker.start()
    worker.join()
    assert codes == [(0, 0)]
    batch = pa.RecordBatch._import_from_c(ctypes.addressof(out[1]), ctypes.addressof(out[0]))
    assert pa.Table.from_batches([batch]).equals(want)
    RELEASE(stream.release)(ctypes.byref(stream))
    assert stream.release is None


# In a fresh interpreter, whose main thread is its only Python thread: a release made where the
# interpreter's lock is not held (the main thread inside a call that gave it up, or a thread the
# interpreter does not know) must not touch the list's count there; the count the releasing
# thread reads right after is still the stream's, and the next entry into the library, on a
# thread that holds the lock, drops it.
RELEASE_WITHOUT_THE_LOCK = r"""
import ctypes, sys, velqor
from capsule_support import take_stream
from native_support import native_helper

fixture = ctypes.CDLL(native_helper("libvelqor_arrow_fixture.so"))  # gives the lock up
count_after = fixture.velqor_fixture_release_and_count
count_after.restype = ctypes.c_ssize_t
count_after.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]
lst = velqor.TradeTickList([velqor.TradeTick(price=1.0)] * 1000)
base = sys.getrefcount(lst)
for on_a_thread_of_its_own in (0, 1):
    stream = take_stream(lst.__arrow_c_stream__())
    held = sys.getrefcount(lst) - base
    seen = count_after(ctypes.addressof(stream), id(lst), on_a_thread_of_its_own)
    released = stream.release is None
    len(lst)
    print(held, seen - (base - 1), released, sys.getrefcount(lst) - base)
"""


def test_a_stream_released_without_the_lock_drops_its_list_under_the_lock():
    r = run_python(RELEASE_WITHOUT_THE_LOCK)
    assert r.returncode == 0, r.stderr
    # Per release (here, then on a thread of its own): the stream's reference, the count the
    # releasing thread saw (less the getrefcount argument's, which it lacks), whether the stream
    # is released, and what is left after the next entry.
    assert r.stdout.splitlines() == ["1 1 True 0", "1 1 True 0"], r.stdout


EXIT = r"""
import atexit, ctypes, sys
from capsule_support import release_on_a_thread_of_its_own, take_stream, RELEASE

def at_exit():
    # Registered before the import: it runs once the module's own exit hook has begun.
    release_on_a_thread_of_its_own(streams.pop())
    RELEASE(streams[0].release)(ctypes.byref(streams[0]))
    print("RELEASED", flush=True)

atexit.register(at_exit)
import velqor
lst = velqor.TradeTickList([velqor.TradeTick(price=1.0)] * 1000)
streams = [take_stream(lst.__arrow_c_stream__()) for _ in range(2)]
# Left to the interpreter's teardown: a capsule unread, a reader half read.
kept = lst.__arrow_c_stream__()
import pyarrow
reader = pyarrow.RecordBatchReader._import_from_c_capsule(lst.__arrow_c_stream__())
del lst
"""


def test_streams_released_during_the_exit_crash_nothing():
    r = run_python(EXIT, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["RELEASED"] and r.stderr == ""
