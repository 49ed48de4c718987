// Every column an endpoint's rows may carry: its kind's, the contract columns only where the
// endpoint asks about an option contract.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/columns/column_set.hpp"
#include "core/dravoq/endpoints/endpoint_columns.hpp"
#include "core/dravoq/endpoints/endpoint_table.hpp"

namespace velqor::endpoints {
namespace {

// Checks endpoint_columns() against the endpoint table and against the full column list of each
// row kind. One test uses chosen endpoints with hand-written answers, the other runs through the
// whole table and derives its answers from the table's flags. has() is an exact, case-sensitive
// name search shared by the checks of the first test.
bool has(const columns::ColumnSet& set, std::string_view name) {
  return std::find(set.columns.begin(), set.columns.end(), name) != set.columns.end();
}

TEST(EndpointColumns, ContractColumnsOnlyWhereAContractIsAsked) {
  struct Case {
    std::string_view endpoint;
    bool contract;
  };
  const Case cases[] = {
      {"stock_history_trade", false},       {"stock_history_quote", false},
      {"stock_history_trade_quote", false}, {"index_history_price", false},
      {"option_history_trade", true},       {"option_history_quote", true},
      {"option_history_greeks_all", true},  {"option_history_open_interest", true},
  };
  for (const Case& c : cases) {
    const EndpointSpec* e = find_endpoint(c.endpoint);
    ASSERT_NE(e, nullptr) << c.endpoint;
    const columns::ColumnSet set = endpoint_columns(*e);
    // The three contract columns come together or not at all, so each is compared with the same
    // flag.
    for (std::string_view tail : {"expiration", "strike", "right"}) {
      EXPECT_EQ(has(set, tail), c.contract) << c.endpoint << " " << tail;
    }
    // An empty set would satisfy every case that expects no contract; this rules it out.
    EXPECT_TRUE(has(set, "ms_of_day") || has(set, "date")) << c.endpoint;
  }
}

TEST(EndpointColumns, EveryRowsEndpointKeepsItsKindsOrder) {
  for (const EndpointSpec& e : kEndpoints) {
    if (e.output != Output::Ticks) continue;
    const std::vector<std::string> all = columns::all_columns(e.tick).columns;
    const std::vector<std::string> own = endpoint_columns(e).columns;
    // The endpoint's columns are the kind's in its order, less at most the contract's three.
    EXPECT_TRUE(std::includes(all.begin(), all.end(), own.begin(), own.end(),
                              [&](const std::string& a, const std::string& b) {
                                // std::includes needs both ranges sorted by this comparison, so
                                // names are ordered by their position in the kind's list. A name
                                // the kind lacks ranks behind all others and is reported as not
                                // included.
                                return std::find(all.begin(), all.end(), a) <
                                       std::find(all.begin(), all.end(), b);
                              }))
        << e.name;
    // Should an endpoint have more columns than its kind, the unsigned difference wraps to a huge
    // number and the next check fails.
    const std::size_t dropped = all.size() - own.size();
    EXPECT_TRUE(dropped == 0 || (dropped == 3 && !e.contract_columns)) << e.name;
    EXPECT_EQ(dropped == 0, e.contract_columns || !decode::kind_spec(e.tick).contract_tail)
        << e.name;
  }
}

}  // namespace
}  // namespace velqor::endpoints
