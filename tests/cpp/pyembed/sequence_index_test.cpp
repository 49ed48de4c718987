// The walk of the typed lists' `index(value, start, stop)`: the positions it asks the list about,
// for bounds read as list.index reads them (negative from the end, clipped to the list). A
// position outside the list is never asked for: the list's item test would read past its rows.
#include <string>
#include <vector>

#include "interpreter.hpp"
#include "rows/sequence_methods.hpp"

namespace velqor::py::testing {
namespace {

class SequenceIndex : public PyTest {};

TEST_F(SequenceIndex, AsksOnlyForThePositionsInsideTheClippedBounds) {
  constexpr Py_ssize_t kLength = 5;
  struct Case {
    const char* bounds;  // the arguments after the value, as a Python tuple
    std::vector<Py_ssize_t> asked;
  };
  const Case cases[] = {
      {"()", {0, 1, 2, 3, 4}},
      {"(2,)", {2, 3, 4}},
      {"(-2,)", {3, 4}},
      {"(-5,)", {0, 1, 2, 3, 4}},
      // Below minus the length: from the first row, as list.index clips it.
      {"(-6,)", {0, 1, 2, 3, 4}},
      {"(-100,)", {0, 1, 2, 3, 4}},
      {"(-(2**70),)", {0, 1, 2, 3, 4}},
      {"(5,)", {}},
      {"(100,)", {}},
      {"(1, 3)", {1, 2}},
      {"(0, -1)", {0, 1, 2, 3}},
      {"(-3, -1)", {2, 3}},
      {"(0, -6)", {}},
      {"(-100, -100)", {}},
      {"(0, 100)", {0, 1, 2, 3, 4}},
      {"(3, 1)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bounds);
    Ref args = eval(std::string("(None,) + ") + c.bounds);
    ASSERT_TRUE(args);
    std::vector<PyObject*> items;
    for (Py_ssize_t i = 0; i < PyTuple_Size(args.get()); ++i) {
      items.push_back(PyTuple_GetItem(args.get(), i));
    }
    std::vector<Py_ssize_t> asked;
    bool outside = false;
    Ref found = Ref::steal(sequence_index(
        "TradeTickList", FastArgs{items.data(), static_cast<Py_ssize_t>(items.size()), nullptr},
        kLength, [&](Py_ssize_t i) {
          asked.push_back(i);
          if (i >= 0 && i < kLength) return 0;
          // Ends the walk there, as an item test that raised.
          outside = true;
          PyErr_SetString(PyExc_IndexError, "asked for a position outside the list");
          return -1;
        }));
    EXPECT_FALSE(found);
    const auto [type, text] = take_error();
    EXPECT_FALSE(outside) << "asked for position " << asked.back();
    EXPECT_EQ(type, "ValueError") << text;
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace velqor::py::testing
