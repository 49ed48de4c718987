"""Pure functions of Arrow tables: an answer's days counted as its rows are read, its cut into
files, the rows of a few days of a file, and tables joined in the order the client's pull
gives."""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import velqor

if TYPE_CHECKING:
    from .endpoints import _Facts
    from .index import _HeldDay

# An answer whose rows come day after day is kept in files of at most this many rows, cut where
# a day ends, so that a read of a few days of a long answer does not read all of it.
FILE_ROWS = 1 << 22


def _ascending(dates: Any) -> bool:
    import pyarrow.compute as pc

    n = len(dates)
    return n < 2 or pc.all(pc.less_equal(dates.slice(0, n - 1), dates.slice(1))).as_py()


class _DayCount:
    """The days of an answer's rows, counted a batch of its dates at a time (as its rows are
    read, in their order): each day's rows, whether they come day after day, and whether every
    row is of a day `asked` (`bad` where one is of another day, or of none)."""

    def __init__(self, asked: set[int]):
        self.asked = asked
        self.counts: dict[int, int] = {}
        self.by_day = True
        self.bad = False
        self.last: int | None = None

    def take(self, dates: Any) -> None:
        import pyarrow.compute as pc

        if self.bad or not len(dates):
            return
        if dates.null_count:
            self.bad = True
            return
        counted = pc.value_counts(dates)
        for day, n in zip(counted.field("values").to_pylist(),
                          counted.field("counts").to_pylist()):
            if day not in self.asked:
                self.bad = True
                return
            self.counts[day] = self.counts.get(day, 0) + n
        if self.by_day:
            first = dates[0].as_py()
            self.by_day = (self.last is None or self.last <= first) and _ascending(dates)
        self.last = dates[-1].as_py()


@dataclass
class _Piece:
    """One file of the days kept from an answer: its days (those without rows too), the span of
    the kept rows it holds (`start`, `rows`: the answer's rows of the kept days, in its order,
    counted from 0), and each day's first row in the file (where the days come one after the
    other) and count."""

    days: list[int]
    start: int
    rows: int
    counts: dict[int, tuple[int | None, int]]


def _pieces(wanted: list[int], count: _DayCount) -> tuple[bool, list[_Piece]]:
    """The files that keep the days `wanted` (sorted) of an answer `count` told: whether its rows
    must be filtered to those days first, and the files, cut where a day ends at about FILE_ROWS
    rows (only where the days come one after the other; else one file)."""
    keep = set(wanted)
    filtered = any(d not in keep for d in count.counts)
    counts: dict[int, tuple[int | None, int]] = {}
    total = 0
    for day in wanted:
        n = count.counts.get(day, 0)
        if n:
            counts[day] = (total if count.by_day else None, n)
            total += n
    if not count.by_day or total <= FILE_ROWS:
        return filtered, [_Piece(list(wanted), 0, total, counts)]
    out: list[_Piece] = []
    start = 0
    piece: list[int] = []
    for day in wanted:
        first, n = counts.get(day, (None, 0))
        if piece and n and first is not None and first + n - start > FILE_ROWS:
            out.append(_Piece(piece, start, first - start, _shifted(piece, counts, start)))
            piece, start = [], first
        piece.append(day)
    out.append(_Piece(piece, start, total - start, _shifted(piece, counts, start)))
    return filtered, out


def _shifted(days: list[int], counts: dict[int, tuple[int | None, int]],
             start: int) -> dict[int, tuple[int | None, int]]:
    return {d: (None if counts[d][0] is None else counts[d][0] - start, counts[d][1])
            for d in days if d in counts}


def _of_days(batch: Any, days: Any) -> Any:
    """The rows of a batch whose day is one of `days` (a pyarrow array of int32)."""
    import pyarrow.compute as pc

    return batch.filter(pc.is_in(batch.column("date"), value_set=days))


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


def _span_groups(meta: Any, first: int, end: int) -> tuple[list[int], int]:
    """The row groups of a file (its metadata) that hold its rows `first` to `end` (not
    included), and the first row of the first of them."""
    groups, begins, at = [], [], 0
    for g in range(meta.num_row_groups):
        n = meta.row_group(g).num_rows
        if at < end and at + n > first:
            groups.append(g)
            begins.append(at)
        at += n
    return groups, begins[0] if begins else 0


def _row_span(pf: Any, days: list[_HeldDay]) -> Any:
    """The rows of the days (consecutive stretches of a file whose days come one after the other)
    through the row groups that hold them."""
    first = min(d.first_row for d in days)
    end = max(d.first_row + d.rows for d in days)
    groups, begins = _span_groups(pf.metadata, first, end)
    table = pf.read_row_groups(groups, use_threads=True)
    return table.slice(first - begins, end - first)
