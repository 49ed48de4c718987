"""Recording the feed, and replaying a recording, against the live feed in one run.

A recording of about 1,000,000 frames of every kind (delta rows) is played by the fake feed to a
StreamingClient with a counting callback, unpaced, twice: without a recording and with one beside
the callback (client.record). Then the recording the library made is replayed. In one run:
  recorded_ratio        events/s at the callback with a recording / without; goal >= 0.8
  recorder_peak_mib     the process's peak resident size during the recorded run over the
                        unrecorded run's (what the recorder held on top), MiB
  events_lost           events the callback saw that the recording lacks (goal 0), and
                        recorder_waits, times delivery waited for the recorder's queue
  replay_ratio          velqor.replay into the same counting callback, events/s / the live
                        session's unrecorded rate
  replay_batches_ratio  velqor.replay_batches rows/s / client.stream.batches() rows/s over the
                        same frames (a Client against the local login and historical fakes)
The ring has 2^21 slots; a run that dropped an event is refused. The last line is one JSON object.

    python bench/record/run.py [--frames 1000000] [--rounds 3] [--smoke]

--smoke runs the same steps on 20,000 frames, one round, in seconds.
"""

import argparse
import contextlib
import importlib.util
import json
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from bench.support.checkout import ROOT  # noqa: E402
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

import velqor  # noqa: E402
from feed_support import Feed, make_certs  # noqa: E402
from testing.strelq_fake import write_recording  # noqa: E402

# The feed benchmark's live session and its Arrow rate: the same measures here.
_spec = importlib.util.spec_from_file_location("feed_bench", os.path.join(ROOT, "bench", "feed",
                                                                          "run.py"))
feed_bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(feed_bench)


class Counter(feed_bench.Counter):
    """Counts the events, and apart the recorder's reports, which are not recorded."""
    __slots__ = ("reports",)

    def __init__(self):
        super().__init__()
        self.reports = 0

    def __call__(self, event):
        self.n += 1
        if type(event) is velqor.RecordingBehind:
            self.reports += 1


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def live_run(feed, path, events, record_to=None):
    """Events/s at a counting callback over the fake's unpaced replay, the peak resident size
    meanwhile, and the recording's handle when one ran."""
    client = feed_bench.streaming_client(feed)
    rec = client.record(record_to) if record_to else None
    counter = Counter()
    start_n, t0 = feed_bench.start_unpaced_replay(client, feed, path, counter)
    peak = [rss_kib()]
    elapsed = feed_bench.wait_counted(counter, start_n + events,
                                      lambda: peak.append(max(peak.pop(), rss_kib()))) - t0
    peak = peak[0]
    delivered = counter.n - start_n
    dropped = client.dropped_event_count()
    client.stop_streaming()
    # The feed's own events (a heartbeat) may come on top of the replay's.
    if dropped or delivered < events:
        sys.exit(f"refused: {dropped} events dropped, {delivered} of {events} delivered")
    return delivered / elapsed, peak, rec, counter.n - counter.reports


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--smoke", action="store_true", help="few frames, to check the benchmark runs")
    args = ap.parse_args()
    if args.smoke:
        args.frames, args.rounds = 20_000, 1
    with tempfile.TemporaryDirectory(prefix="velqor-record-bench-") as tmp:
        result = measure(args, tmp)
    print(json.dumps(result))


def measure(args, tmp):
    path = os.path.join(tmp, "frames.bin")
    write_recording(path, args.frames, seed=3)
    with open(path, "rb") as f:
        events, data_rows, _ = feed_bench.python_decoder_rate(f.read())
    plain, recorded, peaks, lost, waits = [], [], [], [], []
    rec_dir = pathlib.Path(tmp) / "rec"
    with contextlib.closing(Feed(make_certs(pathlib.Path(tmp) / "certs"))) as feed:
        feed.reset()
        for r in range(args.rounds):
            # Side by side in each round: the machine's load drifts within a run.
            rate, peak_plain, _, _ = live_run(feed, path, events)
            plain.append(rate)
            shutil.rmtree(rec_dir, ignore_errors=True)
            rate, peak_rec, rec, seen = live_run(feed, path, events, rec_dir)
            recorded.append(rate)
            peaks.append(max(0, peak_rec - peak_plain) / 1024)
            lost.append(seen - rec.rows)
            waits.append(rec.waits)
            print(f"round {r + 1}: {plain[-1]:,.0f} events/s unrecorded, {recorded[-1]:,.0f} "
                  f"recorded ({rec.rows} rows, {rec.segments} segment(s), {rec.bytes:,} bytes, "
                  f"{rec.waits} waits)", flush=True)
        live_rows_rate = feed_bench.arrow_rate(feed, path, data_rows, 1 << 21)

    replay_rates, batch_rates = [], []
    for _ in range(args.rounds):
        counter = Counter()
        t0 = time.perf_counter()
        velqor.replay(rec_dir, counter)
        replay_rates.append(counter.n / (time.perf_counter() - t0))
        rows = 0
        t0 = time.perf_counter()
        for batch in velqor.replay_batches(rec_dir):
            rows += batch.num_rows
        batch_rates.append(rows / (time.perf_counter() - t0))
    unrecorded = statistics.median(plain)
    out = {
        # Each round's recorded rate over the unrecorded one measured just before it.
        "recorded_ratio": round(statistics.median(r / p for r, p in zip(recorded, plain)), 3),
        "recorder_peak_mib": round(max(peaks), 1),
        "events_lost": max(lost),
        "recorder_waits": max(waits),
        "replay_ratio": round(statistics.median(replay_rates) / unrecorded, 2),
        "replay_batches_ratio": round(statistics.median(batch_rates) / live_rows_rate, 2),
        "unrecorded_events_per_s": round(unrecorded),
        "replay_events_per_s": round(statistics.median(replay_rates)),
        "replay_batches_rows_per_s": round(statistics.median(batch_rates)),
        "live_batches_rows_per_s": round(live_rows_rate),
        "frames": args.frames,
        "events": events,
    }
    for k, v in out.items():
        print(f"{k}: {v}", flush=True)
    return out


if __name__ == "__main__":
    main()
