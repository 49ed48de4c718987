"""The real-time feed with a callback: SPY quotes and the trades of one SPY call option, printed
as they arrive, for at most ten seconds.

    QUORVIN_API_KEY=... python examples/live_callback.py
"""

import threading

import velqor

enough = threading.Event()
ticks = 0


def on_event(event: velqor.StreamEvent) -> None:
    """Runs on the library's dispatcher thread, one event at a time: keep it short. Every event
    of the feed comes here; its class (or its `kind`) says which it is."""
    global ticks
    if isinstance(event, velqor.Quote):
        print(f"quote {event.contract.symbol} {event.bid} x {event.ask} at {event.ms_of_day}")
    elif isinstance(event, velqor.Trade):
        c = event.contract
        print(f"trade {c.symbol} {c.expiration} {c.strike} {c.right}: "
              f"{event.size} @ {event.price}")
    else:
        print(f"{type(event).__name__} event")  # connection and subscription events
        return
    ticks += 1
    if ticks == 8:
        enough.set()


config = velqor.Config.production()
# The main thread only waits here; "park" keeps the dispatcher from spinning a core meanwhile.
config.wait_mode = "park"

with velqor.Client.from_env(config) as client:
    # Entering starts the session; leaving stops it and waits until the callback has returned.
    with client.streaming(on_event) as session:
        session.subscribe(velqor.Contract.stock("SPY").quote())
        session.subscribe(
            velqor.Contract.option("SPY", expiration="20250117", strike=450, right="C").trade())
        if not enough.wait(timeout=10):
            print("fewer ticks than expected within 10 s")
        print(f"{ticks} ticks; {session.dropped_event_count()} events dropped, "
              f"{session.panic_count()} callback failures")
