"""A program that uses every surface of the module the way the documentation shows it, for mypy
--strict alone (tests/python/test_type_stubs.py): it is never run. Each `assert_type` pins what
the type information says a call gives."""

import asyncio
import datetime
import pathlib
from collections.abc import Sequence
from typing import Any, Literal

from typing_extensions import assert_type

import dask.dataframe

import velqor
import velqor.dask
from velqor import util


def settings() -> velqor.Config:
    config = velqor.Config.production()
    for preset in (velqor.Config.stage(), velqor.Config.dev(), velqor.Config.from_dotenv(".env")):
        assert_type(preset, velqor.Config)
    config.request_timeout_secs = 60
    config.bulk_fetch = "off"
    config.wait_mode = "park"
    config.park_interval_us = 100
    config.max_concurrent_requests = None
    config.streaming_hosts = ["127.0.0.1:20000"]
    config.streaming_hosts = "127.0.0.1:20000,127.0.0.1:20001"
    config.flatfiles_servers = ("127.0.0.1:12000",)
    config.market_data_tls = False
    config.reconnect_callback = lambda reason, attempt: None if attempt > 3 else 100 * attempt
    config.reconnect_callback = None
    assert_type(config.market_data_port, int)
    assert_type(config.shard_concurrency, int | None)
    assert_type(config.streaming_hosts, list[str] | None)
    assert_type(config.flatfiles_servers, list[str])
    assert_type(config.consumer_cpu, int | None)
    assert_type(config.market_data_environment, Literal["PROD", "STAGE"])
    assert_type(velqor.Config.dev().bulk_fetch, Literal["auto", "off"])
    assert_type(velqor.Config.dev().reconnect_policy, Literal["auto", "manual", "custom"])
    config.reconnect_policy = "manual"
    config.reconnect_jitter = "none"
    return config


def credentials() -> list[velqor.Credentials]:
    return [
        velqor.Credentials("user@example.com", "pw"),
        velqor.Credentials.from_api_key("key"),
        velqor.Credentials.from_api_key_with_email("user@example.com", "key"),
        velqor.Credentials.from_env(),
        velqor.Credentials.from_env_or_file("creds.txt"),
        velqor.Credentials.from_file("creds.txt"),
        velqor.Credentials.from_dotenv(".env"),
    ]


def chunk_handler(chunk: list[velqor.TradeTick]) -> None:
    for t in chunk:
        assert_type(t.price, float)
        assert_type(t.timestamp_ms, int | None)
        assert_type(t.is_cancelled, bool)
        assert_type(t.condition, int | None)


def report(p: velqor.Progress) -> None:
    assert_type(p.bytes_received, int)
    assert_type(p.bytes_total, int | None)
    assert_type(p.bands_done, int)
    assert_type(p.bands_total, int | None)
    assert_type(p.rows, int)
    assert_type(p.elapsed, float)
    assert_type(p.finished, bool)


def history(client: velqor.Client) -> None:
    md = client.market_data
    assert_type(md, velqor.MarketDataView)
    bars = md.stock_history_eod("AAPL", "20240102", datetime.date(2024, 1, 5))
    assert_type(bars, velqor.EodTickList)
    assert_type(bars[0], velqor.EodTick)
    assert_type(bars[1:], velqor.EodTickList)
    assert_type(bars.to_list(), list[velqor.EodTick])
    assert_type(bars[0].created_timestamp_ms, int | None)
    assert_type(bars[0].right, str | None)
    for bar in bars:
        assert_type(bar, velqor.EodTick)
    print(len(bars), bool(bars), bars.to_arrow(), bars.to_pandas(), bars.to_polars())
    print(bars.__arrow_c_schema__(), bars.__arrow_c_stream__(), bars.__arrow_c_stream__(None))
    assert_type(bars.to_parquet("bars.parquet"), str)
    assert_type(bars.to_parquet(pathlib.Path("bars.parquet")), str)
    trades = md.stock_history_trade(
        "AAPL", start_date="2024-01-02", end_date=datetime.datetime(2024, 1, 5, 12, 0),
        start_time=datetime.time(9, 30), end_time="10:00", venue=velqor.Venue.UTP_CTA,
        timeout_ms=30_000)
    assert_type(trades, velqor.TradeTickList)
    assert_type(md.stock_history_trade("AAPL", date="20240102", progress=report),
                velqor.TradeTickList)
    assert_type(md.stock_snapshot_quote(["AAPL", "MSFT"]), velqor.QuoteTickList)
    assert_type(md.option_snapshot_greeks_all("SPY", "20250117", strike="450", right=velqor.Right.CALL,
                                              rate_type=velqor.RateType.SOFR, stock_price=450.5,
                                              use_market_value=True, max_dte=30),
                list[velqor.GreeksAllTick])
    assert_type(md.calendar_year("2024"), list[velqor.CalendarDay])
    assert_type(md.calendar_on_date("20240102")[0].status, str)
    assert_type(md.option_list_contracts(velqor.RequestType.TRADE, "20240102"),
                velqor.OptionContractList)
    assert_type(md.interest_rate_history_eod(velqor.RateType.SOFR, "20240102", "20240105"),
                velqor.InterestRateTickList)
    symbols = md.stock_list_symbols()
    assert_type(symbols, velqor.StringList)
    assert_type(symbols[0], str)
    assert_type(symbols[:3], velqor.StringList)
    assert_type(symbols.to_list(), list[str])
    print(symbols.__arrow_c_schema__(), symbols.__arrow_c_stream__(symbols.__arrow_c_schema__()))
    assert_type(symbols.to_parquet(b"symbols.parquet"), str)
    for s in symbols:
        assert_type(s, str)
    assert_type(md.option_list_expirations("SPY"), velqor.StringList)
    assert_type(velqor.split_date_range("20240101", "20250301"), list[tuple[str, str]])


def total(rows: Sequence[velqor.TradeTick]) -> float:
    return sum(r.price * r.size for r in rows)


def sequences(client: velqor.Client) -> None:
    trades = client.market_data.stock_history_trade("AAPL", date="20240102")
    assert_type(total(trades), float)
    copied = velqor.TradeTickList(trades)
    assert_type(copied, velqor.TradeTickList)
    assert_type(copied.index(trades[0], 1, -1), int)
    assert_type(trades.count(trades[0]), int)
    assert_type(trades[0] in copied, bool)
    assert_type(next(reversed(trades)), velqor.TradeTick)
    symbols: Sequence[str] = client.market_data.stock_list_symbols()
    assert_type(symbols.index("AAPL"), int)
    recorded = [b"\x00"]
    assert_type(velqor.decode_response_bytes("stock_history_eod", recorded), velqor.EodTickList)
    assert_type(velqor.decode_response_bytes("option_history_trade", recorded),
                velqor.TradeTickList)
    name: str = "stock_history_eod"
    assert isinstance(velqor.decode_response_bytes(name, recorded), velqor.EodTickList)
    report(velqor.Progress(bytes_received=10, bytes_total=None, rows=2, elapsed=0.5,
                           finished=True))


def builders(client: velqor.Client) -> None:
    md = client.market_data
    pull = (md.stock_history_trade_builder("AAPL")
            .start_date("20240102")
            .end_date(datetime.date(2024, 1, 31))
            .venue(velqor.Venue.NQB)
            .timeout_ms(120_000))
    assert_type(pull, velqor.StockHistoryTradeBuilder)
    assert_type(pull.list(), velqor.TradeTickList)
    pull.stream(chunk_handler)
    pull.stream(lambda chunk: print(len(chunk)))
    assert_type(pull.list(progress=True), velqor.TradeTickList)
    pull.stream(chunk_handler, progress=report)
    assert_type(pull.to_parquet(pathlib.Path("trades.parquet")), str)
    assert_type(pull.to_parquet("trades.parquet", progress=report), str)
    calendar = md.calendar_year_builder("2024")
    assert_type(calendar.list(), velqor.CalendarDayList)
    assert_type(md.stock_list_dates_builder(velqor.RequestType.EOD, "AAPL").list(),
                velqor.StringList)
    assert_type(md.option_list_dates_builder("trade", "SPY", "20250117"),
                velqor.OptionListDatesBuilder)
    assert_type(md.stock_history_ohlc_builder("AAPL").interval("1m").venue(velqor.Venue.NQB),
                velqor.StockHistoryOhlcBuilder)


async def awaitables(client: velqor.Client) -> None:
    md = client.market_data
    aapl, msft = await asyncio.gather(
        md.stock_history_eod_async("AAPL", "20240102", "20240105"),
        md.stock_history_eod_async("MSFT", "20240102", "20240105"))
    assert_type(aapl, velqor.EodTickList)
    future = md.stock_history_quote_async("QQQ", date="20240102")
    assert_type(future, asyncio.Future[velqor.QuoteTickList])
    future.cancel()
    assert_type(await md.calendar_open_today_async(), list[velqor.CalendarDay])
    builder = md.stock_history_trade_builder("AAPL").date("20240102")
    assert_type(await builder.list_async(), velqor.TradeTickList)
    await builder.stream_async(chunk_handler)
    await builder.stream_async(chunk_handler, progress=lambda p: print(p.rows))
    assert_type(await builder.list_async(progress=report), velqor.TradeTickList)
    assert_type(await builder.to_parquet_async("trades.parquet"), str)
    assert_type(await builder.to_parquet_async("trades.parquet", progress=True), str)
    path = await client.flatfile_to_path_async("STOCK", "EOD", "20240102", "out", format="jsonl")
    assert_type(path, str)
    creds = velqor.Credentials.from_env()
    async with await velqor.AsyncClient.connect(creds, velqor.Config.production()) as ac:
        assert_type(ac, velqor.AsyncClient)
        assert_type(await ac.stock_history_eod_async("AAPL", "20240102", "20240105"),
                    velqor.EodTickList)
        assert_type(await ac.option_eod_async("20240102"), velqor.FlatFileRowList)
        assert_type(ac.is_streaming(), bool)
        await ac.close()
    other = await velqor.AsyncClient.connect_from_file("creds.txt")
    await other.close()
    async with client:
        pass


def on_event(event: velqor.StreamEvent) -> None:
    if isinstance(event, velqor.Quote):
        assert_type(event.contract.symbol, str)
        assert_type(event.contract.strike, float | None)
        assert_type(event.bid, float)
        assert_type(event.kind, Literal["quote"])
    elif isinstance(event, velqor.Disconnected):
        assert_type(event.reason, int)
        assert_type(event.reason_name, str)
    elif isinstance(event, velqor.Ping):
        assert_type(event.payload, bytes)
    else:
        print(event.kind)


def feed(client: velqor.Client) -> None:
    spy = velqor.Contract.stock("SPY")
    call = velqor.Contract.option("SPY", expiration="20250117", strike=450, right="C")
    assert_type(call.expiration, int | None)
    sub = spy.quote()
    assert_type(sub, velqor.Subscription)
    assert_type(velqor.SecType.OPTION.full_trades().sec_type, velqor.SecType | None)
    with client.streaming(on_event) as session:
        assert_type(session, velqor.StreamingSession)
        session.subscribe(sub)
        session.subscribe_many([call.trade(), velqor.Contract.index("SPX").market_value()])
        assert_type(session.active_subscriptions(), list[velqor.Subscription])
        assert_type(session.dropped_event_count(), int)
        assert_type(session.panic_count(), int)
    view = client.stream
    assert_type(view, velqor.StreamView)
    view.start_streaming(print)
    view.unsubscribe(sub)
    view.reconnect()
    view.stop_streaming()
    assert_type(view.await_drain(1000), bool)
    with view.batches(batch_size=10_000, linger_ms=50, backpressure="drop_oldest") as stream:
        assert_type(stream, velqor.RecordBatchStream)
        view.subscribe(spy.trade())
        for batch in stream:
            print(batch.num_rows, stream.schema, stream.dropped)
            break
    streaming = velqor.StreamingClient(velqor.Credentials.from_env(), velqor.Config.production())
    streaming.start_streaming(on_event)
    streaming.subscribe(spy.open_interest())
    assert_type(streaming.last_connected_addr(), str | None)
    streaming.shutdown()


async def feed_batches(client: velqor.Client) -> None:
    async with client.stream.batches() as stream:
        async for batch in stream:
            print(batch)


def flat_files(client: velqor.Client) -> None:
    eod = client.flat_files.option_eod("20240102")
    assert_type(eod, velqor.FlatFileRowList)
    assert_type(eod.to_list(), list[dict[str, Any]])
    print(len(eod), eod.to_pandas(), eod.to_arrow(), eod.to_polars())
    print(eod.__arrow_c_schema__(), eod.__arrow_c_stream__(requested_schema=None))
    assert_type(client.flat_files.request("STOCK", "TRADE_QUOTE", "20240102"),
                velqor.FlatFileRowList)
    assert_type(client.flatfile_to_path("STOCK", "EOD", "20240102", "stock_eod"), str)
    assert_type(client.flatfile_to_path("STOCK", "EOD", "20240102", "stock_eod", progress=True),
                str)
    assert_type(client.flat_files.stock_eod("20240102", progress=report), velqor.FlatFileRowList)
    with velqor.MarketDataClient(velqor.Credentials.from_env(), velqor.Config.production()) as md:
        assert_type(md.flat_files.stock_eod("20240102"), velqor.FlatFileRowList)
        assert_type(md.stock_history_eod("AAPL", "20240102", "20240105"), velqor.EodTickList)
        assert_type(md.session_uuid(), str)


def errors(client: velqor.Client) -> None:
    try:
        client.market_data.stock_history_eod("AAPL", "20240102", "20240105")
    except velqor.RateLimitError as e:
        assert_type(e.retry_after, float | None)
    except velqor.NoDataFoundError as e:
        assert_type(e, velqor.NotFoundError)
    except velqor.TimeoutError as e:
        assert_type(e, velqor.DeadlineExceededError)
    except velqor.InvalidParameterError as e:
        refused: ValueError = e
        print(refused)
    except velqor.QuorvinError as e:
        base: Exception = e
        print(base)
    caught: type[velqor.QuorvinError] = velqor.InvalidCredentialsError
    print(caught, velqor.AuthenticationError, velqor.NetworkError, velqor.StreamError)


def utilities() -> None:
    assert_type(util.timestamp_ms(20240102, 34_200_000), int | None)
    assert_type(velqor.util.condition_name(1), str)
    assert_type(util.is_cancel(40), bool)
    assert_type(util.sequence_signed_to_unsigned(-1), int)
    decoded = velqor.decode_response_bytes("stock_history_eod", [b""])
    print(decoded)
    tick = velqor.TradeTick(ms_of_day=34_200_000, price=1.5, size=10, date=20240102)
    assert_type(velqor.TradeTickList([tick]), velqor.TradeTickList)


def cached(client: velqor.Client, folder: pathlib.Path) -> None:
    cache = velqor.Cache(folder, max_bytes=2**30)
    view = client.market_data.cached(cache)
    assert_type(view, velqor.MarketDataView)
    trades = view.stock_history_trade("AAPL", start_date="20240102", end_date="20240131")
    assert_type(trades, velqor.TradeTickList)
    assert_type(velqor.TradeTickList.from_arrow(trades.to_arrow()), velqor.TradeTickList)
    assert_type(velqor.TradeTickList.from_arrow(trades), velqor.TradeTickList)
    assert_type(client.market_data.cached(str(folder)), velqor.MarketDataView)
    assert_type(cache.info(), dict[str, int])
    assert_type(cache.summary(), list[dict[str, str | int]])
    assert_type(cache.settle_margin, datetime.timedelta)
    assert_type(velqor.Cache(folder, settle_margin=datetime.timedelta(hours=2)), velqor.Cache)
    assert_type(cache.clear(endpoint="stock_history_trade", symbol="AAPL"), int)
    assert_type(cache.path, str)
    assert_type(cache.max_bytes, int | None)


def on_a_cluster() -> None:
    source = velqor.dask.CredentialsSource.file("/etc/quorvin/creds.txt")
    assert_type(source, velqor.dask.CredentialsSource)
    frame = velqor.dask.read_history("stock_history_trade", ["AAPL", "MSFT"], "20240102",
                                     datetime.date(2024, 1, 5), credentials=source,
                                     venue="nqb")
    assert_type(frame, dask.dataframe.DataFrame)
    counts = velqor.dask.write_history("trades", "option_history_greeks_all", "SPY",
                                       "20240102", "20240105", partition="month",
                                       credentials=velqor.dask.CredentialsSource.env(),
                                       expiration="20250117")
    assert_type(counts, dict[str, int])
    velqor.dask.close_clients()


def main() -> None:
    with velqor.Client(velqor.Credentials.from_env(), settings()) as client:
        history(client)
        builders(client)
        asyncio.run(awaitables(client))
        feed(client)
        asyncio.run(feed_batches(client))
        flat_files(client)
        errors(client)
        cached(client, pathlib.Path("cache"))
    for creds in credentials():
        velqor.Client(creds, market_data_type="STAGE").close()
    velqor.Client(api_key="key").close()
    velqor.Client.from_dotenv(".env", streaming_type="DEV").close()
    utilities()
