"""Every benchmark's --smoke mode: the benchmark's whole path on tiny sizes, ending in its JSON
object, so that none can rot between the runs that measure (they are never timed here); and the
object has the keys of the run recorded in bench/results, which the site's figures draw, so that
a benchmark whose result changed cannot go on being drawn from a run of what it was."""

import json
import subprocess
import sys

import pytest

from conftest import ROOT_DIR, SANITIZED

# A key of each benchmark's result object: a smoke run that took another path would lack it.
HEADLINE = {
    "capsule": "table_vs_to_arrow",
    "convert": "arrow_ratio",
    "dask": "cluster4_speedup",
    "decode": "trade",
    "e2e": "loop_max_stall_ms",
    "feed": "callback_ratio",
    "fetch": "stock_history_trade_auto",
    "flatfile": "csv_ratio",
    "parquet": "parquet_over_stream_mb",
    "python_call": "call_latency_ratio",
    "record": "recorded_ratio",
    "stream": "stream_vs_buffered_wall",
    "transport": "cpu_ratio",
}


def key_paths(node, prefix=""):
    """The dotted paths of an object's values: {"trade": {"rows": 1}} has "trade.rows"."""
    if not isinstance(node, dict):
        return {prefix}
    return set().union(*(key_paths(v, f"{prefix}{k}." if isinstance(v, dict) else prefix + k)
                         for k, v in node.items()))


def test_every_benchmark_is_listed():
    assert sorted(p.parent.name for p in (ROOT_DIR / "bench").glob("*/run.py")) == sorted(HEADLINE)


@pytest.mark.skipif(SANITIZED, reason="the benchmarks run the programs of the default build")
@pytest.mark.parametrize("name", sorted(HEADLINE))
def test_smoke_mode_ends_in_its_json_object(name):
    done = subprocess.run([sys.executable, str(ROOT_DIR / "bench" / name / "run.py"), "--smoke"],
                          cwd=ROOT_DIR, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    lines = done.stdout.strip().splitlines()
    assert lines, done.stderr[-4000:]
    result = json.loads(lines[-1])
    assert isinstance(result, dict) and HEADLINE[name] in result, lines[-1]
    recorded = json.loads((ROOT_DIR / "bench" / "results" / f"{name}.json").read_text())["result"]
    assert key_paths(result) == key_paths(recorded), (
        f"bench/results/{name}.json is a run of another form of the benchmark: record it anew "
        f"(python3 bench/plot.py record {name} --machine \"...\") and draw what its keys "
        f"measure in bench/plot.py; only now: {sorted(key_paths(result) - key_paths(recorded))}, "
        f"only recorded: {sorted(key_paths(recorded) - key_paths(result))}")
