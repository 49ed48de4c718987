"""The folder's index (the record of truth for what is held, where, its size, its last read and
its stored format): its one connection a process, and the one rule for each of its failures
(told apart in failures.py)."""

from __future__ import annotations

import fcntl
import logging
import os
import threading
import time
from typing import Any, Callable
from typing import TYPE_CHECKING
from urllib.parse import quote

from .days import _day
from .failures import (_busy, _damaged, _failure_of, _full_at, _full_text, _Held, _holder_of,
                       _IndexFull, _IndexReadOnly, _Previous, _tell_wait, _Unusable, sqlite3)
from .files import BOOK, INDEX, _lock, _remove_data_files
from .keys import _Key
from .limits import _LOCK_WAIT, _LOG_BYTES, _LOG_PAGES, _ROOM_AT_OPEN, _TOLD_AFTER
from .migrate import CUT_PLACES, PREVIOUS, _after_move, _move_places, _move_previous
from .records import (LAYOUT, _count_in, _create_tables, _forget_in, _HeldDay, _HeldFile,
                      _run_days, _runs)

if TYPE_CHECKING:
    from . import Cache

_log = logging.getLogger("velqor.cache")

_old_layouts_warned: set[str] = set()


class _Wait:
    """What is left of the time a pull's changes of the index may wait, in all, for another
    process's transaction: a pull with many stretches waits this once, not once a stretch; and
    whether the pull has said that it waits."""

    def __init__(self, seconds: float):
        self.left = seconds
        self.told = False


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
        # The new index to be begun was told already (a damaged one set aside, a clear() of
        # another release's): its removal of the trees' data files is not told again.
        self.anew_told = False
        # Read as it is for a full disk (no room for its log, none made): opened again for
        # writing by each use until there is room; said once.
        self.full_read = False
        self.full_told = False

    def _open(self, create: bool) -> sqlite3.Connection | None:
        if self.unusable:
            raise _Unusable()
        if self.conn is not None:
            try:
                if os.stat(self.path).st_ino == self.inode and not self.full_read:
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
            try:
                self._open(True)
            except sqlite3.Error as e:
                raise _failure_of(e, self.path) from e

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
            # is tried again by the next use, not read as a folder that takes no writes; one
            # another process holds (in exclusive locking mode, or a transaction it never ends)
            # is held, not a copy to read as it is.
            if _damaged(e):
                raise
            if _full_at(e, self.path):
                conn = self._opened_full()
                if conn is not None:
                    return conn
                raise _IndexFull(_full_text(self.path, e)) from e
            if _busy(e):
                raise _Held(f"{_holder_of(self.path)} held the index {self.path} for "
                            f"{_LOCK_WAIT:g} s") from None
        conn = self._read_only()
        self.writable = False
        return conn

    def _opened_full(self) -> sqlite3.Connection | None:
        """An index a full disk keeps from being opened for writing (SQLite cannot make its log or
        the log's shared memory), which can be read as its last checkpoint left it (no log beside
        it: its last process ended cleanly): the files it names as read least recently are
        evicted (their data files first, as every eviction goes) until its log has room
        (limits._ROOM_AT_OPEN), and it is opened again for writing; where that makes no room, it
        is read as it is, nothing kept, and opened again by each later use. None where it cannot
        be read so."""
        try:
            if os.path.getsize(self.path + "-wal") > 0:
                return None  # its last commits are in the log, which only a writer reads
        except OSError:
            pass
        try:
            ro = sqlite3.connect("file:" + quote(self.path) + "?immutable=1", uri=True,
                                 timeout=0, isolation_level=None, check_same_thread=False)
        except sqlite3.Error:
            return None
        try:
            if not self._check_layout(ro):
                ro.close()
                return None
            files = ro.execute("SELECT id, name, bytes FROM files WHERE bytes > 0 "
                               "ORDER BY last_read").fetchall()
        except (sqlite3.Error, _Unusable):
            ro.close()
            return None
        freed, gone = 0, []
        for fid, name, size in files:
            if freed >= _ROOM_AT_OPEN:
                break
            try:
                os.unlink(os.path.join(self.root, name))
            except FileNotFoundError:
                pass
            except OSError:
                continue
            gone.append(fid)
            freed += size
        if gone:
            conn = None
            try:
                conn = sqlite3.connect(self.path, timeout=0, isolation_level=None,
                                       check_same_thread=False)
                self._settle(conn)
                conn.execute("BEGIN IMMEDIATE")
                _forget_in(conn, gone)
                conn.execute("COMMIT")
            except sqlite3.Error:
                if conn is not None:
                    conn.close()
            else:
                ro.close()
                self.writable, self.full_read = True, False
                _log.warning("velqor.Cache: the disk of %s is full: the %d files read least "
                             "recently (%d bytes) are evicted so that its index can be opened; "
                             "their days are fetched again", self.root, len(gone), freed)
                return conn
        self.writable, self.full_read = False, True
        if not self.full_told:
            self.full_told = True
            _log.warning("velqor.Cache: the disk of %s is full, and no held file could make room "
                         "for its index's log: what it holds is read as it is, and nothing is "
                         "kept until the disk has room", self.root)
        return ro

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
        start = time.monotonic()
        told = False
        while True:
            try:
                if conn.execute("PRAGMA journal_mode").fetchone()[0].lower() != "wal":
                    conn.execute("PRAGMA journal_mode=WAL")
                # Each commit reaches the disk before the call returns: a day held stays held.
                conn.execute("PRAGMA synchronous=FULL")
                # The log bounded (limits._LOG_PAGES, _LOG_BYTES): it never takes the room of a
                # small cache's files.
                conn.execute(f"PRAGMA wal_autocheckpoint={_LOG_PAGES}")
                conn.execute(f"PRAGMA journal_size_limit={_LOG_BYTES}")
                try:
                    laid_out = self._check_layout(conn)
                except _Previous:
                    self._move_previous(conn)
                    continue
                if not laid_out:
                    removed = 0
                    conn.execute("BEGIN IMMEDIATE")
                    try:
                        if not self._check_layout(conn):
                            # A new index holds nothing: a data file left in the trees (of an
                            # index removed by hand, or set aside) is no held day's, and goes
                            # before any process can hold one.
                            removed = _remove_data_files(self.root)
                            _create_tables(conn)
                        conn.execute("COMMIT")
                    except BaseException:
                        if conn.in_transaction:
                            conn.execute("ROLLBACK")
                        raise
                    if removed and not self.anew_told:
                        # An index emptied or removed (by hand, by a tool): its files leave the
                        # trees, which is told, as a damaged index's setting aside is.
                        _log.warning("velqor.Cache: the index of %s was emptied or removed, and "
                                     "a new one is begun: the %d data files of the trees it "
                                     "held are removed, and their days are fetched again",
                                     self.root, removed)
                    self.anew_told = False
                return
            except sqlite3.OperationalError as e:
                spent = time.monotonic() - start
                if not _busy(e) or spent >= _LOCK_WAIT:
                    raise
                if not told and spent >= _TOLD_AFTER:
                    told = True
                    _tell_wait(self.path, _LOCK_WAIT - spent)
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
        if row is not None and row[0] in (PREVIOUS, CUT_PLACES):
            raise _Previous()
        if row is None or row[0] != LAYOUT:
            self.unusable = True
            raise _Unusable()
        return True

    def _move_previous(self, conn: sqlite3.Connection) -> None:
        """An index of the previous release's layout: the folder moved to this one's
        (migrate._move_previous) under the folder's lock, where no other process did so
        meanwhile; said once, in one message."""
        folder = os.path.dirname(self.path)
        fd = os.open(os.path.join(folder, "index.lock"), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC,
                     0o666)
        try:
            if not _lock(fd, _LOCK_WAIT):
                raise _Held(f"another process held {folder}/index.lock for {_LOCK_WAIT:g} s")
            conn.execute("BEGIN IMMEDIATE")
            try:
                row = conn.execute("SELECT fingerprint FROM layout").fetchone()
                moved = (_move_previous(self.root, conn) if row and row[0] == PREVIOUS
                         else _move_places(self.root, conn) if row and row[0] == CUT_PLACES
                         else None)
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
                    # A damaged page is a row of the check, not an error of it.
                    if probe.execute("PRAGMA quick_check(1)").fetchone()[0] == "ok":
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
        self.anew_told = True
        _log.warning("velqor.Cache: the index of %s cannot be read (%s): it is set aside as %s "
                     "and a new one begun; the files it held are removed, and their days are "
                     "fetched again", self.root, why, target)

    def run(self, fn: Callable[[sqlite3.Connection], Any], write: bool, create: bool = True,
            empty: Any = None, wait: _Wait | None = None, once: bool = False) -> Any:
        """_run, where a sqlite3 error no rule mends is the cache's own failure (_IndexFailure,
        saying what to do): no sqlite3 error leaves the index."""
        try:
            return self._run(fn, write, create, empty, wait, once)
        except sqlite3.Error as e:
            raise _failure_of(e, self.path) from e

    def _run(self, fn: Callable[[sqlite3.Connection], Any], write: bool, create: bool = True,
             empty: Any = None, wait: _Wait | None = None, once: bool = False) -> Any:
        """fn(connection) in one transaction (a write one where `write`), waited for in short
        steps while another process's write holds the index: for at most _LOCK_WAIT, or what is
        left of `wait`, or not at all where `once` (then _Held at once); `empty` where there is no
        index and `create` is false. A damaged index met here is set aside, and fn run on the new
        one."""
        budget = 0.0 if once else _LOCK_WAIT if wait is None else wait.left
        if wait is None:
            wait = _Wait(budget)  # a call's own, told as a pull's is
        start = time.monotonic()
        anew = False
        while True:
            with self.lock:
                conn = self._open(create or write)
                if conn is None:
                    return empty
                if write and not self.writable:
                    raise _IndexReadOnly(f"{self.path} cannot be written: the folder takes no "
                                         "writes (a copy shared read-only)")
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
                        wait.left = 0.0
                        raise _Held(f"{_holder_of(self.path)} held the index {self.path} "
                                    f"for {spent:.3g} s") from None
                    if not wait.told and spent >= _TOLD_AFTER:
                        wait.told = True
                        _tell_wait(self.path, budget - spent)
            time.sleep(0.005)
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

    def keys_of(self, file_ids: list[int]) -> list[tuple[_Key, list[tuple[int, str | None]]]]:
        """The files the index holds of `file_ids` (ids and names), by their key."""
        def q(conn: sqlite3.Connection) -> list[tuple[_Key, list[tuple[int, str | None]]]]:
            out: dict[_Key, list[tuple[int, str | None]]] = {}
            for fid in file_ids:
                row = conn.execute("SELECT k.endpoint, k.args, k.symbol, f.name FROM files f "
                                   "JOIN keys k ON k.id = f.key_id WHERE f.id = ?",
                                   (fid,)).fetchone()
                if row is not None:
                    out.setdefault(_Key(*row[:3]), []).append((fid, row[3]))
            return list(out.items())

        return self.run(q, write=False, create=False, empty=[])

    def holds(self, file_id: int, name: str | None) -> bool:
        """Whether the index holds the file: its row, under its name (a row's number is taken
        again once the last row is removed, by the next file a process keeps)."""
        return self.run(lambda conn: conn.execute("SELECT 1 FROM files WHERE id = ? AND "
                                                  "name IS ?", (file_id, name)).fetchone(),
                        write=False) is not None

    def mark_read(self, file_ids: list[int], now: float) -> None:
        """The files' last read: for the order of eviction alone, so one try, skipped where
        another process holds the index (_Held), and committed without waiting for the disk (a
        power loss may forget a mark, never hold a day)."""
        def q(conn: sqlite3.Connection) -> None:
            conn.executemany("UPDATE files SET last_read = ? WHERE id = ?",
                             [(now, f) for f in file_ids])

        with self.lock:
            try:
                conn = self._open(True)
                if conn is not None:
                    conn.execute("PRAGMA synchronous=NORMAL")
            except sqlite3.Error as e:
                raise _failure_of(e, self.path) from e
        try:
            self.run(q, write=True, once=True)
        finally:
            with self.lock:
                if self.conn is not None:
                    try:
                        self.conn.execute("PRAGMA synchronous=FULL")
                    except sqlite3.Error:
                        self.close()  # opened again, as every connection is set, by the next use

    def least_read(self, limit: int, spare: set[int]) -> list[tuple[int, int]]:
        """Held files with data, the least recently read first (written counts as read): their
        ids and bytes, those in `spare` left out."""
        rows = self.run(lambda conn: conn.execute(
            "SELECT id, bytes FROM files WHERE bytes > 0 ORDER BY last_read "
            "LIMIT ?", (limit + len(spare),)).fetchall(), write=False, create=False, empty=[])
        return [r for r in rows if r[0] not in spare][:limit]

    def own_bytes(self) -> int:
        """The bytes the index's log takes on the disk, counted within max_bytes beside the data
        files (an eviction cuts it to nothing first, where no reader holds it): what grows with
        each commit, where the database's own pages grow only with the files it holds."""
        try:
            return os.stat(self.path + "-wal").st_size
        except OSError:
            return 0

    def shrink_log(self) -> None:
        """The log checkpointed and cut to nothing where no reader needs it (one try: a busy
        index keeps its log until the next), so that the room it took is the data files'."""
        with self.lock:
            if self.conn is None or not self.writable:
                return
            try:
                self.conn.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
            except sqlite3.Error:
                pass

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

    def ids_of(self, keys: list[_Key]) -> list[int]:
        """The rows' numbers of those of the keys the index holds now (a key's number, once its
        row is removed, may be another's: the next key made takes the last row's number again)."""
        def q(conn: sqlite3.Connection) -> list[int]:
            out = []
            for key in keys:
                row = conn.execute("SELECT id FROM keys WHERE endpoint = ? AND args = ? AND "
                                   "symbol = ?", (key.endpoint, key.args, key.symbol)).fetchone()
                if row is not None:
                    out.append(row[0])
            return out

        return self.run(q, write=False, create=False, empty=[])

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
    global _indexes_lock
    _indexes.clear()
    _indexes_lock = threading.Lock()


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
    # The new index, made at once: it removes the data files the one set aside held (what the
    # clear() asked for, so untold).
    anew = _index_of(root)
    anew.anew_told = True
    anew.ready()
    return days


