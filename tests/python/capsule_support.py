"""How the tests read a list through its Arrow stream (`__arrow_c_stream__`) with each consumer
the documentation names, against what the list's own `to_arrow()` and `to_polars()` give; and a
consumer's own moves of a C stream, made with ctypes (a child where pyarrow cannot be imported
loads this module too: it imports the consumers only where they are used)."""

import ctypes

# A fresh interpreter's first lines where pyarrow must not be found (polars alone reads there).
HIDE_PYARROW = """
import importlib.abc as _abc, sys as _sys
class _NoPyarrow(_abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == "pyarrow":
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
_sys.meta_path.insert(0, _NoPyarrow())
"""

# What the child of polars_frames_without_pyarrow runs after the caller's `lists` (name, list):
# every frame is written where the parent reads it, and the child shows that pyarrow was absent.
WRITE_FRAMES = """
import os as _os, polars as _pl
for _name, _lst in lists:
    _pl.DataFrame(_lst).write_ipc(_os.path.join(OUT, _name + ".arrow"))
assert not any(m.split(".")[0] == "pyarrow" for m in _sys.modules), "pyarrow was imported"
try:
    lists[0][1].to_arrow()
except ModuleNotFoundError:
    print("WITHOUT_PYARROW", len(lists))
"""


def polars_frames_without_pyarrow(make_lists, out_dir, run_python):
    """The polars frames that `polars.DataFrame(lst)` makes, in a fresh interpreter where pyarrow
    cannot be imported, of each list that `make_lists` (code that sets `lists`, a list of (name,
    list) pairs) makes there: a dict of name to frame, read back here. The frames' files are
    removed once read."""
    import os

    import polars as pl

    code = HIDE_PYARROW + f"OUT = {str(out_dir)!r}\n" + make_lists + WRITE_FRAMES
    r = run_python(code, timeout=120)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.split()
    assert lines[:1] == ["WITHOUT_PYARROW"], r.stdout + r.stderr
    frames = {}
    for name in sorted(os.listdir(out_dir)):
        path = os.path.join(out_dir, name)
        with open(path, "rb") as f:
            frames[name[:-len(".arrow")]] = pl.read_ipc(f.read())
        os.remove(path)
    assert len(frames) == int(lines[1])
    return frames


def assert_every_consumer_reads(lst):
    """pyarrow's table and reader, polars and DuckDB read the list's rows and schema."""
    import duckdb
    import polars as pl
    import pyarrow as pa
    from polars.testing import assert_frame_equal

    want = lst.to_arrow()
    assert pa.schema(lst).equals(want.schema, check_metadata=True)
    table = pa.table(lst)
    table.validate(full=True)
    assert table.schema.equals(want.schema, check_metadata=True) and table.equals(want)
    reader = pa.RecordBatchReader.from_stream(lst)
    assert reader.schema == want.schema and reader.read_all().equals(want)
    # The schema asked for by name is the list's own: accepted, and the same table.
    assert pa.table(lst, schema=want.schema).equals(want)
    assert_frame_equal(pl.DataFrame(lst), lst.to_polars())
    if want.num_columns:  # DuckDB refuses any table without columns, pyarrow's own too
        got = duckdb.sql("select * from lst").to_arrow_table()
        assert got.column_names == want.column_names
        assert [f.type for f in got.schema] == [f.type for f in want.schema]
        assert got.to_pylist() == want.to_pylist()
    return want


class ArrowArrayStream(ctypes.Structure):
    _fields_ = [("get_schema", ctypes.c_void_p), ("get_next", ctypes.c_void_p),
                ("get_last_error", ctypes.c_void_p), ("release", ctypes.c_void_p),
                ("private_data", ctypes.c_void_p)]


# ctypes gives the interpreter's lock up for the length of a call through these.
RELEASE = ctypes.CFUNCTYPE(None, ctypes.POINTER(ArrowArrayStream))
GET = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ArrowArrayStream), ctypes.c_void_p)
# Room for an ArrowSchema (72 bytes) or an ArrowArray (80 bytes).
C_STRUCT_BYTES = 80


def take_stream(capsule):
    """Moves the C stream out of an "arrow_array_stream" capsule, as a consumer does: the stream
    is the caller's to release from then on, and the capsule releases nothing."""
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    inside = ArrowArrayStream.from_address(get(capsule, b"arrow_array_stream"))
    taken = ArrowArrayStream()
    ctypes.memmove(ctypes.byref(taken), ctypes.byref(inside), ctypes.sizeof(ArrowArrayStream))
    inside.release = None
    return taken


def release_on_a_thread_of_its_own(stream):
    """Releases the stream on a new thread the interpreter does not know (no thread state, no
    lock), as a consumer's own thread pool would, and waits for it to end."""
    libc = ctypes.CDLL(None)
    libc.pthread_create.argtypes = [ctypes.POINTER(ctypes.c_ulong), ctypes.c_void_p,
                                    ctypes.c_void_p, ctypes.c_void_p]
    libc.pthread_join.argtypes = [ctypes.c_ulong, ctypes.c_void_p]
    thread = ctypes.c_ulong()
    # The release is the thread's start routine: it takes the stream, and what it returns is
    # nobody's.
    assert libc.pthread_create(ctypes.byref(thread), None, stream.release,
                               ctypes.addressof(stream)) == 0
    assert libc.pthread_join(thread, None) == 0
    assert stream.release is None
