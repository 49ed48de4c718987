/*
 * Turns rows of the endpoint table into Python methods at compile time: market_data_methods()
 * walks the table's indices, and a row whose output is Strings yields a blocking method and an
 * awaitable one. Both take their names, signatures and docs from one static Shape per row. On a
 * call, assemble() binds and coerces the Python arguments into a RequestBuilder, then OutputForm
 * starts the request and converts its value into the Python result. The two methods differ only in
 * how they wait for that value.
 */
#include "market_data_methods.hpp"

#include <fmt/format.h>

#include <array>
#include <span>
#include <string>
#include <utility>

#include "awaitable.hpp"
#include "binding/args.hpp"
#include "blocking.hpp"
#include "chunk_stream.hpp"
#include "core/client/dravoq_calls.hpp"
#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "endpoint_docs.hpp"
#include "errors.hpp"
#include "guards.hpp"
#include "param_coercion.hpp"
#include "string_list.hpp"
#include "views.hpp"

namespace velqor::py {
namespace {

using endpoints::EndpointSpec;
using endpoints::kEndpointCount;
using endpoints::kEndpoints;
using endpoints::Output;
using endpoints::Presence;
using endpoints::RequestBuilder;

// --- the method shape of a row ------------------------------------------------------------

constexpr bool has_python_form(const EndpointSpec& e) { return e.output == Output::Strings; }

// Checked at compile time, which is what lets doc_of() dereference the result of find() without a
// null test.
consteval bool every_served_endpoint_documented() {
  for (const EndpointSpec& e : kEndpoints) {
    if (has_python_form(e) && endpoint_docs::find(e.name) == nullptr) return false;
  }
  return true;
}
static_assert(every_served_endpoint_documented(), "an endpoint method has no doc row");

constexpr std::string_view kAsyncParagraph =
    "Async companion — returns an awaitable (`asyncio.Future`). The request runs on the runtime "
    "the blocking variant uses; no second runtime is created per call.";

// What the blocking and the awaitable method of one endpoint bind by: the row's parameters, then
// timeout_ms. Built once; the signatures point into it.
struct Shape {
  std::string name, async_name, qualname, async_qualname, doc, async_doc;
  std::vector<Param> params;
  Signature blocking, awaitable;
};

std::string doc_of(const EndpointSpec& e) {
  const endpoint_docs::Row& row = *endpoint_docs::find(e.name);
  std::string doc = fmt::format("{}\n\n{}", row.summary, row.notes);
  std::string defaults;
  for (const auto& u : e.params) {
    if (u.presence != Presence::Defaulted) continue;
    const auto& info = endpoints::param_info(u.param);
    // A flag default prints as a Python literal, so false gives `False`; a text default gets
    // quotes, so x gives `"x"`. A Defaulted parameter therefore needs one of the two in its info,
    // since the text is dereferenced when there is no flag.
    const std::string value = info.default_flag ? (*info.default_flag ? "True" : "False")
                                                : fmt::format("\"{}\"", *info.default_text);
    defaults += fmt::format("\n- `{}`: `{}`", info.name, value);
  }
  if (!defaults.empty()) doc += "\n\nDefaults (upstream):" + defaults;
  return doc;
}

template <std::size_t I>
const Shape& shape() {
  // Built on the first call for this row and kept until the program ends, so views into its
  // strings and parameter list stay valid. C++ makes the initialisation of a local static run once
  // even when threads race.
  static const Shape s = [] {
    const EndpointSpec& e = kEndpoints[I];
    Shape out;
    out.name = std::string(e.name);
    out.async_name = out.name + "_async";
    out.qualname = "MarketDataView." + out.name;
    out.async_qualname = "MarketDataView." + out.async_name;
    out.doc = doc_of(e);
    out.async_doc = fmt::format("{}\n\n\n{}", out.doc, kAsyncParagraph);
    for (const auto& u : e.params) {
      const bool required = u.presence == Presence::Required;
      out.params.push_back({endpoints::param_name(u.param), !required,
                            required ? std::string_view() : std::string_view("None")});
    }
    // Must stay last: assemble() reads the timeout from the slot just after the row's own
    // parameters.
    out.params.push_back({"timeout_ms", true, "None"});
    // The flags show their Python default; their text must outlive the shape.
    for (std::size_t i = 0; i < e.params.size(); ++i) {
      if (const auto& f = endpoints::param_info(e.params[i].param).default_flag) {
        out.params[i].default_text = *f ? "True" : "False";
      }
    }
    // Set only once the parameter list is complete, because the signatures refer to it and a later
    // push_back could move its elements.
    out.blocking = {out.qualname, out.params};
    out.awaitable = {out.async_qualname, out.params};
    return out;
  }();
  return s;
}

// --- argument binding and the request -----------------------------------------------------

constexpr std::size_t kMaxParams = 32;
// The extra one is the timeout_ms slot: a row of 31 parameters fills all 32 slots, and one of 32
// would stop the build.
static_assert([] {
  for (const EndpointSpec& e : kEndpoints) {
    if (e.params.size() + 1 > kMaxParams) return false;
  }
  return true;
}());

// Binds the arguments, coerces them in declared order and fills the endpoint's builder.
PyResult<RequestBuilder> assemble(const EndpointSpec& e, const Signature& sig, const FastArgs& a) {
  // Starts as all nulls, so a slot still null after binding means the argument was omitted.
  std::array<PyObject*, kMaxParams> slots{};
  const std::span<PyObject*> bound(slots.data(), sig.params.size());
  if (!bind_args(sig, a, bound)) return raised();
  RequestBuilder builder(e);
  for (std::size_t i = 0; i < e.params.size(); ++i) {
    PyObject* o = bound[i];
    const endpoints::ParamUse& u = e.params[i];
    // None skips an optional parameter and leaves the builder without a value for it. For a
    // required one, None goes on to the coercion, which decides whether it is acceptable.
    if (o == nullptr || (o == Py_None && u.presence != Presence::Required)) continue;
    auto value = coerce_param(u.param, o, endpoints::param_name(u.param));
    if (!value) return raised();
    // The value has already passed its coercion, so a refusal by the builder is raised as an
    // internal failure rather than as a bad argument.
    if (auto s = builder.set(u.param, std::move(*value)); !s) {
      return std::unexpected(raise_panic(s.error().display()));
    }
  }
  // Null and None both leave the builder's timeout unset, while an explicit 0 is passed on as a
  // value.
  if (PyObject* t = bound[e.params.size()]; t != nullptr && t != Py_None) {
    auto ms = arg::u64(t, "timeout_ms");
    if (!ms) return raised();
    builder.set_timeout_ms(*ms);
  }
  return builder;
}

client::ClientPtr view_client(PyObject* self) {
  return value_of<MarketDataViewValue>(self).core->historical();
}

// --- results by output --------------------------------------------------------------------

template <Output O>
struct OutputForm;

// The texts of one column, as a StringList named after it.
template <>
struct OutputForm<Output::Strings> {
  // Started on the calling thread: inside a chunk handler the pull's permits go along.
  static auto start(client::ClientPtr c, RequestBuilder r) {
    return client::list_call(std::move(c), std::move(r), handler_held_permits());
  }
  static PyResult<Ref> convert(const EndpointSpec& e, std::vector<std::string>&& texts) {
    return create_string_list_object({std::move(texts), std::string(e.text_column)});
  }
};

template <std::size_t I>
PyObject* blocking_method(PyObject* self, FastArgs a) {
  constexpr const EndpointSpec& e = kEndpoints[I];
  using Form = OutputForm<e.output>;
  auto request = assemble(e, shape<I>().blocking, a);
  if (!request) return nullptr;
  // Comes after the arguments are checked, so a bad argument raises its own error even inside a
  // handler, and before the request is started.
  if (!refuse_inside_handler()) return nullptr;
  auto value = run_blocking([&] { return Form::start(view_client(self), std::move(*request)); });
  if (!value) return nullptr;
  auto result = Form::convert(e, std::move(*value));
  return hand_over(std::move(result));
}

template <std::size_t I>
PyObject* awaitable_method(PyObject* self, FastArgs a) {
  constexpr const EndpointSpec& e = kEndpoints[I];
  using Form = OutputForm<e.output>;
  auto request = assemble(e, shape<I>().awaitable, a);
  if (!request) return nullptr;
  // The client is looked up now and captured by value, so the starter needs no access to self
  // later. The request is moved out when the starter runs, which makes the starter good for one
  // run.
  auto future = run_awaitable(
      [client = view_client(self), request = std::move(*request)]() mutable {
        return Form::start(client, std::move(request));
      },
      [](auto&& value) { return Form::convert(kEndpoints[I], std::move(value)); });
  return hand_over(std::move(future));
}

template <std::size_t I>
void add_methods(std::vector<MethodSpec>& out) {
  // The body is discarded at compile time for other rows. This is needed, not just thrifty:
  // OutputForm is defined for Strings alone, so instantiating the methods for another output would
  // not compile.
  if constexpr (has_python_form(kEndpoints[I])) {
    const Shape& s = shape<I>();
    out.push_back(method<&blocking_method<I>>(s.name, s.blocking, s.doc));
    out.push_back(method<&awaitable_method<I>>(s.async_name, s.awaitable, s.async_doc));
  }
}

// The comma fold runs left to right, so the methods come out in table order, each blocking one
// directly before its async twin.
template <std::size_t... I>
std::vector<MethodSpec> all_methods(std::index_sequence<I...>) {
  std::vector<MethodSpec> out;
  (add_methods<I>(out), ...);
  return out;
}

}  // namespace

std::vector<MethodSpec> market_data_methods() {
  return all_methods(std::make_index_sequence<kEndpointCount>{});
}

}  // namespace velqor::py
