"""Cache benchmark: three studies of a velqor.Cache against the same pulls from the service.

A month of trades: January 2024's 21 trading days of stock_history_trade, --rows-per-day rows
each (100,000 by default: 2.1 million rows), pre-encoded in zstd chunks and served by the DRAVOQ
fake, one stream per request (bulk_fetch off: every stretch of missing days is one request),
pulled cold (nothing held), warm (every day held) and half-warm (the first half held), against
the same pull from the service and against pyarrow reading the cache's own files of the month
(pyarrow.parquet.read_table of each, joined; and ParquetFile(path).read(), the fastest way of
pyarrow's found here), in time, and in peak memory (each in a fresh process, the peak of its
resident size above what it held before the pull); the warm pull then its to_polars() against
read_table then polars.from_arrow; and, apart, the typed list's from_arrow of the month's table
(which holds the table) and the making of its rows at its first row access, what a program that
reads the warm pull's rows pays beyond the pull. The month's Parquet write and stream(handler)
through the cache, cold and warm, against the client's own writer in peak memory (each in a fresh
process likewise). --tries warm pulls and as many of pyarrow's reads are timed in each round.
The warm pull and pyarrow's reads take turns
at running first after the cold pull, which leaves the process's freed memory to be faulted in
again by whichever comes first. network_encoding is the same month from the fake making and
encoding the rows of each answer as it goes (the same messages), as the fakes of the tests and the
demo answer from their tables: --encoding-rounds pulls of a few seconds each, after the others.

A year of daily bars for --symbols symbols (20): stock_history_eod of 2023, one request a
symbol, pre-encoded, each answer sent after --delay-ms (20 ms), as a service across a network
answers (the local fake alone answers a symbol's year in a few milliseconds, less than one
durable file costs): the network pulls, then the same through a cache cold and warm.

Bookkeeping: a folder holding --small-days (100) and one holding --held-days (50,000) days (a
year of bars a symbol), and in each, taking turns, the time of a warm pull of one held day, of a
pull that keeps a day past max_bytes (so that it evicts), and of info(): their ratios from the
small folder to the large one (flat: about 1).

Every figure is the median of --rounds runs, each pull a fresh call of the same client with no
other result alive. --cpus pins the benchmark to those processors (as `taskset -c` would).

The lines before the last give each figure that has a target (bench/plot.py's, which the site
draws) beside its target and whether the run met it. The last line is one JSON object with the
seconds of each pull and the ratios: warm_over_pyarrow (the goal: at most 1.5),
warm_polars_over_pyarrow (at most 1.3), warm_memory_over_pyarrow (at most 1.5),
bars_warm_over_network (at most 0.3), bars_cold_over_network (at most 1.3), bookkeeping_ratio
(the largest of the three ratios from the small folder to the large one),
cached_{parquet,stream}_{cold,warm}_over_client_writer (at most 1.5), and the others named below.

    python bench/cache/run.py [--rounds N] [--tries N] [--rows-per-day N] [--chunk-rows N]
                              [--encoding-rounds N] [--symbols N] [--delay-ms N]
                              [--held-days N] [--cpus 8,9] [--only bars,bookkeeping,trades]
                              [--smoke]

--smoke runs the same pulls on a few hundred rows a day and a few hundred held days, in seconds.
"""

import argparse
import datetime
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bench.support.checkout import PYTHONPATH, ROOT  # noqa: E402

from testing.bench_rows import SMOKE_CHUNK_ROWS, encode_band, encode_rows  # noqa: E402
from testing.dravoq_fake import write_messages  # noqa: E402
from testing.fake_procs import FakeProcess, client_env  # noqa: E402

DATA = os.path.join(ROOT, "build", "bench-cache-data")
HOLIDAYS = {datetime.date(2024, 1, 15)}
FIRST, LAST = datetime.date(2024, 1, 2), datetime.date(2024, 1, 31)
HALF = datetime.date(2024, 1, 16)  # the first half, held for the half-warm pull, ends the day before
YEAR = (datetime.date(2023, 1, 1), datetime.date(2023, 12, 31))


def trading_days(first=FIRST, last=LAST, holidays=HOLIDAYS):
    d, out = first, []
    while d <= last:
        if d.weekday() < 5 and d not in holidays:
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


def prepare_bars(symbols):
    """A year of bars for each symbol, each answer one file of its encoded messages."""
    days = [text(d) for d in trading_days(*YEAR, holidays=set())]
    files = {}
    os.makedirs(DATA, exist_ok=True)
    for i, symbol in enumerate(symbols):
        path = os.path.join(DATA, f"eod-{symbol}.bin")
        if not os.path.exists(path):
            write_messages(path + ".tmp", encode_rows("eod", days, 1000, i * len(days)))
            os.replace(path + ".tmp", path)
        files[symbol] = path
    return files


def script(dravoq, files):
    """Each request answered from the chunks of the days it asks for."""
    dravoq.json_command({"cmd": "reset"})
    asks = {"month": (FIRST, LAST), "first": (FIRST, HALF - datetime.timedelta(days=1)),
            "second": (HALF, LAST)}
    for k, (lo, hi) in asks.items():
        command(dravoq, {"cmd": "script", "method": "GetStockHistoryTrade",
                         "match": [text(lo), text(hi)], "calls": [[{"file": files[k]}]]})


def script_bars(dravoq, files, delay_ms):
    """Each symbol's year answered after the delay."""
    dravoq.json_command({"cmd": "reset"})
    for symbol, path in files.items():
        command(dravoq, {"cmd": "script", "method": "GetStockHistoryEod",
                         "match": [symbol, text(YEAR[0]), text(YEAR[1])],
                         "calls": [[{"delay_ms": delay_ms}, {"file": path}]]})


def script_encoding(dravoq, rows_per_day, chunk_rows):
    """Each request answered by the fake making and encoding the rows of its days as it goes, as
    the fakes of the tests and the demo answer from their tables: the same messages as the
    files'."""
    dravoq.json_command({"cmd": "reset"})
    step = {"bench_rows": "trade", "days": [text(d) for d in trading_days()],
            "rows_per_day": rows_per_day, "chunk_rows": chunk_rows}
    command(dravoq, {"cmd": "script", "method": "GetStockHistoryTrade", "calls": [[step]]})


def command(dravoq, cmd):
    r = dravoq.json_command(cmd)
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


def month_files(folder):
    return sorted(os.path.join(dp, n) for dp, _, names in os.walk(folder)
                  for n in names if n.endswith(".parquet") and "_velqor" not in dp)


def folder_mb(folder):
    return sum(os.path.getsize(p) for p in month_files(folder)) / 1e6


# --- a month of trades ---------------------------------------------------------------------------

def trades(args, md, dravoq, files, scratch, velqor, runs):
    import polars as pl
    import pyarrow as pa
    import pyarrow.parquet as pq

    days = trading_days()
    rows = len(days) * args.rows_per_day
    month = {"start_date": text(FIRST), "end_date": text(LAST)}
    first_half = {"start_date": text(FIRST), "end_date": text(HALF - datetime.timedelta(days=1))}
    out = {"rows": rows, "days": len(days)}
    for r in range(args.rounds):
        # Each pull with no other result alive, as a program that drops the last result before
        # the next pull has it: each can take the pages of the last. The disk is written back
        # first, so that a round's syncs wait for its own files, not for the last round's.
        os.sync()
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
            for _ in range(args.tries):
                before = requests(dravoq)
                t, got = timed(lambda: view.stock_history_trade("AAPL", **month))
                runs["warm"].append(t)
                if requests(dravoq) != before:
                    raise RuntimeError("the warm pull sent a request")
                same("warm", got, expected)
                del got
                # And its frame: the pull, then its to_polars().
                t, frame = timed(lambda: view.stock_history_trade("AAPL", **month).to_polars())
                runs["warm_polars"].append(t)
                if check and not frame.equals(pl.from_arrow(expected)):
                    raise RuntimeError("the warm pull's frame differs from the service's")
                del frame

        def pyarrow_reads():
            paths = month_files(folder)
            for _ in range(args.tries):
                t, table = timed(lambda: pa.concat_tables([pq.read_table(p) for p in paths]))
                runs["pyarrow_read"].append(t)
                if table.num_rows != rows:
                    raise RuntimeError("pyarrow read another number of rows")
                del table
                t, frame = timed(lambda: pl.from_arrow(
                    pa.concat_tables([pq.read_table(p) for p in paths])))
                runs["pyarrow_read_polars"].append(t)
                del frame
            # The fastest way of pyarrow's found here: each file's ParquetFile read.
            t, table = timed(lambda: pa.concat_tables([pq.ParquetFile(p).read() for p in paths]))
            runs["pyarrow_file_read"].append(t)
            # The typed list of the data, which holds it; then its rows, made at the first row
            # asked for: what a program that reads the warm pull's rows pays beyond the pull.
            t, lst = timed(lambda: velqor.TradeTickList.from_arrow(table))
            runs["rows_from_arrow"].append(t)
            t, _ = timed(lambda: lst[0])
            runs["rows_made"].append(t)
            del table, lst

        # Whichever runs first after the cold pull's writes takes the page faults of memory the
        # process gave back meanwhile, and the next finds it warm: every other round runs
        # pyarrow's reads first, so that each side has both places.
        for step in ((warm, pyarrow_reads) if r % 2 == 0 else (pyarrow_reads, warm)):
            step()
        out["folder_mb"] = round(folder_mb(folder), 1)
        out["files"] = len(month_files(folder))
        if r == 0:
            out.update(memory(args, folder, month))
            out.update(flow_memory(args, dravoq, files, prepare_bars(["S00"]), scratch, folder,
                                   month, rows))
        half = md.cached(velqor.Cache(os.path.join(scratch, f"half{r}")))
        half.stock_history_trade("AAPL", **first_half)
        t, got = timed(lambda: half.stock_history_trade("AAPL", **month))
        runs["half_warm"].append(t)
        same("half-warm", got, expected)
        del got, expected
        shutil.rmtree(folder)
        shutil.rmtree(os.path.join(scratch, f"half{r}"))
        print(f"round {r}: " + "  ".join(f"{k} {v[-1]:.3f}s" for k, v in runs.items() if v),
              flush=True)
    # The same month from the fake making its answers as it goes: what a pull from the local
    # fakes costs as the tests and the demo meet them.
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
    return out


# What the children that measure a peak start with: the modules, and a field of the process's
# status in KiB.
MEASURED = r"""
import json, os, sys, time
import pyarrow as pa, pyarrow.compute, pyarrow.dataset, pyarrow.parquet as pq
import velqor
from velqor import _cache

def rss_kib(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
"""

# A fresh process's peak of its resident size over what it held before the pull: the warm pull
# through the cache, or pyarrow's read_table of the same files, each after what its first call
# loads (the modules, a file's footer) and no data, whose freed memory would serve the pull.
PEAK = MEASURED + r"""
HOW, FOLDER, FIRST, LAST = sys.argv[1:5]
files = sorted(os.path.join(dp, n) for dp, _, ns in os.walk(FOLDER) for n in ns
               if n.endswith(".parquet") and "_velqor" not in dp)
if HOW == "warm":
    cfg = velqor.Config.production()
    cfg.bulk_fetch = "off"
    c = velqor.Client(email="user@example.com", password="pw", config=cfg)
    view = c.market_data.cached(velqor.Cache(FOLDER))
    _cache.endpoints._facts_of("stock_history_trade")
    velqor.Cache(FOLDER).info()
    pull = lambda: view.stock_history_trade("AAPL", start_date=FIRST, end_date=LAST)
else:
    pq.read_metadata(files[0])
    pull = lambda: pa.concat_tables([pq.read_table(p) for p in files])
base = rss_kib("VmRSS")
with open("/proc/self/clear_refs", "w") as f:  # the peak counts from here
    f.write("5")
t = time.perf_counter()
got = pull()
seconds = time.perf_counter() - t
print(json.dumps({"rows": len(got) if HOW == "warm" else got.num_rows, "seconds": seconds,
                  "peak_mb": (rss_kib("VmHWM") - base) / 1024}))
"""


# A fresh process's peak above what it held before a Parquet write or a stream of the month: the
# client's own writer (or stream), or the same through a cache, cold (its folder empty) or warm
# (it holds the month). Before the peak counts, the client has logged in and made one small pull
# (a symbol's year of bars), so that both sides start from the same modules and connections.
FLOW = MEASURED + r"""
HOW, FOLDER, OUT, FIRST, LAST = sys.argv[1:6]
cfg = velqor.Config.production()
cfg.bulk_fetch = "off"
c = velqor.Client(email="user@example.com", password="pw", config=cfg)
c.market_data.stock_history_eod("S00", "20230101", "20231231")
market = c.market_data
if HOW.startswith("cached_"):
    market = c.market_data.cached(velqor.Cache(FOLDER))
    _cache.endpoints._facts_of("stock_history_trade")
    velqor.Cache(FOLDER).info()
builder = market.stock_history_trade_builder("AAPL").start_date(FIRST).end_date(LAST)
rows = [0]
def handler(chunk):
    rows[0] += len(chunk)
base = rss_kib("VmRSS")
with open("/proc/self/clear_refs", "w") as f:  # the peak counts from here
    f.write("5")
t = time.perf_counter()
if HOW.endswith("parquet"):
    builder.to_parquet(OUT)
    rows[0] = pq.read_metadata(OUT).num_rows
else:
    builder.stream(handler)
seconds = time.perf_counter() - t
peak = (rss_kib("VmHWM") - base) / 1024
print(json.dumps({"rows": rows[0], "seconds": seconds, "peak_mb": peak}))
"""


def flow_memory(args, dravoq, files, bar_files, scratch, warm_folder, month, rows):
    """The peaks of the month's Parquet write and stream: the client's own, and through a cache
    cold and warm, with their ratios to the client's own Parquet writer's."""
    out = {}
    for how in ("client_parquet", "client_stream", "cached_parquet", "cached_stream"):
        for state in (("",) if how.startswith("client") else ("cold", "warm")):
            peaks = []
            for _ in range(1 if args.smoke else 3):
                script(dravoq, files)
                command(dravoq, {"cmd": "script", "method": "GetStockHistoryEod",
                                 "match": ["S00"], "calls": [[{"file": bar_files["S00"]}]]})
                folder = warm_folder if state == "warm" else os.path.join(scratch, "flow-cold")
                target = os.path.join(scratch, "flow-out.parquet")
                r = subprocess.run([sys.executable, "-c", FLOW, how, folder, target,
                                    month["start_date"], month["end_date"]],
                                   capture_output=True, text=True, timeout=600,
                                   env=dict(os.environ, PYTHONPATH=PYTHONPATH))
                if r.returncode != 0:
                    raise RuntimeError(f"the {how} {state} child failed: {r.stderr}")
                got = json.loads(r.stdout.splitlines()[-1])
                if got["rows"] != rows:
                    raise RuntimeError(f"the {how} {state} child gave {got['rows']} rows")
                peaks.append(got["peak_mb"])
                for gone in (target, os.path.join(scratch, "flow-cold")):
                    if os.path.isdir(gone):
                        shutil.rmtree(gone)
                    elif os.path.exists(gone):
                        os.unlink(gone)
            name = how if not state else f"{how}_{state}"
            out[f"{name}_peak_mb"] = round(median(peaks), 1)
    writer = out["client_parquet_peak_mb"]
    for how in ("cached_parquet", "cached_stream"):
        for state in ("cold", "warm"):
            out[f"{how}_{state}_over_client_writer"] = round(
                out[f"{how}_{state}_peak_mb"] / writer, 3)
    return out


def memory(args, folder, month):
    out = {}
    for how in ("warm", "read_table"):
        peaks = []
        for _ in range(1 if args.smoke else 3):
            r = subprocess.run([sys.executable, "-c", PEAK, how, folder, month["start_date"],
                                month["end_date"]], capture_output=True, text=True, timeout=600,
                               env=dict(os.environ, PYTHONPATH=PYTHONPATH))
            if r.returncode != 0:
                raise RuntimeError(f"the {how} child failed: {r.stderr}")
            peaks.append(json.loads(r.stdout.splitlines()[-1])["peak_mb"])
        out[f"{how}_peak_mb"] = round(median(peaks), 1)
    out["warm_memory_over_pyarrow"] = round(out["warm_peak_mb"] / out["read_table_peak_mb"], 3)
    return out


# --- a year of bars ------------------------------------------------------------------------------

def bars(args, md, dravoq, scratch, velqor, runs):
    symbols = [f"S{i:02}" for i in range(args.symbols)]
    files = prepare_bars(symbols)
    year = {"start_date": text(YEAR[0]), "end_date": text(YEAR[1])}
    rows = 0
    for r in range(args.rounds):
        os.sync()
        script_bars(dravoq, files, args.delay_ms)
        t, got = timed(lambda: [md.stock_history_eod(s, **year) for s in symbols])
        runs["bars_network"].append(t)
        expected = [g.to_arrow() for g in got] if r == 0 else None
        rows = sum(len(g) for g in got)
        folder = os.path.join(scratch, f"bars{r}")
        view = md.cached(velqor.Cache(folder))
        t, got = timed(lambda: [view.stock_history_eod(s, **year) for s in symbols])
        runs["bars_cold"].append(t)
        before = requests(dravoq)
        t, warm = timed(lambda: [view.stock_history_eod(s, **year) for s in symbols])
        runs["bars_warm"].append(t)
        if requests(dravoq) != before:
            raise RuntimeError("the warm pulls sent a request")
        if expected is not None:
            for name, pulled in (("cold", got), ("warm", warm)):
                if [g.to_arrow() for g in pulled] != expected:
                    raise RuntimeError(f"the {name} bars differ from the service's")
        files_held = len(month_files(folder))
        shutil.rmtree(folder)
        print(f"bars round {r}: network {runs['bars_network'][-1]:.3f}s  cold "
              f"{runs['bars_cold'][-1]:.3f}s  warm {runs['bars_warm'][-1]:.3f}s", flush=True)
    return {"bars_symbols": len(symbols), "bars_rows": rows, "bars_files": files_held}


# --- bookkeeping ---------------------------------------------------------------------------------

def bookkeeping(args, md, dravoq, scratch, velqor):
    """A warm pull of one held day, a keeping pull past max_bytes and info(), in a folder of few
    held days and in one of many, taken in turns (so that the machine's moods fall on both)."""
    days = [text(d) for d in trading_days(*YEAR, holidays=set())]
    dravoq.json_command({"cmd": "reset"})
    command(dravoq, {"cmd": "script", "method": "GetStockHistoryEod", "calls": [[{
        "bench_rows": "eod", "days": days, "rows_per_day": 1, "chunk_rows": 1000}]]})
    year = {"start_date": text(YEAR[0]), "end_date": text(YEAR[1])}
    tries = 5 if args.smoke else 41
    folders = {}
    for label, held in (("small", args.small_days), ("large", args.held_days)):
        folder = os.path.join(scratch, f"book-{label}")
        cache = velqor.Cache(folder)
        view = md.cached(cache)
        # The pulls timed are of the same files in both folders: one day's, of a symbol of its own;
        # and the files the keeping pulls evict, the least recently read, are one day's too.
        view.stock_history_eod("PROBE", "20230103", "20230103")
        for i in range(tries):
            view.stock_history_eod(f"E{i:05}", "20230103", "20230103")
        n = 0
        while cache.info()["days"] < held:
            if held - cache.info()["days"] >= 365:
                view.stock_history_eod(f"H{n:05}", **year)
            else:
                view.stock_history_eod(f"H{n:05}", "20230102",
                                       text(YEAR[0] + datetime.timedelta(
                                           days=held - cache.info()["days"])))
            n += 1
        # Past max_bytes by a new day's file each time: each such pull keeps one and evicts one.
        bounded = md.cached(velqor.Cache(folder, max_bytes=cache.info()["bytes"]))
        folders[label] = (cache, view, bounded, cache.info()["days"])
    os.sync()
    times = {(label, what): [] for label in folders for what in ("warm", "keep", "info")}
    for i in range(tries):
        for label, (cache, view, bounded, _) in folders.items():
            times[label, "warm"].append(timed(lambda: view.stock_history_eod(
                "PROBE", "20230103", "20230103"))[0])
            times[label, "keep"].append(timed(lambda: bounded.stock_history_eod(
                f"K{i:05}", "20230104", "20230104"))[0])
            times[label, "info"].append(timed(cache.info)[0])
    out = {}
    for label, (cache, _, _, held) in folders.items():
        t_warm, t_keep, t_info = (median(times[label, w]) for w in ("warm", "keep", "info"))
        out[f"{label}_held_days"] = held
        out[f"{label}_warm_day_s"] = round(t_warm, 5)
        out[f"{label}_keep_day_s"] = round(t_keep, 5)
        out[f"{label}_info_s"] = round(t_info, 6)
        shutil.rmtree(cache.path)
        print(f"bookkeeping at {held} days: warm day {t_warm * 1e3:.2f} ms, keeping day "
              f"{t_keep * 1e3:.2f} ms, info {t_info * 1e6:.0f} us", flush=True)
    ratios = {k: out[f"large_{k}"] / out[f"small_{k}"] for k in ("warm_day_s", "keep_day_s",
                                                                 "info_s")}
    out["bookkeeping_ratio"] = round(max(ratios.values()), 3)
    out.update({f"bookkeeping_{k[:-2]}_ratio": round(v, 3) for k, v in ratios.items()})
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--tries", type=int, default=3,
                    help="warm pulls, and pyarrow's reads, in each round of the month of trades")
    ap.add_argument("--rows-per-day", type=int, default=100_000)
    ap.add_argument("--chunk-rows", type=int, default=10_000)
    ap.add_argument("--encoding-rounds", type=int, default=3,
                    help="pulls from the fake encoding as it answers (seconds each)")
    ap.add_argument("--symbols", type=int, default=20)
    ap.add_argument("--delay-ms", type=int, default=20)
    ap.add_argument("--small-days", type=int, default=100)
    ap.add_argument("--held-days", type=int, default=50_000)
    ap.add_argument("--cpus", help="the processors to run on, as 8,9")
    ap.add_argument("--only", default="bars,bookkeeping,trades",
                    help="the studies to run, of bars, bookkeeping and trades")
    ap.add_argument("--smoke", action="store_true", help="tiny pulls, to check the benchmark runs")
    args = ap.parse_args()
    if args.smoke:
        args.rounds, args.tries, args.rows_per_day, args.chunk_rows = 1, 1, 200, SMOKE_CHUNK_ROWS
        args.encoding_rounds, args.symbols, args.held_days = 1, 3, 800
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})

    import pyarrow.dataset  # noqa: F401  read_table's first call would import it in its time

    import velqor

    files = prepare(args.rows_per_day, args.chunk_rows)
    runs = {k: [] for k in ("network_encoding", "network", "cold", "warm", "warm_polars",
                            "half_warm", "pyarrow_read", "pyarrow_read_polars",
                            "pyarrow_file_read", "rows_from_arrow", "rows_made", "bars_network",
                            "bars_cold", "bars_warm")}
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
                # The small pulls first: after the month of trades the process holds the pages
                # of its freed rows, and the small pulls' time there is that process's state.
                studies = set(args.only.split(","))
                out = {}
                if "bars" in studies:
                    out.update(bars(args, md, dravoq, scratch, velqor, runs))
                if "bookkeeping" in studies:
                    out.update(bookkeeping(args, md, dravoq, scratch, velqor))
                if "trades" in studies:
                    out.update(trades(args, md, dravoq, files, scratch, velqor, runs))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    s = {k: median(v) if v else float("nan") for k, v in runs.items()}
    out.update({
        "network_s": round(s["network"], 4),
        "network_encoding_s": round(s["network_encoding"], 3), "cold_s": round(s["cold"], 4),
        "warm_s": round(s["warm"], 4), "half_warm_s": round(s["half_warm"], 4),
        "pyarrow_read_s": round(s["pyarrow_read"], 4),
        "pyarrow_file_read_s": round(s["pyarrow_file_read"], 4),
        "rows_from_arrow_s": round(s["rows_from_arrow"], 4),
        "rows_made_s": round(s["rows_made"], 4),
        "warm_polars_s": round(s["warm_polars"], 4),
        "pyarrow_read_polars_s": round(s["pyarrow_read_polars"], 4),
        "warm_over_pyarrow": round(s["warm"] / s["pyarrow_read"], 3),
        "warm_polars_over_pyarrow": round(s["warm_polars"] / s["pyarrow_read_polars"], 3),
        "warm_over_pyarrow_file_read": round(s["warm"] / s["pyarrow_file_read"], 3),
        "network_over_warm": round(s["network"] / s["warm"], 2),
        "network_encoding_over_warm": round(s["network_encoding"] / s["warm"], 1),
        "cold_over_network": round(s["cold"] / s["network"], 3),
        "half_warm_over_network": round(s["half_warm"] / s["network"], 3),
        "bars_network_s": round(s["bars_network"], 4), "bars_cold_s": round(s["bars_cold"], 4),
        "bars_warm_s": round(s["bars_warm"], 4),
        "bars_warm_over_network": round(s["bars_warm"] / s["bars_network"], 3),
        "bars_cold_over_network": round(s["bars_cold"] / s["bars_network"], 3),
    })
    for line in beside_limits(out):
        print(line)
    print(json.dumps(dict(sorted(out.items()))))


def beside_limits(result):
    """Each figure of this benchmark that has a target (bench/plot.py, which the site draws),
    with the figure's value, its target and whether the run met it."""
    import importlib.util

    spec = importlib.util.spec_from_file_location(
        "velqor_bench_plot", os.path.join(os.path.dirname(os.path.dirname(__file__)), "plot.py"))
    plot = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = plot  # its dataclasses look their module up there
    spec.loader.exec_module(plot)
    for figure in plot.FIGURES["cache"]:
        for bar in figure.bars:
            if bar.target is None:
                continue
            direction, level = bar.target
            value = result[bar.path]
            met = value <= level if direction == plot.AT_MOST else value >= level
            yield (f"# {bar.path} {value:g} ({direction} {level:g}: "
                   f"{'met' if met else 'not met'}): {figure.title}, {bar.label}")


if __name__ == "__main__":
    main()
