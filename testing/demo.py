"""The demo: starts the local fakes of the login, the historical service, the feed and the
flat-file servers, scripts what they answer, runs every Python example of examples/ against them
with the QUORVIN_* settings a user would set, and finally pulls a few days of end-of-day bars
with velqor-fetch.

    python -m testing.demo VELQOR_FETCH     the demo
    python -m testing.demo --serve          the fakes alone, scripted as for the demo: prints
                                            their QUORVIN_* settings and serves until Ctrl-C,
                                            a kill or the terminal's end

`DemoServices` is the same set-up for the test that runs each example. As the services do, the
login refuses any key but the demo's, and the historical service a request that the account's
plan does not cover (PLAN_NEEDS)."""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

from testing import stop_request, strelq_wire, tape
from testing.fake_procs import FakeProcess, NotStarted, client_env
from testing.flatfile_fake import FlatFileServers

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES_DIR = os.path.join(ROOT, "examples")
# Every program of examples/, in the order the demo runs them.
EXAMPLES = ["list_endpoints.py", "history_frames.py", "async_calls.py", "chunk_stream.py",
            "trades_to_parquet.py", "dask_backfill.py", "live_callback.py", "live_batches.py",
            "record_and_replay.py",
            "flat_files.py"]
DAYS = [20240102, 20240103, 20240104, 20240105]
# The demo's account: the one key the login accepts, and its subscription plan of each asset
# class (the login's tiers: 0 Free, 1 Value, 2 Standard, 3 Pro), which the historical service
# holds each request to; the Greeks of every option trade need the Pro options plan.
API_KEY = "demo-api-key"
PLAN = {"stock": 2, "options": 1}
PLAN_NEEDS = {"GetOptionHistoryTradeGreeksAll": ["options", 3]}
TRADES_PER_DAY = 5_000  # sent 1,000 rows a chunk
TAPE_TRADES = 4_000  # SPY's tape: about 50 s of a day


def price(v):
    return {"price": [int(round(v * 100)), 8]}


def column(name, values):
    return [{"table": {"headers": [name], "rows": [[v] for v in values]}}]


def eod_table():
    rows = []
    for i, day in enumerate(DAYS):
        o = 185.0 + i
        rows.append([57600000, 57599000, price(o), price(o + 2.5), price(o - 1.25), price(o + 1),
                     50_000_000 + i * 1000, 600_000 + i, day])
    return {"headers": ["created", "last_trade", "open", "high", "low", "close", "volume",
                        "count", "date"],
            "rows": rows}


def trades_table():
    """AAPL's trades of the four days: each day TRADES_PER_DAY, one every 300 ms from the open."""
    rows = [[34_200_000 + i * 300, i, 0, 100 + i % 400, 57, price(185 + d + (i % 997) / 100), day]
            for d, day in enumerate(DAYS) for i in range(TRADES_PER_DAY)]
    return {"headers": ["ms_of_day", "sequence", "condition", "size", "exchange", "price",
                        "date"],
            "rows": rows}


def script(dravoq, method, calls, match=None):
    cmd = {"cmd": "script", "method": method, "calls": calls}
    if match is not None:
        cmd["match"] = match
    reply = dravoq.json_command(cmd)
    if reply != {"ok": True}:
        raise RuntimeError(f"scripting {method} failed: {reply}")


SPY = {"id": 1, "symbol": "SPY", "sec_type": strelq_wire.STOCK}
SPY_CALL = {"id": 2, "symbol": "SPY", "sec_type": strelq_wire.OPTION, "expiration": 20250117,
            "is_call": True, "strike": 450000}


def quote_rows(n):
    """SPY's quotes from 09:30 on 2024-01-02, one every 200 ms."""
    return [{"code": strelq_wire.QUOTE, "id": SPY["id"],
             "fields": [34_200_000 + i * 200, 5 + i, 1, 47510 + i, 0, 9, 2, 47512 + i, 0, 8,
                        20240102]} for i in range(n)]


def trade_rows(n):
    """The SPY call's trades, each 100 ms after one of the quotes."""
    return [{"code": strelq_wire.TRADE, "id": SPY_CALL["id"],
             "fields": [34_200_100 + i * 200, i + 1, 10, 0, 1250 + 5 * i, 3, 8, 20240102]}
            for i in range(n)]


def record(contract):
    return strelq_wire.contract_record(contract["symbol"], contract["sec_type"],
                                       contract.get("expiration"), contract.get("is_call"),
                                       contract.get("strike"))


# What the fake feed plays on a subscription, by message code and contract record.
FEED_PLAYS = {(strelq_wire.QUOTE, record(SPY)): (SPY, quote_rows(4)),
              (strelq_wire.TRADE, record(SPY_CALL)): (SPY_CALL, trade_rows(4))}


class FeedPlayer(threading.Thread):
    """Plays to each connection what it subscribes to, as the feed does: a few of SPY's quotes
    on a subscription to them, a few trades of the SPY call on one to its trades; subscriptions
    to anything else get nothing."""

    def __init__(self, feed, lock):
        super().__init__(daemon=True)
        self.feed = feed
        self.lock = lock  # the tape's player commands the fake too
        self.stopping = threading.Event()

    def run(self):
        since = 0
        try:
            while not self.stopping.is_set():
                with self.lock:
                    reply = self.feed.json_command(
                        {"cmd": "wait_received", "since": since,
                         "codes": [strelq_wire.QUOTE, strelq_wire.TRADE], "timeout": 0.05})
                since = reply["next"]
                time.sleep(0.002)  # the tape's player gets its turn at the shared pipe
                for frame in reply["frames"]:
                    # A subscription's payload: the request id, then the contract's record.
                    play = FEED_PLAYS.get((frame["code"], bytes.fromhex(frame["hex"])[4:]))
                    if play is not None:
                        contract, rows = play
                        with self.lock:
                            self.feed.json_command({"cmd": "ticks", "conn": frame["conn"],
                                                    "contracts": [contract], "rows": rows})
        except (OSError, ValueError):  # the fake went away: the demo is over
            pass

    def stop(self):
        self.stopping.set()
        self.join(timeout=5)


class DemoServices:
    """The four fakes, scripted for the examples, and the environment that points a client at
    them (`env`, the whole environment of a child process)."""

    def __enter__(self):
        self.procs = []
        self.certs = tempfile.TemporaryDirectory(prefix="velqor-demo-certs-")
        try:
            subprocess.run([sys.executable, "-m", "testing.certs", self.certs.name], cwd=ROOT,
                           check=True, start_new_session=True)
            self._start(self.certs.name)
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _start(self, certs):
        def started(p):
            self.procs.append(p)
            return p

        # Each in a session of its own: a terminal's Ctrl-C or hang-up reaches only this
        # process, which stops them in order whenever it comes.
        kaevel = started(FakeProcess("kaevel_fake", detached=True))
        dravoq = started(FakeProcess("dravoq_fake", detached=True))
        feed = started(FakeProcess("strelq_fake", ["--cert", os.path.join(certs, "server.pem"),
                                                   "--key", os.path.join(certs, "server.key")],
                                   detached=True))
        flat_files = started(FlatFileServers(certs, detached=True))
        self.dravoq = dravoq
        self.flat_files = flat_files

        login = {"sessionId": "0f4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d30",
                 "user": {"stockSubscription": PLAN["stock"],
                          "optionsSubscription": PLAN["options"]}}
        kaevel.command(f"reply 200 {json.dumps(login)}")
        kaevel.command(f"accept {json.dumps({'apiKey': API_KEY})}")
        reply = dravoq.json_command({"cmd": "plans", "account": PLAN, "needs": PLAN_NEEDS})
        if reply != {"ok": True}:
            raise RuntimeError(f"giving the historical fake the plans failed: {reply}")
        script(dravoq, "GetStockListSymbols", [column("symbol", ["AAPL", "MSFT", "SPY", "QQQ"])])
        script(dravoq, "GetStockListDates",
               [column("date", [str(d) for d in DAYS])])
        script(dravoq, "GetOptionListExpirations", [column("expiration", ["20250117", "20250221"])])
        script(dravoq, "GetOptionListStrikes",
               [column("strike", [str(s) for s in range(500, 601, 5)])])
        script(dravoq, "GetIndexListSymbols", [column("symbol", ["SPX", "NDX", "VIX"])])
        script(dravoq, "GetOptionListSymbols", [column("symbol", ["SPY", "QQQ", "SPX"])])
        # The histories answer what each call asks, as the service does: a pull cut into date
        # or time bands gets each band's rows once, and a window without rows is NotFound.
        script(dravoq, "GetStockHistoryEod", [[{"table": eod_table(), "chunk_rows": 2,
                                                "zstd": True, "window": True}]])
        script(dravoq, "GetStockHistoryTrade", [[{"table": trades_table(), "chunk_rows": 1_000,
                                                  "zstd": True, "window": True}]])
        # SPY's day of trades, one tape for both services: its history answers any window, and
        # the feed plays its trades to each subscription from the middle of the day on, in
        # real time (the splice's guide, "From history to the live edge").
        self.tape = tape.Tape(trades=TAPE_TRADES, quotes=0)
        script(dravoq, "GetStockHistoryTrade",
               [[{"table": self.tape.trade_table(), "chunk_rows": 1_000, "window": True}]],
               match=tape.SYMBOL)
        # A quote history that never comes: what the asyncio example times out and cancels.
        script(dravoq, "GetStockHistoryQuote", [[{"hang": True}]])

        env = client_env(kaevel.port, dravoq.port)
        env.pop("QUORVIN_EMAIL")
        env.pop("QUORVIN_PASSWORD")
        env["QUORVIN_API_KEY"] = API_KEY
        env.update(flat_files.env)
        env["QUORVIN_STREAMING_HOSTS"] = f"127.0.0.1:{feed.port}"
        with open(os.path.join(certs, "server.spki")) as f:
            env["QUORVIN_STREAMING_SPKI_PINS"] = f.read().strip()
        # The examples import velqor as this interpreter does.
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        self.env = env

        feed.json_command({"cmd": "auto_reply", "result": 0})
        lock = threading.Lock()
        self.player = FeedPlayer(feed, lock)
        self.player.start()
        self.tape_player = tape.TapePlayer(
            feed, self.tape, offset_ms=self.tape.trades[TAPE_TRADES // 2][0], speed=1000,
            codes=[strelq_wire.TRADE], each_from_offset=True, lock=lock)
        self.tape_player.start()

    def settings(self):
        """The QUORVIN_* settings of the examples, one `export` line each."""
        return "\n".join(f"export {k}={v}" for k, v in sorted(self.env.items())
                         if k.startswith("QUORVIN_"))

    def run(self, example, timeout=120, args=(), **kwargs):
        """Runs one program of examples/ as a user would, against the fakes."""
        return subprocess.run([sys.executable, os.path.join(EXAMPLES_DIR, example), *args],
                              env=self.env, cwd=ROOT, timeout=timeout, **kwargs)

    def __exit__(self, *exc):
        for name in ("player", "tape_player"):
            player = getattr(self, name, None)
            if player is not None:
                player.stop()
        for p in reversed(self.procs):
            p.close()
        self.certs.cleanup()


# The last line --serve prints once the fakes answer.
SERVING = "Serving until Ctrl-C."


def say(text):
    """Prints a line where the output may be gone (a closed terminal, a reader that ended): the
    demo goes on without it."""
    try:
        print(text, flush=True)
    except OSError:
        pass


def serve():
    # Ctrl-C, a termination request (kill, timeout) and a terminal that closes (SIGHUP) stop it
    # from the first moment on: the package took the signals over before the demo's imports
    # (testing/__init__.py), and takes them again here for a run it did not recognise. A signal
    # only records the request, which the code below acts on. The fakes run in sessions of their
    # own, which a terminal's signals do not reach: this process stops them itself, in order,
    # whenever and however often the signals come, so that the fakes end and the certificates
    # are removed; a request that came before they start starts none of them.
    stop_request.take_over()
    if not stop_request.requested:
        try:
            with DemoServices() as services:
                if not stop_request.requested:
                    say("The local fakes answer on 127.0.0.1. Run a program against them with "
                        "these settings:\n" + services.settings() + "\n" + SERVING)
                while not stop_request.requested:
                    time.sleep(0.1)
        except (subprocess.CalledProcessError, NotStarted) as e:
            # A child (the certificates' maker, a fake) is in this process group for a moment
            # before it moves into its own session: a Ctrl-C or hang-up to the group that comes
            # then ends it by that signal, and that is the stop, whether or not its handler here
            # has run yet. The set-up has already stopped what it started.
            if -e.returncode not in stop_request.SIGNALS:
                raise
    say("Stopped.")
    # Nothing is left to finish. The interpreter's own end would give the signals their default
    # action back first, so that one still coming (a wrapper that repeats it, a key held down)
    # would end the process by that signal: it ends here instead, its handlers still in place.
    os._exit(0)


def demo(fetch_binary):
    with DemoServices() as services:
        print("The examples run with the settings that point them at the local fakes:")
        print(services.settings(), flush=True)
        for example in EXAMPLES:
            print(f"\n$ python examples/{example}", flush=True)
            done = services.run(example)
            if done.returncode != 0:
                print(f"demo: examples/{example} failed with status {done.returncode}",
                      file=sys.stderr)
                return done.returncode

        args = ["stock_history_eod", "symbol=AAPL", "start_date=20240102", "end_date=20240105"]
        print("\n$ velqor-fetch " + " ".join(args), flush=True)
        return subprocess.run([fetch_binary] + args, env=services.env).returncode


def main(argv):
    ap = argparse.ArgumentParser(prog="python -m testing.demo")
    ap.add_argument("fetch_binary", nargs="?", help="the velqor-fetch program the demo runs")
    ap.add_argument("--serve", action="store_true",
                    help="start the fakes alone, print their settings and serve until Ctrl-C")
    args = ap.parse_args(argv)
    if args.serve:
        return serve()
    if args.fetch_binary is None:
        ap.error("the demo needs the velqor-fetch program (or --serve)")
    return demo(args.fetch_binary)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
