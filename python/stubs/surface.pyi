# The hand-written part of the module's type information: the types of what no table describes.
# python/stubs/generate.py reads it (it is never imported): it takes the annotations from here and
# the docstrings from the built module, and writes every class, method and field the tables
# describe itself (DESIGN.md, Type information). Conventions the generator applies:
#
# - A class here whose name starts with `_` and ends with `Template` is the shape of a family of
#   classes the tables make (tick rows, typed lists and their iterators, `StringList` and its
#   iterator among them, builders, feed events, the text enumerations): the generator writes one
#   class per member of the family from it, with those of its members the module's class has;
#   `_Self` stands for that class, `_Row` for its rows, `_List` for its typed list and `_Iter`
#   for its iterator.
# - In a class here, `name = Other.name` copies the typing of `Other.name`: a member of the same
#   shape, or one that another object's `__getattr__` forwards. The copy has the docstring the
#   module gives the class's own member, else that of `Other.name`.
# - `_MarketDataMethods` and `_AsyncMarketDataMethods` are written from the endpoint table,
#   `_ConfigSettings` from the key table; a class here names them as a base to carry them.
# - The stub signature of a method written here is this one; stubtest holds it against the
#   module's text signature.
# - A class's docstring here is its opening: what it is and how a program gets one (made with
#   its parameters, or by what returns it), written into the stubs after the module's own
#   documentation of the class, which stays as the module has it (the API reference's page of
#   the class opens with both). A template's docstring is each class's of its family, with the
#   placeholders put in (`_Method`: a builder's endpoint). A class here with a docstring alone
#   is one a table or a template types, given its opening.

import asyncio
import builtins
import datetime
import os
import sys
import types
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import (Any, ClassVar, Literal, NoReturn, Protocol, SupportsIndex, TypeAlias, final,
                    overload)

# Stubs are never run: Self comes from typing_extensions for the interpreters before 3.11.
from typing_extensions import Self

# The conversions' libraries are optional: without them (or their stubs), their types read as Any.
import pandas  # type: ignore
import polars  # type: ignore
import pyarrow  # type: ignore


__version__: str
__fluent_api__: dict[str, str]
__fluent_classes__: list[str]
# What a long call's `progress` takes besides None: a callable given each report, or True for a
# bar on stderr.
_Progress: TypeAlias = Callable[[Progress], object] | bool
# Where a Parquet write goes: what os.fspath takes.
_Path: TypeAlias = str | bytes | os.PathLike[str] | os.PathLike[bytes]

# What the typed lists' from_arrow reads: an object with the Arrow PyCapsule interface's stream
# (a pyarrow Table or RecordBatchReader, a polars frame, a typed list).
class _ArrowStreamExportable(Protocol):
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...

class Credentials:
    """The account's secret a client logs in with: an e-mail and a password, or an API key.

    Made as `Credentials(email, password)`, with the account's `email` and `password` as given
    (the service refuses a wrong one at the login), or from an API key or a file:
    `Credentials.from_api_key(api_key)`, `Credentials.from_api_key_with_email(email, api_key)`,
    `Credentials.from_env()` (QUORVIN_API_KEY), `Credentials.from_env_or_file(path)`,
    `Credentials.from_file(path)` (a two-line file) and `Credentials.from_dotenv(path)`. A client
    takes it as `Client(credentials, config)`; its representation never shows a secret.
    """
    def __new__(cls, email: str, password: str) -> Self: ...
    @staticmethod
    def from_file(path: str) -> Credentials: ...
    @staticmethod
    def from_api_key(api_key: str) -> Credentials: ...
    @staticmethod
    def from_api_key_with_email(email: str, api_key: str) -> Credentials: ...
    @staticmethod
    def from_env() -> Credentials: ...
    @staticmethod
    def from_env_or_file(path: str) -> Credentials: ...
    @staticmethod
    def from_dotenv(path: str) -> Credentials: ...

class Config(_ConfigSettings):
    """The settings a client is made with: the services' hosts, the time-outs and retries, the feed's
    reconnects and ring, the threads; one attribute per setting, each with its default.

    Made by `Config.production()` (the defaults, then the QUORVIN_* environment variables),
    `Config.stage()`, `Config.dev()` or `Config.from_dotenv(path)`, then changed attribute by
    attribute; a client takes a copy of it when it is made, as `config`.
    """
    @staticmethod
    def production() -> Config: ...
    @staticmethod
    def dev() -> Config: ...
    @staticmethod
    def stage() -> Config: ...
    @staticmethod
    def from_dotenv(path: str) -> Config: ...
    @property
    def reconnect_callback(self) -> NoReturn: ...
    @reconnect_callback.setter
    def reconnect_callback(self, value: Callable[[int, int], int | None] | None) -> None: ...

class _ClientForwards:
    session_uuid = Client.session_uuid
    subscription_info = Client.subscription_info
    flatfile_to_path = Client.flatfile_to_path
    flatfile_to_path_async = Client.flatfile_to_path_async

class Client:
    """A client of the three services over one login: the historical data (`market_data`), the
    real-time feed (`stream`) and the flat files (`flat_files`).

    Made with the account's key or password, which it logs in with before it returns:
    `Client(api_key="...")`, `Client(email="...", password="...")`, or `Client(credentials, config)`
    with a `Credentials` object; or by `Client.from_env()` (QUORVIN_API_KEY),
    `Client.from_file(path)` and `Client.from_dotenv(path)`. Exactly one of `credentials`,
    `api_key`, and `email` with `password` is given (else ConfigError). `config`: the settings
    (`Config.production()` with the environment's overrides when None); `market_data_type`
    ("PROD" or "STAGE") and `streaming_type` ("PROD", "STAGE" or "DEV") choose the services'
    environments of that default, and are not looked at beside an explicit `config`. Ends with
    `close()` or at the end of its `with` block.
    """
    def __new__(
        cls,
        credentials: Credentials | None = None,
        config: Config | None = None,
        *,
        api_key: str | None = None,
        email: str | None = None,
        password: str | None = None,
        market_data_type: _MarketDataType | None = None,
        streaming_type: _StreamingType | None = None,
    ) -> Self: ...
    @staticmethod
    def from_env(
        config: Config | None = None,
        *,
        market_data_type: _MarketDataType | None = None,
        streaming_type: _StreamingType | None = None,
    ) -> Client: ...
    @staticmethod
    def from_file(path: str, config: Config | None = None) -> Client: ...
    @staticmethod
    def from_dotenv(
        path: str,
        config: Config | None = None,
        *,
        market_data_type: _MarketDataType | None = None,
        streaming_type: _StreamingType | None = None,
    ) -> Client: ...
    def close(self) -> None: ...
    def _repr_html_(self) -> str: ...
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        _exc_type: type[BaseException] | None = None,
        _exc_value: BaseException | None = None,
        _traceback: types.TracebackType | None = None,
    ) -> Literal[False]: ...
    def __aenter__(self) -> asyncio.Future[Self]: ...
    def __aexit__(
        self,
        _exc_type: type[BaseException] | None = None,
        _exc_value: BaseException | None = None,
        _traceback: types.TracebackType | None = None,
    ) -> asyncio.Future[Literal[False]]: ...
    def streaming(self, callback: Callable[[StreamEvent], object]) -> StreamingSession: ...
    def session_uuid(self) -> str: ...
    def subscription_info(self) -> list[tuple[str, str]]: ...
    def flatfile_to_path(
        self,
        sec_type: _FlatFileSecType,
        req_type: _FlatFileReqType,
        date: str,
        path: str,
        format: _FlatFileFormat | None = None,
        *,
        progress: _Progress | None = None,
    ) -> str: ...
    def flatfile_to_path_async(
        self,
        sec_type: _FlatFileSecType,
        req_type: _FlatFileReqType,
        date: str,
        path: str,
        format: _FlatFileFormat | None = None,
        *,
        progress: _Progress | None = None,
    ) -> asyncio.Future[str]: ...
    @property
    def market_data(self) -> MarketDataView: ...
    @property
    def stream(self) -> StreamView: ...
    @property
    def flat_files(self) -> FlatFilesNamespace: ...

class MarketDataView(_MarketDataMethods):
    def cached(self, cache: Cache | str | os.PathLike[str]) -> MarketDataView: ...

class Cache:
    def __init__(self, path: str | os.PathLike[str], *, max_bytes: int | None = None,
                 settle_margin: datetime.timedelta = datetime.timedelta(seconds=28800)) -> None: ...
    @property
    def path(self) -> str: ...
    @property
    def max_bytes(self) -> int | None: ...
    @property
    def settle_margin(self) -> datetime.timedelta: ...
    def info(self) -> dict[str, int]: ...
    def summary(self) -> list[dict[str, str | int]]: ...
    def clear(self, endpoint: str | None = None, symbol: str | None = None) -> int: ...
    def _repr_html_(self) -> str: ...
    def __reduce__(self) -> tuple[Any, ...]: ...

class StreamView:
    def is_authenticated(self) -> bool: ...
    def dropped_event_count(self) -> int: ...
    def ring_occupancy(self) -> int: ...
    def ring_capacity(self) -> int: ...
    def millis_since_last_event(self) -> int | None: ...
    def last_event_received_at_unix_nanos(self) -> int: ...
    def last_connected_addr(self) -> str | None: ...
    def active_full_subscriptions(self) -> list[Subscription]: ...
    def panic_count(self) -> int: ...
    def subscribe(self, sub: Subscription, *,
                  since: str | datetime.time | datetime.datetime | None = None,
                  fill_gaps: bool = False) -> None: ...
    def subscribe_many(self, subs: Iterable[Subscription], *,
                       since: str | datetime.time | datetime.datetime | None = None,
                       fill_gaps: bool = False) -> None: ...
    def unsubscribe(self, sub: Subscription) -> None: ...
    def unsubscribe_many(self, subs: Iterable[Subscription]) -> None: ...
    def start_streaming(self, callback: Callable[[StreamEvent], object]) -> None: ...
    def is_streaming(self) -> bool: ...
    def batches(
        self,
        *,
        batch_size: int | None = None,
        linger_ms: int | None = None,
        backpressure: _Backpressure | None = None,
        capacity: int | None = None,
    ) -> RecordBatchStream: ...
    def record(
        self,
        directory: str | os.PathLike[str],
        *,
        segment_rows: int | None = None,
        segment_seconds: float | None = None,
        flush_ms: int = 1000,
    ) -> Recording: ...
    def active_subscriptions(self) -> list[Subscription]: ...
    def reconnect(self) -> None: ...
    def stop_streaming(self) -> None: ...
    def shutdown(self) -> None: ...
    def await_drain(self, timeout_ms: int) -> bool: ...

class RecordBatchStream:
    """Made by `client.stream.batches(...)` (also on a `StreamingClient` and a session), which starts
    the session it reads.
    """
    def __iter__(self) -> Self: ...
    def __next__(self) -> pyarrow.RecordBatch: ...
    def __aiter__(self) -> Self: ...
    def __anext__(self) -> asyncio.Future[pyarrow.RecordBatch]: ...
    def close(self) -> None: ...
    __enter__ = Client.__enter__
    __exit__ = Client.__exit__
    __aenter__ = Client.__aenter__
    __aexit__ = Client.__aexit__
    @property
    def schema(self) -> pyarrow.Schema: ...
    @property
    def dropped(self) -> int: ...

class Recording:
    def stop(self) -> None: ...
    def _repr_html_(self) -> str: ...
    __enter__ = Client.__enter__
    __exit__ = Client.__exit__
    @property
    def directory(self) -> str: ...
    @property
    def running(self) -> bool: ...
    @property
    def segments(self) -> int: ...
    @property
    def rows(self) -> int: ...
    @property
    def bytes(self) -> int: ...
    @property
    def not_written(self) -> int: ...
    @property
    def waits(self) -> int: ...
    @property
    def error(self) -> QuorvinError | None: ...

class ReplayBatches:
    def __iter__(self) -> Self: ...
    def __next__(self) -> pyarrow.RecordBatch: ...
    def __aiter__(self) -> Self: ...
    def __anext__(self) -> asyncio.Future[pyarrow.RecordBatch]: ...
    @property
    def schema(self) -> pyarrow.Schema: ...

class _AsyncClientForwards(_AsyncMarketDataMethods):
    option_trade_quote_async = FlatFilesNamespace.option_trade_quote_async
    option_open_interest_async = FlatFilesNamespace.option_open_interest_async
    option_eod_async = FlatFilesNamespace.option_eod_async
    stock_trade_quote_async = FlatFilesNamespace.stock_trade_quote_async
    stock_eod_async = FlatFilesNamespace.stock_eod_async
    request_async = FlatFilesNamespace.request_async
    flatfile_to_path_async = Client.flatfile_to_path_async
    start_streaming = StreamView.start_streaming
    stop_streaming = StreamView.stop_streaming
    shutdown = StreamView.shutdown
    reconnect = StreamView.reconnect
    await_drain = StreamView.await_drain
    batches = StreamView.batches
    is_streaming = StreamView.is_streaming
    is_authenticated = StreamView.is_authenticated
    subscribe = StreamView.subscribe
    subscribe_many = StreamView.subscribe_many
    unsubscribe = StreamView.unsubscribe
    unsubscribe_many = StreamView.unsubscribe_many
    active_subscriptions = StreamView.active_subscriptions
    active_full_subscriptions = StreamView.active_full_subscriptions
    dropped_event_count = StreamView.dropped_event_count
    ring_occupancy = StreamView.ring_occupancy
    ring_capacity = StreamView.ring_capacity
    panic_count = StreamView.panic_count
    millis_since_last_event = StreamView.millis_since_last_event
    last_event_received_at_unix_nanos = StreamView.last_event_received_at_unix_nanos
    last_connected_addr = StreamView.last_connected_addr
    streaming = Client.streaming
    flat_files = Client.flat_files

class AsyncClient(_AsyncClientForwards):
    """The client of the three services for asyncio programs: every call is awaitable, the endpoints'
    as their `_async` forms, and none stalls the event loop.

    Made inside a coroutine by `await AsyncClient.connect(creds, config)`, or
    `await AsyncClient.connect_from_file(path)`; outside a running loop also as
    `AsyncClient(creds, config)` or `AsyncClient.from_file(path)`, which log in before they return.
    `creds`: the account's `Credentials`; `config`: the settings, such as `Config.production()`.
    Ends with `await client.close()` or at the end of its `async with` block.
    """
    def __new__(cls, creds: Credentials, config: Config) -> Self: ...
    @staticmethod
    def connect(creds: Credentials, config: Config) -> asyncio.Future[AsyncClient]: ...
    @staticmethod
    def from_file(path: str, config: Config | None = None) -> AsyncClient: ...
    @staticmethod
    def connect_from_file(path: str, config: Config | None = None) -> asyncio.Future[AsyncClient]: ...
    def close(self) -> asyncio.Future[None]: ...
    __aenter__ = Client.__aenter__
    __aexit__ = Client.__aexit__

class StreamingClient:
    """Made as `StreamingClient(creds, config)`, with the account's `Credentials` as `creds` and the
    settings as `config` (such as `Config.production()`), or by `StreamingClient.from_file(path)`.
    """
    def __new__(cls, creds: Credentials, config: Config) -> Self: ...
    @staticmethod
    def from_file(path: str, config: Config | None = None) -> StreamingClient: ...
    __enter__ = Client.__enter__
    __exit__ = Client.__exit__
    __aenter__ = Client.__aenter__
    __aexit__ = Client.__aexit__
    start_streaming = StreamView.start_streaming
    is_streaming = StreamView.is_streaming
    is_authenticated = StreamView.is_authenticated
    active_subscriptions = StreamView.active_subscriptions
    active_full_subscriptions = StreamView.active_full_subscriptions
    dropped_event_count = StreamView.dropped_event_count
    ring_occupancy = StreamView.ring_occupancy
    ring_capacity = StreamView.ring_capacity
    panic_count = StreamView.panic_count
    millis_since_last_event = StreamView.millis_since_last_event
    last_event_received_at_unix_nanos = StreamView.last_event_received_at_unix_nanos
    last_connected_addr = StreamView.last_connected_addr
    subscribe = StreamView.subscribe
    subscribe_many = StreamView.subscribe_many
    unsubscribe = StreamView.unsubscribe
    unsubscribe_many = StreamView.unsubscribe_many
    stop_streaming = StreamView.stop_streaming
    shutdown = StreamView.shutdown
    reconnect = StreamView.reconnect
    await_drain = StreamView.await_drain
    record = StreamView.record
    streaming = Client.streaming

# What MarketDataClient's `__getattr__` forwards to its view beside the endpoint methods.
class _ViewForwards:
    cached = MarketDataView.cached

class MarketDataClient(_MarketDataMethods, _ClientForwards, _ViewForwards):
    """Made as `MarketDataClient(creds, config)`, with the account's `Credentials` as `creds` and the
    settings as `config` (such as `Config.production()`), or by `MarketDataClient.from_file(path)`;
    it logs in before it returns.
    """
    def __new__(cls, creds: Credentials, config: Config) -> Self: ...
    @staticmethod
    def from_file(path: str, config: Config | None = None) -> MarketDataClient: ...
    def close(self) -> None: ...
    def _repr_html_(self) -> str: ...
    __enter__ = Client.__enter__
    __exit__ = Client.__exit__
    __aenter__ = Client.__aenter__
    __aexit__ = Client.__aexit__
    @property
    def flat_files(self) -> FlatFilesNamespace: ...

class _SessionForwards:
    subscribe = StreamView.subscribe
    subscribe_many = StreamView.subscribe_many
    unsubscribe = StreamView.unsubscribe
    unsubscribe_many = StreamView.unsubscribe_many
    active_subscriptions = StreamView.active_subscriptions
    active_full_subscriptions = StreamView.active_full_subscriptions
    is_streaming = StreamView.is_streaming
    is_authenticated = StreamView.is_authenticated
    dropped_event_count = StreamView.dropped_event_count
    ring_occupancy = StreamView.ring_occupancy
    ring_capacity = StreamView.ring_capacity
    panic_count = StreamView.panic_count
    millis_since_last_event = StreamView.millis_since_last_event
    last_event_received_at_unix_nanos = StreamView.last_event_received_at_unix_nanos
    last_connected_addr = StreamView.last_connected_addr
    reconnect = StreamView.reconnect
    start_streaming = StreamView.start_streaming
    stop_streaming = StreamView.stop_streaming
    shutdown = StreamView.shutdown
    await_drain = StreamView.await_drain
    record = StreamView.record

class StreamingSession(_SessionForwards):
    def __enter__(self) -> Self: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None = None,
        exc_value: BaseException | None = None,
        traceback: types.TracebackType | None = None,
    ) -> Literal[False]: ...

class Contract:
    """Made by `Contract.stock(symbol)`, `Contract.index(symbol)` or
    `Contract.option(symbol, expiration=..., strike=..., right=...)`; its `quote()`, `trade()`,
    `open_interest()` and `market_value()` make the subscriptions that `subscribe` takes."""
    def __hash__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    @staticmethod
    def stock(symbol: str) -> Contract: ...
    @staticmethod
    def index(symbol: str) -> Contract: ...
    @staticmethod
    def option(
        symbol: str,
        *,
        expiration: str | datetime.date | datetime.datetime,
        strike: int | float | str,
        right: _OptionRight | Right,
    ) -> Contract: ...
    def quote(self) -> Subscription: ...
    def trade(self) -> Subscription: ...
    def open_interest(self) -> Subscription: ...
    def market_value(self) -> Subscription: ...
    @property
    def symbol(self) -> str: ...
    @property
    def sec_type(self) -> str: ...
    @property
    def expiration(self) -> int | None: ...
    @property
    def strike(self) -> float | None: ...
    @property
    def right(self) -> str | None: ...

class Subscription:
    @property
    def kind(self) -> str: ...
    @property
    def is_full(self) -> bool: ...
    @property
    def contract(self) -> Contract | None: ...
    @property
    def sec_type(self) -> SecType | None: ...

class SecType:
    def __hash__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    def full_trades(self) -> Subscription: ...
    def full_open_interest(self) -> Subscription: ...

class FlatFilesNamespace:
    def option_trade_quote(
        self, date: str, *, progress: _Progress | None = None
    ) -> FlatFileRowList: ...
    def option_open_interest(
        self, date: str, *, progress: _Progress | None = None
    ) -> FlatFileRowList: ...
    def option_eod(self, date: str, *, progress: _Progress | None = None) -> FlatFileRowList: ...
    def stock_trade_quote(
        self, date: str, *, progress: _Progress | None = None
    ) -> FlatFileRowList: ...
    def stock_eod(self, date: str, *, progress: _Progress | None = None) -> FlatFileRowList: ...
    def request(
        self,
        sec_type: _FlatFileSecType,
        req_type: _FlatFileReqType,
        date: str,
        *,
        progress: _Progress | None = None,
    ) -> FlatFileRowList: ...
    def option_trade_quote_async(
        self, date: str, *, progress: _Progress | None = None
    ) -> asyncio.Future[FlatFileRowList]: ...
    def option_open_interest_async(
        self, date: str, *, progress: _Progress | None = None
    ) -> asyncio.Future[FlatFileRowList]: ...
    def option_eod_async(
        self, date: str, *, progress: _Progress | None = None
    ) -> asyncio.Future[FlatFileRowList]: ...
    def stock_trade_quote_async(
        self, date: str, *, progress: _Progress | None = None
    ) -> asyncio.Future[FlatFileRowList]: ...
    def stock_eod_async(
        self, date: str, *, progress: _Progress | None = None
    ) -> asyncio.Future[FlatFileRowList]: ...
    def request_async(
        self,
        sec_type: _FlatFileSecType,
        req_type: _FlatFileReqType,
        date: str,
        *,
        progress: _Progress | None = None,
    ) -> asyncio.Future[FlatFileRowList]: ...

class FlatFileRowList:
    """Returned by the methods of `client.flat_files` (`stock_eod(date)`, `request(...)`, ...).
    """
    def __bool__(self) -> bool: ...
    def __len__(self) -> int: ...
    def to_arrow(self) -> pyarrow.Table: ...
    def to_pandas(self) -> pandas.DataFrame: ...
    def to_polars(self) -> polars.DataFrame: ...
    def to_list(self) -> list[dict[str, Any]]: ...
    def __arrow_c_schema__(self) -> object: ...
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...
    def _repr_html_(self) -> str: ...
    def _columns_schema(self) -> pyarrow.Schema: ...

class Progress:
    """Made by the library for each report; a program makes one to try its callable with, as
    `Progress(rows=10, finished=True)`: `bytes_received`, `bytes_total`, `bands_done`,
    `bands_total`, `rows`, `elapsed` and `finished`, each a keyword, as its attribute reads it.
    """
    def __new__(
        cls,
        *,
        bytes_received: int = 0,
        bytes_total: int | None = None,
        bands_done: int = 0,
        bands_total: int | None = None,
        rows: int = 0,
        elapsed: float = 0.0,
        finished: bool = False,
    ) -> Self: ...
    @property
    def bytes_received(self) -> int: ...
    @property
    def bytes_total(self) -> int | None: ...
    @property
    def bands_done(self) -> int: ...
    @property
    def bands_total(self) -> int | None: ...
    @property
    def rows(self) -> int: ...
    @property
    def fraction(self) -> float | None: ...
    @property
    def elapsed(self) -> float: ...
    @property
    def finished(self) -> bool: ...

class ContractRef:
    """Got as the `contract` of a data event or a `ContractAssigned` event; never made by a program.
    """
    @property
    def symbol(self) -> str: ...
    @property
    def sec_type(self) -> str: ...
    @property
    def expiration(self) -> int | None: ...
    @property
    def right(self) -> str | None: ...
    @property
    def strike(self) -> float | None: ...
    @property
    def strike_thousandths(self) -> int | None: ...

class RateLimitError(QuorvinError):
    retry_after: float | None

# The enumerations of the values that endpoints' parameters take (the value table makes them).
class Right:
    """An option's right, as the `right` parameter takes it: `Right.CALL`, `Right.PUT` or
    `Right.BOTH`."""

class Venue:
    """Where a stock's history comes from, as the `venue` parameter takes it: `Venue.NQB` (the
    Nasdaq Basic feed) or `Venue.UTP_CTA` (the consolidated feeds)."""

class Interval:
    """The spacing of sampled history, as the `interval` parameter takes it: `Interval.TICK`
    (every event), `Interval.MS_100`, `Interval.S_1`, `Interval.M_1`, `Interval.H_1`, ..."""

class RateType:
    """An interest rate of the market, as the `rate_type` parameter takes it: `RateType.SOFR`,
    `RateType.TREASURY_M1`, ..., `RateType.TREASURY_Y30`."""

class RequestType:
    """The kind of data a list of dates is asked for, as the `request_type` parameter takes it:
    `RequestType.TRADE`, `RequestType.QUOTE`, `RequestType.EOD` or `RequestType.OHLC`."""

class Version:
    """The computation of the Greeks the service answers with, as the `version` parameter
    takes it: `Version.LATEST` or `Version.V1`."""

# The overloads of the endpoints' names come before this one, written from the endpoint table.
@overload
def decode_response_bytes(endpoint: str, chunks: Sequence[bytes]) -> _AnyTickList: ...
def split_date_range(start: str, end: str) -> list[tuple[str, str]]: ...
def replay(
    path: str | os.PathLike[str],
    callback: Callable[[StreamEvent], object],
    *,
    speed: float | None = None,
    start: datetime.datetime | int | None = None,
    end: datetime.datetime | int | None = None,
) -> int: ...
def replay_batches(
    path: str | os.PathLike[str], *, batch_size: int | None = None, speed: float | None = None
) -> ReplayBatches: ...
def recording(path: str | os.PathLike[str]) -> pyarrow.RecordBatchReader: ...
def recording_to_parquet(path: str | os.PathLike[str], target: str | os.PathLike[str]) -> int: ...

# --- the shapes of the table-made families ---------------------------------------------------

class _TickRowTemplate:
    """A row of a `_List`, got by reading one (`rows[i]`, a `for` loop). Also made as
    `_Self(field=value, ...)`: each field of the row a keyword-only parameter, a number 0 and an
    optional field None (absent) by default.
    """
    # The constructor takes every field, keyword-only, with the field's type.
    @property
    def timestamp_ms(self) -> int | None: ...
    @property
    def is_cancelled(self) -> bool: ...

class _TickListTemplate(Sequence[_Row]):
    """Returned by each endpoint whose rows are `_Row` (on `client.market_data`, by its builder's
    `list()`, and by `decode_response_bytes`); also made from Arrow data by
    `_Self.from_arrow(data)`, or as `_Self(ticks)` from a sequence of `_Row` rows (`ticks`; none
    by default).
    """
    def __new__(cls, ticks: Sequence[_Row] = ...) -> Self: ...
    def __iter__(self) -> _Iter: ...
    def __reversed__(self) -> _Iter: ...
    def __contains__(self, value: object, /) -> bool: ...
    def index(self, value: object, start: SupportsIndex = 0, stop: SupportsIndex = sys.maxsize,
              /) -> int: ...
    def count(self, value: object, /) -> int: ...
    def __bool__(self) -> bool: ...
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, key: SupportsIndex, /) -> _Row: ...
    @overload
    def __getitem__(self, key: slice, /) -> _Self: ...
    def to_list(self) -> list[_Row]: ...
    def to_arrow(self) -> pyarrow.Table: ...
    def to_pandas(self) -> pandas.DataFrame: ...
    def to_polars(self) -> polars.DataFrame: ...
    def to_parquet(self, path: _Path) -> str: ...
    def _repr_html_(self) -> str: ...
    @staticmethod
    def from_arrow(data: _ArrowStreamExportable) -> _Self: ...
    def __arrow_c_schema__(self) -> object: ...
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...

class _TickListIterTemplate(Iterator[_Row]):
    """Made by `iter(rows)` or `reversed(rows)` of a `_List`, as a `for` loop does.
    """
    def __iter__(self) -> _Self: ...
    def __next__(self) -> _Row: ...

class _BuilderTemplate:
    """Made by `client.market_data._Method_builder(...)` with the endpoint's required parameters;
    each setter sets an optional one and returns the builder, and `list()`, `stream(handler)` or
    `to_parquet(path)` runs the request.
    """
    # One setter per parameter, `def <name>(self, value: <its type>) -> _Self`.
    def timeout_ms(self, value: int) -> _Self: ...
    def list(self) -> _List: ...
    def list_async(self) -> asyncio.Future[_List]: ...
    def stream(
        self,
        handler: Callable[[builtins.list[_Row]], object],
        *,
        progress: _Progress | None = None,
    ) -> None: ...
    def stream_async(
        self,
        handler: Callable[[builtins.list[_Row]], object],
        *,
        progress: _Progress | None = None,
    ) -> asyncio.Future[None]: ...
    def to_parquet(self, path: _Path, *, progress: _Progress | None = None) -> str: ...
    def to_parquet_async(
        self, path: _Path, *, progress: _Progress | None = None
    ) -> asyncio.Future[str]: ...

class _BandedBuilderTemplate:
    # The runs of a builder whose pulls may be cut into bands (in place of the plain ones).
    def list(self, *, progress: _Progress | None = None) -> _List: ...
    def list_async(self, *, progress: _Progress | None = None) -> asyncio.Future[_List]: ...

class _EventTemplate:
    """Given to the callback of the feed's `start_streaming(callback)` (on `client.stream`, a
    `StreamingClient` or a `Client.streaming(callback)` session), and again by
    `replay(path, callback)` from a recording; never made by a program.
    """
    # One read-only attribute per column of the event table; `kind` reads as the class's own
    # text (`Literal["quote"]` for Quote).
    @property
    def kind(self) -> str: ...
    # Trade's and Quote's, which leave `from_history` out.
    def __dir__(self) -> list[str]: ...

class _EnumTemplate:
    """Its members are class attributes of `_Self`, listed below; a parameter that takes one also
    takes the text of its `value`.
    """
    # One `NAME: ClassVar[_Self]` per member.
    def __hash__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    @property
    def value(self) -> str: ...

# The functions of `velqor.util`; its docstring is the submodule's (which has none of its own).
class _UtilModule:
    """Helpers for the codes and numbers of the rows: the names and descriptions of trade and
    quote conditions, exchanges and calendar statuses, what a condition means for a trade (a
    cancel, a halt, the volume), the two forms of a sequence number, and a row's date and time
    of day as a timestamp."""
    def calendar_status_name(code: int) -> str: ...
    def condition_description(code: int) -> str: ...
    def condition_name(code: int) -> str: ...
    def exchange_name(code: int) -> str: ...
    def exchange_symbol(code: int) -> str: ...
    def is_cancel(code: int) -> bool: ...
    def is_firm(code: int) -> bool: ...
    def is_halted(code: int) -> bool: ...
    def quote_condition_description(code: int) -> str: ...
    def quote_condition_name(code: int) -> str: ...
    def sequence_signed_to_unsigned(signed_value: int) -> int: ...
    def sequence_unsigned_to_signed(unsigned_value: int) -> int: ...
    def timestamp_ms(date: int, ms_of_day: int) -> int | None: ...
    def updates_volume(code: int) -> bool: ...
