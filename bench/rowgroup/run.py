"""Row-group benchmark: the Parquet files the library writes (a list's `to_parquet`, a stream's
writer, which the builders' `to_parquet`, the cache's kept files, `recording_to_parquet`,
velqor.dask and the command share), read by pyarrow, DuckDB and polars, against the same table
written by `pyarrow.parquet.write_table` with its defaults (row groups of 1,048,576 rows); and
the same table in row groups of each candidate size, with the memory a stream's writer takes
to gather and write one row group of that size.

The table is a stock's trades over four days (4,000,000 rows of `TradeTickList`'s columns but an option's contract,
prices a random walk of cents, sizes and conditions drawn at random), made once. Each read is
the median of --reads runs, the file in the page cache:

- pyarrow: `pq.read_table(path)`, the whole table;
- DuckDB: `SELECT count(*), avg(price) FROM read_parquet(path) WHERE size > 500`;
- polars: `pl.scan_parquet(path).filter(size > 500).select(price.mean()).collect()`.

A stream's memory is measured in a process of its own: 10,000-row batches made one at a time
are gathered into row groups of the size and written as the library's writer does
(`write_table` of the gathered batches); the figure is the peak resident size above the size
once the first batch was made (the kernel's peak reset then). The library's own stream writer
(`velqor._hooks.parquet_sink`) is measured the same way.

The last line is one JSON object: `ours_rows` (the library's row-group size), for each of
`ours_list`, `ours_stream`, `pyarrow` and each candidate `rg<N>`: `mb` (file size),
`row_groups`, `pyarrow_ms`, `duckdb_ms`, `polars_ms`, and for the candidates and `ours_stream`
`stream_peak_mb` (the goal for `ours_stream`: at most 40); `read_ratio` (each reader's time of
the list's file over pyarrow's file), `ours_over_pyarrow_read` (the largest of the three; the
goal: at most 1.5) and `ours_over_pyarrow_mb` (the size ratio; at most 1.25).

    python bench/rowgroup/run.py [--rows N] [--reads N] [--smoke]

--smoke runs the same path on 40,000 rows with one read each, in seconds.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bench.support.checkout import PYTHONPATH  # noqa: E402

CANDIDATES = (16_384, 65_536, 122_880, 131_072, 262_144, 1_048_576)
BATCH_ROWS = 10_000

# The table's columns, a batch at a time (argv-free, so that the memory child makes the same).
TABLE = r"""
import numpy as np
import pyarrow as pa
import velqor

BATCH_ROWS = 10_000
# A stock's trades: the trade columns without an option's contract.
_ALL = velqor.TradeTickList().to_arrow().schema
SCHEMA = pa.schema([f for f in _ALL if f.name not in ("expiration", "strike", "right")])
DAYS = np.array(["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"], dtype="datetime64[D]")


def column(field, start, n, total, rng):
    i = np.arange(start, start + n, dtype=np.int64)
    t = field.type
    name = field.name
    if name == "ms_of_day":
        values = 34_200_000 + (i % (total // 4)) * (23_400_000 // max(1, total // 4))
    elif name == "sequence":
        values = i
    elif name == "price":
        return pa.array(185.0 + np.round(np.cumsum(rng.integers(-1, 2, n)) * 0.01
                                         + rng.integers(-50, 50) * 0.01, 2), t)
    elif name == "size":
        values = np.minimum(rng.geometric(0.02, n), 10_000)
    elif name in ("exchange", "condition") or name.startswith("ext_condition"):
        values = rng.choice([0, 1, 4, 12, 37, 57], n, p=[0.4, 0.2, 0.15, 0.1, 0.1, 0.05])
    elif name == "date":
        values = DAYS[np.minimum(i * 4 // total, 3)]
        return pa.array(values).cast(t) if not pa.types.is_integer(t) else pa.array(
            [int(str(d).replace("-", "")) for d in values], t)
    elif pa.types.is_string(t) or pa.types.is_large_string(t) or pa.types.is_dictionary(t):
        return pa.array(["SPY"] * n).cast(t)
    elif pa.types.is_boolean(t):
        return pa.array(rng.integers(0, 2, n).astype(bool), t)
    else:
        values = rng.integers(0, 2, n)
    if pa.types.is_floating(t) or pa.types.is_integer(t):
        return pa.array(values).cast(t)
    return pa.array(values).cast(pa.int64()).cast(t)


def batches(total):
    rng = np.random.default_rng(7)
    for start in range(0, total, BATCH_ROWS):
        n = min(BATCH_ROWS, total - start)
        yield pa.record_batch([column(f, start, n, total, rng) for f in SCHEMA], schema=SCHEMA)
"""

# A stream's writer in a process of its own: argv the rows, the row-group size or "ours", and
# the path; prints the peak resident MiB above the size once the first batch was made.
MEMORY = TABLE + r"""
import json
import sys
import pyarrow.parquet as pq

total, size, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]


def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) / 1024


each = batches(total)
first = next(each)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
base = status("VmRSS:")
if size == "ours":
    sink = velqor._hooks.parquet_sink(path, None, True)
    sink.write(first)
    for b in each:
        sink.write(b)
    sink.stage()
    sink.publish()
else:
    rows = int(size)
    writer = pq.ParquetWriter(path, SCHEMA)
    pending, waiting = [first], first.num_rows
    for b in each:
        pending.append(b)
        waiting += b.num_rows
        if waiting >= rows:
            writer.write_table(pa.Table.from_batches(pending, SCHEMA), rows)
            pending, waiting = [], 0
    if pending:
        writer.write_table(pa.Table.from_batches(pending, SCHEMA), rows)
    writer.close()
print(json.dumps({"peak_mb": round(status("VmHWM:") - base, 1)}))
"""


def median_ms(fn, reads):
    times = []
    for _ in range(reads):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1000)
    return round(statistics.median(times), 2)


def reads_of(path, reads):
    import duckdb
    import polars as pl
    import pyarrow.parquet as pq

    con = duckdb.connect()
    query = f"SELECT count(*), avg(price) FROM read_parquet('{path}') WHERE size > 500"
    for warm in (lambda: pq.read_table(path), lambda: con.execute(query).fetchall()):
        warm()  # the file in the page cache, each reader loaded
    meta = pq.ParquetFile(path).metadata
    out = {
        "mb": round(os.path.getsize(path) / 1e6, 2),
        "row_groups": meta.num_row_groups,
        "pyarrow_ms": median_ms(lambda: pq.read_table(path), reads),
        "duckdb_ms": median_ms(lambda: con.execute(query).fetchall(), reads),
        "polars_ms": median_ms(lambda: pl.scan_parquet(path).filter(pl.col("size") > 500)
                               .select(pl.col("price").mean()).collect(), reads),
    }
    con.close()
    return out


def stream_peak(rows, size, folder):
    path = os.path.join(folder, f"memory-{size}.parquet")
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    done = subprocess.run([sys.executable, "-c", MEMORY, str(rows), str(size), path], env=env,
                          capture_output=True, text=True, timeout=1800)
    if done.returncode != 0:
        raise RuntimeError(f"the writer of {size} exited {done.returncode}: {done.stderr}")
    os.remove(path)
    return json.loads(done.stdout.strip().splitlines()[-1])["peak_mb"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=4_000_000)
    ap.add_argument("--reads", type=int, default=7)
    ap.add_argument("--smoke", action="store_true", help="a small table, to check the benchmark runs")
    args = ap.parse_args()
    if args.smoke:
        args.rows, args.reads = 40_000, 1

    namespace = {}
    exec(TABLE, namespace)  # noqa: S102 - the same code the memory children run
    import pyarrow as pa
    import pyarrow.parquet as pq
    import velqor

    table = pa.Table.from_batches(list(namespace["batches"](args.rows)), namespace["SCHEMA"])
    lst = velqor.TradeTickList.from_arrow(table)
    result = {"rows": args.rows, "ours_rows": velqor._hooks.PARQUET_ROW_GROUP_ROWS}
    with tempfile.TemporaryDirectory() as folder:
        def measured(name, write):
            path = os.path.join(folder, f"{name}.parquet")
            write(path)
            result[name] = reads_of(path, args.reads)
            os.remove(path)
            print(f"{name:12s} {json.dumps(result[name])}", flush=True)

        measured("pyarrow", lambda p: pq.write_table(table, p))
        measured("ours_list", lambda p: lst.to_parquet(p))

        def streamed(p):
            sink = velqor._hooks.parquet_sink(p, None, True)
            for b in table.to_batches(max_chunksize=BATCH_ROWS):
                sink.write(b)
            sink.stage()
            sink.publish()

        measured("ours_stream", streamed)
        result["ours_stream"]["stream_peak_mb"] = stream_peak(args.rows, "ours", folder)
        for size in CANDIDATES:
            name = f"rg{size}"
            measured(name, lambda p, size=size: pq.write_table(table, p, row_group_size=size))
            result[name]["stream_peak_mb"] = stream_peak(args.rows, size, folder)
            print(f"{'':12s} stream peak {result[name]['stream_peak_mb']} MiB", flush=True)
    ref, ours = result["pyarrow"], result["ours_list"]
    result["read_ratio"] = {k.split("_")[0]: round(ours[k] / ref[k], 3)
                            for k in ("pyarrow_ms", "duckdb_ms", "polars_ms")}
    result["ours_over_pyarrow_read"] = max(result["read_ratio"].values())
    result["ours_over_pyarrow_mb"] = round(ours["mb"] / ref["mb"], 3)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
