"""Keeping what a request brought: each file written without its name, held by the index's one
commit and only then named in the tree; the folder kept within max_bytes (the least recently
read files evicted, their data files first, then their rows); and on a full disk, the room the
file needs made from those files, or the keeping given up (a pull's own kept files let go where
its output needs their room). A failure here loses only the keeping, never the pull."""

from __future__ import annotations

import errno
import logging
import os
import secrets
import time
from typing import TYPE_CHECKING, Any, Callable, Iterator

import velqor

from .days import _day
from .endpoints import _quorvin_error
from .failures import _IndexFailure, _no_room
from .files import (_FOLDER_TRIES, _WRITER_OPTIONS, _hook, _KeyLock, _make_folder, _remove,
                    _remove_unnamed, _size_and_crc, _Staged)
from .index import _Wait, _index_of
from .tables import _DayCount, _of_days, _Piece, _pieces

if TYPE_CHECKING:
    from . import Cache
    from .pull import _Pull

_log = logging.getLogger("velqor.cache")


class _Keeping:
    """The files that keep some days of one answer, written from its rows as they are read: fed
    the answer's batches in order (the same batches a stream or a Parquet file through the cache
    hands on), each file written a batch at a time, without its name, and held once it is whole
    (_Pull.write). A file that must be written again (to make room on a full disk, or without the
    days another process kept meanwhile) is written from `source()`, the answer's batches again
    from the start."""

    def __init__(self, pull: _Pull, wanted: list[int], count: _DayCount, banded: bool,
                 source: Callable[[], Iterator[Any]]):
        import pyarrow as pa

        self.pull, self.banded, self.by_day, self.source = pull, banded, count.by_day, source
        filtered, self.pieces = _pieces(wanted, count)
        self.only = pa.array(sorted(d for d in wanted if d in count.counts),
                             pa.int32()) if filtered else None
        self.at = 0  # the kept rows fed so far
        self.next = 0  # the piece they go to
        self.sink: Any = None
        self.names: dict[int, str] = {}  # a sink's name in the tree, by id
        self.row_bytes = 0.0  # the Arrow bytes of a row fed, about
        # A failed write of the piece being fed: what failed, and whether it was the disk's room.
        self.broken: tuple[str, bool] | None = None

    def take(self, batch: Any) -> None:
        """The answer's next rows (a pyarrow.RecordBatch)."""
        if self.only is not None:
            batch = _of_days(batch, self.only)
        if batch.num_rows and not self.row_bytes:
            self.row_bytes = batch.nbytes / batch.num_rows
        while batch.num_rows and self.next < len(self.pieces):
            piece = self.pieces[self.next]
            n = min(batch.num_rows, piece.start + piece.rows - self.at)
            self._feed(piece, batch.slice(0, n))
            self.at += n
            batch = batch.slice(n)
            if self.at >= piece.start + piece.rows:
                self._close()

    def finish(self) -> None:
        """The answer has ended: the files left are held (those of days without rows), and one
        short of the rows its answer counted is not."""
        while self.next < len(self.pieces):
            piece = self.pieces[self.next]
            if self.at < piece.start + piece.rows:
                self.abandon()
                self.broken = ("the answer ended before the rows it counted", False)
            self._close()

    def abandon(self) -> None:
        if self.sink is not None:
            self.sink.abandon()
            self.sink = None

    def _feed(self, piece: _Piece, batch: Any) -> None:
        if self.broken is not None:
            return
        try:
            if self.sink is None:
                self.sink = self._open(piece)
            self.sink.write(batch)
        except (OSError, _quorvin_error()) as e:
            self.broken = (str(e), _no_room(e))
            self.abandon()

    def _close(self) -> None:
        """The piece fed is whole: staged and held (or, where its write failed for room, written
        again once room is made, outside the failure's handling)."""
        piece = self.pieces[self.next]
        self.next += 1
        sink, self.sink = self.sink, None
        broken, self.broken = self.broken, None
        if broken is None and sink is not None:
            try:
                sink.stage()
            except (OSError, _quorvin_error()) as e:
                broken = (str(e), _no_room(e))
            if broken is not None:
                sink.abandon()
                sink = None
        self.write(piece, sink, broken)

    def _open(self, piece: _Piece) -> Any:
        key = self.pull.key
        name = (f"{key.folder}/{_day(piece.days[0]).isoformat()}_"
                f"{_day(piece.days[-1]).isoformat()}-{secrets.token_hex(6)}.parquet")
        path = os.path.join(self.pull.cache.path, name)
        for tries in range(_FOLDER_TRIES, 0, -1):
            _make_folder(os.path.dirname(path))
            try:
                sink = velqor._hooks.parquet_sink(path, _WRITER_OPTIONS)
                break
            except _quorvin_error():
                # Its folder removed again as the writer made it (_make_folder): made again.
                if tries == 1 or os.path.isdir(os.path.dirname(path)):
                    raise
        self.names[id(sink)] = name
        return sink

    def name_of(self, sink: Any) -> str:
        return self.names[id(sink)]

    def hold_whole(self, path: str) -> bool:
        """Where the answer is one file that keeps it whole (every day of its rows kept, no cut),
        the file at `path` (the answer as the client's writer wrote it, in the cache's own
        format, synced) held as it is, before any of it is fed: whether it was."""
        if self.only is not None or len(self.pieces) != 1 or self.next or not self.pieces[0].rows:
            return False
        piece = self.pieces[0]
        key = self.pull.key
        name = (f"{key.folder}/{_day(piece.days[0]).isoformat()}_"
                f"{_day(piece.days[-1]).isoformat()}-{secrets.token_hex(6)}.parquet")
        try:
            staged = _Staged(path, os.path.join(self.pull.cache.path, name))
        except OSError:
            return False
        self.names[id(staged)] = name
        self.next, self.at = 1, piece.rows
        self.write(piece, staged)
        return True

    def bytes_of(self, piece: _Piece) -> int:
        """About the room a piece's file takes: half its rows' Arrow bytes, as the files are
        compressed."""
        return int(piece.rows * self.row_bytes) // 2

    def write_again(self, piece: _Piece, without: set[int] | None = None) -> Any:
        """The piece's file written again from the answer, staged (None where it has no rows):
        its sink; without the rows of the days `without` where given, then the sink and those
        days' counts."""
        import pyarrow as pa

        keep = None if not without else pa.array(
            sorted(d for d in piece.counts if d not in without), pa.int32())
        sink = None
        at = 0
        try:
            for batch in self.source():
                if self.only is not None:
                    batch = _of_days(batch, self.only)
                begin, end = max(piece.start - at, 0), piece.start + piece.rows - at
                at += batch.num_rows
                if end <= 0:
                    break
                if begin >= batch.num_rows:
                    continue
                part = batch.slice(begin, end - begin)
                if keep is not None:
                    part = _of_days(part, keep)
                if not part.num_rows:
                    continue
                if sink is None:
                    sink = self._open(piece)
                sink.write(part)
            if sink is not None:
                sink.stage()
        except BaseException:
            if sink is not None:
                sink.abandon()
            raise
        if without is None:
            return sink
        counts, at = {}, 0
        for d in sorted(piece.counts):
            if d not in without:
                first, n = piece.counts[d]
                counts[d] = (at if first is not None else None, n)
                at += n
        return sink, counts

    def write(self, piece: _Piece, sink: Any,
              failed: tuple[str, bool] | None = None) -> None:
        """One file of days (`sink` its file, staged, or None for days without rows), made
        held; or `failed`, what failed as it was written (and whether for the disk's room). A
        failure loses only the self. Where the disk is full, the least recently read files
        make room first: once the failed write has let go of all it held (its file's
        descriptors, closed with it, and the failure's frames), outside the failure's handling,
        so that the room it took is free; then the file is written again from its answer."""
        pull = self.pull
        if failed is None:
            failed = self._try_write(piece, sink)
        if failed is not None and failed[1]:
            need = max(self.bytes_of(piece), 1)
            try:
                freed = _evict(pull.cache, room=need, spare=frozenset(pull.kept | pull.read),
                                          wait=pull.wait)
            except (OSError, _IndexFailure):
                freed = 0
            if freed:
                failed = self._try_write(piece, None, again=True)
        if failed is not None:
            pull.failed_writes.append(f"{_day(piece.days[0]).isoformat()} to "
                                      f"{_day(piece.days[-1]).isoformat()}: {failed[0]}")

    def _try_write(self, piece: _Piece, sink: Any,
                   again: bool = False) -> tuple[str, bool] | None:
        """_hold (the file written again from the answer first, where `again`), and None; or
        what failed, and whether it was the disk's room."""
        pull = self.pull
        try:
            if again:
                sink = self.write_again(piece)
            self._hold(piece, sink)
            return None
        except (OSError, _quorvin_error(), _IndexFailure) as e:
            if sink is not None:
                sink.abandon()
            return str(e), _no_room(e)

    def _hold(self, piece: _Piece, sink: Any) -> None:
        """A file written whole and synced without its name (`sink`, staged), held by the
        index's commit, and only then given its name in the tree: no reader of the tree sees a
        file the index does not hold, whatever stops the process. The key's lock is held from
        the check of what another process kept meanwhile to the name."""
        pull = self.pull
        index = pull.index
        root = pull.cache.path
        days = piece.days
        _hook("holding")
        with _KeyLock(root, pull.key):
            named, taken = index.of_key(pull.key, days[0], days[-1])
            # What a writer of this key stopped before its file took its name left (a hidden
            # temporary where the file system has no unnamed files), and a file no row names
            # (an earlier release's order of the steps), removed while no other writer of the
            # key commits.
            _remove_unnamed(root, pull.key.folder, named)
            taken &= set(days)
            counts = piece.counts
            if taken:
                # Kept meanwhile by another process: this file holds only the other days.
                days = [d for d in days if d not in taken]
                if not days:
                    if sink is not None:
                        sink.abandon()
                    return
                if sink is not None and any(d in counts for d in taken):
                    sink.abandon()
                    sink, counts = self.write_again(piece, set(taken))
                else:
                    counts = {d: c for d, c in counts.items() if d not in taken}
            rows = sum(n for _, n in counts.values())
            held_days = [(d, *counts.get(d, (None, 0))) for d in days]
            if not rows:
                if sink is not None:
                    sink.abandon()
                pull.key_id, file_id = index.hold_file(
                    pull.key, None, pull.facts.format, 0, 0, 0, self.banded,
                    self.by_day, held_days, time.time(), pull.order_told, wait=pull.wait)
                pull.order_told = None
                pull.kept.add(file_id)
                return
            if sink is None:
                raise OSError(errno.EIO, "the answer's rows were not there to keep")
            name = self.name_of(sink)
            try:
                _hook("data_written")
                # As it lies on the disk: what every later read checks it against.
                size, crc = _size_and_crc(sink.fileno())
                pull.key_id, file_id = index.hold_file(
                    pull.key, name, pull.facts.format, size, crc, rows, self.banded,
                    self.by_day, held_days, time.time(), pull.order_told, wait=pull.wait)
                pull.order_told = None
                _hook("committed")
                try:
                    # The key's folder made again where a clear() of its key removed it as empty
                    # (this file, written without a name, was none of its entries): under the
                    # key's lock, which clear() takes to remove it, it stays until the name.
                    _make_folder(os.path.join(root, pull.key.folder))
                    sink.publish()
                except BaseException:
                    # Held without its file: let go at once (a stop here leaves it to a read,
                    # which finds it missing).
                    try:
                        index.forget([file_id], wait=pull.wait)
                    except (OSError, _IndexFailure):
                        pass
                    raise
                _hook("published")
            except BaseException:
                sink.abandon()
                raise
            try:
                held = index.holds(file_id, name)
            except (OSError, _IndexFailure):
                held = True  # read as every held file is, and found missing if it went
            if not held:
                # Let go meanwhile by another process's clear() or eviction, which found no file
                # of that name to remove (the file took it only now): removed as they would have.
                _remove(os.path.join(root, name))
                return
            pull.kept.add(file_id)


def _give_up_kept(pull: Any, why: BaseException) -> None:
    """The files this pull kept, let go as an eviction lets them go (their data files out of
    the tree, then out of the index), where the pull's own output needs their room: the pull
    keeps nothing, and says so with the stretches it could not keep."""
    pull.failed_writes.append(f"{pull.days[0].isoformat()} to {pull.days[-1].isoformat()}: "
                              f"{why}")
    kept, pull.kept = sorted(pull.kept), set()
    if not kept:
        return
    try:
        _let_go(pull.cache, kept, pull.wait)
    except (OSError, _IndexFailure):
        pass  # held whole still: read, and evicted, as every held file


def _remove_files(cache: Cache, files: list[tuple[int, str | None]]) -> list[int]:
    """Files whose days are to go: each data file removed from its tree (before the index
    forgets it, so that a tree never shows a file no row holds). The ids of those removed."""
    out = []
    for fid, name in files:
        if name is not None:
            try:
                _remove(os.path.join(cache.path, name))
            except OSError as e:
                _log.warning("velqor.Cache could not remove %s (%s)", name, e)
                continue
        out.append(fid)
    return out


def _let_go(cache: Cache, file_ids: list[int], wait: _Wait | None = None) -> set[int]:
    """The files' data files out of their trees, then their rows out of the index, each key's
    under its lock where no one holds it: a reader that finds a file gone checks, under that
    lock, whether the index still holds it before it takes it for a lost one, and so never
    sees a file half let go (removed, not yet forgotten) as damage. A file whose key's lock
    another holds (its writer at work) is left held. The ids let go."""
    index = _index_of(cache._counts_key())
    gone: set[int] = set()
    for key, files in index.keys_of(file_ids):
        with _KeyLock(cache.path, key, wait=False) as lock:
            if lock is None:
                continue
            # Those the index holds still, read again under the lock: a file found before it
            # may have been let go meanwhile, and its number taken by another's new file.
            now = {f for k, fs in index.keys_of([fid for fid, _ in files]) if k == key
                   for f in fs}
            removed = _remove_files(cache, [f for f in files if f in now])
            index.forget(removed, wait=wait)
            gone.update(removed)
    return gone


def _evict(cache: Cache, room: int = 0, spare: frozenset[int] = frozenset(),
           wait: _Wait | None = None) -> int:
    """Makes the held data (and the index itself) fit within max_bytes, less `room` bytes: the
    least recently read files go first (those in `spare` left, and those whose key's writer is
    at work). Returns the bytes it freed."""
    index = _index_of(cache._counts_key())
    index.shrink_log()  # the log's room first: it holds nothing the data files need
    _, total = index.totals()
    total += index.own_bytes()
    bound = total - room if cache._max_bytes is None else min(cache._max_bytes, total) - room
    freed = 0
    passed = set(spare)
    while total > bound:
        victims = index.least_read(16, passed)
        if not victims:
            break
        for fid, size in victims:
            if total <= bound:
                break
            passed.add(fid)
            if fid in _let_go(cache, [fid], wait):
                total -= size
                freed += size
    if freed:
        index.shrink_log()  # what the eviction's own commits wrote there
    return freed
