"""The lists' Arrow streams against their own conversions: `pyarrow.table(lst)` against
`lst.to_arrow()`, and `polars.DataFrame(lst)` (the stream read by polars) against
`lst.to_polars()` (polars made from `to_arrow()`'s table), on the same rows in one run.

The pulls are those of bench/convert (stock_history_trade, 1,000,000 rows;
option_history_greeks_all, 176,732 rows), decoded by decode_response_bytes from its cached
chunks. Each pull runs in a process of its own, which decodes the list once and then times the
four operations in turn, --repeat rounds, each round in another order; every result is dropped
and the collector run before the next operation, so that each starts from the same free memory.
Per operation: the CPU time of the process (all its threads: polars converts on a pool of its
own), which a shared machine disturbs less than the wall time, and the wall time, each the best
and the median of the rounds. The last line is one JSON object: table_vs_to_arrow and
polars_vs_to_polars (the stream's best CPU time / the conversion's, the higher of the two pulls:
the best is what the work takes, a median also what the neighbours took from it; goal: at most
1), the same ratios of the medians (..._median), and per-pull detail.

    python bench/capsule/run.py [--repeat 15] [--only trade|greeks] [--smoke]

--smoke runs the same operations on 1/500 of the rows, twice each, in seconds.
"""

import argparse
import gc
import importlib.util
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bench.support.checkout import ROOT  # noqa: E402


def convert_bench():
    """bench/convert's module: its pulls and their cached chunks."""
    spec = importlib.util.spec_from_file_location(
        "convert_bench", os.path.join(ROOT, "bench", "convert", "run.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# (name, what it is compared with, how it is made from the list)
OPS = [
    ("to_arrow", None, lambda lst, pa, pl: lst.to_arrow()),
    ("pyarrow.table", "to_arrow", lambda lst, pa, pl: pa.table(lst)),
    ("to_polars", None, lambda lst, pa, pl: lst.to_polars()),
    ("polars.DataFrame", "to_polars", lambda lst, pa, pl: pl.DataFrame(lst)),
]


def worker(name, repeat, smoke):
    import polars as pl
    import pyarrow as pa

    import velqor
    from testing.dravoq_fake import read_messages

    convert = convert_bench()
    if smoke:
        convert.use_smoke_sizes()
    messages = read_messages(convert.data_file(name))
    lst = velqor.decode_response_bytes(convert.PULLS[name]["endpoint"], messages)
    del messages
    if len(lst) != convert.PULLS[name]["rows"]:
        raise RuntimeError(f"decoded {len(lst)} rows")
    # The same rows and schema both ways, checked once on a slice (a whole table made here
    # would leave its freed memory to the first measured operation).
    part = lst[:1000]
    if not pa.table(part).equals(part.to_arrow()) or not pl.DataFrame(part).equals(
            part.to_polars()):
        raise RuntimeError("the stream and the conversion differ")
    del part
    times = {op: {"cpu": [], "wall": []} for op, _, _ in OPS}
    for r in range(repeat):
        shift = r % len(OPS)
        for op, _, make in OPS[shift:] + OPS[:shift]:
            gc.collect()
            c0, t0 = time.process_time(), time.perf_counter()
            result = make(lst, pa, pl)
            times[op]["wall"].append(time.perf_counter() - t0)
            times[op]["cpu"].append(time.process_time() - c0)
            del result
    print(json.dumps(times))


def measure(name, repeat, smoke):
    argv = [sys.executable, os.path.abspath(__file__), "--worker", name,
            "--repeat", str(repeat)] + (["--smoke"] if smoke else [])
    r = subprocess.run(argv, capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{name} failed: {r.stderr.strip()[-2000:]}")
    return json.loads(r.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--only", choices=["trade", "greeks"])
    ap.add_argument("--worker", metavar="PULL")
    ap.add_argument("--smoke", action="store_true", help="tiny pulls, to check the benchmark runs")
    args = ap.parse_args()
    if args.smoke:
        args.repeat = 2
    if args.worker:
        worker(args.worker, args.repeat, args.smoke)
        return
    convert = convert_bench()
    if args.smoke:
        convert.use_smoke_sizes()
    names = [args.only] if args.only else list(convert.PULLS)
    for name in names:
        convert.data_file(name)
    detail = {}
    for name in names:
        times = measure(name, args.repeat, args.smoke)
        res = {"rows": convert.PULLS[name]["rows"]}
        for op, _, _ in OPS:
            res[op] = {f"{kind}_{stat}_ms": round(f(times[op][kind]) * 1000, 2)
                       for kind in ("cpu", "wall")
                       for stat, f in (("best", min), ("median", statistics.median))}
        for op, peer, _ in OPS:
            if peer is None:
                continue
            for key in ("cpu_best", "cpu_median", "wall_median"):
                res[op][f"{key}_ratio"] = round(
                    res[op][f"{key}_ms"] / max(res[peer][f"{key}_ms"], 1e-6), 3)
            ours, theirs = res[op], res[peer]
            print(f"{name:7s} {op:17s} CPU best {ours['cpu_best_ms']:7.1f} ms, median "
                  f"{ours['cpu_median_ms']:7.1f} ms   {peer:10s} CPU best "
                  f"{theirs['cpu_best_ms']:7.1f} ms, median {theirs['cpu_median_ms']:7.1f} ms   "
                  f"ratio {ours['cpu_best_ratio']} (medians {ours['cpu_median_ratio']}, wall "
                  f"{ours['wall_median_ratio']})", flush=True)
        detail[name] = res

    def worst(op, key):
        return max(r[op][key] for r in detail.values())

    summary = {
        "table_vs_to_arrow": worst("pyarrow.table", "cpu_best_ratio"),
        "polars_vs_to_polars": worst("polars.DataFrame", "cpu_best_ratio"),
        "table_vs_to_arrow_median": worst("pyarrow.table", "cpu_median_ratio"),
        "polars_vs_to_polars_median": worst("polars.DataFrame", "cpu_median_ratio"),
        "pulls": detail,
    }
    print(json.dumps(summary))


if __name__ == "__main__":
    main()
