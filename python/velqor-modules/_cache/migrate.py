"""A folder kept by the previous release, moved to this release's layout: its index read, each file
it held checked against its size and given its place under this release's rule of places, then the
index made anew around them, in one transaction of the index (DESIGN.md, "A cache of pulls")."""

from __future__ import annotations

import fcntl
import os
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import unquote

from .files import BOOK, _hook, _listed, _remove_empty_folders, _written_now
from .keys import _Key, _quoted
from .records import LAYOUT, _create_tables, _forget_in, _runs

# The layout fingerprint of the previous release's index: its files' rows had a state (held, or
# leaving), its days a row each, its keys' arguments and places each value percent-encoded whole.
PREVIOUS = "749f96f99a21a8cb"
_HELD = 0  # the previous release's state of a held file
# The layout of an index whose tables are this layout's and whose places were cut at 200 bytes of
# their escaped name (so a value whose escaped place took 201 to 248 bytes, such as 23 to 27
# Japanese characters, read back cut): moved by renaming the files of the keys whose place is now
# whole, nothing else changed.
CUT_PLACES = "1e01dda732944fdb"

# The previous release's names of data files, as this one's (`files._DATA_FILE`).
_SUFFIX = ".parquet"


def _previous_args(text: str) -> str:
    """A key's other arguments as the previous release wrote them (each name and value
    percent-encoded whole, joined by "=" and "&"), as this release writes them."""
    if text == "none":
        return text
    pairs = []
    for pair in text.split("&"):
        name, _, value = pair.partition("=")
        pairs.append(f"{unquote(name)}={_quoted(unquote(value), '&=')}")
    return "&".join(pairs)


@dataclass
class _Moved:
    """What a move of the previous release's folder did."""

    files: int = 0  # held files now in their places
    days: int = 0  # the days they hold
    dropped: list[str] = field(default_factory=list)  # held files missing or of another size
    names: set[str] = field(default_factory=set)  # the names of the files held now
    old_folders: set[str] = field(default_factory=set)  # the previous release's key folders


def _size(path: str) -> int | None:
    try:
        return os.stat(path).st_size
    except OSError:
        return None


def _sync_folder(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _move_previous(root: str, conn: Any) -> _Moved:
    """Within a write transaction of an index of the previous layout: each file it holds renamed
    from its place to this release's (one already there, from a move a stop cut short, is taken as
    it is; one missing, or not of the size the index says, is not held any more, and its days are
    fetched again), every folder it went to synced, then the tables made anew with the same keys,
    files and days. Every read checks a file against its CRC-32, as always. A stop before the
    commit leaves the previous index, whose files are each in one of their two places: the next
    move finds them. No file is ever copied, so a reader of the trees sees each row once."""

    moved = _Moved()
    keys = {}
    for kid, endpoint, args, symbol, folder, order in conn.execute(
            "SELECT id, endpoint, args, symbol, folder, service_order FROM keys"):
        keys[kid] = (_Key(endpoint, _previous_args(args), symbol), order)
        moved.old_folders.add(folder)
    days: dict[int, list[tuple[int, int | None, int]]] = {}
    for file_id, day, first_row, rows in conn.execute(
            "SELECT file_id, day, first_row, rows FROM days ORDER BY file_id, day"):
        days.setdefault(file_id, []).append((day, first_row, rows))
    files = []
    synced: set[str] = set()
    for fid, kid, name, state, fmt, rows, size, crc, banded, by_day, last_read in conn.execute(
            "SELECT id, key_id, name, state, format, rows, bytes, crc32, banded, by_day, "
            "last_read FROM files ORDER BY id").fetchall():
        if state != _HELD or kid not in keys or not days.get(fid):
            continue
        key = keys[kid][0]
        new = None
        if name is not None:
            new = f"{key.folder}/{os.path.basename(name)}"
            old_path, new_path = os.path.join(root, name), os.path.join(root, new)
            if old_path != new_path and _size(old_path) == size:
                os.makedirs(os.path.dirname(new_path), exist_ok=True)
                os.replace(old_path, new_path)
                synced.add(os.path.dirname(new_path))
                _hook("moved")
            if _size(new_path) != size:
                moved.dropped.append(name)
                continue
            moved.names.add(new)
        files.append((fid, kid, new, fmt, rows, size, crc, banded, by_day, last_read))
    for folder in sorted(synced):
        _sync_folder(folder)
    for table in ("keys", "files", "days", "totals", "layout"):
        conn.execute(f"DROP TABLE IF EXISTS {table}")
    _create_tables(conn)
    counts: dict[int, list[int]] = {}
    for fid, kid, new, fmt, rows, size, crc, banded, by_day, last_read in files:
        conn.execute("INSERT INTO files (id, key_id, name, format, rows, bytes, crc32, banded, "
                     "by_day, last_read) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     (fid, kid, new, fmt, rows, size, crc, banded, by_day, last_read))
        conn.executemany("INSERT INTO runs (key_id, first_day, last_day, days, file_id, "
                         "first_row, rows) VALUES (?, ?, ?, ?, ?, ?, ?)",
                         [(kid, lo, hi, n, fid, first, blob)
                          for lo, hi, n, first, blob in _runs(days[fid])])
        c = counts.setdefault(kid, [0, 0])
        c[0] += len(days[fid])
        c[1] += size
        moved.files += 1 if new is not None else 0
        moved.days += len(days[fid])
    for kid, (key, order) in keys.items():
        if kid in counts:
            conn.execute("INSERT INTO keys (id, endpoint, args, symbol, folder, service_order, "
                         "days, bytes) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                         (kid, key.endpoint, key.args, key.symbol, key.folder, order,
                          *counts[kid]))
    conn.execute("UPDATE totals SET days = ?, bytes = ?",
                 (sum(c[0] for c in counts.values()), sum(c[1] for c in counts.values())))
    return moved


def _move_places(root: str, conn: Any) -> _Moved:
    """Within a write transaction of an index of this layout's tables and the places cut at 200
    bytes (CUT_PLACES): each key whose place this release's rule gives otherwise has its files
    renamed there (one already there, from a move a stop cut short, taken as it is; one missing
    or of another size let go, its days fetched again), every folder a file went to synced, then
    the key's and its files' rows given the new place and the layout this one's. The other keys,
    most of them (their places the same under both rules), are not touched."""

    moved = _Moved()
    synced: set[str] = set()
    for kid, endpoint, args, symbol, folder in conn.execute(
            "SELECT id, endpoint, args, symbol, folder FROM keys").fetchall():
        place = _Key(endpoint, args, symbol).folder
        if place == folder:
            continue
        moved.old_folders.add(folder)
        gone = []
        for fid, name, size in conn.execute(
                "SELECT id, name, bytes FROM files WHERE key_id = ? AND name IS NOT NULL",
                (kid,)).fetchall():
            new = f"{place}/{os.path.basename(name)}"
            old_path, new_path = os.path.join(root, name), os.path.join(root, new)
            if _size(old_path) == size:
                os.makedirs(os.path.dirname(new_path), exist_ok=True)
                os.replace(old_path, new_path)
                synced.add(os.path.dirname(new_path))
                _hook("moved")
            if _size(new_path) != size:
                moved.dropped.append(name)
                gone.append(fid)
                continue
            conn.execute("UPDATE files SET name = ? WHERE id = ?", (new, fid))
            moved.names.add(new)
        _forget_in(conn, gone)
        conn.execute("UPDATE keys SET folder = ? WHERE id = ?", (place, kid))
    for folder in sorted(synced):
        _sync_folder(folder)
    conn.execute("UPDATE layout SET fingerprint = ?", (LAYOUT,))
    moved.files = conn.execute("SELECT COUNT(*) FROM files WHERE name IS NOT NULL").fetchone()[0]
    moved.days = conn.execute("SELECT days FROM totals").fetchone()[0]
    return moved


def _after_move(root: str, moved: _Moved) -> None:
    """Once the new index is committed: what the previous release's key folders still hold of the
    cache's own files (files no row held, a stopped writer's hidden temporaries, the files
    dropped) removed, and the folders left empty with them. Files this index holds stay, where a
    key's place is the same under both rules."""

    for folder in moved.old_folders:
        path = os.path.join(root, folder)
        try:
            names = os.listdir(path)
        except OSError:
            continue
        for name in names:
            hidden = name.startswith(".") and name.endswith(".tmp")
            if hidden and _written_now(os.path.join(path, name)):
                continue
            if hidden or (name.endswith(_SUFFIX) and f"{folder}/{name}" not in moved.names):
                try:
                    os.unlink(os.path.join(path, name))
                except OSError:
                    pass
        _remove_empty_folders(root, folder)
    # The previous release's keys' lock files: each removed by whoever takes it (no process holds
    # it), as clear() removes a key's.
    locks = os.path.join(root, BOOK, "locks")
    for name in _listed(locks):
        path = os.path.join(locks, name)
        try:
            fd = os.open(path, os.O_RDWR | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            os.unlink(path)
        except OSError:
            pass
        finally:
            os.close(fd)
