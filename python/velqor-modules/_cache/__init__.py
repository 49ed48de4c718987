"""velqor.Cache: the pulls of the row-history endpoints kept on the disk, so that a pull asks the
service only for the days it has never had, and gets back exactly what the service sent.
`client.market_data.cached(cache)` gives a view whose pulls go through it; velqor.dask's `cache=`
gives one to its partitions.

What is kept: the days of an endpoint's rows for one symbol and one set of the other arguments,
once each day is settled (over in US-Eastern time and past the service's overnight update, judged
when the request that fetches it is sent) and a response held it whole. The day is the unit of
what is held and asked; the unit of storage is what one request brought, one Parquet file:

    <folder>/<endpoint>/args=<the other arguments>/symbol=<symbol>/<first>_<last>-<id>.parquet
    <folder>/_velqor/index.sqlite     the index: which days each file holds, its size, CRC-32,
                                      rows, stored format and last read (the record of truth)
    <folder>/_velqor/...              locks, temporaries and damaged files set aside

How it is put together: DESIGN.md, "A cache of pulls"."""

from __future__ import annotations

import contextlib
import datetime
import logging
import os
import secrets
import time
from typing import Any, Callable
from urllib.parse import quote

import velqor

from .days import SETTLE_MARGIN
from .drivers import NOT_HELD, _held_whole, _pull  # noqa: F401 - the extension's and velqor.dask's
from .endpoints import _cached_endpoints
from .failures import _IndexFailure, _IndexReadOnly, _library_error, _sqlite, _Unusable, sqlite3
from .files import (_TEMPORARY_AGE, BOOK, INDEX, _KeyLock, _lock_deadline, _lock_wait,
                    _names, _remove_empty_folders, _remove_unnamed)
from .counts import _counted
from .keys import _Key
from .index import (_Index, _index_of, _old_layouts_warned, _set_aside_foreign, _Wait,
                    _warn_unusable_path)
from .keeping import _evict, _let_go, _remove_files
from .migrate import PREVIOUS

__all__ = ["Cache"]

_log = logging.getLogger("velqor.cache")


# The keys clear() removes in one commit, their locks held together (a descriptor each).
_CLEARED_AT_ONCE = 64

_temporaries_swept: set[str] = set()
_read_only_warned: set[str] = set()


class Cache:
    """A local cache of pulls in the folder `path` (made if missing): give it to
    `client.market_data.cached(cache)` or to velqor.dask's `cache=`. The days of a row-history
    endpoint's pulls are kept once settled (over in US-Eastern time, and `settle_margin` after,
    for the service's overnight update, judged when the request that fetches a day is sent) and
    read back as the service sent them. `max_bytes`: the most the folder's data files take, the
    least recently read leaving first (None: no bound). A path that cannot be a folder, or a
    folder that cannot be written and holds no cache, raises InvalidParameterError at once; a
    cache's folder that cannot be written (a copy shared read-only) is read as it is, keeping
    nothing, with one warning."""

    # The clock the settle rule reads (seconds since the epoch): a seam of the tests.
    _clock = staticmethod(time.time)
    _can_write = None  # whether the folder takes writes (a bool), once asked

    def __init__(self, path: str | os.PathLike[str], *, max_bytes: int | None = None,
                 settle_margin: datetime.timedelta = SETTLE_MARGIN):
        try:
            given = os.fspath(path)
        except TypeError:
            raise TypeError("velqor.Cache: path must be a str or an os.PathLike, not "
                            f"{type(path).__name__}") from None
        if isinstance(given, bytes):
            given = os.fsdecode(given)
        if max_bytes is not None and (isinstance(max_bytes, bool) or not isinstance(max_bytes, int)):
            raise TypeError("velqor.Cache: max_bytes must be an int or None, not "
                            f"{type(max_bytes).__name__}")
        if max_bytes is not None and max_bytes < 0:
            raise velqor.InvalidParameterError(
                f"velqor.Cache: max_bytes must be 0 or more, got {max_bytes}")
        if not isinstance(settle_margin, datetime.timedelta):
            raise TypeError("velqor.Cache: settle_margin must be a datetime.timedelta, not "
                            f"{type(settle_margin).__name__}")
        if settle_margin < datetime.timedelta(0):
            raise velqor.InvalidParameterError(
                f"velqor.Cache: settle_margin must be 0 or more, got {settle_margin}")
        if not given:
            raise velqor.InvalidParameterError("velqor.Cache: path must name a folder, got ''")
        _sqlite()  # the index's: an ImportError that says what is missing, where it is
        self._path = os.path.abspath(given)
        self._max_bytes = max_bytes
        self._margin = settle_margin
        self._can_write = _check_folder(self._path, given)
        try:
            import pyarrow.parquet  # noqa: F401 - what the cache reads and writes its files with
        except ImportError as e:
            raise ImportError(f"velqor.Cache needs pyarrow: pip install pyarrow ({e})") from e
        _warn_of_old_layout(self._path)

    def _writable(self) -> bool:
        """Whether the folder takes writes (a copy shared read-only does not: its days are read
        as they are, nothing is kept); asked once."""
        if self._can_write is None:
            try:
                os.makedirs(self._path, exist_ok=True)  # a worker's first use of the folder
                why = _cannot_write(self._path)
            except OSError as e:
                why = str(e.strerror or e)
            self._can_write = why is None
            if why is not None:
                _warn_read_only(self._path, why)
        return self._can_write

    @property
    def path(self) -> str:
        """The folder, as an absolute path."""
        return self._path

    @property
    def max_bytes(self) -> int | None:
        """The most the folder's data files take, or None."""
        return self._max_bytes

    @property
    def settle_margin(self) -> datetime.timedelta:
        """How long after a day ends in US-Eastern time it is taken as settled."""
        return self._margin

    def __repr__(self) -> str:
        bound = "" if self._max_bytes is None else f", max_bytes={self._max_bytes}"
        margin = "" if self._margin == SETTLE_MARGIN else f", settle_margin={self._margin!r}"
        return f"velqor.Cache({self._path!r}{bound}{margin})"

    def _repr_html_(self) -> str:
        """The cache as a notebook shows it: its folder, its info(), and the bounds its repr
        shows (those set apart from the defaults)."""
        rows = [["path", self._path]] + [[k, f"{v:,}"] for k, v in self.info().items()]
        if self._max_bytes is not None:
            rows.append(["max_bytes", f"{self._max_bytes:,}"])
        if self._margin != SETTLE_MARGIN:
            rows.append(["settle_margin", str(self._margin)])
        return velqor._hooks.html_table("velqor.Cache", ["", ""], rows)

    def __reduce__(self) -> tuple[Any, ...]:
        # A task of velqor.dask carries the folder's name: a worker that cannot write there runs
        # its pulls without the cache (with a warning), never fails them for it.
        return (_unpickled, (self._path, self._max_bytes, self._margin))

    def _counts_key(self) -> str:
        return os.path.realpath(self._path)

    def _index(self) -> _Index:
        return _index_of(self._counts_key())

    def info(self) -> dict[str, int]:
        """What the folder holds and what this process read of it: "bytes" (its data files'),
        "days" (the days held, those without rows included), "hits" and "misses" (the days this
        process's pulls read from the folder, and fetched from the service). From the index: the
        same cost however much the folder holds."""
        try:
            days, size = self._index().totals()
        except (_IndexFailure, OSError):
            days, size = 0, 0
        hits, misses = _counted(self._counts_key())
        return {"bytes": size, "days": days, "hits": hits, "misses": misses}

    def summary(self) -> list[dict[str, Any]]:
        """What the folder holds by endpoint and symbol: one dict each, with "endpoint", "symbol",
        "days" (held, those without rows included) and "bytes" (of its data files), sorted by
        endpoint then symbol; the pulls of other arguments of one symbol counted together. From
        the index."""
        try:
            rows = self._index().summary()
        except (_IndexFailure, OSError):
            rows = []
        return [{"endpoint": e, "symbol": s, "days": d, "bytes": b} for e, s, d, b in rows]

    def clear(self, endpoint: str | None = None, symbol: str | None = None) -> int:
        """Removes the days of `endpoint` (a row-history method's name) and of `symbol`, every
        day where both are None (a folder whose index another release made, which this one
        neither reads nor writes, is then begun anew for this one); returns how many days it
        removed."""
        for name, value in (("endpoint", endpoint), ("symbol", symbol)):
            if value is not None and not isinstance(value, str):
                raise TypeError(f"velqor.Cache.clear: {name} must be a str or None, not "
                                f"{type(value).__name__}")
        if endpoint is not None and endpoint not in _cached_endpoints():
            raise velqor.InvalidParameterError(
                f"velqor.Cache.clear: {endpoint!r} is not an endpoint the cache keeps; one of: "
                + ", ".join(sorted(_cached_endpoints())))
        try:
            return self._clear(endpoint, symbol)
        except (_IndexFailure, OSError) as e:
            raise _library_error(e, f"velqor.Cache.clear of {self._path}") from None

    def _clear(self, endpoint: str | None, symbol: str | None) -> int:
        index = self._index()
        try:
            keys = index.keys_matching(endpoint, symbol)
            if not keys:
                return 0
            if not self._writable():
                raise _IndexReadOnly("the folder cannot be written (a copy shared read-only): "
                                     "clear it where it can be")
            days = 0
            # The keys' locks, waited for (one wait shared by all, as a pull's changes of the
            # index share theirs) while a writer of the key commits: a reader that meanwhile
            # finds a file removed and not yet forgotten cannot take the lock, and so never
            # takes the file for a lost one. A key whose lock is still held past the wait (a
            # stopped writer's) is cleared without it, its lock file left: a reader cannot take
            # that lock either, and a writer that goes on holds only what it commits after.
            until = _lock_deadline()
            for at in range(0, len(keys), _CLEARED_AT_ONCE):
                days += self._clear_keys(index, keys[at:at + _CLEARED_AT_ONCE], until)
        except _Unusable:
            if endpoint is not None or symbol is not None or index.previous or \
                    not self._writable():
                return 0
            # Every day of a folder another release kept: the folder begun anew for this one.
            return _set_aside_foreign(self._counts_key())
        return days

    def _clear_keys(self, index: _Index, keys: list[tuple[int, _Key]], until: float) -> int:
        """The keys' days removed, each under its key's lock where it is taken by `until`: the
        data files first (before the index forgets them: on a full disk, the room the index's
        commit needs is theirs), then one commit, then, for each key whose lock it holds, what
        stopped writers left in its folder and the lock's file. How many days."""
        def told(key: _Key) -> Callable[[], None]:
            def tell() -> None:
                _log.warning("velqor.Cache.clear of %s waits (%g s at most) for another process "
                             "keeping days of %s for %s", self._path, _lock_wait(),
                             key.endpoint, key.symbol)
            return tell

        with contextlib.ExitStack() as held:
            locks = [held.enter_context(_KeyLock(self._path, key, until=until, told=told(key)))
                     for _, key in keys]
            # The keys' numbers read again under their locks: one found before them may have
            # been cleared meanwhile, and its number taken by a new key, whose lock is not held.
            ids = index.ids_of([key for _, key in keys])
            days = index.forget_keys(ids, _remove_files(self, index.files_of_keys(ids)))
            for (_, key), lock in zip(keys, locks):
                if lock is not None:  # else its writer is at work, and its files are its own
                    _remove_unnamed(self._path, key.folder, set())
                    _remove_empty_folders(self._path, key.folder)
                    lock.remove()
        return days

    def _let_go(self, file_ids: list[int], wait: _Wait | None = None) -> None:
        _let_go(self, file_ids, wait)

    def _evict(self, room: int = 0, spare: frozenset[int] = frozenset(),
               wait: _Wait | None = None) -> int:
        return _evict(self, room, spare, wait)

    def _sweep(self) -> None:
        """Removes the old temporaries stopped work left (once a process)."""
        if self._counts_key() in _temporaries_swept:
            return
        _temporaries_swept.add(self._counts_key())
        tmp = os.path.join(self._path, BOOK, "tmp")
        now = time.time()
        for name in _names(tmp):
            path = os.path.join(tmp, name)
            try:
                if now - os.stat(path).st_mtime > _TEMPORARY_AGE:
                    os.unlink(path)
            except OSError:
                pass


Cache.__module__ = "velqor"  # published as velqor.Cache


def _unpickled(path: str, max_bytes: int | None,
               margin: datetime.timedelta = SETTLE_MARGIN) -> Cache:
    cache = Cache.__new__(Cache)
    cache._path, cache._max_bytes, cache._margin = path, max_bytes, margin
    return cache


def _as_cache(value: Any) -> Cache:
    """What `cached(cache)` and velqor.dask's `cache=` take: a Cache, or the path of its folder."""
    if isinstance(value, Cache):
        return value
    if isinstance(value, (str, bytes, os.PathLike)):
        return Cache(value)
    raise TypeError("cache must be a velqor.Cache or the path of its folder, not "
                    f"{type(value).__name__}")


def _check_folder(path: str, shown: str) -> bool:
    """Makes the folder if missing; raises at once where the path cannot be a folder or the folder
    cannot be written and holds no cache, saying which (of the path as it was given, `shown`).
    Whether the folder takes writes."""
    try:
        os.makedirs(path, exist_ok=True)
    except FileExistsError:
        raise velqor.InvalidParameterError(
            f"velqor.Cache: {shown!r} cannot be a folder: a file of that name is there") from None
    except NotADirectoryError:
        raise velqor.InvalidParameterError(
            f"velqor.Cache: {shown!r} cannot be a folder: a part of the path before it is a "
            "file") from None
    except OSError as e:
        raise velqor.InvalidParameterError(
            f"velqor.Cache: the folder {shown!r} cannot be made: {e.strerror or e}") from None
    if not os.path.isdir(path):
        raise velqor.InvalidParameterError(f"velqor.Cache: {shown!r} cannot be a folder")
    why = _cannot_write(path)
    if why is None:
        return True
    if not os.path.exists(os.path.join(path, BOOK, INDEX)):
        raise velqor.InvalidParameterError(
            f"velqor.Cache: the folder {shown!r} cannot be written: {why}")
    # A cache's folder this process cannot write (a copy shared read-only): served as it is.
    _warn_read_only(path, why)
    return False


def _warn_read_only(path: str, why: str) -> None:
    if path in _read_only_warned:
        return
    _read_only_warned.add(path)
    if _previous_layout(path):
        # Said once, as a pull would say it: nothing of it is read.
        _warn_unusable_path(path, previous=True)
        return
    _log.warning("velqor.Cache: the folder %s cannot be written (%s): the days it holds are "
                 "read as they are, and nothing is kept", path, why)


def _previous_layout(path: str) -> bool:
    """Whether the folder's index is of the previous release's layout (read, not written)."""
    index = os.path.join(path, BOOK, INDEX)
    if not os.path.exists(index):
        return False
    try:
        conn = sqlite3.connect("file:" + quote(index) + "?mode=ro", uri=True, timeout=0)
        try:
            row = conn.execute("SELECT fingerprint FROM layout").fetchone()
        finally:
            conn.close()
    except sqlite3.Error:
        return False
    return row is not None and row[0] == PREVIOUS


def _cannot_write(path: str) -> str | None:
    """Why the folder cannot be written, or None where it can."""
    probe = os.path.join(path, f".velqor-probe-{secrets.token_hex(6)}.tmp")
    try:
        fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    except OSError as e:
        return str(e.strerror or e)
    os.close(fd)
    os.unlink(probe)
    return None


def _warn_of_old_layout(path: str) -> None:
    """An earlier release kept its days in endpoint=... folders (a day a folder): this release
    neither reads nor counts nor removes them, and says so once."""
    if path in _old_layouts_warned:
        return
    try:
        old = sorted(n for n in os.listdir(path) if n.startswith("endpoint="))
    except OSError:
        return
    if old:
        _old_layouts_warned.add(path)
        _log.warning("velqor.Cache: %s holds days of an earlier release's layout (%s), which this "
                     "release neither reads nor counts nor removes; remove those folders once "
                     "no earlier release uses them", path, ", ".join(old))


