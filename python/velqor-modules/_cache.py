"""velqor.Cache: the pulls of the row-history endpoints kept on the disk by symbol and day, so that
a pull asks the service only for the days it has never had, and gets back exactly what the service
sent. `client.market_data.cached(cache)` gives a view whose pulls go through it; velqor.dask's
`cache=` gives one to its partitions.

What is kept: a day of an endpoint's rows for one symbol and one set of the other arguments, once
the day is over in US-Eastern time and a response held it whole. The store is a hive-partitioned
Parquet dataset that other tools read as it is:

    <folder>/endpoint=<endpoint>/args=<the other arguments>/symbol=<symbol>/day=<YYYY-MM-DD>/
        part-0.parquet   the day's rows, as to_arrow() gives them (no file for a day without rows)
        _entry.json      the stored format's version and the row count: the day is held once
                         this file is there and the data agrees with it

How it is put together: DESIGN.md, "A cache of pulls"."""

from __future__ import annotations

import asyncio
import datetime
import errno
import fcntl
import hashlib
import inspect
import json
import logging
import os
import secrets
import threading
import time
import zlib
from dataclasses import dataclass, field
from typing import Any, Callable
from urllib.parse import quote

import velqor

__all__ = ["Cache"]

_log = logging.getLogger("velqor.cache")

# The version of what an entry holds: written into every entry, and an entry of another version is
# one the cache does not hold (fetched again and written over), so a later release never reads an
# older file wrongly.
FORMAT = 1
DATA = "part-0.parquet"
ENTRY = "_entry.json"
DAMAGED = "_damaged.parquet"  # the last damaged data file of a day, set aside for a look
KEYS = ("endpoint", "args", "symbol", "day")
# How a day's file is written: LZ4 without dictionaries, which reads back about twice as fast as
# the writer's defaults (snappy and dictionaries) for trades, writes three times as fast, and
# takes less room. The whole file's CRC-32 is in its entry, which every read checks.
_WRITER_OPTIONS = {"compression": "lz4", "use_dictionary": False}
# A path component beyond this is cut and ended with a digest of the whole value.
_LONGEST_COMPONENT = 200
# The parameters that name what a pull is of, not how it is made.
_DATE_PARAMS = ("date", "start_date", "end_date")
# A chunk of a stream through the cache holds at most this many rows, of one day.
CHUNK_ROWS = 65_536
_REPORT_PERIOD = 0.1  # seconds between two progress reports, as the library's own
_REPORT_COST_FACTOR = 4
_WRITERS = 4  # the days of one answer written at once
_READERS = 8  # the days of one pull read at once


# --- what the tables say of the endpoints -----------------------------------------------------

_endpoints: frozenset[str] | None = None
_list_classes: dict[str, type] = {}
_takes_progress: dict[str, bool] = {}


def _cached_endpoints() -> frozenset[str]:
    global _endpoints
    if _endpoints is None:
        _endpoints = frozenset(velqor._hooks.cached_endpoints())
    return _endpoints


def _list_class(endpoint: str) -> type:
    cls = _list_classes.get(endpoint)
    if cls is None:
        cls = _list_classes[endpoint] = type(velqor._hooks.endpoint_rows(endpoint))
    return cls


def _reports_progress(endpoint: str) -> bool:
    takes = _takes_progress.get(endpoint)
    if takes is None:
        takes = "progress" in inspect.signature(getattr(velqor.MarketDataView, endpoint)).parameters
        _takes_progress[endpoint] = takes
    return takes


def _quorvin_error() -> type:
    return velqor.QuorvinError


# --- days -------------------------------------------------------------------------------------

def _parse_day(text: Any) -> datetime.date | None:
    """The day of a normalised date parameter (YYYYMMDD), or None when it names none (the service
    judges such a request itself)."""
    if not isinstance(text, str) or len(text) != 8 or not text.isdigit():
        return None
    try:
        return datetime.date(int(text[:4]), int(text[4:6]), int(text[6:]))
    except ValueError:
        return None


def _yyyymmdd(day: datetime.date) -> str:
    return day.strftime("%Y%m%d")


def _over(day: datetime.date, now: float | None = None) -> bool:
    """Whether the day is over in US-Eastern time (the exchange's), by the library's own clock of
    that time zone: the next day has begun there."""
    following = day + datetime.timedelta(days=1)
    begins = velqor.util.timestamp_ms(int(_yyyymmdd(following)), 0)
    if begins is None:  # outside the years the clock knows: never over
        return False
    return (time.time() if now is None else now) * 1000 >= begins


# --- the layout -------------------------------------------------------------------------------

def _component(value: str) -> str:
    """A path component's value: percent-encoded (a "/", "..", "=" or "%" in it stays inside its
    one component, which the dataset readers decode back), and, when longer than a file system
    takes, cut with a digest of the whole value in place of the rest."""
    text = quote(value, safe="")
    if len(text) <= _LONGEST_COMPONENT:
        return text
    digest = hashlib.sha256(value.encode("utf-8", "surrogatepass")).hexdigest()[:16]
    head = text[:_LONGEST_COMPONENT - 17]
    cut = head.rfind("%", len(head) - 2)
    if cut != -1:
        head = head[:cut]  # not inside a %XX
    return f"{head}~{digest}"


def _text(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, list):
        return ",".join(value)
    return str(value)


def _args_text(params: dict[str, Any]) -> str:
    """The other arguments of a request, normalised, in the endpoint's order: name=value pairs
    joined by "&" ("none" when there are none)."""
    pairs = [f"{k}={_text(v)}" for k, v in params.items() if k not in ("symbol", *_DATE_PARAMS)]
    return "&".join(pairs) if pairs else "none"


@dataclass(frozen=True)
class _Key:
    """Where the days of one request are kept: its endpoint, its other arguments, its symbol."""

    endpoint: str
    args: str
    symbol: str

    def folder(self, root: str) -> str:
        return os.path.join(root, f"endpoint={_component(self.endpoint)}",
                            f"args={_component(self.args)}", f"symbol={_component(self.symbol)}")

    def day_folder(self, root: str, day: datetime.date) -> str:
        return os.path.join(self.folder(root), f"day={day.isoformat()}")


# --- the process's counts, by folder ----------------------------------------------------------

_counts_lock = threading.Lock()
_counts: dict[str, list[int]] = {}  # real path of the folder: [hits, misses]


def _count(root: str, hits: int, misses: int) -> None:
    with _counts_lock:
        c = _counts.setdefault(root, [0, 0])
        c[0] += hits
        c[1] += misses


# --- the folder's files -----------------------------------------------------------------------

def _fsync_dir(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


# The longest a change of a day waits for another process's: a day's write takes seconds at most,
# so a holder past this is stuck (a stopped process, a hung disk), and the change is given up.
_LOCK_WAIT = 30.0


def _lock(fd: int, wait: float) -> bool:
    """Takes the exclusive flock of `fd`, waiting up to `wait` seconds (a wait Ctrl-C ends):
    whether it was taken."""
    deadline = time.monotonic() + wait
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.005)


class _DayLock:
    """The exclusive lock of a day's folder (flock on the folder itself), held by whoever changes
    what the folder holds: a writer, the set-aside of a damaged file, an eviction, a clear. The
    kernel lets it go with its holder however that ends. Readers take none: a day's files change
    only by renames, each of which leaves a whole file or none. `make`: the folder is made if
    missing; else a missing folder is no lock (None)."""

    def __init__(self, folder: str, make: bool, wait: bool = True):
        self.folder, self.make, self.wait = folder, make, wait
        self.fd = -1

    def __enter__(self) -> _DayLock | None:
        for _ in range(8):
            if self.make:
                os.makedirs(self.folder, exist_ok=True)
            try:
                fd = os.open(self.folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            except FileNotFoundError:
                if not self.make:
                    return None
                continue  # removed between its making and its opening
            try:
                try:
                    taken = _lock(fd, _LOCK_WAIT if self.wait else 0.0)
                except OSError as e:
                    if e.errno not in (errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOTSUP):
                        raise
                    taken = True  # a file system without locks: the renames keep files whole
                removed = taken and os.fstat(fd).st_nlink == 0
            except BaseException:
                os.close(fd)
                raise
            if not taken:
                os.close(fd)
                if self.wait:
                    raise OSError(errno.EWOULDBLOCK, "another process held the day's lock for "
                                  f"{_LOCK_WAIT:g} s", self.folder)
                return None
            if removed:
                os.close(fd)  # removed (an eviction) while this waited: made again
                if not self.make:
                    return None
                continue
            self.fd = fd
            return self
        raise OSError(errno.EBUSY, "the folder was removed each time it was made", self.folder)

    def __exit__(self, *exc: Any) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def _write_entry(folder: str, entry: dict[str, Any]) -> None:
    """The day's entry, written as a data file is: a hidden temporary synced, renamed into place,
    the folder synced."""
    body = json.dumps(entry).encode()
    tmp = os.path.join(folder, f".{ENTRY}.{secrets.token_hex(6)}.tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    try:
        try:
            view = memoryview(body)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        _hook("entry_written")
        os.replace(tmp, os.path.join(folder, ENTRY))
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    _fsync_dir(folder)


def _remove(path: str) -> bool:
    try:
        os.unlink(path)
        return True
    except FileNotFoundError:
        return False


def _remove_temporaries(folder: str) -> None:
    """The hidden temporaries a writer stopped in the middle left (a data file's or an entry's),
    removed by the holder of the day's lock, under which no other writer is at work."""
    try:
        names = os.listdir(folder)
    except FileNotFoundError:
        return
    for name in names:
        if name.startswith(".") and name.endswith(".tmp"):
            try:
                os.unlink(os.path.join(folder, name))
            except OSError:
                pass


# A seam of the tests: called with the name of each step of a day's write ("data_written",
# "entry_written", "published"), where a test stops the process to see what a stop there leaves.
_test_hook: Callable[[str], None] | None = None


def _hook(step: str) -> None:
    if _test_hook is not None:
        _test_hook(step)


def _each(fn: Callable[[Any], Any], items: list[Any], most: int) -> list[Any]:
    """fn(item) of every item, on up to `most` threads at once: the calling thread and the
    library's own (velqor._hooks.each), their results in the items' order. A thread that cannot
    start leaves its share to those that did (the calling thread at least), never failing the
    call. An exception of fn stops the taking of further items and is raised once those under way
    ended (the lowest item's, where several failed); one in the calling thread (Ctrl-C in a wait)
    is raised at once, the items under way on other threads ending on their own, none begun after
    it."""
    return velqor._hooks.each(fn, items, most)


class _Damaged(Exception):
    """A day's files do not agree with each other: set aside, and the day fetched again."""


class _Mismatch(Exception):
    """The days' rows do not join into one list (kept from answers of other columns): the whole
    range is fetched again, as one request."""


class _Store:
    """The days of one request in the folder."""

    def __init__(self, cache: Cache, key: _Key):
        self.cache, self.key = cache, key

    def folder(self, day: datetime.date) -> str:
        return self.key.day_folder(self.cache.path, day)

    def read(self, day: datetime.date, whole: bool = True) -> Any:
        """The day's rows as a pyarrow.Table (one without rows for a day the cache holds as
        without rows), or None where the cache does not hold it. A damaged day is set aside with a
        warning. `whole`: read the data; else only check that its file is there, of the size its
        entry says (the data is read later with read_data)."""
        folder = self.folder(day)
        entry_path = os.path.join(folder, ENTRY)
        try:
            with open(entry_path, "rb") as f:
                entry_stat = os.fstat(f.fileno())
                entry = json.loads(f.read())
        except FileNotFoundError:
            return None
        except (OSError, ValueError) as e:
            self._set_aside(day, None, f"its entry cannot be read ({e})")
            return None
        if not isinstance(entry, dict) or entry.get("format") != FORMAT:
            return None  # another version's: fetched again and written over
        if not _whole_entry(entry):
            self._set_aside(day, entry_stat, f"its entry is not one the cache writes ({entry!r})")
            return None
        try:
            table = self._data(folder, entry, whole)
        except _Damaged as e:
            self._set_aside(day, entry_stat, str(e))
            return None
        self._touch(entry_path)
        return table

    def read_data(self, day: datetime.date, checked: _Checked) -> Any:
        """The data of a day read() checked with whole=False; None (with a warning, the day set
        aside) when it no longer reads as it did."""
        try:
            return self._data(self.folder(day), checked.entry, True)
        except _Damaged as e:
            self._set_aside(day, None, str(e))
            return None

    def _data(self, folder: str, entry: dict[str, Any], whole: bool) -> Any:
        """The data file as its entry says it is: its size and CRC-32 (the whole file's, footer
        and page headers included, which no check of Parquet's own covers), then its rows."""
        import pyarrow as pa
        import pyarrow.parquet as pq

        rows = entry["rows"]
        if rows == 0:
            return _EMPTY
        path = os.path.join(folder, DATA)
        try:
            if not whole:
                size = os.stat(path).st_size
                if size != entry["bytes"]:
                    raise _Damaged(f"its data file has {size} bytes where its entry says "
                                   f"{entry['bytes']}")
                return _Checked(entry)
            with open(path, "rb") as f:
                data = f.read()
            if len(data) != entry["bytes"]:
                raise _Damaged(f"its data file has {len(data)} bytes where its entry says "
                               f"{entry['bytes']}")
            if zlib.crc32(data) != entry["crc32"]:
                raise _Damaged("its data file's CRC-32 is not the one its entry says")
            table = pq.ParquetFile(pa.BufferReader(data)).read(use_threads=True)
        except FileNotFoundError:
            raise _Damaged("its data file was removed meanwhile") from None
        except _Damaged:
            raise
        except (OSError, pa.ArrowException, ValueError) as e:
            raise _Damaged(f"its data file cannot be read ({e})") from None
        if table.num_rows != rows:
            raise _Damaged(f"its data file holds {table.num_rows} rows where its entry says "
                           f"{rows}")
        return table

    @staticmethod
    def _touch(path: str) -> None:
        """Marks the day as read now, for the eviction of the least recently read days: the
        entry's times, not the data file."""
        try:
            os.utime(path)
        except OSError:
            pass  # a folder this process only reads

    def _set_aside(self, day: datetime.date, seen: os.stat_result | None, why: str) -> None:
        """A damaged day: its data kept as _damaged.parquet for a look, its entry removed, so that
        the day is fetched again. Under the day's lock, and only if the entry is still the one
        that was read (a writer may have put the day right meanwhile)."""
        folder = self.folder(day)
        _log.warning("velqor.Cache: the day %s of %s for %s in %s is damaged: %s; it is fetched "
                     "again", day.isoformat(), self.key.endpoint, self.key.symbol,
                     self.cache.path, why)
        try:
            with _DayLock(folder, make=False) as lock:
                if lock is None:
                    return
                entry_path = os.path.join(folder, ENTRY)
                if seen is not None:
                    try:
                        now = os.stat(entry_path)
                    except FileNotFoundError:
                        return
                    if (now.st_ino, now.st_mtime_ns) != (seen.st_ino, seen.st_mtime_ns):
                        return
                _remove(entry_path)
                try:
                    os.replace(os.path.join(folder, DATA), os.path.join(folder, DAMAGED))
                except FileNotFoundError:
                    pass
        except OSError as e:
            _log.warning("velqor.Cache could not set the damaged day aside (%s)", e)

    def write(self, day: datetime.date, table: Any) -> int:
        """Keeps the day (`table`: its rows, or None for a day without rows) and returns the bytes
        its files take. Under the day's lock: any old entry first removed (the day is then not
        held), the data written as write_history writes (an unnamed file synced, renamed into
        place, the folder synced), then the entry, which makes the day held."""
        folder = self.folder(day)
        rows = 0 if table is None else table.num_rows
        with _DayLock(folder, make=True):
            _remove_temporaries(folder)
            _remove(os.path.join(folder, ENTRY))
            data = os.path.join(folder, DATA)
            entry: dict[str, Any] = {"format": FORMAT, "rows": rows}
            if rows:
                velqor._hooks.write_parquet(data, table, options=_WRITER_OPTIONS)
                # Read back as it lies on the disk: what a later read checks it against.
                with open(data, "rb") as f:
                    written = f.read()
                entry["bytes"], entry["crc32"] = len(written), zlib.crc32(written)
                del written
            else:
                _remove(data)
            _hook("data_written")
            _write_entry(folder, entry)
            _hook("published")
        size = os.stat(os.path.join(folder, ENTRY)).st_size
        if rows:
            size += os.stat(data).st_size
        return size


def _whole_entry(entry: Any) -> bool:
    """An entry as write() makes them: the rows, and for a day with rows its file's size and
    CRC-32."""
    def count(v: Any) -> bool:
        return isinstance(v, int) and not isinstance(v, bool) and v >= 0

    if not isinstance(entry, dict) or not count(entry.get("rows")):
        return False
    return entry["rows"] == 0 or (count(entry.get("bytes")) and count(entry.get("crc32")))


class _Checked:
    """A day whose data file is there, of the size its entry says, not read yet."""

    __slots__ = ("entry", "num_rows")

    def __init__(self, entry: dict[str, Any]):
        self.entry, self.num_rows = entry, entry["rows"]


class _Empty:
    """A day the cache holds as without rows."""

    num_rows = 0


_EMPTY = _Empty()


# --- the cache --------------------------------------------------------------------------------

class Cache:
    """A local cache of pulls in the folder `path` (made if missing), by symbol and day: give it to
    `client.market_data.cached(cache)` or to velqor.dask's `cache=`. A day of a row-history
    endpoint's rows is kept once it is over in US-Eastern time and a response held it whole, and
    read back as the service sent it. `max_bytes`: the most the folder's files take, the least
    recently read days leaving first (None: no bound). A path that cannot be a folder, or a folder
    that cannot be written, raises InvalidParameterError at once."""

    def __init__(self, path: str | os.PathLike[str], *, max_bytes: int | None = None):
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
        if not given:
            raise velqor.InvalidParameterError("velqor.Cache: path must name a folder, got ''")
        self._path = os.path.abspath(given)
        self._max_bytes = max_bytes
        _check_folder(self._path, given)
        try:
            import pyarrow.parquet  # noqa: F401 - what the cache reads and writes its days with
        except ImportError as e:
            raise ImportError(f"velqor.Cache needs pyarrow: pip install pyarrow ({e})") from e

    @property
    def path(self) -> str:
        """The folder, as an absolute path."""
        return self._path

    @property
    def max_bytes(self) -> int | None:
        """The most the folder's files take, or None."""
        return self._max_bytes

    def __repr__(self) -> str:
        bound = "" if self._max_bytes is None else f", max_bytes={self._max_bytes}"
        return f"velqor.Cache({self._path!r}{bound})"

    def _repr_html_(self) -> str:
        """The cache as a notebook shows it: its folder and its info()."""
        rows = [["path", self._path]] + [[k, f"{v:,}"] for k, v in self.info().items()]
        if self._max_bytes is not None:
            rows.append(["max_bytes", f"{self._max_bytes:,}"])
        return velqor._hooks.html_table("velqor.Cache", ["", ""], rows)

    def __reduce__(self) -> tuple[Any, ...]:
        # A task of velqor.dask carries the folder's name: a worker that cannot write there runs
        # its pulls without the cache (with a warning), never fails them for it.
        return (_unpickled, (self._path, self._max_bytes))

    def _counts_key(self) -> str:
        return os.path.realpath(self._path)

    def info(self) -> dict[str, int]:
        """What the folder holds and what this process read of it: "bytes" (its files'), "days"
        (the days held, those without rows included), "hits" and "misses" (the days this
        process's pulls read from the folder, and fetched from the service)."""
        size, days = 0, 0
        for _, _, folder in _day_folders(self._path):
            for name in _names(folder):
                try:
                    size += os.stat(os.path.join(folder, name)).st_size
                except OSError:
                    pass
            days += os.path.exists(os.path.join(folder, ENTRY))
        with _counts_lock:
            hits, misses = _counts.get(self._counts_key(), [0, 0])
        return {"bytes": size, "days": days, "hits": hits, "misses": misses}

    def clear(self, endpoint: str | None = None, symbol: str | None = None) -> int:
        """Removes the days of `endpoint` (a row-history method's name) and of `symbol`, every
        day where both are None; returns how many days it removed."""
        for name, value in (("endpoint", endpoint), ("symbol", symbol)):
            if value is not None and not isinstance(value, str):
                raise TypeError(f"velqor.Cache.clear: {name} must be a str or None, not "
                                f"{type(value).__name__}")
        if endpoint is not None and endpoint not in _cached_endpoints():
            raise velqor.InvalidParameterError(
                f"velqor.Cache.clear: {endpoint!r} is not an endpoint the cache keeps; one of: "
                + ", ".join(sorted(_cached_endpoints())))
        want_endpoint = None if endpoint is None else f"endpoint={_component(endpoint)}"
        want_symbol = None if symbol is None else f"symbol={_component(symbol)}"
        removed = 0
        for parts, _, folder in _day_folders(self._path):
            if want_endpoint is not None and parts[0] != want_endpoint:
                continue
            if want_symbol is not None and parts[2] != want_symbol:
                continue
            removed += _remove_day(folder, wait=True) is True
        return removed

    def _evict(self) -> None:
        """Keeps the folder's files within max_bytes: the days least recently read (or written)
        go first, each under its lock (a day being written is left to the next eviction)."""
        bound = self._max_bytes
        if bound is None:
            return
        days, total = [], 0
        for _, _, folder in _day_folders(self._path):
            size, when = 0, 0.0
            for name in _names(folder):
                try:
                    st = os.stat(os.path.join(folder, name))
                except OSError:
                    continue
                size += st.st_size
                if name == ENTRY:
                    when = max(st.st_mtime, st.st_atime)
            total += size
            days.append((when, size, folder))
        if total <= bound:
            return
        days.sort()
        for _, size, folder in days:
            if total <= bound:
                break
            if _remove_day(folder, wait=False) is not None:
                total -= size


Cache.__module__ = "velqor"  # published as velqor.Cache


def _unpickled(path: str, max_bytes: int | None) -> Cache:
    cache = Cache.__new__(Cache)
    cache._path, cache._max_bytes = path, max_bytes
    return cache


def _as_cache(value: Any) -> Cache:
    """What `cached(cache)` and velqor.dask's `cache=` take: a Cache, or the path of its folder."""
    if isinstance(value, Cache):
        return value
    if isinstance(value, (str, bytes, os.PathLike)):
        return Cache(value)
    raise TypeError("cache must be a velqor.Cache or the path of its folder, not "
                    f"{type(value).__name__}")


def _check_folder(path: str, shown: str) -> None:
    """Makes the folder if missing; raises at once where the path cannot be a folder or the folder
    cannot be written, saying which (of the path as it was given, `shown`)."""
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
    probe = os.path.join(path, f".velqor-probe-{secrets.token_hex(6)}.tmp")
    try:
        fd = os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    except OSError as e:
        raise velqor.InvalidParameterError(
            f"velqor.Cache: the folder {shown!r} cannot be written: {e.strerror or e}") from None
    os.close(fd)
    os.unlink(probe)


def _names(folder: str) -> list[str]:
    try:
        return os.listdir(folder)
    except OSError:
        return []


def _day_folders(root: str):
    """(the four key=value components, the day, the folder) of every day folder under root."""
    def subfolders(folder: str, key: str) -> list[str]:
        try:
            with os.scandir(folder) as it:
                return sorted(e.name for e in it
                              if e.name.startswith(key + "=") and e.is_dir(follow_symlinks=False))
        except OSError:
            return []

    for e in subfolders(root, "endpoint"):
        for a in subfolders(os.path.join(root, e), "args"):
            for s in subfolders(os.path.join(root, e, a), "symbol"):
                for d in subfolders(os.path.join(root, e, a, s), "day"):
                    yield (e, a, s, d), d[4:], os.path.join(root, e, a, s, d)


def _remove_day(folder: str, wait: bool) -> bool | None:
    """Removes a day's folder under its lock: its entry first (the day is no longer held), then
    its other files and the folder. Whether a day was held there; None where nothing was removed
    (the folder gone, or its lock held by a writer and `wait` false)."""
    try:
        with _DayLock(folder, make=False, wait=wait) as lock:
            if lock is None:
                return None
            held = _remove(os.path.join(folder, ENTRY))
            for name in _names(folder):
                try:
                    os.unlink(os.path.join(folder, name))
                except OSError:
                    pass
            try:
                os.rmdir(folder)
            except OSError:
                pass
    except OSError as e:
        _log.warning("velqor.Cache could not remove %s (%s)", folder, e)
        return None
    # The folders above it go with their last day.
    parent = os.path.dirname(folder)
    for _ in range(3):
        try:
            os.rmdir(parent)
        except OSError:
            break
        parent = os.path.dirname(parent)
    return held


# --- progress ---------------------------------------------------------------------------------

class _Reporter:
    """The progress of a pull through the cache, reported to the sink of its `progress=` (the
    program's callable, or the bar), at most about ten times a second and once at the end: the
    days read from the cache count as bands done, those fetched as their request ends, the rows
    and bytes of the requests as they come."""

    def __init__(self, sink: Any, days: int):
        self.sink, self.days = sink, days
        self.start = time.monotonic()
        self.next_at = self.start + _REPORT_PERIOD
        self.done_days = self.done_rows = self.done_bytes = 0
        self.live_rows = self.live_bytes = 0

    def _progress(self, finished: bool) -> Any:
        return velqor.Progress(bytes_received=self.done_bytes + self.live_bytes,
                               bands_done=self.done_days, bands_total=self.days,
                               rows=self.done_rows + self.live_rows,
                               elapsed=time.monotonic() - self.start, finished=finished)

    def report(self, last: bool = False) -> None:
        if self.sink is None:
            return
        now = time.monotonic()
        if not last and now < self.next_at:
            return
        self.sink.report(self._progress(last))
        spent = time.monotonic() - now
        self.next_at = time.monotonic() + max(_REPORT_PERIOD, spent * _REPORT_COST_FACTOR)

    def days_done(self, days: int, rows: int) -> None:
        """Days done: read from the cache, or fetched by the request that just ended (whose bytes
        stay counted)."""
        self.done_days += days
        self.done_rows += rows
        self.done_bytes += self.live_bytes
        self.live_rows = self.live_bytes = 0
        self.report()

    def of_request(self) -> Any:
        """The `progress=` of one request of the pull: its counts added to the pull's."""
        if self.sink is None:
            return None

        def on_report(p: Any) -> None:
            self.live_rows, self.live_bytes = p.rows, p.bytes_received
            self.report()

        return on_report

    def abandon(self) -> None:
        if self.sink is not None:
            self.sink.abandon()


# --- a pull -----------------------------------------------------------------------------------

@dataclass
class _Run:
    """Days the cache lacks, one after the other: one request."""

    days: list[datetime.date]
    table: Any = None  # the response's rows (pyarrow.Table), None when it had none
    rows: Any = None  # the typed list the service answered with
    missing: BaseException | None = None  # the NotFoundError it answered with
    day_tables: dict[datetime.date, Any] = field(default_factory=dict)


class _Pull:
    def __init__(self, cache: Cache, view: Any, endpoint: str, params: dict[str, Any],
                 timeout_ms: int | None, run: str, target: Any, progress: Any, banded: bool):
        self.cache, self.view, self.endpoint = cache, view, endpoint
        self.banded = banded
        self.params, self.timeout_ms, self.run = params, timeout_ms, run
        self.target, self.progress = target, progress
        self.store: _Store | None = None
        self.days: list[datetime.date] = []
        self.date_form = False
        self.failed_writes: list[str] = []
        self.stored = False

    # --- what the pull is of ---

    def plan(self) -> bool:
        """Judges the request by the method's own checks (their exceptions are the call's);
        whether the cache serves it: one symbol over a date range it can read."""
        key = velqor._hooks.check_market_data_call(self.endpoint, **self.params)
        symbol = key.get("symbol")
        if isinstance(symbol, list):
            symbol = symbol[0] if len(symbol) == 1 else None
        if not isinstance(symbol, str):
            return False
        has = {p for p in _DATE_PARAMS if p in key}
        if has == {"date"}:
            first = last = _parse_day(key["date"])
            self.date_form = True
        elif has == {"start_date", "end_date"}:
            first, last = _parse_day(key["start_date"]), _parse_day(key["end_date"])
        else:
            return False
        if first is None or last is None or last < first:
            return False
        self.store = _Store(self.cache, _Key(self.endpoint, _args_text(key), symbol))
        n = (last - first).days + 1
        self.days = [first + datetime.timedelta(days=i) for i in range(n)]
        return True

    def request(self, days: list[datetime.date]) -> dict[str, Any]:
        """The arguments of the method for a stretch of the days."""
        kw = {k: v for k, v in self.params.items() if k not in _DATE_PARAMS}
        if self.date_form:
            kw["date"] = _yyyymmdd(days[0])
        else:
            kw["start_date"], kw["end_date"] = _yyyymmdd(days[0]), _yyyymmdd(days[-1])
        if self.timeout_ms is not None:
            kw["timeout_ms"] = self.timeout_ms
        return kw

    def direct(self) -> dict[str, Any]:
        kw = dict(self.params)
        if self.timeout_ms is not None:
            kw["timeout_ms"] = self.timeout_ms
        return kw

    # --- the days held ---

    def read_held(self, whole: bool) -> dict[datetime.date, Any]:
        def one(day: datetime.date) -> Any:
            try:
                return self.store.read(day, whole)
            except (OSError, _quorvin_error()) as e:
                return e

        # The days whole at once: a day's read (its file, its CRC, pyarrow's decoding) holds the
        # interpreter's lock only between those steps. A check of sizes alone is done in turn.
        got = _each(one, self.days, _READERS if whole else 1)
        held = {day: t for day, t in zip(self.days, got)
                if t is not None and not isinstance(t, BaseException)}
        failures = [e for e in got if isinstance(e, BaseException)]
        if failures:
            n = len(failures)
            _log.warning("velqor.Cache could not read %d day%s from %s (%s); %s fetched", n,
                         "" if n == 1 else "s", self.cache.path, failures[0],
                         "it is" if n == 1 else "they are")
        return held

    def runs(self, held: dict[datetime.date, Any]) -> list[_Run]:
        out: list[_Run] = []
        for day in self.days:
            if day in held:
                continue
            if out and out[-1].days[-1] + datetime.timedelta(days=1) == day:
                out[-1].days.append(day)
            else:
                out.append(_Run([day]))
        return out

    # --- what a request brought ---

    def took(self, run: _Run, rows: Any) -> None:
        """The answer of a run's request: its rows split by day, each past day kept."""
        run.rows = rows
        table = rows.to_arrow() if rows is not None and len(rows) else None
        run.table = table
        split = _split_by_day(table, run.days) if table is not None else {}
        if split is None:
            # A row outside the days asked for: the answer is the service's, but no day of it can
            # be told whole.
            _log.debug("velqor.Cache: an answer of %s held rows outside its days; not kept",
                        self.endpoint)
            run.day_tables = {}
            return
        run.day_tables = split
        days = [day for day in run.days if _over(day)]

        def keep(day: datetime.date) -> None:
            try:
                self.store.write(day, split.get(day))
                self.stored = True
            except (OSError, _quorvin_error()) as e:
                self.failed_writes.append(f"{day.isoformat()}: {e}")

        # A few days at once: most of a day's write is pyarrow's encoding and the disk's syncs,
        # neither of which holds the interpreter's lock. A stop (Ctrl-C) leaves the days not
        # begun unwritten, and those under way end whole or not at all.
        _each(keep, days, _WRITERS)

    def warn_failed_writes(self) -> None:
        if self.failed_writes:
            n = len(self.failed_writes)
            _log.warning("velqor.Cache could not keep %d day%s in %s (%s); the pull goes on "
                         "without %s", n, "" if n == 1 else "s", self.cache.path,
                         self.failed_writes[0], "it" if n == 1 else "them")

    def after(self) -> None:
        self.warn_failed_writes()
        if self.stored:
            try:
                self.cache._evict()
            except OSError as e:
                _log.warning("velqor.Cache could not keep %s within max_bytes (%s)",
                             self.cache.path, e)

    def count(self, held: int, fetched: int) -> None:
        _count(self.cache._counts_key(), held, fetched)

    # --- the answer ---

    def nothing(self, runs: list[_Run]) -> BaseException:
        """What a pull without a row raises: the service's own NotFoundError where it answered
        so, else one that says the cache holds the days without rows."""
        for run in runs:
            if run.missing is not None:
                return run.missing
        first, last = self.days[0].isoformat(), self.days[-1].isoformat()
        return velqor.NotFoundError(
            f"no data for the request: the cache {self.cache.path} holds {self.endpoint} of "
            f"{self.store.key.symbol} from {first} to {last} as days without rows")

    def combined(self, held: dict[datetime.date, Any], runs: list[_Run]) -> Any:
        """The typed list of every day, in day order: what the one request would have answered
        when it alone was sent, else the days' rows read back into the endpoint's list."""
        if not held and len(runs) == 1:
            if runs[0].rows is None or not len(runs[0].rows):
                if runs[0].missing is not None:
                    raise runs[0].missing
            if runs[0].rows is not None:
                return runs[0].rows
        tables = []
        by_day = {day: t for day, t in held.items() if t.num_rows}
        for run in runs:
            if run.table is None:
                continue
            if not run.day_tables and run.table.num_rows:
                # Not split by day (rows outside its days): its rows as they came, in its place.
                by_day[run.days[0]] = run.table
            else:
                by_day.update({d: t for d, t in run.day_tables.items() if t.num_rows})
        for day in sorted(by_day):
            tables.append(by_day[day])
        if not tables:
            raise self.nothing(runs)
        first = tables[0].schema
        if any(not t.schema.equals(first) for t in tables[1:]):
            raise _Mismatch()
        try:
            return _list_from_tables(self.endpoint, tables, self.banded and len(by_day) > 1)
        except velqor.InvalidParameterError as e:
            raise _Mismatch() from e

    def whole_range(self) -> _Run:
        _log.warning("velqor.Cache: the days of %s for %s held in %s do not join into one list "
                     "(kept from answers of other columns); the range is fetched again",
                     self.endpoint, self.store.key.symbol, self.cache.path)
        return _Run(list(self.days))


def _split_by_day(table: Any, days: list[datetime.date]) -> dict[datetime.date, Any] | None:
    """The table's rows by their `date`, each day's in the table's order; None when a row's day is
    not one of `days`."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if "date" not in table.column_names:
        return None
    wanted = {int(_yyyymmdd(d)): d for d in days}
    dates = table.column("date")
    if dates.null_count:
        return None
    counts = pc.value_counts(dates)
    values = counts.field("values").to_pylist()
    if any(v not in wanted for v in values):
        return None
    if len(values) == 1:
        return {wanted[values[0]]: table}
    ordered = table.num_rows < 2 or pc.all(
        pc.less_equal(dates.slice(0, table.num_rows - 1), dates.slice(1))).as_py()
    if not ordered:
        table = table.take(pc.sort_indices(table, [("date", "ascending")]))
        dates = table.column("date")
    out, start = {}, 0
    # In ascending order of the days, each a stretch of the rows.
    for value, n in sorted(zip(values, counts.field("counts").to_pylist())):
        out[wanted[value]] = table.slice(start, n)
        start += n
    del pa
    return out


def _list_from_tables(endpoint: str, tables: list[Any], contract_order: bool) -> Any:
    """The endpoint's typed list of the tables' rows in order; `contract_order`: rows with a
    contract put in contract order, as the client's merge of a pull cut into bands puts them
    (stably, so each contract's rows keep their days' order)."""
    import pyarrow as pa

    table = tables[0] if len(tables) == 1 else pa.concat_tables(tables, promote_options="default")
    if contract_order and "expiration" in table.column_names:
        table = _contract_order(table)
    return _list_class(endpoint).from_arrow(table)


def _contract_order(table: Any) -> Any:
    """The rows stably sorted by contract as the library's merge orders them: named expirations
    ascending before none, named strikes ascending before a zero one, then call, put, any
    other."""
    import pyarrow as pa
    import pyarrow.compute as pc

    n = table.num_rows
    keys = {}
    exp = table.column("expiration")
    # No key holds a null: where the column has none, its flag before it says so.
    keys["_e0"] = pc.is_null(exp)
    keys["_e"] = pc.fill_null(exp, 0)
    if "strike" in table.column_names:
        strike = table.column("strike")
        keys["_s0"] = pc.fill_null(pc.equal(strike, 0.0), True)
        keys["_s"] = pc.fill_null(strike, 0.0)
    if "right" in table.column_names:
        right = table.column("right")
        rank = pc.if_else(pc.equal(right, "C"), 0, pc.if_else(pc.equal(right, "P"), 1, 2))
        keys["_r"] = pc.fill_null(rank, 2)
    keys["_i"] = pa.array(range(n), pa.int64())
    order = pa.table(keys)
    idx = pc.sort_indices(order, [(k, "ascending") for k in keys])
    return table.take(idx)


def _chunks(endpoint: str, table: Any) -> Any:
    """The chunks a stream hands its handler for one day's rows: lists of row objects, at most
    CHUNK_ROWS each."""
    if table.num_rows == 0:
        return
    rows = _list_class(endpoint).from_arrow(table)
    for start in range(0, len(rows), CHUNK_ROWS):
        yield rows[start:start + CHUNK_ROWS].to_list()


# What _held_whole gives for a pull the cache does not hold whole.
NOT_HELD = object()


def _held_whole(cache: Cache, endpoint: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
    """The rows of `getattr(view, endpoint)(*args, **kwargs)` where the cache holds every day of
    it, read without a client (velqor.dask's partitions, whose clients never cut a pull into
    bands): the typed list, None where every day is held without rows, else NOT_HELD. The call's
    own checks apply, with their exceptions."""
    if endpoint not in _cached_endpoints():
        return NOT_HELD
    bound = inspect.signature(getattr(velqor.MarketDataView, endpoint)).bind(None, *args, **kwargs)
    params = {k: v for k, v in list(bound.arguments.items())[1:]
              if k not in ("timeout_ms", "progress") and v is not None}
    pull = _Pull(cache, None, endpoint, params, None, "list", None, None, False)
    if not pull.plan():
        return NOT_HELD
    try:
        held = pull.read_held(whole=True)
    finally:
        pull.warn_failed_writes()
    if len(held) != len(pull.days):
        return NOT_HELD
    pull.count(len(held), 0)
    tables = [t for _, t in sorted(held.items()) if t.num_rows]
    if not tables:
        return None
    if any(not t.schema.equals(tables[0].schema) for t in tables[1:]):
        return NOT_HELD  # fetched again, as one request, by the view
    return _list_from_tables(endpoint, tables, False)


def _pull(cache: Cache, view: Any, endpoint: str, params: dict[str, Any], timeout_ms: int | None,
          run: str, blocking: bool, target: Any, progress: Any, banded: bool) -> Any:
    """A call of the cached view (from the extension, historical/cached_calls.cpp): `run` is
    "list", "stream" (to the handler `target`) or "to_parquet" (to the path `target`); `banded`:
    the client would cut the whole request into bands."""
    pull = _Pull(cache, view, endpoint, params, timeout_ms, run, target, progress, banded)
    if blocking:
        return _run_blocking(pull)
    loop = asyncio.get_running_loop()  # RuntimeError without one, as the client's awaitables
    return loop.create_task(_run_async(pull))


def _plain(pull: _Pull, is_async: bool) -> Any:
    """The call as the client makes it, for a request the cache does not serve."""
    view, name = pull.view, pull.endpoint
    kw = pull.direct()
    progress = {} if pull.progress is None else {"progress": pull.progress}
    suffix = "_async" if is_async else ""
    if pull.run == "list":
        return getattr(view, name + suffix)(**kw, **({} if not _reports_progress(name)
                                                      else progress))
    required = [p for p, v in inspect.signature(
        getattr(velqor.MarketDataView, name + "_builder")).parameters.items() if p != "self"]
    builder = getattr(view, name + "_builder")(*[kw.pop(p) for p in required])
    timeout = kw.pop("timeout_ms", None)
    for k, v in kw.items():
        builder = getattr(builder, k)(v)
    if timeout is not None:
        builder = builder.timeout_ms(timeout)
    method = "stream" if pull.run == "stream" else "to_parquet"
    return getattr(builder, method + suffix)(pull.target, **progress)


def _request_kw(pull: _Pull, run: _Run, reporter: _Reporter) -> dict[str, Any]:
    kw = pull.request(run.days)
    inner = reporter.of_request()
    if inner is not None and _reports_progress(pull.endpoint):
        kw["progress"] = inner
    return kw


def _run_blocking(pull: _Pull) -> Any:
    if not pull.plan():
        return _plain(pull, False)
    reporter = _Reporter(velqor._hooks.progress_sink(pull.progress), len(pull.days))
    try:
        result = _serve_blocking(pull, reporter)
    except BaseException:
        reporter.abandon()
        raise
    finally:
        pull.after()
    reporter.report(last=True)
    if pull.run == "to_parquet":
        return result.to_parquet(pull.target)
    return None if pull.run == "stream" else result


def _fetch(pull: _Pull, run: _Run, reporter: _Reporter, counted: bool = True) -> None:
    try:
        rows = getattr(pull.view, pull.endpoint)(**_request_kw(pull, run, reporter))
    except velqor.NotFoundError as e:
        run.missing, rows = e, None
    pull.took(run, rows)
    if counted:
        reporter.days_done(len(run.days), 0 if rows is None else len(rows))


def _serve_blocking(pull: _Pull, reporter: _Reporter) -> Any:
    streaming = pull.run == "stream"
    held = pull.read_held(whole=not streaming)
    runs = pull.runs(held)
    pull.count(len(held), sum(len(r.days) for r in runs))
    if not streaming:
        reporter.days_done(len(held), sum(t.num_rows for t in held.values()))
        for run in runs:
            _fetch(pull, run, reporter)
        try:
            return pull.combined(held, runs)
        except _Mismatch:
            run = pull.whole_range()
            _fetch(pull, run, reporter, counted=False)
            return pull.combined({}, [run])
    # A stream: each day's chunks in day order, a held day's read as its turn comes, a run's once
    # its request has ended.
    handler = pull.target
    if not callable(handler):
        raise TypeError(f"handler must be callable, not '{type(handler).__name__}'")
    delivered = 0

    def deliver(table: Any) -> None:
        nonlocal delivered
        for chunk in _chunks(pull.endpoint, table) if table is not None else ():
            handler(chunk)
            delivered += len(chunk)

    pending = {run.days[0]: run for run in runs}
    day_iter = iter(pull.days)
    for day in day_iter:
        if day in pending:
            run = pending[day]
            _fetch(pull, run, reporter)
            if not run.day_tables:
                deliver(run.table)
            for d in run.days:
                deliver(run.day_tables.get(d))
            for _ in run.days[1:]:
                next(day_iter)
            continue
        checked = held[day]
        table = checked if not isinstance(checked, _Checked) else \
            pull.store.read_data(day, checked)
        if table is None:  # damaged since its check: this day from the service
            run = _Run([day])
            _fetch(pull, run, reporter)
            runs.append(run)
            deliver(run.table)
            continue
        deliver(table)
        reporter.days_done(1, table.num_rows)
    if not delivered:
        raise pull.nothing(runs)
    return None


async def _run_async(pull: _Pull) -> Any:
    loop = asyncio.get_running_loop()
    if not pull.plan():
        return await _plain(pull, True)
    reporter = _Reporter(velqor._hooks.progress_sink(pull.progress), len(pull.days))
    try:
        result = await _serve_async(pull, reporter, loop)
    except BaseException:
        reporter.abandon()
        await loop.run_in_executor(None, pull.after)
        raise
    await loop.run_in_executor(None, pull.after)
    reporter.report(last=True)
    if pull.run == "to_parquet":
        return await loop.run_in_executor(None, result.to_parquet, pull.target)
    return None if pull.run == "stream" else result


async def _fetch_async(pull: _Pull, run: _Run, reporter: _Reporter, loop: Any,
                       counted: bool = True) -> None:
    try:
        rows = await getattr(pull.view, pull.endpoint + "_async")(
            **_request_kw(pull, run, reporter))
    except velqor.NotFoundError as e:
        run.missing, rows = e, None
    await loop.run_in_executor(None, pull.took, run, rows)
    if counted:
        reporter.days_done(len(run.days), 0 if rows is None else len(rows))


async def _serve_async(pull: _Pull, reporter: _Reporter, loop: Any) -> Any:
    held = await loop.run_in_executor(None, pull.read_held, True)
    runs = pull.runs(held)
    pull.count(len(held), sum(len(r.days) for r in runs))
    reporter.days_done(len(held), sum(t.num_rows for t in held.values()))
    for run in runs:
        await _fetch_async(pull, run, reporter, loop)
    if pull.run != "stream":
        try:
            return await loop.run_in_executor(None, pull.combined, held, runs)
        except _Mismatch:
            run = pull.whole_range()
            await _fetch_async(pull, run, reporter, loop, counted=False)
            return await loop.run_in_executor(None, pull.combined, {}, [run])
    handler = pull.target
    if not callable(handler):
        raise TypeError(f"handler must be callable, not '{type(handler).__name__}'")
    by_day: dict[datetime.date, Any] = {d: t for d, t in held.items()}
    for run in runs:
        if run.table is not None and not run.day_tables:
            by_day[run.days[0]] = run.table
        else:
            by_day.update(run.day_tables)
    delivered = 0
    for day in pull.days:
        table = by_day.get(day)
        if table is None or not table.num_rows:
            continue
        chunks = await loop.run_in_executor(None, lambda t=table: list(_chunks(pull.endpoint, t)))
        for chunk in chunks:
            # One call at a time, on a thread of the loop's executor, as the client's own streams.
            await loop.run_in_executor(None, handler, chunk)
            delivered += len(chunk)
    if not delivered:
        raise pull.nothing(runs)
    return None
