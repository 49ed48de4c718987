"""Typed lists: construction from row objects, length, truth, representation, indexing, slicing,
iteration, the read-only sequence protocol and the plain-list conversion."""

import gc
import inspect
import sys
import threading

import numpy as np
import pytest

import velqor
from conftest import measures_memory, run_python
from ticks_support import ROW_CLASSES, fields, sample_rows, trades_with_symbols


def notes(excinfo):
    return getattr(excinfo.value, "__notes__", [])


def values(row):
    return {f.name: getattr(row, f.name) for f in fields(type(row).__name__)}


@pytest.mark.parametrize("cls_name", ROW_CLASSES)
def test_construction_round_trips_every_class(cls_name):
    list_cls = getattr(velqor, cls_name + "List")
    rows = sample_rows(cls_name, 5)
    for given in (rows, tuple(rows), list_cls(rows)):
        lst = list_cls(given)
        assert len(lst) == 5 and bool(lst) and repr(lst) == str(lst) == f"{cls_name}List(5 rows)"
        got = lst.to_list()
        assert type(got) is list and [values(r) for r in got] == [values(r) for r in rows]
        assert all(a is not b for a, b in zip(got, rows))
    assert list_cls(ticks=rows[:1]).to_list()[0] is not rows[0]
    empty = list_cls()
    assert len(empty) == 0 and not empty and repr(empty) == f"{cls_name}List(0 rows)"
    assert empty.to_list() == [] and list_cls([]).to_list() == list_cls(()).to_list() == []
    assert len(list_cls([rows[0]] * 3)) == 3
    assert list_cls.__text_signature__ == "(ticks=...)"


def test_refused_sequences_carry_the_note():
    cases = [("abc", TypeError, "Can't extract `str` to `Vec`"),
             (None, TypeError, "'None' is not an instance of 'Sequence'"),
             ({velqor.EodTick()}, TypeError, "'set' object is not an instance of 'Sequence'"),
             ((t for t in [velqor.EodTick()]), TypeError,
              "'generator' object is not an instance of 'Sequence'"),
             (b"ab", TypeError, "'int' object is not an instance of 'EodTick'"),
             ([velqor.EodTick(), velqor.QuoteTick()], TypeError,
              "'QuoteTick' object is not an instance of 'EodTick'"),
             ([None], TypeError, "'None' is not an instance of 'EodTick'")]
    for ticks, exc, text in cases:
        with pytest.raises(exc) as e:
            velqor.EodTickList(ticks)
        assert str(e.value) == text and notes(e) == ["while processing 'ticks'"], ticks

    class Broken(list):
        def __iter__(self):
            raise KeyError("iteration")

    with pytest.raises(KeyError) as e:
        velqor.EodTickList(Broken([velqor.EodTick()]))
    assert notes(e) == ["while processing 'ticks'"]
    with pytest.raises(TypeError, match=r"^EodTickList\.__new__\(\) takes from 0 to 1 positional "
                                        r"arguments but 2 were given$"):
        velqor.EodTickList([], [])
    with pytest.raises(TypeError, match="got multiple values for argument 'ticks'"):
        velqor.EodTickList([], ticks=[])
    with pytest.raises(TypeError, match="unexpected keyword argument 'rows'"):
        velqor.EodTickList(rows=[])


def test_a_late_wrong_type_is_reported_before_an_early_bad_right():
    rows = [velqor.TradeTick(right="Call")] + [velqor.TradeTick()] * 5 + [velqor.QuoteTick()]
    with pytest.raises(TypeError, match="'QuoteTick' object is not an instance of 'TradeTick'"):
        velqor.TradeTickList(rows)
    rows = [velqor.TradeTick()] * 5 + [velqor.TradeTick(right="x\t\"y")] + [
        velqor.TradeTick(right="Put")]
    with pytest.raises(ValueError) as e:
        velqor.TradeTickList(rows)
    assert str(e.value) == 'right must be "C" or "P", got "x\\t\\"y"' and notes(e) == []


@pytest.mark.parametrize("right", ["c", "p", "Call", "CP", "C ", "\n"])
def test_right_and_status_vocabularies(right):
    with pytest.raises(ValueError, match='^right must be "C" or "P", got '):
        velqor.QuoteTickList([velqor.QuoteTick(right=right)])
    with pytest.raises(ValueError, match='^right must be "C" or "P", got '):
        velqor.OptionContractList([velqor.OptionContract(right=right)])
    with pytest.raises(ValueError) as e:
        velqor.CalendarDayList([velqor.CalendarDay(status="Open")])
    assert str(e.value) == ('status must be one of open, early_close, full_close, weekend; '
                            'got "Open"')
    for status in ("open", "early_close", "full_close", "weekend"):
        assert velqor.CalendarDayList([velqor.CalendarDay(status=status)])[0].status == status


def test_the_contract_tail_is_rebuilt_from_the_expiration():
    def through(**kw):
        return velqor.TradeTickList([velqor.TradeTick(**kw)])[0]

    t = through(strike=100.0)
    assert (t.expiration, t.strike) == (None, None)
    t = through(expiration=20240119)
    assert (t.expiration, t.strike) == (20240119, 0.0)
    t = through(expiration=0, strike=5.0, right="P")
    assert (t.expiration, t.strike, t.right) == (None, None, "P")
    assert through(right="").right is None and through(right="C").right == "C"
    c = velqor.OptionContractList([velqor.OptionContract(symbol="SPY", right="")])[0]
    assert (c.symbol, c.right, c.expiration, c.strike) == ("SPY", "", 0, 0.0)


def test_to_list_gives_new_lists_of_new_objects():
    lst = velqor.PriceTickList(sample_rows("PriceTick", 3))
    a, b = lst.to_list(), lst.to_list()
    assert a is not b and all(x is not y and values(x) == values(y) for x, y in zip(a, b))
    a.clear()
    assert len(lst) == 3 and len(lst.to_list()) == 3


def test_integer_indexing():
    rows = sample_rows("TradeTick", 3)
    lst = velqor.TradeTickList(rows)
    for i in range(-3, 3):
        assert values(lst[i]) == values(rows[i])
    assert lst[0] is not lst[0]
    assert values(lst[True]) == values(rows[1]) and values(lst[False]) == values(rows[0])
    assert values(lst[np.int64(2)]) == values(rows[2])
    assert values(lst[np.int32(-1)]) == values(rows[2])
    for key, text in ((3, "3"), (-4, "-4"), (-2**63, "-9223372036854775808")):
        with pytest.raises(IndexError) as e:
            lst[key]
        assert str(e.value) == f"TradeTickList index {text} out of range (len=3)"
    with pytest.raises(OverflowError):
        lst[2**63]
    for key in (1.0, "0", None, (0,)):
        with pytest.raises(TypeError):
            lst[key]
    with pytest.raises(IndexError, match=r"^EodTickList index 0 out of range \(len=0\)$"):
        velqor.EodTickList()[0]
    with pytest.raises(IndexError, match=r"^EodTickList index -1 out of range \(len=0\)$"):
        velqor.EodTickList()[-1]


def test_slicing():
    rows = sample_rows("QuoteTick", 6)
    lst = velqor.QuoteTickList(rows)
    for key in (slice(None), slice(None, None, -1), slice(None, None, 2), slice(5, 2),
                slice(16, None), slice(-100, 100), slice(1, -1, 3), slice(4, 0, -2)):
        part = lst[key]
        assert type(part) is velqor.QuoteTickList and part is not lst
        assert [values(r) for r in part] == [values(r) for r in rows[key]]
    with pytest.raises(ValueError):
        lst[::0]
    with pytest.raises(TypeError):
        lst["a":]
    assert lst[:].to_arrow().equals(lst.to_arrow())


def test_slices_keep_their_symbols():
    per_row = trades_with_symbols(["A", "B", None, "D"])
    assert per_row.to_arrow().column("symbol").to_pylist() == ["A", "B", "", "D"]
    assert per_row[::-1].to_arrow().column("symbol").to_pylist() == ["D", "", "B", "A"]
    assert per_row[1::2].to_arrow().column("symbol").to_pylist() == ["B", "D"]
    empty = per_row[3:1]
    assert len(empty) == 0 and empty.to_arrow().column_names[0] == "symbol"
    uniform = trades_with_symbols(["SPY"] * 3)
    assert uniform[::-1].to_arrow().column("symbol").to_pylist() == ["SPY"] * 3
    assert uniform[5:].to_arrow().column_names[0] == "symbol"
    assert per_row[0] is not per_row[0] and not hasattr(per_row[0], "symbol")


def test_iteration():
    rows = sample_rows("OhlcTick", 4)
    lst = velqor.OhlcTickList(rows)
    it = iter(lst)
    assert type(it) is velqor.OhlcTickListIter and iter(it) is it
    assert values(next(it)) == values(rows[0])
    del lst
    gc.collect()
    assert [values(r) for r in it] == [values(r) for r in rows[1:]]
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)
    lst = velqor.OhlcTickList(rows)
    a, b = iter(lst), iter(lst)
    assert a is not b and next(a) is not next(b)
    assert list(velqor.OhlcTickList()) == []
    with pytest.raises(TypeError):
        velqor.OhlcTickListIter()


@pytest.mark.parametrize("cls_name", ROW_CLASSES)
def test_every_list_is_a_read_only_sequence_that_finds_its_rows(cls_name):
    list_cls = getattr(velqor, cls_name + "List")
    rows = sample_rows(cls_name, 6)
    lst = list_cls(rows[:5] + rows[:2])
    # Each row read from the list, and each row it was made from, is found at its first place.
    for i in range(7):
        assert lst.index(lst[i]) == i % 5 and lst[i] in lst
        assert lst.count(lst[i]) == (2 if i % 5 < 2 else 1)
    assert [lst.index(r) for r in rows[:5]] == [0, 1, 2, 3, 4]
    assert rows[5] not in lst and lst.count(rows[5]) == 0
    assert [values(r) for r in reversed(lst)] == [values(r) for r in (rows[:5] + rows[:2])[::-1]]
    assert type(reversed(lst)) is getattr(velqor, cls_name + "ListIter")
    assert list(reversed(list_cls())) == [] and rows[0] not in list_cls()


def test_a_row_is_found_by_its_fields_a_nan_among_them():
    nan = float("nan")
    lst = velqor.TradeTickList([velqor.TradeTick(price=1.5), velqor.TradeTick(price=nan),
                                velqor.TradeTick(price=nan, expiration=20240119, strike=nan,
                                                 right="C")])
    assert [lst.index(lst[i]) for i in range(3)] == [0, 1, 2]
    assert lst.count(velqor.TradeTick(price=nan)) == 1
    assert velqor.TradeTick(price=1.5, size=1) not in lst
    # A row of another class is never equal to one of the list's.
    assert velqor.QuoteTick() not in velqor.TradeTickList([velqor.TradeTick()])
    # A row whose text the list could not hold is equal to none of its rows.
    assert velqor.TradeTick(right="x") not in velqor.TradeTickList([velqor.TradeTick()])


class Everything:
    """Equal to anything, as a test double's matcher is."""

    def __eq__(self, other):
        return True

    __hash__ = None


class Refusing:
    def __eq__(self, other):
        raise KeyError("compared")

    __hash__ = None


def test_other_values_compare_as_they_do_in_a_list():
    lst = velqor.EodTickList(sample_rows("EodTick", 3))
    plain = lst.to_list()
    for value in (Everything(), 1, None, "x", lst[0].close):
        assert (value in lst) == (value in plain)
        assert lst.count(value) == plain.count(value)
    assert lst.index(Everything(), 1) == 1
    for search in (lambda x: x.index(Refusing()), lambda x: x.count(Refusing()),
                   lambda x: Refusing() in x):
        with pytest.raises(KeyError, match="compared"):
            search(lst)


# (start, stop) pairs list.index reads its bounds from: negative, past the end, clipped, empty.
BOUNDS = [(), (1,), (2,), (-1,), (-2,), (-100,), (100,), (0, 2), (1, 3), (2, 2), (3, 1), (0, -1),
          (-3, -1), (0, 100), (np.int64(1),), (True, 2**70), (-(2**70), -(2**70))]


@pytest.mark.parametrize("bounds", BOUNDS, ids=[repr(b) for b in BOUNDS])
def test_index_reads_its_bounds_as_list_does(bounds):
    prices = [1.0, 2.0, 1.0, 3.0, 1.0]
    lst = velqor.PriceTickList([velqor.PriceTick(price=p) for p in prices])
    for price in (1.0, 2.0, 3.0):
        row = velqor.PriceTick(price=price)
        try:
            expected = prices.index(price, *bounds)
        except ValueError:
            with pytest.raises(ValueError) as e:
                lst.index(row, *bounds)
            with pytest.raises(ValueError) as plain:
                [].index(row)
            assert str(e.value) == str(plain.value)
        else:
            assert lst.index(row, *bounds) == expected


def test_the_sequence_methods_refuse_what_list_refuses_with_its_messages():
    lst = velqor.TradeTickList([velqor.TradeTick()])
    row = velqor.TradeTick(price=9.0)
    with pytest.raises(ValueError) as e:
        lst.index(row)
    with pytest.raises(ValueError) as plain:
        [].index(row)
    assert str(e.value) == str(plain.value)
    for call in (lambda x: x.index(), lambda x: x.index(row, 0, 1, 2),
                 lambda x: x.index(row, start=0), lambda x: x.index(row, None),
                 lambda x: x.index(row, 0, "1"), lambda x: x.index(row, 1.0),
                 lambda x: x.count(), lambda x: x.count(row, row), lambda x: x.count(value=row)):
        with pytest.raises(TypeError) as mine:
            call(lst)
        with pytest.raises(TypeError) as lists:
            call([])
        assert str(mine.value) == str(lists.value).replace("list.", "TradeTickList."), str(mine.value)
    assert str(inspect.signature(velqor.TradeTickList.index)) == (
        f"(self, value, start=0, stop={sys.maxsize}, /)")
    assert str(inspect.signature(velqor.TradeTickList.count)) == "(self, value, /)"


def test_an_iterator_stays_on_its_thread():
    lst = velqor.TradeTickList(sample_rows("TradeTick", 3))
    it = iter(lst)
    next(it)
    caught = []

    def elsewhere():
        for step in (next, iter):
            try:
                step(it)
            except BaseException as e:  # the panic exception derives from BaseException
                caught.append(e)

    t = threading.Thread(target=elsewhere)
    t.start()
    t.join()
    assert [type(e).__name__ for e in caught] == ["PanicException"] * 2
    assert all(str(e) == "velqor::TradeTickListIter is unsendable, but sent to another thread"
               for e in caught)
    assert [r.ms_of_day for r in it] == [2, 3]


@measures_memory
def test_an_iterator_dropped_on_another_thread_is_reported_and_freed():
    code = r"""
import gc, sys, threading, velqor
from native_support import native_module
hooks = native_module("velqor_test_hooks")
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096
# Freed rows are given back to the system or kept, still resident, in the cache of freed row
# mappings for the next rows: what that cache holds.
def cached():
    return (hooks.counter("velqor.rows.cache_kept_bytes")
            - hooks.counter("velqor.rows.cache_reused_bytes")
            - hooks.counter("velqor.rows.cache_released_bytes"))
seen = []
sys.unraisablehook = lambda u: seen.append(str(u.exc_value))
lst = velqor.TradeTickList([velqor.TradeTick(price=1.5)] * 1_000_000)
holder = []
t = threading.Thread(target=lambda: holder.append(iter(lst)))
t.start(); t.join()
before, cached_before = rss(), cached()
holder.clear()
gc.collect()
after, cached_after = rss(), cached()
assert seen == ["velqor::TradeTickListIter is unsendable, but is being dropped on another "
                "thread"], seen
given_up = before - after + cached_after - cached_before
assert given_up > 100 * 2**20, (before, after, cached_before, cached_after)
print("ok")
"""
    r = run_python(code)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr




def test_exit_with_live_lists_iterators_and_tables():
    code = r"""
import threading, velqor
lst = velqor.TradeTickList([velqor.TradeTick(price=1.0, right="C", expiration=1)] * 1000)
it = iter(lst); next(it)
table = lst.to_arrow()
frame = lst.to_polars()
other = []
t = threading.Thread(target=lambda: other.append(iter(lst)))
t.start(); t.join()
keep = (lst, it, table, frame, other, table.column("right"))
print("bye")
"""
    r = run_python(code)
    assert r.returncode == 0 and r.stdout.strip() == "bye", r.stderr
