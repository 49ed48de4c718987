"""Typed lists made from Arrow data (`from_arrow`, and velqor.Cache's reads of its files): such a
list holds the data for its whole life, its rows are made from it at the first row access, its
conversions start from that data before the rows are made and after, and either way it is the
list the decoder makes, in every tick kind, every conversion and every row access. The library
counts each making of a list's rows from its data ("velqor.rows.made_from_arrow"), which tells a
conversion that made rows from one that did not; the buffers of its tables tell a conversion of
the held data from one of the rows."""

import functools
import itertools
import os
import pickle
import subprocess
import textwrap

import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from pandas.testing import assert_frame_equal as assert_pandas_equal
from polars.testing import assert_frame_equal as assert_polars_equal

import velqor
from conftest import (CHECKED_WAITS, assert_checked_every_period, interrupt_checked_wait,
                      python_child, readline_within, run_python)
from native_support import native_module
from ticks_support import (ENDPOINTS, ROW_CLASSES, decoded_case, fields, sample_rows,
                           trades_with_symbols)

MADE = "velqor.rows.made_from_arrow"


def made():
    return native_module("velqor_test_hooks").counter(MADE)


def outcome(fn):
    """What a call gives, or the class and text of what it raises, as a value to compare."""
    try:
        return ("gives", fn())
    except Exception as e:  # noqa: BLE001 - the exception is the outcome compared
        return ("raises", type(e), str(e))


@functools.cache
def names_of(cls):
    return tuple(f.name for f in fields(cls.__name__))


def fields_of(row):
    """A row object as a value to compare: its class and every field."""
    return (type(row), tuple((n, getattr(row, n)) for n in names_of(type(row))))


def rows_of(rows):
    return [fields_of(r) for r in rows]


_paths = itertools.count()


def conversions(lst, folder):
    """Every conversion of a list, in a form to compare: the tables and frames themselves."""
    path = folder / f"{next(_paths)}.parquet"
    return {
        "to_arrow": lst.to_arrow(),
        "arrow stream": pa.table(lst),
        "arrow schema": pa.schema(lst),
        "reader": pa.RecordBatchReader.from_stream(lst).read_all(),
        "to_pandas": lst.to_pandas(),
        "to_polars": lst.to_polars(),
        "polars stream": pl.DataFrame(lst),
        "to_parquet": pq.read_table(lst.to_parquet(path)),
    }


def accesses(lst):
    """Every row access of a list (and what else a list offers of its rows), as values."""
    n = len(lst)
    probe = lst[n // 2] if n else None
    other = type(lst)()
    return {
        "len": len(lst),
        "bool": bool(lst),
        "repr": repr(lst),
        "str": str(lst),
        "first": outcome(lambda: fields_of(lst[0])),
        "last": outcome(lambda: fields_of(lst[-1])),
        "past the end": outcome(lambda: lst[n]),
        "before the start": outcome(lambda: lst[-n - 1]),
        "iteration": rows_of(lst),
        "reversed": rows_of(reversed(lst)),
        "slice": rows_of(lst[1::2]),
        "slice's table": lst[::-2].to_arrow(),
        "to_list": rows_of(lst.to_list()),
        "in": probe in lst if probe is not None else None in lst,
        "count": lst.count(probe),
        "index": outcome(lambda: lst.index(probe)),
        "index of another": outcome(lambda: lst.index("no row")),
        "notebook": lst._repr_html_(),
        "constructor": rows_of(type(lst)(lst)),
        "pickle": outcome(lambda: pickle.dumps(lst)),
        "equality": (lst == lst, lst == other, lst != other),
    }


def buffers_of(table):
    """Where a table's data lies: the address of every buffer of every column's chunks."""
    return [[tuple(b.address if b is not None else None for b in chunk.buffers())
             for chunk in column.chunks] for column in table.columns]


def assert_same(got, want, what):
    assert type(got) is type(want), what
    if isinstance(got, pa.Table):
        assert got.schema.equals(want.schema), (what, got.schema, want.schema)
        assert got.equals(want), what
    elif isinstance(got, pa.Schema):
        assert got.equals(want), (what, got, want)
    elif isinstance(got, pd.DataFrame):
        assert_pandas_equal(got, want)
    elif isinstance(got, pl.DataFrame):
        assert_polars_equal(got, want)
    else:
        assert got == want, what


def assert_all_same(got, want):
    assert got.keys() == want.keys()
    for k in want:
        assert_same(got[k], want[k], k)


def arrow_forms(lst):
    """The list's data as a program hands it to from_arrow: its table; its Parquet file read
    back; its polars frame (string views, every column nullable); small batches of its columns in
    another order; a table sliced, so that its arrays start at an offset."""
    table = lst.to_arrow()
    yield "table", table, lst
    yield "polars", lst.to_polars(), lst
    reordered = table.select(list(reversed(table.column_names)))
    yield "batches", pa.RecordBatchReader.from_batches(
        reordered.schema, reordered.to_batches(max_chunksize=2)), lst
    if len(lst) > 2:
        yield "sliced", pa.Table.from_batches(table.to_batches(max_chunksize=3)).slice(1), lst[1:]


def decoder_lists(cls_name):
    """Lists of the class as the decoder and the constructor make them: every column, the
    columns of an aliased response, from rows, without rows."""
    cls = getattr(velqor, cls_name + "List")
    for variant in ("plain", "alias"):
        _, records = decoded_case(cls_name, variant)
        yield velqor.decode_response_bytes(ENDPOINTS[cls_name][0], records)
    yield cls(sample_rows(cls_name, 7))
    yield cls()


@pytest.mark.parametrize("first", ["conversions", "rows"])
@pytest.mark.parametrize("cls_name", ROW_CLASSES)
def test_a_list_from_arrow_is_the_decoders_list_in_either_order(cls_name, first, tmp_path):
    cls = getattr(velqor, cls_name + "List")
    for want in decoder_lists(cls_name):
        want_conversions, want_accesses = conversions(want, tmp_path), accesses(want)
        for form, data, expected in arrow_forms(want):
            if expected is not want:
                want_conversions = conversions(expected, tmp_path)
                want_accesses = accesses(expected)
            got = cls.from_arrow(data)
            before = made()
            held = buffers_of(got.to_arrow())
            if first == "conversions":
                assert_all_same(conversions(got, tmp_path), want_conversions)
                assert made() == before, f"a conversion of the {form} made rows"
                assert_all_same(accesses(got), want_accesses)
            else:
                assert_all_same(accesses(got), want_accesses)
                assert_all_same(conversions(got, tmp_path), want_conversions)
            # The rows were made once, at the first access, whatever came after.
            assert made() == before + 1, form
            # And the conversions after it still export the data held, not a table of the rows
            # (to_pandas, to_polars and to_parquet start from that table).
            assert buffers_of(got.to_arrow()) == held, form
            assert buffers_of(pa.table(got)) == held, form
            assert buffers_of(pa.RecordBatchReader.from_stream(got).read_all()) == held, form


def test_length_truth_and_repr_need_no_rows():
    lst = trades_with_symbols(["A", "B", "C"])
    got = velqor.TradeTickList.from_arrow(lst.to_arrow())
    before = made()
    assert (len(got), bool(got), repr(got), str(got)) == (3, True, "TradeTickList(3 rows)",
                                                          "TradeTickList(3 rows)")
    assert outcome(lambda: pickle.dumps(got))[0] == "raises"
    assert made() == before
    assert got[1].price == lst[1].price and made() == before + 1
    empty = velqor.TradeTickList.from_arrow(lst.to_arrow().slice(0, 0))
    assert (len(empty), bool(empty)) == (0, False) and made() == before + 1


def test_the_cache_hook_makes_the_same_list():
    lst = trades_with_symbols(["SPY"] * 4)
    got = velqor._hooks.rows_from_arrow("stock_history_trade", lst.to_arrow(), 4)
    before = made()
    assert type(got) is velqor.TradeTickList and len(got) == 4
    assert got.to_arrow().equals(lst.to_arrow()) and made() == before
    assert rows_of(got) == rows_of(lst) and made() == before + 1
    # The cache's contract order reads the rows: they are made for it.
    again = velqor._hooks.rows_from_arrow("stock_history_trade", lst.to_arrow(), 4)
    assert velqor._hooks.contract_order(again) == velqor._hooks.contract_order(lst)
    assert made() == before + 2


def tail(expiration, strike, right):
    return pa.table({"ms_of_day": pa.array([1, 2, 3], pa.int32()),
                     "price": pa.array([1.0, 2.0, 3.0]),
                     "expiration": pa.array(expiration, pa.int32()),
                     "strike": pa.array(strike, pa.float64()),
                     "right": right if isinstance(right, pa.Array) else pa.array(right, pa.string())})


def raw_texts(texts):
    """A string array of these bytes as they are, whether they are UTF-8 or not."""
    offsets = [0]
    for t in texts:
        offsets.append(offsets[-1] + len(t))
    return pa.Array.from_buffers(pa.string(), len(texts),
                                 [None, pa.array(offsets, pa.int32()).buffers()[1],
                                  pa.py_buffer(b"".join(texts))])


def no_null_count(array):
    """The array again, with its null count unknown (-1) to the reader."""
    return pa.Array.from_buffers(array.type, len(array), array.buffers(), null_count=-1)


def with_bitmap(array):
    """The array (of no null) again, with a validity bitmap that marks every row valid."""
    bits = pa.py_buffer(bytes([0xFF]) * ((len(array) + 7) // 8))
    return pa.Array.from_buffers(array.type, len(array), [bits, *array.buffers()[1:]],
                                 null_count=0)


# Data that a list's batch lays out otherwise: the list holds what its rows give, whatever the
# data held there (the column as the batch writes it, or None for the data's own column).
LAID_OUT_OTHERWISE = [
    ("a zero expiration that is not null", "TradeTick",
     tail([0, 20240119, 0], [1.0, 2.0, None], ["C", "P", None]),
     {"expiration": [None, 20240119, None], "strike": [None, 2.0, None]}),
    ("a strike without a contract, a contract without a strike", "TradeTick",
     tail([None, 20240119, 20240119], [5.0, None, 3.0], [None, "C", "P"]),
     {"strike": [None, 0.0, 3.0]}),
    ("a strike of a list without expirations", "TradeTick",
     pa.table({"ms_of_day": pa.array([1, 2], pa.int32()), "strike": [450.0, 451.0]}),
     {"strike": [None, None]}),
    ("a right of no character", "TradeTick",
     tail([20240119] * 3, [1.0] * 3, ["", "P", None]), {"right": [None, "P", None]}),
    ("a right of the character zero", "TradeTick",
     tail([20240119] * 3, [1.0] * 3, ["C", "\0", "P"]), {"right": ["C", None, "P"]}),
    ("a right written in more bytes than its character needs", "TradeTick",
     tail([20240119] * 3, [1.0] * 3, raw_texts([b"\xc1\x83", b"P", b"\xe0\x81\x90"])),
     {"right": ["C", "P", "P"]}),
    ("a contract's right of no character", "OptionContract",
     pa.table({"symbol": ["A", "B"], "expiration": pa.array([20240119] * 2, pa.int32()),
               "strike": [1.0, 2.0], "right": ["\0", "C"]}), {"right": ["", "C"]}),
    ("a right of two bytes", "TradeTick",
     tail([20240119] * 3, [1.0] * 3, ["\u00e9", None, "C"]), {}),
    ("rows without a symbol", "TradeTick",
     pa.table({"symbol": ["A", None, "C"], "ms_of_day": pa.array([1, 2, 3], pa.int32())}),
     {"symbol": ["A", "", "C"]}),
    ("texts of 64-bit offsets", "CalendarDay",
     pa.table({"date": pa.array([20240102], pa.int32()),
               "status": pa.array(["open"], pa.large_string())}), {"status": ["open"]}),
    ("a column that says it may hold nulls, with a bitmap and none", "TradeTick",
     pa.table({"size": with_bitmap(pa.array([1, 2, 3], pa.int32()))}),
     {}),
    ("null counts left unknown", "TradeTick",
     pa.table({"size": no_null_count(pa.array([1, 2, 3], pa.int32())),
               "condition": no_null_count(pa.array([None, 7, None], pa.int32()))}), {}),
]


@pytest.mark.parametrize("cls_name, data, columns",
                         [pytest.param(*c[1:], id=c[0]) for c in LAID_OUT_OTHERWISE])
def test_data_laid_out_otherwise_converts_as_its_rows(cls_name, data, columns):
    cls = getattr(velqor, cls_name + "List")
    held = cls.from_arrow(data)
    before = made()
    table, frame, pandas = held.to_arrow(), held.to_polars(), held.to_pandas()
    assert made() == before
    rows = cls.from_arrow(data)
    assert len(rows.to_list()) == data.num_rows and made() == before + 1
    from_rows = rows.to_arrow()
    assert table.schema.equals(from_rows.schema) and table.equals(from_rows)
    assert_polars_equal(frame, rows.to_polars())
    assert_pandas_equal(pandas, rows.to_pandas())
    for name, values in columns.items():
        assert table.column(name).to_pylist() == values, name


def test_a_list_holds_the_data_it_was_read_from_beside_its_rows():
    # The stream's batches are held as they come (no copy of theirs), its rows are not made, and
    # the conversions read those batches; once a row is asked for, the rows are made beside the
    # batches, which the list keeps: its conversions read them still, with no new buffer.
    batch_rows, batches = 50_000, 40
    sizes = pa.array(range(batch_rows), pa.int32())
    price = pa.array([0.5 * i for i in range(batch_rows)], pa.float64())
    batch_bytes = sizes.nbytes + price.nbytes
    schema = pa.schema([("size", pa.int32()), ("price", pa.float64())])

    def each():
        for _ in range(batches):
            # Each batch's own buffers (a copy), which only the reader holds once it is yielded.
            yield pa.record_batch([pa.concat_arrays([sizes]), pa.concat_arrays([price])],
                                  schema=schema)

    for hint in (None, batches * batch_rows):
        base = pa.total_allocated_bytes()
        reader = pa.RecordBatchReader.from_batches(schema, each())
        lst = (velqor.TradeTickList.from_arrow(reader) if hint is None else
               velqor._hooks.rows_from_arrow("stock_history_trade", reader, hint))
        del reader
        held = pa.total_allocated_bytes() - base
        assert batches * batch_bytes <= held < (batches + 1) * batch_bytes
        before = made()
        table = lst.to_arrow()
        assert pa.total_allocated_bytes() - base == held and made() == before
        assert table.num_rows == batches * batch_rows and table.column("price")[3].as_py() == 1.5
        held_buffers = buffers_of(table)
        del table
        assert len(lst) == batches * batch_rows and lst[-1].size == batch_rows - 1
        assert lst[batch_rows + 7].price == 3.5 and made() == before + 1
        assert pa.total_allocated_bytes() - base == held
        table = lst.to_arrow()
        assert pa.total_allocated_bytes() - base == held and made() == before + 1
        assert buffers_of(table) == held_buffers
        assert table.column("size")[batch_rows + 2].as_py() == 2
        del table, lst
        assert pa.total_allocated_bytes() == base


RACE = """
import threading, velqor, pyarrow as pa
from native_support import native_module
hooks = native_module("velqor_test_hooks")
n = 300_000
schema = pa.schema([pa.field("ms_of_day", pa.int32(), False), pa.field("price", pa.float64(), False)])
table = pa.table({"ms_of_day": range(n), "price": [i / 4 for i in range(n)]}, schema=schema)
lst = velqor.TradeTickList.from_arrow(table)
before = hooks.counter("velqor.rows.made_from_arrow")
"""


def test_two_threads_asking_at_once_make_the_rows_once():
    # The first thread is held as it makes the rows; the list meanwhile converts from its data
    # without rows, a second thread finds the rows being made and waits, and both get them.
    code = RACE + textwrap.dedent("""
        hooks.hold("arrow_rows_making")
        hooks.hold("arrow_rows_wait")
        got = {}
        first = threading.Thread(target=lambda: got.update(first=lst[n - 1]))
        first.start()
        assert hooks.wait_held("arrow_rows_making", 10)
        assert pa.table(lst).equals(table) and lst.to_polars().height == n and len(lst) == n
        second = threading.Thread(target=lambda: got.update(second=list(lst)[7]))
        second.start()
        assert hooks.wait_held("arrow_rows_wait", 10)
        assert hooks.let_go("arrow_rows_wait") and hooks.let_go("arrow_rows_making")
        first.join(30); second.join(30)
        assert (got["first"].ms_of_day, got["second"].price) == (n - 1, 7 / 4), got
        print(hooks.counter("velqor.rows.made_from_arrow") - before)
    """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["1"]


def test_a_thread_finds_the_rows_made_only_once_they_are_stored():
    # The making thread is held once it stored the rows, before it marks them made: a second
    # thread that asks then must find them not made yet and wait (a mark set before the rows
    # would let it read a list of no rows), and gets them once the first goes on.
    code = RACE + textwrap.dedent("""
        hooks.hold("arrow_rows_stored")
        hooks.hold("arrow_rows_wait")
        got = {}
        first = threading.Thread(target=lambda: got.update(first=lst[n - 1]))
        first.start()
        assert hooks.wait_held("arrow_rows_stored", 10)
        second = threading.Thread(target=lambda: got.update(second=list(lst)))
        second.start()
        waited = hooks.wait_held("arrow_rows_wait", 10)
        assert hooks.let_go("arrow_rows_stored")
        hooks.let_go("arrow_rows_wait")
        first.join(30); second.join(30)
        assert waited, ("the second thread did not wait", len(got.get("second", ())))
        assert (got["first"].ms_of_day, len(got["second"]), got["second"][7].price) == (
            n - 1, n, 7 / 4), got
        print(hooks.counter("velqor.rows.made_from_arrow") - before)
    """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["1"]


@pytest.mark.parametrize("how", ["ctrl-c", "no memory"])
def test_rows_not_made_leave_the_list_as_it_was(how):
    # A Ctrl-C met as the rows are made is raised as itself, and no memory as MemoryError; the
    # list still holds its data, and the next ask makes the rows.
    stop = ("hooks.hold('arrow_rows_making')\n"
            "def kick():\n"
            "    assert hooks.wait_held('arrow_rows_making', 10)\n"
            "    os.kill(os.getpid(), signal.SIGINT)\n"
            "    hooks.let_go('arrow_rows_making')\n"
            "threading.Thread(target=kick).start()\n") if how == "ctrl-c" else \
        "hooks.arm_fault('arrow_rows')\n"
    code = RACE + "import os, signal\n" + stop + textwrap.dedent("""
        try:
            lst[5]
            print("MADE")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        except MemoryError:
            print("MemoryError")
        print(hooks.counter("velqor.rows.made_from_arrow") - before)
        assert pa.table(lst).equals(table)
        assert lst[n - 1].price == (n - 1) / 4 and lst.to_arrow().equals(table)
        print(hooks.counter("velqor.rows.made_from_arrow") - before)
    """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [{"ctrl-c": "KeyboardInterrupt", "no memory": "MemoryError"}[how],
                                "0", "1"]


def test_a_thread_waiting_for_the_rows_checks_for_ctrl_c():
    # While another thread makes the rows (held there), the main thread's wait for them checks
    # for signals every period, and a Ctrl-C ends it at once; the rows are made all the same.
    code = CHECKED_WAITS + RACE + textwrap.dedent("""
        import sys, time
        hooks.hold("arrow_rows_making")
        maker = threading.Thread(target=lambda: lst[0])
        maker.start()
        assert hooks.wait_held("arrow_rows_making", 10)
        print("READY", flush=True)
        try:
            with checked_wait() as wait:
                lst[1]
            print("RETURNED", flush=True)
        except KeyboardInterrupt:
            print("INTERRUPTED", time.time(), wait, flush=True)
        hooks.let_go("arrow_rows_making")
        maker.join(30)
        assert lst[2].ms_of_day == 2
        print(hooks.counter("velqor.rows.made_from_arrow") - before, flush=True)
    """)
    with python_child(code, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        assert readline_within(proc).strip() == "READY"
        interrupt_checked_wait(proc, "INTERRUPTED")
        assert readline_within(proc).strip() == "1"


def test_a_signal_handler_asking_for_the_rows_it_interrupted_is_refused():
    # The making thread runs the signal handlers at its checks; a handler that asks the same list
    # for its rows cannot wait for its own thread, and is told so; the rows are made after it.
    code = RACE + textwrap.dedent("""
        import os, signal
        seen = []
        def handler(signum, frame):
            try:
                lst[0]
            except BaseException as e:
                seen.append(type(e).__name__ + ": " + str(e))
        signal.signal(signal.SIGUSR1, handler)
        hooks.hold("arrow_rows_making")
        def kick():
            assert hooks.wait_held("arrow_rows_making", 10)
            os.kill(os.getpid(), signal.SIGUSR1)
            hooks.let_go("arrow_rows_making")
        threading.Thread(target=kick).start()
        assert lst[3].ms_of_day == 3
        print(seen)
        print(hooks.counter("velqor.rows.made_from_arrow") - before)
    """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert "asked for by a signal handler" in lines[0] and lines[1] == "1", r.stdout



def test_threads_the_program_cancels_as_they_make_or_wait_for_the_rows_end():
    # A thread cancelled (pthread_cancel) as it makes the rows acts on it once they are made, and
    # one cancelled as it waits for them acts on it in its wait: both end, and the list goes on
    # with its rows, made once.
    code = RACE + textwrap.dedent("""
        import ctypes, os, time
        libc = ctypes.CDLL(None)
        hooks.hold("arrow_rows_making")
        hooks.hold("arrow_rows_wait")
        maker = threading.Thread(target=lambda: lst[0], daemon=True)
        maker.start()
        assert hooks.wait_held("arrow_rows_making", 10)
        waiter = threading.Thread(target=lambda: lst[1], daemon=True)
        waiter.start()
        assert hooks.wait_held("arrow_rows_wait", 10)
        ids = [maker.native_id, waiter.native_id]
        for t in (maker, waiter):
            assert libc.pthread_cancel(ctypes.c_ulong(t.ident)) == 0
        assert hooks.let_go("arrow_rows_wait") and hooks.let_go("arrow_rows_making")
        deadline = time.monotonic() + 30
        while any(os.path.exists(f"/proc/self/task/{i}") for i in ids):
            assert time.monotonic() < deadline, "a cancelled thread did not end"
            time.sleep(0.01)
        assert lst[n - 1].ms_of_day == n - 1 and lst.to_arrow().equals(table)
        print(hooks.counter("velqor.rows.made_from_arrow") - before)
    """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["1"]


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2,
                    reason="a list's rows are made by helpers only where two processors may run")
def test_the_thread_making_the_rows_checks_for_ctrl_c_all_along():
    # A large list's rows are made by the asking thread and helpers; while a helper is held on its
    # stretch, the asking thread waits for it, and checks for signals every period meanwhile.
    code = CHECKED_WAITS + RACE + textwrap.dedent("""
        import time
        hooks.hold("arrow_rows_helper")
        def let_go_later():
            assert hooks.wait_held("arrow_rows_helper", 10)
            time.sleep(0.75)
            hooks.let_go("arrow_rows_helper")
        threading.Thread(target=let_go_later).start()
        with checked_wait() as wait:
            assert lst[n - 1].ms_of_day == n - 1
        print(wait, hooks.counter("velqor.rows.made_from_arrow") - before)
    """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    checks, seconds, made_rows = r.stdout.split()
    assert made_rows == "1"
    assert_checked_every_period(checks, seconds)


def test_a_process_forked_while_another_thread_makes_the_rows_makes_them_itself():
    # The thread making the rows is the parent's: the child has none of it, and its own first row
    # access makes the rows there, as the parent's does once let go.
    code = RACE + textwrap.dedent("""
        import os, time
        hooks.hold("arrow_rows_making")
        maker = threading.Thread(target=lambda: lst[0])
        maker.start()
        assert hooks.wait_held("arrow_rows_making", 10)
        pid = os.fork()
        if pid == 0:
            try:
                ok = lst[n - 1].ms_of_day == n - 1 and lst.to_arrow().equals(table)
                os._exit(0 if ok else 3)
            except BaseException:
                os._exit(4)
        deadline = time.monotonic() + 30
        while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.01)
        if ended[0] == 0:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        hooks.let_go("arrow_rows_making")
        maker.join(30)
        print(ended[1] if ended[0] else "the child did not end",
              hooks.counter("velqor.rows.made_from_arrow") - before)
    """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["0", "1"], r.stdout
