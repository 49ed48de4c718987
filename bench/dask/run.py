"""Dask benchmark: the same backfill of symbol-days of trades into a hive-partitioned Parquet
dataset, run like for like: `velqor.dask.write_history` in one process on dask's threaded
scheduler with N threads, against the same call on a LocalCluster of 2 and of 4 worker processes
(two threads each) on the same machine, side by side in one run. The pulls are the same in every
run: one request per symbol-day (each partition's pull in bands one at a time), the same writer,
the same limit of requests in flight.

The DRAVOQ fake serves each symbol-day's rows (the same table for every symbol, the rows of the
requested day) after a fixed delay per call, as a remote service's latency, and refuses any call
past its limit of calls in flight, which is set to the account's limit (`--pool`) as the service
holds it (a refusal would show in `refused`). Each run is a process of its own; memory is the
peak resident size of each process (the driver's, and the largest worker's). The last line is
one JSON object with wall_s and peak_rss_mb per run, cluster2_over_threads and
cluster4_over_threads (the threaded run's wall time over the cluster's: above 1 the cluster is
faster), cluster_cost_ms_per_partition (what the 4-worker cluster adds per partition), peak
in flight and refused.

    python bench/dask/run.py [--symbols 4] [--days 12] [--rows 20000] [--delay-ms 100]
                             [--pool 4] [--threads 4] [--smoke]

--smoke: two symbols, two days, a few rows, in seconds.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bench.support.checkout import PYTHONPATH, ROOT  # noqa: E402

from testing.fake_procs import FakeProcess, client_env  # noqa: E402

SYMBOLS = ["AAPL", "MSFT", "IBM", "SPY", "QQQ", "NVDA", "AMD", "INTC"]
START = (2024, 1, 2)  # a Tuesday: the backfill's weekdays follow

# One run, in a process of its own: argv mode ("threads" or a worker count), root, symbols, first
# day, last day, pool, threads. Prints the JSON of its wall time and peak resident sizes.
PROGRAM = r"""
import json, os, resource, sys, time
import dask, velqor, velqor.dask

def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

if __name__ == "__main__":  # the cluster's worker processes import this file again
    mode, root, symbols, first, last, pool, threads = sys.argv[1:8]
    config = velqor.Config.production()
    config.max_concurrent_requests = int(pool)
    args = (root, "stock_history_trade", symbols.split(","), first, last)
    workers = []
    if mode == "threads":
        with dask.config.set(scheduler="threads", num_workers=int(threads)):
            t0 = time.perf_counter()
            done = velqor.dask.write_history(*args, config=config)
    else:
        import distributed
        with dask.config.set({"temporary-directory": os.path.join(root, "..", "scratch")}), \
                distributed.LocalCluster(n_workers=int(mode), threads_per_worker=2,
                                         processes=True, dashboard_address=":0",
                                         silence_logs=40) as cluster, \
                distributed.Client(cluster) as c:
            t0 = time.perf_counter()
            done = velqor.dask.write_history(*args, config=config)
            workers = list(c.run(peak_mb).values())
    print(json.dumps({"seconds": time.perf_counter() - t0, "rows": done["rows"],
                      "partitions": done["requested"], "driver_mb": peak_mb(),
                      "worker_mb": max(workers) if workers else 0.0}))
"""


def trades(days, rows_per_day):
    price = lambda v: {"price": [int(round(v * 100)), 8]}  # noqa: E731
    return {"headers": ["ms_of_day", "sequence", "condition", "size", "exchange", "price",
                        "date"],
            "rows": [[34_200_000 + i * 20, i, 0, 100 + i % 400, 57,
                      price(185 + (i % 997) / 100), d] for d in days
                     for i in range(rows_per_day)]}


def weekdays(n):
    import datetime
    out, day = [], datetime.date(*START)
    while len(out) < n:
        if day.weekday() < 5:
            out.append(day)
        day += datetime.timedelta(days=1)
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--symbols", type=int, default=4)
    ap.add_argument("--days", type=int, default=12)
    ap.add_argument("--rows", type=int, default=20_000, help="rows per symbol-day")
    ap.add_argument("--delay-ms", type=int, default=100, help="the fake's latency per call")
    ap.add_argument("--pool", type=int, default=4, help="the account's requests in flight")
    ap.add_argument("--threads", type=int, default=4, help="the one process's dask threads")
    ap.add_argument("--smoke", action="store_true", help="tiny sizes, to check the bench runs")
    args = ap.parse_args()
    if args.smoke:
        args.symbols, args.days, args.rows, args.delay_ms = 2, 2, 50, 0
    days = weekdays(args.days)
    symbols = SYMBOLS[:args.symbols]
    results = {}
    with FakeProcess("kaevel_fake") as kaevel, FakeProcess("dravoq_fake") as dravoq, \
            tempfile.TemporaryDirectory(prefix="velqor-bench-dask-") as work:
        kaevel.command('reply 200 {"sessionId": "0f4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d30"}')
        env = client_env(kaevel.port, dravoq.port)
        env.update(PYTHONPATH=PYTHONPATH, QUORVIN_API_KEY="bench-key", TMPDIR=work)
        table = trades([int(d.strftime("%Y%m%d")) for d in days], args.rows)
        program = os.path.join(work, "backfill.py")
        with open(program, "w") as f:
            f.write(PROGRAM)
        runs = ((f"threads{args.threads}", "threads"), ("cluster2", "2"), ("cluster4", "4"))
        for name, mode in runs:
            dravoq.json_command({"cmd": "reset"})
            dravoq.json_command({"cmd": "limit_in_flight", "limit": args.pool,
                                 "retry_after_ms": 50})
            dravoq.json_command({"cmd": "script", "method": "GetStockHistoryTrade", "calls": [[
                {"delay_ms": args.delay_ms},
                {"table": table, "chunk_rows": 5_000, "zstd": True, "window": True}]]})
            root = os.path.join(work, name, "data")
            out = subprocess.run([sys.executable, program, mode, root, ",".join(symbols),
                                  days[0].isoformat(), days[-1].isoformat(), str(args.pool),
                                  str(args.threads)],
                                 env=env, capture_output=True, text=True, timeout=1800)
            if out.returncode != 0:
                raise RuntimeError(f"{name} exited {out.returncode}: {out.stderr.strip()}")
            r = json.loads(out.stdout.strip().splitlines()[-1])
            seen = dravoq.json_command({"cmd": "in_flight"})
            calls = len(dravoq.json_command({"cmd": "requests"})["requests"])
            if r["rows"] != len(symbols) * len(days) * args.rows:
                raise RuntimeError(f"{name}: {r['rows']} rows")
            r.update(peak=seen["peak"], refused=seen["refused"], calls=calls)
            results[name] = r
            print(f"{name:9s} {r['partitions']} symbol-days  {calls} calls  rows {r['rows']:>9,}"
                  f"  wall {r['seconds']:.2f}s  driver peak {r['driver_mb']:.0f} MiB  "
                  f"worker peak {r['worker_mb']:.0f} MiB  in flight at most {seen['peak']}, "
                  f"refused {seen['refused']}", flush=True)
    threads = results[runs[0][0]]
    if len({r["calls"] for r in results.values()}) != 1:
        raise RuntimeError("the runs made different calls: "
                           + ", ".join(f"{k} {v['calls']}" for k, v in results.items()))
    partitions = threads["partitions"]
    print(json.dumps({
        "symbol_days": partitions,
        "calls": threads["calls"],
        "wall_s": {k: round(v["seconds"], 3) for k, v in results.items()},
        "peak_rss_mb": {k: {"driver": round(v["driver_mb"], 1), "worker": round(v["worker_mb"], 1)}
                        for k, v in results.items()},
        "cluster2_over_threads": round(threads["seconds"] / results["cluster2"]["seconds"], 3),
        "cluster4_over_threads": round(threads["seconds"] / results["cluster4"]["seconds"], 3),
        "cluster_cost_ms_per_partition": round(
            1000 * (results["cluster4"]["seconds"] - threads["seconds"]) / partitions, 1),
        "peak_in_flight": max(v["peak"] for v in results.values()),
        "refused": sum(v["refused"] for v in results.values()),
    }))


if __name__ == "__main__":
    main()
