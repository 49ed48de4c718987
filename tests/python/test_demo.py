"""The demo runs every example against the fakes to the end, then the velqor-fetch pull (what
each example prints is checked by test_examples.py)."""

import os
import subprocess
import sys

from conftest import ROOT_DIR, fetch_binary
from testing.demo import EXAMPLES


def test_the_demo_runs_every_example_and_the_fetch_tool():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-m", "testing.demo", str(fetch_binary())], cwd=ROOT_DIR,
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    ran = [line.rsplit(" ", 1)[-1] for line in done.stdout.splitlines()
           if line.startswith("$ ") and "python examples/" in line]
    assert ran == [f"examples/{e}" for e in EXAMPLES]
    assert "export QUORVIN_API_KEY=demo-api-key\n" in done.stdout
    assert "8 ticks; 0 events dropped" in done.stdout
    fetched = done.stdout.split("\n$ velqor-fetch stock_history_eod ", 1)[1]
    assert fetched.count('"date":2024010') == 4
