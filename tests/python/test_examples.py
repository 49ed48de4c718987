"""Every program of examples/ runs to its end against the local fakes, as the demo runs it, and
prints what it is there to show (so none of them can rot unnoticed)."""

import os
import pathlib
import re
import subprocess

import pytest

from testing.demo import EXAMPLES, EXAMPLES_DIR, DemoServices

# What each example must print (stdout and stderr together), as regular expressions.
EXPECTED = {
    "list_endpoints.py": [
        r"the first of them has 21 strikes \(500 \.\.\. 600\)",
        r"indices \['SPX', 'NDX', 'VIX'\], option roots \['SPY', 'QQQ', 'SPX'\]",
        r"refused as expected: .*invalid option right: 'x'",
    ],
    "history_frames.py": [
        r"4 bars \(EodTickList\); the first: EodTick\(",
        r"3\s+20240105\s+188\.0\s+190\.5\s+186\.75\s+189\.0\s+50003000",  # the pandas frame
        r"20240105\s+┆\s+189\.0\s+┆\s+0\.005319",                         # the polars frame
        r"20000 trades; the first at 20240102 34200000 ms, 1704205800000 ms UTC "
        r"\(= 1704205800000\)",
        r"as Arrow: 20000 rows",
    ],
    "async_calls.py": [
        r"AAPL: 4 bars, last close 189\.0\nMSFT: 4 bars.*\nSPY: 4 bars",
        r"gave up after 1 s: Request deadline exceeded after 1000 ms",
        r"the QQQ quote pull was cancelled",
        r"the loop is free: tick 5",
    ],
    "chunk_stream.py": [
        r"5910000 shares in 20 chunks",
        r"20240102: VWAP 190\.0542 over 1477500 shares",
        r"20240105: VWAP 193\.0542 over 1477500 shares",
    ],
    "trades_to_parquet.py": [
        r"aapl-2024-01\.parquet: \d+ bytes",
        r"20240102\s+│\s+5000\s+│\s+1477500\s+│\s+190\.0542\s+│",
        r"20240105\s+│\s+5000\s+│\s+1477500\s+│\s+193\.0542\s+│",
        r"20240105 in memory: 5000 trades, 1477500 shares \(as in the file\)",
    ],
    "dask_backfill.py": [
        r"backfill: 8 files, 2 days without rows, 40000 rows",
        r"run again: 0 partitions requested, 10 already done",
        r"AAPL as a dask DataFrame: 4 partitions, 5910000 shares",
        r"MSFT\s+│\s+2024-01-05\s+│\s+5000\s+│\s+1477500\s+│",
    ],
    "live_callback.py": [
        r"quote SPY 475\.1 x 475\.12 at 34200000",
        r"trade SPY 20250117 450\.0 C: 10 @ 12\.65",
        r"8 ticks; 0 events dropped, 0 callback failures",
    ],
    "live_batches.py": [
        r"8 rows in \d+ batches",
        r"7\s+trade\s+SPY\s+450\.0\s+C\s+34200700\s+NaN\s+NaN\s+12\.65\s+10\.0",
    ],
    "record_and_replay.py": [
        r"quote SPY 475\.1 x 475\.12 at 34200000",
        r"quote SPY 475\.13 x 475\.15 at 34200600\nrecorded (\d+) events in 1 segment\(s\), "
        r"\d+ bytes\nquote SPY 475\.1 x 475\.12 at 34200000\n(.*\n){3}replayed \1 events at ten "
        r"times the pace in \d+\.\d\d s\n\1 rows read back: \{'contract_assigned': 1, "
        r"'login_success': 1, ('ping': \d+, )?'quote': 4, 'req_response': 1\}",
    ],
    "flat_files.py": [
        r"option end-of-day rows of 2024-01-02: 200",
        r"stock_eod\.csv \(\d+ bytes\) begins with\n  symbol,ms_of_day,",
        r'option_oi\.jsonl \(\d+ bytes\) begins with\n  \{"date":20240102,',
    ],
}


@pytest.fixture(scope="module")
def demo():
    with DemoServices() as services:
        yield services


def test_the_demo_runs_every_example_and_each_has_its_checks():
    on_disk = sorted(p.name for p in pathlib.Path(EXAMPLES_DIR).glob("*.py"))
    assert sorted(EXAMPLES) == on_disk
    assert sorted(EXPECTED) == on_disk


@pytest.mark.parametrize("example", EXAMPLES)
def test_example(demo, example):
    done = demo.run(example, timeout=60, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                    text=True)
    assert done.returncode == 0, done.stdout
    for pattern in EXPECTED[example]:
        assert re.search(pattern, done.stdout), f"{pattern!r} not in:\n{done.stdout}"
    assert "Traceback" not in done.stdout


# The examples that write files into the directory given as their argument, and what they leave
# there (nothing else: no temporary file of theirs).
WRITERS = {
    "flat_files.py": ["option_oi.jsonl", "stock_eod.csv"],
    "trades_to_parquet.py": ["aapl-2024-01.parquet"],
    "dask_backfill.py": ["trades"],
    "record_and_replay.py": ["spy"],
}


@pytest.mark.parametrize("example, files", WRITERS.items(), ids=WRITERS.keys())
def test_an_example_writes_into_the_directory_given(demo, tmp_path, example, files):
    done = demo.run(example, timeout=60, args=[str(tmp_path)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert sorted(os.listdir(tmp_path)) == files
