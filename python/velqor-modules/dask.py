"""Historical pulls as Dask computations: `read_history` gives a dask DataFrame with one
partition per symbol and trading day (or month), `write_history` writes such a pull into a
hive-partitioned Parquet dataset that a rerun completes by requesting only what is missing.

Needs the `dask` extra (dask with its DataFrame, and distributed). How it is put together:
DESIGN.md, "Dask"."""

from __future__ import annotations

import datetime
import inspect
import operator
import os
import secrets
import threading
import time
import uuid
import weakref
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import quote

import velqor

try:
    import dask
    import dask.dataframe as dd
    import pandas as pd
    import pyarrow as pa
    import pyarrow.fs as pafs
    import pyarrow.parquet as pq
except ImportError as e:  # pragma: no cover - the message is what a user without the extra sees
    raise ImportError("velqor.dask needs dask with its DataFrame, distributed, pandas and "
                      "pyarrow (the dask extra): pip install \"dask[dataframe]\" distributed "
                      f"pandas pyarrow ({e})") from e

__all__ = ["CredentialsSource", "read_history", "write_history", "close_clients"]

PARTITIONS = ("day", "month")
ROW_GROUP_ROWS = 65_536  # as the builders' to_parquet writes them
EMPTY_DIR = "_velqor_empty"  # where a partition the service answered without rows is recorded


# --- credentials: what a task carries is where to find them, never them ----------------------

@dataclass(frozen=True)
class CredentialsSource:
    """Where each worker process finds the account's credentials: its environment
    (QUORVIN_API_KEY), a credentials file or a .env file at a path on the workers. A task
    carries this reference, never the key or password."""

    kind: str = "env"
    path: str | None = None

    @classmethod
    def env(cls) -> CredentialsSource:
        return cls("env")

    @classmethod
    def file(cls, path: str | os.PathLike[str]) -> CredentialsSource:
        return cls("file", os.fspath(path))

    @classmethod
    def dotenv(cls, path: str | os.PathLike[str]) -> CredentialsSource:
        return cls("dotenv", os.fspath(path))

    @classmethod
    def env_or_file(cls, path: str | os.PathLike[str]) -> CredentialsSource:
        return cls("env_or_file", os.fspath(path))

    def __post_init__(self) -> None:
        if self.kind not in ("env", "file", "dotenv", "env_or_file"):
            raise velqor.InvalidParameterError(
                f"CredentialsSource kind must be \"env\", \"file\", \"dotenv\" or "
                f"\"env_or_file\", got {self.kind!r}")
        if (self.kind == "env") != (self.path is None):
            raise velqor.InvalidParameterError(
                f"CredentialsSource {self.kind!r} {'takes no' if self.kind == 'env' else 'needs a'}"
                " path")

    def load(self) -> velqor.Credentials:
        if self.kind == "env":
            return velqor.Credentials.from_env()
        if self.kind == "file":
            return velqor.Credentials.from_file(self.path)
        if self.kind == "dotenv":
            return velqor.Credentials.from_dotenv(self.path)
        return velqor.Credentials.from_env_or_file(self.path)


# An explicit Credentials object stays in the process that made it: the task carries a random
# token that names it here. Worker threads of this process find it; a worker process of a
# distributed cluster gets it sealed for its own key (`_seal_for_workers`, `_asks_for`), which
# only that process opens, and keeps what it opened here under the same token.
_REGISTERED: dict[str, velqor.Credentials] = {}
# The token of each object registered: it stays in _REGISTERED, so its id names no other.
_REGISTERED_IDS: dict[int, str] = {}
_registry_lock = threading.Lock()
_boxes_arrived = threading.Condition(_registry_lock)
_BOXES: dict[str, bytes] = {}  # in a worker process: a token's box, sealed for this process

ASK_TOPIC = "velqor-sealed-credentials"  # where a worker process asks for its box
ASK_WAIT = 60.0  # seconds a worker process waits for the process that built the pull to answer


@dataclass(frozen=True)
class _Registered:
    token: str

    def load(self) -> velqor.Credentials:
        with _registry_lock:
            creds = _REGISTERED.get(self.token)
        if creds is not None:
            return creds
        worker = _this_worker()
        if worker is None:
            raise velqor.InvalidParameterError(
                "an explicit velqor.Credentials stays in the process that made it, and this task "
                "runs in another process that is no distributed worker; give credentials="
                "velqor.dask.CredentialsSource.env() (QUORVIN_API_KEY where the task runs), "
                ".file(path) or .dotenv(path) with a path there")
        box = self._box(worker)
        creds = velqor.Credentials._open_sealed(box)
        with _registry_lock:
            return _REGISTERED.setdefault(self.token, creds)

    def _box(self, worker: Any) -> bytes:
        """This process's box for the token: delivered when the pull was built, else asked of
        the process that built it (a worker that started later, or restarted, has none)."""
        with _registry_lock:
            box = _BOXES.pop(self.token, None)
        if box is not None:
            return box
        worker.log_event(ASK_TOPIC, {"token": self.token, "worker": worker.address})
        deadline = time.monotonic() + ASK_WAIT
        with _boxes_arrived:
            while self.token not in _BOXES:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise velqor.InvalidParameterError(
                        "this worker process has no explicit velqor.Credentials sealed for it, and "
                        f"the process that built the pull did not send them within {ASK_WAIT:g} s "
                        "of asking (it holds them: keep its distributed Client open while the "
                        "pull runs), or give credentials=velqor.dask.CredentialsSource.env(), "
                        ".file(path) or .dotenv(path) with a path on the workers")
                _boxes_arrived.wait(min(left, 1.0))
            return _BOXES.pop(self.token)


def _this_worker() -> Any:
    try:
        from distributed import get_worker
        return get_worker()
    except (ImportError, ValueError):
        return None


def _opening_key() -> bytes:
    """Run on each worker: the public key of the key pair that opens boxes sealed for it."""
    return velqor.Credentials._opening_key()


def _accept_boxes(boxes: dict[str, tuple[str, bytes, bytes]], dask_worker: Any) -> None:
    """Run on each worker: keeps its own box of `boxes` (address: token, key, box), if it was
    sealed for the key this process has now (a process restarted since has another)."""
    entry = boxes.get(dask_worker.address)
    if entry is None or entry[1] != velqor.Credentials._opening_key():
        return
    with _boxes_arrived:
        if entry[0] in _REGISTERED:  # opened already, for an earlier pull
            return
        _BOXES[entry[0]] = entry[2]
        _boxes_arrived.notify_all()


def _seal_for(token: str, keys: dict[str, bytes]) -> dict[str, tuple[str, bytes, bytes]]:
    with _registry_lock:
        creds = _REGISTERED.get(token)
    if creds is None:
        return {}
    return {address: (token, key, creds._seal_for(key)) for address, key in keys.items()}


def _seal_for_workers(client: Any, token: str) -> None:
    """The explicit credentials of `token` sealed for each worker process of the cluster now,
    each sent only as the box its own key opens."""
    _answers_asks(client)
    # A worker that cannot answer now (ending, say) asks later if it runs a task.
    keys = client.run(_opening_key, on_error="ignore")
    if keys:
        client.run(_accept_boxes, _seal_for(token, keys), on_error="ignore")


_answering: weakref.WeakSet[Any] = weakref.WeakSet()


def _answers_asks(client: Any) -> None:
    """A worker process that asks for a token of this process gets its box: sealed for the key
    that the worker itself gives (the ask names only the worker)."""
    with _registry_lock:
        if client in _answering:
            return
        _answering.add(client)

    async def answer(event: Any) -> None:
        msg = event[1]
        token, address = msg.get("token"), msg.get("worker")
        with _registry_lock:
            known = token in _REGISTERED
        if not known or not isinstance(address, str):
            return
        try:
            keys = await client.run(_opening_key, workers=[address], on_error="ignore")
            key = keys.get(address) if isinstance(keys, dict) else None
            if isinstance(key, bytes):
                await client.run(_accept_boxes, _seal_for(token, {address: key}),
                                 workers=[address], on_error="ignore")
        except Exception:  # the worker gone meanwhile: its wait ends saying what to do
            pass

    client.subscribe_topic(ASK_TOPIC, answer)


def _register(creds: velqor.Credentials) -> _Registered:
    with _registry_lock:
        token = _REGISTERED_IDS.get(id(creds))
        if token is None:
            token = secrets.token_hex(16)
            _REGISTERED[token] = creds
            _REGISTERED_IDS[id(creds)] = token
        return _Registered(token)


def _credentials_ref(credentials: Any) -> CredentialsSource | _Registered:
    if credentials is None:
        return CredentialsSource.env()
    if isinstance(credentials, CredentialsSource):
        return credentials
    if isinstance(credentials, velqor.Credentials):
        return _register(credentials)
    raise TypeError("credentials must be a velqor.Credentials, a velqor.dask.CredentialsSource "
                    f"or None, not {type(credentials).__name__}")


# --- settings: a Config travels as its settings, which hold no secret -----------------------

def _settings_of(config: velqor.Config | None) -> tuple[tuple[str, Any], ...]:
    config = config if config is not None else velqor.Config.production()
    if not isinstance(config, velqor.Config):
        raise TypeError(f"config must be a velqor.Config or None, not {type(config).__name__}")
    out = []
    for name in sorted(dir(velqor.Config)):
        if name.startswith("_") or type(getattr(velqor.Config, name)).__name__ != \
                "getset_descriptor":
            continue
        try:
            value = getattr(config, name)
        except AttributeError:  # write-only (the feed's reconnect_callback): not carried
            continue
        out.append((name, tuple(value) if isinstance(value, list) else value))
    return tuple(out)


def _config_from(settings: tuple[tuple[str, Any], ...]) -> velqor.Config:
    values = dict(settings)
    config = (velqor.Config.stage() if values.get("market_data_environment") == "STAGE"
              else velqor.Config.production())
    for name, value in settings:
        if name in ("market_data_environment", "streaming_environment"):
            continue
        setattr(config, name, list(value) if isinstance(value, tuple) else value)
    return config


# --- one client per process and settings ------------------------------------------------------

_clients: dict[Any, velqor.Client] = {}
_clients_lock = threading.Lock()


def _client_for(creds: CredentialsSource | _Registered,
                settings: tuple[tuple[str, Any], ...]) -> velqor.Client:
    key = (creds, settings)
    with _clients_lock:
        client = _clients.get(key)
        if client is None:
            client = velqor.Client(creds.load(), _config_from(settings))
            _clients[key] = client
        return client


def close_clients() -> None:
    """Closes the clients this process made for partitions (a worker does it as it closes)."""
    with _clients_lock:
        clients = list(_clients.values())
        _clients.clear()
    for client in clients:
        client.close()


def _distributed_client() -> Any:
    """The distributed Client that dask computes on now, or None on a local scheduler (also
    where `dask.config.set(scheduler="threads")` picks one while a Client is active)."""
    try:
        from distributed import Client
    except ImportError:
        return None
    client = getattr(dask.base.get_scheduler(), "__self__", None)
    return client if isinstance(client, Client) else None


def _register_worker_plugin(client: Any) -> None:
    from distributed import WorkerPlugin

    class _ClosesClients(WorkerPlugin):
        idempotent = True  # registered by every pull; the first registration stays

        def setup(self, worker: Any) -> None:
            velqor.Credentials._opening_key()  # the process's key pair for sealed credentials

        def teardown(self, worker: Any) -> None:
            close_clients()

    client.register_plugin(_ClosesClients(), name="velqor-clients")


# --- the endpoint and its partitions -----------------------------------------------------------

def _row_history_endpoints() -> dict[str, inspect.Signature]:
    out = {}
    for name in dir(velqor.MarketDataView):
        if name.startswith("_") or name.endswith(("_async", "_builder")):
            continue
        builder = getattr(velqor, "".join(p.capitalize() for p in name.split("_")) + "Builder",
                          None)
        if builder is None or not hasattr(builder, "stream"):
            continue
        sig = inspect.signature(getattr(velqor.MarketDataView, name))
        params = [p for p in sig.parameters if p != "self"]
        if params[0] != "symbol" or ("date" not in params and "start_date" not in params):
            continue
        out[name] = sig
    return out


_ENDPOINTS: dict[str, inspect.Signature] | None = None


def _endpoint(name: Any) -> inspect.Signature:
    global _ENDPOINTS
    if _ENDPOINTS is None:
        _ENDPOINTS = _row_history_endpoints()
    if not isinstance(name, str):
        raise TypeError(f"endpoint must be a str, not {type(name).__name__}")
    sig = _ENDPOINTS.get(name)
    if sig is None:
        raise velqor.InvalidParameterError(
            f"endpoint {name!r} is not a row-history method of client.market_data; one of: "
            + ", ".join(sorted(_ENDPOINTS)))
    return sig


def _day(value: Any, what: str) -> datetime.date:
    if isinstance(value, datetime.datetime):
        return value.date()
    if isinstance(value, datetime.date):
        return value
    if isinstance(value, str):
        text = value.replace("-", "") if len(value) == 10 else value
        try:
            if len(text) == 8 and text.isdigit():
                return datetime.date(int(text[:4]), int(text[4:6]), int(text[6:]))
        except ValueError:
            pass
    raise velqor.InvalidParameterError(
        f"{what} must be a date as \"YYYYMMDD\", \"YYYY-MM-DD\" or a datetime.date, got {value!r}")


@dataclass(frozen=True)
class _Part:
    """One partition: a symbol and a day, or a symbol and the days of one month in the range."""

    symbol: str
    first: datetime.date
    last: datetime.date
    month: bool

    def keys(self) -> dict[str, str]:
        if self.month:
            return {"symbol": self.symbol, "month": self.first.strftime("%Y-%m")}
        return {"symbol": self.symbol, "date": self.first.isoformat()}


def _parts(symbols: list[str], start: datetime.date, end: datetime.date,
           partition: str) -> list[_Part]:
    out = []
    for symbol in symbols:
        if partition == "day":
            day = start
            while day <= end:
                if day.weekday() < 5:  # the weekend has no trading day
                    out.append(_Part(symbol, day, day, False))
                day += datetime.timedelta(days=1)
        else:
            first = start
            while first <= end:
                nxt = (first.replace(day=1) + datetime.timedelta(days=32)).replace(day=1)
                out.append(_Part(symbol, first, min(end, nxt - datetime.timedelta(days=1)), True))
                first = nxt
    return out


# --- the frame's schema, from the tables ---------------------------------------------------------

_NULLABLE_INTS = {8: pd.Int8Dtype(), 16: pd.Int16Dtype(), 32: pd.Int32Dtype(),
                  64: pd.Int64Dtype()}


def _arrow_schema(endpoint: str) -> pa.Schema:
    """Every column the endpoint's rows may carry, as a list of its kind gives them."""
    kind = type(velqor.decode_response_bytes(endpoint, []))
    return pa.schema(kind())


def _meta(schema: pa.Schema) -> pd.DataFrame:
    """The frame every partition is conformed to: `symbol`, then the kind's columns. An integer
    column is pandas' nullable integer in every partition, whether or not that partition has
    nulls (a column a response did not send is all nulls)."""
    empty = pa.Table.from_batches([], schema).to_pandas()
    text = pa.table({"t": pa.array([], pa.string())}).to_pandas()["t"].dtype
    cols: dict[str, Any] = {"symbol": pd.Series([], dtype=text)}
    for f in schema:
        if f.name == "symbol":
            continue
        dtype = empty[f.name].dtype
        if pa.types.is_integer(f.type):
            dtype = _NULLABLE_INTS[f.type.bit_width]
        elif pa.types.is_boolean(f.type):
            dtype = pd.BooleanDtype()
        cols[f.name] = pd.Series([], dtype=dtype)
    return pd.DataFrame(cols)


def _conform_table(table: pa.Table | None, schema: pa.Schema) -> pa.Table:
    """The table with every column of the kind's schema, in its order: a column the response
    did not send is there as nulls."""
    n = 0 if table is None else table.num_rows
    sent = set() if table is None else set(table.column_names)
    arrays, fields = [], []
    for f in schema:
        if f.name in sent:
            arrays.append(table.column(f.name).cast(f.type))
            fields.append(f)
        else:
            arrays.append(pa.nulls(n, f.type))
            fields.append(f.with_nullable(True))
    return pa.Table.from_arrays(arrays, schema=pa.schema(fields))


# --- the job: what every task carries ---------------------------------------------------------

@dataclass
class _Job:
    endpoint: str
    params: dict[str, Any]
    date_kw: bool  # the method takes `date=` (else start_date and end_date)
    creds: CredentialsSource | _Registered
    settings: tuple[tuple[str, Any], ...]
    semaphore: Any = None  # distributed's Semaphore on a cluster; None on a local scheduler
    _schema: pa.Schema | None = field(default=None, repr=False, compare=False)

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        state["_schema"] = None
        return state

    @property
    def schema(self) -> pa.Schema:
        if self._schema is None:
            self._schema = _arrow_schema(self.endpoint)
        return self._schema

    def call(self, md: Any, part: _Part) -> Any:
        method = getattr(md, self.endpoint)
        kw = dict(self.params)
        if self.date_kw and not part.month:
            kw["date"] = part.first.strftime("%Y%m%d")
            return method(part.symbol, **kw)
        if self.date_kw:
            kw["start_date"], kw["end_date"] = (part.first.strftime("%Y%m%d"),
                                                part.last.strftime("%Y%m%d"))
            return method(part.symbol, **kw)
        return method(part.symbol, part.first.strftime("%Y%m%d"), part.last.strftime("%Y%m%d"),
                      **kw)

    def table(self, part: _Part) -> pa.Table:
        """The partition's rows as a table of every column of the kind (without `symbol`)."""
        client = _client_for(self.creds, self.settings)
        try:
            if self.semaphore is None:
                rows = self.call(client.market_data, part)
            else:
                # The cluster's permit for this partition's one request at a time.
                with self.semaphore:
                    rows = self.call(client.market_data, part)
        except velqor.NotFoundError:
            rows = None
        table = rows.to_arrow() if rows is not None and len(rows) else None
        if table is not None and "symbol" in table.column_names:
            table = table.drop_columns(["symbol"])
        return _conform_table(table, self.schema)


def _frame(table: pa.Table, part: _Part, meta: pd.DataFrame) -> pd.DataFrame:
    frame = table.to_pandas()
    frame.insert(0, "symbol", part.symbol)
    return frame.astype({c: meta[c].dtype for c in meta.columns})[list(meta.columns)]


class _ReadPartition:
    """The function of `from_map`: a partition's frame from its request alone."""

    def __init__(self, job: _Job, meta: pd.DataFrame):
        self.job, self.meta = job, meta
        self.token = secrets.token_hex(8)

    def __dask_tokenize__(self) -> str:
        return self.token

    def __call__(self, part: _Part) -> pd.DataFrame:
        return _frame(self.job.table(part), part, self.meta)


def _job(endpoint: Any, symbols: Any, start_date: Any, end_date: Any, config: Any,
         credentials: Any, partition: Any, params: dict[str, Any],
         ) -> tuple[_Job, list[_Part], pd.DataFrame]:
    sig = _endpoint(endpoint)
    if partition not in PARTITIONS:
        raise velqor.InvalidParameterError(
            f"partition must be \"day\" or \"month\", got {partition!r}")
    if isinstance(symbols, str):
        symbols = [symbols]
    symbols = list(symbols)
    if not symbols or not all(isinstance(s, str) and s.strip() for s in symbols):
        raise velqor.InvalidParameterError(f"symbols must be one or more symbols, got {symbols!r}")
    start, end = _day(start_date, "start_date"), _day(end_date, "end_date")
    if end < start:
        raise velqor.InvalidParameterError(
            f"end_date {end.isoformat()} is before start_date {start.isoformat()}")
    params = dict(params)
    for taken in ("date", "start_date", "end_date", "progress"):
        if taken in params:
            raise TypeError(f"read_history() sets `{taken}` of {endpoint} itself; "
                            "give start_date and end_date")
    date_kw = "date" in sig.parameters
    # The method's own argument check, before anything is scheduled: its names and required
    # arguments (their values are the method's to judge, as in a single call).
    probe = ("SYMBOL",) if date_kw else ("SYMBOL", "20240102", "20240102")
    try:
        sig.bind(None, *probe, **params)
    except TypeError as e:
        raise TypeError(f"{endpoint}(): {e}") from None
    job = _Job(endpoint=endpoint, params=params, date_kw=date_kw,
               creds=_credentials_ref(credentials), settings=_settings_of(config))
    return job, _parts(symbols, start, end, partition), _meta(job.schema)


def _pool_size(job: _Job) -> int:
    """The account's limit of requests in flight: max_concurrent_requests, else the pool that a
    client sizes from the subscription tier (the driver logs in once to learn it)."""
    settings = dict(job.settings)
    if settings.get("max_concurrent_requests"):
        return int(settings["max_concurrent_requests"])
    plans = ("Free", "Value", "Standard", "Pro")
    tiers = [plans.index(plan) for _, plan in _client_for(job.creds, job.settings)
             .subscription_info() if plan in plans]
    return 1 << max(tiers) if tiers else 1


def _on_cluster(job: _Job) -> Any:
    """On a distributed cluster: the cluster-wide permits, one request at a time per partition
    (a pull cut into bands takes them in turn under its one permit), and the workers' plugin
    that closes their clients."""
    client = _distributed_client()
    if client is None:
        return None
    from distributed import Semaphore

    limit = _pool_size(job)
    source = job.creds.token if isinstance(job.creds, _Registered) else \
        f"{job.creds.kind}:{job.creds.path or ''}"
    name = f"velqor-requests-{uuid.uuid5(uuid.NAMESPACE_URL, source).hex}-{limit}"
    job.semaphore = Semaphore(max_leases=limit, name=name)
    # Made on the scheduler now, with this process's lease time-out, rather than by the first
    # task that asks for a permit.
    job.semaphore.register()
    job.settings = tuple((k, 1 if k == "shard_concurrency" else v) for k, v in job.settings)
    _register_worker_plugin(client)
    if isinstance(job.creds, _Registered):
        _seal_for_workers(client, job.creds.token)
    return client


def read_history(endpoint: str, symbols: Any, start_date: Any, end_date: Any, *,
                 config: velqor.Config | None = None, credentials: Any = None,
                 partition: str = "day", **params: Any) -> dd.DataFrame:
    """A dask DataFrame of `endpoint`'s rows (a row-history method of `client.market_data`, as
    "stock_history_trade") for each symbol from start_date to end_date: one partition per
    symbol and weekday (`partition="month"`: per symbol and month), its first column `symbol`,
    then every column the endpoint's rows may carry (a column a response did not send is null).
    `params` are the method's own parameters. Credentials come from `credentials` (a
    `CredentialsSource`, or an explicit `velqor.Credentials`, which a cluster's worker processes
    get sealed for each one's own key),
    by default QUORVIN_API_KEY of each worker."""
    job, parts, meta = _job(endpoint, symbols, start_date, end_date, config, credentials,
                            partition, params)
    _on_cluster(job)
    return dd.from_map(_ReadPartition(job, meta), parts, meta=meta, label=f"velqor-{endpoint}",
                       enforce_metadata=False)


# --- the partitioned dataset ---------------------------------------------------------------

@dataclass
class _Target:
    fs: Any  # a pyarrow FileSystem
    root: str
    rename: bool  # local files: written under a temporary name, renamed when whole
    order: tuple[str, ...]

    def _segments(self, part: _Part) -> list[str]:
        """The path's key=value folders in `order`, the values escaped (a symbol cannot reach
        another folder)."""
        keys = part.keys()
        period = "month" if part.month else "date"
        names = [period if k == "date" else k for k in self.order]
        return [f"{k}={quote(keys[k], safe='')}" for k in names]

    def dir_of(self, part: _Part) -> str:
        return "/".join([self.root, *self._segments(part)])

    def file_of(self, part: _Part) -> str:
        return self.dir_of(part) + "/part-0.parquet"

    def empty_of(self, part: _Part) -> str:
        return "/".join([self.root, EMPTY_DIR, *self._segments(part)])


def _target(root: Any, filesystem: Any, partition_by: Any) -> _Target:
    order = tuple(partition_by)
    if sorted(order) != ["date", "symbol"]:
        raise velqor.InvalidParameterError(
            f"partition_by must be (\"symbol\", \"date\") or (\"date\", \"symbol\"), got "
            f"{partition_by!r}")
    if filesystem is None:
        text = os.fspath(root)
        if "://" in text:
            fs, path = pafs.FileSystem.from_uri(text)
        else:
            fs, path = pafs.LocalFileSystem(), os.path.abspath(text)
    else:
        path = os.fspath(root)
        if isinstance(filesystem, pafs.FileSystem):
            fs = filesystem
        else:
            import fsspec  # dask's own dependency

            if not isinstance(filesystem, fsspec.AbstractFileSystem):
                raise TypeError("filesystem must be a pyarrow.fs.FileSystem, an fsspec "
                                f"filesystem or None, not {type(filesystem).__name__}")
            fs = pafs.PyFileSystem(pafs.FSSpecHandler(filesystem))
    local = isinstance(fs, pafs.LocalFileSystem) or (
        isinstance(fs, pafs.PyFileSystem) and "file" in getattr(
            getattr(fs.handler, "fs", None), "protocol", ()))
    return _Target(fs, path.rstrip("/") or "/", local, order)


class _WritePartition:
    def __init__(self, job: _Job, target: _Target):
        self.job, self.target = job, target

    def __call__(self, part: _Part) -> int:
        table = self.job.table(part)
        fs, t = self.target.fs, self.target
        if table.num_rows == 0:
            # Done with no rows: recorded apart, where no reader looks, with no data file.
            marker = t.empty_of(part)
            fs.create_dir(marker.rsplit("/", 1)[0], recursive=True)
            with fs.open_output_stream(marker) as f:
                f.write(b"")
            return 0
        # The partition columns are the dataset's, from the path.
        table = table.drop_columns([c for c in ("date",) if c in table.column_names
                                    and not part.month])
        final = t.file_of(part)
        fs.create_dir(t.dir_of(part), recursive=True)
        if t.rename:
            tmp = f"{t.dir_of(part)}/.part-0.{uuid.uuid4().hex}.tmp"
            try:
                with fs.open_output_stream(tmp) as f:
                    pq.write_table(table, f, row_group_size=ROW_GROUP_ROWS)
                fs.move(tmp, final)
            except BaseException:
                try:
                    fs.delete_file(tmp)
                except OSError:
                    pass
                raise
        else:
            # An object store's object appears only once its upload is whole.
            with fs.open_output_stream(final) as f:
                pq.write_table(table, f, row_group_size=ROW_GROUP_ROWS)
        return table.num_rows


def _retries(value: Any) -> int | None:
    """`retries` as distributed takes it, judged here: on a local scheduler it is not used, and
    on a cluster a bad one would be found only once the tasks are on the scheduler."""
    if value is None:
        return None
    if isinstance(value, bool) or not hasattr(type(value), "__index__"):
        raise TypeError(f"retries must be an int or None, not {type(value).__name__}")
    n = operator.index(value)
    if n < 0:
        raise velqor.InvalidParameterError(f"retries must be 0 or more, got {n}")
    return n


def write_history(root: Any, endpoint: str, symbols: Any, start_date: Any, end_date: Any, *,
                  partition_by: Any = ("symbol", "date"), config: velqor.Config | None = None,
                  credentials: Any = None, partition: str = "day", filesystem: Any = None,
                  retries: int | None = None, **params: Any) -> dict[str, int]:
    """Writes the partitions of `read_history(...)` that have no file yet into the
    hive-partitioned Parquet dataset under `root` (symbol=AAPL/date=2024-01-02/part-0.parquet;
    `partition="month"`: month=2024-01), each file under a hidden temporary name until it is
    whole. Runs on the active distributed Client, else on dask's threaded scheduler. Returns the
    counts: "requested", "written" (files), "empty" (partitions without rows), "rows",
    "already_done". `retries`: how many times the cluster runs a failed partition again (on a
    distributed Client only)."""
    job, parts, _ = _job(endpoint, symbols, start_date, end_date, config, credentials, partition,
                         params)
    retries = _retries(retries)
    target = _target(root, filesystem, partition_by)
    fs = target.fs
    fs.create_dir(target.root, recursive=True)
    present = set()
    for info in fs.get_file_info(pafs.FileSelector(target.root, recursive=True,
                                                   allow_not_found=True)):
        if info.type != pafs.FileType.File:
            continue
        name = info.path.rsplit("/", 1)[-1]
        if name.startswith(".part-") and name.endswith(".tmp"):
            fs.delete_file(info.path)  # left by a stop in the middle of a write
        else:
            present.add(info.path)
    todo = [p for p in parts if target.file_of(p) not in present
            and target.empty_of(p) not in present]
    client = _on_cluster(job) if todo else None
    writer = _WritePartition(job, target)
    rows: list[int] = []
    if todo:
        tasks = [dask.delayed(writer, pure=False)(p, dask_key_name=f"velqor-write-{i}-"
                                                  f"{secrets.token_hex(6)}")
                 for i, p in enumerate(todo)]
        # Gathered as one key: a stop (Ctrl-C) ends one wait of the client's, not one a partition.
        every = dask.delayed(list, pure=False)(
            tasks, dask_key_name=f"velqor-write-rows-{secrets.token_hex(6)}")
        kwargs = {"retries": retries} if client is not None and retries else {}
        (rows,) = dask.compute(every, **kwargs)
    return {"requested": len(todo), "written": sum(1 for n in rows if n),
            "empty": sum(1 for n in rows if not n), "rows": sum(rows),
            "already_done": len(parts) - len(todo)}

