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
  const char* class_name;
  const char* columns;
};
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

std::string describe(const Schema& s) {
  std::string out;
  for (const Field& f : s.fields) {
    if (!out.empty()) out += ' ';
    out += f.name + ':' + std::string(format_of(f.type)) + (f.nullable ? "?" : "");
  }
  return out;
}

std::string normalise(const char* columns) {
  std::istringstream in(columns);
  std::string out, token;
  while (in >> token) out += (out.empty() ? "" : " ") + token;
  return out;
}

TEST(TickSchema, EveryClassHasItsPublishedLayout) {
  ASSERT_EQ(std::size(kLayouts), decode::kTickKindCount);
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(l.class_name);
    const auto schema = tick_arrow_schema(l.class_name);
    ASSERT_TRUE(schema.has_value());
    EXPECT_EQ(describe(*schema), normalise(l.columns));
  }
}

TEST(TickSchema, OnlyExactClassNamesAreKnown) {
  for (const char* name : {"tradetick", " TradeTick", "TradeTick ", "trade_tick", "TradeTickList",
                           "", "Trade", "GreeksAll", "TRADETICK"}) {
    EXPECT_FALSE(tick_arrow_schema(name).has_value()) << '"' << name << '"';
  }
  for (std::string_view name : decode::kTickClassNames) {
    EXPECT_TRUE(tick_arrow_schema(name).has_value()) << name;
  }
}

TEST(TickSchema, ExportsAStructOfItsFieldsThatOwnsItsTexts) {
  ArrowSchema c{};
  {
    const Schema schema = *tick_arrow_schema("OptionContract");
    ASSERT_TRUE(export_schema(schema, &c));
  }  // the C schema keeps its own copies
  ASSERT_NE(c.release, nullptr);
  EXPECT_STREQ(c.format, "+s");
  EXPECT_STREQ(c.name, "");
  EXPECT_EQ(c.metadata, nullptr);
  EXPECT_EQ(c.flags, 0);
  EXPECT_EQ(c.dictionary, nullptr);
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
  c.children[2]->release = nullptr;
  c.release(&c);
  EXPECT_EQ(c.release, nullptr);
  EXPECT_STREQ(moved.name, "strike");
  moved.release(&moved);
  EXPECT_EQ(moved.release, nullptr);
}

TEST(TickSchema, NullableFieldsCarryTheNullableFlag) {
  ArrowSchema c{};
  ASSERT_TRUE(export_schema(*tick_arrow_schema("PriceTick"), &c));
  ArrowSchema t{};
  ASSERT_TRUE(export_schema(*tick_arrow_schema("OpenInterestTick"), &t));
  EXPECT_EQ(c.children[0]->flags, 0);
  ASSERT_EQ(t.n_children, 6);
  EXPECT_EQ(t.children[2]->flags, 0);              // date
  EXPECT_EQ(t.children[3]->flags, kFlagNullable);  // expiration
  EXPECT_EQ(t.children[5]->flags, kFlagNullable);  // right
  c.release(&c);
  t.release(&t);
}

// A consumer's request is matched field by field against the schema: names, formats and
// nullability, in order; metadata and other flags are no part of it, and a request it cannot
// read safely (released, missing texts or children) matches nothing.
TEST(CSchemaMatch, ARequestMatchesTheSchemaItDescribes) {
  const Schema schema = *tick_arrow_schema("OptionContract");  // u i? ... as exported: no flags
  struct Case {
    const char* what;
    void (*change)(ArrowSchema&);
    bool matches;
  };
  static const char* kMetadata = "\1\0\0\0\1\0\0\0k\1\0\0\0v";
  static ArrowSchema kChild{};
  const Case cases[] = {
      {"unchanged", [](ArrowSchema&) {}, true},
      {"metadata", [](ArrowSchema& c) { c.children[1]->metadata = kMetadata; }, true},
      {"other flags", [](ArrowSchema& c) { c.flags = kFlagMapKeysSorted; }, true},
      {"a child renamed", [](ArrowSchema& c) { c.children[0]->name = "root"; }, false},
      {"a child retyped", [](ArrowSchema& c) { c.children[1]->format = "l"; }, false},
      {"a child made nullable", [](ArrowSchema& c) { c.children[2]->flags = kFlagNullable; },
       false},
      {"a child fewer", [](ArrowSchema& c) { c.n_children = 3; }, false},
      {"a negative count", [](ArrowSchema& c) { c.n_children = -1; }, false},
      {"no children", [](ArrowSchema& c) { c.children = nullptr; }, false},
      {"a missing child", [](ArrowSchema& c) { c.children[3] = nullptr; }, false},
      {"a missing name", [](ArrowSchema& c) { c.children[0]->name = nullptr; }, false},
      {"a missing format", [](ArrowSchema& c) { c.format = nullptr; }, false},
      {"no struct", [](ArrowSchema& c) { c.format = "+l"; }, false},
      {"a nested child", [](ArrowSchema& c) { c.children[3]->n_children = 1; }, false},
      {"a dictionary", [](ArrowSchema& c) { c.children[3]->dictionary = &kChild; }, false},
      {"released", [](ArrowSchema& c) { c.release = nullptr; }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ArrowSchema c{};
    ASSERT_TRUE(export_schema(schema, &c));
    ArrowSchema saved = c;
    std::vector<ArrowSchema> children;
    for (std::int64_t i = 0; i < c.n_children; ++i) children.push_back(*c.children[i]);
    std::vector<ArrowSchema*> child_ptrs(c.children, c.children + c.n_children);
    k.change(c);
    EXPECT_EQ(c_schema_matches(c, schema), k.matches);
    // Put back what the case changed, so that the release frees what was exported.
    c = saved;
    for (std::size_t i = 0; i < children.size(); ++i) {
      c.children[i] = child_ptrs[i];
      *c.children[i] = children[i];
    }
    c.release(&c);
  }
  ArrowSchema empty{};
  ASSERT_TRUE(export_schema(Schema{}, &empty));
  EXPECT_TRUE(c_schema_matches(empty, Schema{}));
  EXPECT_FALSE(c_schema_matches(empty, schema));
  empty.release(&empty);
}

TEST(CSchemaMatch, BothSidesAreDescribedAsARefusalShowsThem) {
  const Schema schema = *tick_arrow_schema("OptionContract");
  EXPECT_EQ(describe_schema(schema),
            "symbol: string not null, expiration: int32 not null, strike: double not null, "
            "right: string not null");
  EXPECT_EQ(describe_schema(*tick_arrow_schema("PriceTick")),
            "ms_of_day: int32 not null, price: double not null, date: int32 not null");
  EXPECT_EQ(describe_schema(Schema{}), "no columns");
  ArrowSchema c{};
  ASSERT_TRUE(export_schema(schema, &c));
  EXPECT_EQ(describe_schema(c),
            "symbol: string not null, expiration: int32 not null, strike: double not null, "
            "right: string not null");
  const char* format = c.children[1]->format;
  const char* strike = c.children[2]->format;
  c.children[1]->format = "U";
  c.children[1]->flags = kFlagNullable;
  c.children[2]->format = "+w:4";
  EXPECT_EQ(describe_schema(c),
            "symbol: string not null, expiration: large_string, strike: format \"+w:4\" not "
            "null, right: string not null");
  c.children[1]->format = format;
  c.children[2]->format = strike;
  const char* root = c.format;
  c.format = "l";
  EXPECT_EQ(describe_schema(c), "a single int64 array");
  c.format = root;
  c.release(&c);
  EXPECT_EQ(describe_schema(c), "a released schema");
}

}  // namespace
}  // namespace velqor::arrow
