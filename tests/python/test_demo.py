"""The demo runs the Python example against the fakes to the end (keeps the example working)."""

import os
import subprocess
import sys

from conftest import ROOT_DIR, fetch_binary


def test_the_demo_runs_the_example_to_the_end():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-m", "testing.demo", str(fetch_binary())], cwd=ROOT_DIR,
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "the first of them has 21 strikes" in done.stderr
    assert "refused as expected" in done.stderr
    assert "option end-of-day flat file of 2024-01-02: 200 rows" in done.stderr
    assert "stock_eod.csv begins with\nsymbol,ms_of_day," in done.stderr
    assert done.stderr.count("quote Quote(") == 2 and done.stderr.count("trade Trade(") == 2
    assert done.stdout.count('"date":2024010') == 4
