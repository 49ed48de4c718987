"""Failures of real calls reach Python as the module's exceptions: a server status with a retry
hint, a refused login, a refused port (the feed's and the flat files' too), an expired deadline
and running out of memory, blocking and awaitable alike."""

import asyncio
import json
import logging
import os
import re
import socket

import pytest

import velqor
from conftest import run_python
from log_support import LogRecords


def no_retries():
    cfg = velqor.Config.production()
    cfg.retry_max_attempts = 1
    return cfg


def test_a_status_with_a_retry_hint_is_a_rate_limit_error_with_retry_after(services):
    services.script("GetStockListSymbols",
                    [{"status": 8, "message": "slow down", "retry_after_ms": 1500}])
    with velqor.Client(api_key="k", config=no_retries()) as c:
        with pytest.raises(velqor.RateLimitError) as info:
            c.market_data.stock_list_symbols()
        assert info.value.retry_after == 1.5
        assert "slow down" in str(info.value)

        async def awaited():
            return await c.market_data.stock_list_symbols_async()

        with pytest.raises(velqor.RateLimitError) as info:
            asyncio.run(awaited())
        assert info.value.retry_after == 1.5


@pytest.mark.parametrize("status, exc", [(5, velqor.NotFoundError), (14, velqor.UnavailableError),
                                         (3, velqor.QuorvinError)])
def test_statuses_map_to_their_classes(services, status, exc):
    services.script("GetIndexListSymbols", [{"status": status, "message": "says the server"}])
    with velqor.Client(api_key="k", config=no_retries()) as c:
        with pytest.raises(exc) as info:
            c.market_data.index_list_symbols()
    assert str(info.value).startswith("gRPC status ") and "says the server" in str(info.value)


def test_a_refused_login_is_invalid_credentials(services):
    services.kaevel.command('reply 401 {"error": "bad credentials"}')
    with pytest.raises(velqor.InvalidCredentialsError):
        velqor.Client(email="user@example.com", password="wrong")


def test_the_login_refuses_a_key_or_password_it_does_not_know(services):
    """The fakes' login, told the account's credentials, refuses any other key or password as
    the service does (the demo's and the docs' examples show it), and logs the account in."""
    services.kaevel.command('accept {"apiKey": "the-key"}')
    services.kaevel.command('accept {"email": "user@example.com", "password": "pw"}')
    for wrong in ({"api_key": "not-the-key"}, {"email": "user@example.com", "password": "no"}):
        with pytest.raises(velqor.InvalidCredentialsError) as info:
            velqor.Client(**wrong)
        assert str(info.value) == ("Authentication error (InvalidCredentials): invalid "
                                   "credentials (server returned 401/404)")
    for right in ({"api_key": "the-key"}, {"email": "user@example.com", "password": "pw"}):
        with velqor.Client(**right) as c:
            assert c.session_uuid()


def test_the_service_refuses_a_request_beyond_the_account_s_plan(services):
    """The fakes' historical service, given the account's plans, refuses the methods that need a
    higher one with PermissionDenied, a SubscriptionError naming the plans, and serves the rest."""
    assert services.dravoq.json_command({
        "cmd": "plans", "account": {"stock": 2, "options": 1},
        "needs": {"GetStockListSymbols": ["stock", 3], "GetIndexListSymbols": ["stock", 2]}}) \
        == {"ok": True}
    services.script("GetIndexListSymbols",
                    [{"table": {"headers": ["symbol"], "rows": [["SPX"]]}}])
    with velqor.Client(api_key="k", config=no_retries()) as c:
        with pytest.raises(velqor.SubscriptionError) as info:
            c.market_data.stock_list_symbols()
        assert str(info.value) == (
            "gRPC status PermissionDenied: subscription required: the request needs the Pro "
            "stock plan or above; this account's stock plan is Standard")
        assert list(c.market_data.index_list_symbols()) == ["SPX"]


def test_a_login_whose_connection_drops_after_the_request_is_not_retried(services):
    # The request may have reached the service: it is an AuthenticationError at once, not the
    # NetworkError of a connection that could not be made (which is tried three times).
    services.kaevel.command("drop on")
    before = services.logins()
    with pytest.raises(velqor.AuthenticationError) as info:
        velqor.Client(email="user@example.com", password="pw")
    assert not isinstance(info.value, (velqor.InvalidCredentialsError, velqor.NetworkError))
    assert "Kaevel API request failed: Empty reply from server" in str(info.value), info.value
    assert services.logins() == before + 1


@pytest.fixture
def closed_ports():
    """Two ports that refuse connects: bound, never listening, and kept so (a port found free and
    let go could meanwhile be given to a server of a test running beside this one)."""
    with socket.socket() as a, socket.socket() as b:
        a.bind(("127.0.0.1", 0))
        b.bind(("127.0.0.1", 0))
        yield a.getsockname()[1], b.getsockname()[1]


@pytest.fixture
def closed_port(closed_ports):
    return closed_ports[0]


def test_a_refused_port_is_a_network_error(services, clean_env, closed_port):
    clean_env.setenv("QUORVIN_MARKET_DATA_PORT", str(closed_port))
    with pytest.raises(velqor.NetworkError):
        velqor.Client(api_key="k", config=no_retries())

    async def connect():
        return await velqor.AsyncClient.connect(velqor.Credentials("a@b.c", "pw"), no_retries())

    with pytest.raises(velqor.NetworkError):
        asyncio.run(connect())


def start_feed(servers):
    cfg = velqor.Config.production()
    cfg.streaming_hosts = ",".join(servers)
    velqor.StreamingClient(velqor.Credentials("u@example.com", "pw"), cfg).start_streaming(
        lambda e: None)


def pull_flat_file(servers):
    cfg = velqor.Config.production()
    cfg.flatfiles_servers = ",".join(servers)
    cfg.flatfiles_max_attempts = 2
    cfg.flatfiles_initial_backoff_secs = cfg.flatfiles_max_backoff_secs = 1
    cfg.flatfiles_jitter = False
    with velqor.Client(email="u@example.com", password="pw", config=cfg) as c:
        c.flat_files.option_eod("20240102")


REFUSED = "Connection refused (os error 111)"
# A start or a pull whose servers (two closed ports) all refuse it: (the call, its logger, the
# warning of a server that failed, the warnings of the attempts that are tried again).
REFUSED_CONNECTS = {
    "the feed": (start_feed, "velqor.strelq.connection", "STRELQ connection failed", []),
    "the flat files": (pull_flat_file, "flatfiles", "flat-file connect/login failed",
                       [f"flatfile_request: transient failure, will retry attempt=1 "
                        f"max_attempts=2 backoff_ms=1000 error=IO error: {REFUSED}"]),
}


# The error is the last server's, as it is; the servers tried are in the warnings, one for each
# server each attempt, and so are the attempts tried again.
@pytest.mark.parametrize("case", REFUSED_CONNECTS)
def test_a_refused_connect_is_the_last_servers_error(services, closed_ports, caplog, case):
    call, logger, failed, retried = REFUSED_CONNECTS[case]
    servers = [f"127.0.0.1:{p}" for p in closed_ports]
    caplog.set_level(logging.WARNING)
    attempts = 1 + len(retried)
    # The flat-file pull makes its warnings on an I/O worker: they may come after it has raised.
    with LogRecords(logger, lambda r: r.name == logger and r.levelno == logging.WARNING) as arrived:
        with pytest.raises(velqor.NetworkError) as info:
            call(servers)
        assert str(info.value) == f"IO error: {REFUSED}"
        assert arrived.wait(len(servers) * attempts + len(retried)), arrived.messages
    warnings = arrived.messages
    assert [w for w in warnings if w.startswith(failed)] == [
        f"{failed} server={server} error=IO error: {REFUSED}" for server in servers] * attempts
    assert [w for w in warnings if not w.startswith(failed)] == retried


def test_an_expired_deadline_is_a_deadline_error(services, client):
    services.script("GetOptionListSymbols", [{"hang": True}])
    with pytest.raises(velqor.DeadlineExceededError) as info:
        client.market_data.option_list_symbols(timeout_ms=50)
    assert isinstance(info.value, velqor.TimeoutError)


def under_sanitizers():
    """The sanitizers reserve terabytes of address space, so no address-space cap can hold."""
    return (os.environ.get("VELQOR_SANITIZE") == "1"
            or "libasan" in os.environ.get("LD_PRELOAD", ""))


# Where memory has run out the C library still makes a thread's block of a module's thread-local
# storage on its first use (with the dynamic loader's malloc), and ends the process when it cannot
# ("cannot allocate memory for thread-local data: ABORT"); whether a piece small enough is left
# is luck. The children below preload a shim that fails the loader's mallocs while `capped` runs,
# as on a heap with nothing left, so a block first used there ends the process every time. The
# C++ runtime must not be loaded before the extension brings it (the C library makes the blocks
# of what is loaded at the start as each thread starts, and nothing would be left to fail).
CAPPED = r"""
with open("/proc/self/maps") as f:
    assert "libstdc++" not in f.read(), "the C++ runtime is loaded at the start: nothing to test"
import ctypes, json, resource, time
refuse_blocks = ctypes.CDLL(None).velqor_tls_block_shim_refuse
refuse_blocks.restype, refuse_blocks.argtypes = ctypes.c_ulong, [ctypes.c_int]
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
def used():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * 4096
def capped(call, room):
    # The outcome of call() with `room` bytes of address space to spare and no new thread-local
    # block to be had, and the seconds it took.
    started = time.monotonic()
    resource.setrlimit(resource.RLIMIT_AS, (used() + room, hard))
    refuse_blocks(1)
    try:
        call()
        outcome = "returned"
    except BaseException as e:
        outcome = f"{type(e).__name__}: {e}"
    finally:
        refuse_blocks(0)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    return outcome, round(time.monotonic() - started)
def report(*words):
    print(json.dumps(words), flush=True)
"""


def run_capped(code, timeout=60):
    """The child's reports (CAPPED's report), once it ended with status 0 and the shim saw the
    loader's mallocs, as the child's last report says."""
    from native_support import native_helper

    r = run_python(CAPPED + code + "\nreport('loader mallocs', refuse_blocks(0))\n",
                   env={"LD_PRELOAD": native_helper("libvelqor_tls_block_shim.so")},
                   timeout=timeout)
    assert r.returncode == 0, r.stderr
    reports = [json.loads(line) for line in r.stdout.splitlines()]
    assert reports and reports[-1][0] == "loader mallocs" and reports[-1][1] > 0, r.stdout
    return reports[:-1]


OUT_OF_MEMORY = r"""
import asyncio, velqor
from conftest import arm_fault
cfg = velqor.Config.production()
cfg.max_concurrent_requests = 4
cfg.bulk_fetch = "auto"
md = velqor.Client(email="user@example.com", password="pw", config=cfg).market_data
closing = velqor.Client(email="user@example.com", password="pw", config=cfg)
loop = asyncio.new_event_loop()
def blocking(**kw):
    md.stock_history_trade("AAPL", **kw)
def awaited(**kw):
    async def main():
        await md.stock_history_trade_async("AAPL", **kw)
    loop.run_until_complete(main())
async def warm_up():
    await md.stock_list_symbols_async()
async def close():
    await closing.__aexit__(None, None, None)
md.stock_list_symbols()  # the runtime, its pools and the channel exist before the cap
loop.run_until_complete(warm_up())
# A library thread's first exception once memory has run out, every time: the close's job throws
# on a thread of the blocking pool, where nothing has thrown before.
arm_fault("blocking_job")
report("close", *capped(lambda: loop.run_until_complete(close()), 64 * 2**20))
loop.run_until_complete(close())
one_day = dict(start_date="20240102", end_date="20240102")
for form in (blocking, awaited):
    for dates in (one_day, dict(start_date="20240101", end_date="20240131")):
        for timeout_ms in (120_000, 0):
            report(form.__name__, dates["end_date"], timeout_ms,
                   *capped(lambda: form(timeout_ms=timeout_ms, **dates), 64 * 2**20))
"""


@pytest.mark.skipif(under_sanitizers(), reason="address-space caps do not hold under ASan")
def test_running_out_of_memory_in_a_call_is_memory_error_at_once(services, tmp_path):
    # Far more rows than the cap leaves room for: a zstd chunk of 5000 rows sent again and again.
    from stream_support import table
    from testing.dravoq_fake import encode_chunks, write_messages

    big = tmp_path / "big.msgs"
    write_messages(big, encode_chunks(table("stock_history_trade", 5000), use_zstd=True) * 1000)
    services.script_rows("GetStockListSymbols", "symbol", ["AAPL"])
    services.script("GetStockHistoryTrade", [{"file": str(big)}])
    reports = run_capped(OUT_OF_MEMORY, timeout=100)
    assert len(reports) == 9, reports
    (_, closed, _), calls = reports[0], reports[1:]
    assert re.fullmatch(r'RuntimeError: client close task failed: task [1-9][0-9]* panicked with '
                        r'message "injected fault"', closed), closed
    for form, _, timeout_ms, outcome, seconds in calls:
        # The deadline of 120 s is never what ends the call: the fault ends it at once.
        assert outcome.startswith("MemoryError") and seconds < 20, (form, timeout_ms, outcome)


PROGRAM_THREAD_OUT_OF_MEMORY = r"""
import threading, velqor
from testing.decode_crosscheck import build_case
case, records = build_case("trade", "plain")
def decode():
    velqor.decode_response_bytes("stock_history_trade", records * 400)
report("the importing thread", capped(decode, 8 * 2**20)[0])
def program_thread():
    velqor.decode_response_bytes("stock_history_trade", [])  # its first call, memory to spare
    report("a thread of the program", capped(decode, 8 * 2**20)[0])
thread = threading.Thread(target=program_thread)
thread.start()
thread.join()
"""


@pytest.mark.skipif(under_sanitizers(), reason="address-space caps do not hold under ASan")
def test_a_thread_of_the_program_that_called_before_runs_out_of_memory_as_memory_error():
    # The call fails on the calling thread itself, by a C++ exception there, its first.
    reports = run_capped(PROGRAM_THREAD_OUT_OF_MEMORY)
    assert [(who, outcome.split(":")[0]) for who, outcome in reports] == [
        ("the importing thread", "MemoryError"), ("a thread of the program", "MemoryError")]
