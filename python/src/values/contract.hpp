// `Contract` and `Subscription`: immutable Python values over the feed's contract and
// subscription records. A Contract names one instrument; its quote(), trade(), open_interest()
// and market_value() bind a stream kind to it, and SecType's full_trades() and
// full_open_interest() name a full stream of a security type. Both give Subscription values,
// which the subscribe methods take (their arguments are extracted here).
#pragma once

#include <Python.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "binding/types.hpp"
#include "core/kovra/types/contract.hpp"
#include "core/strelq/subscription.hpp"

namespace velqor::py {

TypeCell& contract_type();
TypeCell& subscription_type();
PyResult<Ref> create_contract_object(types::Contract value);
PyResult<Ref> create_subscription_object(strelq::Subscription value);
std::expected<const strelq::Subscription*, CastFailure> downcast_subscription(PyObject* o);

inline constexpr std::string_view kExpectedSubscription =
    "expected a Subscription value (use Contract.quote() / .trade() / .open_interest() or "
    "SecType.OPTION.full_trades())";
// A copy of a Subscription's record; anything else is a TypeError.
PyResult<strelq::Subscription> extract_subscription_arg(PyObject* o);
// Every item of an iterable, in order; the first that is not a Subscription fails the whole.
PyResult<std::vector<strelq::Subscription>> extract_subscription_list_arg(PyObject* o);

// "SPY OPTION 20261218 C 550", "AAPL STOCK".
std::string contract_text_form(const types::Contract& c);

}  // namespace velqor::py
