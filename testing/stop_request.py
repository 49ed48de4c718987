"""The stop that `python -m testing.demo --serve` is asked for by a signal: Ctrl-C, a
termination request (kill, timeout) or a hang-up (the end of its terminal). The package takes the
signals over before the demo's own imports run (testing/__init__.py); the demo acts on the
request."""

import signal

SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
requested = False


def _record(signum, frame):
    # Runs between any two steps of the main thread, also inside another run of itself when
    # signals come in a burst, so it takes no lock and does nothing but record the request.
    global requested
    requested = True


def take_over():
    for signum in SIGNALS:
        signal.signal(signum, _record)
