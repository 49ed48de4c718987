// The market-data methods of MarketDataView, generated from the endpoint table. For every
// endpoint there is a blocking method named after the endpoint and an awaitable one with the
// suffix `_async`, both made by one frame over the endpoint's row:
//
// - signature: the row's required parameters, positional or keyword, then the others
//   keyword-only, then `timeout_ms`; every option defaults to None except, on the blocking form,
//   the flags, which show their request default (True or False). Omitted, None or the default
//   send the same request. The text signature, the binding errors ("MarketDataView.<method>()
//   ...") and the docs derive from the row and its documentation row (endpoint_docs.hpp);
// - coercion of each argument by its parameter's kind, in declared order, with the note
//   "while processing '<name>'" on the first failure; None counts as omitted;
// - the request builder filled from the arguments and `timeout_ms` (0: no deadline; absent: the
//   configured one);
// - the call and the conversion of its value into the Python result (call_endpoint_*).
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "binding/args.hpp"
#include "binding/fault.hpp"
#include "binding/ref.hpp"
#include "binding/types.hpp"
#include "core/client/dravoq_calls.hpp"
#include "core/dravoq/endpoints/request_builder.hpp"
#include "historical/endpoint_docs.hpp"
#include "historical/endpoint_progress.hpp"
#include "runtime/progress.hpp"

namespace velqor::py {

// In endpoint-table order: each endpoint's blocking method, then its `_async` method.
std::vector<MethodSpec> market_data_methods();

// Publishes `check_market_data_call(endpoint, /, *args, **kwargs)` (in velqor._hooks): the checks
// the method of `endpoint` makes of those arguments before it sends anything, made without a
// client (None, or the exception the call would raise).
PyStatus publish_check_market_data_call(PyObject* module);

// The request `MarketDataView.<endpoint>(*args, **kwargs)` binds, for the arguments
// `(endpoint, *args, **kwargs)` of a private function named `function` (its TypeError without
// `endpoint`), made without a client: that call's binding and coercion, with its exceptions.
PyResult<endpoints::RequestBuilder> bind_market_data_call(std::string_view function,
                                                          const FastArgs& a);

using ResultForm = endpoint_docs::Form;

// One argument as the request builder holds the parameter (text, symbol list, 32-bit integer,
// float or flag, by the parameter's kind); a failure is the converter's exception with the note
// "while processing '<name>'" (`note_name` in place of the parameter's name when given). The
// caller skips None for the options.
PyResult<endpoints::ParamValue> coerce_endpoint_arg(endpoints::Param param, PyObject* value,
                                                    std::string_view note_name = {});

// A parameter's value as the builder holds it, as a Python object: a str, a list of str, a float,
// an int or a bool (None where absent), which the method's coercion takes back unchanged.
PyResult<Ref> param_value_object(const endpoints::ParamValue& value);
// The values of the endpoint's parameters that are set (a dict by name, in the endpoint's order).
PyResult<Ref> request_parameters(const endpoints::EndpointSpec& e,
                                 const std::array<endpoints::ParamValue, endpoints::kParamCount>&
                                     values);
// The checks a call makes before it sends anything (the required dates of a rows endpoint, then
// the request's normalisation), with the call's exception; the prepared request.
PyResult<endpoints::PreparedRequest> prepare_checked(const endpoints::RequestBuilder& request);

// The endpoint's description: its summary line, the notes (led by "This endpoint is updated
// overnight." for the text endpoints) and the "Defaults (upstream):" list of its defaulted
// parameters. The view's blocking method carries it after its signature, the builder class as
// its own documentation.
std::string endpoint_doc(const endpoints::EndpointSpec& endpoint);

// The form the view's methods of the endpoint return.
ResultForm view_result_form(const endpoints::EndpointSpec& endpoint);

// The call behind every market-data method, for any surface that runs an endpoint from a filled
// request: the text endpoints go through list_call (StringList named after the text column),
// the others through buffered_call (their typed list, or a plain `list` of row objects for
// ResultForm::PlainList). The call holds `client` until it has unwound. A form that does not fit
// the endpoint's output is a fault (the panic exception).
//
// Blocking: the delivery-handler guard (nothing is sent when it refuses), then the call in the
// interruptible driver (Ctrl-C cancels it), then the conversion with the lock held.
// `progress`, when given, reports what the call counts (runtime/progress.hpp).
PyResult<Ref> call_endpoint_blocking(client::ClientPtr client, endpoints::RequestBuilder request,
                                     ResultForm form,
                                     std::shared_ptr<ProgressReport> progress = {});
// Awaitable: a future of the running loop (its RuntimeError when there is none, nothing
// started); the call starts at once; conversion on the blocking pool; no guard.
PyResult<Ref> call_endpoint_awaitable(client::ClientPtr client, endpoints::RequestBuilder request,
                                      ResultForm form,
                                      std::shared_ptr<ProgressReport> progress = {});

}  // namespace velqor::py
