"""End-to-end benchmark from Python: the market-data methods pulling bench/fetch's cached chunks
from the DRAVOQ fake into a pyarrow Table, against the pure-Python peer (bench/fetch/peer.py
--arrow) doing the same pull and building its Table from the decoded values; then 200 awaitable
calls gathered on one event loop while a 1 ms ticker records the loop's longest gap.

Pulls: stock_history_trade (2,000,000 rows) and option_history_greeks_all (176,732 rows), four
days each, cut into four date bands by both sides. Every client runs as its own process; wall is
the pull as the client times it (call + to_arrow for ours), peak RSS the process's own
(os.wait4). For ours on the Greeks pull also the peak RSS above the RSS after imports and connect.
The last output line is one JSON object: wall_ratio (peer / ours) and rss_ratio (ours / peer) per
pull, greeks_all_rss_mb, async_completed, loop_max_stall_ms.

    python bench/e2e/run.py [--rounds N] [--async-calls N] [--smoke]

--smoke runs the same steps on bench/fetch's smoke pulls and 10 gathered calls, in seconds.
"""

import argparse
import importlib.util
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bench.support.checkout import PYTHONPATH, ROOT  # noqa: E402

from testing.dravoq_fake import encode_chunks, write_messages  # noqa: E402
from testing.fake_procs import FakeProcess, client_env  # noqa: E402


def load_fetch_bench():
    spec = importlib.util.spec_from_file_location(
        "fetch_bench", os.path.join(ROOT, "bench", "fetch", "run.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


fetch = load_fetch_bench()

# The same requests as the fetch benchmark's, made through the Python methods.
CALLS = {
    "trade": 'md.stock_history_trade("AAPL", start_date="20240102", end_date="20240105")',
    "greeks": 'md.option_history_greeks_all("SPY", "20240119", start_date="20240102", '
              'end_date="20240105")',
}

OURS = """
import json, resource, sys, time
import pyarrow, velqor

def rss_kib(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])

with velqor.Client.from_env() as client:
    md = client.market_data
    base = rss_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:  # the peak counts from here
        f.write("5")
    t = time.perf_counter()
    table = CALL.to_arrow()
    seconds = time.perf_counter() - t
    above = (rss_kib("VmHWM") - base) / 1024
    rows = table.num_rows
    del table
print(json.dumps({"rows": rows, "seconds": seconds, "rss_above_mib": above}))
"""

ASYNC = """
import asyncio, json, sys, time
import velqor

async def main(n):
    with velqor.Client.from_env() as client:
        md = client.market_data
        await md.option_snapshot_quote_async("SPY", "20240119")  # warm
        longest = 0.0
        stop = False

        async def ticker():
            nonlocal longest
            last = time.perf_counter()
            while not stop:
                await asyncio.sleep(0.001)
                now = time.perf_counter()
                longest = max(longest, now - last)
                last = now

        tick = asyncio.ensure_future(ticker())
        await asyncio.sleep(0.05)
        t = time.perf_counter()
        results = await asyncio.gather(
            *[md.option_snapshot_quote_async("SPY", "20240119") for _ in range(n)],
            return_exceptions=True)
        seconds = time.perf_counter() - t
        stop = True
        await tick
        done = sum(1 for r in results if isinstance(r, list) and len(r) == ROWS)
        return {"completed": done, "seconds": seconds, "max_gap_ms": longest * 1e3}

print(json.dumps(asyncio.run(main(int(sys.argv[1])))))
"""
ASYNC_ROWS = 2_000


def measure(argv, env=None):
    """Like the fetch benchmark's: the process's own peak RSS (wait4), plus every figure the
    child printed."""
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, ru = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"a client exited {proc.returncode}: {err.decode(errors='replace')}")
    line = json.loads(out.decode().strip().splitlines()[-1])
    return dict(line, wall=line["seconds"], rss_mib=ru.ru_maxrss / 1024)


def quote_table(n):
    headers = ["ms_of_day", "bid_size", "bid", "ask_size", "ask", "date", "expiration", "strike",
               "right"]
    rows = [[34_200_000 + i, 10 + i % 7, {"price": [150 + i % 50, 8]}, 12,
             {"price": [160 + i % 50, 8]}, 20240102, 20240119,
             {"price": [400_000 + (i % 100) * 1000, 7]}, "C" if i % 2 else "P"]
            for i in range(n)]
    return {"headers": headers, "rows": rows}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--chunk-rows", type=int, default=10_000)
    ap.add_argument("--async-calls", type=int, default=200)
    ap.add_argument("--smoke", action="store_true", help="tiny pulls, to check the benchmark runs")
    args = ap.parse_args()
    if args.smoke:
        fetch.use_smoke_sizes()
        args.rounds, args.chunk_rows, args.async_calls = 1, fetch.SMOKE_CHUNK_ROWS, 10

    files = {n: fetch.prepare(n, args.chunk_rows) for n in CALLS}
    env = dict(os.environ, PYTHONPATH=PYTHONPATH)
    results = {}
    with tempfile.TemporaryDirectory() as tmp, FakeProcess("kaevel_fake") as kaevel, \
            FakeProcess("dravoq_fake") as dravoq:
        env.update(client_env(kaevel.port, dravoq.port), QUORVIN_API_KEY="bench-key")
        greeks_above = None
        for name, call in CALLS.items():
            pull = fetch.PULLS[name]
            bands, _ = files[name]
            ours_runs, peer_runs = [], []
            for _ in range(args.rounds):
                fetch.script(dravoq, pull["method"], bands)
                ours = measure([sys.executable, "-c", OURS.replace("CALL", call)], env)
                calls = len(dravoq.json_command({"cmd": "requests"})["requests"])
                if calls != len(bands) or ours["rows"] != pull["rows"]:
                    raise RuntimeError(f"{name}: ours made {calls} calls for {ours['rows']} rows")
                ours_runs.append(ours)
                fetch.script(dravoq, pull["method"], bands)
                argv = [sys.executable, os.path.join(ROOT, "bench", "fetch", "peer.py"),
                        "--port", str(dravoq.port), "--method", pull["method"],
                        "--params", json.dumps(pull["params"]), "--arrow"]
                for d in fetch.DAYS:
                    argv += ["--band", f"{d}:{d}"]
                peer = measure(argv)
                if peer["rows"] != pull["rows"]:
                    raise RuntimeError(f"{name}: peer got {peer['rows']} rows")
                peer_runs.append(peer)
            o = {k: fetch.median([r[k] for r in ours_runs]) for k in ("wall", "rss_mib")}
            p = {k: fetch.median([r[k] for r in peer_runs]) for k in ("wall", "rss_mib")}
            res = {"rows": pull["rows"], "ours_wall_s": round(o["wall"], 3),
                   "peer_wall_s": round(p["wall"], 3), "ours_rss_mib": round(o["rss_mib"], 1),
                   "peer_rss_mib": round(p["rss_mib"], 1),
                   "wall_ratio": round(p["wall"] / o["wall"], 2),
                   "rss_ratio": round(o["rss_mib"] / p["rss_mib"], 3)}
            results[pull["endpoint"]] = res
            print(f"{pull['endpoint']:28s} rows {res['rows']:>9,}  wall {o['wall']:.3f}s vs "
                  f"{p['wall']:.3f}s (x{res['wall_ratio']})  rss {o['rss_mib']:.0f} MiB vs "
                  f"{p['rss_mib']:.0f} MiB (x{res['rss_ratio']})", flush=True)
            if name == "greeks":
                greeks_above = fetch.median([r["rss_above_mib"] for r in ours_runs])

        reply = os.path.join(tmp, "quotes.rec")
        write_messages(reply, encode_chunks(quote_table(ASYNC_ROWS), use_zstd=True))
        dravoq.json_command({"cmd": "reset"})
        dravoq.json_command({"cmd": "script", "method": "GetOptionSnapshotQuote",
                             "calls": [[{"file": reply}]]})
        done = subprocess.run([sys.executable, "-c", ASYNC.replace("ROWS", str(ASYNC_ROWS)),
                               str(args.async_calls)], env=env, capture_output=True, text=True,
                              timeout=600)
        if done.returncode != 0:
            raise RuntimeError(f"async run failed:\n{done.stderr}")
        gathered = json.loads(done.stdout.strip().splitlines()[-1])
        print(f"{args.async_calls} gathered option_snapshot_quote_async ({ASYNC_ROWS} rows each): "
              f"{gathered['completed']} completed in {gathered['seconds']:.2f}s, longest loop "
              f"gap {gathered['max_gap_ms']:.1f} ms", flush=True)

    out = {name: {"wall_ratio": r["wall_ratio"], "rss_ratio": r["rss_ratio"]}
           for name, r in results.items()}
    out["greeks_all_rss_mb"] = round(greeks_above, 1)
    out["async_completed"] = gathered["completed"]
    out["loop_max_stall_ms"] = round(gathered["max_gap_ms"], 2)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
