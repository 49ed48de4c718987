"""Recording the real-time feed and replaying it: up to a minute of SPY quotes kept as Arrow IPC
segments in a directory, then handed to the same callback again at ten times the recorded pace,
and read back as one table.

    pip install pyarrow                # for reading the recording as a table
    QUORVIN_API_KEY=... python examples/record_and_replay.py [directory]

Without a directory the recording goes to a temporary one, removed at the end.
"""

import sys
import tempfile
import threading
import time
from pathlib import Path

import velqor


def on_event(event: object) -> None:
    """The program's callback: the same for the live session and for the replay."""
    if isinstance(event, velqor.Quote):
        print(f"quote {event.contract.symbol} {event.bid} x {event.ask} at {event.ms_of_day}")


def main(directory: Path) -> None:
    enough = threading.Event()
    quotes = 0

    def live(event: object) -> None:
        nonlocal quotes
        on_event(event)
        if isinstance(event, velqor.Quote):
            quotes += 1
            if quotes == 4:
                enough.set()

    config = velqor.Config.production()
    config.wait_mode = "park"  # the main thread only waits: no core spun meanwhile
    with velqor.Client.from_env(config) as client:
        # Every event from the session's start on, its own among them, goes to the recording;
        # leaving the block ends the session and, before that returns, the recording's segment.
        recording = client.stream.record(directory / "spy", flush_ms=200)
        with client.streaming(live) as session:
            session.subscribe(velqor.Contract.stock("SPY").quote())
            enough.wait(timeout=60)  # a minute at most
    print(f"recorded {recording.rows} events in {recording.segments} segment(s), "
          f"{recording.bytes} bytes")

    # The same callback, as a live session would call it, at ten times the recorded pace.
    began = time.monotonic()
    handed = velqor.replay(directory / "spy", on_event, speed=10)
    print(f"replayed {handed} events at ten times the pace in {time.monotonic() - began:.2f} s")

    table = velqor.recording(directory / "spy").read_all()
    counts = table.column("event_type").value_counts().to_pylist()
    kinds = {c["values"]: c["counts"] for c in sorted(counts, key=lambda c: c["values"])}
    print(f"{table.num_rows} rows read back: {kinds}")


if len(sys.argv) > 1:
    main(Path(sys.argv[1]))
else:
    with tempfile.TemporaryDirectory(prefix="velqor-recording-") as d:
        main(Path(d))
