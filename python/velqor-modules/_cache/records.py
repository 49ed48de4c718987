"""The index's records: its tables and their layout, the runs of days a file holds, and the rows
of the held files and days as a pull reads them (no connection is made here)."""

from __future__ import annotations

import datetime
import hashlib
from dataclasses import dataclass
from typing import Any

from .days import _day, _number
from .keys import PLACES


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


def _create_tables(conn: Any) -> None:
    """The index's tables made, holding nothing, with their layout (in a write transaction)."""
    for statement in _TABLES:
        conn.execute(statement)
    conn.execute("INSERT INTO totals VALUES (0, 0, 0)")
    conn.execute("CREATE TABLE layout (fingerprint TEXT NOT NULL)")
    conn.execute("INSERT INTO layout VALUES (?)", (LAYOUT,))


def _count_in(conn: Any, key_id: int, days: int, size: int) -> None:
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


def _forget_in(conn: Any, file_ids: list[int]) -> int:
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
