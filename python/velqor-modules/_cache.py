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

import asyncio
import datetime
import decimal
import errno
import fcntl
import hashlib
import inspect
import logging
import os
import re
import secrets
import sqlite3
import threading
import time
import zlib
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator
from urllib.parse import quote

import velqor

__all__ = ["Cache"]

_log = logging.getLogger("velqor.cache")

# The bookkeeping of a folder, beside the endpoints' trees and skipped by every dataset reader
# (a leading "_"), and named by no `**/*.parquet`: the index, the keys' locks, temporaries and the
# files set aside as damaged.
BOOK = "_velqor"
INDEX = "index.sqlite"
# How a file is written: LZ4 without dictionaries, which reads back about twice as fast as the
# writer's defaults (snappy and dictionaries) for trades, writes three times as fast, and takes
# less room. The whole file's CRC-32 is in the index, which every read checks.
_WRITER_OPTIONS = {"compression": "lz4", "use_dictionary": False}
# A path component beyond this is cut and ended with "~" and a digest of the whole value ("~" is
# escaped in every value, so a cut name is no value's).
_LONGEST_COMPONENT = 200
# The parameters that name what a pull is of, not how it is made.
_DATE_PARAMS = ("date", "start_date", "end_date")
# The parameters the client reads as times of day (its planner reads their windows so): keyed as
# the client's one grammar reads a clock's time, "09:30" as "09:30:00.000".
_TIMES_OF_DAY = ("start_time", "end_time")
_DECIMAL = re.compile(r"[0-9]+(\.[0-9]*)?|\.[0-9]+")
# A chunk of a stream through the cache holds at most this many rows.
CHUNK_ROWS = 65_536
# An answer whose rows come day after day is kept in files of at most this many rows, cut where
# a day ends, so that a read of a few days of a long answer does not read all of it.
FILE_ROWS = 1 << 22
_REPORT_PERIOD = 0.1  # seconds between two progress reports, as the library's own
_REPORT_COST_FACTOR = 4
_READERS = 8  # the files of one pull read at once
_CRC_PIECE = 1 << 20  # a file's CRC-32 is taken a piece of this size at a time
# A pull of at least this many held rows is read a batch at a time into its list's rows (its
# Arrow data never held whole beside them), this many rows a batch: what is held beside the rows
# (half a row group, about 2 MB of trades, a few at once) against the cost of each batch. A
# smaller one reads its files a few at once, whole.
_STREAMED_ROWS = 1 << 17
_READ_BATCH_ROWS = 32_768
# The longest a change of a key's files, or of the index, waits for another process's: a write
# takes seconds at most, so a holder past this is stuck (a stopped process, a hung disk).
_LOCK_WAIT = 30.0
# How long after a day ends in US-Eastern time it is taken as settled. The endpoints' documentation
# says only that the service updates its history overnight, with no hour: the whole night, to the
# morning before the regular session (08:00 the next day).
SETTLE_MARGIN = datetime.timedelta(hours=8)
_KEEP_DAMAGED = 8  # the damaged files set aside last, kept for a look
_TEMPORARY_AGE = 3600.0  # a temporary of the bookkeeping older than this is a stopped writer's


# --- what the tables say of the endpoints -----------------------------------------------------

_endpoints: frozenset[str] | None = None


def _cached_endpoints() -> frozenset[str]:
    global _endpoints
    if _endpoints is None:
        _endpoints = frozenset(velqor._hooks.cached_endpoints())
    return _endpoints


@dataclass(frozen=True)
class _Facts:
    """What the cache needs to know of an endpoint, from the tables."""

    list_class: type
    contracts: bool  # its rows carry contracts (the merge puts them in contract order)
    progress: bool  # its method takes progress=
    # The stored format: a fingerprint of every column its rows may carry, as its list gives them
    # to Arrow. A file of another format is one this release does not read, nor write over.
    format: str


_facts: dict[str, _Facts] = {}


def _facts_of(endpoint: str) -> _Facts:
    facts = _facts.get(endpoint)
    if facts is None:
        import pyarrow as pa

        empty = velqor._hooks.endpoint_rows(endpoint)
        schema = pa.schema(empty)
        text = "\n".join(f"{f.name} {f.type} {f.nullable}" for f in schema)
        params = inspect.signature(getattr(velqor.MarketDataView, endpoint)).parameters
        facts = _facts[endpoint] = _Facts(
            type(empty), "expiration" in schema.names, "progress" in params,
            hashlib.sha256(text.encode()).hexdigest()[:16])
    return facts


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


def _number(day: datetime.date) -> int:
    return day.year * 10000 + day.month * 100 + day.day


def _day(number: int) -> datetime.date:
    return datetime.date(number // 10000, number // 100 % 100, number % 100)


def _settled(day: datetime.date, at: float, margin: float) -> bool:
    """Whether the service's data for the day is settled at the time `at` (seconds since the
    epoch): the next day has begun in US-Eastern time, by the library's own clock of that zone,
    at least `margin` seconds ago."""
    begins = velqor.util.timestamp_ms(_number(day + datetime.timedelta(days=1)), 0)
    if begins is None:  # outside the years the clock knows: never settled
        return False
    return at * 1000 >= begins + margin * 1000


# --- the key and its place --------------------------------------------------------------------

def _escape(text: str) -> str:
    """Percent-encoded, every character but letters, digits and "_.-" (the readers of a dataset
    decode it back), so that no text reaches another folder, and a "~" or "=" or "&" of a value
    never reads as the cut or the join of the key."""
    return quote(text, safe="").replace("~", "%7E")


def _component(value: str) -> str:
    """A path component's value, escaped, and when longer than a file system takes, cut and ended
    with "~" and a digest of the whole value."""
    text = _escape(value)
    if len(text) <= _LONGEST_COMPONENT:
        return text
    digest = hashlib.sha256(value.encode("utf-8", "surrogatepass")).hexdigest()[:16]
    head = text[:_LONGEST_COMPONENT - 17]
    cut = head.rfind("%", len(head) - 2)
    if cut != -1:
        head = head[:cut]  # not inside a %XX
    return f"{head}~{digest}"


def _decimal_text(text: str) -> str:
    """A strike written as a plain decimal number, in its shortest form ("450.0" as "450"); any
    other text as it is."""
    if not _DECIMAL.fullmatch(text):
        return text
    shown = format(decimal.Decimal(text), "f")
    if "." in shown:
        shown = shown.rstrip("0").rstrip(".")
    return shown or "0"


def _key_text(name: str, value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, list):
        return ",".join(_escape(str(v)) for v in value)
    text = str(value)
    if name in _TIMES_OF_DAY and ":" in text:
        # Written as a clock reads (H:M, H:M:S or H:M:S.f), as the service reads it too; a bare
        # count of milliseconds the client sends as it is, for the service to judge.
        return velqor._hooks.normalize_time_of_day(text)
    if name == "strike":
        return _decimal_text(text)
    return text


def _args_text(params: dict[str, Any]) -> str:
    """The other arguments of a request as the client normalises them, in the endpoint's order:
    escaped name=value pairs joined by "&" ("none" when there are none)."""
    pairs = [f"{_escape(k)}={_escape(_key_text(k, v))}" for k, v in params.items()
             if k not in ("symbol", *_DATE_PARAMS)]
    return "&".join(pairs) if pairs else "none"


@dataclass(frozen=True)
class _Key:
    """What the days of one request are kept under: its endpoint, its other arguments, its
    symbol."""

    endpoint: str
    args: str
    symbol: str

    @property
    def folder(self) -> str:
        """The key's folder, relative to the cache's: an injective function of the key."""
        return f"{self.endpoint}/args={_component(self.args)}/symbol={_component(self.symbol)}"

    @property
    def lock_name(self) -> str:
        whole = "\0".join((self.endpoint, self.args, self.symbol)).encode("utf-8",
                                                                          "surrogatepass")
        return hashlib.sha256(whole).hexdigest()[:32]


# --- the process's counts, by folder ----------------------------------------------------------

_counts_lock = threading.Lock()
_counts: dict[str, list[int]] = {}  # real path of the folder: [hits, misses]


def _count(root: str, hits: int, misses: int) -> None:
    with _counts_lock:
        c = _counts.setdefault(root, [0, 0])
        c[0] += hits
        c[1] += misses


# --- the index --------------------------------------------------------------------------------

# The index's tables. A file row is held (state 0) from the commit that inserts it with its days,
# or leaving (state 2): its days dropped, its data file then removed, then its row. A file of a key's
# folder that no row names (a writer's stopped between its file's rename and its commit) is removed
# by the key's next writer. The counts of days and bytes of each key and of the folder are kept in
# the transaction that changes them (_count_in), so info(), summary() and max_bytes read rows.
_TABLES = (
    "CREATE TABLE keys (id INTEGER PRIMARY KEY, endpoint TEXT NOT NULL, args TEXT NOT NULL, "
    "symbol TEXT NOT NULL, folder TEXT NOT NULL, service_order TEXT, "
    "days INTEGER NOT NULL DEFAULT 0, bytes INTEGER NOT NULL DEFAULT 0, "
    "UNIQUE (endpoint, symbol, args))",
    "CREATE TABLE files (id INTEGER PRIMARY KEY, key_id INTEGER NOT NULL, name TEXT, "
    "state INTEGER NOT NULL, format TEXT NOT NULL, rows INTEGER NOT NULL, "
    "bytes INTEGER NOT NULL, crc32 INTEGER NOT NULL, banded INTEGER NOT NULL, "
    "by_day INTEGER NOT NULL, last_read REAL NOT NULL)",
    "CREATE INDEX files_by_state ON files (state, last_read)",
    "CREATE INDEX files_by_key ON files (key_id)",
    "CREATE TABLE days (key_id INTEGER NOT NULL, day INTEGER NOT NULL, file_id INTEGER NOT NULL, "
    "first_row INTEGER, rows INTEGER NOT NULL, PRIMARY KEY (key_id, day)) WITHOUT ROWID",
    "CREATE INDEX days_by_file ON days (file_id)",
    "CREATE TABLE totals (id INTEGER PRIMARY KEY CHECK (id = 0), days INTEGER NOT NULL, "
    "bytes INTEGER NOT NULL)",
)
# The layout of the index, derived from its tables: an index of another layout is another
# release's, which this one neither reads nor writes.
LAYOUT = hashlib.sha256("\n".join(_TABLES).encode()).hexdigest()[:16]
HELD, LEAVING = 0, 2


def _count_in(conn: sqlite3.Connection, key_id: int, days: int, size: int) -> None:
    """The days and bytes a change adds to (or takes from) a key and the folder."""
    conn.execute("UPDATE keys SET days = days + ?, bytes = bytes + ? WHERE id = ?",
                 (days, size, key_id))
    conn.execute("UPDATE totals SET days = days + ?, bytes = bytes + ?", (days, size))


class _Unusable(Exception):
    """The index is another release's layout (or none can be read): the folder is left alone."""


def _busy(e: sqlite3.Error) -> bool:
    text = str(e).lower()
    return isinstance(e, sqlite3.OperationalError) and ("locked" in text or "busy" in text)


@dataclass
class _HeldFile:
    """A file the index holds, as a pull reads it."""

    id: int
    name: str | None  # None: days without rows, no data file
    format: str
    rows: int
    bytes: int
    crc32: int
    banded: bool  # its rows came from a request the client cut into bands (the merge's order)
    by_day: bool  # its rows come day after day


@dataclass
class _HeldDay:
    day: datetime.date
    file: _HeldFile
    first_row: int | None
    rows: int


class _Index:
    """The folder's index: one sqlite3 database in WAL mode (which processes on one machine share
    safely on a local disk), one connection per process, used by one thread at a time. Every wait
    for another's transaction is made here, in short steps that Ctrl-C ends, for at most
    _LOCK_WAIT."""

    def __init__(self, root: str):
        self.root = root
        self.path = os.path.join(root, BOOK, INDEX)
        self.lock = threading.Lock()
        self.conn: sqlite3.Connection | None = None
        self.writable = True
        self.unusable = False
        self.inode = 0

    def _open(self, create: bool) -> sqlite3.Connection | None:
        if self.unusable:
            raise _Unusable()
        if self.conn is not None:
            try:
                if os.stat(self.path).st_ino == self.inode:
                    return self.conn
            except OSError:
                pass
            # The index was removed (the folder cleared by hand) since it was opened: opened
            # again, never written where no one reads it.
            self.conn.close()
            self.conn = None
        if not create and not os.path.exists(self.path):
            return None
        conn = None
        try:
            if create:
                os.makedirs(os.path.dirname(self.path), exist_ok=True)
            conn = sqlite3.connect(self.path, timeout=0, isolation_level=None,
                                   check_same_thread=False)
            self._settle(conn)
            self.writable = self._can_write(conn)
        except sqlite3.Error:
            if conn is not None:
                conn.close()
            conn = self._read_only()
            self.writable = False
        self.inode = os.stat(self.path).st_ino
        self.conn = conn
        return conn

    @staticmethod
    def _can_write(conn: sqlite3.Connection) -> bool:
        """Whether the index opened for writing can be written (a file system or folder that takes
        no writes opens it for reading alone)."""
        try:
            conn.execute("BEGIN IMMEDIATE")
            conn.execute("COMMIT")
            return True
        except sqlite3.OperationalError as e:
            if conn.in_transaction:
                conn.execute("ROLLBACK")
            return _busy(e)

    def _read_only(self) -> sqlite3.Connection:
        """A folder this process cannot write: read as it is (with the changes a writer left in
        its log where those can be read, else as its last checkpoint left it)."""
        uri = "file:" + quote(self.path)
        for how in ("?mode=ro", "?immutable=1"):
            conn = sqlite3.connect(uri + how, uri=True, timeout=0, isolation_level=None,
                                   check_same_thread=False)
            try:
                self._check_layout(conn)
                return conn
            except _Unusable:
                conn.close()
                raise
            except sqlite3.Error:
                conn.close()
        raise sqlite3.OperationalError("the index cannot be read")

    def _settle(self, conn: sqlite3.Connection) -> None:
        deadline = time.monotonic() + _LOCK_WAIT
        while True:
            try:
                if conn.execute("PRAGMA journal_mode").fetchone()[0].lower() != "wal":
                    conn.execute("PRAGMA journal_mode=WAL")
                # Each commit reaches the disk before the call returns: a day held stays held.
                conn.execute("PRAGMA synchronous=FULL")
                if not self._check_layout(conn):
                    conn.execute("BEGIN IMMEDIATE")
                    try:
                        if not self._check_layout(conn):
                            for statement in _TABLES:
                                conn.execute(statement)
                            conn.execute("INSERT INTO totals VALUES (0, 0, 0)")
                            conn.execute("CREATE TABLE layout (fingerprint TEXT NOT NULL)")
                            conn.execute("INSERT INTO layout VALUES (?)", (LAYOUT,))
                        conn.execute("COMMIT")
                    except BaseException:
                        if conn.in_transaction:
                            conn.execute("ROLLBACK")
                        raise
                return
            except sqlite3.OperationalError as e:
                if not _busy(e) or time.monotonic() >= deadline:
                    raise
            time.sleep(0.005)

    def _check_layout(self, conn: sqlite3.Connection) -> bool:
        """Whether the index has its tables; _Unusable where they are of another layout."""
        named = conn.execute("SELECT 1 FROM sqlite_master WHERE name = 'layout'").fetchone()
        if named is None:
            if conn.execute("SELECT 1 FROM sqlite_master WHERE type = 'table'").fetchone():
                self.unusable = True
                raise _Unusable()
            return False
        row = conn.execute("SELECT fingerprint FROM layout").fetchone()
        if row is None or row[0] != LAYOUT:
            self.unusable = True
            raise _Unusable()
        return True

    def run(self, fn: Callable[[sqlite3.Connection], Any], write: bool, create: bool = True,
            empty: Any = None) -> Any:
        """fn(connection) in one transaction (a write one where `write`), waited for in short
        steps while another process's write holds the index; `empty` where there is no index and
        `create` is false."""
        deadline = time.monotonic() + _LOCK_WAIT
        while True:
            with self.lock:
                conn = self._open(create or write)
                if conn is None:
                    return empty
                if write and not self.writable:
                    raise sqlite3.OperationalError("attempt to write a readonly database")
                try:
                    conn.execute("BEGIN IMMEDIATE" if write else "BEGIN")
                    try:
                        out = fn(conn)
                        conn.execute("COMMIT")
                        return out
                    except BaseException:
                        if conn.in_transaction:
                            conn.execute("ROLLBACK")
                        raise
                except sqlite3.OperationalError as e:
                    if not _busy(e) or time.monotonic() >= deadline:
                        raise
            time.sleep(0.005)

    # --- what is held ---

    def held(self, key: _Key, first: int, last: int) -> tuple[int | None, str | None,
                                                               list[_HeldDay]]:
        """The key's id and its service's order (None where the key has none), and its days held
        from `first` to `last` (YYYYMMDD numbers)."""
        def q(conn: sqlite3.Connection) -> Any:
            row = conn.execute("SELECT id, service_order FROM keys WHERE endpoint = ? AND "
                               "symbol = ? AND args = ?",
                               (key.endpoint, key.symbol, key.args)).fetchone()
            if row is None:
                return None, None, []
            got = conn.execute(
                "SELECT d.day, d.first_row, d.rows, f.id, f.name, f.format, f.rows, f.bytes, "
                "f.crc32, f.banded, f.by_day FROM days d JOIN files f ON f.id = d.file_id "
                "WHERE d.key_id = ? AND d.day BETWEEN ? AND ? ORDER BY d.day",
                (row[0], first, last)).fetchall()
            return row[0], row[1], got

        key_id, order, rows = self.run(q, write=False, create=False, empty=(None, None, []))
        files: dict[int, _HeldFile] = {}
        out = []
        for day, first_row, n, fid, name, fmt, f_rows, f_bytes, crc, banded, by_day in rows:
            f = files.get(fid)
            if f is None:
                f = files[fid] = _HeldFile(fid, name, fmt, f_rows, f_bytes, crc, bool(banded),
                                           bool(by_day))
            out.append(_HeldDay(_day(day), f, first_row, n))
        return key_id, order, out

    def of_key(self, key: _Key, first: int, last: int) -> tuple[set[str], set[int]]:
        """The names of the key's files, and its days held from `first` to `last`."""
        def q(conn: sqlite3.Connection) -> tuple[set[str], set[int]]:
            row = conn.execute("SELECT id FROM keys WHERE endpoint = ? AND symbol = ? AND "
                               "args = ?", (key.endpoint, key.symbol, key.args)).fetchone()
            if row is None:
                return set(), set()
            names = {n for (n,) in conn.execute(
                "SELECT name FROM files WHERE key_id = ? AND name IS NOT NULL", (row[0],))}
            return names, {d for (d,) in conn.execute(
                "SELECT day FROM days WHERE key_id = ? AND day BETWEEN ? AND ?",
                (row[0], first, last))}

        return self.run(q, write=False)

    def set_order(self, key_id: int, order: str) -> None:
        self.run(lambda conn: conn.execute("UPDATE keys SET service_order = ? WHERE id = ?",
                                           (order, key_id)), write=True)

    # --- a file's life ---

    def hold_file(self, key: _Key, name: str | None, fmt: str, size: int, crc: int, rows: int,
                  banded: bool, by_day: bool, days: list[tuple[int, int | None, int]],
                  now: float, order: str | None) -> tuple[int, int]:
        """The file's days held (and its key made, where it has none; its service's `order`
        kept, where told): the one commit that makes them so. The key's id and the file's."""
        def q(conn: sqlite3.Connection) -> tuple[int, int]:
            row = conn.execute("SELECT id FROM keys WHERE endpoint = ? AND symbol = ? AND "
                               "args = ?", (key.endpoint, key.symbol, key.args)).fetchone()
            key_id = row[0] if row is not None else conn.execute(
                "INSERT INTO keys (endpoint, args, symbol, folder) VALUES (?, ?, ?, ?)",
                (key.endpoint, key.args, key.symbol, key.folder)).lastrowid
            file_id = conn.execute(
                "INSERT INTO files (key_id, name, state, format, rows, bytes, crc32, banded, "
                "by_day, last_read) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (key_id, name, HELD, fmt, rows, size, crc, int(banded), int(by_day),
                 now)).lastrowid
            conn.executemany("INSERT INTO days (key_id, day, file_id, first_row, rows) VALUES "
                             "(?, ?, ?, ?, ?)",
                             [(key_id, d, file_id, first, n) for d, first, n in days])
            _count_in(conn, key_id, len(days), size)
            if order is not None:
                conn.execute("UPDATE keys SET service_order = ? WHERE id = ?", (order, key_id))
            return key_id, file_id

        return self.run(q, write=True)

    def let_go(self, file_ids: list[int]) -> list[tuple[int, str | None]]:
        """The files' days no longer held, their rows marked as leaving: the files to remove."""
        def q(conn: sqlite3.Connection) -> list[tuple[int, str | None]]:
            out = []
            for fid in file_ids:
                row = conn.execute("SELECT key_id, name, state, bytes FROM files WHERE id = ?",
                                   (fid,)).fetchone()
                if row is None:
                    continue
                key_id, name, state, size = row
                if state == HELD:
                    days = conn.execute("DELETE FROM days WHERE file_id = ?", (fid,)).rowcount
                    conn.execute("UPDATE files SET state = ? WHERE id = ?", (LEAVING, fid))
                    _count_in(conn, key_id, -days, -size)
                out.append((fid, name))
            return out

        return self.run(q, write=True)

    def drop(self, file_ids: list[int]) -> None:
        """The rows of files let go, once their data files are removed."""
        self.run(lambda conn: conn.executemany("DELETE FROM files WHERE id = ? AND state = ?",
                                               [(f, LEAVING) for f in file_ids]), write=True)

    def state_of(self, file_id: int) -> int | None:
        row = self.run(lambda conn: conn.execute("SELECT state FROM files WHERE id = ?",
                                                 (file_id,)).fetchone(), write=False)
        return None if row is None else row[0]

    def leaving(self, limit: int) -> list[tuple[int, str | None]]:
        """Files let go whose removal was cut."""
        return self.run(lambda conn: conn.execute(
            "SELECT id, name FROM files WHERE state = ? LIMIT ?", (LEAVING, limit)).fetchall(),
            write=False, create=False, empty=[])

    def mark_read(self, file_ids: list[int], now: float) -> None:
        """The files' last read: for the order of eviction alone, so committed without waiting
        for the disk (a power loss may forget a mark, never hold a day)."""
        def q(conn: sqlite3.Connection) -> None:
            conn.executemany("UPDATE files SET last_read = ? WHERE id = ? AND state = ?",
                             [(now, f, HELD) for f in file_ids])

        with self.lock:
            conn = self._open(True)
            if conn is not None:
                conn.execute("PRAGMA synchronous=NORMAL")
        try:
            self.run(q, write=True)
        finally:
            with self.lock:
                if self.conn is not None:
                    self.conn.execute("PRAGMA synchronous=FULL")

    def least_read(self, limit: int, spare: set[int]) -> list[tuple[int, int]]:
        """Held files with data, the least recently read first (written counts as read): their
        ids and bytes, those in `spare` left out."""
        rows = self.run(lambda conn: conn.execute(
            "SELECT id, bytes FROM files WHERE state = 0 AND bytes > 0 ORDER BY last_read "
            "LIMIT ?", (limit + len(spare),)).fetchall(), write=False, create=False, empty=[])
        return [r for r in rows if r[0] not in spare][:limit]

    def totals(self) -> tuple[int, int]:
        row = self.run(lambda conn: conn.execute("SELECT days, bytes FROM totals").fetchone(),
                       write=False, create=False, empty=None)
        return (0, 0) if row is None else (row[0], row[1])

    def summary(self) -> list[tuple[str, str, int, int]]:
        return self.run(lambda conn: conn.execute(
            "SELECT endpoint, symbol, SUM(days), SUM(bytes) FROM keys GROUP BY endpoint, symbol "
            "HAVING SUM(days) > 0 ORDER BY endpoint, symbol").fetchall(), write=False,
            create=False, empty=[])

    def keys_matching(self, endpoint: str | None, symbol: str | None) -> list[tuple[int, _Key]]:
        where, args = [], []
        for column, value in (("endpoint", endpoint), ("symbol", symbol)):
            if value is not None:
                where.append(f"{column} = ?")
                args.append(value)
        sql = ("SELECT id, endpoint, args, symbol FROM keys" +
               (" WHERE " + " AND ".join(where) if where else ""))
        return self.run(lambda conn: [(r[0], _Key(*r[1:])) for r in conn.execute(sql, args)],
                        write=False, create=False, empty=[])

    def let_go_keys(self, key_ids: list[int]) -> tuple[int, list[tuple[int, str | None]]]:
        """Every day of the keys no longer held, and the keys gone: how many days, and the files
        to remove."""
        def q(conn: sqlite3.Connection) -> tuple[int, list[tuple[int, str | None]]]:
            days, files = 0, []
            for kid in key_ids:
                n, size = conn.execute("SELECT days, bytes FROM keys WHERE id = ?",
                                       (kid,)).fetchone()
                days += n
                files += conn.execute("SELECT id, name FROM files WHERE key_id = ?",
                                      (kid,)).fetchall()
                conn.execute("DELETE FROM days WHERE key_id = ?", (kid,))
                conn.execute("UPDATE files SET state = ? WHERE key_id = ?", (LEAVING, kid))
                _count_in(conn, kid, -n, -size)
                # What was learned of the key goes with it (the order its service gives).
                conn.execute("DELETE FROM keys WHERE id = ?", (kid,))
            return days, files

        return self.run(q, write=True)


# One index per folder and process: a connection is the process's own (a forked child opens its
# own, and never touches its parent's).
_indexes_lock = threading.Lock()
_indexes: dict[str, _Index] = {}


def _index_of(root: str) -> _Index:
    with _indexes_lock:
        index = _indexes.get(root)
        if index is None:
            index = _indexes[root] = _Index(root)
        return index


def _forget_indexes() -> None:
    # In a forked child: the parent's connections are the parent's (sqlite3 forbids their use
    # across fork), left unclosed; the locks are made anew, as another thread may have held one.
    global _indexes_lock, _counts_lock
    _indexes.clear()
    _indexes_lock = threading.Lock()
    _counts_lock = threading.Lock()


os.register_at_fork(after_in_child=_forget_indexes)


# --- the folder's files -----------------------------------------------------------------------

def _lock(fd: int, wait: float) -> bool:
    """Takes the exclusive flock of `fd`, waiting up to `wait` seconds (a wait Ctrl-C ends):
    whether it was taken. A file system without locks takes it as taken (a key's files are
    then kept whole by their renames alone)."""
    deadline = time.monotonic() + wait
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
        except BlockingIOError:
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.005)
        except OSError as e:
            if e.errno in (errno.ENOLCK, errno.EOPNOTSUPP, errno.ENOTSUP):
                return True
            raise


class _KeyLock:
    """The exclusive lock of a key (flock on a file of the bookkeeping's), held by whoever writes
    its files; the kernel lets it go with its holder however that ends. Readers take none: a file
    changes only by renames, each of which leaves it whole or absent. `wait`: wait for it (at most
    _LOCK_WAIT, then OSError), else None where another holds it."""

    def __init__(self, root: str, key: _Key, wait: bool = True):
        self.path = os.path.join(root, BOOK, "locks", key.lock_name)
        self.wait = wait
        self.fd = -1

    def __enter__(self) -> _KeyLock | None:
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            taken = _lock(fd, _LOCK_WAIT if self.wait else 0.0)
        except BaseException:
            os.close(fd)
            raise
        if not taken:
            os.close(fd)
            if self.wait:
                raise OSError(errno.EWOULDBLOCK, "another process held the key's lock for "
                              f"{_LOCK_WAIT:g} s", self.path)
            return None
        self.fd = fd
        return self

    def __exit__(self, *exc: Any) -> None:
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def _remove(path: str) -> bool:
    try:
        os.unlink(path)
        return True
    except FileNotFoundError:
        return False


def _remove_unnamed(root: str, folder: str, named: set[str]) -> None:
    """The files of a key's folder that no row of the index names (a writer's, stopped after its
    file took its name and before its commit) and the hidden temporaries a stopped writer left
    beside them (where the file system has no unnamed files), removed by the holder of the key's
    lock, under which no other writer of it is at work. One listing of the key's folder."""
    for name in _names(os.path.join(root, folder)):
        hidden = name.startswith(".") and name.endswith(".tmp")
        if hidden or (name.endswith(".parquet") and f"{folder}/{name}" not in named):
            try:
                os.unlink(os.path.join(root, folder, name))
            except OSError:
                pass


def _remove_empty_folders(root: str, folder: str) -> None:
    """The key's folder and those above it, up to the endpoint's, where they hold nothing."""
    parts = folder.split("/")
    for n in range(len(parts), 0, -1):
        try:
            os.rmdir(os.path.join(root, *parts[:n]))
        except OSError:
            return


# A seam of the tests: called with the name of each step of a file's keeping ("data_written":
# on the disk, without its name; "published": under its name; "committed": its days held), where
# a test stops the process to see what a stop there leaves.
_test_hook: Callable[[str], None] | None = None


def _hook(step: str) -> None:
    if _test_hook is not None:
        _test_hook(step)


def _each(fn: Callable[[Any], Any], items: list[Any], most: int) -> list[Any]:
    """fn(item) of every item, on up to `most` threads at once: the calling thread and the
    library's own (velqor._hooks.each), their results in the items' order. A thread that cannot
    start leaves its share to those that did (the calling thread at least), never failing the
    call. An exception of fn stops the taking of further items and is raised once those under way
    ended; one in the calling thread (Ctrl-C in a wait) is raised at once."""
    return velqor._hooks.each(fn, items, most)


def _no_room(e: BaseException) -> bool:
    """Whether a failure is a full disk (or quota), however the layer that met it words it."""
    if isinstance(e, OSError) and e.errno in (errno.ENOSPC, errno.EDQUOT):
        return True
    text = str(e)
    return (os.strerror(errno.ENOSPC) in text or os.strerror(errno.EDQUOT) in text
            or "database or disk is full" in text)


class _Damaged(Exception):
    """A file does not agree with the index: set aside, and its days fetched again."""


class _Gone(Exception):
    """A file was removed since the index was read (an eviction, a clear)."""


class _Mismatch(Exception):
    """The days' rows do not join into one list (kept from answers of other columns): the whole
    range is fetched again, as one request."""


class _Store:
    """The files of one key in the folder."""

    def __init__(self, cache: Cache, key: _Key):
        self.cache, self.key = cache, key

    def read(self, held: _HeldFile, days: list[_HeldDay]) -> Any:
        """The rows of `days` (of the file `held`) as a pyarrow.Table, in the file's order, after
        the checks of the whole file against the index: its size and CRC-32 (which cover what no
        check of Parquet's own covers: the footer and the page headers), its rows, each day's."""
        import pyarrow as pa
        import pyarrow.compute as pc
        import pyarrow.parquet as pq

        if held.name is None:
            return None
        path = os.path.join(self.cache.path, held.name)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            raise _Gone() from None
        except OSError as e:
            raise _Damaged(f"its file cannot be read ({e})") from None
        if len(data) != held.bytes:
            raise _Damaged(f"its file has {len(data)} bytes where the index says {held.bytes}")
        if zlib.crc32(data) != held.crc32:
            raise _Damaged("its file's CRC-32 is not the one the index holds")
        wanted = sum(d.rows for d in days)
        try:
            pf = pq.ParquetFile(pa.BufferReader(data))
            if pf.metadata.num_rows != held.rows:
                raise _Damaged(f"its file holds {pf.metadata.num_rows} rows where the index says "
                               f"{held.rows}")
            if wanted == held.rows:
                table = pf.read(use_threads=True)
            elif held.by_day and all(d.first_row is not None for d in days if d.rows):
                table = _row_span(pf, [d for d in days if d.rows])
            else:
                table = pf.read(use_threads=True)
                table = table.filter(pc.is_in(table.column("date"), value_set=pa.array(
                    [_number(d.day) for d in days], pa.int32())))
        except _Damaged:
            raise
        except (OSError, pa.ArrowException, ValueError, KeyError) as e:
            raise _Damaged(f"its file cannot be read ({e})") from None
        if table.num_rows != wanted:
            raise _Damaged(f"its file holds {table.num_rows} rows of the days asked for where "
                           f"the index says {wanted}")
        return table


def _row_span(pf: Any, days: list[_HeldDay]) -> Any:
    """The rows of the days (consecutive stretches of a file whose days come one after the other)
    through the row groups that hold them."""
    first = min(d.first_row for d in days)
    end = max(d.first_row + d.rows for d in days)
    groups, starts, at = [], [], 0
    meta = pf.metadata
    for g in range(meta.num_row_groups):
        n = meta.row_group(g).num_rows
        if at < end and at + n > first:
            groups.append(g)
            starts.append(at)
        at += n
    table = pf.read_row_groups(groups, use_threads=True)
    return table.slice(first - starts[0], end - first)


# --- the cache --------------------------------------------------------------------------------

_old_layouts_warned: set[str] = set()
_temporaries_swept: set[str] = set()


class Cache:
    """A local cache of pulls in the folder `path` (made if missing): give it to
    `client.market_data.cached(cache)` or to velqor.dask's `cache=`. The days of a row-history
    endpoint's pulls are kept once settled (over in US-Eastern time, and `settle_margin` after,
    for the service's overnight update, judged when the request that fetches a day is sent) and
    read back as the service sent them. `max_bytes`: the most the folder's data files take, the
    least recently read leaving first (None: no bound). A path that cannot be a folder, or a
    folder that cannot be written, raises InvalidParameterError at once."""

    # The clock the settle rule reads (seconds since the epoch): a seam of the tests.
    _clock = staticmethod(time.time)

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
        self._path = os.path.abspath(given)
        self._max_bytes = max_bytes
        self._margin = settle_margin
        _check_folder(self._path, given)
        try:
            import pyarrow.parquet  # noqa: F401 - what the cache reads and writes its files with
        except ImportError as e:
            raise ImportError(f"velqor.Cache needs pyarrow: pip install pyarrow ({e})") from e
        _warn_of_old_layout(self._path)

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
        except (_Unusable, sqlite3.Error, OSError):
            days, size = 0, 0
        with _counts_lock:
            hits, misses = _counts.get(self._counts_key(), [0, 0])
        return {"bytes": size, "days": days, "hits": hits, "misses": misses}

    def summary(self) -> list[dict[str, Any]]:
        """What the folder holds by endpoint and symbol: one dict each, with "endpoint", "symbol",
        "days" (held, those without rows included) and "bytes" (of its data files), sorted by
        endpoint then symbol; the pulls of other arguments of one symbol counted together. From
        the index."""
        try:
            rows = self._index().summary()
        except (_Unusable, sqlite3.Error, OSError):
            rows = []
        return [{"endpoint": e, "symbol": s, "days": d, "bytes": b} for e, s, d, b in rows]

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
        index = self._index()
        try:
            keys = index.keys_matching(endpoint, symbol)
            if not keys:
                return 0
            days, files = index.let_go_keys([k for k, _ in keys])
        except _Unusable:
            return 0
        self._remove_files(files)
        for _, key in keys:
            with _KeyLock(self._path, key, wait=False) as lock:
                if lock is not None:  # else its writer is at work, and its files are its own
                    _remove_unnamed(self._path, key.folder, set())
                    _remove_empty_folders(self._path, key.folder)
        return days

    def _remove_files(self, files: list[tuple[int, str | None]]) -> None:
        """Files whose days are no longer held: each data file removed, then its row."""
        for _, name in files:
            if name is not None:
                try:
                    _remove(os.path.join(self._path, name))
                except OSError as e:
                    _log.warning("velqor.Cache could not remove %s (%s)", name, e)
                    return
        self._index().drop([fid for fid, _ in files])

    def _let_go(self, file_ids: list[int]) -> None:
        self._remove_files(self._index().let_go(file_ids))

    def _evict(self, room: int = 0, spare: frozenset[int] = frozenset()) -> int:
        """Makes the held data fit within max_bytes, less `room` bytes: the least recently read
        files go first (those in `spare` left). Returns the bytes it freed."""
        index = self._index()
        _, total = index.totals()
        bound = total - room if self._max_bytes is None else min(self._max_bytes, total) - room
        freed = 0
        while total > bound:
            victims = index.least_read(16, set(spare))
            if not victims:
                break
            for fid, size in victims:
                if total <= bound:
                    break
                self._let_go([fid])
                total -= size
                freed += size
        return freed

    def _sweep(self) -> None:
        """Removes what stopped work left outside the keys' folders: files let go whose removal
        was cut, and old temporaries (once a process)."""
        index = self._index()
        gone = index.leaving(64)
        if gone:
            self._remove_files(gone)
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


def _names(folder: str) -> list[str]:
    try:
        return os.listdir(folder)
    except OSError:
        return []


# --- progress ---------------------------------------------------------------------------------

class _Reporter:
    """The progress of a pull through the cache, reported to the sink of its `progress=` (the
    program's callable, or the bar), at most about ten times a second and once at the end: the
    days read from the cache count as bands done, those fetched as their request ends, the rows
    and bytes of the requests as they come. Counted where the work is done; reported only by the
    pull's driver on the calling thread (the event loop for an awaitable)."""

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
class _Seg:
    """Consecutive days of a pull: held in one file, or to be asked of the service in one
    request."""

    days: list[datetime.date]
    held: _HeldFile | None = None  # the file that holds them
    held_days: list[_HeldDay] = field(default_factory=list)
    foreign: bool = False  # held in a format this release does not know: fetched, left as it is
    table: Any = None  # their rows (pyarrow.Table), None where they have none
    rows: Any = None  # the typed list the service answered with
    missing: BaseException | None = None  # the NotFoundError it answered with
    banded: bool = False  # the rows are in the client's merge's order (a banded request's)
    by_day: bool = True  # the rows come day after day

    @property
    def fetch(self) -> bool:
        return self.held is None

    @property
    def first(self) -> int:
        return _number(self.days[0])

    @property
    def last(self) -> int:
        return _number(self.days[-1])


@dataclass
class _Ask:
    """A step of a pull that its driver makes: a request of the client. `form`: "list" (the
    typed list comes back), "stream" (to the handler `target`) or "to_parquet" (to the path
    `target`)."""

    form: str
    kwargs: dict[str, Any]
    target: Any = None


_LAST = object()  # a step of a pull: its last progress report, before its file is published


class _Pull:
    def __init__(self, cache: Cache, view: Any, endpoint: str, params: dict[str, Any],
                 timeout_ms: int | None, run: str, target: Any, progress: Any, bands: Any,
                 blocking: bool = True):
        self.cache, self.view, self.endpoint = cache, view, endpoint
        self.bands = bands
        self.params, self.timeout_ms, self.run = params, timeout_ms, run
        self.target, self.progress = target, progress
        self.blocking = blocking
        self.key: _Key | None = None
        self.store: _Store | None = None
        self.days: list[datetime.date] = []
        self.date_form = False
        self.failed_writes: list[str] = []
        self.kept: set[int] = set()  # the files this pull kept
        self.read: set[int] = set()  # the held files it read
        self.key_id: int | None = None
        self.service_order: str | None = None
        self.held: list[_HeldDay] = []
        self.index_ok = True
        self.reporter: _Reporter | None = None
        self.order_told: str | None = None  # what an answer told of the service's order
        # The folder's name as its index and counts know it, resolved once for the pull.
        self.root = cache._counts_key()
        self.index = _index_of(self.root)

    # --- what the pull is of ---

    def plan(self) -> bool:
        """Judges the request by the method's own checks (their exceptions are the call's);
        whether the cache serves it: one symbol over a date range it can read. Reads what the
        index holds of it."""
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
        self.facts = _facts_of(self.endpoint)
        self.key = _Key(self.endpoint, _args_text(key), symbol)
        self.store = _Store(self.cache, self.key)
        n = (last - first).days + 1
        self.days = [first + datetime.timedelta(days=i) for i in range(n)]
        try:
            self.key_id, self.service_order, self.held = self.index.held(
                self.key, _number(first), _number(last))
        except _Unusable:
            self.index_ok = False
            _warn_unusable(self.cache)
        except (sqlite3.Error, OSError) as e:
            self.index_ok = False
            _log.warning("velqor.Cache could not read the index of %s (%s); the pull goes to the "
                         "service", self.cache.path, e)
        return True

    def request(self, first: datetime.date, last: datetime.date) -> dict[str, Any]:
        """The arguments of the method for a stretch of the days."""
        kw = {k: v for k, v in self.params.items() if k not in _DATE_PARAMS}
        if self.date_form:
            kw["date"] = _yyyymmdd(first)
        else:
            kw["start_date"], kw["end_date"] = _yyyymmdd(first), _yyyymmdd(last)
        if self.timeout_ms is not None:
            kw["timeout_ms"] = self.timeout_ms
        return kw

    def direct(self) -> dict[str, Any]:
        kw = dict(self.params)
        if self.timeout_ms is not None:
            kw["timeout_ms"] = self.timeout_ms
        return kw

    def banded(self, first: datetime.date, last: datetime.date) -> bool:
        """Whether the client cuts its request of these days into bands."""
        return bool(self.bands is not None and self.bands.banded(_yyyymmdd(first),
                                                                 _yyyymmdd(last)))

    def segments(self) -> list[_Seg]:
        """The pull's days in order: stretches held in one file, and stretches to fetch (those
        held in a format this release does not know apart)."""
        by_day = {h.day: h for h in self.held}
        out: list[_Seg] = []
        for day in self.days:
            h = by_day.get(day)
            usable = h is not None and h.file.format == self.facts.format
            foreign = h is not None and not usable
            last = out[-1] if out else None
            if usable:
                if last is not None and last.held is h.file:
                    last.days.append(day)
                    last.held_days.append(h)
                else:
                    out.append(_Seg([day], held=h.file, held_days=[h], banded=h.file.banded,
                                    by_day=h.file.by_day))
            elif last is not None and last.fetch and last.foreign == foreign:
                last.days.append(day)
            else:
                out.append(_Seg([day], foreign=foreign))
        return out

    # --- in which order the rows come ---

    def order(self, segs: list[_Seg]) -> str | None:
        """How the rows of the segments join into the order the client's own pull gives: "as is"
        (one segment's rows), "day" (day after day, each day's as it came), "contract" (the
        client's merge's order), or None where the held answers do not tell the service's order
        of the range (the range is then asked of the service whole)."""
        with_rows = [s for s in segs if s.fetch or s.held.rows]
        contracts = self.facts.contracts
        if self.banded(self.days[0], self.days[-1]):
            return "contract" if contracts else "day"
        if len(with_rows) <= 1 and not (contracts and with_rows and with_rows[0].banded):
            return "as is"
        if not contracts:
            return None if self.service_order == "other" else "day"
        if self.service_order == "contract":
            return "contract"
        if self.service_order == "day" and not any(s.banded for s in with_rows):
            return "day"
        return None

    def learn(self, seg: _Seg) -> None:
        """What an answer of the service (not cut into bands) tells of the order it gives a range
        of days: day after day, or contract after contract (each contract's days in order), or
        another; kept for the key once told."""
        table = seg.table
        if seg.banded or table is None or not self.index_ok or self.service_order == "other":
            return
        import pyarrow as pa
        import pyarrow.compute as pc

        dates = table.column("date")
        by_day = _ascending(dates)
        if by_day and not self.facts.contracts:
            return  # day after day: what a stock's key without a word on it is taken to give
        if pc.count_distinct(dates).as_py() < 2:
            return
        if self.facts.contracts:
            places = _contract_sorted(self.facts, table, ordered=by_day, places=True)
            by_contract = places.cast(pa.int64()).equals(
                pa.array(range(table.num_rows), pa.int64()))
            if by_day and by_contract:
                return  # the orders agree here: nothing told
            told = "day" if by_day else "contract" if by_contract else "other"
        else:
            told = "day" if by_day else "other"
        if self.service_order is not None and self.service_order != told:
            told = "other"
        if told == self.service_order:
            return
        self.service_order = told
        # Kept with the next file's commit, or after the pull; a stock's day after day is what a
        # key without a word on it is taken to mean.
        self.order_told = told if self.facts.contracts or told != "day" else None

    # --- reading what is held ---

    def read_held(self, segs: list[_Seg]) -> list[_Seg]:
        """The rows of the held segments, a few files at once; a damaged or vanished file's days
        become days to fetch. The segments again, joined where that left stretches to fetch side
        by side."""
        held = [s for s in segs if not s.fetch]

        def one(seg: _Seg) -> Any:
            try:
                return self.store.read(seg.held, seg.held_days)
            except (_Damaged, _Gone) as e:
                return e
            except OSError as e:
                return _Damaged(str(e))

        got = _each(one, held, _READERS if len(held) > 1 else 1)
        for seg, t in zip(held, got):
            if isinstance(t, BaseException):
                self.lost(seg, t)
            else:
                seg.table = t
                self.read.add(seg.held.id)
        return self.rejoin(segs)

    def lost(self, seg: _Seg, why: BaseException) -> None:
        """A held segment that could not be read: its days are fetched; a damaged file is set
        aside (a vanished one was removed by an eviction or a clear, unless the index still holds
        it)."""
        f = seg.held
        if isinstance(why, _Gone):
            try:
                still = self.index.state_of(f.id) == HELD
            except (sqlite3.Error, OSError, _Unusable):
                still = False
            why = _Damaged("its file was removed") if still else None
        if why is not None:
            self.set_aside(f, str(why))
        seg.held, seg.held_days, seg.table = None, [], None
        seg.banded, seg.by_day = False, True

    def set_aside(self, f: _HeldFile, why: str) -> None:
        """A damaged file: its days no longer held, the file moved out of the tree for a look."""
        _log.warning("velqor.Cache: the file %s of %s for %s in %s is damaged: %s; its days are "
                     "fetched again", f.name, self.key.endpoint, self.key.symbol, self.cache.path,
                     why)
        try:
            index = self.index
            for _, name in index.let_go([f.id]):
                if name is not None:
                    _set_aside_file(self.cache.path, name)
            index.drop([f.id])
        except (OSError, sqlite3.Error, _Unusable) as e:
            _log.warning("velqor.Cache could not set the damaged file aside (%s)", e)

    @staticmethod
    def rejoin(segs: list[_Seg]) -> list[_Seg]:
        out: list[_Seg] = []
        for s in segs:
            if out and s.fetch and out[-1].fetch and out[-1].foreign == s.foreign and \
                    out[-1].table is None and out[-1].rows is None:
                out[-1].days.extend(s.days)
            else:
                out.append(s)
        return out

    # --- keeping what a request brought ---

    def keepable(self, seg: _Seg, sent: float) -> list[datetime.date]:
        """The days of a stretch this pull may keep, judged at `sent`, when its request is sent:
        settled, not held by another release's format, and only where the folder is usable."""
        if seg.foreign or not self.index_ok or self.cache._max_bytes == 0:
            return []
        margin = self.cache._margin.total_seconds()
        # A later day settles later: where the stretch's first and last days are settled, so is
        # every day between (both within the years the clock knows).
        if _settled(seg.days[0], sent, margin) and _settled(seg.days[-1], sent, margin):
            return list(seg.days)
        return [d for d in seg.days if _settled(d, sent, margin)]

    def keep(self, asked: list[datetime.date], days: list[datetime.date], table: Any,
             banded: bool) -> None:
        """Keeps the rows of `days` from the answer (`table`, in its order; None for none) to the
        request of the days `asked`, cut into files where a long answer's days come one after
        the other."""
        if not days:
            return
        wanted = {_number(d) for d in days}
        counts: dict[int, tuple[int | None, int]] = {}
        by_day = True
        if table is not None and table.num_rows:
            split = _split(table, {_number(d) for d in asked})
            if split is None:
                # A row outside the days asked for: the answer is the service's, but no day of it
                # can be told whole.
                _log.debug("velqor.Cache: an answer of %s held rows outside its days; not kept",
                           self.endpoint)
                return
            table, counts, by_day = _only(table, split, wanted)
        else:
            table = None
        for piece_days, piece, piece_counts in _pieces(sorted(wanted), table, counts, by_day):
            self.write(piece_days, piece, piece_counts, banded, by_day)

    def write(self, days: list[int], table: Any, counts: dict[int, tuple[int, int]],
              banded: bool, by_day: bool) -> None:
        """One file of days (or none, for days without rows), made held; a failure loses only the
        keeping. Where the disk is full, the least recently read files make room first."""
        try:
            try:
                self._write(days, table, counts, banded, by_day)
            except (OSError, _quorvin_error(), sqlite3.Error) as e:
                if not _no_room(e):
                    raise
                need = 0 if table is None else max(table.nbytes // 2, 1)
                if not self.cache._evict(room=need, spare=frozenset(self.kept | self.read)):
                    raise
                self._write(days, table, counts, banded, by_day)
        except (OSError, _quorvin_error(), sqlite3.Error, _Unusable) as e:
            self.failed_writes.append(f"{_day(days[0]).isoformat()} to "
                                      f"{_day(days[-1]).isoformat()}: {e}")

    def _write(self, days: list[int], table: Any, counts: dict[int, tuple[int, int]],
               banded: bool, by_day: bool) -> None:
        import pyarrow as pa
        import pyarrow.compute as pc

        index = self.index
        root = self.cache.path
        with _KeyLock(root, self.key):
            named, taken = index.of_key(self.key, days[0], days[-1])
            # What a writer of this key stopped between its file's rename and its commit left (a
            # file no row names), removed while no other writer is at work on the key.
            _remove_unnamed(root, self.key.folder, named)
            taken &= set(days)
            if taken:
                # Kept meanwhile by another process: this file holds only the other days.
                days = [d for d in days if d not in taken]
                if not days:
                    return
                if table is not None:
                    table, counts, by_day = _only(table, (table, counts, by_day), set(days))
            rows = 0 if table is None else table.num_rows
            name = None
            size = crc = 0
            if rows:
                token = secrets.token_hex(6)
                name = (f"{self.key.folder}/{_day(days[0]).isoformat()}_"
                        f"{_day(days[-1]).isoformat()}-{token}.parquet")
                path = os.path.join(root, name)
                sink = velqor._hooks.parquet_sink(path, _WRITER_OPTIONS)
                try:
                    for batch in table.to_batches(max_chunksize=CHUNK_ROWS):
                        sink.write(batch)
                    sink.stage()
                    _hook("data_written")
                    sink.publish()
                except BaseException:
                    sink.abandon()
                    raise
            try:
                if name is not None:
                    _hook("published")
                    # Read back as it lies on the disk: what every later read checks it against.
                    with open(path, "rb") as f:
                        data = f.read()
                    size, crc = len(data), zlib.crc32(data)
                    del data
                held_days = [(d, *counts.get(d, (None, 0))) for d in days]
                self.key_id, file_id = index.hold_file(
                    self.key, name, self.facts.format, size, crc, rows, banded, by_day,
                    held_days, time.time(), self.order_told)
                self.order_told = None
            except BaseException:
                # Not held: its file goes, as the key's next writer would remove it.
                if name is not None:
                    _remove_quietly(path)
                raise
            _hook("committed")
            self.kept.add(file_id)

    def warn_failed_writes(self) -> None:
        if self.failed_writes:
            n = len(self.failed_writes)
            _log.warning("velqor.Cache could not keep %d stretch%s of days in %s (%s); the pull "
                         "goes on without %s", n, "" if n == 1 else "es", self.cache.path,
                         self.failed_writes[0], "it" if n == 1 else "them")

    def after(self) -> None:
        """What a pull leaves to do, however it ended: its warnings, its reads marked, the folder
        kept within max_bytes, and what stopped work left removed."""
        self.warn_failed_writes()
        if not self.index_ok:
            return
        index = self.index
        if self.order_told is not None and self.key_id is not None and index.writable:
            try:
                index.set_order(self.key_id, self.order_told)
            except (OSError, sqlite3.Error, _Unusable):
                pass
        if not (self.read or self.kept):
            return
        if self.read and index.writable:
            try:
                index.mark_read(sorted(self.read), time.time())
            except (OSError, sqlite3.Error, _Unusable):
                pass  # the order of eviction only
        try:
            if self.kept:
                if self.cache._max_bytes is not None:
                    self.cache._evict()
                self.cache._sweep()
        except (OSError, sqlite3.Error, _Unusable) as e:
            _log.warning("velqor.Cache could not keep %s within max_bytes (%s)", self.cache.path,
                         e)

    def count(self, held: int, fetched: int) -> None:
        _count(self.root, held, fetched)

    # --- the answer ---

    def nothing(self, segs: list[_Seg]) -> BaseException:
        """What a pull without a row raises: the service's own NotFoundError where it answered
        so, else one that says the cache holds the days without rows."""
        for seg in segs:
            if seg.missing is not None:
                return seg.missing
        first, last = self.days[0].isoformat(), self.days[-1].isoformat()
        return velqor.NotFoundError(
            f"no data for the request: the cache {self.cache.path} holds {self.endpoint} of "
            f"{self.key.symbol} from {first} to {last} as days without rows")

    def joined(self, segs: list[_Seg], order: str) -> Any:
        """The rows of the segments as one pyarrow.Table in `order` (None: none)."""
        tables = [s.table for s in segs if s.table is not None and s.table.num_rows]
        if not tables:
            return None
        if any(not t.schema.equals(tables[0].schema) for t in tables[1:]):
            raise _Mismatch()
        return _ordered(self.facts, tables, order)

    def listed(self, segs: list[_Seg], order: str) -> Any:
        """The typed list of every segment's rows, in the client's pull's order: the client's own
        list where one request answered the whole range."""
        if len(segs) == 1 and segs[0].fetch:
            seg = segs[0]
            if seg.rows is None or not len(seg.rows):
                raise self.nothing(segs)
            return seg.rows
        table = self.joined(segs, order)
        if table is None:
            raise self.nothing(segs)
        try:
            return self.facts.list_class.from_arrow(table)
        except velqor.InvalidParameterError as e:
            raise _Mismatch() from e


def _yyyymmdd(day: datetime.date) -> str:
    return day.strftime("%Y%m%d")


def _warn_unusable(cache: Cache) -> None:
    key = cache._counts_key()
    if key in _old_layouts_warned:
        return
    _old_layouts_warned.add(key)
    _log.warning("velqor.Cache: the index of %s is of another release's layout; this release "
                 "neither reads nor writes the folder, and pulls from the service", cache.path)


def _set_aside_file(root: str, name: str) -> None:
    """Moves a damaged file out of the endpoint's tree, into the bookkeeping's, under a name no
    reader takes for data; only the last few are kept."""
    folder = os.path.join(root, BOOK, "damaged")
    os.makedirs(folder, exist_ok=True)
    stamp = time.strftime("%Y%m%dT%H%M%S")
    target = os.path.join(folder, f"{stamp}-{secrets.token_hex(4)}-"
                                  f"{os.path.basename(name)}.damaged")
    try:
        os.replace(os.path.join(root, name), target)
    except FileNotFoundError:
        return
    kept = sorted(_names(folder))
    for old in kept[:-_KEEP_DAMAGED]:
        _remove(os.path.join(folder, old))


def _ascending(dates: Any) -> bool:
    import pyarrow.compute as pc

    n = len(dates)
    return n < 2 or pc.all(pc.less_equal(dates.slice(0, n - 1), dates.slice(1))).as_py()


def _split(table: Any, wanted: set[int]) -> tuple[Any, dict[int, tuple[int | None, int]],
                                                  bool] | None:
    """The rows of `table` of the days `wanted`: the table (only those days' rows, in its order),
    each day's first row (where the days come one after the other) and count, and whether they
    do; None when the table holds a row of a day not wanted or of none."""
    import pyarrow as pa
    import pyarrow.compute as pc

    if "date" not in table.column_names:
        return None
    dates = table.column("date")
    if dates.null_count:
        return None
    counts = pc.value_counts(dates)
    values = counts.field("values").to_pylist()
    if any(v not in wanted for v in values):
        return None
    by_day = _ascending(dates)
    n = dict(zip(values, counts.field("counts").to_pylist()))
    out: dict[int, tuple[int | None, int]] = {}
    at = 0
    for day in sorted(n):
        out[day] = (at if by_day else None, n[day])
        at += n[day]
    del pa
    return table, out, by_day


def _only(table: Any, split: tuple[Any, dict[int, tuple[int | None, int]], bool],
          wanted: set[int]) -> tuple[Any, dict[int, tuple[int | None, int]], bool]:
    """The rows of the days `wanted` of a table _split told: the table, its days' counts and
    whether they come day after day (None and no counts where none is left)."""
    import pyarrow as pa
    import pyarrow.compute as pc

    _, counts, by_day = split
    if set(counts) <= wanted:
        return split
    table = table.filter(pc.is_in(table.column("date"), value_set=pa.array(sorted(wanted),
                                                                           pa.int32())))
    if not table.num_rows:
        return None, {}, True
    again = _split(table, wanted)
    assert again is not None
    return again


def _pieces(days: list[int], table: Any, counts: dict[int, tuple[int | None, int]],
            by_day: bool) -> Iterator[tuple[list[int], Any, dict[int, tuple[int | None, int]]]]:
    """The days, their rows and counts cut into files of at most FILE_ROWS rows where a day ends
    (only where the days come one after the other; else one file)."""
    if table is None or not by_day or table.num_rows <= FILE_ROWS:
        yield days, table, counts
        return
    start = 0
    piece: list[int] = []
    for day in days:
        first, n = counts.get(day, (None, 0))
        if piece and n and first is not None and first + n - start > FILE_ROWS:
            yield piece, table.slice(start, first - start), _shifted(piece, counts, start)
            piece, start = [], first
        piece.append(day)
    yield piece, table.slice(start), _shifted(piece, counts, start)


def _shifted(days: list[int], counts: dict[int, tuple[int | None, int]],
             start: int) -> dict[int, tuple[int | None, int]]:
    return {d: (None if counts[d][0] is None else counts[d][0] - start, counts[d][1])
            for d in days if d in counts}


def _contract_sorted(facts: _Facts, table: Any, ordered: bool, places: bool = False) -> Any:
    """The rows stably sorted by day, then in the client's merge's contract order (its own
    order, velqor._hooks.contract_order); `places`: the order as indices of the table's rows."""
    import pyarrow as pa
    import pyarrow.compute as pc

    by_date = None if ordered else pc.sort_indices(table, [("date", "ascending")])
    dated = table if by_date is None else table.take(by_date)
    contract = [c for c in ("expiration", "strike", "right") if c in dated.column_names]
    order = velqor._hooks.contract_order(facts.list_class.from_arrow(dated.select(contract)))
    idx = pa.Array.from_buffers(pa.int64(), dated.num_rows, [None, pa.py_buffer(order)])
    if places:
        return idx if by_date is None else by_date.take(idx)
    return dated.take(idx)


def _ordered(facts: _Facts, tables: list[Any], order: str) -> Any:
    """The tables joined in `order` ("as is", "day" or "contract")."""
    import pyarrow as pa
    import pyarrow.compute as pc

    table = tables[0] if len(tables) == 1 else pa.concat_tables(tables, promote_options="default")
    if order == "as is":
        return table
    ordered = _ascending(table.column("date"))
    if order == "day":
        return table if ordered else table.take(pc.sort_indices(table, [("date", "ascending")]))
    if not facts.contracts:
        return table
    return _contract_sorted(facts, table, ordered)


# --- the steps of a pull, one path for the blocking and the awaitable drivers --------------------

def _list_steps(pull: _Pull) -> Iterator[Any]:
    """A pull whose result is the typed list: the held files read a few at once, each stretch the
    cache lacks asked in one request, its settled days kept."""
    segs = pull.segments()
    rows = _held_list(pull, segs)
    if rows is not None:
        pull.count(len(pull.days), 0)
        pull.reporter.days_done(len(pull.days), len(rows))
        return rows
    segs = pull.read_held(segs)
    order = pull.order(segs)
    if order is None:
        return (yield from _whole_steps(pull, segs))
    held = sum(len(s.days) for s in segs if not s.fetch)
    pull.count(held, len(pull.days) - held)
    pull.reporter.days_done(held, sum(s.table.num_rows for s in segs
                                      if not s.fetch and s.table is not None))
    for seg in segs:
        if seg.fetch:
            yield from _fetch_list(pull, seg)
    try:
        return pull.listed(segs, order)
    except _Mismatch:
        _log.warning("velqor.Cache: the days of %s for %s held in %s do not join into one list "
                     "(kept from answers of other columns); the range is fetched again",
                     pull.endpoint, pull.key.symbol, pull.cache.path)
        whole = _Seg(list(pull.days))
        yield from _fetch_list(pull, whole, keep=False, counted=False)
        return pull.listed([whole], "as is")


def _held_list(pull: _Pull, segs: list[_Seg]) -> Any:
    """The typed list of a large pull whose every day is held in files read whole, joined one
    after the other in the order the client's pull gives (one file, or files whose rows come day
    after day): each file checked as every read checks it, then its batches read straight into
    the list's rows, their room taken at once from the index's count, so that a few batches are
    held beside the rows rather than the whole pull's Arrow data. None where the pull is no such
    one, or a check or a read fails: it is then read as every pull is (which sets a damaged file
    aside, or fetches what it cannot read)."""
    if not segs or any(s.fetch for s in segs):
        return None
    with_rows = [s for s in segs if s.held.rows]
    total = sum(s.held.rows for s in with_rows)
    if total < _STREAMED_ROWS:
        return None
    order = pull.order(segs)
    if order not in ("as is", "day") or (order == "day" and not all(s.by_day for s in with_rows)):
        return None
    if any(sum(d.rows for d in s.held_days) != s.held.rows for s in with_rows):
        return None  # part of a file: read as a table, then cut
    import itertools

    import pyarrow as pa

    files: list[Any] = []
    try:
        for seg in with_rows:
            pf = _checked_file(pull.cache.path, seg.held)
            if pf is None:
                return None
            files.append(pf)
        schema = files[0].schema_arrow
        if any(not pf.schema_arrow.equals(schema) for pf in files[1:]):
            return None
        batches = itertools.chain(*(pf.iter_batches(batch_size=_READ_BATCH_ROWS, use_threads=False)
                                    for pf in files))
        # A Ctrl-C raised in pyarrow's readers (Python generators) comes back from the hook as
        # KeyboardInterrupt, which no clause below takes for a failed read.
        reader = pa.RecordBatchReader.from_batches(schema, batches)
        rows = velqor._hooks.rows_from_arrow(pull.endpoint, reader, total)
    except (OSError, pa.ArrowException, ValueError, velqor.InvalidParameterError):
        return None
    finally:
        for pf in files:
            pf.close(force=True)
    if len(rows) != total:
        return None
    pull.read.update(s.held.id for s in with_rows)
    return rows


def _checked_file(root: str, held: _HeldFile) -> Any:
    """The held file as a pyarrow.parquet.ParquetFile once its size, CRC-32 and row count agree
    with the index, read a piece at a time (pyarrow reads it again, from the system's cache, a row
    group at a time, so that the file is never held whole); None where one does not, or it is
    gone. (Files change only by renames to names never used before, so the file opened again is
    the one checked.)"""
    import pyarrow as pa
    import pyarrow.parquet as pq

    path = os.path.join(root, held.name)
    try:
        with open(path, "rb", buffering=0) as f:
            if os.fstat(f.fileno()).st_size != held.bytes:
                return None
            piece = memoryview(bytearray(min(_CRC_PIECE, max(held.bytes, 1))))
            crc = 0
            while n := f.readinto(piece):
                crc = zlib.crc32(piece[:n], crc)
        if crc != held.crc32:
            return None
        pf = pq.ParquetFile(pa.OSFile(path))
    except (OSError, pa.ArrowException, ValueError):
        return None
    if pf.metadata.num_rows != held.rows:
        pf.close(force=True)
        return None
    return pf


def _fetch_list(pull: _Pull, seg: _Seg, keep: bool = True, counted: bool = True,
                keep_days: list[datetime.date] | None = None) -> Iterator[Any]:
    """A stretch asked of the service as a list: its rows, its settled days kept (those of
    `keep_days` where given)."""
    sent = pull.cache._clock()
    keepable = set(pull.keepable(seg, sent)) if keep else set()
    if keep_days is not None:
        keepable &= set(keep_days)
    seg.banded = pull.banded(seg.days[0], seg.days[-1])
    try:
        rows = yield _Ask("list", _request_kw(pull, seg))
    except velqor.NotFoundError as e:
        seg.missing, rows = e, None
    seg.rows = rows
    seg.table = rows.to_arrow() if rows is not None and len(rows) else None
    if counted:
        pull.reporter.days_done(len(seg.days), 0 if rows is None else len(rows))
    pull.learn(seg)
    pull.keep(seg.days, [d for d in seg.days if d in keepable], seg.table, seg.banded)


def _whole_steps(pull: _Pull, segs: list[_Seg]) -> Iterator[Any]:
    """The range asked of the service in one request, where the held answers do not tell in which
    order it gives them; the days the cache lacked kept from its answer."""
    lacking = [d for s in segs if s.fetch and not s.foreign for d in s.days]
    pull.count(0, len(pull.days))
    whole = _Seg(list(pull.days))
    yield from _fetch_list(pull, whole, keep_days=lacking)
    return pull.listed([whole], "as is")


def _request_kw(pull: _Pull, seg: _Seg) -> dict[str, Any]:
    kw = pull.request(seg.days[0], seg.days[-1])
    inner = pull.reporter.of_request()
    if inner is not None and pull.facts.progress:
        kw["progress"] = inner
    return kw


def _flow_steps(pull: _Pull) -> Iterator[Any]:
    """A stream to a handler or a Parquet file: a file at a time, each stretch the cache lacks
    fetched through the client's own Parquet writer and read back as it is kept. Where the rows
    must be joined in an order that spans files (the client's merge's contract order over several
    stored answers), the pull is made as a list and handed on from it."""
    segs = pull.segments()
    order = pull.order(segs)
    with_rows = [s for s in segs if s.fetch or s.held.rows]
    if order is None or (order == "contract" and len(with_rows) > 1):
        rows = yield from _list_steps(pull)
        if pull.run == "stream":
            _deliver_list(pull, rows)
            return None
        yield _LAST
        return rows.to_parquet(pull.target)
    out = _Out(pull)
    try:
        for seg in segs:
            if not seg.fetch:
                table = _read_one(pull, seg)
                if table is not _LOST:
                    pull.count(len(seg.days), 0)
                    out.take(seg, table, order)
                    pull.reporter.days_done(len(seg.days), 0 if table is None else table.num_rows)
                    continue
            yield from _fetch_flow(pull, seg, out, order)
        if not out.rows:
            raise pull.nothing(segs)
        yield _LAST
        return out.finish()
    except BaseException:
        out.abandon()
        raise


_LOST = object()


def _read_one(pull: _Pull, seg: _Seg) -> Any:
    try:
        table = pull.store.read(seg.held, seg.held_days)
    except (_Damaged, _Gone) as e:
        pull.lost(seg, e)
        return _LOST
    except OSError as e:
        pull.lost(seg, _Damaged(str(e)))
        return _LOST
    pull.read.add(seg.held.id)
    return table


def _fetch_flow(pull: _Pull, seg: _Seg, out: _Out, order: str) -> Iterator[Any]:
    """A stretch of a stream or a Parquet file: asked through the client's own Parquet writer into
    a temporary file (its rows as the client's list gives them, in bounded memory), then read back
    a row group at a time into the pull's output and into the file that keeps its settled days."""
    import pyarrow.parquet as pq

    sent = pull.cache._clock()
    keepable = pull.keepable(seg, sent)
    pull.count(0, len(seg.days))
    seg.banded = pull.banded(seg.days[0], seg.days[-1])
    if not keepable and pull.run == "stream" and order != "contract":
        # Nothing of it kept: the client's own stream, as it gives it.
        before = out.rows

        def handler(chunk: Any) -> None:
            out.rows += len(chunk)
            pull.target(chunk)

        try:
            yield _Ask("stream", _request_kw(pull, seg), handler)
        except velqor.NotFoundError as e:
            seg.missing = e
        pull.reporter.days_done(len(seg.days), out.rows - before)
        return
    tmp = os.path.join(pull.cache.path, BOOK, "tmp", f"{secrets.token_hex(8)}.part")
    try:
        try:
            yield _Ask("to_parquet", _request_kw(pull, seg), tmp)
            answered = True
        except velqor.NotFoundError as e:
            seg.missing, answered = e, False
        if not answered:
            pull.reporter.days_done(len(seg.days), 0)
            pull.keep(seg.days, keepable, None, seg.banded)
            return
        pf = pq.ParquetFile(tmp)
        table = None
        if order != "as is" or keepable:
            # A file at a time: read whole where it must be put in order or kept.
            table = pf.read(use_threads=True)
            if order != "as is":
                table = _ordered(pull.facts, [table], order)
            out.take(seg, table, "as is")
            pull.reporter.days_done(len(seg.days), table.num_rows)
            seg.table = table
            pull.keep(seg.days, keepable, table, seg.banded)
        else:
            n = 0
            for batch in pf.iter_batches(batch_size=CHUNK_ROWS):
                out.take_batch(batch)
                n += batch.num_rows
            pull.reporter.days_done(len(seg.days), n)
    finally:
        _remove_quietly(tmp)


def _remove_quietly(path: str) -> None:
    try:
        _remove(path)
    except OSError:
        pass


class _Out:
    """Where a stream's or a Parquet file's rows go, in order: the handler, in chunks of at most
    CHUNK_ROWS rows, or the file, written by the library's own writer and published at the end."""

    def __init__(self, pull: _Pull):
        self.pull = pull
        self.rows = 0
        self.sink = None
        self.schema = None
        if pull.run == "stream" and not callable(pull.target):
            raise TypeError(f"handler must be callable, not '{type(pull.target).__name__}'")

    def take(self, seg: _Seg, table: Any, order: str) -> None:
        """The rows of a file (a pyarrow.Table), put in `order`."""
        if table is None or not table.num_rows:
            return
        if order != "as is":
            table = _ordered(self.pull.facts, [table], order)
        if self.pull.run == "stream":
            self.hand(self.pull.facts.list_class.from_arrow(table))
            return
        for batch in table.to_batches(max_chunksize=CHUNK_ROWS):
            self.take_batch(batch)

    def hand(self, rows: Any) -> None:
        """A stream's rows (a typed list) to the handler, in chunks of at most CHUNK_ROWS."""
        pull = self.pull
        for start in range(0, len(rows), CHUNK_ROWS):
            chunk = rows[start:start + CHUNK_ROWS].to_list()
            pull.target(chunk)
            self.rows += len(chunk)
        if pull.blocking:
            pull.reporter.report()

    def take_batch(self, batch: Any) -> None:
        """Rows of a file read a row group at a time (a pyarrow.RecordBatch)."""
        if not batch.num_rows:
            return
        pull = self.pull
        if pull.run == "stream":
            self.hand(pull.facts.list_class.from_arrow(batch))
            return
        if self.sink is None:
            self.schema = batch.schema
            self.sink = velqor._hooks.parquet_sink(pull.target)
        elif not batch.schema.equals(self.schema):
            raise _Mismatch()
        self.sink.write(batch)
        self.rows += batch.num_rows

    def finish(self) -> Any:
        if self.sink is None:
            return None
        path = self.sink.stage()
        self.sink.publish()
        self.sink = None
        return path

    def abandon(self) -> None:
        if self.sink is not None:
            self.sink.abandon()
            self.sink = None


def _deliver_list(pull: _Pull, rows: Any) -> None:
    handler = pull.target
    if not callable(handler):
        raise TypeError(f"handler must be callable, not '{type(handler).__name__}'")
    for start in range(0, len(rows), CHUNK_ROWS):
        handler(rows[start:start + CHUNK_ROWS].to_list())


def _steps(pull: _Pull) -> Iterator[Any]:
    if pull.run == "list":
        return (yield from _list_steps(pull))
    try:
        return (yield from _flow_steps(pull))
    except _Mismatch:
        # Stored answers of other columns: the call as the client makes it.
        return (yield _Ask(pull.run, pull.direct(), pull.target))


# --- the drivers ------------------------------------------------------------------------------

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
    pull = _Pull(cache, None, endpoint, params, None, "list", None, None, None)
    if not pull.plan() or not pull.index_ok:
        return NOT_HELD
    try:
        segs = pull.segments()
        if any(s.fetch for s in segs):
            return NOT_HELD
        rows = _held_list(pull, segs)
        if rows is not None:
            pull.count(len(pull.days), 0)
            return rows
        segs = pull.read_held(segs)
        order = pull.order(segs)
        if order is None or any(s.fetch for s in segs):
            return NOT_HELD
        try:
            table = pull.joined(segs, order)
        except _Mismatch:
            return NOT_HELD  # fetched again, as one request, by the view
        pull.count(len(pull.days), 0)
        return None if table is None else pull.facts.list_class.from_arrow(table)
    finally:
        pull.after()


def _pull(cache: Cache, view: Any, endpoint: str, params: dict[str, Any], timeout_ms: int | None,
          run: str, blocking: bool, target: Any, progress: Any, bands: Any) -> Any:
    """A call of the cached view (from the extension, historical/cached_calls.cpp): `run` is
    "list", "stream" (to the handler `target`) or "to_parquet" (to the path `target`); `bands`
    tells whether the client cuts a request of some of the days into bands."""
    pull = _Pull(cache, view, endpoint, params, timeout_ms, run, target, progress, bands, blocking)
    if blocking:
        return _run_blocking(pull)
    loop = asyncio.get_running_loop()  # RuntimeError without one, as the client's awaitables
    return loop.create_task(_run_async(pull))


def _plain(pull: _Pull, is_async: bool, form: str | None = None, kw: dict[str, Any] | None = None,
           target: Any = None) -> Any:
    """The call as the client makes it: the whole request the cache does not serve, or one
    stretch of a pull (`form`, `kw`, `target`)."""
    view, name = pull.view, pull.endpoint
    form = pull.run if form is None else form
    if kw is None:
        kw = pull.direct()
        if pull.progress is not None:
            kw["progress"] = pull.progress
        target = pull.target
    kw = dict(kw)
    suffix = "_async" if is_async else ""
    if form == "list":
        if not _facts_of(name).progress:
            kw.pop("progress", None)
        return getattr(view, name + suffix)(**kw)
    required = [p for p in inspect.signature(
        getattr(velqor.MarketDataView, name + "_builder")).parameters if p != "self"]
    builder = getattr(view, name + "_builder")(*[kw.pop(p) for p in required])
    timeout = kw.pop("timeout_ms", None)
    progress = {} if "progress" not in kw else {"progress": kw.pop("progress")}
    for k, v in kw.items():
        builder = getattr(builder, k)(v)
    if timeout is not None:
        builder = builder.timeout_ms(timeout)
    method = "stream" if form == "stream" else "to_parquet"
    return getattr(builder, method + suffix)(target, **progress)


def _advance(steps: Any, value: Any, failure: BaseException | None) -> tuple[bool, Any]:
    """The pull's next step, given what its last one gave (or raised): (False, the step), or
    (True, the pull's result) once it is through."""
    try:
        step = steps.throw(failure) if failure is not None else steps.send(value)
    except StopIteration as stop:
        return True, stop.value
    return False, step


def _run_blocking(pull: _Pull) -> Any:
    if not pull.plan():
        return _plain(pull, False)
    pull.reporter = reporter = _Reporter(velqor._hooks.progress_sink(pull.progress),
                                         len(pull.days))
    steps = _steps(pull)
    value: Any = None
    failure: BaseException | None = None
    try:
        try:
            while True:
                done, step = _advance(steps, value, failure)
                if done:
                    result = step
                    break
                value, failure = None, None
                if step is _LAST:
                    reporter.report(last=True)
                    continue
                try:
                    value = _plain(pull, False, step.form, step.kwargs, step.target)
                except BaseException as e:  # handed to the pull, which raises what it cannot use
                    failure = e
                reporter.report()
        finally:
            steps.close()
            pull.after()
    except BaseException:
        reporter.abandon()
        raise
    if pull.run == "list":
        reporter.report(last=True)
        return result
    if pull.run == "stream":
        reporter.report(last=True)
        return None
    return result


async def _run_async(pull: _Pull) -> Any:
    loop = asyncio.get_running_loop()
    planned = await loop.run_in_executor(None, pull.plan)
    if not planned:
        return await _plain(pull, True)
    pull.reporter = reporter = _Reporter(velqor._hooks.progress_sink(pull.progress),
                                         len(pull.days))
    steps = _steps(pull)
    value: Any = None
    failure: BaseException | None = None
    running = None
    try:
        while True:
            # The pull's own work (its files, its index) on a thread of the loop's executor; its
            # requests, its reports and its last steps on the loop.
            running = loop.run_in_executor(None, _advance, steps, value, failure)
            done, step = await asyncio.shield(running)
            running = None
            if done:
                result = step
                break
            value, failure = None, None
            if step is _LAST:
                reporter.report(last=True)
                continue
            try:
                value = await _plain(pull, True, step.form, step.kwargs, step.target)
            except BaseException as e:
                failure = e
                if isinstance(e, asyncio.CancelledError):
                    raise
            reporter.report()
    except BaseException:
        reporter.abandon()
        if running is not None:
            # Cancelled while a step of its own ran: ended once that step has, then its after.
            def ended(_: Any) -> None:
                steps.close()
                loop.run_in_executor(None, pull.after)

            running.add_done_callback(ended)
        else:
            steps.close()
            await asyncio.shield(loop.run_in_executor(None, pull.after))
        raise
    steps.close()
    await loop.run_in_executor(None, pull.after)
    if pull.run != "to_parquet":
        reporter.report(last=True)
    return None if pull.run == "stream" else result
