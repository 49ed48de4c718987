"""Conversion benchmark: typed lists to Python objects, pyarrow, pandas and polars, against the
same conversions made by those libraries from the rows as Python dicts.

Two pulls, decoded by decode_response_bytes from pre-encoded responses (the chunks bench/fetch
serves, cached under build/bench-convert-data/):

- stock_history_trade: 1,000,000 rows, 15 columns;
- option_history_greeks_all: 176,732 rows, 31 columns.

Every operation runs in a process of its own. Ours: to_list, to_arrow, to_pandas, to_polars of
the decoded list. Peer, from the same values as a list of dicts (made before the measurement): a
__slots__ class per row, pyarrow.Table.from_pylist (under the same schema as ours),
pandas.DataFrame and polars.DataFrame. Per operation: wall time, best of --repeat; peak RSS above
what the process held before the operation (the high-water mark reset through
/proc/self/clear_refs), the worst of the runs. The last line is one JSON object: arrow_ratio,
pandas_ratio, polars_ratio (peer time / ours, the lower of the two pulls), arrow_extra_rss_mb and
arrow_table_mb of the pull whose extra RSS is the larger share of its table, and per-pull detail.

    python bench/convert/run.py [--repeat 3] [--only trade|greeks] [--smoke]

--smoke runs the same operations on 1/500 of the rows, once each, in seconds.
"""

import argparse
import gc
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bench.support.checkout import ROOT  # noqa: E402

CACHE = os.path.join(ROOT, "build", "bench-convert-data")
PULLS = {
    "trade": {"endpoint": "stock_history_trade", "rows": 1_000_000},
    "greeks": {"endpoint": "option_history_greeks_all", "rows": 176_732},
}
DAYS = ["20240102", "20240103", "20240104", "20240105"]
CHUNK_ROWS = 10_000
SMOKE_CHUNK_ROWS = 100
OURS = ["to_list", "to_arrow", "to_pandas", "to_polars"]
PEER = {"to_list": "slots_objects", "to_arrow": "Table.from_pylist",
        "to_pandas": "pandas.DataFrame", "to_polars": "polars.DataFrame"}


def use_smoke_sizes():
    """--smoke: the same pulls cut to 1/500 of their rows, in smaller chunks."""
    global CHUNK_ROWS
    CHUNK_ROWS = SMOKE_CHUNK_ROWS
    for pull in PULLS.values():
        pull["rows"] = max(1, pull["rows"] // 500)


def data_file(name):
    """The pull's encoded ResponseData messages, generated once (bench/fetch's encoder)."""
    from testing.dravoq_fake import write_messages

    total = PULLS[name]["rows"]
    path = os.path.join(CACHE, f"{name}-{total}-{CHUNK_ROWS}.bin")
    if os.path.exists(path):
        return path
    import importlib.util

    spec = importlib.util.spec_from_file_location(
        "fetch_bench", os.path.join(ROOT, "bench", "fetch", "run.py"))
    fetch = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fetch)
    encode_band = fetch.encode_band

    os.makedirs(CACHE, exist_ok=True)
    t0 = time.perf_counter()
    messages, start = [], 0
    for b, day in enumerate(DAYS):
        n = total // len(DAYS) + (1 if b < total % len(DAYS) else 0)
        messages += encode_band(name, n, day, CHUNK_ROWS, start)
        start += n
    write_messages(path + ".tmp", messages)
    os.replace(path + ".tmp", path)
    print(f"# encoded {name}: {total} rows in {len(messages)} chunks in "
          f"{time.perf_counter() - t0:.1f} s", flush=True)
    return path


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def worker(name, op, side, repeat):
    import pandas as pd  # noqa: F401 - every library loaded before any measurement
    import polars as pl
    import pyarrow as pa

    import velqor
    from testing.dravoq_fake import read_messages

    messages = read_messages(data_file(name))
    lst = velqor.decode_response_bytes(PULLS[name]["endpoint"], messages)
    del messages
    if len(lst) != PULLS[name]["rows"]:
        raise RuntimeError(f"decoded {len(lst)} rows")
    # The schema from a one-row slice: a whole table made here would leave its freed memory to
    # the allocator, and the measured operation would reuse it unseen.
    schema = lst[:1].to_arrow().schema
    if side == "ours":
        run = getattr(lst, op)
    else:
        attrs = ["lambda_" if n == "lambda" else n for n in schema.names]
        dicts = [dict(zip(schema.names, (getattr(r, a) for a in attrs))) for r in lst.to_list()]
        del lst
        if op == "to_list":
            names = [n.replace("lambda", "lambda_") for n in schema.names]
            ns = {}
            exec("class Row:\n    __slots__ = %r\n    def __init__(self, %s):\n%s" % (
                tuple(names), ", ".join(names),
                "".join(f"        self.{n} = {n}\n" for n in names)), ns)
            row_class = ns["Row"]
            keys = list(zip(schema.names, names))

            def run():
                return [row_class(**{a: d[k] for k, a in keys}) for d in dicts]
        elif op == "to_arrow":
            def run():
                return pa.Table.from_pylist(dicts, schema=schema)
        elif op == "to_pandas":
            def run():
                return pd.DataFrame(dicts)
        else:
            def run():
                return pl.DataFrame(dicts)
    times, extras, table_mb = [], [], None
    for _ in range(repeat):
        gc.collect()
        reset_peak()
        base = rss_kib("VmRSS")
        t0 = time.perf_counter()
        result = run()
        times.append(time.perf_counter() - t0)
        extras.append((rss_kib("VmHWM") - base) / 1024)
        if isinstance(result, pa.Table):
            table_mb = result.nbytes / 2**20
        del result
    print(json.dumps({"seconds": min(times), "extra_rss_mb": max(extras),
                      "table_mb": table_mb}))


def measure(name, op, side, repeat, smoke):
    argv = [sys.executable, os.path.abspath(__file__), "--worker", name, op, side,
            "--repeat", str(repeat)] + (["--smoke"] if smoke else [])
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{name} {op} {side} failed: {r.stderr.strip()[-2000:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", choices=sorted(PULLS))
    ap.add_argument("--worker", nargs=3, metavar=("PULL", "OP", "SIDE"))
    ap.add_argument("--smoke", action="store_true", help="tiny pulls, to check the benchmark runs")
    args = ap.parse_args()
    if args.smoke:
        use_smoke_sizes()
        args.repeat = 1
    if args.worker:
        worker(*args.worker, args.repeat)
        return
    names = [args.only] if args.only else list(PULLS)
    for name in names:
        data_file(name)
    detail = {}
    for name in names:
        res = {"rows": PULLS[name]["rows"]}
        for op in OURS:
            ours = measure(name, op, "ours", args.repeat, args.smoke)
            peer = measure(name, op, "peer", args.repeat, args.smoke)
            if ours["table_mb"] is not None:
                res["table_mb"] = round(ours["table_mb"], 1)
            res[op] = {"ours_s": round(ours["seconds"], 4), "peer_s": round(peer["seconds"], 4),
                       "ratio": round(peer["seconds"] / ours["seconds"], 2),
                       "ours_extra_rss_mb": round(ours["extra_rss_mb"], 1),
                       "peer_extra_rss_mb": round(peer["extra_rss_mb"], 1),
                       "peer": PEER[op]}
            print(f"{name:7s} {op:10s} ours {ours['seconds'] * 1000:9.1f} ms "
                  f"(+{ours['extra_rss_mb']:7.1f} MiB)  peer {PEER[op]:18s} "
                  f"{peer['seconds'] * 1000:9.1f} ms (+{peer['extra_rss_mb']:7.1f} MiB)  "
                  f"x{res[op]['ratio']}", flush=True)
        detail[name] = res
    worst = max(detail.values(),
                key=lambda r: r["to_arrow"]["ours_extra_rss_mb"] / max(r["table_mb"], 1e-9))
    summary = {
        "arrow_ratio": min(r["to_arrow"]["ratio"] for r in detail.values()),
        "pandas_ratio": min(r["to_pandas"]["ratio"] for r in detail.values()),
        "polars_ratio": min(r["to_polars"]["ratio"] for r in detail.values()),
        "arrow_extra_rss_mb": worst["to_arrow"]["ours_extra_rss_mb"],
        "arrow_table_mb": worst["table_mb"],
        "pulls": detail,
    }
    print(json.dumps(summary))


if __name__ == "__main__":
    main()
