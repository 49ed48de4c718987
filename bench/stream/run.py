"""Chunk-stream benchmark: `stream` with a handler that only counts rows, against the buffered
`list()` followed by `to_list()` (both make every row a Python object) and against a pure-Python
peer (bench/stream/peer.py: grpcio, the generated messages, zstandard) streaming the same chunks
to the same handler as lists of per-row objects; then `stream` on a quarter of the rows.

The pulls are bench/fetch's stock_history_trade pull (2,000,000 rows over four days, four date
bands with bulk_fetch auto) and a 500,000-row one, from pre-encoded chunks served by the DRAVOQ
fake. Every pull runs in a fresh process; memory is the peak resident size during the pull above
the resident size just before it (the peak is reset first). The last line is one JSON object with
stream_rss_mb, stream_rss_mb_500k, stream_vs_buffered_wall (stream / list-then-to_list) and
wall_ratio (peer / stream).

    python bench/stream/run.py [--rounds N] [--chunk-rows N] [--smoke]

--smoke runs the same pulls cut as bench/fetch's smoke pulls are, in seconds.
"""

import argparse
import importlib.util
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bench.support.checkout import PYTHONPATH, ROOT  # noqa: E402

from testing.fake_procs import FakeProcess, client_env  # noqa: E402

_spec = importlib.util.spec_from_file_location("fetch_run",
                                               os.path.join(ROOT, "bench", "fetch", "run.py"))
fetch = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(fetch)

fetch.PULLS["trade_500k"] = dict(fetch.PULLS["trade"], rows=500_000)

def child_program(run, rows="seen[0]", imports=""):
    """One pull of ours, as a program for a process of its own (argv: the mode given to `run`,
    and bulk_fetch): prints rows, seconds and the pull's memory. `run`: the pull, lines indented
    by four, which may use `builder`, `handler` (which counts rows into seen[0]), `mode` and
    `path` (a file in a temporary directory); `rows`: the rows it made."""
    return PROGRAM.replace("IMPORTS", imports).replace("RUN", run).replace("ROWS", rows)


PROGRAM = r"""
import json, os, sys, tempfile, time
import velqor
IMPORTS
mode, bulk = sys.argv[1], sys.argv[2]


def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) / 1024


cfg = velqor.Config.production()
cfg.bulk_fetch = bulk
cfg.max_concurrent_requests = 4
with velqor.Client(email="user@example.com", password="pw", config=cfg) as client, \
        tempfile.TemporaryDirectory() as out:
    builder = (client.market_data.stock_history_trade_builder("AAPL")
               .start_date("20240102").end_date("20240105").timeout_ms(0))
    path = os.path.join(out, "trades.parquet")
    seen = [0]

    def handler(chunk):
        seen[0] += len(chunk)

    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak resident size starts again from the current one
    before = status("VmRSS:")
    t0 = time.perf_counter()
RUN
    seconds = time.perf_counter() - t0
    rss = status("VmHWM:") - before
    print(json.dumps({"rows": ROWS, "seconds": seconds, "rss_mb": rss}))
"""

OURS = child_program("""\
    if mode == "stream":
        builder.stream(handler)
    else:
        handler(builder.list().to_list())""")


def child(argv, env):
    out = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=1800)
    if out.returncode != 0:
        raise RuntimeError(f"{argv[1]} exited {out.returncode}: {out.stderr.strip()}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--chunk-rows", type=int, default=10_000)
    ap.add_argument("--smoke", action="store_true", help="tiny pulls, to check the benchmark runs")
    args = ap.parse_args()
    if args.smoke:
        fetch.use_smoke_sizes()
        args.rounds, args.chunk_rows = 1, fetch.SMOKE_CHUNK_ROWS

    files = {n: fetch.prepare(n, args.chunk_rows)[0] for n in ("trade", "trade_500k")}
    results = {}
    with FakeProcess("kaevel_fake") as kaevel, FakeProcess("dravoq_fake") as dravoq:
        env = client_env(kaevel.port, dravoq.port)
        env["PYTHONPATH"] = PYTHONPATH
        runs = {"stream": [], "buffered": [], "peer": [], "stream_500k": []}
        for _ in range(args.rounds):
            for name, pull in (("stream", "trade"), ("buffered", "trade"),
                               ("peer", "trade"), ("stream_500k", "trade_500k")):
                fetch.script(dravoq, fetch.PULLS[pull]["method"], files[pull])
                if name == "peer":
                    argv = [sys.executable, os.path.join(ROOT, "bench", "stream", "peer.py"),
                            "--port", str(dravoq.port), "--method", "StockHistoryTrade",
                            "--params", json.dumps(fetch.PULLS[pull]["params"])]
                    for d in fetch.DAYS:
                        argv += ["--band", f"{d}:{d}"]
                else:
                    argv = [sys.executable, "-c", OURS,
                            "stream" if name.startswith("stream") else "list", "auto"]
                r = child(argv, env)
                calls = len(dravoq.json_command({"cmd": "requests"})["requests"])
                if r["rows"] != fetch.PULLS[pull]["rows"] or calls != len(fetch.DAYS):
                    raise RuntimeError(f"{name}: {r['rows']} rows in {calls} calls")
                runs[name].append(r)
                print(f"{name:12s} rows {r['rows']:>9,}  wall {r['seconds']:.3f}s"
                      + (f"  rss +{r['rss_mb']:.1f} MiB" if "rss_mb" in r else ""), flush=True)
        wall = {k: fetch.median([r["seconds"] for r in v]) for k, v in runs.items()}
        rss = {k: round(fetch.median([r["rss_mb"] for r in v]), 1) for k, v in runs.items()
               if k != "peer"}
        results = {
            "stream_rss_mb": rss["stream"],
            "stream_rss_mb_500k": rss["stream_500k"],
            "buffered_rss_mb": rss["buffered"],
            "stream_wall_s": round(wall["stream"], 3),
            "buffered_wall_s": round(wall["buffered"], 3),
            "peer_wall_s": round(wall["peer"], 3),
            "stream_vs_buffered_wall": round(wall["stream"] / wall["buffered"], 3),
            "wall_ratio": round(wall["peer"] / wall["stream"], 2),
        }
    print(json.dumps(results))


if __name__ == "__main__":
    main()
