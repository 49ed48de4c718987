"""Every benchmark's --smoke mode: the benchmark's whole path on tiny sizes, ending in its JSON
object, so that none can rot between the runs that measure (they are never timed here)."""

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
