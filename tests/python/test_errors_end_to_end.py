"""Failures of real calls reach Python as the module's exceptions: a server status with a retry
hint, a refused login, a refused port and an expired deadline, blocking and awaitable alike."""

import asyncio
import socket

import pytest

import velqor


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


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def test_a_refused_port_is_a_network_error(services, clean_env):
    clean_env.setenv("QUORVIN_MARKET_DATA_PORT", str(free_port()))
    with pytest.raises(velqor.NetworkError):
        velqor.Client(api_key="k", config=no_retries())

    async def connect():
        return await velqor.AsyncClient.connect(velqor.Credentials("a@b.c", "pw"), no_retries())

    with pytest.raises(velqor.NetworkError):
        asyncio.run(connect())


def test_an_expired_deadline_is_a_deadline_error(services, client):
    services.script("GetOptionListSymbols", [{"hang": True}])
    with pytest.raises(velqor.DeadlineExceededError) as info:
        client.market_data.option_list_symbols(timeout_ms=50)
    assert isinstance(info.value, velqor.TimeoutError)
