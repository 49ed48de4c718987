// The checks behind the Python Contract.option factory: four texts become one option contract
// of the real-time feed, or the invalid-parameter error of the first text that fails.
#pragma once

#include <string_view>

#include "core/error/error.hpp"
#include "core/kovra/types/contract.hpp"

namespace velqor::endpoints {

// Checks the expiration (YYYYMMDD or YYYY-MM-DD naming a day of 1900-2100), then the right
// (call or put), then the strike (a positive dollar amount that fits in signed 32-bit
// thousandths after rounding halves away from zero). The symbol is taken as given.
Result<types::Contract> make_option_contract(std::string_view symbol, std::string_view expiration,
                                             std::string_view strike, std::string_view right);

}  // namespace velqor::endpoints
