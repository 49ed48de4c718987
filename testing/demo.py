"""The demo pull: starts the local fakes of the login and the historical service, scripts a few
days of end-of-day bars and a list of symbols, and pulls them with velqor-fetch through the
real login, gRPC transport, decoding and typed rows."""

import os
import subprocess
import sys

from testing.fake_procs import FakeProcess, client_env

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def price(v):
    return {"price": [int(round(v * 100)), 8]}


def main(binary):
    with FakeProcess("kaevel_fake") as kaevel, FakeProcess("dravoq_fake") as dravoq:
        rows = []
        for i, day in enumerate([20240102, 20240103, 20240104, 20240105]):
            o = 185.0 + i
            rows.append([57600000, 57599000, price(o), price(o + 2.5), price(o - 1.25), price(o + 1),
                         50_000_000 + i * 1000, 600_000 + i, day])
        eod = {"headers": ["created", "last_trade", "open", "high", "low", "close", "volume",
                           "count", "date"],
               "rows": rows}
        dravoq.json_command({"cmd": "script", "method": "GetStockHistoryEod",
                             "calls": [[{"table": eod, "chunk_rows": 2, "zstd": True}]]})
        dravoq.json_command({"cmd": "script", "method": "GetStockListSymbols",
                             "calls": [[{"table": {"headers": ["symbol"],
                                                   "rows": [["AAPL"], ["MSFT"], ["SPY"]]}}]]})
        env = client_env(kaevel.port, dravoq.port)
        for args in (["stock_list_symbols"],
                     ["stock_history_eod", "symbol=AAPL", "start_date=20240102",
                      "end_date=20240105"]):
            print("$ velqor-fetch " + " ".join(args), flush=True)
            done = subprocess.run([binary] + args, env=env)
            if done.returncode != 0:
                return done.returncode
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
