"""The steps of a pull, one path for the blocking and the awaitable drivers: a generator that
yields each request of the client it needs (an _Ask) and returns the pull's result."""

from __future__ import annotations

import datetime
import errno
import logging
import os
import secrets
from typing import Any, Iterator

import velqor

from .days import _number
from .failures import _no_room
from .files import (_READ_BUFFER, _WRITER_OPTIONS, BOOK, _checked_file, _Damaged, _Gone,
                    _group_rows, _hook, _remove_quietly)
from .keeping import _give_up_kept
from .limits import _STREAMED_ROWS, CHUNK_ROWS, STREAM_ROWS
from .pull import _LAST, _Ask, _Mismatch, _Pull, _Seg
from .tables import _DayCount, _ordered

_log = logging.getLogger("velqor.cache")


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
    after day): each file checked as every read checks it, then read whole (pyarrow's own read,
    on its threads), the tables joined without a copy and held by the list, which makes no row
    until one is asked for (its conversions are that data). None where the pull is no such
    one, or a check or a read fails: it is then read as every pull is (which sets a damaged file
    aside, or fetches what it cannot read)."""
    if not segs or any(s.fetch for s in segs):
        return None
    with_rows = [s for s in segs if s.held_rows]
    total = sum(s.held.rows for s in with_rows)
    if total < _STREAMED_ROWS:
        return None
    order = pull.order(segs)
    if order not in ("as is", "day") or (order == "day" and not all(s.by_day for s in with_rows)):
        return None
    if any(s.held_rows != s.held.rows for s in with_rows):
        return None  # part of a file: read as a table, then cut
    import pyarrow as pa

    files: list[Any] = []
    try:
        for seg in with_rows:
            files.append(_checked_file(pull.cache.path, seg.held))
        schema = files[0].schema_arrow
        if any(not pf.schema_arrow.equals(schema) for pf in files[1:]):
            return None
        table = pa.concat_tables([pf.read() for pf in files])
        rows = velqor._hooks.rows_from_arrow(pull.endpoint, table, total)
    except (_Damaged, _Gone, OSError, pa.ArrowException, ValueError,
            velqor.InvalidParameterError):
        return None
    finally:
        for pf in files:
            pf.close(force=True)
    if len(rows) != total:
        return None
    pull.read.update(s.held.id for s in with_rows)
    return rows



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
        rows = yield pull.ask("list", seg)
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


def _flow_steps(pull: _Pull) -> Iterator[Any]:
    """A stream to a handler or a Parquet file: a file at a time, each stretch the cache lacks
    fetched through the client's own Parquet writer and read back as it is kept. Where the rows
    must be joined in an order that spans files (the client's merge's contract order over several
    stored answers), the pull is made as a list and handed on from it."""
    segs = pull.segments()
    order = pull.order(segs)
    with_rows = [s for s in segs if s.has_rows]
    if order is None or (order == "contract" and len(with_rows) > 1):
        rows = yield from _list_steps(pull)
        if pull.run == "stream":
            _Out(pull).hand(rows)
            return None
        yield _LAST
        try:
            return rows.to_parquet(pull.target)
        except Exception as e:
            if _room_taken(pull, e, False):
                raise _NoRoom() from e
            raise
    out = _Out(pull)
    try:
        for seg in segs:
            if not seg.fetch:
                handed = _hand_held(pull, seg, out, order)
                if handed is None:
                    pull.count(len(seg.days), 0)
                    continue
                # A file that could not be read (before any of its rows went on, or from the
                # rows it had handed on): its days fetched, those rows not handed again.
                out.skip = handed
            yield from _fetch_flow(pull, seg, out, order)
        out.flush()
        if not out.rows:
            raise pull.nothing(segs)
        yield _LAST
        return out.finish()
    except BaseException as e:
        out.abandon()
        if e is out.full:
            raise _NoRoom() from e
        if e is out.failed and pull.run == "to_parquet" and \
                pull.banded(pull.days[0], pull.days[-1]):
            # The client's own call of a pull it cuts into bands writes through its merge's
            # writer, whose failure names the file: the cached call fails as that one does.
            raise _as_banded_writer(pull, e) from e
        raise


def _as_banded_writer(pull: _Pull, e: BaseException) -> BaseException:
    """A failure of the output file's writer (pyarrow's OSError, which names no file) as the
    client's own writer of a banded pull raises it: NetworkError, the file and the system's
    words."""
    if not isinstance(e, OSError) or e.errno is None:
        return e
    return velqor.NetworkError(f'IO error: cannot write "{os.fspath(pull.target)}": '
                               f"{os.strerror(e.errno)} (os error {e.errno})")


def _sorted(pull: _Pull, seg: _Seg, order: str, by_day: bool) -> bool:
    """Whether a stretch's rows must be put in the pull's order, and so are read whole (a file
    at a time): a chain in contract order, or days joined day after day from rows that do not
    come so."""
    return order == "contract" or (order == "day" and not by_day)


def _hand_held(pull: _Pull, seg: _Seg, out: _Out, order: str) -> int | None:
    """The rows of a held stretch handed on, a row group at a time (whole, then put in order,
    where its order asks): None once they are; else the rows it had handed on when its file could
    not be read (set aside where damaged), whose days are then fetched."""
    if not seg.held_rows:
        pull.reporter.days_done(len(seg.days), 0)
        return None
    if _sorted(pull, seg, order, seg.held.by_day):
        table = pull.try_read(seg)
        if isinstance(table, BaseException):
            pull.lost(seg, table)
            return 0
        pull.read.add(seg.held.id)
        out.take(table, order)
        pull.reporter.days_done(len(seg.days), table.num_rows)
        return None
    handed, lost = 0, None
    batches = pull.store.batches(seg.held, seg.held_days)
    try:
        while True:
            # Only the read of the held file is judged here: a failure of the output (its disk
            # full, a handler's own OSError) is the pull's, never damage of an intact file.
            try:
                batch = next(batches, None)
            except (_Damaged, _Gone) as e:
                lost = e
                break
            except OSError as e:
                lost = _Damaged(str(e))
                break
            if batch is None:
                break
            out.take_batch(batch)
            handed += batch.num_rows
    finally:
        batches.close()
    if lost is None and handed != seg.held_rows:
        lost = _Damaged(f"its file holds {handed} rows of the days asked for where the index "
                        f"says {seg.held_rows}")
    if lost is not None:
        pull.lost(seg, lost)
        return handed
    out.flush()
    pull.read.add(seg.held.id)
    pull.reporter.days_done(len(seg.days), handed)
    return None


class _NoStage(Exception):
    """The cache cannot stage a stretch on its disk (full, read-only): the call is the client's
    own, to its target, keeping nothing."""


class _NoRoom(Exception):
    """A Parquet file through the cache failed for its disk's room, where the files this pull kept
    or was keeping on that disk (the cache's) took room: what it kept is given up, and the call
    is the client's own, to its target, keeping nothing. Raised from the file's own failure."""


def _room_taken(pull: _Pull, e: BaseException, staging: bool) -> bool:
    """Whether a Parquet file's failure `e` is its disk's room where this pull's own files take
    some of it: those it kept, or its stretch being staged and kept (`staging`), on the cache's
    disk, which is the file's."""
    if pull.run != "to_parquet" or not _no_room(e) or not (pull.kept or staging):
        return False
    try:
        folder = os.path.dirname(os.path.abspath(os.fspath(pull.target)))
        return os.stat(folder).st_dev == os.stat(pull.cache.path).st_dev
    except (OSError, TypeError, ValueError):
        return False


def _cannot_stage(e: BaseException) -> bool:
    """Whether a failure of the client's own writer into the cache's temporary file is the cache's
    disk's (full, or taking no writes), however the layer that met it words it."""
    if _no_room(e):
        return True
    if isinstance(e, OSError) and e.errno in (errno.EROFS, errno.EACCES, errno.EPERM):
        return True
    text = str(e)
    return "IO error" in text and any(os.strerror(n) in text for n in (errno.EROFS, errno.EACCES))


def _fetch_flow(pull: _Pull, seg: _Seg, out: _Out, order: str) -> Iterator[Any]:
    """A stretch of a stream or a Parquet file: asked through the client's own Parquet writer into
    a temporary file (its rows as the client's list gives them, in bounded memory), its days
    counted from its dates, then read back a row group at a time into the pull's output and into
    the files that keep its settled days, the same batches to both. Where the cache's disk cannot
    stage it, a stream's stretch is the client's own stream (where its order allows), and any
    other pull the client's own call (_NoStage)."""
    import pyarrow.parquet as pq

    sent = pull.cache._clock()
    keepable = pull.keepable(seg, sent)
    pull.count(0, len(seg.days))
    seg.banded = pull.banded(seg.days[0], seg.days[-1])
    streamed = pull.run == "stream" and order != "contract"
    if streamed and (not keepable or pull.unstaged):
        yield from _stream_stretch(pull, seg, out)
        return
    if pull.unstaged or not pull.cache._writable():
        raise _NoStage()
    tmp = os.path.join(pull.cache.path, BOOK, "tmp", f"{secrets.token_hex(8)}.part")
    pf = None
    read = None
    keeping = None
    pull.staging = True
    try:
        try:
            os.makedirs(os.path.dirname(tmp), exist_ok=True)
            yield pull.ask("to_parquet", seg, tmp, _WRITER_OPTIONS)
            answered = True
        except velqor.NotFoundError as e:
            seg.missing, answered = e, False
        except Exception as e:
            if not _cannot_stage(e):
                raise
            pull.unstaged = True
            pull.failed_writes.append(f"{seg.days[0].isoformat()} to "
                                      f"{seg.days[-1].isoformat()}: {e}")
            answered = False
        if pull.unstaged:
            if not streamed:
                raise _NoStage()
            yield from _stream_stretch(pull, seg, out)
            return
        if not answered:
            pull.reporter.days_done(len(seg.days), 0)
            pull.keep(seg.days, keepable, None, seg.banded)
            return
        _hook("staged")
        # Read through a descriptor the program's call owns: a thread the program ends in a
        # handler below leaves this frame as it is, its `finally` never run, and the call closes
        # the descriptor as the thread unwinds through it (velqor._hooks.read_back).
        read = velqor._hooks.read_back(tmp)
        pf = pq.ParquetFile(os.fdopen(read.fileno(), "rb", buffering=0, closefd=False),
                            pre_buffer=False, buffer_size=_READ_BUFFER)
        if not pf.metadata.num_rows:
            # An answer without rows (and so, where the service sent no part of one, without
            # columns either): its days kept as days without rows, as a list's are.
            pull.reporter.days_done(len(seg.days), 0)
            pull.keep(seg.days, keepable, None, seg.banded)
            return
        count = _DayCount({_number(d) for d in seg.days})
        if "date" not in pf.schema_arrow.names:
            count.bad = True
        else:
            for batch in pf.iter_batches(batch_size=_group_rows(pf), columns=["date"],
                                         use_threads=False):
                count.take(batch.column(0))
        pull.learn_days(seg, count)
        if _sorted(pull, seg, order, count.by_day and not count.bad):
            table = _ordered(pull.facts, [pf.read(use_threads=True)], order)
            seg.table = table
            pull.learn(seg)
            seg.table = None
            out.take(table, "as is")
            pull.reporter.days_done(len(seg.days), table.num_rows)
            pull.keep(seg.days, keepable, table, seg.banded)
            return
        opened = pf
        # A row group at a time into a Parquet file; a stream's chunk at a time into a handler
        # (read so, its chunk takes least beside it).
        rows = STREAM_ROWS if pull.run == "stream" else _group_rows(opened)

        def again() -> Iterator[Any]:
            return opened.iter_batches(batch_size=rows, use_threads=False)

        keeping = pull.keeping(keepable, count, seg.banded, again)
        if keeping is not None and keeping.hold_whole(tmp):
            keeping = None  # the answer's file is the kept one
        n = 0
        for batch in again():
            out.take_batch(batch)
            if keeping is not None:
                keeping.take(batch)
            n += batch.num_rows
        out.flush()
        pull.reporter.days_done(len(seg.days), n)
        if keeping is not None:
            done, keeping = keeping, None
            done.finish()
    finally:
        pull.staging = False
        if keeping is not None:
            keeping.abandon()
        if pf is not None:
            pf.close(force=True)
        if read is not None:
            read.close()
        _remove_quietly(tmp)


def _stream_stretch(pull: _Pull, seg: _Seg, out: _Out) -> Iterator[Any]:
    """A stretch of a stream nothing of which is kept: the client's own stream, as it gives it."""
    out.flush()
    before = out.rows

    def handler(chunk: Any) -> None:
        if out.skip:
            cut = min(out.skip, len(chunk))
            chunk, out.skip = chunk[cut:], out.skip - cut
            if not chunk:
                return
        out.rows += len(chunk)
        pull.target(chunk)

    try:
        yield pull.ask("stream", seg, handler)
    except velqor.NotFoundError as e:
        seg.missing = e
    pull.reporter.days_done(len(seg.days), out.rows - before)


class _Out:
    """Where a stream's or a Parquet file's rows go, in order: the handler, in chunks of at most
    STREAM_ROWS rows (gathered from the batches handed on, a stored file's at a time), or the
    file, written by the library's own writer and published at the end. `skip`: how many of the
    rows handed on next were handed on already; `full`: the file's own failure, where it is for
    room this pull's own files took (_room_taken)."""

    def __init__(self, pull: _Pull):
        self.pull = pull
        self.rows = 0
        self.skip = 0
        self.full: BaseException | None = None
        self.failed: BaseException | None = None  # what the output file's writer raised
        self.sink = None
        self.schema = None
        self.pending: list[Any] = []
        self.pending_rows = 0
        if pull.run == "stream" and not callable(pull.target):
            raise TypeError(f"handler must be callable, not '{type(pull.target).__name__}'")

    def take(self, table: Any, order: str) -> None:
        """The rows of a file (a pyarrow.Table), put in `order`."""
        if table is None or not table.num_rows:
            return
        if order != "as is":
            table = _ordered(self.pull.facts, [table], order)
        for batch in table.to_batches(max_chunksize=CHUNK_ROWS):
            self.take_batch(batch)
        self.flush()

    def hand(self, rows: Any) -> None:
        """A stream's rows (a typed list) to the handler, in chunks of at most STREAM_ROWS."""
        pull = self.pull
        for start in range(0, len(rows), STREAM_ROWS):
            chunk = rows[start:start + STREAM_ROWS].to_list()
            pull.target(chunk)
            self.rows += len(chunk)
        if pull.blocking:
            pull.reporter.report()

    def take_batch(self, batch: Any) -> None:
        """Rows of a file read a row group at a time (a pyarrow.RecordBatch)."""
        if self.skip:
            cut = min(self.skip, batch.num_rows)
            batch, self.skip = batch.slice(cut), self.skip - cut
        if not batch.num_rows:
            return
        pull = self.pull
        if pull.run == "stream":
            self.pending.append(batch)
            self.pending_rows += batch.num_rows
            while self.pending_rows >= STREAM_ROWS:
                self._hand_pending(STREAM_ROWS)
            return
        if self.sink is not None and not batch.schema.equals(self.schema):
            raise _Mismatch()
        try:
            if self.sink is None:
                self.schema = batch.schema
                # Row groups as the client's own writer of the pull makes them.
                self.sink = velqor._hooks.parquet_sink(pull.target, None, True)
            self.sink.write(batch)
        except Exception as e:
            self._failed(e)
            raise
        self.rows += batch.num_rows

    def flush(self) -> None:
        """A stream's rows gathered so far to the handler (at the end of a stored file: the
        batches gathered are of one file's columns)."""
        if self.pending_rows:
            self._hand_pending(self.pending_rows)

    def _hand_pending(self, n: int) -> None:
        import pyarrow as pa

        table = pa.Table.from_batches(self.pending)
        self.pending = table.slice(n).to_batches()
        self.pending_rows -= n
        chunk = self.pull.facts.list_class.from_arrow(table.slice(0, n)).to_list()
        del table
        self.pull.target(chunk)
        self.rows += n
        if self.pull.blocking:
            self.pull.reporter.report()

    def finish(self) -> Any:
        if self.sink is None:
            return None
        try:
            path = self.sink.stage()
            self.sink.publish()
        except Exception as e:
            self._failed(e)
            raise
        self.sink = None
        return path

    def _failed(self, e: BaseException) -> None:
        """The file's writer failed with `e` (while a stretch of the pull may be staged and
        kept on the cache's disk)."""
        self.failed = e
        if _room_taken(self.pull, e, self.pull.staging):
            self.full = e

    def abandon(self) -> None:
        self.pending, self.pending_rows = [], 0
        if self.sink is not None:
            self.sink.abandon()
            self.sink = None


def _steps(pull: _Pull) -> Iterator[Any]:
    if pull.run == "list":
        return (yield from _list_steps(pull))
    try:
        return (yield from _flow_steps(pull))
    except _Mismatch:
        # Stored answers of other columns: the call as the client makes it.
        return (yield _Ask(pull.run, None, pull.target))
    except _NoStage:
        # Nothing handed on yet: the client's own call to the target, keeping nothing (its
        # progress the pull's).
        return (yield pull.ask(pull.run, None, pull.target))
    except _NoRoom as e:
        full = e.__cause__
    # The file's disk is the cache's, and what this pull kept there took the room the file
    # needed: given up, then the client's own call, keeping nothing (its failure the caller's).
    _give_up_kept(pull, full)
    return (yield pull.ask(pull.run, None, pull.target))


