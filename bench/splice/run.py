"""A subscription that starts in the past (stream.subscribe(sub, since=...)) against the plain
feed, on the same trades of one tape (testing/tape.py).

The tape's first half is the day's history (answered by the historical fake), its second half is
played live by the fake feed, all of it at once. For each form:
  callback_events_per_s   trades/s at a counting callback, from the subscribe to the tape's last
                          trade: the history caught up, then live
  batch_rows_per_s        trade rows/s through client.stream.batches(), the same way
  plain_*                 the same tape's trades all played live to a plain subscription
  callback_ratio, batch_ratio   spliced over plain: what the splice costs per event
The last line is one JSON object.

    python bench/splice/run.py [--trades 2000000] [--smoke]

--smoke runs the same steps on 4,000 trades, in seconds.
"""

import argparse
import json
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bench.support.checkout import ROOT  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

import velqor  # noqa: E402
from feed_support import Feed, feed_config, make_certs  # noqa: E402
from testing import strelq_wire  # noqa: E402
from testing.fake_procs import FakeProcess, client_env  # noqa: E402
from testing.tape import OPEN_MS, SYMBOL, Tape, TapePlayer  # noqa: E402

SPY = velqor.Contract.stock(SYMBOL)


def timed(feed, dravoq, tape, spliced, batches):
    """Trades/s from the subscribe to the tape's last trade at the consumer."""
    # The plain subscription gets the whole tape live; the spliced one its second half.
    offset = OPEN_MS - 1 if not spliced else tape.trades[len(tape.trades) // 2][0]
    player = TapePlayer(feed, tape, offset_ms=offset)
    player.start()
    kw = {"since": "09:30"} if spliced else {}
    last = tape.trades[-1][:2]
    cfg = feed_config(velqor, feed, streaming_ring_size=1 << 21, streaming_timeout_ms=60_000)
    try:
        with velqor.Client(email="bench@example.com", password="pw", config=cfg) as client:
            done = threading.Event()
            count = [0]
            if batches:
                stream = client.stream.batches(linger_ms=20)
                watchdog = threading.Timer(600, stream.close)
                watchdog.start()
                client.stream.subscribe(SPY.trade(), **kw)
                t0 = time.perf_counter()
                player.wait_subscribed(strelq_wire.TRADE)
                player.advance_to(tape.last_ms)
                for batch in stream:
                    trades = batch.filter(batch.column("event_type").to_numpy(
                        zero_copy_only=False) == "trade")
                    count[0] += trades.num_rows
                    if trades.num_rows and (trades.column("ms_of_day")[-1].as_py(),
                                            trades.column("sequence")[-1].as_py()) == last:
                        break
                elapsed = time.perf_counter() - t0
                watchdog.cancel()
                stream.close()
            else:
                def on_event(e):
                    if e.kind == "trade":
                        count[0] += 1
                        if (e.ms_of_day, e.sequence) == last:
                            done.set()

                client.stream.start_streaming(on_event)
                client.stream.subscribe(SPY.trade(), **kw)
                t0 = time.perf_counter()
                player.wait_subscribed(strelq_wire.TRADE)
                player.advance_to(tape.last_ms)
                if not done.wait(600):
                    sys.exit("refused: the tape's last trade never came")
                elapsed = time.perf_counter() - t0
                client.stream.stop_streaming()
    finally:
        player.stop()
    want = len(tape.trades)
    if count[0] != want:
        sys.exit(f"refused: {count[0]} of {want} trades delivered")
    return count[0] / elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--trades", type=int, default=2_000_000)
    ap.add_argument("--smoke", action="store_true")
    args = ap.parse_args()
    n = 4_000 if args.smoke else args.trades
    tape = Tape(trades=n, quotes=0, seed=3)
    with tempfile.TemporaryDirectory(prefix="velqor-bench-splice-") as d, \
            FakeProcess("kaevel_fake") as kaevel, FakeProcess("dravoq_fake") as dravoq:
        body = json.dumps({"sessionId": "0f4d8a52-3c1b-4e7a-9b6d-2a5e8c7f1d30"})
        assert kaevel.command(f"reply 200 {body}") == "ok"
        os.environ.update({k: v for k, v in client_env(kaevel.port, dravoq.port).items()
                           if k.startswith("QUORVIN_")})
        tape.script_history(dravoq)
        feed = Feed(make_certs(__import__("pathlib").Path(d)), heartbeat_ms=200)
        try:
            result = {"trades": n}
            for form, batches in (("callback_events_per_s", False), ("batch_rows_per_s", True)):
                result[form] = round(timed(feed, dravoq, tape, True, batches))
                result["plain_" + form] = round(timed(feed, dravoq, tape, False, batches))
            result["callback_ratio"] = round(
                result["callback_events_per_s"] / result["plain_callback_events_per_s"], 3)
            result["batch_ratio"] = round(
                result["batch_rows_per_s"] / result["plain_batch_rows_per_s"], 3)
        finally:
            feed.close()
    print(json.dumps(result))


if __name__ == "__main__":
    main()
