"""Client, its views, AsyncClient, MarketDataClient and StreamingClient against the fakes:
choosing the credentials, the environments, the session queries, closing, the context managers,
the attribute surfaces of the wrappers, and a historical connect while feed lookups hang."""

import asyncio
import json
import re
import threading
import time

import pytest

import velqor
from conftest import SESSION, run_python, wait_for
from feed_support import HUNG_LOOKUPS, feed_env, skip_without_nameserver

OTHER_SESSION = "5b2e9c1a-7d40-4f8e-a6b3-0c9d8e7f6a51"

NO_AUTH = ("no authentication argument given — pass api_key=..., the email=... and password=... "
           "pair, or credentials=...")
CONFLICT = ("conflicting authentication arguments — pass exactly one of api_key, the "
            "email/password pair, or credentials")
HALF = "email/password authentication needs both email= and password="
CLOSED = "client is closed; construct a new client to make further calls"


def creds():
    return velqor.Credentials("user@example.com", "pw")


@pytest.mark.parametrize("kwargs, text", [
    ({}, NO_AUTH),
    ({"api_key": "k", "email": "a@b.c"}, CONFLICT),
    ({"api_key": "k", "password": "pw"}, CONFLICT),
    ({"credentials": "CREDS", "password": "pw"}, CONFLICT),
    ({"credentials": "CREDS", "api_key": "k", "password": "pw"}, CONFLICT),
    ({"credentials": "CREDS", "email": "a@b.c", "password": "pw"}, CONFLICT),
    ({"password": "pw"}, HALF),
    ({"email": "a@b.c"}, HALF),
    # The authentication rule comes before the configuration is looked at.
    ({"market_data_type": "nonsense"}, NO_AUTH),
])
def test_authentication_arguments(services, kwargs, text):
    if kwargs.get("credentials") == "CREDS":
        kwargs["credentials"] = creds()
    before = services.logins()
    with pytest.raises(velqor.ConfigError) as info:
        velqor.Client(**kwargs)
    assert str(info.value) == text
    assert services.logins() == before


@pytest.mark.parametrize("kwargs, param", [
    ({"credentials": creds(), "config": 1}, "config"),
    ({"credentials": "x"}, "credentials"),
    ({"api_key": 1}, "api_key"),
    ({"api_key": "k", "streaming_type": 2}, "streaming_type"),
])
def test_argument_types_are_checked_first(services, kwargs, param):
    with pytest.raises(TypeError) as info:
        velqor.Client(**kwargs)
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_environment_selections(services):
    before = services.logins()
    with pytest.raises(velqor.ConfigError) as info:
        velqor.Client(api_key="k", market_data_type="DEV")
    assert str(info.value) == ('market_data_type must be "PROD" or "STAGE" (case-insensitive); '
                               'got "DEV"')
    with pytest.raises(velqor.ConfigError) as info:
        velqor.Client(api_key="k", streaming_type="qa")
    assert str(info.value) == ('streaming_type must be "PROD", "STAGE" or "DEV" '
                               '(case-insensitive); got "qa"')
    assert services.logins() == before
    # Trimmed and folded; the host comes from QUORVIN_MARKET_DATA_HOST either way.
    with velqor.Client(api_key="k", market_data_type=" stage ", streaming_type="dev") as c:
        assert c.session_uuid() == SESSION
    login = json.loads(services.kaevel.command("requests"))[-1]
    assert '"authEnv"' in login["body"]  # the staging marker of the login
    # An explicit Config wins and the selections are not looked at.
    with velqor.Client(api_key="k", config=velqor.Config.production(), market_data_type="x"):
        pass


def test_from_env_and_from_file(services, clean_env, tmp_path):
    before = services.logins()
    with pytest.raises(velqor.InvalidParameterError, match="QUORVIN_API_KEY is not set"):
        velqor.Client.from_env()
    clean_env.setenv("QUORVIN_API_KEY", "   ")
    with pytest.raises(velqor.InvalidParameterError, match="QUORVIN_API_KEY is set but empty"):
        velqor.Client.from_env()
    assert services.logins() == before
    with pytest.raises(TypeError) as info:
        velqor.Client.from_file(tmp_path / "creds.txt")
    assert info.value.__notes__ == ["while processing 'path'"]
    path = tmp_path / "creds.txt"
    path.write_text("User@Example.com\r\npw\r\n")
    with velqor.Client.from_file(str(path)) as c:
        assert type(c) is velqor.Client
    clean_env.setenv("QUORVIN_API_KEY", "key")
    with velqor.Client.from_env(market_data_type="PROD") as c:
        assert repr(c) == "Client(market_data=connected, streaming=none)"
    dotenv = tmp_path / ".env"
    dotenv.write_text("QUORVIN_API_KEY=key\n" + "".join(f"{k}={v}\n"
                                                       for k, v in services.env.items()))
    clean_env.delenv("QUORVIN_MARKET_DATA_PORT")  # the file's settings are the ones used
    with velqor.Client.from_dotenv(str(dotenv)) as c:
        assert c.session_uuid() == SESSION


def test_a_setting_out_of_range_fails_before_any_login(services):
    before = services.logins()
    cfg = velqor.Config.production()
    cfg.streaming_timeout_ms = 5
    with pytest.raises(velqor.InvalidParameterError, match="streaming.timeout_ms"):
        velqor.Client(api_key="k", config=cfg)
    assert services.logins() == before


# The settings whose documentation gives a range (help(), the stubs and the settings' page all
# show it): (attribute, lowest, highest).
RANGED = [(name, int(lo), int(hi)) for name in dir(velqor.Config) if not name.startswith("_")
          for lo, hi in re.findall(r"Range: \[(\d+), (\d+)\]\.",
                                   getattr(velqor.Config, name).__doc__ or "")]


@pytest.mark.parametrize("attr, lo, hi", RANGED, ids=[r[0] for r in RANGED])
def test_a_documented_range_is_the_one_a_client_checks(services, attr, lo, hi):
    """Both bounds pass the settings check, and a value just outside either is refused with
    that range before any login."""
    for value in (lo, hi):
        cfg = velqor.Config.production()
        setattr(cfg, attr, value)
        try:
            velqor.Client(api_key="k", config=cfg).close()
        except velqor.InvalidParameterError as e:
            # Another rule may refuse the bound (a wait below another setting), never its range.
            assert "outside range" not in str(e), (attr, value)
    before = services.logins()
    for value in [hi + 1] + ([lo - 1] if lo > 0 else []):
        cfg = velqor.Config.production()
        setattr(cfg, attr, value)
        with pytest.raises(velqor.InvalidParameterError,
                           match=re.escape(f"value {value} outside range [{lo}, {hi}]")):
            velqor.Client(api_key="k", config=cfg)
    assert services.logins() == before


def test_settings_with_a_range_document_it():
    assert {"streaming_timeout_ms", "streaming_io_read_slice_ms", "park_interval_us"} <= \
        {r[0] for r in RANGED}
    assert ("streaming_timeout_ms", 100, 60000) in RANGED


def test_session_uuid_follows_a_refresh(services, client):
    assert client.session_uuid() == SESSION
    services.login_reply(sessionId=OTHER_SESSION)
    services.script("GetStockListSymbols", [{"status": 16, "message": "expired"}],
                    [{"table": {"headers": ["symbol"], "rows": [["AAPL"]]}}])
    assert list(client.market_data.stock_list_symbols()) == ["AAPL"]
    uuid = client.session_uuid()
    assert uuid == OTHER_SESSION and len(uuid) == 36


def test_subscription_info_names_each_tier(services):
    services.login_reply(user={"stockSubscription": 0, "optionsSubscription": 3,
                               "indicesSubscription": 7})
    with velqor.Client(api_key="k") as c:
        info = c.subscription_info()
    assert [a for a, _ in info] == ["stock", "options", "indices", "interest_rate"]
    assert info[0][1] != info[1][1] and info[2][1] == info[3][1] == "Unknown"
    assert all(type(p) is str and p for _, p in info)


def test_views_close_and_context_managers(services):
    services.script_rows("GetStockListSymbols", "symbol", ["AAPL"])
    c = velqor.Client(api_key="k")
    md, md2, stream = c.market_data, c.market_data, c.stream
    assert type(md) is velqor.MarketDataView and md is not md2
    assert c.stream is not stream
    c.close()
    c.close()
    assert repr(c) == "Client(closed)"
    for read in (lambda: c.market_data, lambda: c.stream, c.session_uuid, c.subscription_info):
        with pytest.raises(RuntimeError) as info:
            read()
        assert str(info.value) == CLOSED
    assert list(md.stock_list_symbols()) == ["AAPL"]  # a view taken before close still calls
    assert stream.panic_count() == 0

    with pytest.raises(ValueError, match="body"):
        with velqor.Client(api_key="k") as c2:
            assert c2.__enter__() is c2
            raise ValueError("body")
    assert repr(c2) == "Client(closed)"


def test_concurrent_closes_close_once(services):
    c = velqor.Client(api_key="k")
    barrier = threading.Barrier(8)
    errors = []

    def close():
        barrier.wait()
        try:
            c.close()
        except BaseException as e:  # noqa: B902
            errors.append(e)

    threads = [threading.Thread(target=close) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and repr(c) == "Client(closed)"



def test_a_close_on_one_thread_lets_a_call_running_on_another_end(services):
    # One client shared by threads: a call running when another thread closes the client holds
    # the connection, as a kept view does, and ends with its answer, neither cancelled nor
    # refused; only the calls made after the close are refused.
    services.script("GetStockListSymbols",
                    [{"delay_ms": 1000}, {"table": {"headers": ["symbol"], "rows": [["AAPL"]]}}])
    c = velqor.Client(api_key="k")
    outcome = []

    def call():
        try:
            outcome.append(list(c.market_data.stock_list_symbols()))
        except BaseException as e:  # noqa: B902 (reported below)
            outcome.append(e)

    caller = threading.Thread(target=call)
    caller.start()
    assert wait_for(lambda: services.requests("GetStockListSymbols"), timeout=30)
    c.close()
    caller.join(30)
    assert not caller.is_alive() and outcome == [["AAPL"]], outcome
    assert services.cancelled() == 0
    with pytest.raises(RuntimeError, match=CLOSED):
        c.market_data

def test_a_stream_view_without_a_session(services, client):
    s = client.stream
    assert s.is_authenticated() is False
    assert [s.ring_capacity(), s.ring_occupancy(), s.dropped_event_count(), s.panic_count(),
            s.last_event_received_at_unix_nanos()] == [0, 0, 0, 0, 0]
    assert s.millis_since_last_event() is None and s.last_connected_addr() is None
    assert s.active_full_subscriptions() == []
    sub = velqor.Contract.stock("AAPL").quote()
    for call in (lambda: s.subscribe(sub), lambda: s.unsubscribe(sub),
                 lambda: s.subscribe_many([sub, sub])):
        with pytest.raises(velqor.NetworkError) as info:
            call()
        assert str(info.value).endswith("streaming not started -- call start_streaming() first")
    s.subscribe_many([])
    expected = ("expected a Subscription value (use Contract.quote() / .trade() / "
                ".open_interest() or SecType.OPTION.full_trades())")
    for call in (lambda: s.subscribe(1), lambda: s.subscribe_many([sub, 1]),
                 lambda: s.unsubscribe_many("AAPL")):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == expected
    with pytest.raises(TypeError):
        s.subscribe_many(5)


class TestAsyncClient:
    def test_connect_keeps_the_loop_running_and_async_with_closes(self, services):
        services.kaevel.command("delay 0.4")
        ticks = []

        async def ticker():
            while True:
                ticks.append(time.monotonic())
                await asyncio.sleep(0.01)

        async def main():
            t = asyncio.ensure_future(ticker())
            async with await velqor.AsyncClient.connect(creds(), velqor.Config.production()) as ac:
                assert repr(ac) == "AsyncClient(market_data=connected, streaming=none)"
                during = len(ticks)
                assert await ac.__aexit__(None, None, None) is False
            t.cancel()
            return ac, during

        ac, during = asyncio.run(main())
        assert during >= 20  # the loop ticked through the 400 ms login
        assert repr(ac) == "AsyncClient(closed)"

    def test_a_close_never_awaited_still_closes(self, services):
        async def main():
            ac = await velqor.AsyncClient.connect(creds(), velqor.Config.production())
            ac.close()  # not awaited
            for _ in range(300):
                if repr(ac) == "AsyncClient(closed)":
                    return ac
                await asyncio.sleep(0.01)
            return ac

        ac = asyncio.run(main())
        assert repr(ac) == "AsyncClient(closed)"
        with pytest.raises(RuntimeError) as info:
            ac.stock_list_symbols_async
        assert str(info.value) == CLOSED

        async def again():
            assert await ac.close() is None

        asyncio.run(again())

    def test_awaitables_need_a_running_loop(self, services):
        with pytest.raises(RuntimeError):
            velqor.AsyncClient.connect(creds(), velqor.Config.production())
        ac = velqor.AsyncClient(creds(), velqor.Config.production())
        with pytest.raises(RuntimeError):
            ac.close()
        assert repr(ac).startswith("AsyncClient(market_data=connected")

        async def close():
            await ac.close()

        asyncio.run(close())
        assert repr(ac) == "AsyncClient(closed)"

    def test_the_lookup_table(self, services, tmp_path):
        path = tmp_path / "creds.txt"
        path.write_text("user@example.com\npw\n")
        ac = velqor.AsyncClient.from_file(str(path))
        assert type(ac) is velqor.AsyncClient
        bound = ac.stock_list_symbols_async
        assert bound.__name__ == "stock_list_symbols_async" and type(bound.__self__) is \
            velqor.MarketDataView
        assert ac.subscribe.__self__.__class__ is velqor.StreamView
        assert ac.panic_count() == 0
        for name in ("stock_list_symbols", "session_uuid", "market_data", "stream",
                     "subscription_info"):
            with pytest.raises(AttributeError) as info:
                getattr(ac, name)
            assert str(info.value) == (
                "AsyncClient surfaces only `*_async` market-data methods plus streaming lifecycle "
                f"helpers; `{name}` is not on the async surface. Use `Client` for the synchronous "
                "market-data methods.")
        with pytest.raises(AttributeError) as info:
            ac._async
        assert "'_async'" in str(info.value)
        async def close():
            await ac.close()

        asyncio.run(close())
        for name in ("stock_list_symbols_async", "subscribe"):
            with pytest.raises(RuntimeError, match="client is closed"):
                getattr(ac, name)

    def test_connect_from_file_raises_at_the_call(self, services, tmp_path, clean_env):
        with pytest.raises(velqor.QuorvinError):
            velqor.AsyncClient.connect_from_file(str(tmp_path / "missing.txt"))
        path = tmp_path / "creds.txt"
        path.write_text("user@example.com\npw\n")
        clean_env.setenv("QUORVIN_MARKET_DATA_TYPE", "bogus")

        async def main():
            return velqor.AsyncClient.connect_from_file(str(path))

        with pytest.raises(velqor.InvalidParameterError):
            asyncio.run(main())


class TestMarketDataClient:
    def test_the_lookup_table_before_and_after_close(self, services):
        services.script_rows("GetStockListSymbols", "symbol", ["AAPL"])
        mc = velqor.MarketDataClient(creds(), velqor.Config.production())
        assert repr(mc) == "MarketDataClient(connected)"
        assert list(mc.stock_list_symbols()) == ["AAPL"]
        assert mc.stock_list_symbols_async.__self__.__class__ is velqor.MarketDataView
        assert mc.session_uuid() == SESSION
        assert [a for a, _ in mc.subscription_info()][0] == "stock"
        for name in velqor._blocked_strelq_methods():
            with pytest.raises(AttributeError) as info:
                getattr(mc, name)
            assert str(info.value) == (
                "MarketDataClient is the standalone market-data surface and does not expose "
                f"`{name}`. Use StreamingClient(creds, config) for streaming, or "
                "Client(creds, config) for the unified handle.")
        for name in ("is_authenticated", "ring_capacity", "last_connected_addr"):
            with pytest.raises(AttributeError, match="has no attribute"):
                getattr(mc, name)
        with mc as same:
            assert same is mc
        assert repr(mc) == "MarketDataClient(connected)"
        with pytest.raises(RuntimeError, match="client is closed"):
            mc.stock_list_symbols
        mc.close()

    def test_async_context_manager(self, services):
        async def main():
            mc = velqor.MarketDataClient(creds(), velqor.Config.production())
            async with mc as same:
                assert same is mc
            return mc

        mc = asyncio.run(main())
        with pytest.raises(RuntimeError, match="client is closed"):
            mc.session_uuid

    def test_blocked_names(self):
        names = velqor._blocked_strelq_methods()
        assert names == ["start_streaming", "stop_streaming", "shutdown", "reconnect",
                         "is_streaming", "batches", "await_drain", "subscribe", "subscribe_many",
                         "unsubscribe", "unsubscribe_many", "active_subscriptions",
                         "active_full_subscriptions", "dropped_event_count", "panic_count",
                         "streaming", "stream"]
        assert velqor._blocked_strelq_methods() is not names


def test_streaming_client_construction_sends_nothing(services, tmp_path):
    before = services.logins()
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'config'"):
        velqor.StreamingClient(creds())
    cfg = velqor.Config.production()
    sc = velqor.StreamingClient(velqor.Credentials("nobody@example.com", "wrong"), cfg)
    assert re.fullmatch(r"StreamingClient\(streaming=none, hosts=[1-9][0-9]*\)", repr(sc))
    cfg.streaming_ring_size = 3
    with pytest.raises(velqor.InvalidParameterError):
        velqor.StreamingClient(creds(), cfg)
    path = tmp_path / "creds.txt"
    path.write_text("user@example.com\npw\n")
    assert type(velqor.StreamingClient.from_file(str(path))) is velqor.StreamingClient
    assert services.logins() == before


HISTORICAL_AFTER_HUNG = HUNG_LOOKUPS + """
hung = HungStarts(16)
say("hung", hung.seen)
t0 = time.monotonic()
try:
    with velqor.Client(email="user@example.com", password="pw") as c:
        say("historical", f"{time.monotonic() - t0:.2f}", list(c.market_data.stock_list_symbols()))
except velqor.QuorvinError as e:
    say("historical", f"{time.monotonic() - t0:.2f}", e)
hung.stop()
say("end")
"""


def test_a_historical_call_connects_while_feed_lookups_hang(services, feed):
    # The channel looks "localhost" up while as many lookups as the pool once had threads hang in
    # the resolver (30 s here): its connect, bounded by 10 s, must not wait behind them.
    services.script_rows("GetStockListSymbols", "symbol", ["AAPL"])
    env = {**services.env, **feed_env(feed), "QUORVIN_MARKET_DATA_HOST": "localhost"}
    r = run_python(HISTORICAL_AFTER_HUNG, env=env, timeout=60)
    skip_without_nameserver(r.stdout)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "hung True", lines
    took, symbols = lines[1].split(maxsplit=2)[1:]
    assert symbols == "['AAPL']" and float(took) < 5.0, lines
    assert lines[2] == "end", lines


def test_nothing_is_subclassable_and_views_cannot_be_made():
    for cls in (velqor.Client, velqor.AsyncClient, velqor.MarketDataClient,
                velqor.StreamingClient, velqor.MarketDataView, velqor.StreamView,
                velqor.Contract, velqor.Subscription):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    for cls in (velqor.MarketDataView, velqor.StreamView, velqor.Contract, velqor.Subscription):
        with pytest.raises(TypeError):
            cls()
    assert [c.__module__ for c in (velqor.Client, velqor.MarketDataView, velqor.StreamView)] == \
        ["builtins"] * 3
    assert velqor.AsyncClient.__module__ == "velqor"
