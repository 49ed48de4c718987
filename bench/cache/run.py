"""Cache benchmark: a month of stock_history_trade pulled through a velqor.Cache cold (nothing
held), warm (every day held) and half-warm (the first half held), against the same pull from the
service and against pyarrow reading the cache's own files of the month.

The month is January 2024's 21 trading days, --rows-per-day rows each (100,000 by default: 2.1
million rows), pre-encoded in zstd chunks and served by the DRAVOQ fake, one stream per request
(bulk_fetch off: every stretch of missing days is one request, which the fake answers from the
chunks of those days). Every figure is the median of --rounds runs in this one process, each pull
a fresh call of the same client with no other result alive (each may take the pages the last
one gave back). pyarrow's read is what the warm pull reads: every day's part-0.parquet of the
folder read with pyarrow.parquet.read_table, and the tables joined; and the same files each read
by pyarrow.parquet.ParquetFile(path).read(), the fastest way of pyarrow's found here. The warm
pull and pyarrow's reads take turns at running first after the cold pull, which leaves the
process's freed memory to be faulted in again by whichever comes first.

network_encoding is the same month from the fake making and encoding the rows of each answer as
it goes (the same messages), as the fakes of the tests and the demo answer from their tables:
--encoding-rounds pulls of a few seconds each, after the other rounds.

The last line is one JSON object with the seconds (network_s, network_encoding_s, cold_s,
warm_s, half_warm_s, pyarrow_read_s, pyarrow_file_read_s), warm_over_pyarrow (the goal: at most
1.5), warm_over_pyarrow_file_read, network_over_warm and network_encoding_over_warm (the goal: at
least 10), cold_over_network, half_warm_over_network, the rows, days and the folder's size.

    python bench/cache/run.py [--rounds N] [--rows-per-day N] [--chunk-rows N]
                              [--encoding-rounds N] [--smoke]

--smoke runs the same pulls on a few hundred rows a day, in seconds.
"""

import argparse
import datetime
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bench.support.checkout import ROOT  # noqa: E402

from testing.bench_rows import SMOKE_CHUNK_ROWS, encode_band  # noqa: E402
from testing.dravoq_fake import write_messages  # noqa: E402
from testing.fake_procs import FakeProcess, client_env  # noqa: E402

DATA = os.path.join(ROOT, "build", "bench-cache-data")
HOLIDAYS = {datetime.date(2024, 1, 15)}
FIRST, LAST = datetime.date(2024, 1, 2), datetime.date(2024, 1, 31)
HALF = datetime.date(2024, 1, 16)  # the first half, held for the half-warm pull, ends the day before


def trading_days():
    d, out = FIRST, []
    while d <= LAST:
        if d.weekday() < 5 and d not in HOLIDAYS:
            out.append(d)
        d += datetime.timedelta(days=1)
    return out


def text(d):
    return d.strftime("%Y%m%d")


def prepare(rows_per_day, chunk_rows):
    """The encoded chunks of the whole month, of its first half and of its second half, as files
    the fake serves (kept under build/)."""
    days = trading_days()
    base = os.path.join(DATA, f"trade-{rows_per_day}-{chunk_rows}")
    parts = {"month": days, "first": [d for d in days if d < HALF],
             "second": [d for d in days if d >= HALF]}
    files = {k: f"{base}-{k}.bin" for k in parts}
    if all(os.path.exists(f) for f in files.values()):
        return files
    os.makedirs(DATA, exist_ok=True)
    t0 = time.perf_counter()
    by_day = {d: encode_band("trade", rows_per_day, text(d), chunk_rows, i * rows_per_day)
              for i, d in enumerate(days)}
    for k, ds in parts.items():
        write_messages(files[k] + ".tmp", [m for d in ds for m in by_day[d]])
        os.replace(files[k] + ".tmp", files[k])
    print(f"# encoded {len(days)} days of {rows_per_day} rows in {time.perf_counter() - t0:.1f} s",
          flush=True)
    return files


def script(dravoq, files):
    """Each request answered from the chunks of the days it asks for."""
    dravoq.json_command({"cmd": "reset"})
    asks = {"month": (FIRST, LAST), "first": (FIRST, HALF - datetime.timedelta(days=1)),
            "second": (HALF, LAST)}
    for k, (lo, hi) in asks.items():
        r = dravoq.json_command({"cmd": "script", "method": "GetStockHistoryTrade",
                                 "match": [text(lo), text(hi)], "calls": [[{"file": files[k]}]]})
        if not r.get("ok"):
            raise RuntimeError(f"the fake refused the script: {r}")


def script_encoding(dravoq, rows_per_day, chunk_rows):
    """Each request answered by the fake making and encoding the rows of its days as it goes, as
    the fakes of the tests and the demo answer from their tables: the same messages as the
    files'."""
    dravoq.json_command({"cmd": "reset"})
    step = {"bench_rows": "trade", "days": [text(d) for d in trading_days()],
            "rows_per_day": rows_per_day, "chunk_rows": chunk_rows}
    r = dravoq.json_command({"cmd": "script", "method": "GetStockHistoryTrade", "calls": [[step]]})
    if not r.get("ok"):
        raise RuntimeError(f"the fake refused the script: {r}")


def requests(dravoq):
    return len(dravoq.json_command({"cmd": "requests"})["requests"])


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def same(name, got, expected):
    """The pull's rows are the service's (checked in the first round)."""
    if expected is not None and not got.to_arrow().equals(expected):
        raise RuntimeError(f"the {name} pull's rows differ from the service's")


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--rows-per-day", type=int, default=100_000)
    ap.add_argument("--chunk-rows", type=int, default=10_000)
    ap.add_argument("--encoding-rounds", type=int, default=3,
                    help="pulls from the fake encoding as it answers (seconds each)")
    ap.add_argument("--smoke", action="store_true", help="tiny pulls, to check the benchmark runs")
    args = ap.parse_args()
    if args.smoke:
        args.rounds, args.rows_per_day, args.chunk_rows = 1, 200, SMOKE_CHUNK_ROWS
        args.encoding_rounds = 1

    import pyarrow as pa
    import pyarrow.dataset  # noqa: F401  read_table's first call would import it in its time
    import pyarrow.parquet as pq

    import velqor

    files = prepare(args.rows_per_day, args.chunk_rows)
    days = trading_days()
    rows = len(days) * args.rows_per_day
    month = {"start_date": text(FIRST), "end_date": text(LAST)}
    first_half = {"start_date": text(FIRST), "end_date": text(HALF - datetime.timedelta(days=1))}
    runs = {k: [] for k in ("network_encoding", "network", "cold", "warm", "half_warm", "pyarrow_read",
                            "pyarrow_file_read")}
    scratch = tempfile.mkdtemp(prefix="velqor-bench-cache-")
    try:
        with FakeProcess("kaevel_fake") as kaevel, FakeProcess("dravoq_fake") as dravoq:
            for k, v in client_env(kaevel.port, dravoq.port).items():
                if k.startswith("QUORVIN_"):
                    os.environ[k] = v
            cfg = velqor.Config.production()
            cfg.bulk_fetch = "off"
            with velqor.Client(email="user@example.com", password="pw", config=cfg) as c:
                md = c.market_data
                for r in range(args.rounds):
                    # Each pull with no other result alive, as a program that drops the last
                    # result before the next pull has it: each can take the pages of the last.
                    check = r == 0
                    script(dravoq, files)
                    t, got = timed(lambda: md.stock_history_trade("AAPL", **month))
                    runs["network"].append(t)
                    if len(got) != rows:
                        raise RuntimeError(f"the service gave {len(got)} rows, not {rows}")
                    expected = got.to_arrow() if check else None
                    del got
                    folder = os.path.join(scratch, f"cold{r}")
                    view = md.cached(velqor.Cache(folder))
                    t, got = timed(lambda: view.stock_history_trade("AAPL", **month))
                    runs["cold"].append(t)
                    same("cold", got, expected)
                    del got
                    def warm():
                        before = requests(dravoq)
                        t, got = timed(lambda: view.stock_history_trade("AAPL", **month))
                        runs["warm"].append(t)
                        if requests(dravoq) != before:
                            raise RuntimeError("the warm pull sent a request")
                        same("warm", got, expected)

                    def pyarrow_reads():
                        paths = sorted(os.path.join(dp, "part-0.parquet")
                                       for dp, _, names in os.walk(folder)
                                       if "part-0.parquet" in names)
                        if len(paths) != len(days):
                            raise RuntimeError(f"{len(paths)} day files for {len(days)} days")
                        t, table = timed(lambda: pa.concat_tables([pq.read_table(p)
                                                                   for p in paths]))
                        runs["pyarrow_read"].append(t)
                        if table.num_rows != rows:
                            raise RuntimeError("pyarrow read another number of rows")
                        del table
                        # The fastest way of pyarrow's found here: each file's ParquetFile read.
                        t, table = timed(lambda: pa.concat_tables([pq.ParquetFile(p).read()
                                                                       for p in paths]))
                        runs["pyarrow_file_read"].append(t)

                    # Whichever runs first after the cold pull's writes takes the page faults of
                    # memory the process gave back meanwhile, and the next finds it warm: every
                    # other round runs pyarrow's reads first, so that each side has both places.
                    for step in ((warm, pyarrow_reads) if r % 2 == 0 else (pyarrow_reads, warm)):
                        step()
                    folder_mb = sum(os.path.getsize(os.path.join(dp, n))
                                    for dp, _, ns in os.walk(folder) for n in ns) / 1e6
                    half = md.cached(velqor.Cache(os.path.join(scratch, f"half{r}")))
                    half.stock_history_trade("AAPL", **first_half)
                    t, got = timed(lambda: half.stock_history_trade("AAPL", **month))
                    runs["half_warm"].append(t)
                    same("half-warm", got, expected)
                    del got, expected
                    shutil.rmtree(folder)
                    shutil.rmtree(os.path.join(scratch, f"half{r}"))
                    print(f"round {r}: " + "  ".join(f"{k} {v[-1]:.3f}s" for k, v in runs.items()
                                                 if v),
                          flush=True)
                # The same month from the fake making its answers as it goes: what a pull from
                # the local fakes costs as the tests and the demo meet them.
                for r in range(args.encoding_rounds):
                    expected = None
                    if r == 0:
                        script(dravoq, files)
                        expected = md.stock_history_trade("AAPL", **month).to_arrow()
                    script_encoding(dravoq, args.rows_per_day, args.chunk_rows)
                    t, got = timed(lambda: md.stock_history_trade("AAPL", **month))
                    runs["network_encoding"].append(t)
                    same("network_encoding", got, expected)
                    del got, expected
                    print(f"encoding round {r}: network_encoding {t:.3f}s", flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    s = {k: median(v) for k, v in runs.items()}
    print(json.dumps({
        "rows": rows, "days": len(days), "folder_mb": round(folder_mb, 1),
        "network_s": round(s["network"], 4),
        "network_encoding_s": round(s["network_encoding"], 3), "cold_s": round(s["cold"], 4),
        "warm_s": round(s["warm"], 4), "half_warm_s": round(s["half_warm"], 4),
        "pyarrow_read_s": round(s["pyarrow_read"], 4),
        "pyarrow_file_read_s": round(s["pyarrow_file_read"], 4),
        "warm_over_pyarrow": round(s["warm"] / s["pyarrow_read"], 3),
        "warm_over_pyarrow_file_read": round(s["warm"] / s["pyarrow_file_read"], 3),
        "network_over_warm": round(s["network"] / s["warm"], 2),
        "network_encoding_over_warm": round(s["network_encoding"] / s["warm"], 1),
        "cold_over_network": round(s["cold"] / s["network"], 3),
        "half_warm_over_network": round(s["half_warm"] / s["network"], 3),
    }))


if __name__ == "__main__":
    main()
