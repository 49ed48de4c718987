"""The demo runs every example against the fakes to the end, then the velqor-fetch pull (what
each example prints is checked by test_examples.py)."""

import os
import queue
import signal
import socket
import subprocess
import sys
import threading

import pytest

from conftest import ROOT_DIR, fetch_binary, run_python
from testing.demo import EXAMPLES, SERVING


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


# How the fakes are stopped: Ctrl-C, a Ctrl-C that reaches the process twice (a terminal's and
# a wrapper's), a termination request (kill, timeout).
STOPS = [[signal.SIGINT], [signal.SIGINT, signal.SIGINT], [signal.SIGTERM]]


@pytest.mark.parametrize("stops", STOPS, ids=["ctrl-c", "ctrl-c twice", "sigterm"])
def test_serve_prints_the_settings_and_serves_until_ctrl_c(tmp_path, stops):
    """The fakes alone, as the README tells a user to start them: a program run with the
    settings they print reaches them; Ctrl-C or a termination request stops them promptly and
    removes their certificates."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TMPDIR=str(tmp_path))
    proc = subprocess.Popen([sys.executable, "-m", "testing.demo", "--serve"], cwd=ROOT_DIR,
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout] + [lines.put("")],
                     daemon=True).start()
    try:
        settings = {}
        while (line := lines.get(timeout=120)) != SERVING + "\n":
            assert line, proc.stderr.read()
            if line.startswith("export "):
                name, value = line[len("export "):].rstrip("\n").split("=", 1)
                settings[name] = value
        done = run_python("import velqor\n"
                          "with velqor.Client.from_env() as client:\n"
                          "    print(list(client.market_data.stock_list_symbols()))",
                          env=settings)
        assert done.returncode == 0, done.stderr
        assert done.stdout == "['AAPL', 'MSFT', 'SPY', 'QQQ']\n"

        for sig in stops:
            proc.send_signal(sig)
        assert proc.wait(timeout=15) == 0
        assert lines.get(timeout=5) == "Stopped.\n"
        assert "Traceback" not in proc.stderr.read()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", int(settings["QUORVIN_MARKET_DATA_PORT"])), 5)
