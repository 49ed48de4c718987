"""The demo: starts the local fakes of the login, the historical service, the feed and the
flat-file servers, scripts what they answer, then runs the Python example
examples/list_endpoints.py against them with the QUORVIN_* settings a user would set, and
finally pulls a few days of end-of-day bars with velqor-fetch (the Python typed rows come
later)."""

import os
import subprocess
import sys
import tempfile
import threading

from testing.fake_procs import FakeProcess, client_env
from testing.flatfile_fake import FlatFileServers

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLE = os.path.join(ROOT, "examples", "list_endpoints.py")


def price(v):
    return {"price": [int(round(v * 100)), 8]}


def column(name, values):
    return [{"table": {"headers": [name], "rows": [[v] for v in values]}}]


def script(dravoq, method, calls):
    dravoq.json_command({"cmd": "script", "method": method, "calls": calls})


def play_feed(feed):
    """Once the example has subscribed, the fake feed sends it two quotes and two trades."""
    feed.json_command({"cmd": "auto_reply", "result": 0})
    feed.json_command({"cmd": "wait_frames", "code": 22, "count": 1, "timeout": 60})
    feed.json_command({
        "cmd": "ticks",
        "contracts": [{"id": 1, "symbol": "SPY", "sec_type": 0},
                      {"id": 2, "symbol": "SPY", "sec_type": 1, "expiration": 20250117,
                       "is_call": True, "strike": 450000}],
        "rows": [{"code": 21, "id": 1, "fields": [34200000, 5, 1, 47510, 0, 9, 2, 47512, 0, 8,
                                                  20240102]},
                 {"code": 22, "id": 2, "fields": [34200100, 1, 10, 0, 1250, 3, 8, 20240102]},
                 {"code": 21, "id": 1, "fields": [34200200, 7, 1, 47511, 0, 3, 2, 47513, 0, 8,
                                                  20240102]},
                 {"code": 22, "id": 2, "fields": [34200300, 2, 5, 0, 1255, 3, 8, 20240102]}]})


def main(fetch_binary):
    certs = tempfile.mkdtemp(prefix="velqor-demo-certs-")
    subprocess.run([sys.executable, "-m", "testing.certs", certs], cwd=ROOT, check=True)
    feed_args = ["--cert", os.path.join(certs, "server.pem"),
                 "--key", os.path.join(certs, "server.key")]
    with FakeProcess("kaevel_fake") as kaevel, FakeProcess("dravoq_fake") as dravoq, \
            FakeProcess("strelq_fake", feed_args) as feed, FlatFileServers(certs) as flat_files:
        kaevel.command('reply 200 {"sessionId": "0f4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d30", '
                       '"user": {"stockSubscription": 2, "optionsSubscription": 1}}')
        script(dravoq, "GetStockListSymbols", [column("symbol", ["AAPL", "MSFT", "SPY", "QQQ"])])
        script(dravoq, "GetStockListDates",
               [column("date", ["20240102", "20240103", "20240104", "20240105"])])
        script(dravoq, "GetOptionListExpirations", [column("expiration", ["20250117", "20250221"])])
        script(dravoq, "GetOptionListStrikes",
               [column("strike", [str(s) for s in range(500, 601, 5)])])
        script(dravoq, "GetIndexListSymbols", [column("symbol", ["SPX", "NDX", "VIX"])])
        script(dravoq, "GetOptionListSymbols", [column("symbol", ["SPY", "QQQ", "SPX"])])
        rows = []
        for i, day in enumerate([20240102, 20240103, 20240104, 20240105]):
            o = 185.0 + i
            rows.append([57600000, 57599000, price(o), price(o + 2.5), price(o - 1.25), price(o + 1),
                         50_000_000 + i * 1000, 600_000 + i, day])
        eod = {"headers": ["created", "last_trade", "open", "high", "low", "close", "volume",
                           "count", "date"],
               "rows": rows}
        script(dravoq, "GetStockHistoryEod", [[{"table": eod, "chunk_rows": 2, "zstd": True}]])

        env = client_env(kaevel.port, dravoq.port)
        env["QUORVIN_API_KEY"] = "demo-api-key"
        env.update(flat_files.env)
        env["QUORVIN_STREAMING_HOSTS"] = f"127.0.0.1:{feed.port}"
        with open(os.path.join(certs, "server.spki")) as f:
            env["QUORVIN_STREAMING_SPKI_PINS"] = f.read().strip()
        player = threading.Thread(target=play_feed, args=(feed,), daemon=True)
        player.start()
        shown = " ".join(f"{k}={v}" for k, v in sorted(env.items())
                         if k.startswith("QUORVIN_") and k not in ("QUORVIN_EMAIL",
                                                                   "QUORVIN_PASSWORD"))
        print(f"$ {shown} python examples/list_endpoints.py", flush=True)
        done = subprocess.run([sys.executable, EXAMPLE], env=env)
        if done.returncode != 0:
            return done.returncode

        args = ["stock_history_eod", "symbol=AAPL", "start_date=20240102", "end_date=20240105"]
        print("\n$ velqor-fetch " + " ".join(args), flush=True)
        return subprocess.run([fetch_binary] + args, env=env).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
