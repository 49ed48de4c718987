"""Local fakes of the vendor's services, for the tests, the benchmarks and the demo."""

import sys


def _take_over_stop_signals():
    import _signal  # built in and loaded by the interpreter's start-up: nothing to import first

    # Held back while the handlers are imported, then delivered to them.
    held = {_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP}
    mask = _signal.pthread_sigmask(_signal.SIG_BLOCK, held)
    try:
        from testing import stop_request

        stop_request.take_over()
    finally:
        _signal.pthread_sigmask(_signal.SIG_SETMASK, mask)


# `python -m testing.demo --serve` stops on a signal from its first moment on. The interpreter
# imports this package before any line of the demo, whose own imports take a while, so it takes
# its signals over here, the first of its code that runs. While the interpreter looks for the
# module, sys.argv[0] is "-m" and the word of the command line before the arguments names it.
if (sys.argv[0] == "-m" and "--serve" in sys.argv[1:]
        and sys.orig_argv[-len(sys.argv)].endswith("testing.demo")):
    _take_over_stop_signals()
