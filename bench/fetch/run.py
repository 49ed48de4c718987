"""End-to-end fetch benchmark: ours (velqor-fetch --summary) against a pure-Python peer
(bench/fetch/peer.py), both pulling the same pre-encoded chunks from the DRAVOQ fake.

Pulls: option_history_greeks_all (176,732 rows, an option chain over four days) and
stock_history_trade (2,000,000 rows over four days), each with bulk_fetch auto (four date
bands: the pool has four channels, the range four days) and off (one stream). Every client runs
as its own process; wall is the pull as the client times it, CPU and peak RSS are the process's
own (os.wait4). Ours also reports its resident set just before the pull and the rows' own size,
giving rows_mib and overhead_per_stream_mib ((peak RSS - RSS before the pull - rows) / streams);
each endpoint's sharded entry carries sharded_vs_single_wall (our sharded wall / our
single-stream wall). The last output line is one JSON object with wall_ratio (peer / ours) and
rss_ratio (ours / peer) per pull.

    python bench/fetch/run.py [--rounds N] [--chunk-rows N] [--only greeks|trade] [--smoke]

--smoke runs the same pulls cut to a few hundred or thousand rows, in small chunks, in seconds.
"""

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bench.support.checkout import BUILD, ROOT  # noqa: E402

from testing.bench_rows import (GREEKS_HEADERS, SMOKE_CHUNK_ROWS, TRADE_HEADERS,  # noqa: E402,F401
                                 encode_band)
from testing.dravoq_fake import write_messages  # noqa: E402
from testing.fake_procs import FakeProcess, client_env  # noqa: E402

BINARY = os.path.join(BUILD, "bench", "velqor-fetch")
CACHE = os.path.join(ROOT, "build", "bench-fetch-data")
DAYS = ["20240102", "20240103", "20240104", "20240105"]
POOL = 4  # the fake's login carries no tier data: four channels, so four date bands

PULLS = {
    "greeks": {
        "endpoint": "option_history_greeks_all",
        "method": "OptionHistoryGreeksAll",
        "rows": 176_732,
        "cli": ["symbol=SPY", "expiration=20240119", "start_date=20240102",
                "end_date=20240105"],
        "params": {"contract": {"symbol": "SPY", "expiration": "20240119", "strike": "*",
                                "right": "both"},
                   "interval": "1s", "start_time": "09:30:00", "end_time": "16:00:00",
                   "rate_type": "sofr", "version": "latest"},
    },
    "trade": {
        "endpoint": "stock_history_trade",
        "method": "StockHistoryTrade",
        "rows": 2_000_000,
        "cli": ["symbol=AAPL", "start_date=20240102", "end_date=20240105"],
        "params": {"symbol": "AAPL", "start_time": "09:30:00", "end_time": "16:00:00",
                   "venue": "nqb"},
    },
}


def use_smoke_sizes():
    """--smoke: every pull (also those other benchmarks add) cut to 1/500 of its rows."""
    for pull in PULLS.values():
        pull["rows"] = max(1, pull["rows"] // 500)


def prepare(name, chunk_rows):
    """Per-day band files and one whole-range file, cached under build/."""
    total = PULLS[name]["rows"]
    base = os.path.join(CACHE, f"{name}-{total}-{chunk_rows}")
    bands = [f"{base}-band{b}.bin" for b in range(len(DAYS))]
    whole = f"{base}-all.bin"
    if all(os.path.exists(p) for p in bands + [whole]):
        return bands, whole
    os.makedirs(CACHE, exist_ok=True)
    t0 = time.perf_counter()
    every = []
    start = 0
    for b, day in enumerate(DAYS):
        n = total // len(DAYS) + (1 if b < total % len(DAYS) else 0)
        msgs = encode_band(name, n, day, chunk_rows, start)
        start += n
        write_messages(bands[b] + ".tmp", msgs)
        os.replace(bands[b] + ".tmp", bands[b])
        every.extend(msgs)
    write_messages(whole + ".tmp", every)
    os.replace(whole + ".tmp", whole)
    print(f"# encoded {name}: {total} rows in {len(every)} chunks "
          f"({sum(map(len, every)) / 2**20:.1f} MiB) in {time.perf_counter() - t0:.1f} s",
          flush=True)
    return bands, whole


def measure(argv, env=None):
    """Starts the process, reaps it with wait4 (its own rusage), returns its JSON and figures."""
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    t0 = time.perf_counter()
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, ru = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    process_wall = time.perf_counter() - t0
    if proc.returncode != 0:
        raise RuntimeError(f"{os.path.basename(argv[0])} exited {proc.returncode}: "
                           f"{err.decode(errors='replace').strip()}")
    line = json.loads(out.decode().strip().splitlines()[-1])
    got = {"rows": line["rows"], "wall": line["seconds"], "process_wall": process_wall,
           "cpu": ru.ru_utime + ru.ru_stime, "rss_mib": ru.ru_maxrss / 1024}
    if "rows_bytes" in line:  # ours: what the pull holds besides the rows, per stream
        got["rows_mib"] = line["rows_bytes"] / 2**20
        got["rss_before_mib"] = line["rss_before_kib"] / 1024
    return got


def script(dravoq, method, files):
    dravoq.json_command({"cmd": "reset"})
    r = dravoq.json_command({"cmd": "script", "method": f"Get{method}",
                             "calls": [[{"file": f}] for f in files]})
    if not r.get("ok"):
        raise RuntimeError(f"fake refused the script: {r}")


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--chunk-rows", type=int, default=10_000)
    ap.add_argument("--only", choices=sorted(PULLS))
    ap.add_argument("--smoke", action="store_true", help="tiny pulls, to check the benchmark runs")
    args = ap.parse_args()
    if args.smoke:
        use_smoke_sizes()
        args.rounds, args.chunk_rows = 1, SMOKE_CHUNK_ROWS
    if not os.access(BINARY, os.X_OK):
        sys.exit(f"{BINARY} is not built: cmake --build build/default --target velqor-fetch")

    names = [args.only] if args.only else list(PULLS)
    files = {n: prepare(n, args.chunk_rows) for n in names}
    results = {}
    with FakeProcess("kaevel_fake") as kaevel, FakeProcess("dravoq_fake") as dravoq:
        env = client_env(kaevel.port, dravoq.port)
        for name in names:
            pull = PULLS[name]
            bands, whole = files[name]
            for mode in ("auto", "off"):
                serve = bands if mode == "auto" else [whole]
                peer_bands = [f"{d}:{d}" for d in DAYS] if mode == "auto" else []
                ours_runs, peer_runs = [], []
                for _ in range(args.rounds):
                    script(dravoq, pull["method"], serve)
                    ours = measure([BINARY, pull["endpoint"], *pull["cli"],
                                    f"--bulk-fetch={mode}", "--summary"], env)
                    calls = len(dravoq.json_command({"cmd": "requests"})["requests"])
                    if calls != len(serve) or ours["rows"] != pull["rows"]:
                        raise RuntimeError(f"{name}/{mode}: ours made {calls} calls for "
                                           f"{ours['rows']} rows; expected {len(serve)} calls "
                                           f"for {pull['rows']} rows")
                    ours_runs.append(ours)
                    script(dravoq, pull["method"], serve)
                    argv = [sys.executable, os.path.join(ROOT, "bench", "fetch", "peer.py"),
                            "--port", str(dravoq.port), "--method", pull["method"],
                            "--params", json.dumps(pull["params"])]
                    for b in peer_bands:
                        argv += ["--band", b]
                    peer = measure(argv)
                    if peer["rows"] != pull["rows"]:
                        raise RuntimeError(f"{name}/{mode}: peer got {peer['rows']} rows")
                    peer_runs.append(peer)
                key = f"{pull['endpoint']}_{mode}"
                for r in ours_runs:
                    r["overhead_per_stream_mib"] = (
                        r["rss_mib"] - r["rss_before_mib"] - r["rows_mib"]) / len(serve)
                o = {k: median([r[k] for r in ours_runs]) for k in ours_runs[0]}
                p = {k: median([r[k] for r in peer_runs]) for k in peer_runs[0]}
                res = {
                    "rows": pull["rows"], "bands": len(serve),
                    "ours_wall_s": round(o["wall"], 4), "peer_wall_s": round(p["wall"], 4),
                    "ours_cpu_s": round(o["cpu"], 4), "peer_cpu_s": round(p["cpu"], 4),
                    "ours_rss_mib": round(o["rss_mib"], 1), "peer_rss_mib": round(p["rss_mib"], 1),
                    "wall_ratio": round(p["wall"] / o["wall"], 2),
                    "cpu_ratio": round(p["cpu"] / o["cpu"], 2),
                    "rss_ratio": round(o["rss_mib"] / p["rss_mib"], 3),
                    "rows_mib": round(o["rows_mib"], 1),
                    "overhead_per_stream_mib": round(o["overhead_per_stream_mib"], 1),
                }
                results[key] = res
                print(f"{key:34s} rows {res['rows']:>9,}  bands {res['bands']}  "
                      f"wall {res['ours_wall_s']:.3f}s vs {res['peer_wall_s']:.3f}s "
                      f"(x{res['wall_ratio']})  cpu {res['ours_cpu_s']:.2f}s vs "
                      f"{res['peer_cpu_s']:.2f}s (x{res['cpu_ratio']})  rss "
                      f"{res['ours_rss_mib']:.0f} MiB vs {res['peer_rss_mib']:.0f} MiB "
                      f"(x{res['rss_ratio']})  rows {res['rows_mib']:.0f} MiB, "
                      f"{res['overhead_per_stream_mib']:.1f} MiB more per stream", flush=True)
            single = results.get(f"{pull['endpoint']}_off")
            sharded = results.get(f"{pull['endpoint']}_auto")
            if single and sharded:
                ratio = round(sharded["ours_wall_s"] / single["ours_wall_s"], 2)
                sharded["sharded_vs_single_wall"] = ratio
                print(f"{pull['endpoint']:34s} sharded wall / single-stream wall x{ratio}",
                      flush=True)
    print(json.dumps(results))


if __name__ == "__main__":
    main()
