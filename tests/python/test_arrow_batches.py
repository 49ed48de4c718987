"""Record batches of every tick kind, built by the core's one builder from synthetic rows and
imported by real pyarrow through the C stream interface: pyarrow validates them in full, and they
equal the tables pyarrow makes itself from the same values under the expected schema."""

import ctypes
import os
import random

import pyarrow as pa
import pytest

from conftest import native_helper

LIB_NAME = "libvelqor_arrow_fixture.so"


FIXTURE = os.environ.get("VELQOR_ARROW_FIXTURE") or native_helper(LIB_NAME)
pytestmark = pytest.mark.skipif(
    not os.path.isfile(FIXTURE),
    reason=f"the Arrow test fixture is not built ({FIXTURE}); build it with cmake --build")

# The tick table's codes of a field's type and need.
I32, OPT_I32, I64, F64, DATE, RIGHT, TEXT, STATUS = range(8)
EXACT = 2
RIGHTS = [0, ord("C"), ord("P"), 0xE9, 0x20AC, 0x1D11E]
STATUS_NAMES = ["open", "early_close", "full_close", "weekend"]


class ArrowArrayStream(ctypes.Structure):
    _fields_ = [("get_schema", ctypes.c_void_p), ("get_next", ctypes.c_void_p),
                ("get_last_error", ctypes.c_void_p), ("release", ctypes.c_void_p),
                ("private_data", ctypes.c_void_p)]


@pytest.fixture(scope="module")
def lib():
    lib = ctypes.CDLL(FIXTURE)
    lib.velqor_fixture_describe.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]
    lib.velqor_fixture_stream.argtypes = [
        ctypes.c_int, ctypes.c_int64, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
        ctypes.POINTER(ArrowArrayStream), ctypes.c_char_p, ctypes.c_size_t]
    return lib


def kinds(lib):
    out = []
    for kind in range(lib.velqor_fixture_kind_count()):
        buf = ctypes.create_string_buffer(8192)
        assert lib.velqor_fixture_describe(kind, buf, len(buf)) == 0
        class_name, *fields = buf.value.decode().split("|")
        out.append((kind, class_name, [(n, int(t), int(d)) for n, t, d in
                                       (f.split(" ") for f in fields)]))
    return out


def arrow_type(ftype):
    return {I32: pa.int32(), OPT_I32: pa.int32(), DATE: pa.int32(), I64: pa.int64(),
            F64: pa.float64()}.get(ftype, pa.string())


def nullable(ftype, need):
    return ftype == OPT_I32 or need == EXACT


def value(ftype, need, i, k):
    """What a consumer should read for row i, field position k (the fixture's formula)."""
    tail = need == EXACT
    if ftype == I32:
        return (i * 7 + k * 13) % 2000 - 1000
    if ftype == DATE:
        if tail:
            return None if i % 3 == 0 else 20240119 + i
        return 20240101 + i % 28
    if ftype == OPT_I32:
        return (i * 3 + k) % 10 if (i + k) % 4 != 0 else None
    if ftype == I64:
        return (i + 1) * 3_000_000_007 * (-1 if i % 2 == 1 else 1) + k
    if ftype == F64:
        if tail:
            return None if i % 3 == 0 else i * 5.0 + 100.0
        return i * 0.25 + k * 1.5 - 3.0
    if ftype == RIGHT:
        code = RIGHTS[(i + k) % 6]
        if code == 0:
            return None if tail else ""
        return chr(code)
    if ftype == STATUS:
        return STATUS_NAMES[(i + k) % 4]
    return f"S{i}\u00e9"


def expected_table(fields, rows, columns, symbols):
    """The table pyarrow builds from the values: a leading symbol column unless the kind holds
    its symbol, then the chosen fields in field order."""
    own_symbol = any(name == "symbol" for name, _, _ in fields)
    schema_fields, chosen = [], []
    if symbols is not None and not own_symbol:
        schema_fields.append(pa.field("symbol", pa.string(), nullable=False))
    for k, (name, ftype, need) in enumerate(fields):
        if name in columns:
            chosen.append((k, name, ftype, need))
            schema_fields.append(pa.field(name, arrow_type(ftype), nullable=nullable(ftype, need)))
    records = []
    for i in range(rows):
        rec = {}
        if symbols is not None and not own_symbol:
            rec["symbol"] = symbols[i]
        for k, name, ftype, need in chosen:
            rec[name] = value(ftype, need, i, k)
        records.append(rec)
    schema = pa.schema(schema_fields)
    return pa.Table.from_pylist(records, schema=schema), schema


def import_stream(lib, kind, rows, columns, symbol_mode=0, symbol="", via_capsule=False):
    stream = ArrowArrayStream()
    error = ctypes.create_string_buffer(512)
    rc = lib.velqor_fixture_stream(kind, rows, ",".join(columns).encode(), symbol_mode,
                                   symbol.encode(), ctypes.byref(stream), error, len(error))
    if rc != 0:
        raise RuntimeError(error.value.decode())
    if via_capsule:
        new_capsule = ctypes.pythonapi.PyCapsule_New
        new_capsule.restype = ctypes.py_object
        new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        capsule = new_capsule(ctypes.addressof(stream), b"arrow_array_stream", None)
        reader = pa.RecordBatchReader._import_from_c_capsule(capsule)
    else:
        reader = pa.RecordBatchReader._import_from_c(ctypes.addressof(stream))
    assert stream.release is None  # pyarrow took the stream over
    return reader.read_all()


def check(lib, kind, fields, rows, columns, symbol_mode=0, symbol="", via_capsule=False):
    table = import_stream(lib, kind, rows, columns, symbol_mode, symbol, via_capsule)
    table.validate(full=True)
    symbols = {0: None, 1: [symbol] * rows, 2: [f"R{i}" for i in range(rows)]}[symbol_mode]
    expected, schema = expected_table(fields, rows, columns, symbols)
    assert table.schema.equals(schema), f"{table.schema}\n!=\n{schema}"
    assert table.num_rows == rows
    assert table.equals(expected)
    assert table.to_pylist() == expected.to_pylist()


def test_every_kind_with_all_columns_and_one_symbol(lib):
    for kind, class_name, fields in kinds(lib):
        names = [n for n, _, _ in fields]
        check(lib, kind, fields, 13, names, symbol_mode=1, symbol="SPY")


def test_every_kind_with_a_shuffled_subset_and_per_row_symbols(lib):
    rng = random.Random(7)
    for kind, class_name, fields in kinds(lib):
        names = [n for n, _, _ in fields]
        subset = rng.sample(names, max(1, len(names) // 2)) + ["Price", "lambda_", "root"]
        rng.shuffle(subset)
        check(lib, kind, fields, 11, subset, symbol_mode=2, via_capsule=True)


def test_every_kind_with_no_rows(lib):
    for kind, class_name, fields in kinds(lib):
        names = [n for n, _, _ in fields]
        check(lib, kind, fields, 0, names, symbol_mode=1, symbol="")
        check(lib, kind, fields, 0, names[:1])


def test_no_columns_keep_the_row_count(lib):
    for kind, class_name, fields in kinds(lib):
        table = import_stream(lib, kind, 5, [])
        table.validate(full=True)
        assert table.num_columns == 0
        assert table.num_rows == 5


def test_per_row_symbols_not_one_per_row_are_refused(lib):
    trade = next(k for k, name, _ in kinds(lib) if name == "TradeTick")
    with pytest.raises(RuntimeError) as e:
        import_stream(lib, trade, 4, ["price"], symbol_mode=3)
    assert str(e.value) == ("Invalid argument error: all columns in a record batch must have "
                            "the specified row count")


def test_columns_outlive_their_table(lib):
    """pyarrow keeps single columns of a dropped table; their buffers stay valid."""
    for kind, class_name, fields in kinds(lib):
        names = [n for n, _, _ in fields]
        table = import_stream(lib, kind, 9, names, symbol_mode=2)
        kept = [table.column(i) for i in range(0, table.num_columns, 3)]
        expected = [table.column(i).to_pylist() for i in range(0, table.num_columns, 3)]
        del table
        assert [c.to_pylist() for c in kept] == expected
