// StringList as the list endpoints hand it out: the sequence protocol, slices, the IndexError
// text, its iterator and the iterator's thread binding.
#include <thread>

#include "interpreter.hpp"
#include "rows/string_list.hpp"

namespace velqor::py::testing {
namespace {

// Python code cannot construct a StringList (calling the type raises TypeError), so each test
// builds its lists in C++, binds them to global names with put(), and then checks them from a
// script.
class StringListTest : public PyTest {
 protected:
  // The dict takes its own reference, so the list outlives obj. A failed ASSERT_TRUE returns from
  // put() alone: the test goes on, with the name left unbound for its script.
  void put(const char* name, std::vector<std::string> values, std::string column) {
    auto obj = create_string_list_object({std::move(values), std::move(column)});
    ASSERT_TRUE(obj);
    PyDict_SetItemString(globals(), name, obj->get());
  }
};

// An IndexError quotes the index as the caller wrote it: on three rows, lst[-4] reports -4, not
// the -1 left after adding the length. An index too large for a machine integer, such as 2**70, is
// an OverflowError instead. Slices keep both the type and the column name, and repr escapes a
// quote or newline in that name.
TEST_F(StringListTest, SequenceProtocolSlicesAndErrors) {
  put("lst", {"AAPL", "MSFT", "SPY"}, "symbol");
  put("empty", {}, "symbol");
  put("quoted", {"a", "b"}, "we\"ird\n");
  run(R"(
S = velqor.StringList
assert type(lst) is S and len(lst) == 3 and bool(lst) and not bool(empty)
assert lst[0] == 'AAPL' and lst[-1] == 'SPY' and lst[True] == 'MSFT'
assert repr(lst) == 'StringList(3 rows, column="symbol")'
assert repr(quoted) == 'StringList(2 rows, column="we\\"ird\\n")'
assert list(lst) == ['AAPL', 'MSFT', 'SPY'] and lst.to_list() == ['AAPL', 'MSFT', 'SPY']
rev = lst[::-1]
assert type(rev) is S and rev.to_list() == ['SPY', 'MSFT', 'AAPL']
assert repr(rev) == 'StringList(3 rows, column="symbol")'
assert lst[5:2].to_list() == [] and lst[1:].to_list() == ['MSFT', 'SPY']
def raises(f, exc, text=None):
    try:
        f()
    except exc as e:
        assert text is None or str(e) == text, str(e)
    else:
        raise AssertionError('no ' + exc.__name__)
raises(lambda: lst[3], IndexError, 'StringList index 3 out of range (len=3)')
raises(lambda: lst[-4], IndexError, 'StringList index -4 out of range (len=3)')
raises(lambda: empty[0], IndexError, 'StringList index 0 out of range (len=0)')
raises(lambda: lst[::0], ValueError)
raises(lambda: lst['0'], TypeError)
raises(lambda: lst[1.0], TypeError)
raises(lambda: lst[2**70], OverflowError)
raises(lambda: S(), TypeError)
raises(lambda: velqor.StringListIter(), TypeError)
raises(lambda: type('Sub', (S,), {}), TypeError)
raises(lambda: setattr(lst, 'x', 1), AttributeError)
assert 'MSFT' in lst and 'X' not in lst
)");
}

TEST_F(StringListTest, TablesFramesHaveOneTextColumnNamedAfterTheColumn) {
  put("lst", {"AAPL", "", "S\xc3\xa9"}, "symbol");
  put("empty", {}, "date");
  run(R"(
import pyarrow as pa, pandas as pd, polars as pl
t = lst.to_arrow()
t.validate(full=True)
assert t.schema == pa.schema([pa.field('symbol', pa.string(), nullable=False)])
assert t.column('symbol').to_pylist() == ['AAPL', '', 'S\u00e9']
assert lst.to_pandas().equals(t.to_pandas())
assert lst.to_polars().equals(pl.from_arrow(t))
e = empty.to_arrow()
assert e.num_rows == 0 and e.column_names == ['date']
assert list(empty.to_pandas().columns) == ['date'] and empty.to_polars().columns == ['date']
)");
}

// Each iterator keeps its own position and outlives the name lst: after two steps it1 has only 'c'
// left, while it2, after one, still has 'b' and 'c'. An exhausted iterator stays exhausted.
TEST_F(StringListTest, IteratorsAreIndependentCopies) {
  put("lst", {"a", "b", "c"}, "symbol");
  run(R"(
it1, it2 = iter(lst), iter(lst)
assert type(it1) is velqor.StringListIter and iter(it1) is it1
assert next(it1) == 'a' and next(it1) == 'b' and next(it2) == 'a'
del lst
assert list(it1) == ['c'] and list(it2) == ['b', 'c']
assert list(it1) == []
)");
}

// The error derives from BaseException but not Exception, so use() must catch the wider type, and
// it stores the error because join() does not re-raise it. The last next(it) returns 'a': the
// refused call consumed nothing.
TEST_F(StringListTest, AnIteratorStaysOnTheThreadThatMadeIt) {
  put("lst", {"a", "b"}, "symbol");
  run(R"(
import threading
it = iter(lst)
caught = []
def use():
    try:
        next(it)
    except BaseException as e:
        caught.append(e)
t = threading.Thread(target=use)
t.start(); t.join()
e = caught[0]
assert not isinstance(e, Exception), type(e)
assert isinstance(e, BaseException)
assert str(e) == 'velqor::StringListIter is unsendable, but sent to another thread', str(e)
assert next(it) == 'a'
)");
}

}  // namespace
}  // namespace velqor::py::testing
