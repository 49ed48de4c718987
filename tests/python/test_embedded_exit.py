"""The exit of a program that embeds the interpreter and finalizes it from an exit handler of its
own (a host application's global interpreter guard). Registered before the module's import, that
handler runs after the module's own exit handler: the interpreter's teardown (the module's exit
hook, the program's atexit callbacks, the release of its objects) still needs the library's
threads then, and its feed sessions still send their STOP. Only where the host set the TLS
library up after registering the teardown does that library's own clean-up run first; the
teardown then cannot send over TLS, and still ends within its bound."""

import os
import subprocess
import time

import pytest

from conftest import child_env, native_helper
from feed_support import feed_env
from testing.strelq_wire import STOP

# The module's exit hook waits at most this long for the feed's stop and for code in flight.
EXIT_WAIT_S = 5.0

PROGRAM = """
import atexit, sys, threading, time
import velqor
CREDS = velqor.Credentials("u@example.com", "pw")
c = velqor.StreamingClient(CREDS, velqor.Config.production())
c.start_streaming(lambda event: None)
FORM = {form!r}
if FORM == "stop in atexit":
    atexit.register(c.stop_streaming)
elif FORM == "close awaited in atexit":
    import asyncio
    async def close():
        await c.__aexit__(None, None, None)
    atexit.register(lambda: asyncio.run(close()))
elif FORM == "daemon frees clients":
    def churn():
        while True:
            d = velqor.StreamingClient(CREDS, velqor.Config.production())
            del d
            time.sleep(0.001)
    threading.Thread(target=churn, daemon=True).start()
print("host: streaming", file=sys.stderr, flush=True)
"""

FORMS = ["streaming at exit", "stop in atexit", "close awaited in atexit", "daemon frees clients"]

# The host's steps before and after its program (embed_exit_host.cpp), and whether the
# teardown runs before the TLS library's clean-up, so that the session's STOP goes out.
ORDERS = {
    "ssl, then the teardown": (["import:ssl", "finalize"], [], True),
    "asyncio, then the teardown": (["import:asyncio", "finalize"], [], True),
    "the teardown, no TLS set-up before the import": (["finalize"], [], True),
    "the teardown registered after the import": ([], ["finalize"], True),
    "the teardown, then ssl": (["finalize", "import:ssl"], [], False),
}


def finalized_in(err):
    lines = [ln for ln in err.splitlines() if ln.startswith("host: finalized in ")]
    assert len(lines) == 1, err
    ms, status = lines[0][len("host: finalized in "):].split(" ms, status ")
    assert status == "0", err
    return int(ms) / 1000


@pytest.mark.parametrize("order", list(ORDERS))
@pytest.mark.parametrize("form", FORMS)
def test_a_host_that_finalizes_from_its_exit_handler_stops_its_feeds_and_exits(
        order, form, feed, tmp_path):
    before, after, stop_goes_out = ORDERS[order]
    program = tmp_path / "program.py"
    program.write_text(PROGRAM.format(form=form))
    host = native_helper("velqor_embed_exit_host")
    stops = len(feed.received(STOP))
    start = time.monotonic()
    try:
        result = subprocess.run([host, *before, f"run:{program}", *after],
                                env=child_env(feed_env(feed)), capture_output=True, text=True,
                                timeout=60)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the host hung at its exit: {e.stderr!r}")
    elapsed = time.monotonic() - start
    err = result.stderr
    assert result.returncode == 0, err
    assert "host: streaming" in err and "host: main returns" in err, err
    assert "Fatal" not in err and "AddressSanitizer" not in err, err
    finalizing = finalized_in(err)
    if stop_goes_out:
        assert feed.wait_frames(STOP, stops + 1, timeout=5), f"no STOP reached the feed: {err}"
        # The exit hook's wait ended with the stop, not at its bound.
        assert finalizing < EXIT_WAIT_S, err
        assert "Traceback" not in err and "Exception ignored" not in err, err
    else:
        # Nothing can go out over TLS any more; the teardown still ends within the hook's bound,
        # and a stop the program asks for then says why it could not be made.
        assert finalizing < EXIT_WAIT_S + 1, err
        if form in ("stop in atexit", "close awaited in atexit"):
            assert ("NetworkError: transport error (connection_closed): the process is exiting and "
                    "the TLS library has been cleaned up") in err, err
    assert elapsed < 30, err


CALLS_IN_THE_TEARDOWN = """
import atexit, sys
import velqor
c = velqor.Client(email="user@example.com", password="pw")
def late():
    say = lambda *words: print("host:", *words, file=sys.stderr, flush=True)
    say("symbols", list(c.market_data.stock_list_symbols()))
    say("builder", type(c.market_data.stock_history_eod_builder("AAPL", "20240102",
                                                                "20240105")).__name__)
    try:
        c.market_data.stock_history_eod("AAPL")
    except TypeError as e:
        say("refused", e)
    c.close()
atexit.register(late)
"""


# The host's teardown runs after the process's static destructors: what the interpreter was given
# of the module (its classes, methods and their argument tables), and what the library's threads
# use, is still whole then.
def test_a_hosts_teardown_calls_the_library_after_the_static_destructors(services, tmp_path):
    services.script_rows("GetStockListSymbols", "symbol", ["AAPL"])
    program = tmp_path / "program.py"
    program.write_text(CALLS_IN_THE_TEARDOWN)
    result = subprocess.run([native_helper("velqor_embed_exit_host"), "import:ssl", "finalize",
                             f"run:{program}"], env=child_env(services.env), capture_output=True,
                            text=True, timeout=60)
    err = result.stderr
    assert result.returncode == 0, err
    assert "AddressSanitizer" not in err and "Traceback" not in err, err
    said = [ln[len("host: "):] for ln in err.splitlines()
            if ln.startswith("host: ") and not ln.startswith(("host: main", "host: finalized"))]
    assert said == ["symbols ['AAPL']", "builder StockHistoryEodBuilder",
                    "refused MarketDataView.stock_history_eod() missing 2 required positional "
                    "arguments: 'start_date' and 'end_date'"], err
    assert finalized_in(err) < EXIT_WAIT_S, err
