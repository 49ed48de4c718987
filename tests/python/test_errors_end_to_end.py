"""Failures of real calls reach Python as the module's exceptions: a server status with a retry
hint, a refused login, a refused port (the feed's and the flat files' too), an expired deadline
and running out of memory, blocking and awaitable alike."""

import asyncio
import logging
import os
import socket

import pytest

import velqor
from conftest import run_python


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
    with pytest.raises(velqor.NetworkError) as info:
        call(servers)
    assert str(info.value) == f"IO error: {REFUSED}"
    attempts = 1 + len(retried)
    warnings = [r.getMessage() for r in caplog.records
                if r.name == logger and r.levelno == logging.WARNING]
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


OUT_OF_MEMORY = r"""
import asyncio, resource, sys, time, velqor
cfg = velqor.Config.production()
cfg.max_concurrent_requests = 4
cfg.bulk_fetch = "auto"
md = velqor.Client(email="user@example.com", password="pw", config=cfg).market_data
loop = asyncio.new_event_loop()
def used():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * 4096
def blocking(**kw):
    md.stock_history_trade("AAPL", **kw)
def awaited(**kw):
    async def main():
        await md.stock_history_trade_async("AAPL", **kw)
    loop.run_until_complete(main())
async def warm_up():
    await md.stock_list_symbols_async()
md.stock_list_symbols()  # the runtime, its pools and the channel exist before the cap
loop.run_until_complete(warm_up())
one_day = dict(start_date="20240102", end_date="20240102")
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
for form in (blocking, awaited):
    for dates in (one_day, dict(start_date="20240101", end_date="20240131")):
        for timeout_ms in (120_000, 0):
            started = time.monotonic()
            resource.setrlimit(resource.RLIMIT_AS, (used() + 64 * 2**20, hard))
            try:
                form(timeout_ms=timeout_ms, **dates)
                outcome = "returned"
            except BaseException as e:
                outcome = type(e).__name__
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            print(form.__name__, dates["end_date"], timeout_ms, outcome,
                  round(time.monotonic() - started), flush=True)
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
    r = run_python(OUT_OF_MEMORY, timeout=100)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 8, r.stdout
    for line in lines:
        form, _, timeout_ms, outcome, seconds = line.split()
        # The deadline of 120 s is never what ends the call: the fault ends it at once.
        assert outcome == "MemoryError" and int(seconds) < 20, line
