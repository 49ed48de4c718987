/*
 * Checks the Arrow schemas derived for tick classes against a table written out by hand, then
 * checks their export to the Arrow C interface. Each expected layout is a compact string, and the
 * derived schema is rendered into the same notation, so one string comparison covers names, types,
 * nullability and order. The export tests read the C structs directly and call their release
 * callbacks, because ownership is part of what is being tested. A changed column therefore needs
 * its entry in the table changed as well.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "core/arrow/schema.hpp"
#include "core/arrow/tick_columns.hpp"
#include "core/dravoq/decode/tick_kind.hpp"

namespace velqor::arrow {
namespace {

// The published column layout of every tick class, written out by hand: name:type with the
// types i (Int32), l (Int64), g (Float64), u (Utf8) and "?" for a nullable column. The schema
// the tick-kind table derives must match it column for column.
struct Layout {
  // This name is the key handed to the schema lookup and also the label of a failure, so it must
  // be spelled exactly as the lookup knows it.
  const char* class_name;
  // Long layouts are split over adjacent literals, which the compiler joins without a separator.
  // Each piece but the last must therefore end in a space, or two columns would fuse into one
  // token.
  const char* columns;
};
// Entries are looked up by class name, so their order is free, whereas the order of the columns
// inside an entry is compared.
const Layout kLayouts[] = {
    {"TradeTick",
     "ms_of_day:i sequence:i ext_condition1:i? ext_condition2:i? ext_condition3:i? "
     "ext_condition4:i? condition:i? size:i exchange:i? price:g condition_flags:i "
     "price_flags:i volume_type:i records_back:i date:i expiration:i? strike:g? right:u?"},
    {"QuoteTick",
     "ms_of_day:i bid_size:i bid_exchange:i? bid:g bid_condition:i? ask_size:i "
     "ask_exchange:i? ask:g ask_condition:i? date:i expiration:i? strike:g? right:u?"},
    {"TradeQuoteTick",
     "ms_of_day:i sequence:i ext_condition1:i? ext_condition2:i? ext_condition3:i? "
     "ext_condition4:i? condition:i? size:i exchange:i? price:g condition_flags:i "
     "price_flags:i volume_type:i records_back:i quote_ms_of_day:i bid_size:i "
     "bid_exchange:i? bid:g bid_condition:i? ask_size:i ask_exchange:i? ask:g "
     "ask_condition:i? date:i expiration:i? strike:g? right:u?"},
    {"OhlcTick",
     "ms_of_day:i open:g high:g low:g close:g volume:l count:l vwap:g date:i expiration:i? "
     "strike:g? right:u?"},
    {"EodTick",
     "created_ms_of_day:i last_trade_ms_of_day:i open:g high:g low:g close:g volume:l "
     "count:l bid_size:i bid_exchange:i? bid:g bid_condition:i? ask_size:i ask_exchange:i? "
     "ask:g ask_condition:i? date:i expiration:i? strike:g? right:u?"},
    {"OpenInterestTick", "ms_of_day:i open_interest:i date:i expiration:i? strike:g? right:u?"},
    {"MarketValueTick",
     "ms_of_day:i market_bid:g market_ask:g market_price:g date:i expiration:i? strike:g? "
     "right:u?"},
    {"PriceTick", "ms_of_day:i price:g date:i"},
    {"IndexPriceAtTimeTick",
     "ms_of_day:i sequence:i ext_condition1:i? ext_condition2:i? ext_condition3:i? "
     "ext_condition4:i? condition:i? size:i exchange:i? price:g date:i"},
    {"InterestRateTick", "date:i rate:g"},
    {"IvTick",
     "ms_of_day:i bid:g bid_implied_volatility:g midpoint:g implied_volatility:g ask:g "
     "ask_implied_volatility:g iv_error:g underlying_ms_of_day:i underlying_price:g date:i "
     "expiration:i? strike:g? right:u?"},
    {"CalendarDay", "date:i open_time:i close_time:i status:u"},
    {"OptionContract", "symbol:u expiration:i strike:g right:u"},
    {"GreeksAllTick",
     "ms_of_day:i bid:g ask:g implied_volatility:g delta:g gamma:g theta:g vega:g rho:g "
     "iv_error:g vanna:g charm:g vomma:g veta:g speed:g zomma:g color:g ultima:g d1:g d2:g "
     "dual_delta:g dual_gamma:g epsilon:g lambda:g vera:g underlying_ms_of_day:i "
     "underlying_price:g date:i expiration:i? strike:g? right:u?"},
    {"GreeksEodTick",
     "ms_of_day:i open:g high:g low:g close:g volume:l count:l bid_size:i bid_exchange:i? "
     "bid:g bid_condition:i? ask_size:i ask_exchange:i? ask:g ask_condition:i? delta:g "
     "theta:g vega:g rho:g epsilon:g lambda:g gamma:g vanna:g charm:g vomma:g veta:g vera:g "
     "speed:g zomma:g color:g ultima:g d1:g d2:g dual_delta:g dual_gamma:g "
     "implied_volatility:g iv_error:g underlying_ms_of_day:i underlying_price:g date:i "
     "expiration:i? strike:g? right:u?"},
    {"GreeksFirstOrderTick",
     "ms_of_day:i bid:g ask:g delta:g theta:g vega:g rho:g epsilon:g lambda:g "
     "implied_volatility:g iv_error:g underlying_ms_of_day:i underlying_price:g date:i "
     "expiration:i? strike:g? right:u?"},
    {"GreeksSecondOrderTick",
     "ms_of_day:i bid:g ask:g gamma:g vanna:g charm:g vomma:g veta:g implied_volatility:g "
     "iv_error:g underlying_ms_of_day:i underlying_price:g date:i expiration:i? strike:g? "
     "right:u?"},
    {"GreeksThirdOrderTick",
     "ms_of_day:i bid:g ask:g speed:g zomma:g color:g ultima:g implied_volatility:g "
     "iv_error:g underlying_ms_of_day:i underlying_price:g date:i expiration:i? strike:g? "
     "right:u?"},
    {"TradeGreeksAllTick",
     "ms_of_day:i sequence:i ext_condition1:i? ext_condition2:i? ext_condition3:i? "
     "ext_condition4:i? condition:i? size:i exchange:i? price:g delta:g theta:g vega:g rho:g "
     "epsilon:g lambda:g gamma:g vanna:g charm:g vomma:g veta:g vera:g speed:g zomma:g "
     "color:g ultima:g d1:g d2:g dual_delta:g dual_gamma:g implied_volatility:g iv_error:g "
     "underlying_ms_of_day:i underlying_price:g date:i expiration:i? strike:g? right:u?"},
    {"TradeGreeksFirstOrderTick",
     "ms_of_day:i sequence:i ext_condition1:i? ext_condition2:i? ext_condition3:i? "
     "ext_condition4:i? condition:i? size:i exchange:i? price:g delta:g theta:g vega:g rho:g "
     "epsilon:g lambda:g implied_volatility:g iv_error:g underlying_ms_of_day:i "
     "underlying_price:g date:i expiration:i? strike:g? right:u?"},
    {"TradeGreeksSecondOrderTick",
     "ms_of_day:i sequence:i ext_condition1:i? ext_condition2:i? ext_condition3:i? "
     "ext_condition4:i? condition:i? size:i exchange:i? price:g gamma:g vanna:g charm:g "
     "vomma:g veta:g implied_volatility:g iv_error:g underlying_ms_of_day:i "
     "underlying_price:g date:i expiration:i? strike:g? right:u?"},
    {"TradeGreeksThirdOrderTick",
     "ms_of_day:i sequence:i ext_condition1:i? ext_condition2:i? ext_condition3:i? "
     "ext_condition4:i? condition:i? size:i exchange:i? price:g speed:g zomma:g color:g "
     "ultima:g implied_volatility:g iv_error:g underlying_ms_of_day:i underlying_price:g "
     "date:i expiration:i? strike:g? right:u?"},
    {"TradeGreeksImpliedVolatilityTick",
     "ms_of_day:i sequence:i ext_condition1:i? ext_condition2:i? ext_condition3:i? "
     "ext_condition4:i? condition:i? size:i exchange:i? price:g implied_volatility:g "
     "iv_error:g underlying_ms_of_day:i underlying_price:g date:i expiration:i? strike:g? "
     "right:u?"},
};

// Renders a schema in the notation of the table. A nullable Int32 field named condition becomes
// "condition:i?" and a required Float64 field named price becomes "price:g". The letters come from
// format_of, so a wrong type mapping shows up here too.
std::string describe(const Schema& s) {
  std::string out;
  for (const Field& f : s.fields) {
    // The separator goes in front of every field but the first, which leaves no trailing space to
    // upset the comparison.
    if (!out.empty()) out += ' ';
    out += f.name + ':' + std::string(format_of(f.type)) + (f.nullable ? "?" : "");
  }
  return out;
}

// Splits on any whitespace and joins the tokens with single spaces, so doubled or trailing spaces
// in the table cannot fail a comparison. It does not repair a missing space.
std::string normalise(const char* columns) {
  std::istringstream in(columns);
  std::string out, token;
  while (in >> token) out += (out.empty() ? "" : " ") + token;
  return out;
}

TEST(TickSchema, EveryClassHasItsPublishedLayout) {
  // The loop below visits only what the table lists, so a kind added without a layout would go
  // unnoticed without this count.
  ASSERT_EQ(std::size(kLayouts), decode::kTickKindCount);
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.class_name);
    const auto schema = tick_arrow_schema(l.class_name);
    // Must be an ASSERT because the next line dereferences the optional. It ends the whole test at
    // the first unknown class, while a mere layout difference lets the loop go on to the other
    // classes.
    ASSERT_TRUE(schema.has_value());
    EXPECT_EQ(describe(*schema), normalise(l.columns));
  }
}

TEST(TickSchema, OnlyExactClassNamesAreKnown) {
  // Near misses of a real name: other case, a space before or after, an underscore, a suffix, a
  // cut-off name and the empty text. None may be trimmed, folded or completed into a match.
  for (const char* name : {"tradetick", " TradeTick", "TradeTick ", "trade_tick", "TradeTickList",
                           "", "Trade", "GreeksAll", "TRADETICK"}) {
    EXPECT_FALSE(tick_arrow_schema(name).has_value()) << '"' << name << '"';
  }
  // The other direction: every name in the decoder's own list must be found, which ties the lookup
  // to that list rather than to the table above.
  for (std::string_view name : decode::kTickClassNames) {
    EXPECT_TRUE(tick_arrow_schema(name).has_value()) << name;
  }
}

TEST(TickSchema, ExportsAStructOfItsFieldsThatOwnsItsTexts) {
  ArrowSchema c{};
  {
    // The source schema lives only in this inner block. The names and formats read below would
    // dangle if the export had borrowed its strings.
    const Schema schema = *tick_arrow_schema("OptionContract");
    ASSERT_TRUE(export_schema(schema, &c));
  }  // the C schema keeps its own copies
  // In the Arrow C data interface a null release marks a struct as released, so a live export must
  // have one. The test also calls it further down.
  ASSERT_NE(c.release, nullptr);
  // "+s" is the Arrow format string for a struct, whose children are the columns.
  EXPECT_STREQ(c.format, "+s");
  EXPECT_STREQ(c.name, "");
  EXPECT_EQ(c.metadata, nullptr);
  EXPECT_EQ(c.flags, 0);
  EXPECT_EQ(c.dictionary, nullptr);
  // The loop indexes four children, so a smaller count has to stop the test here.
  ASSERT_EQ(c.n_children, 4);
  const char* formats[] = {"u", "i", "g", "u"};
  const char* names[] = {"symbol", "expiration", "strike", "right"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(c.children[i]->format, formats[i]);
    EXPECT_STREQ(c.children[i]->name, names[i]);
    EXPECT_EQ(c.children[i]->flags, 0);
    EXPECT_EQ(c.children[i]->n_children, 0);
    EXPECT_EQ(c.children[i]->metadata, nullptr);
  }
  // A consumer may move a child out and release it after the parent.
  ArrowSchema moved = *c.children[2];
  // Clearing the callback marks the child as moved, so the parent's release passes over it.
  // Otherwise both the parent and the moved copy would release the same memory.
  c.children[2]->release = nullptr;
  c.release(&c);
  EXPECT_EQ(c.release, nullptr);
  // Read after the parent is gone: the child's name must belong to the child and not to storage
  // shared with its parent.
  EXPECT_STREQ(moved.name, "strike");
  moved.release(&moved);
  // Release has to clear its own callback, which is how a consumer can tell that nothing is left
  // to release.
  EXPECT_EQ(moved.release, nullptr);
}

// The flag is the only place where the C schema tells nullability, since the format string is the
// same for a nullable and a required column of one type.
TEST(TickSchema, NullableFieldsCarryTheNullableFlag) {
  ArrowSchema c{};
  ASSERT_TRUE(export_schema(*tick_arrow_schema("PriceTick"), &c));
  ArrowSchema t{};
  ASSERT_TRUE(export_schema(*tick_arrow_schema("OpenInterestTick"), &t));
  EXPECT_EQ(c.children[0]->flags, 0);
  // The columns are ms_of_day, open_interest, date, expiration, strike and right, so index 2 is
  // the last required one and 3 to 5 are the contract tail.
  ASSERT_EQ(t.n_children, 6);
  EXPECT_EQ(t.children[2]->flags, 0);              // date
  EXPECT_EQ(t.children[3]->flags, kFlagNullable);  // expiration
  EXPECT_EQ(t.children[5]->flags, kFlagNullable);  // right
  // Each export owns its own memory and needs its own release; the order between the two does not
  // matter.
  c.release(&c);
  t.release(&t);
}

}  // namespace
}  // namespace velqor::arrow
