"""Pure functions of Arrow tables: a table's days, its cut into files, the rows of a few days
of a file, and tables joined in the order the client's pull gives."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Iterator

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
