"""The demo runs every example against the fakes to the end, then the velqor-fetch pull (what
each example prints is checked by test_examples.py); --serve serves the fakes until Ctrl-C; and
the fakes answer what a pull asks."""

import os
import queue
import signal
import socket
import subprocess
import sys
import threading

import pytest

from conftest import ROOT_DIR, fetch_binary, run_python
from testing.demo import DAYS, EXAMPLES, SERVING, TRADES_PER_DAY, DemoServices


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


@pytest.fixture(scope="module")
def demo_services():
    with DemoServices() as services:
        yield services


# Pulls of AAPL's trades and what the fakes answer: the rows of the days and times asked for,
# each once, however the library cuts the pull into date or time bands ((day, first ms, last ms)
# of the rows expected, or the error).
PULLS = {
    "a day, cut into time bands": (
        dict(date="20240103", start_time="09:30", end_time="16:00"),
        [(20240103, 34_200_000, 57_600_000)]),
    "part of a day, bounds included": (
        dict(date="20240103", start_time="09:40", end_time="09:45"),
        [(20240103, 34_800_000, 35_100_000)]),
    "the four days, cut into date bands": (
        dict(start_date="20240102", end_date="20240105"),
        [(day, 0, 86_399_999) for day in DAYS]),
    "a month, of which they know four days": (
        dict(start_date="20240102", end_date="20240131"),
        [(day, 0, 86_399_999) for day in DAYS]),
    "a day they know nothing of": (dict(date="20240108"), "NotFoundError"),
}
# When the fakes' trades are: one every 300 ms from the open.
TRADE_TIMES = range(34_200_000, 34_200_000 + 300 * TRADES_PER_DAY, 300)


@pytest.mark.parametrize("asked, expected", PULLS.values(), ids=PULLS.keys())
def test_the_fakes_answer_what_a_pull_asks(demo_services, clean_env, asked, expected):
    """As the service would: a band gets its own window's rows, not the whole day, and a
    window without rows is NotFound (which a pull cut into bands takes as an empty band)."""
    import velqor

    for name, value in demo_services.env.items():
        if name.startswith("QUORVIN_"):
            clean_env.setenv(name, value)
    with velqor.Client.from_env() as client:
        try:
            rows = client.market_data.stock_history_trade("AAPL", **asked)
            got = [(t.date, t.ms_of_day) for t in rows]
        except velqor.QuorvinError as e:
            got = type(e).__name__
    if not isinstance(expected, str):
        expected = [(day, ms) for day, first, last in expected
                    for ms in TRADE_TIMES if first <= ms <= last]
    assert got == expected
