"""The folder's index (the record of truth for what is held, where, its size, its last read and
its stored format), and the process's counts of what its pulls read and fetched."""

from __future__ import annotations

import datetime
import fcntl
import hashlib
import logging
import os
import re
import sqlite3
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable
from typing import TYPE_CHECKING
from urllib.parse import quote

from .days import _day, _number
from .endpoints import _cached_endpoints
from .keys import PLACES, _Key
from .migrate import PREVIOUS

if TYPE_CHECKING:
    from . import Cache

_log = logging.getLogger("velqor.cache")

# The bookkeeping of a folder, beside the endpoints' trees and skipped by every dataset reader
# (a leading "_"), and named by no `**/*.parquet`: the index, the keys' locks, temporaries and the
# files set aside as damaged.
BOOK = "_velqor"
INDEX = "index.sqlite"
# The longest a change of a key's files, or of the index, waits for another process's: a write
# takes seconds at most, so a holder past this is stuck (a stopped process, a hung disk).
_LOCK_WAIT = 30.0
_old_layouts_warned: set[str] = set()


_counts_lock = threading.Lock()
_counts: dict[str, list[int]] = {}  # real path of the folder: [hits, misses]


def _count(root: str, hits: int, misses: int) -> None:
    with _counts_lock:
        c = _counts.setdefault(root, [0, 0])
        c[0] += hits
        c[1] += misses


def _counted(root: str) -> tuple[int, int]:
    """The days this process's pulls read from the folder, and fetched from the service."""
    with _counts_lock:
        hits, misses = _counts.get(root, [0, 0])
    return hits, misses


# --- the index --------------------------------------------------------------------------------

# The index's tables. A file's row and its days are held from the commit that inserts them; a file
# leaves the other way: its data file removed from the tree first, then one commit takes its row
# and its days, so that a stop between leaves days whose file is missing (read as damaged, and
# fetched again), never a file in a tree that no row holds. A file's days are held as runs of
# consecutive days, one row each (a year of bars is one row): its first and last day and count of
# days, the row of the file its first day begins at (where the file's days come one after the
# other), and each day's count of rows (_counts_blob). The counts of days and bytes of each key and of the folder
# are kept in the transaction that changes them (_count_in), so info(), summary() and max_bytes
# read rows.
_TABLES = (
    "CREATE TABLE keys (id INTEGER PRIMARY KEY, endpoint TEXT NOT NULL, args TEXT NOT NULL, "
    "symbol TEXT NOT NULL, folder TEXT NOT NULL, service_order TEXT, "
    "days INTEGER NOT NULL DEFAULT 0, bytes INTEGER NOT NULL DEFAULT 0, "
    "UNIQUE (endpoint, symbol, args))",
    "CREATE TABLE files (id INTEGER PRIMARY KEY, key_id INTEGER NOT NULL, name TEXT, "
    "format TEXT NOT NULL, rows INTEGER NOT NULL, "
    "bytes INTEGER NOT NULL, crc32 INTEGER NOT NULL, banded INTEGER NOT NULL, "
    "by_day INTEGER NOT NULL, last_read REAL NOT NULL)",
    "CREATE INDEX files_by_read ON files (last_read)",
    "CREATE INDEX files_by_key ON files (key_id)",
    "CREATE TABLE runs (id INTEGER PRIMARY KEY, key_id INTEGER NOT NULL, "
    "first_day INTEGER NOT NULL, last_day INTEGER NOT NULL, days INTEGER NOT NULL, "
    "file_id INTEGER NOT NULL, first_row INTEGER, rows BLOB NOT NULL)",
    "CREATE UNIQUE INDEX runs_by_key ON runs (key_id, first_day)",
    "CREATE INDEX runs_by_file ON runs (file_id)",
    "CREATE TABLE totals (id INTEGER PRIMARY KEY CHECK (id = 0), days INTEGER NOT NULL, "
    "bytes INTEGER NOT NULL)",
)
# The layout of the index, derived from its tables and the rule of the places its files lie in:
# an index of another layout is another release's, which this one neither reads nor writes (but
# the previous release's, which it moves to its own: migrate.py).
LAYOUT = hashlib.sha256("\n".join((*_TABLES, PLACES)).encode()).hexdigest()[:16]


def _create_tables(conn: sqlite3.Connection) -> None:
    """The index's tables made, holding nothing, with their layout (in a write transaction)."""
    for statement in _TABLES:
        conn.execute(statement)
    conn.execute("INSERT INTO totals VALUES (0, 0, 0)")
    conn.execute("CREATE TABLE layout (fingerprint TEXT NOT NULL)")
    conn.execute("INSERT INTO layout VALUES (?)", (LAYOUT,))


def _count_in(conn: sqlite3.Connection, key_id: int, days: int, size: int) -> None:
    """The days and bytes a change adds to (or takes from) a key and the folder."""
    conn.execute("UPDATE keys SET days = days + ?, bytes = bytes + ? WHERE id = ?",
                 (days, size, key_id))
    conn.execute("UPDATE totals SET days = days + ?, bytes = bytes + ?", (days, size))


def _counts_blob(counts: list[int]) -> bytes:
    """The rows of each day of a run, in order, as the index keeps them: each count in seven-bit
    groups, the lowest first, the top bit of a byte set where more follow (a day of fewer than
    128 rows, one byte)."""
    out = bytearray()
    for n in counts:
        while n >= 0x80:
            out.append(n & 0x7F | 0x80)
            n >>= 7
        out.append(n)
    return bytes(out)


def _counts_of(blob: bytes) -> list[int]:
    out, n, shift = [], 0, 0
    for b in blob:
        n |= (b & 0x7F) << shift
        if b & 0x80:
            shift += 7
        else:
            out.append(n)
            n, shift = 0, 0
    return out


def _runs(days: list[tuple[int, int | None, int]]) -> list[tuple[int, int, int, int | None,
                                                                 bytes]]:
    """A file's held days (YYYYMMDD, first row, rows; in order) as runs of consecutive days: each
    run's first and last day, its count of days, the first row of its first day with rows (where
    the file's days come one after the other; None otherwise, or where none has rows), and its
    days' counts of rows."""
    out: list[tuple[int, int, int, int | None, bytes]] = []
    start = 0
    for i in range(1, len(days) + 1):
        if i == len(days) or _day(days[i][0]) != _day(days[i - 1][0]) + datetime.timedelta(1):
            run = days[start:i]
            first = next((at for _, at, n in run if n), None)
            out.append((run[0][0], run[-1][0], len(run), first,
                        _counts_blob([n for _, _, n in run])))
            start = i
    return out


def _run_days(first_day: int, first_row: int | None, blob: bytes,
              lo: int, hi: int) -> list[tuple[int, int | None, int]]:
    """The days of a run from `lo` to `hi` (YYYYMMDD): each one's number, first row (None for a
    day without rows, or where the file's days do not come one after the other) and rows."""
    out = []
    day = _day(first_day)
    at = first_row
    for n in _counts_of(blob):
        number = _number(day)
        if lo <= number <= hi:
            out.append((number, at if n else None, n))
        if at is not None:
            at += n
        day += datetime.timedelta(1)
    return out


def _forget_in(conn: sqlite3.Connection, file_ids: list[int]) -> int:
    """The files' rows and days deleted (those the index still holds), with the counts: how many
    days."""
    gone = 0
    for fid in file_ids:
        row = conn.execute("SELECT key_id, bytes FROM files WHERE id = ?", (fid,)).fetchone()
        if row is None:
            continue
        days = conn.execute("SELECT COALESCE(SUM(days), 0) FROM runs WHERE file_id = ?",
                            (fid,)).fetchone()[0]
        conn.execute("DELETE FROM runs WHERE file_id = ?", (fid,))
        conn.execute("DELETE FROM files WHERE id = ?", (fid,))
        _count_in(conn, row[0], -days, -row[1])
        gone += days
    return gone


class _Unusable(Exception):
    """The index is another release's layout (or none can be read): the folder is left alone."""


class _Previous(_Unusable):
    """The index is the previous release's layout, which this release moves to its own where it
    can write the folder."""


def _busy(e: sqlite3.Error) -> bool:
    text = str(e).lower()
    return isinstance(e, sqlite3.OperationalError) and ("locked" in text or "busy" in text)


def _damaged(e: sqlite3.Error) -> bool:
    """Whether the index itself is damaged (not a database, or a page that does not read)."""
    text = str(e).lower()
    return (isinstance(e, sqlite3.DatabaseError) and not isinstance(e, sqlite3.OperationalError)
            and ("not a database" in text or "malformed" in text or "corrupt" in text))


def _full(e: sqlite3.Error) -> bool:
    """Whether the index failed for the disk's lack of room: SQLite's "database or disk is full",
    or the log's shared memory file that could not be sized (which SQLite words as an I/O error;
    the name of that error is there from Python 3.11)."""
    return ("disk is full" in str(e).lower()
            or getattr(e, "sqlite_errorname", None) == "SQLITE_IOERR_SHMSIZE")


class _Held(sqlite3.OperationalError):
    """Another process held the index past the wait this call had."""


# A pull whose change of the index has waited this long for another process's transaction says
# so, once, while it goes on waiting (within its _Wait).
_TOLD_AFTER = 1.0


class _Wait:
    """What is left of the time a pull's changes of the index may wait, in all, for another
    process's transaction: a pull with many stretches waits this once, not once a stretch; and
    whether the pull has said that it waits."""

    def __init__(self, seconds: float):
        self.left = seconds
        self.told = False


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
    _LOCK_WAIT (or what is left of a pull's _Wait). A damaged index is set aside and begun anew."""

    def __init__(self, root: str):
        self.root = root
        self.path = os.path.join(root, BOOK, INDEX)
        self.lock = threading.Lock()
        self.conn: sqlite3.Connection | None = None
        self.writable = True
        self.unusable = False  # another release's layout: the folder is left alone
        self.previous = False  # that of the previous release, in a folder this one cannot write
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
            # The index was removed (the folder cleared by hand) or set aside since it was
            # opened: opened again, never written where no one reads it.
            self.close()
        if not create and not os.path.exists(self.path):
            return None
        try:
            conn = self._connect(create)
        except sqlite3.DatabaseError as e:
            if not _damaged(e):
                raise
            self._begin_anew(str(e))
            conn = self._connect(create)
        self.inode = os.stat(self.path).st_ino
        self.conn = conn
        return conn

    def ready(self) -> None:
        """The index opened, made where there is none (a new index removes the data files it
        cannot hold, and the folders they leave empty: made before a file is written into
        one)."""
        with self.lock:
            self._open(True)

    def close(self) -> None:
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def _connect(self, create: bool) -> sqlite3.Connection:
        conn = None
        try:
            if create:
                os.makedirs(os.path.dirname(self.path), exist_ok=True)
            conn = sqlite3.connect(self.path, timeout=0, isolation_level=None,
                                   check_same_thread=False)
            self._settle(conn)
            self.writable = self._can_write(conn)
            return conn
        except sqlite3.Error as e:
            if conn is not None:
                conn.close()
            # A damaged index is set aside; one a full disk keeps from being made (or settled)
            # is tried again by the next use, not read as a folder that takes no writes.
            if _damaged(e):
                raise
            if _full(e):
                raise sqlite3.OperationalError("database or disk is full") from e
        conn = self._read_only()
        self.writable = False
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
                laid_out = self._check_layout(conn)
            except _Unusable as e:
                conn.close()
                # The previous release's too: it is moved only where the folder can be written.
                self.unusable = self.unusable or isinstance(e, _Previous)
                self.previous = isinstance(e, _Previous)
                raise
            except sqlite3.Error as e:
                conn.close()
                if _damaged(e):
                    raise
                continue
            if laid_out:
                return conn
            # An index whose tables were never made (its maker stopped first, or its disk was
            # full): it holds nothing, and none can be made here.
            conn.close()
            raise sqlite3.OperationalError("the folder's index holds no tables, and the folder "
                                           "cannot be written")
        raise sqlite3.OperationalError("the index cannot be read")

    def _settle(self, conn: sqlite3.Connection) -> None:
        deadline = time.monotonic() + _LOCK_WAIT
        while True:
            try:
                if conn.execute("PRAGMA journal_mode").fetchone()[0].lower() != "wal":
                    conn.execute("PRAGMA journal_mode=WAL")
                # Each commit reaches the disk before the call returns: a day held stays held.
                conn.execute("PRAGMA synchronous=FULL")
                try:
                    laid_out = self._check_layout(conn)
                except _Previous:
                    self._move_previous(conn)
                    continue
                if not laid_out:
                    conn.execute("BEGIN IMMEDIATE")
                    try:
                        if not self._check_layout(conn):
                            # A new index holds nothing: a data file left in the trees (of an
                            # index removed by hand, or set aside) is no held day's, and goes
                            # before any process can hold one.
                            _remove_data_files(self.root)
                            _create_tables(conn)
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
        """Whether the index has its tables; _Previous where they are the previous release's
        (moved to this layout where the folder can be written), _Unusable where they are of
        another layout."""
        named = conn.execute("SELECT 1 FROM sqlite_master WHERE name = 'layout'").fetchone()
        if named is None:
            if conn.execute("SELECT 1 FROM sqlite_master WHERE type = 'table'").fetchone():
                self.unusable = True
                raise _Unusable()
            return False
        row = conn.execute("SELECT fingerprint FROM layout").fetchone()
        if row is not None and row[0] == PREVIOUS:
            raise _Previous()
        if row is None or row[0] != LAYOUT:
            self.unusable = True
            raise _Unusable()
        return True

    def _move_previous(self, conn: sqlite3.Connection) -> None:
        """An index of the previous release's layout: the folder moved to this one's
        (migrate._move_previous) under the folder's lock, where no other process did so
        meanwhile; said once, in one message."""
        from .files import _lock
        from .migrate import _after_move, _move_previous

        folder = os.path.dirname(self.path)
        fd = os.open(os.path.join(folder, "index.lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC,
                     0o666)
        try:
            if not _lock(fd, _LOCK_WAIT):
                raise _Held(f"another process held {folder}/index.lock for {_LOCK_WAIT:g} s")
            conn.execute("BEGIN IMMEDIATE")
            try:
                row = conn.execute("SELECT fingerprint FROM layout").fetchone()
                moved = _move_previous(self.root, conn) if row and row[0] == PREVIOUS else None
                conn.execute("COMMIT")
            except BaseException:
                if conn.in_transaction:
                    conn.execute("ROLLBACK")
                raise
        finally:
            os.close(fd)
        if moved is None:
            return  # moved by another process meanwhile
        _after_move(self.root, moved)
        if moved.dropped:
            _log.warning("velqor.Cache: %s was kept by the previous release and now has this "
                         "release's layout; %d of its files were missing or cut short (%s), and "
                         "their days are fetched again", self.root, len(moved.dropped),
                         moved.dropped[0])
        else:
            _log.info("velqor.Cache: %s was kept by the previous release and now has this "
                      "release's layout (%d files of %d days)", self.root, moved.files,
                      moved.days)

    def _begin_anew(self, why: str) -> None:
        """A damaged index: set aside (as a damaged data file is) under the folder's lock, where
        another process has not done so already; the new one is made by the next connection,
        which first removes the data files no row of it holds. Said once, in one warning."""
        folder = os.path.dirname(self.path)
        fd = os.open(os.path.join(folder, "index.lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC,
                     0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            try:
                probe = sqlite3.connect("file:" + quote(self.path) + "?mode=ro", uri=True,
                                        timeout=0)
                try:
                    probe.execute("SELECT count(*) FROM sqlite_master").fetchone()
                    probe.execute("PRAGMA quick_check(1)").fetchone()
                    return  # set aside and begun anew by another process meanwhile
                finally:
                    probe.close()
            except sqlite3.DatabaseError as e:
                if not _damaged(e):
                    return
            aside = os.path.join(folder, "damaged")
            os.makedirs(aside, exist_ok=True)
            stamp = time.strftime("%Y%m%dT%H%M%S")
            target = os.path.join(aside, f"{stamp}-{os.getpid()}-{INDEX}.damaged")
            for suffix in ("-wal", "-shm"):
                try:
                    os.replace(self.path + suffix, target + suffix)
                except FileNotFoundError:
                    pass
            os.replace(self.path, target)
        finally:
            os.close(fd)
        _log.warning("velqor.Cache: the index of %s cannot be read (%s): it is set aside as %s "
                     "and a new one begun; the files it held are removed, and their days are "
                     "fetched again", self.root, why, target)

    def run(self, fn: Callable[[sqlite3.Connection], Any], write: bool, create: bool = True,
            empty: Any = None, wait: _Wait | None = None, once: bool = False) -> Any:
        """fn(connection) in one transaction (a write one where `write`), waited for in short
        steps while another process's write holds the index: for at most _LOCK_WAIT, or what is
        left of `wait`, or not at all where `once` (then _Held at once); `empty` where there is no
        index and `create` is false. A damaged index met here is set aside, and fn run on the new
        one."""
        budget = 0.0 if once else _LOCK_WAIT if wait is None else wait.left
        start = time.monotonic()
        anew = False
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
                except sqlite3.DatabaseError as e:
                    if _damaged(e) and not anew:
                        anew = True
                        self.close()
                        self._begin_anew(str(e))
                        continue
                    if not _busy(e):
                        raise
                    spent = time.monotonic() - start
                    if spent >= budget:
                        if wait is not None:
                            wait.left = 0.0
                        raise _Held(f"another process held the index for {spent:.3g} s") \
                            from None
                    if wait is not None and not wait.told and spent >= _TOLD_AFTER:
                        wait.told = True
                        _log.warning("velqor.Cache: another process holds the index of %s (a "
                                     "transaction left open, a process stopped): this pull waits "
                                     "for it at most %.3g s more to keep its days", self.root,
                                     budget - spent)
            time.sleep(0.005)
            if wait is not None:
                wait.left = max(0.0, budget - (time.monotonic() - start))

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
                "SELECT r.first_day, r.first_row, r.rows, f.id, f.name, f.format, f.rows, "
                "f.bytes, f.crc32, f.banded, f.by_day FROM runs r JOIN files f ON "
                "f.id = r.file_id WHERE r.key_id = ? AND r.first_day <= ? AND r.last_day >= ? "
                "ORDER BY r.first_day", (row[0], last, first)).fetchall()
            return row[0], row[1], got

        key_id, order, rows = self.run(q, write=False, create=False, empty=(None, None, []))
        files: dict[int, _HeldFile] = {}
        out = []
        for first_day, first_row, blob, fid, name, fmt, f_rows, f_bytes, crc, banded, \
                by_day in rows:
            f = files.get(fid)
            if f is None:
                f = files[fid] = _HeldFile(fid, name, fmt, f_rows, f_bytes, crc, bool(banded),
                                           bool(by_day))
            for day, at, n in _run_days(first_day, first_row, blob, first, last):
                out.append(_HeldDay(_day(day), f, at, n))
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
            return names, {d for first_day, blob in conn.execute(
                "SELECT first_day, rows FROM runs WHERE key_id = ? AND first_day <= ? AND "
                "last_day >= ?", (row[0], last, first))
                for d, _, _ in _run_days(first_day, None, blob, first, last)}

        return self.run(q, write=False)

    def set_order(self, key_id: int, order: str, wait: _Wait | None = None) -> None:
        self.run(lambda conn: conn.execute("UPDATE keys SET service_order = ? WHERE id = ?",
                                           (order, key_id)), write=True, wait=wait)

    # --- a file's life ---

    def hold_file(self, key: _Key, name: str | None, fmt: str, size: int, crc: int, rows: int,
                  banded: bool, by_day: bool, days: list[tuple[int, int | None, int]],
                  now: float, order: str | None, wait: _Wait | None = None) -> tuple[int, int]:
        """The file's days held (and its key made, where it has none; its service's `order`
        kept, where told): the one commit that makes them so. The key's id and the file's."""
        def q(conn: sqlite3.Connection) -> tuple[int, int]:
            row = conn.execute("SELECT id FROM keys WHERE endpoint = ? AND symbol = ? AND "
                               "args = ?", (key.endpoint, key.symbol, key.args)).fetchone()
            key_id = row[0] if row is not None else conn.execute(
                "INSERT INTO keys (endpoint, args, symbol, folder) VALUES (?, ?, ?, ?)",
                (key.endpoint, key.args, key.symbol, key.folder)).lastrowid
            file_id = conn.execute(
                "INSERT INTO files (key_id, name, format, rows, bytes, crc32, banded, by_day, "
                "last_read) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (key_id, name, fmt, rows, size, crc, int(banded), int(by_day), now)).lastrowid
            conn.executemany("INSERT INTO runs (key_id, first_day, last_day, days, file_id, "
                             "first_row, rows) VALUES (?, ?, ?, ?, ?, ?, ?)",
                             [(key_id, lo, hi, n, file_id, first, blob)
                              for lo, hi, n, first, blob in _runs(days)])
            _count_in(conn, key_id, len(days), size)
            if order is not None:
                conn.execute("UPDATE keys SET service_order = ? WHERE id = ?", (order, key_id))
            return key_id, file_id

        return self.run(q, write=True, wait=wait)

    def forget(self, file_ids: list[int], wait: _Wait | None = None) -> int:
        """The files' rows and days gone, once their data files are (a file already forgotten is
        passed over): how many days."""
        return self.run(lambda conn: _forget_in(conn, file_ids), write=True, wait=wait)

    def names(self, file_ids: list[int]) -> list[tuple[int, str | None]]:
        """The files' names (None for days without rows), of those the index holds."""
        def q(conn: sqlite3.Connection) -> list[tuple[int, str | None]]:
            out = []
            for fid in file_ids:
                row = conn.execute("SELECT name FROM files WHERE id = ?", (fid,)).fetchone()
                if row is not None:
                    out.append((fid, row[0]))
            return out

        return self.run(q, write=False, create=False, empty=[])

    def holds(self, file_id: int) -> bool:
        return self.run(lambda conn: conn.execute("SELECT 1 FROM files WHERE id = ?",
                                                  (file_id,)).fetchone(),
                        write=False) is not None

    def mark_read(self, file_ids: list[int], now: float) -> None:
        """The files' last read: for the order of eviction alone, so one try, skipped where
        another process holds the index (_Held), and committed without waiting for the disk (a
        power loss may forget a mark, never hold a day)."""
        def q(conn: sqlite3.Connection) -> None:
            conn.executemany("UPDATE files SET last_read = ? WHERE id = ?",
                             [(now, f) for f in file_ids])

        with self.lock:
            conn = self._open(True)
            if conn is not None:
                conn.execute("PRAGMA synchronous=NORMAL")
        try:
            self.run(q, write=True, once=True)
        finally:
            with self.lock:
                if self.conn is not None:
                    self.conn.execute("PRAGMA synchronous=FULL")

    def least_read(self, limit: int, spare: set[int]) -> list[tuple[int, int]]:
        """Held files with data, the least recently read first (written counts as read): their
        ids and bytes, those in `spare` left out."""
        rows = self.run(lambda conn: conn.execute(
            "SELECT id, bytes FROM files WHERE bytes > 0 ORDER BY last_read "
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

    def held_runs(self) -> list[tuple[str, str, int, int]]:
        """Each run of days held (first and last day, YYYYMMDD) by endpoint and symbol, in
        order; those of a symbol's pulls of other arguments among them (`velqor cache info`)."""
        return self.run(lambda conn: conn.execute(
            "SELECT k.endpoint, k.symbol, r.first_day, r.last_day FROM runs r JOIN keys k ON "
            "k.id = r.key_id ORDER BY k.endpoint, k.symbol, r.first_day").fetchall(),
            write=False, create=False, empty=[])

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

    def files_of_keys(self, key_ids: list[int]) -> list[tuple[int, str | None]]:
        """The files of the keys (their ids and names)."""
        def q(conn: sqlite3.Connection) -> list[tuple[int, str | None]]:
            return [r for kid in key_ids for r in conn.execute(
                "SELECT id, name FROM files WHERE key_id = ?", (kid,)).fetchall()]

        return self.run(q, write=False, create=False, empty=[])

    def forget_keys(self, key_ids: list[int], file_ids: list[int]) -> int:
        """The files (of the keys, their data files removed) forgotten, and the keys left with no
        file gone with what was learned of them (the order their service gives): how many
        days."""
        def q(conn: sqlite3.Connection) -> int:
            gone = _forget_in(conn, file_ids)
            for kid in key_ids:
                if conn.execute("SELECT 1 FROM files WHERE key_id = ?", (kid,)).fetchone() is None:
                    conn.execute("DELETE FROM keys WHERE id = ?", (kid,))
            return gone

        return self.run(q, write=True)


# The name of a data file the cache writes: its first and last day, and a random token.
_DATA_FILE = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9a-f]{12}"
                        r"\.parquet")


def _remove_data_files(root: str) -> None:
    """The cache's data files in the endpoints' trees (files of its own names in folders of its
    own layout, `<endpoint>/args=.../symbol=.../`), removed, with the folders they leave empty;
    nothing else of the folder is touched."""
    for endpoint in _cached_endpoints():
        tree = os.path.join(root, endpoint)
        for args in _listed(tree):
            if not args.startswith("args="):
                continue
            for symbol in _listed(os.path.join(tree, args)):
                folder = os.path.join(tree, args, symbol)
                if not symbol.startswith("symbol="):
                    continue
                for name in _listed(folder):
                    if _DATA_FILE.fullmatch(name):
                        try:
                            os.unlink(os.path.join(folder, name))
                        except OSError:
                            pass
                for gone in (folder, os.path.join(tree, args)):
                    try:
                        os.rmdir(gone)
                    except OSError:
                        break
        try:
            os.rmdir(tree)
        except OSError:
            pass


def _listed(folder: str) -> list[str]:
    try:
        return os.listdir(folder)
    except OSError:
        return []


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



def _warn_unusable(cache: Cache) -> None:
    _warn_unusable_path(cache.path, _index_of(cache._counts_key()).previous,
                        cache._counts_key())


def _warn_unusable_path(path: str, previous: bool, key: str | None = None) -> None:
    """Says once that the folder `path` is of another release's layout, and what to do."""
    key = os.path.realpath(path) if key is None else key
    if key in _old_layouts_warned:
        return
    _old_layouts_warned.add(key)
    if previous:
        _log.warning("velqor.Cache: %s was kept by the previous release, and this process cannot "
                     "write it to move it to this release's layout: its pulls go to the "
                     "service. Open it once from a process that can write the folder, which "
                     "moves it", path)
        return
    _log.warning("velqor.Cache: the index of %s is of another release's layout, which this "
                 "release neither reads nor writes: its pulls go to the service. Use the release "
                 "that made it, or start the folder anew for this one with "
                 "velqor.Cache(path).clear() (the command `velqor cache clear DIR`), which "
                 "removes the days it holds", path)


def _set_aside_foreign(root: str) -> int:
    """An index of another release's layout set aside (into the bookkeeping's damaged files, for
    a look), under the folder's lock, so that the next use of the folder begins a new index,
    which removes the data files of the trees first: the days that index held (where its
    `totals` tell them; else 0)."""
    from .files import _lock

    folder = os.path.join(root, BOOK)
    path = os.path.join(folder, INDEX)
    days = 0
    try:
        probe = sqlite3.connect("file:" + quote(path) + "?mode=ro", uri=True, timeout=0)
        try:
            days = int(probe.execute("SELECT days FROM totals").fetchone()[0])
        finally:
            probe.close()
    except (sqlite3.Error, TypeError, ValueError, IndexError):
        pass
    fd = os.open(os.path.join(folder, "index.lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC,
                 0o666)
    try:
        if not _lock(fd, _LOCK_WAIT):
            raise _Held(f"another process held {folder}/index.lock for {_LOCK_WAIT:g} s")
        aside = os.path.join(folder, "damaged")
        os.makedirs(aside, exist_ok=True)
        target = os.path.join(aside, f"{time.strftime('%Y%m%dT%H%M%S')}-{os.getpid()}-"
                                     f"another-release-{INDEX}.damaged")
        for suffix in ("-wal", "-shm"):
            try:
                os.replace(path + suffix, target + suffix)
            except FileNotFoundError:
                pass
        try:
            os.replace(path, target)
        except FileNotFoundError:
            return 0
    finally:
        os.close(fd)
    with _indexes_lock:
        index = _indexes.pop(root, None)
    if index is not None:
        index.close()
    _old_layouts_warned.discard(root)
    # The new index, made at once: it removes the data files the one set aside held.
    _index_of(root).ready()
    return days


