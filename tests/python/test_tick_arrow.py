"""Typed lists to pyarrow, pandas and polars, for all 23 row classes: each table equals the one
pyarrow makes itself from the `to_list()` values under the expected schema, and passes pyarrow's
full validation; the frames equal pyarrow's own conversions."""

import signal

import pandas as pd
import polars as pl
import pyarrow as pa
import pytest
from pandas.testing import assert_frame_equal as assert_pandas_equal
from polars.testing import assert_frame_equal as assert_polars_equal

import velqor
from conftest import measures_memory, run_python
from testing import decode_crosscheck as cc
from ticks_support import (ENDPOINTS, ROW_CLASSES, chunk, decoded_case, expected_schema, fields,
                           parse_chunk, row_dict, sample_rows, snake, trades_with_symbols)


def headers_of(record):
    return list(parse_chunk(record)[1].headers)


def python_row(cls_name, names, want):
    """The crosscheck model's row as the row object shows it."""
    d = dict(zip(names, want))
    if cls_name == "OptionContract":
        d["right"] = chr(d["right"]) if d["right"] else ""
    elif "right" in d:
        d["right"] = chr(d["right"]) if d["right"] else None
        if d["expiration"] == 0:
            d["expiration"] = d["strike"] = None
    return d


def assert_converts(lst, cls_name, columns=None, symbols=None):
    table = lst.to_arrow()
    table.validate(full=True)
    schema = expected_schema(cls_name, columns, symbol=symbols is not None)
    rows = [row_dict(r, schema) for r in lst.to_list()]
    if symbols is not None:
        rows = [{"symbol": s, **r} for s, r in zip(symbols, rows)]
    want = pa.Table.from_pylist(rows, schema=schema)
    assert table.schema == schema
    assert table.equals(want), (table, want)
    assert_pandas_equal(lst.to_pandas(), table.to_pandas())
    assert_polars_equal(lst.to_polars(), pl.from_arrow(table))
    return table


@pytest.mark.parametrize("variant", ["plain", "alias"])
@pytest.mark.parametrize("cls_name", ROW_CLASSES)
def test_decoded_lists_convert(cls_name, variant):
    case, records = decoded_case(cls_name, variant)
    lst = velqor.decode_response_bytes(ENDPOINTS[cls_name][0], records)
    assert type(lst).__name__ == cls_name + "List" and len(lst) == len(case["rows"])
    by_name = {f.name: f for f in fields(cls_name)}
    got = [{n: getattr(r, n) for n in by_name} for r in lst.to_list()]
    assert got == [python_row(cls_name, case["fields"], w) for w in case["rows"]]
    headers = headers_of(records[0])
    exact = {"exact", "req_exact"}
    columns = [by_name[f.name].column for f in cc.kind_fields(snake(cls_name))
               if cc.find_column(headers, f.wire, f.need in exact) is not None]
    if variant == "plain":
        assert columns == [f.column for f in fields(cls_name)]
    table = assert_converts(lst, cls_name, columns)
    assert table.column_names == columns
    assert_converts(lst[::-3], cls_name, columns)


@pytest.mark.parametrize("cls_name", ROW_CLASSES)
def test_lists_built_from_rows_carry_every_column_and_no_symbol(cls_name):
    lst = getattr(velqor, cls_name + "List")(sample_rows(cls_name, 7))
    table = assert_converts(lst, cls_name)
    assert table.num_rows == 7
    empty = getattr(velqor, cls_name + "List")()
    assert assert_converts(empty, cls_name).num_rows == 0
    assert lst.to_arrow().equals(table) and lst.to_arrow() is not table


def test_symbols_lead_the_table():
    per_row = ["A", "BB", None, "D\u00e9"]
    assert_converts(trades_with_symbols(per_row), "TradeTick", ["ms_of_day", "price", "date"],
                    ["A", "BB", "", "D\u00e9"])
    assert_converts(trades_with_symbols(["SPY"] * 3), "TradeTick",
                    ["ms_of_day", "price", "date"], ["SPY"] * 3)
    contracts = velqor.decode_response_bytes("option_list_contracts", [chunk(
        ["root", "expiration", "strike", "right"],
        [["SPY", 20240119, (450_000, 7), "C"], ["QQQ", 20240216, (400_000, 7), "P"]])])
    table = assert_converts(contracts, "OptionContract")
    assert table.column("symbol").to_pylist() == ["SPY", "QQQ"]


def test_zero_rows_and_zero_columns():
    nothing = velqor.decode_response_bytes("stock_history_quote", [])
    table = nothing.to_arrow()
    assert (table.num_rows, table.num_columns) == (0, 0)
    assert nothing.to_pandas().shape == (0, 0) and nothing.to_polars().shape == (0, 0)
    headers_only = velqor.decode_response_bytes(
        "stock_history_quote", [chunk(["root", "ms_of_day", "bid", "ask"], [])])
    table = assert_converts(headers_only, "QuoteTick", ["ms_of_day", "bid", "ask"], [])
    assert table.column_names == ["symbol", "ms_of_day", "bid", "ask"]
    assert list(headers_only.to_pandas().columns) == table.column_names


class Recorder:
    """Stands in for pyarrow.RecordBatchReader, with one of its two import paths."""

    def __init__(self, real, path, fail=False):
        self.calls = []
        self._real, self._fail = real, fail
        setattr(self, path, self.by_capsule if path.endswith("capsule") else self.by_address)

    def by_capsule(self, capsule):
        self.calls.append(("capsule", type(capsule).__name__, repr(capsule)))
        if self._fail:
            raise ValueError("refused by the stand-in")
        return self._real._import_from_c_capsule(capsule)

    def by_address(self, address):
        self.calls.append(("address", type(address).__name__, address))
        if self._fail:
            raise ValueError("refused by the stand-in")
        return self._real._import_from_c(address)


def test_capsule_and_address_paths(monkeypatch):
    lst = velqor.TradeTickList(sample_rows("TradeTick", 4))
    want = lst.to_arrow()
    real = pa.RecordBatchReader
    for path in ("_import_from_c_capsule", "_import_from_c"):
        rec = Recorder(real, path)
        monkeypatch.setattr(pa, "RecordBatchReader", rec)
        assert lst.to_arrow().equals(want)
        kind, type_name, shown = rec.calls[0]
        if path == "_import_from_c":
            assert (kind, type_name) == ("address", "int") and shown > 0
        else:
            assert (kind, type_name) == ("capsule", "PyCapsule") and '"arrow_array_stream"' in shown
        monkeypatch.setattr(pa, "RecordBatchReader", real)


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


@measures_memory
def test_a_refusing_import_frees_the_batch(monkeypatch):
    lst = velqor.TradeTickList([velqor.TradeTick(price=1.0)] * 400_000)  # ~30 MB of columns
    real = pa.RecordBatchReader
    lst.to_arrow()
    for path in ("_import_from_c_capsule", "_import_from_c"):
        monkeypatch.setattr(pa, "RecordBatchReader", Recorder(real, path, fail=True))
        before = rss()
        for _ in range(10):
            with pytest.raises(ValueError, match="refused by the stand-in"):
                lst.to_pandas()
        assert rss() - before < 60 * 2**20
    monkeypatch.setattr(pa, "RecordBatchReader", real)
    assert len(lst) == 400_000 and lst.to_arrow().num_rows == 400_000


HIDE = r"""
import sys, importlib.abc, velqor
class Raising(importlib.abc.MetaPathFinder):
    def __init__(self, name, exc):
        self.name, self.exc = name, exc
    def find_spec(self, name, path=None, target=None):
        if name == self.name:
            raise self.exc
        return None
def attempt(f):
    try:
        f()
        return "ok"
    except BaseException as e:
        cause = e.__cause__
        return f"{type(e).__name__}: {e}" + (f" <- {type(cause).__name__}: {cause}" if cause else "")
lst = velqor.TradeTickList([velqor.TradeTick()])
"""


def hidden(setup, calls):
    code = HIDE + setup + "\nfor c in %r:\n    print(attempt(getattr(lst, c)))\n" % (calls,)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    return r.stdout.splitlines()


PANDAS_HINT = ("ImportError: pandas is required for .to_pandas(). Install with: "
               "pip install velqor-py[pandas]")
POLARS_HINT = ("ImportError: polars is not installed. Install it with: "
               "pip install velqor-py[polars]")


def test_missing_packages_in_a_fresh_interpreter():
    no_pyarrow = hidden("sys.modules['pyarrow'] = None", ["to_arrow", "to_pandas", "to_polars"])
    assert all(line.startswith(("ImportError", "ModuleNotFoundError")) and "pyarrow" in line
               for line in no_pyarrow), no_pyarrow
    # The install text only where the package itself is missing; a package that is there and
    # fails to import (a module of it or of what it needs missing, a binary built for another
    # numpy) is told so, its own error chained.
    for name, exc, told in [
        ("pandas", "ModuleNotFoundError(\"No module named 'pandas'\", name='pandas')",
         PANDAS_HINT),
        ("pandas", "ModuleNotFoundError(\"No module named 'numpy'\", name='numpy')",
         "ImportError: pandas is installed but its import failed (ModuleNotFoundError: No module "
         "named 'numpy'); the error it raised is chained: repair that installation <- "
         "ModuleNotFoundError: No module named 'numpy'"),
        ("pandas", "ImportError('numpy.core.multiarray failed to import')",
         "ImportError: pandas is installed but its import failed (ImportError: "
         "numpy.core.multiarray failed to import); the error it raised is chained: repair that "
         "installation <- ImportError: numpy.core.multiarray failed to import"),
        ("polars", "RuntimeError('broken')",
         "ImportError: polars is installed but its import failed (RuntimeError: broken); the "
         "error it raised is chained: repair that installation <- RuntimeError: broken"),
    ]:
        calls = ["to_pandas", "to_arrow"] if name == "pandas" else ["to_polars", "to_arrow"]
        assert hidden(f"sys.meta_path.insert(0, Raising({name!r}, {exc}))", calls) == [
            told, "ok"], exc
    assert hidden("sys.modules['polars'] = None", ["to_polars", "to_pandas"]) == [
        POLARS_HINT, "ok"]
    assert hidden("sys.meta_path.insert(0, Raising('polars', KeyboardInterrupt()))",
                  ["to_polars"]) == ["KeyboardInterrupt: "]
    assert hidden("sys.meta_path.insert(0, Raising('polars', SystemExit(3)))",
                  ["to_polars"]) == ["SystemExit: 3"]


@measures_memory
def test_memory_exhaustion_raises_memory_error_and_leaves_the_list():
    code = r"""
import resource, velqor, pyarrow, pandas, polars
from testing.decode_crosscheck import build_case
lst = velqor.TradeTickList([velqor.TradeTick(price=2.0, right="C", expiration=1)] * 300_000)
case, records = build_case("trade", "plain")
def used():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * 4096
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
results = []
for op in (lambda: lst.to_arrow(), lambda: iter(lst), lambda: lst[::2], lambda: lst.to_list(),
           lambda: velqor.TradeTickList(lst), lambda: velqor.decode_response_bytes(
               "stock_history_trade", records * 400)):
    resource.setrlimit(resource.RLIMIT_AS, (used() + 8 * 2**20, hard))
    try:
        op()
        results.append("ok")
    except MemoryError:
        results.append("MemoryError")
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
assert len(lst) == 300_000 and lst.to_arrow().num_rows == 300_000
print(results)
"""
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(["MemoryError"] * 6), r.stdout


# --- from_arrow: the other way -------------------------------------------------------------------

def assert_same_list(got, want):
    """Two lists equal in every conversion: class, rows field by field, the table (schema and
    symbols included) and the frames."""
    assert type(got) is type(want) and len(got) == len(want)
    names = [f.name for f in fields(type(want).__name__[:-len("List")])]
    values = [[getattr(r, n) for n in names] for r in got.to_list()]
    assert values == [[getattr(r, n) for n in names] for r in want.to_list()]
    table = got.to_arrow()
    assert table.schema.equals(want.to_arrow().schema) and table.equals(want.to_arrow())
    assert_pandas_equal(got.to_pandas(), want.to_pandas())
    assert_polars_equal(got.to_polars(), want.to_polars())
    assert pa.table(got).equals(want.to_arrow())


def lists_of(cls_name):
    """Lists of the class as the library makes them: decoded from responses (every column, and the
    columns of an aliased response), from rows, sliced, and without rows."""
    cls = getattr(velqor, cls_name + "List")
    for variant in ("plain", "alias"):
        _, records = decoded_case(cls_name, variant)
        lst = velqor.decode_response_bytes(ENDPOINTS[cls_name][0], records)
        yield f"decoded {variant}", lst
        yield f"decoded {variant}, sliced", lst[::-3]
    yield "from rows", cls(sample_rows(cls_name, 7))
    yield "without rows", cls()


@pytest.mark.parametrize("cls_name", ROW_CLASSES)
def test_from_arrow_gives_back_the_list_of_its_table(cls_name, tmp_path):
    import pyarrow.parquet as pq
    cls = getattr(velqor, cls_name + "List")
    for what, lst in lists_of(cls_name):
        assert_same_list(cls.from_arrow(lst.to_arrow()), lst)
        assert_same_list(cls.from_arrow(lst), lst)  # its own stream, through the capsule
        path = tmp_path / f"{len(lst)}.parquet"
        lst.to_parquet(path)
        assert_same_list(cls.from_arrow(pq.read_table(path)), lst)
        # A reader of its batches, the table cut into small ones, the columns in another order.
        table = lst.to_arrow()
        reader = pa.RecordBatchReader.from_batches(table.schema, table.to_batches(max_chunksize=2))
        assert_same_list(cls.from_arrow(reader), lst)
        shuffled = table.select(list(reversed(table.column_names)))
        assert_same_list(cls.from_arrow(shuffled), lst)
        # polars' frame, whose texts are string views and whose columns all read as nullable.
        assert_same_list(cls.from_arrow(lst.to_polars()), lst)


# Texts of every length that matters to a layout: 32-bit offsets (string), 64-bit ones
# (large_string), 16-byte views (string_view, polars' texts) holding up to 12 bytes in the view
# itself and a longer text in a data buffer of its own.
TEXTS = ["", "A", "ABCDEFGHIJK", "ABCDEFGHIJKL", "ABCDEFGHIJKLM", "D\u00e9" * 10, "SPY"]


@pytest.mark.parametrize("layout", [pa.string(), pa.large_string(), pa.string_view()], ids=str)
def test_from_arrow_reads_texts_in_every_layout(layout):
    lst = trades_with_symbols(TEXTS)
    table = lst.to_arrow()
    table = table.set_column(0, pa.field("symbol", layout, nullable=False),
                             table.column("symbol").cast(layout))
    assert_same_list(velqor.TradeTickList.from_arrow(table), lst)
    assert_same_list(velqor.TradeTickList.from_arrow(table.slice(2)), lst[2:])


def struct_rows(sizes, nulls):
    return pa.StructArray.from_arrays([pa.array(sizes, pa.int32())], names=["size"],
                                      mask=pa.array(nulls))


@pytest.mark.parametrize("batches, null_row", [
    ([struct_rows([1, 2], [False, True])], 1),
    # Named by its row in the whole stream.
    ([struct_rows([1, 2, 3], [False] * 3), struct_rows([4, 5, 6], [False, False, True])], 5),
    # A batch that is a slice: the rows before it are not its own.
    ([struct_rows([1, 2, 3, 4], [True, False, False, True]).slice(1)], 2),
    ([struct_rows([1, 2, 3], [True, False, False]).slice(1)], None),
], ids=["first batch", "second batch", "a slice", "a slice past its null"])
def test_from_arrow_refuses_a_row_its_table_marks_null(batches, null_row):
    # A null row of the table's own struct is no row, whatever its fields hold there.
    data = pa.chunked_array(batches)
    if null_row is None:
        assert [r.size for r in velqor.TradeTickList.from_arrow(data).to_list()] == [2, 3]
        return
    with pytest.raises(velqor.InvalidParameterError,
                       match=f"row {null_row} of the Arrow data is null"):
        velqor.TradeTickList.from_arrow(data)


def test_from_arrow_keeps_the_symbols():
    for symbols in (["A", "BB", None, "D\u00e9"], ["SPY"] * 3, [None] * 2):
        lst = trades_with_symbols(symbols)
        assert_same_list(velqor.TradeTickList.from_arrow(lst.to_arrow()), lst)
    headers_only = velqor.decode_response_bytes(
        "stock_history_quote", [chunk(["root", "ms_of_day", "bid", "ask"], [])])
    back = velqor.QuoteTickList.from_arrow(headers_only.to_arrow())
    assert back.to_arrow().column_names == ["symbol", "ms_of_day", "bid", "ask"]
    assert_same_list(back, headers_only)
    # Long texts in a polars frame lie in the views' own buffers, not inline.
    long = trades_with_symbols(["A-SYMBOL-LONGER-THAN-TWELVE", "B"])
    assert_same_list(velqor.TradeTickList.from_arrow(long.to_polars()), long)


@pytest.mark.parametrize("data, error, text", [
    (pa.table({"x": [1]}), velqor.InvalidParameterError, 'column "x" is no column of TradeTick'),
    (pa.table({"price": pa.array([1], pa.int64())}), velqor.InvalidParameterError,
     'column "price" holds int64, where TradeTick rows hold double'),
    (pa.table({"size": pa.array([1, None], pa.int32())}), velqor.InvalidParameterError,
     'column "size" holds a null at row 1, which TradeTick rows cannot hold there'),
    (pa.table([pa.array([1], pa.int32()), pa.array([2], pa.int32())], names=["size", "size"]),
     velqor.InvalidParameterError, 'column "size" is there twice'),
    (pa.table({"size": pa.array([1], pa.int32()).dictionary_encode()}),
     velqor.InvalidParameterError, 'column "size" holds dictionary codes'),
    (pa.table({"right": ["CALL"], "expiration": pa.array([20240119], pa.int32())}),
     velqor.InvalidParameterError, 'column "right" holds "CALL" at row 0, which is no right'),
    (pa.table({"status": ["shut"]}), velqor.InvalidParameterError,
     'column "status" holds "shut" at row 0, which is no day type'),
    # The lowest row refused is told, whether a null or a value.
    (pa.table({"status": ["shut", None]}), velqor.InvalidParameterError,
     'column "status" holds "shut" at row 0, which is no day type'),
    (pa.table({"right": [None, None, "CALL"], "size": pa.array([1, None, 3], pa.int32())}),
     velqor.InvalidParameterError, 'column "size" holds a null at row 1'),
    (5, TypeError, "takes Arrow data through the Arrow PyCapsule interface"),
])
def test_from_arrow_refuses_what_the_rows_cannot_hold(data, error, text):
    cls = velqor.CalendarDayList if "status" in getattr(data, "column_names", ()) \
        else velqor.TradeTickList
    with pytest.raises(error, match=text):
        cls.from_arrow(data)


def test_from_arrow_reads_nulls_as_the_fields_absence():
    # What to_arrow writes as null: an unset code, a contract without expiration (its strike and
    # right with it), a right of no character.
    table = pa.table({
        "condition": pa.array([None, 7], pa.int32()),
        "expiration": pa.array([None, 20240119], pa.int32()),
        "strike": pa.array([123.5, 450.0], pa.float64()),
        "right": pa.array([None, "P"], pa.string()),
    })
    rows = velqor.TradeTickList.from_arrow(table).to_list()
    assert (rows[0].condition, rows[0].expiration, rows[0].strike, rows[0].right) == \
        (None, None, None, None)
    assert (rows[1].condition, rows[1].expiration, rows[1].strike, rows[1].right) == \
        (7, 20240119, 450.0, "P")


def test_from_arrow_of_a_large_list_filled_in_stretches():
    # From 131,072 rows on, stretches of the rows are filled by threads of their own: every row
    # lands where it belongs, and the failure named is that of the lowest row.
    n = 400_000
    schema = expected_schema("TradeTick", ["ms_of_day", "size", "price", "condition", "date"])
    columns = {
        "ms_of_day": pa.array(range(n), pa.int32()),
        "size": pa.array([i % 1000 for i in range(n)], pa.int32()),
        "price": pa.array([i * 0.25 for i in range(n)], pa.float64()),
        "condition": pa.array([None if i % 7 == 0 else i % 50 for i in range(n)], pa.int32()),
        "date": pa.array([20240102] * n, pa.int32()),
    }
    table = pa.table({name: columns[name] for name in schema.names}).cast(schema)
    chunked = pa.Table.from_batches(table.to_batches(max_chunksize=50_000))
    lst = velqor.TradeTickList.from_arrow(chunked)
    assert len(lst) == n and lst.to_arrow().equals(table)
    assert (lst[n - 1].ms_of_day, lst[n - 1].price, lst[7].condition) == (n - 1, (n - 1) * 0.25,
                                                                          None)
    sizes = [i % 1000 for i in range(n)]
    for at in (390_000, 250_000):
        sizes[at] = None
    refused = pa.table({"size": pa.array(sizes, pa.int32())})
    with pytest.raises(velqor.InvalidParameterError, match="a null at row 250000"):
        velqor.TradeTickList.from_arrow(refused)


@pytest.mark.parametrize("stop", ["ctrl-c", "a failure"])
def test_from_arrow_of_a_python_iterator_raises_a_ctrl_c_met_there_as_itself(stop):
    # pyarrow reads such a stream by running the iterator; a Ctrl-C met there is the call's
    # KeyboardInterrupt, while what else the iterator raises is the stream's failed read.
    lst = velqor.TradeTickList([velqor.TradeTick(ms_of_day=i, size=i % 7, price=i / 4)
                                for i in range(3_000)])

    def batches():
        for i, batch in enumerate(lst.to_arrow().to_batches(max_chunksize=512)):
            if i == 2:
                if stop == "ctrl-c":
                    signal.raise_signal(signal.SIGINT)
                else:
                    raise ValueError("the source broke")
            yield batch

    for read in (velqor.TradeTickList.from_arrow,
                 lambda r: velqor._hooks.rows_from_arrow("stock_history_trade", r, 3_000)):
        reader = pa.RecordBatchReader.from_batches(lst.to_arrow().schema, batches())
        if stop == "ctrl-c":
            with pytest.raises(KeyboardInterrupt):
                read(reader)
        else:
            with pytest.raises(velqor.InvalidParameterError, match="the source broke"):
                read(reader)
