"""The local fake feed for the streaming tests: one fake per test module, with certificates made
once per test session, and configurations that reach it quickly."""

import json
import os
import subprocess
import sys
import textwrap
import threading
import time

from testing.fake_procs import ROOT, FakeProcess

STOCK, OPTION, INDEX = 0, 1, 2
QUOTE, TRADE, OPEN_INTEREST, OHLCVC, MARKET_VALUE = 21, 22, 23, 24, 25


def make_certs(directory):
    subprocess.run([sys.executable, "-m", "testing.certs", str(directory)], cwd=ROOT, check=True)
    return directory


class Feed:
    """A running fake feed; `cmd` sends one JSON command and returns the reply. It sends only
    what a test scripts: no heartbeat, so that a quiet line stays quiet."""

    def __init__(self, certs, listeners=1, rcvbuf=None, host="127.0.0.1", heartbeat_ms=0):
        self.certs = certs
        self.host = host
        self.proc = subprocess.Popen(
            [sys.executable, "-u", "-m", "testing.strelq_fake", "--cert", str(certs / "server.pem"),
             "--key", str(certs / "server.key"), "--listeners", str(listeners), "--host", host,
             "--heartbeat-ms", str(heartbeat_ms)]
            + (["--rcvbuf", str(rcvbuf)] if rcvbuf else []),
            cwd=ROOT, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            self.close()
            raise RuntimeError(f"the fake feed did not start: {line!r}")
        self.lock = threading.Lock()
        self.ports = self.cmd({"cmd": "ports"})["ports"]

    def cmd(self, c):
        with self.lock:
            self.proc.stdin.write(json.dumps(c) + "\n")
            self.proc.stdin.flush()
            return json.loads(self.proc.stdout.readline())

    def hosts(self):
        host = f"[{self.host}]" if ":" in self.host else self.host
        return ",".join(f"{host}:{p}" for p in self.ports)

    def received(self, code=None):
        frames = self.cmd({"cmd": "received"})["frames"]
        return [f for f in frames if code is None or f["code"] == code]

    def wait_logins(self, n, timeout=10):
        return self.cmd({"cmd": "wait_logins", "count": n, "timeout": timeout})["ok"]

    def wait_frames(self, code, n, timeout=10):
        return self.cmd({"cmd": "wait_frames", "code": code, "count": n, "timeout": timeout})["ok"]

    def wait_stopped(self, since, timeout=10):
        """Waits until every connection logged in from the `since`-th login on has sent a STOP:
        the fake's reply ("ok", "logins": how many, "unstopped": those without one)."""
        return self.cmd({"cmd": "wait_stopped", "since": since, "timeout": timeout})

    def reset(self):
        self.cmd({"cmd": "accept"})
        self.cmd({"cmd": "login", "modes": [], "default": {"mode": "ok", "permissions": "p"}})
        self.cmd({"cmd": "auto_reply", "result": 0})
        self.cmd({"cmd": "one_per_account", "on": False})
        self.cmd({"cmd": "drop"})

    def ticks(self, contracts, rows):
        assert self.cmd({"cmd": "ticks", "contracts": contracts, "rows": rows}) == {"ok": True}

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def feed_config(velqor, feed, **overrides):
    """Production settings pointed at the fake, its key pinned, short waits, park wait mode."""
    cfg = velqor.Config.production()
    cfg.streaming_hosts = feed.hosts()
    cfg.streaming_spki_pins = (feed.certs / "server.spki").read_text().strip()
    cfg.streaming_timeout_ms = 3000
    cfg.streaming_connect_timeout_ms = 1000
    cfg.streaming_ring_size = 4096
    cfg.wait_mode = "park"
    cfg.park_interval_us = 200
    cfg.reconnect_wait_ms = 1
    cfg.reconnect_wait_max_ms = 20
    cfg.reconnect_jitter = "none"
    cfg.reconnect_replay_pace_ms = 0
    for k, v in overrides.items():
        setattr(cfg, k, v)
    return cfg


def feed_env(feed):
    """The QUORVIN_* variables that point a fresh interpreter's production settings at the fake."""
    return {"QUORVIN_STREAMING_HOSTS": feed.hosts(),
            "QUORVIN_STREAMING_SPKI_PINS": (feed.certs / "server.spki").read_text().strip()}


def wait_for(predicate, timeout=10.0, period=0.005):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(period)
    return predicate()


SPY = {"id": 7, "symbol": "SPY", "sec_type": STOCK}
SPY_OPT = {"id": 8, "symbol": "SPY", "sec_type": OPTION, "expiration": 20250117, "is_call": False,
           "strike": 450000}


def quote_row(cid=7, ms=34_200_000, bid=15025, ask=15030, bid_size=5, date=20240102):
    return {"code": QUOTE, "id": cid,
            "fields": [ms, bid_size, 1, bid, 0, 9, 2, ask, 0, 8, date]}


def trade_row(cid=7, ms=34_200_000, seq=1, size=100, price=15025, date=20240102):
    return {"code": TRADE, "id": cid, "fields": [ms, seq, size, 0, price, 3, 8, date]}


# The start of a child whose name lookups go to a nameserver that never answers (the tests skip
# where the machine does not permit one, on the child's "SKIP" line). HungStarts(n) starts the
# feed on n clients, each from a thread of its own, to a name that hangs in the resolver, and
# tells whether all n lookups reached the nameserver; stop() stops those starts. feed_config(host)
# points at the fake feed the environment names (feed_env), under another host name.
HUNG_LOOKUPS = textwrap.dedent("""
    import os, sys, threading, time
    from testing.silent_nameserver import HUNG_NAME, SilentNameserver, Unavailable
    try:
        NAMESERVER = SilentNameserver.install()
    except Unavailable as e:
        print("SKIP", e, flush=True)
        sys.exit(0)
    import velqor
    CREDS = velqor.Credentials("user@example.com", "pw")
    FEED_PORT = os.environ["QUORVIN_STREAMING_HOSTS"].rsplit(":", 1)[1]

    def say(*words):
        print(*words, flush=True)

    def feed_config(host):
        cfg = velqor.Config.production()
        cfg.streaming_hosts = f"{host}:{FEED_PORT}"
        cfg.streaming_connect_timeout_ms = 1000
        cfg.streaming_timeout_ms = 3000
        cfg.wait_mode = "park"
        return cfg

    class HungStarts:
        def __init__(self, n):
            self.clients = [velqor.StreamingClient(CREDS, feed_config(HUNG_NAME))
                            for _ in range(n)]
            self.threads = [threading.Thread(target=self._start, args=(c,))
                            for c in self.clients]
            for t in self.threads:
                t.start()
            self.seen = NAMESERVER.lookups_seen(n, timeout=10)

        @staticmethod
        def _start(c):
            try:
                c.start_streaming(lambda e: None)
            except (velqor.QuorvinError, RuntimeError):  # failed, or superseded by the stop
                pass

        def stop(self):
            for c in self.clients:
                c.stop_streaming()
            for t in self.threads:
                t.join(10)
            return sum(t.is_alive() for t in self.threads)
""")


def skip_without_nameserver(stdout):
    """Skips the test when its HUNG_LOOKUPS child could not make the silent nameserver."""
    import pytest
    if stdout.startswith("SKIP "):
        pytest.skip("no private nameserver here: " + stdout.splitlines()[0][5:])
