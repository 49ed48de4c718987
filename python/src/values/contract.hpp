// `Contract` and `Subscription`: immutable Python values over the feed's contract and
// subscription records. A Contract names one instrument; its quote(), trade(), open_interest()
// and market_value() bind a stream kind to it, and SecType's full_trades() and
// full_open_interest() name a full stream of a security type. Both give Subscription values,
// which the subscribe methods take.
#pragma once

#include <Python.h>

#include <expected>
#include <string>

#include "binding/types.hpp"
#include "core/kovra/types/contract.hpp"
#include "core/strelq/subscription.hpp"

namespace velqor::py {

TypeCell& contract_type();
TypeCell& subscription_type();
PyResult<Ref> create_contract_object(types::Contract value);
PyResult<Ref> create_subscription_object(strelq::Subscription value);
std::expected<const strelq::Subscription*, CastFailure> downcast_subscription(PyObject* o);

// "SPY OPTION 20261218 C 550", "AAPL STOCK".
std::string contract_text_form(const types::Contract& c);

}  // namespace velqor::py
