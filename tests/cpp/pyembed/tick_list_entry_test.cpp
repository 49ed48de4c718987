// The two ways a decoded result becomes Python, as the client calls use them: from a thread of
// the library's own that takes the interpreter lock, the typed list of the result (its rows,
// columns and symbol as decoded) or a plain list of row objects.
#include <thread>

#include "binding/gil.hpp"
#include "interpreter.hpp"
#include "rows/tick_lists.hpp"

namespace velqor::py::testing {
namespace {

using decode::DecodedTicks;
using decode::TradeTick;

DecodedTicks<TradeTick> trades(std::size_t n) {
  DecodedTicks<TradeTick> d;
  for (std::size_t i = 0; i < n; ++i) {
    TradeTick& t = d.rows.emplace_back();
    t.ms_of_day = static_cast<std::int32_t>(i);
    t.price = 1.5;
    t.condition = decode::OptI32::of(41);
    t.expiration = i == 0 ? 0 : 20240119;
    t.strike = 400.0;
    t.right = 'P';
  }
  d.columns.columns = {"ms_of_day", "price", "expiration"};
  d.columns.symbols.v = decode::SymbolColumn::PerRow{{"A", std::nullopt, "C"}};
  return d;
}

class TickListEntry : public PyTest {};

TEST_F(TickListEntry, FromAThreadOfOurOwn) {
  Ref typed, plain;
  {
    gil::Release unlocked;
    std::thread([&] {
      gil::Acquire lock;
      ASSERT_TRUE(lock);
      auto t = create_typed_list(decode::AnyDecoded(trades(3)));
      auto p = rows_to_pylist(decode::AnyDecoded(trades(3)));
      ASSERT_TRUE(t && p);
      typed = std::move(*t);
      plain = std::move(*p);
    }).join();
  }
  PyDict_SetItemString(globals(), "typed", typed.get());
  PyDict_SetItemString(globals(), "plain", plain.get());
  run(R"(
assert type(typed) is velqor.TradeTickList and len(typed) == 3
t = typed.to_arrow()
assert t.column_names == ['symbol', 'ms_of_day', 'price', 'expiration']
assert t.column('symbol').to_pylist() == ['A', '', 'C']
assert t.column('expiration').to_pylist() == [None, 20240119, 20240119]
assert type(plain) is list and [type(r) for r in plain] == [velqor.TradeTick] * 3
first = plain[0]
assert (first.expiration, first.strike, first.right, first.is_cancelled) == (None, None, 'P', True)
assert (plain[2].ms_of_day, plain[2].strike) == (2, 400.0)
)");
}

}  // namespace
}  // namespace velqor::py::testing
