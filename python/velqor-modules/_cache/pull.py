"""A pull through the cache: what it is of, what is held of it, and in which order its rows
come (what it keeps is keeping.py's)."""

from __future__ import annotations

import datetime
import logging
import os
import time
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Iterator

import velqor

from .days import _DATE_PARAMS, _number, _parse_day, _settled, _yyyymmdd
from .endpoints import _facts_of
from .failures import _IndexFailure, _Unusable
from .files import _Damaged, _Gone, _KeyLock, _set_aside_file, _Store
from .counts import _count
from .index import _index_of, _Wait, _warn_unusable
from .keeping import _evict, _Keeping
from .keys import _args_text, _Key
from .limits import _LOCK_WAIT, _READERS, CHUNK_ROWS
from .progress import _Reporter
from .records import _HeldDay, _HeldFile
from .tables import _ascending, _contract_sorted, _DayCount, _ordered

if TYPE_CHECKING:
    from . import Cache

_log = logging.getLogger("velqor.cache")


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
    def held_rows(self) -> int:
        """The rows of its held days (0 for days without rows, which no read opens a file for)."""
        return sum(d.rows for d in self.held_days)

    @property
    def has_rows(self) -> bool:
        """Whether it may have rows: to fetch, or held with some."""
        return self.fetch or self.held_rows > 0

    @property
    def first(self) -> int:
        return _number(self.days[0])

    @property
    def last(self) -> int:
        return _number(self.days[-1])


@dataclass
class _Ask:
    """A step of a pull that its driver makes: the client's own call of the pull's request.
    `form`: "list" (the typed list comes back), "stream" (to the handler `target`) or
    "to_parquet" (to the path `target`); `days`: the first and last days of the stretch it asks
    for (YYYYMMDD texts), or None for the request as the call made it; `progress`: that call's
    `progress=`."""

    form: str
    days: tuple[str, str] | None = None
    target: Any = None
    progress: Any = None
    options: dict[str, Any] | None = None  # a Parquet file's writer's, where not the client's


_LAST = object()  # a step of a pull: its last progress report, before its file is published


class _Pull:
    """A pull through the cache of `request` (the call's own request, historical/cached_calls.cpp:
    its key, whether the client cuts a stretch of it into bands, the client's own call of a
    stretch), of the endpoint's method `endpoint`, made as `run` ("list", "stream" to the handler
    `target`, "to_parquet" to the path `target`) with the call's `progress=`."""

    def __init__(self, cache: Cache, request: Any, endpoint: str, run: str, target: Any,
                 progress: Any, blocking: bool = True):
        self.cache, self.request, self.endpoint = cache, request, endpoint
        self.run, self.target, self.progress = run, target, progress
        self.blocking = blocking
        self.key: _Key | None = None
        self.store: _Store | None = None
        self.days: list[datetime.date] = []
        self.date_form = False
        self.failed_writes: list[str] = []
        self.unstaged = False  # the cache's disk could not stage a stretch
        self.staging = False  # a stretch is staged, and kept, on the cache's disk now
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
        # What the pull's changes of the index may wait for another process's, in all.
        self.wait = _Wait(_LOCK_WAIT)

    # --- what the pull is of ---

    def plan(self) -> bool:
        """Judges the request by the call's own checks (their exceptions are the call's);
        whether the cache serves it: one symbol over a date range it can read. Reads what the
        index holds of it."""
        key = self.request.key()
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
        except (OSError, _IndexFailure) as e:
            self.index_ok = False
            _log.warning("velqor.Cache could not read the index of %s (%s); the pull goes to the "
                         "service", self.cache.path, e)
        return True

    def banded(self, first: datetime.date, last: datetime.date) -> bool:
        """Whether the client cuts its request of these days into bands."""
        return bool(self.request.banded(_yyyymmdd(first), _yyyymmdd(last)))

    def ask(self, form: str, seg: _Seg | None = None, target: Any = None,
            options: dict[str, Any] | None = None) -> _Ask:
        """The client's own call of a stretch of the days (the whole request where `seg` is
        None) in `form`, its progress counted as the pull's."""
        days = None if seg is None else (_yyyymmdd(seg.days[0]), _yyyymmdd(seg.days[-1]))
        return _Ask(form, days, target, self.reporter.of_request(), options)

    def fetch(self, ask: _Ask, blocking: bool) -> Any:
        """The call a step asks for: its result, or its awaitable."""
        first, last = ask.days if ask.days is not None else (None, None)
        return self.request.fetch(ask.form, first, last, ask.target, ask.progress, blocking,
                                  ask.options)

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
        with_rows = [s for s in segs if s.has_rows]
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
        self.told(told)

    def learn_days(self, seg: _Seg, count: _DayCount) -> None:
        """learn() from an answer's days counted as it was read (a stream's or a Parquet file's
        stretch), for the endpoints whose rows carry no contracts: whether they come day after
        day."""
        if seg.banded or self.facts.contracts or count.bad or len(count.counts) < 2 or \
                not self.index_ok or self.service_order == "other" or count.by_day:
            return
        self.told("other")

    def told(self, told: str) -> None:
        """What an answer told of its service's order, kept for the key (where it contradicts what
        was told before: another order)."""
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
        got = _each(self.try_read, held, _READERS if len(held) > 1 else 1)
        for seg, t in zip(held, got):
            if isinstance(t, BaseException):
                self.lost(seg, t)
            else:
                seg.table = t
                self.read.add(seg.held.id)
        return self.rejoin(segs)

    def try_read(self, seg: _Seg) -> Any:
        """The rows of a held segment (a pyarrow.Table, or None), or the failure that loses it
        (_Damaged or _Gone)."""
        try:
            return self.store.read(seg.held, seg.held_days)
        except (_Damaged, _Gone) as e:
            return e
        except OSError as e:
            return _Damaged(str(e))

    def lost(self, seg: _Seg, why: BaseException) -> None:
        """A held segment that could not be read: its days are fetched; a damaged file is set
        aside. A vanished one was removed by an eviction or a clear, or its writer has not
        published it yet (a file takes its name after the commit that holds it): it is set aside
        only where the index still holds it once no writer of its key is at work, as a stopped
        writer's."""
        f = seg.held
        if isinstance(why, _Gone):
            why = None
            with _KeyLock(self.cache.path, self.key, wait=False) as lock:
                try:
                    if lock is not None and self.index.holds(f.id, f.name) and \
                            not os.path.exists(os.path.join(self.cache.path, f.name)):
                        why = _Damaged("its file is missing")
                except (OSError, _IndexFailure):
                    pass
        if why is not None:
            self.set_aside(f, str(why))
        seg.held, seg.held_days, seg.table = None, [], None
        seg.banded, seg.by_day = False, True

    def set_aside(self, f: _HeldFile, why: str) -> None:
        """A damaged file: moved out of the tree for a look, then its days no longer held."""
        _log.warning("velqor.Cache: the file %s of %s for %s in %s is damaged: %s; its days are "
                     "fetched again", f.name, self.key.endpoint, self.key.symbol, self.cache.path,
                     why)
        try:
            if f.name is not None:
                _set_aside_file(self.cache.path, f.name)
            self.index.forget([f.id], wait=self.wait)
        except (OSError, _IndexFailure) as e:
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
        if seg.foreign or not self.index_ok or self.cache._max_bytes == 0 or \
                not self.cache._writable():
            return []
        margin = self.cache._margin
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
        count = _DayCount({_number(d) for d in asked})
        if table is not None and table.num_rows:
            if "date" not in table.column_names:
                count.bad = True
            else:
                for dates in table.column("date").chunks:
                    count.take(dates)

        def source() -> Iterator[Any]:
            return iter(table.to_batches(max_chunksize=CHUNK_ROWS) if table is not None else ())

        keeping = self.keeping(days, count, banded, source)
        if keeping is not None:
            for batch in source():
                keeping.take(batch)
            keeping.finish()

    def keeping(self, days: list[datetime.date], count: _DayCount, banded: bool,
                source: Callable[[], Iterator[Any]]) -> _Keeping | None:
        """What keeps `days` of an answer whose rows `count` counted, fed the answer's batches in
        order; `source()` gives them again from the start. None where nothing is kept: no days,
        or a row outside the days asked for (the answer is the service's, but no day of it can be
        told whole)."""
        if not days:
            return None
        if count.bad:
            _log.debug("velqor.Cache: an answer of %s held rows outside its days; not kept",
                       self.endpoint)
            return None
        try:
            self.index.ready()
        except (OSError, _IndexFailure) as e:
            self.failed_writes.append(f"{days[0].isoformat()} to {days[-1].isoformat()}: {e}")
            return None
        return _Keeping(self, sorted(_number(d) for d in days), count, banded, source)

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
                index.set_order(self.key_id, self.order_told, wait=self.wait)
            except (OSError, _IndexFailure):
                pass
        if not (self.read or self.kept):
            return
        if self.read and index.writable:
            try:
                index.mark_read(sorted(self.read), time.time())
            except (OSError, _IndexFailure):
                pass  # the order of eviction only
        try:
            if self.kept:
                if self.cache._max_bytes is not None:
                    _evict(self.cache, wait=self.wait)
                self.cache._sweep()
        except (OSError, _IndexFailure) as e:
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



def _each(fn: Callable[[Any], Any], items: list[Any], most: int) -> list[Any]:
    """fn(item) of every item, on up to `most` threads at once: the calling thread and the
    library's own (velqor._hooks.each), their results in the items' order. A thread that cannot
    start leaves its share to those that did (the calling thread at least), never failing the
    call. An exception of fn stops the taking of further items and is raised once those under way
    ended; one in the calling thread (Ctrl-C in a wait) is raised at once."""
    return velqor._hooks.each(fn, items, most)



class _Mismatch(Exception):
    """The days' rows do not join into one list (kept from answers of other columns): the whole
    range is fetched again, as one request."""
