"""Historical pulls as Dask computations: `read_history` gives a dask DataFrame with one
partition per symbol and trading day (or month), `write_history` writes such a pull into a
hive-partitioned Parquet dataset that a rerun completes by requesting only what is missing.

Needs the `dask` extra (dask with its DataFrame, and distributed). How it is put together:
DESIGN.md, "Dask"."""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import datetime
import fcntl
import inspect
import itertools
import logging
import operator
import os
import pickle
import secrets
import threading
import time
import weakref
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import quote

import velqor
from velqor import _hooks

try:
    import dask
    import dask.dataframe as dd
    import distributed
    import pandas as pd
    import pyarrow as pa
    import pyarrow.fs as pafs
    import pyarrow.parquet as pq
    from dask.utils import parse_timedelta as _parse_timedelta

    from velqor import _cache, _dask_scheduler
except ImportError as e:  # pragma: no cover - the message is what a user without the extra sees
    raise ImportError("velqor.dask needs dask with its DataFrame, distributed, pandas and "
                      "pyarrow (the dask extra): pip install \"dask[dataframe]\" distributed "
                      f"pandas pyarrow ({e})") from e

__all__ = ["CredentialsSource", "read_history", "write_history", "close_clients"]

_log = logging.getLogger("velqor.dask")

PARTITIONS = ("day", "month")
ROW_GROUP_ROWS = _hooks.PARQUET_ROW_GROUP_ROWS  # as every writer of the library writes them
EMPTY_DIR = "_velqor_empty"  # where a partition the service answered without rows is recorded
# A partition's file written with a CRC-32 in each page's header says so in its schema's metadata
# (which the footer holds): a rerun checks the pages of such a file, and a file written before
# (without checksums) by its footer alone.
_CHECKSUMS_KEY, _CHECKSUMS_VALUE = b"velqor.page_checksums", b"crc32"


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


# An explicit Credentials travels as a random token. In the process that built the pull the
# token's object holds the Credentials itself, and every task of the pull holds that object, so
# nothing here keeps the Credentials once the pull's frame and tasks are gone. A worker process
# of a cluster finds what velqor's worker plugin installed under the token: sent only where the
# cluster's comms require encryption (`_carry_explicit`), never in a graph.
class _Explicit:
    __slots__ = ("token", "credentials", "clients", "__weakref__")

    def __init__(self, token: str, credentials: velqor.Credentials | None = None):
        self.token, self.credentials = token, credentials
        self.clients: dict[Any, velqor.Client] = {}  # this process's, by settings

    def __reduce__(self) -> tuple[Any, tuple[str]]:
        return (_explicit, (self.token,))

    def __eq__(self, other: object) -> bool:
        return isinstance(other, _Explicit) and other.token == self.token

    def __hash__(self) -> int:
        return hash(self.token)

    def __repr__(self) -> str:
        return f"velqor.dask explicit credentials {self.token[:8]}"

    def load(self) -> velqor.Credentials:
        if self.credentials is not None:
            return self.credentials
        with _registry_lock:
            installed = _INSTALLED.get(self.token)
        if installed is None:
            raise velqor.InvalidParameterError(
                "this task runs in a process that has no explicit velqor.Credentials of the pull: "
                "an explicit Credentials reaches the worker processes of a cluster only when the "
                "pull is built while the cluster's distributed.Client is active and its "
                "distributed.security.Security requires encryption (require_encryption=True, a "
                "tls:// scheduler), and only while that Client stays open; or give "
                "credentials=velqor.dask.CredentialsSource.env() (QUORVIN_API_KEY where the task "
                "runs), .file(path) or .dotenv(path) with a path there")
        return installed.credentials


# The live explicit references of this process by token, and by the Credentials they hold.
_LIVE: weakref.WeakValueDictionary[str, _Explicit] = weakref.WeakValueDictionary()
_BY_OBJECT: weakref.WeakValueDictionary[int, _Explicit] = weakref.WeakValueDictionary()
_registry_lock = threading.Lock()


def _explicit(token: str) -> _Explicit:
    """An explicit reference as unpickled: the live one of this process, else a reference to
    what a worker plugin installed under the token."""
    with _registry_lock:
        live = _LIVE.get(token)
    return live if live is not None else _Explicit(token)


def _register(creds: velqor.Credentials) -> _Explicit:
    with _registry_lock:
        ref = _BY_OBJECT.get(id(creds))
        if ref is None or ref.credentials is not creds:
            ref = _Explicit(secrets.token_hex(16), creds)
            _LIVE[ref.token] = ref
            _BY_OBJECT[id(creds)] = ref
        return ref


@dataclass
class _Installed:
    """In a worker process: an explicit Credentials its plugin installed, and the clients made
    with it (closed when the plugin is removed)."""

    credentials: velqor.Credentials
    clients: dict[Any, velqor.Client] = field(default_factory=dict)


_INSTALLED: dict[str, _Installed] = {}


def _credentials_ref(credentials: Any) -> CredentialsSource | _Explicit:
    if credentials is None:
        return CredentialsSource.env()
    if isinstance(credentials, CredentialsSource):
        return credentials
    if isinstance(credentials, velqor.Credentials):
        return _register(credentials)
    raise TypeError("credentials must be a velqor.Credentials, a velqor.dask.CredentialsSource "
                    f"or None, not {type(credentials).__name__}")


# --- settings: a Config travels as its settings, which hold no secret -----------------------

# The settings a pull's client is made with beside the Config's: one request in flight per
# partition, so that each permit of the account counts one request (a pull cut into bands takes
# them in turn under its partition's permit).
_PULL_SETTINGS = {"shard_concurrency": 1}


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
        value = _PULL_SETTINGS.get(name, value)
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


# --- one client per process, credentials and settings ------------------------------------------

_clients: dict[Any, velqor.Client] = {}  # by credentials source and settings
_clients_lock = threading.Lock()


class _Login:
    """A login in progress for one key: the calls that want the same client wait for it to end,
    and those of other keys go on. `kept` is where its client goes; `closed` says the clients
    were closed meanwhile (close_clients(), the worker plugin's teardown), so it keeps none."""

    __slots__ = ("kept", "done", "closed")

    def __init__(self, kept: dict[Any, velqor.Client]):
        self.kept, self.done, self.closed = kept, threading.Event(), False


_logins: dict[tuple[int, Any], _Login] = {}  # by the id of its `kept`, which it holds, and key


def _kept_for(creds: CredentialsSource | _Explicit,
              settings: tuple[tuple[str, Any], ...]) -> tuple[dict[Any, velqor.Client], Any]:
    """Where the client for the credentials and settings is kept, and its key there."""
    if isinstance(creds, CredentialsSource):
        return _clients, (creds, settings)
    if creds.credentials is not None:
        return creds.clients, settings
    with _registry_lock:
        installed = _INSTALLED.get(creds.token)
    return (installed.clients if installed is not None else {}), settings


def _client_for(creds: CredentialsSource | _Explicit,
                settings: tuple[tuple[str, Any], ...]) -> velqor.Client:
    """This process's client for the credentials and settings, made (logged in) at first use. An
    explicit Credentials' clients go with it: with its reference in the process that built the
    pull, with its worker plugin in a worker process. One login per key at a time, made outside
    the lock (it goes to the network): another key's call never waits for it, and a login that
    fails keeps nothing, so the next call logs in again."""
    while True:
        with _clients_lock:
            kept, key = _kept_for(creds, settings)
            client = kept.get(key)
            if client is not None:
                return client
            login = _logins.get((id(kept), key))
            mine = login is None
            if mine:
                login = _logins[(id(kept), key)] = _Login(kept)
        if not mine:
            # Bounded by the login's own time-outs; then its client is kept, or it failed and
            # this call logs in itself.
            login.done.wait()
            continue
        try:
            client = velqor.Client(creds.load(), _config_from(settings))
        except BaseException:
            with _clients_lock:
                del _logins[(id(kept), key)]
            login.done.set()
            raise
        with _clients_lock:
            del _logins[(id(kept), key)]
            if not login.closed:
                kept[key] = client
        login.done.set()
        if login.closed:
            # The clients were closed while this one logged in: it is closed too, never left
            # open outside every list.
            client.close()
            raise velqor.QuorvinError(
                "velqor.dask's clients of this process were closed (close_clients(), or the "
                "worker closing, or the pull's explicit Credentials taken back) while this "
                "partition's client logged in; compute the pull again")
        return client


def _close_logins(kept: dict[Any, velqor.Client] | None = None) -> None:
    """Marks the logins in progress (those whose clients go to `kept`, else all) as closed: each
    closes its client as it ends. Under _clients_lock."""
    for login in _logins.values():
        if kept is None or login.kept is kept:
            login.closed = True


def close_clients() -> None:
    """Closes the clients this process made for partitions (a worker does it as it closes), and
    takes back the explicit Credentials it sent to clusters."""
    with _clients_lock:
        clients = list(_clients.values())
        _clients.clear()
        with _registry_lock:
            kept = [ref.clients for ref in _LIVE.values()] + [
                i.clients for i in _INSTALLED.values()]
        for where in kept:
            clients += where.values()
            where.clear()
        _close_logins()
    for client in clients:
        client.close()
    with _registry_lock:
        carried = [(c, name) for c, names in _carried.items() for name in names]
    for distributed_client, name in carried:
        _uncarry(distributed_client, name)


def _distributed_client() -> Any:
    """The distributed Client that dask computes on now, or None on a local scheduler (also
    where `dask.config.set(scheduler="threads")` picks one while a Client is active)."""
    client = getattr(dask.base.get_scheduler(), "__self__", None)
    return client if isinstance(client, distributed.Client) else None


def _this_worker() -> Any:
    """The distributed worker this task runs on, or None (a local scheduler)."""
    try:
        return distributed.get_worker()
    except ValueError:
        return None


# --- an explicit Credentials on a cluster -------------------------------------------------------

_PROCESS = secrets.token_hex(16)  # tells this process apart from every other


def _process_mark() -> str:
    return _PROCESS


def _workers_processes(client: Any) -> dict[str, str] | None:
    """The mark of the process each worker of the cluster runs in, by the worker's address; None
    where the workers are threads of this process (where the registry serves)."""
    if str(client.scheduler.address).startswith("inproc://"):
        return None
    marks = _on_client_loop(client, "question to its workers of the process they run in",
                            lambda: client.run(_process_mark))
    return None if marks and set(marks.values()) == {_PROCESS} else marks


def _encrypted(client: Any, workers: dict[str, str]) -> str | None:
    """None when the client's comms with the cluster (the scheduler and `workers`, by address)
    require encryption, else why not."""
    address = str(client.scheduler.address)
    if not getattr(client.security, "require_encryption", False):
        return f"the Client's Security does not require encryption (scheduler {address})"
    plain = [a for a in [address, *workers] if not str(a).startswith("tls://")]
    if plain:
        return f"{plain[0]} is not a tls:// address"
    return None


# The worker plugins that carry explicit Credentials, by the Client that sent them from here.
_carried: weakref.WeakKeyDictionary[Any, set[str]] = weakref.WeakKeyDictionary()

class _CredentialsPlugin(distributed.WorkerPlugin):
    """Installs an explicit Credentials in each worker process (those that join later and those
    restarted too) and takes it back, closing its clients, when it is removed. `credentials` is
    its transfer form in the process that sends it, the Credentials on the worker."""

    idempotent = True

    def __init__(self, token: str, credentials: Any):
        self.token, self.credentials = token, credentials

    def setup(self, worker: Any) -> None:
        with _registry_lock:
            _INSTALLED.setdefault(self.token, _Installed(self.credentials))

    def teardown(self, worker: Any) -> None:
        with _clients_lock:
            with _registry_lock:
                installed = _INSTALLED.pop(self.token, None)
            clients = list(installed.clients.values()) if installed else []
            if installed:
                installed.clients.clear()
                _close_logins(installed.clients)
        for client in clients:
            client.close()


def _must_carry(client: Any) -> bool:
    """Whether an explicit Credentials must be sent to the cluster's worker processes (not where
    they are threads of this process); refused, before anything is scheduled, where their comms
    do not require encryption."""
    workers = _workers_processes(client)
    if workers is None:
        return False
    why = _encrypted(client, workers)
    if why is not None:
        raise velqor.InvalidParameterError(
            "an explicit velqor.Credentials is sent to the worker processes of a cluster only "
            f"over comms that require encryption, and these do not: {why}. Give the Client a "
            "distributed.security.Security with require_encryption=True on a tls:// cluster, "
            "or credentials=velqor.dask.CredentialsSource.env() (QUORVIN_API_KEY of each "
            "worker), .file(path) or .dotenv(path), which the workers read themselves")
    return True


def _carry_explicit(client: Any, ref: _Explicit) -> str:
    """Sends an explicit Credentials to the cluster's worker processes as a worker plugin (never
    in a graph), once `_must_carry` said so and velqor's scheduler plugin is there (which takes
    it back with the Client that sent it). The plugin's name."""
    name = _dask_scheduler.credentials_plugin_name(client.id, ref.token)
    assert ref.credentials is not None
    # Listed first: a registration given up at its bound may still take effect later, and
    # close_clients() then takes it back all the same.
    with _registry_lock:
        _carried.setdefault(client, set()).add(name)
    plugin = _CredentialsPlugin(ref.token, ref.credentials._transfer())
    _on_client_loop(client, "registration of its workers' credentials plugin",
                    lambda: client.register_plugin(plugin, name=name))
    return name


def _uncarry(client: Any, name: str) -> None:
    """Takes an explicit Credentials back from the cluster: its worker plugin removed, which
    closes the clients the workers made with it."""
    with _registry_lock:
        names = _carried.get(client, set())
        if name not in names:
            return
        names.discard(name)
    if client.status not in ("running", "connecting"):
        return  # the scheduler removes it with the client
    try:
        _on_client_loop(client, "removal of its workers' credentials plugin",
                        lambda: client.unregister_worker_plugin(name))
    except (ValueError, OSError):  # removed meanwhile, or the cluster is gone
        pass
    except velqor.NetworkError as e:
        # Kept listed, for the next close_clients(); what ended is not failed for it.
        with _registry_lock:
            _carried.setdefault(client, set()).add(name)
        _log.warning("velqor.dask could not take its credentials plugin %s back from the "
                     "workers (%s); close_clients() tries again", name, e)


def _scheduler_plugin(client: Any) -> None:
    """velqor's plugin of the cluster's scheduler (velqor._dask_scheduler), which counts the
    account's requests; a scheduler that has it already keeps the one it has."""
    _on_client_loop(client, "registration of its scheduler plugin",
                    lambda: client.register_plugin(_dask_scheduler.VelqorScheduler(),
                                                   name=_dask_scheduler.NAME))


def _on_client_loop(client: Any, what: str, call: Any) -> Any:
    """`call()` made on the Client's event loop, where its methods give awaitables, and awaited
    there within distributed's time-out of a connection (distributed.comm.timeouts.connect): a
    scheduler that takes a request of this process's and never answers (stalled, or stopped)
    raises NetworkError instead of holding the program. Ctrl-C ends the wait as it ends any of
    the Client's."""
    timeout = _answer_timeout()

    async def run() -> Any:
        result = call()
        return await result if inspect.isawaitable(result) else result

    try:
        return client.sync(run, callback_timeout=timeout)
    except (TimeoutError, asyncio.TimeoutError):
        raise _unanswered(client.scheduler.address, what, timeout) from None


# --- the account's permits ----------------------------------------------------------------------

# A request holds one permit of its account's count while it runs (velqor._dask_scheduler.Counts
# says how many a count has). The count is found where and when the request runs: a distributed
# worker, or this process while it has a distributed Client (dask's threads beside a cluster's
# pull), asks the scheduler's count over a link of this process (`_PermitLink`); any other
# process keeps its own (`_LocalCounts`).

def _answer_timeout() -> float:
    """How long this process waits for the scheduler to answer a request of velqor's (a
    plugin's registration, the driver's questions): distributed's own time-out of a connection
    to it."""
    return float(_parse_timedelta(dask.config.get("distributed.comm.timeouts.connect"), "s"))


def _unanswered(address: str, what: str, timeout: float) -> velqor.NetworkError:
    return velqor.NetworkError(
        f"the dask scheduler {address} did not answer velqor.dask's {what} in {timeout:g} s "
        "(distributed.comm.timeouts.connect): check that it runs and that this process reaches "
        "it, or give it longer with that setting")


class _LocalCounts:
    """The counts of a process that has no scheduler to ask: the scheduler's rule, with the
    threads of this process waiting their turn."""

    def __init__(self) -> None:
        self._counts = _dask_scheduler.Counts()
        self._turn = threading.Condition(threading.Lock())
        self._granted: set[object] = set()

    @contextlib.contextmanager
    def permit(self, account: str, pool: int) -> Any:
        lease = object()
        with self._turn:
            try:
                self._take(self._counts.ask(lease, account, pool))
                while lease not in self._granted:
                    self._turn.wait()  # Ctrl-C ends it, where the main thread waits
            except BaseException:
                self._take(self._counts.end(lease))
                self._granted.discard(lease)
                raise
            self._granted.discard(lease)
        try:
            yield
        finally:
            with self._turn:
                self._take(self._counts.end(lease))

    def state(self) -> dict[str, dict[str, int]]:
        with self._turn:
            return self._counts.state()

    def _take(self, granted: list[Any]) -> None:
        if granted:
            self._granted.update(granted)
            self._turn.notify_all()


_local_counts = _LocalCounts()

# Each this process's link to a scheduler's count, by the scheduler's address and the event loop
# it runs on.
_links: dict[tuple[str, int], _PermitLink] = {}
_links_lock = threading.Lock()
# How often a request waiting for its permit looks whether its worker or Client still runs.
_LOOK_EVERY = 0.25  # seconds


class _PermitLink:
    """This process's connection to the count of one scheduler (velqor._dask_scheduler's
    plugin): its permits are this connection's, so they come back when each request ends or
    when the process is gone, whatever happened to its worker's address. Opened at its first
    use; a scheduler without the plugin is given it (registered once, and looked at again
    without waiting for the registration's answer). Lives on one event loop (a worker's or a
    Client's), which the threads of the tasks hand their requests to."""

    def __init__(self, address: str, connection_args: dict[str, Any], loop: Any,
                 scheduler: Any) -> None:
        self.address, self._args, self.loop, self._scheduler = (address, connection_args, loop,
                                                                scheduler)
        self._token = secrets.token_hex(16)
        self._leases = itertools.count(1)
        self._outbox: Any = None
        self._opening: asyncio.Future[None] | None = None
        self._waiting: dict[int, concurrent.futures.Future[None]] = {}
        self._unsent: set[int] = set()  # asked for, the request not sent yet (the link opens)
        self._broken = False

    # -- from the threads of the tasks -------------------------------------------------------

    @contextlib.contextmanager
    def permit(self, account: str, pool: int, holder: dict[str, str], running: Any,
               whose: str) -> Any:
        """Holds one permit of the account's count while the block runs. `holder` names the
        worker or Client the request runs for, `running()` says whether it still runs."""
        lease = next(self._leases)
        granted: concurrent.futures.Future[None] = concurrent.futures.Future()
        try:
            self.loop.add_callback(self._ask, lease, account, pool, holder, granted)
            while True:
                try:
                    granted.result(timeout=_LOOK_EVERY)
                    break
                except concurrent.futures.TimeoutError:
                    if not running() or self._loop_ended():
                        raise velqor.QuorvinError(
                            f"velqor.dask: {whose} closed while this partition's request waited "
                            "for one of the account's permits; compute the pull again") from None
        except BaseException:
            self._end_soon(lease)  # leaves the queue, or gives back what came meanwhile
            raise
        try:
            yield
        finally:
            self._end_soon(lease)

    def _loop_ended(self) -> bool:
        loop = getattr(self.loop, "asyncio_loop", None)
        return loop is not None and (loop.is_closed() or not loop.is_running())

    def _end_soon(self, lease: int) -> None:
        with contextlib.suppress(RuntimeError):  # a loop that is gone took the link with it
            self.loop.add_callback(self._end, lease)

    # -- on the loop -------------------------------------------------------------------------

    def _ask(self, lease: int, account: str, pool: int, holder: dict[str, str],
             granted: concurrent.futures.Future[None]) -> None:
        # Noted at once, in the order of the threads' calls: an end that comes before the
        # request is sent (the link still opening) withdraws it here.
        self._unsent.add(lease)
        asyncio.ensure_future(self._send(lease, {"op": "ask", "lease": lease, "account": account,
                                                 "pool": pool, **holder}, granted))

    async def _send(self, lease: int, ask: dict[str, Any],
                    granted: concurrent.futures.Future[None]) -> None:
        try:
            if self._opening is None:
                self._opening = asyncio.ensure_future(self._open())
            await asyncio.shield(self._opening)
            if self._broken:
                raise self._lost()
        except BaseException as e:
            self._unsent.discard(lease)
            if not granted.done():
                granted.set_exception(e)
            return
        if lease not in self._unsent:
            return  # withdrawn meanwhile: the scheduler never hears of it
        self._unsent.discard(lease)
        self._waiting[lease] = granted
        self._outbox.send(ask)

    def _end(self, lease: int) -> None:
        if lease in self._unsent:
            self._unsent.discard(lease)
            return
        self._waiting.pop(lease, None)
        if self._outbox is not None and not self._broken:
            self._outbox.send({"op": "end", "lease": lease})

    def _lost(self) -> velqor.NetworkError:
        return velqor.NetworkError(
            f"velqor.dask lost its connection to the dask scheduler {self.address}, which counts "
            "the account's requests in flight; compute the pull again once it runs")

    async def _open(self) -> None:
        bound = _answer_timeout()
        deadline = time.monotonic() + bound
        registration: asyncio.Future[Any] | None = None
        pause = 0.05
        while True:
            left = max(deadline - time.monotonic(), 0.001)
            try:
                # Asked through the scheduler's metadata, which its plugin marks as it starts: a
                # handler that is not there would be logged by the scheduler as a fault.
                there = await asyncio.wait_for(self._scheduler.get_metadata(
                    keys=[_dask_scheduler.HANDLER], default=None), left)
                if there:
                    comm = await distributed.comm.connect(self.address, timeout=left,
                                                          **self._args)
                    await comm.write({"op": _dask_scheduler.HANDLER, "token": self._token})
                    first = await asyncio.wait_for(comm.read(), left)
                    if isinstance(first, dict) and first.get("op") == "ready":
                        self._outbox = _dask_scheduler.Outbox(comm)
                        self._outbox.start()
                        asyncio.ensure_future(self._read(comm))
                        return
                    comm.abort()
            except asyncio.TimeoutError:
                self._forget()
                raise _unanswered(self.address, "request for the account's permits",
                                  bound) from None
            except OSError as e:
                self._forget()
                raise velqor.NetworkError(
                    f"velqor.dask could not reach the dask scheduler {self.address}, which counts "
                    f"the account's requests in flight ({e})") from None
            # No count there yet: velqor's plugin is added, and looked for again at growing
            # pauses, so that a registration that took effect serves at once whether or not its
            # answer comes.
            if registration is None:
                registration = asyncio.ensure_future(self._scheduler.register_scheduler_plugin(
                    plugin=pickle.dumps(_dask_scheduler.VelqorScheduler()),
                    name=_dask_scheduler.NAME, idempotent=True))
                # Its failure is told below, or not needed once the count is there.
                registration.add_done_callback(lambda f: f.cancelled() or f.exception())
            done, _ = await asyncio.wait([registration], timeout=min(pause, left))
            pause = min(2 * pause, 1.0)
            if done and registration.exception() is not None:
                self._forget()
                raise velqor.ConfigError(
                    f"the dask scheduler {self.address} did not take velqor.dask's plugin, which "
                    f"counts the account's requests in flight ({registration.exception()}): "
                    "velqor must be importable in the scheduler's environment, as dask needs the "
                    "client's packages there") from None
            if time.monotonic() >= deadline:
                self._forget()
                raise _unanswered(self.address, "registration of its scheduler plugin", bound)

    async def _read(self, comm: Any) -> None:
        try:
            while True:
                for message in _dask_scheduler.batch(await comm.read()):
                    granted = self._waiting.pop(message.get("lease"), None)
                    if granted is None or granted.done():
                        continue  # given up meanwhile, whose end is on its way
                    if message.get("op") == "granted":
                        granted.set_result(None)
                    else:
                        left = {"worker": "this worker left the cluster",
                                "client": "the Client of this process left the scheduler"}
                        granted.set_exception(velqor.QuorvinError(
                            f"velqor.dask: {left.get(message.get('why'), 'the scheduler refused')}"
                            " while this partition's request waited for one of the account's "
                            "permits (the scheduler runs the task elsewhere)"))
        except (distributed.comm.CommClosedError, OSError, ValueError, asyncio.CancelledError):
            pass  # a scheduler that answers what is not ours ends the link too
        finally:
            # The scheduler gave back what this link held; what waited gets an error.
            self._broken = True
            self._forget()
            self._outbox.stop()
            waiting, self._waiting = self._waiting, {}
            for granted in waiting.values():
                if not granted.done():
                    granted.set_exception(self._lost())

    def _forget(self) -> None:
        """The next request of this process opens a link of its own."""
        with _links_lock:
            key = (self.address, id(self.loop))
            if _links.get(key) is self:
                del _links[key]


def _link(address: str, connection_args: dict[str, Any], loop: Any, scheduler: Any
          ) -> _PermitLink:
    with _links_lock:
        link = _links.get((address, id(loop)))
        if link is None:
            link = _links[(address, id(loop))] = _PermitLink(address, connection_args, loop,
                                                              scheduler)
        return link


_ENDED = ("closing", "closed", "failed")
_forked = False  # a child of fork(): the parent's Clients and links do not run here


def _after_fork_in_child() -> None:
    global _forked, _local_counts, _links_lock
    _forked = True
    # What the parent's threads held or waited for is not this process's, and a lock one of them
    # held stays held here.
    _local_counts, _links_lock = _LocalCounts(), threading.Lock()
    _links.clear()


os.register_at_fork(after_in_child=_after_fork_in_child)


def _driver_client() -> Any:
    """The distributed Client of this process that dask would compute on, or None. Not an
    asynchronous one (its loop is the program's, which a blocking compute holds), nor one in a
    child of fork() (whose loop thread stayed in the parent): the threads then count here."""
    if _forked:
        return None
    try:
        client = distributed.default_client()
    except ValueError:
        return None
    return client if client.status == "running" and not client.asynchronous else None


def _permits(client: velqor.Client) -> Any:
    """A context that holds one of the account's permits while a request runs: the account and
    the pool are the client's own (what one client of the account may have in flight)."""
    account, pool = client._request_limit()
    worker = _this_worker()
    if worker is not None:
        link = _link(str(worker.scheduler.address), worker.connection_args, worker.loop,
                     worker.scheduler)
        return link.permit(account, pool, {"worker": worker.id},
                           lambda: worker.status.name not in _ENDED, "the worker")
    driver = _driver_client()
    if driver is not None:
        link = _link(str(driver.scheduler.address), driver.connection_args, driver.loop,
                     driver.scheduler)
        return link.permit(account, pool, {"client": driver.id},
                           lambda: driver.status == "running", "the distributed Client")
    return _local_counts.permit(account, pool)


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
    """Every column the endpoint's rows may carry, from the tables (a stock endpoint's without
    the contract columns), as its list gives them."""
    return pa.schema(_hooks.endpoint_rows(endpoint))


def _meta(schema: pa.Schema) -> pd.DataFrame:
    """The frame every partition is conformed to: `symbol`, then the endpoint's columns. An integer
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
    """The table with every column of the endpoint's schema, in its order: a column the response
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
    creds: CredentialsSource | _Explicit
    settings: tuple[tuple[str, Any], ...]
    _schema: pa.Schema | None = field(default=None, repr=False, compare=False)
    cache: Any = None  # the velqor.Cache the partitions pull through (it travels as its path)

    def __getstate__(self) -> dict[str, Any]:
        state = dict(self.__dict__)
        state["_schema"] = None
        return state

    @property
    def schema(self) -> pa.Schema:
        if self._schema is None:
            self._schema = _arrow_schema(self.endpoint)
        return self._schema

    def arguments(self, part: _Part) -> tuple[tuple[Any, ...], dict[str, Any]]:
        """The endpoint method's arguments for the partition: the dates by name, as an option
        endpoint's come after its `expiration`."""
        kw = dict(self.params)
        first, last = part.first.strftime("%Y%m%d"), part.last.strftime("%Y%m%d")
        if self.date_kw and not part.month:
            kw["date"] = first
        else:
            kw["start_date"], kw["end_date"] = first, last
        return (part.symbol,), kw

    def table(self, part: _Part) -> pa.Table:
        """The partition's rows as a table of every column of the endpoint (without `symbol`)."""
        args, kw = self.arguments(part)
        rows = _held(self.cache, self.endpoint, args, kw)
        if rows is _cache.NOT_HELD:
            client = _client_for(self.creds, self.settings)
            market = client.market_data if self.cache is None else \
                client.market_data.cached(self.cache)
            try:
                # One of the account's permits while the request runs, given back however it
                # ends.
                with _permits(client):
                    rows = getattr(market, self.endpoint)(*args, **kw)
            except velqor.NotFoundError:
                rows = None
        table = rows.to_arrow() if rows is not None and len(rows) else None
        if table is not None and "symbol" in table.column_names:
            table = table.drop_columns(["symbol"])
        return _conform_table(table, self.schema)


def _held(cache: Any, endpoint: str, args: tuple[Any, ...], kw: dict[str, Any]) -> Any:
    """A partition the cache holds whole, read without a client (no login, no request); else
    _cache.NOT_HELD. A worker whose cache cannot be read pulls from the service, with a
    warning."""
    if cache is None:
        return _cache.NOT_HELD
    try:
        return _cache._held_whole(cache, endpoint, args, kw)
    except OSError as e:
        _log.warning("velqor.dask could not read the cache %s (%s); the partition is pulled",
                     cache.path, e)
        return _cache.NOT_HELD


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
         credentials: Any, partition: Any, params: dict[str, Any], own_reference: bool = False,
         cache: Any = None) -> tuple[_Job, list[_Part], pd.DataFrame]:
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
    settings = _settings_of(config)
    creds = (_Explicit(secrets.token_hex(16), credentials)
             if own_reference and isinstance(credentials, velqor.Credentials)
             else _credentials_ref(credentials))
    if isinstance(creds, _Explicit):
        with _registry_lock:
            _LIVE[creds.token] = creds
    job = _Job(endpoint=endpoint, params=params, date_kw="date" in sig.parameters,
               creds=creds, settings=settings, cache=_cache_of(cache))
    parts = _parts(symbols, start, end, partition)
    # Each partition's call judged by the method's own checks, as a single call judges it, before
    # anything is scheduled: its parameters' names, what it requires, and their values.
    for part in parts:
        args, kw = job.arguments(part)
        _hooks.check_market_data_call(endpoint, *args, **kw)
    return job, parts, _meta(job.schema)


def _cache_of(cache: Any) -> Any:
    """`cache=` of a pull: a velqor.Cache, or the path of its folder on the workers, which this
    process need not reach (a worker that cannot write there pulls without keeping)."""
    if cache is None or isinstance(cache, velqor.Cache):
        return cache
    if isinstance(cache, (str, os.PathLike)):
        return _cache._unpickled(os.path.abspath(os.fspath(cache)), None)
    raise TypeError("cache must be a velqor.Cache, the path of its folder or None, not "
                    f"{type(cache).__name__}")


def _on_cluster(job: _Job) -> tuple[Any, str | None]:
    """On a distributed cluster now: the Client, and the name of the worker plugin that carries
    an explicit Credentials there (None where none had to be sent). velqor's scheduler plugin is
    added here, so that the workers find the account's count there at their first request; the
    count itself is asked where and when each request runs."""
    client = _distributed_client()
    if client is None:
        return None, None
    carry = isinstance(job.creds, _Explicit) and _must_carry(client)
    _scheduler_plugin(client)
    return client, _carry_explicit(client, job.creds) if carry else None


def read_history(endpoint: str, symbols: Any, start_date: Any, end_date: Any, *,
                 config: velqor.Config | None = None, credentials: Any = None,
                 partition: str = "day", cache: Any = None, **params: Any) -> dd.DataFrame:
    """A dask DataFrame of `endpoint`'s rows (a row-history method of `client.market_data`, as
    "stock_history_trade") for each symbol from start_date to end_date: one partition per
    symbol and weekday (`partition="month"`: per symbol and month), its first column `symbol`,
    then every column the endpoint's rows may carry (a column a response did not send is null).
    `params` are the method's own parameters. Credentials come from `credentials`: a
    `CredentialsSource` (where each worker finds them; by default QUORVIN_API_KEY of each
    worker), or an explicit `velqor.Credentials`, which reaches a cluster's worker processes
    only over comms that require encryption. `cache`: a `velqor.Cache` (or the path of its
    folder, on the workers) the partitions pull through: a partition it holds whole needs no
    client, no login and no request."""
    job, parts, meta = _job(endpoint, symbols, start_date, end_date, config, credentials,
                            partition, params, cache=cache)
    _on_cluster(job)
    return dd.from_map(_ReadPartition(job, meta), parts, meta=meta, label=f"velqor-{endpoint}",
                       enforce_metadata=False)


# --- the partitioned dataset ---------------------------------------------------------------

@dataclass
class _Target:
    fs: Any  # a pyarrow FileSystem
    root: str
    local: bool  # a path of this machine's file system, where a file is published whole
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


# Where the file system takes no locks, a temporary file is taken for a stale one once it was not
# written for this long: a partition's file is written from rows already in memory, in seconds.
_STALE_AFTER = 3600.0  # seconds


def _remove_if_stale(target: _Target, info: Any) -> None:
    """Removes the temporary file of `info` if its writer is gone. A local writer holds a lock on
    its file while it writes (flock, which the kernel lets go with the writer's process): the file
    is removed only if the lock can be taken at once, and while it is held, so that a writer
    that made it a moment ago gives that name up. Where the file cannot be locked (a file system
    without locks, a file this user cannot open), and on another filesystem, by its age."""
    if target.local:
        try:
            fd = os.open(info.path, os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC | os.O_NONBLOCK)
        except FileNotFoundError:  # published or removed meanwhile
            return
        except OSError:
            fd = -1
        if fd >= 0:
            try:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    locked = True
                except BlockingIOError:  # its writer is at work
                    return
                except OSError:  # a file system without locks
                    locked = False
                if locked:
                    held = os.fstat(fd)
                    try:
                        now = os.stat(info.path, follow_symlinks=False)
                    except FileNotFoundError:
                        return
                    if (now.st_dev, now.st_ino) == (held.st_dev, held.st_ino):
                        os.unlink(info.path)
                    return
            finally:
                os.close(fd)
    mtime = info.mtime
    if mtime is None or (datetime.datetime.now(datetime.timezone.utc) - (
            mtime if mtime.tzinfo else mtime.replace(tzinfo=datetime.timezone.utc))
            ).total_seconds() > _STALE_AFTER:
        try:
            target.fs.delete_file(info.path)
        except FileNotFoundError:
            pass


def _whole_parquet(fs: Any, path: str, columns: pa.Schema) -> bool:
    """Whether the file at `path` is a whole Parquet file of the dataset: its magic at both ends,
    a footer that parses and the `columns` the writer gives a partition's file, each of its type.
    An empty, cut or foreign file at a partition's name (a copy cut off, a file written in place
    by another program, another table's file) is not, and its partition is fetched again: the
    dataset would not open, or would leave that partition's rows out of every read. A file whose
    pages carry checksums (every one written since they do) is whole only when each page is as
    it was written and the footer's counts of rows are those its pages hold: the file is read, a
    row group at a time."""
    try:
        with fs.open_input_file(path) as f:
            size = f.size()
            if size < 12 or f.read_at(4, 0) != b"PAR1" or f.read_at(4, size - 4) != b"PAR1":
                return False
            footer = pq.read_metadata(f)
            schema = footer.schema.to_arrow_schema()
            if [(c.name, c.type) for c in schema] != [(c.name, c.type) for c in columns]:
                return False
            if (footer.metadata or {}).get(_CHECKSUMS_KEY) != _CHECKSUMS_VALUE:
                return True  # written before pages had checksums: its footer is all there is
            # Every page read, its checksum checked, a row group at a time: a flipped bit inside
            # a page, the footer sound, is a file to fetch again, not one that fails its reads.
            pages = pq.ParquetFile(f, metadata=footer, page_checksum_verification=True)
            for group in range(pages.num_row_groups):
                pages.read_row_group(group)
            # The counts of rows the footer gives are under no page's checksum: a row group is
            # read as the rows it says it holds, so one saying fewer than its pages hold loses
            # rows from every read with no error, and the file's count is what a dataset counts
            # by. Both must be the rows the pages hold, counted from the pages themselves (a
            # column chunk's own metadata is not read here: pyarrow ends the process on some
            # damage in it rather than raising).
            held = pages.scan_contents()
            if not held == footer.num_rows == sum(
                    footer.row_group(group).num_rows for group in range(footer.num_row_groups)):
                return False
    except (OSError, ValueError, pa.ArrowException):
        return False
    return True


def _path_columns(schema: pa.Schema, part: _Part) -> list[str]:
    """The columns a partition's file leaves to its path: the dataset's, from the path."""
    return [c for c in ("date",) if c in schema.names and not part.month]


def _file_columns(schema: pa.Schema, part: _Part) -> pa.Schema:
    """The columns of a partition's file as its writer makes them: the endpoint's, less those
    its path holds."""
    for name in _path_columns(schema, part):
        schema = schema.remove(schema.get_field_index(name))
    return schema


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
        table = table.drop_columns(_path_columns(table.schema, part))
        # Each page with its checksum, and the file saying so: a rerun reads its pages to count
        # it whole (_whole_parquet).
        table = table.replace_schema_metadata(
            {**(table.schema.metadata or {}), _CHECKSUMS_KEY: _CHECKSUMS_VALUE})
        final = t.file_of(part)
        if t.local:
            # As a list's to_parquet writes: without a name while written, its data on the disk
            # before it takes the final name and the folder's entry on the disk after, so a crash
            # or a power loss leaves the whole file or none.
            _hooks.write_parquet(final, table, options={"write_page_checksum": True})
        else:
            # An object store's object appears only once its upload is whole.
            fs.create_dir(t.dir_of(part), recursive=True)
            with fs.open_output_stream(final) as f:
                pq.write_table(table, f, row_group_size=ROW_GROUP_ROWS, write_page_checksum=True)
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
                  retries: int | None = None, cache: Any = None, **params: Any) -> dict[str, int]:
    """Writes the partitions of `read_history(...)` that have no file yet into the
    hive-partitioned Parquet dataset under `root` (symbol=AAPL/date=2024-01-02/part-0.parquet;
    `partition="month"`: month=2024-01), each file under a hidden temporary name until it is
    whole. Runs on the active distributed Client, else on dask's threaded scheduler. Returns the
    counts: "requested", "written" (files), "empty" (partitions without rows), "rows",
    "already_done". `retries`: how many times the cluster runs a failed partition again (on a
    distributed Client only). `cache`: as read_history's."""
    job, parts, _ = _job(endpoint, symbols, start_date, end_date, config, credentials, partition,
                         params, own_reference=True, cache=cache)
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
        if name.startswith(".part-0.") and name.endswith(".tmp"):
            # Left by a stop in the middle of a write, unless its writer is at work.
            _remove_if_stale(target, info)
        else:
            present.add(info.path)
    def whole(p: _Part) -> bool:
        path = target.file_of(p)
        return path in present and _whole_parquet(fs, path, _file_columns(job.schema, p))

    todo = [p for p in parts if target.empty_of(p) not in present and not whole(p)]
    client, carried = _on_cluster(job) if todo else (None, None)
    writer = _WritePartition(job, target)
    rows: list[int] = []
    try:
        if todo:
            tasks = [dask.delayed(writer, pure=False)(p, dask_key_name=f"velqor-write-{i}-"
                                                      f"{secrets.token_hex(6)}")
                     for i, p in enumerate(todo)]
            # Gathered as one key: a stop (Ctrl-C) ends one wait of the client's, not one a
            # partition.
            every = dask.delayed(list, pure=False)(
                tasks, dask_key_name=f"velqor-write-rows-{secrets.token_hex(6)}")
            kwargs = {"retries": retries} if client is not None and retries else {}
            (rows,) = dask.compute(every, **kwargs)
    finally:
        # The pull's own explicit Credentials go from the workers as it ends.
        if carried is not None:
            _uncarry(client, carried)
    return {"requested": len(todo), "written": sum(1 for n in rows if n),
            "empty": sum(1 for n in rows if not n), "rows": sum(rows),
            "already_done": len(parts) - len(todo)}
