"""Every failure of the folder's index, told apart in one place: what SQLite's error means
(damaged, full, busy, held, read-only), so that a failure met by any query is handled as the
index's one rule for it says (`index._Index.run`: a damaged index set aside and begun anew, a busy
one waited for, told once the wait begins, a full disk made room on, a read-only one read as it
is); and the import of sqlite3, made where an index is first opened, never by `import velqor`
(a Python built without SQLite's headers has no `_sqlite3`: the cache says so when it is used)."""

from __future__ import annotations

import errno
import os
import sys
from typing import Any


def _sqlite() -> Any:
    """The sqlite3 module, imported on first use; an ImportError that names what is missing and
    how to get it where this Python has none."""
    try:
        import sqlite3
    except ImportError as e:
        raise ImportError(
            "velqor.Cache needs Python's sqlite3 module, and this Python has none (its _sqlite3 "
            "extension is missing, as in a Python built without SQLite's headers): install a "
            "Python built with them (e.g. with libsqlite3-dev installed first) to use a cache "
            f"({e})") from e
    return sqlite3


class _LazySqlite:
    """sqlite3 as the cache's modules name it: imported at its first use (a connection made, an
    error told apart), not at the import of velqor."""

    def __getattr__(self, name: str) -> Any:
        return getattr(_sqlite(), name)


sqlite3: Any = _LazySqlite()


# SQLite's primary result codes (the low byte of an extended one).
_SQLITE_BUSY, _SQLITE_LOCKED, _SQLITE_READONLY, _SQLITE_CORRUPT = 5, 6, 8, 11
_SQLITE_FULL, _SQLITE_CANTOPEN, _SQLITE_NOTADB = 13, 14, 26
# The log's shared memory that could not be sized: SQLite words a full disk there as an I/O error.
_SQLITE_IOERR_SHMSIZE = 10 | (19 << 8)
# The first region of the log's shared memory, which SQLite sizes when it opens the log.
_SHM_REGION = 32768


def _code(e: BaseException) -> int | None:
    """SQLite's extended result code of a sqlite3 error (Python 3.11 on), else None."""
    code = getattr(e, "sqlite_errorcode", None)
    return code if isinstance(code, int) else None


def _is_sqlite(e: BaseException, kind: str = "Error") -> bool:
    """Whether `e` is a sqlite3 error of that class (none is where sqlite3 was never imported)."""
    module = sys.modules.get("sqlite3")
    return module is not None and isinstance(e, getattr(module, kind))


def _busy(e: BaseException) -> bool:
    """Another connection's transaction holds the index (a wait may end it)."""
    if not _is_sqlite(e, "OperationalError"):
        return False
    code = _code(e)
    if code is not None:
        return code & 0xFF in (_SQLITE_BUSY, _SQLITE_LOCKED)
    text = str(e).lower()  # Python 3.10: its message alone
    return "locked" in text or "busy" in text


def _damaged(e: BaseException) -> bool:
    """The index itself is damaged (not a database, or a page that does not read)."""
    if not _is_sqlite(e, "DatabaseError"):
        return False
    code = _code(e)
    if code is not None:
        return code & 0xFF in (_SQLITE_CORRUPT, _SQLITE_NOTADB)
    text = str(e).lower()
    return (not _is_sqlite(e, "OperationalError")
            and ("not a database" in text or "malformed" in text or "corrupt" in text))


def _full(e: BaseException) -> bool:
    """The index failed for the disk's lack of room: SQLite's full disk, or the log's shared
    memory file that could not be sized."""
    if isinstance(e, _IndexFull):
        return True
    code = _code(e) if _is_sqlite(e) else None
    if code is not None:
        return code & 0xFF == _SQLITE_FULL or code == _SQLITE_IOERR_SHMSIZE
    return _is_sqlite(e) and "disk is full" in str(e).lower()


def _full_at(e: BaseException, path: str) -> bool:
    """_full, for the index at `path`; where Python gives no result code (3.10), the log's shared
    memory that could not be sized is only a "disk I/O error", told apart from a failing disk by
    asking the disk whether it has room for that memory's first region."""
    if _full(e):
        return True
    if not _is_sqlite(e) or _code(e) is not None or "disk i/o error" not in str(e).lower():
        return False
    try:
        disk = os.statvfs(os.path.dirname(path) or ".")
    except OSError:
        return False
    return disk.f_bavail * disk.f_frsize < _SHM_REGION


def _read_only(e: BaseException) -> bool:
    """The index cannot be written (a holder in exclusive locking mode, a read-only copy)."""
    if isinstance(e, _IndexReadOnly):
        return True
    code = _code(e) if _is_sqlite(e) else None
    if code is not None:
        return code & 0xFF == _SQLITE_READONLY
    return _is_sqlite(e) and "readonly database" in str(e).lower()


def _no_room(e: BaseException) -> bool:
    """Whether a failure is a full disk (or quota): an OSError's errno, the index's full disk by
    SQLite's code, or a failure of the library's writer that tells the system's error."""
    if isinstance(e, OSError) and e.errno in (errno.ENOSPC, errno.EDQUOT):
        return True
    if _full(e):
        return True
    if isinstance(e, OSError) or _is_sqlite(e):
        return False
    text = str(e)  # the library's own writer's error, which carries the system's words
    return os.strerror(errno.ENOSPC) in text or os.strerror(errno.EDQUOT) in text


class _IndexFailure(Exception):
    """The index could not be used for what a call asked of it: the cache goes on without it
    (the pull to the service), and a call of the cache's own (clear()) raises the library's
    error for it (_library_error)."""


class _Held(_IndexFailure):
    """Another process held the index (or the folder's lock) past the wait this call had."""


class _IndexFull(_IndexFailure):
    """The disk has no room for the index's change (once room was made where it could be)."""


class _IndexReadOnly(_IndexFailure):
    """The index cannot be written: another process holds it in exclusive locking mode, or the
    folder (a copy) takes no writes."""


class _Unusable(_IndexFailure):
    """The index is another release's layout (or none can be read): the folder is left alone."""


class _Previous(_Unusable):
    """The index is the previous release's layout, which this release moves to its own where it
    can write the folder."""


def _full_text(path: str, e: BaseException) -> str:
    return f"the disk is full under {path} ({e}): free some room on it"


def _failure_of(e: BaseException, path: str) -> _IndexFailure:
    """A sqlite3 error of the index at `path` that no rule of the index's could mend, as the
    cache's own failure (saying what to do)."""
    if _full_at(e, path):
        return _IndexFull(_full_text(path, e))
    if _read_only(e):
        return _IndexReadOnly(f"{path} cannot be written ({e}): another process may hold it "
                              "in exclusive locking mode, or the folder takes no writes")
    return _IndexFailure(f"the index {path} failed: {e}")


def _library_error(e: BaseException, what: str) -> BaseException:
    """The library's exception for a failure of the cache's own call `what` (clear()), saying
    what to do."""
    import velqor

    if isinstance(e, _Held):
        return velqor.UnavailableError(f"{what}: {e}; try again once that process is done, or "
                                       "end it")
    if isinstance(e, _IndexReadOnly):
        return velqor.InvalidParameterError(f"{what}: {e}")
    if isinstance(e, _IndexFull) or _no_room(e):
        return velqor.NetworkError(f"{what}: {e}")
    if isinstance(e, OSError):
        return velqor.NetworkError(f"{what}: {e.strerror or e}"
                                   + (f": {e.filename}" if e.filename else ""))
    return velqor.QuorvinError(f"{what}: {e}")


def _holder_of(path: str) -> str:
    """Who holds the index at `path`: "process <pid> (<its command>)" where the system's table of
    locks names another process's lock of the database or of its log's shared memory, else
    "another process". (Read from /proc/locks, never by opening the files: closing a descriptor
    of them would let go of this process's own locks of them, SQLite's.)"""
    files = set()
    for name in (path, path + "-shm"):
        try:
            st = os.stat(name)
        except OSError:
            continue
        files.add((os.major(st.st_dev), os.minor(st.st_dev), st.st_ino))
    holders: list[tuple[bool, int]] = []
    try:
        with open("/proc/locks") as f:
            table = f.read().splitlines()
    except OSError:
        table = []
    for line in table:
        fields = line.split()
        if "->" in fields or len(fields) < 8:
            continue  # a waiter, not a holder
        try:
            pid = int(fields[4])
            major, minor, inode = fields[5].split(":")
            place = (int(major, 16), int(minor, 16), int(inode))
        except ValueError:
            continue
        if place in files and pid > 0 and pid != os.getpid():
            holders.append((fields[3] != "WRITE", pid))
    if not holders:
        return "another process"
    pid = min(holders)[1]
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            words = f.read().split(b"\0")
        command = " ".join(w.decode(errors="replace") for w in words if w)
        command = " ".join(command.split())  # one line
    except OSError:
        command = ""
    if len(command) > 80:
        command = command[:79] + "…"
    return f"process {pid}" + (f" ({command})" if command else "")


def _tell_wait(path: str, left: float) -> None:
    """Says, once a wait for the index's holder has begun, who holds it and for how long more
    the call waits."""
    import logging

    logging.getLogger("velqor.cache").warning(
        "velqor.Cache: %s holds the index %s (a transaction left open, a process stopped or a "
        "tool in exclusive locking mode): this call waits for it at most %.3g s more, then goes "
        "on without it; end that process, or its transaction, to go on at once",
        _holder_of(path), path, left)
