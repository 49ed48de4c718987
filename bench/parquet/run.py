"""Parquet benchmark: a builder's `to_parquet(path)` against the chunk stream it is built on (its
memory) and against `pyarrow.parquet.write_table(list().to_arrow(), path)` (its time).

The pull is bench/fetch's stock_history_trade pull (2,000,000 rows over four days, four date
bands with bulk_fetch auto, a pool of four), from pre-encoded chunks served by the DRAVOQ fake;
`to_parquet` and its chunk stream are also run on the same rows as one stream (bulk_fetch off).
Every pull runs in a fresh process that has imported pyarrow.parquet already; memory is the peak
resident size during the pull above the resident size just before it (the peak is reset first).
The last line is one JSON object with stream_rss_mb, parquet_rss_mb, parquet_over_stream_mb (the
goal: at most 48, the writer holding one row group of 65,536 rows), stream_single_rss_mb, parquet_single_rss_mb,
parquet_single_over_stream_single_mb (the same goal, for the one stream), the wall times and
wall_ratio (to_parquet / list then write_table).

    python bench/parquet/run.py [--rounds N] [--chunk-rows 10000] [--smoke]

--smoke runs the same pulls cut as bench/fetch's smoke pulls are, in seconds.
"""

import argparse
import importlib.util
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bench.support.checkout import ROOT  # noqa: E402

from testing.fake_procs import FakeProcess, client_env  # noqa: E402

# bench/stream's pull, its children and bench/fetch's chunk files.
_spec = importlib.util.spec_from_file_location("stream_run",
                                               os.path.join(ROOT, "bench", "stream", "run.py"))
stream = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(stream)
fetch = stream.fetch

# One pull of ours, in a process of its own: prints rows, seconds and the pull's memory.
OURS = stream.child_program("""\
    if mode == "stream":
        builder.stream(handler)
    elif mode == "parquet":
        builder.to_parquet(path)
    else:
        pq.write_table(builder.list().to_arrow(), path)""",
    rows='seen[0] if mode == "stream" else pq.ParquetFile(path).metadata.num_rows',
    imports="import pyarrow.parquet as pq")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--chunk-rows", type=int, default=10_000)
    ap.add_argument("--smoke", action="store_true", help="tiny pulls, to check the benchmark runs")
    args = ap.parse_args()
    if args.smoke:
        fetch.use_smoke_sizes()
        args.rounds, args.chunk_rows = 1, fetch.SMOKE_CHUNK_ROWS

    pull = fetch.PULLS["trade"]
    bands, whole = fetch.prepare("trade", args.chunk_rows)
    runs = {"stream": [], "parquet": [], "stream_single": [], "parquet_single": [], "table": []}
    with FakeProcess("kaevel_fake") as kaevel, FakeProcess("dravoq_fake") as dravoq:
        env = client_env(kaevel.port, dravoq.port)
        env["PYTHONPATH"] = stream.PYTHONPATH
        for _ in range(args.rounds):
            for name, mode, bulk, files in (("stream", "stream", "auto", bands),
                                            ("parquet", "parquet", "auto", bands),
                                            ("stream_single", "stream", "off", [whole]),
                                            ("parquet_single", "parquet", "off", [whole]),
                                            ("table", "table", "auto", bands)):
                fetch.script(dravoq, pull["method"], files)
                r = stream.child([sys.executable, "-c", OURS, mode, bulk], env)
                calls = len(dravoq.json_command({"cmd": "requests"})["requests"])
                if r["rows"] != pull["rows"] or calls != len(files):
                    raise RuntimeError(f"{name}: {r['rows']} rows in {calls} calls")
                runs[name].append(r)
                print(f"{name:15s} rows {r['rows']:>9,}  wall {r['seconds']:.3f}s  "
                      f"rss +{r['rss_mb']:.1f} MiB", flush=True)
    wall = {k: fetch.median([r["seconds"] for r in v]) for k, v in runs.items()}
    rss = {k: round(fetch.median([r["rss_mb"] for r in v]), 1) for k, v in runs.items()}
    print(json.dumps({
        "stream_rss_mb": rss["stream"],
        "parquet_rss_mb": rss["parquet"],
        "parquet_over_stream_mb": round(rss["parquet"] - rss["stream"], 1),
        "stream_single_rss_mb": rss["stream_single"],
        "parquet_single_rss_mb": rss["parquet_single"],
        "parquet_single_over_stream_single_mb": round(rss["parquet_single"] -
                                                      rss["stream_single"], 1),
        "table_rss_mb": rss["table"],
        "stream_wall_s": round(wall["stream"], 3),
        "parquet_wall_s": round(wall["parquet"], 3),
        "stream_single_wall_s": round(wall["stream_single"], 3),
        "parquet_single_wall_s": round(wall["parquet_single"], 3),
        "table_wall_s": round(wall["table"], 3),
        "wall_ratio": round(wall["parquet"] / wall["table"], 3),
    }))


if __name__ == "__main__":
    main()
