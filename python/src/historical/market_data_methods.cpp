/*
 * Turns each row of the endpoint table into a blocking and an awaitable method, and runs the calls
 * made through them. A call is bound against the signature kept in its Shape, coerced and put into
 * a RequestBuilder by assemble, then goes to the view's cache or to call_endpoint_blocking or
 * call_endpoint_awaitable, which convert the decoded answer to the endpoint's result form. The
 * argument check binds by the same path without a client, so both raise the same errors. Failures
 * travel as an empty result with the Python exception already set, which each caller passes on.
 */
#include "historical/market_data_methods.hpp"

#include <fmt/format.h>

#include <array>
#include <span>
#include <string>
#include <utility>

#include "binding/args.hpp"
#include "binding/module.hpp"
#include "core/client/dravoq_calls.hpp"
#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "historical/cached_calls.hpp"
#include "historical/chunk_stream.hpp"
#include "historical/endpoint_coercion.hpp"
#include "historical/endpoint_docs.hpp"
#include "historical/market_data_view.hpp"
#include "rows/string_list.hpp"
#include "rows/tick_lists.hpp"
#include "runtime/awaitable.hpp"
#include "runtime/blocking.hpp"
#include "runtime/guards.hpp"
#include "services/errors.hpp"
#include "values/coerce.hpp"

namespace velqor::py {
namespace {

using endpoints::EndpointSpec;
using endpoints::kEndpointCount;
using endpoints::kEndpoints;
using endpoints::Output;
using endpoints::Presence;
using endpoints::RequestBuilder;
using EndpointParam = endpoints::Param;

// Turns a coercion's result into the variant the builder takes. On failure the exception is
// already set, and this adds the parameter's name to it. It serves the coercions that are called
// without a name; arg::i32 and arg::boolean receive the name themselves and bypass it.
template <class T>
PyResult<endpoints::ParamValue> noted(PyResult<T> r, std::string_view name) {
  if (!r) {
    add_param_note(name);
    return raised();
  }
  return endpoints::ParamValue(std::move(*r));
}

}  // namespace

// Converts one argument by the coercion its parameter has in the table. A caller that knows the
// argument under another name passes note_name, which then replaces the table's name in the error;
// when it is empty the table's name is used.
PyResult<endpoints::ParamValue> coerce_endpoint_arg(EndpointParam p, PyObject* o,
                                                    std::string_view note_name) {
  const std::string_view name = note_name.empty() ? endpoints::param_name(p) : note_name;
  switch (coercion_of(p)) {
    case Coercion::Text:
      return noted(coerce_str_or_enum_arg(o), name);
    case Coercion::Date:
      return noted(coerce_date_arg(o), name);
    case Coercion::Time:
      return noted(coerce_time_arg(o), name);
    case Coercion::Symbols:
      return noted(coerce_symbols_arg(o), name);
    case Coercion::Double:
      return noted(arg::f64_bare(o), name);
    case Coercion::Int32: {
      auto v = arg::i32(o, name);
      if (!v) return raised();
      return endpoints::ParamValue(*v);
    }
    case Coercion::Flag: {
      auto v = arg::boolean(o, name);
      if (!v) return raised();
      return endpoints::ParamValue(*v);
    }
  }
  // The switch has a case for each Coercion and no default, so a compiler can warn about a new
  // enumerator without one. This line then catches such a value at run time instead of running off
  // the end of the function.
  return std::unexpected(raise_panic("unknown coercion"));
}

// The way back from a held value to a Python object, with one overload per alternative of the
// variant. An alternative added to ParamValue without an overload either fails to compile or
// converts implicitly to one of these, so it needs its own.
PyResult<Ref> param_value_object(const endpoints::ParamValue& value) {
  struct Visit {
    PyResult<Ref> operator()(std::monostate) const { return Ref::borrow(Py_None); }
    PyResult<Ref> operator()(const std::string& s) const {
      Ref out = to_str(s);
      if (!out) return raised();
      return out;
    }
    // Builds a new list in the stored order, so even a single symbol comes back as a list of one
    // text. PyList_Append takes its own reference, which lets `item` release its one at the end of
    // each turn.
    PyResult<Ref> operator()(const std::vector<std::string>& list) const {
      Ref out = Ref::steal(PyList_New(0));
      if (!out) return raised();
      for (const std::string& s : list) {
        Ref item = to_str(s);
        if (!item || PyList_Append(out.get(), item.get()) < 0) return raised();
      }
      return out;
    }
    PyResult<Ref> operator()(double d) const {
      Ref out = Ref::steal(PyFloat_FromDouble(d));
      if (!out) return raised();
      return out;
    }
    PyResult<Ref> operator()(std::int32_t i) const {
      Ref out = Ref::steal(PyLong_FromLong(i));
      if (!out) return raised();
      return out;
    }
    // True and False are shared objects and not newly created ones, hence borrow where the numbers
    // use steal.
    PyResult<Ref> operator()(bool b) const { return Ref::borrow(b ? Py_True : Py_False); }
  };
  return std::visit(Visit{}, value);
}

// `values` is indexed by the Param enumerator and not by position in the endpoint, so it has a
// slot for every parameter there is. Walking e.params picks the endpoint's own and gives the dict
// their declared order.
PyResult<Ref> request_parameters(const EndpointSpec& e,
                                 const std::array<endpoints::ParamValue, endpoints::kParamCount>&
                                     values) {
  Ref out = Ref::steal(PyDict_New());
  if (!out) return raised();
  for (const endpoints::ParamUse& u : e.params) {
    const endpoints::ParamValue& v = values[static_cast<std::size_t>(u.param)];
    // A parameter without a value is left out of the dict, so a reader can tell it from one that
    // was given or defaulted.
    if (std::holds_alternative<std::monostate>(v)) continue;
    auto item = param_value_object(v);
    if (!item) return raised();
    // The name is a string_view, which need not end in a null character, so it is copied into a
    // string for the C call. The temporary lives until the call has returned.
    if (PyDict_SetItemString(out.get(), std::string(endpoints::param_name(u.param)).c_str(),
                             item->get()) < 0) {
      return raised();
    }
  }
  return out;
}

// Makes the checks that come before sending: first the required dates, for endpoints that answer
// with rows, then the normalisation by endpoints::prepare. Either failure is raised as a Python
// exception. With both wrong, the caller sees the one about the dates.
PyResult<endpoints::PreparedRequest> prepare_checked(const RequestBuilder& request) {
  if (request.endpoint().output == Output::Ticks) {
    if (auto dates = request.check_required_dates(); !dates) {
      return std::unexpected(raise(std::move(dates).error()));
    }
  }
  auto prepared = endpoints::prepare(request);
  if (!prepared) return std::unexpected(raise(std::move(prepared).error()));
  return std::move(*prepared);
}

namespace {

// --- the method shape of a row ------------------------------------------------------------

using endpoint_docs::Form;

// Proves that rows and endpoints match one to one. The loop finds endpoints with no row or with
// two, and the final comparison of sizes finds a row that names no endpoint: with 3 endpoints and
// 4 rows, the loop could pass but 4 == 3 fails.
consteval bool every_endpoint_documented_once() {
  for (const EndpointSpec& e : kEndpoints) {
    int rows = 0;
    for (const endpoint_docs::Row& r : endpoint_docs::kRows) rows += r.endpoint == e.name;
    if (rows != 1) return false;
  }
  return std::size(endpoint_docs::kRows) == kEndpointCount;
}
static_assert(every_endpoint_documented_once(),
              "every endpoint needs exactly one documentation row, and every row an endpoint");

// The text endpoints answer with a StringList; every other endpoint with rows, as a typed list
// or a plain list.
constexpr bool form_fits(const EndpointSpec& e, Form f) {
  // Compares two truths, so it holds when both are about texts or neither is. Output::Strings with
  // TypedList gives true == false and is refused, as is a rows endpoint with StringList.
  return (e.output == Output::Strings) == (f == Form::StringList);
}
consteval bool every_form_fits() {
  for (const EndpointSpec& e : kEndpoints) {
    // Dereferences the result of find directly; the assertion above has shown that the row exists.
    if (!form_fits(e, endpoint_docs::find(e.name)->form)) return false;
  }
  return true;
}
static_assert(every_form_fits(), "a documentation row's form does not fit the endpoint's output");

constexpr std::string_view kAsyncParagraph =
    "Async companion — returns an awaitable (`asyncio.Future`).\n"
    "The request runs on the runtime the blocking variant uses; no second runtime is created "
    "per call.";

// What the blocking and the awaitable method of one endpoint bind by: the row's parameters, then
// timeout_ms. The two forms differ only in the flags' shown default. Built once; the signatures
// point into it.
struct Shape {
  std::string name, async_name, qualname, async_qualname, doc, async_doc;
  std::vector<Param> blocking_params, awaitable_params;
  Signature blocking, awaitable;
};

}  // namespace

// Builds the docstring in a fixed order: summary, blank line, overnight sentence for text
// endpoints, notes, progress paragraph, then the defaults. Each optional part brings its own
// leading line breaks, so leaving one out leaves no gap. The awaitable method's text is this one
// with kAsyncParagraph added.
std::string endpoint_doc(const EndpointSpec& e) {
  const endpoint_docs::Row& row = *endpoint_docs::find(e.name);
  std::string doc = fmt::format("{}\n\n", row.summary);
  if (row.form == Form::StringList) doc += fmt::format("{} ", endpoint_docs::kOvernight);
  doc += row.notes;
  if (reports_progress(e)) doc += fmt::format("\n\n{}", kProgressDoc);
  std::string defaults;
  for (const auto& u : e.params) {
    // Lists just the parameters that the request fills in by itself; required ones and options
    // without a default have no value to show.
    if (u.presence != Presence::Defaulted) continue;
    const auto& info = endpoints::param_info(u.param);
    // A flag as the service's defaults are written, a text in double quotes.
    const std::string value = info.default_flag ? (*info.default_flag ? "true" : "false")
                                                : fmt::format("\"{}\"", *info.default_text);
    // A flag whose default is false reads `false`, while a text keeps its double quotes inside the
    // backticks, so an empty or numeric-looking text can still be recognised as text.
    defaults += fmt::format("\n- `{}`: `{}`", info.name, value);
  }
  if (!defaults.empty()) doc += "\n\nDefaults (upstream):" + defaults;
  return doc;
}

namespace {

// One static per endpoint index, built on first use; the language makes that initialisation happen
// once even when threads race for it. Callers may keep references into it for the rest of the
// program.
template <std::size_t I>
const Shape& shape() {
  static const Shape s = [] {
    const EndpointSpec& e = kEndpoints[I];
    Shape out;
    out.name = std::string(e.name);
    out.async_name = out.name + "_async";
    out.qualname = "MarketDataView." + out.name;
    out.async_qualname = "MarketDataView." + out.async_name;
    out.doc = endpoint_doc(e);
    out.async_doc = fmt::format("{}\n\n\n{}", out.doc, kAsyncParagraph);
    for (const auto& u : e.params) {
      const bool required = u.presence == Presence::Required;
      const std::string_view shown = required ? std::string_view() : std::string_view("None");
      out.awaitable_params.push_back({endpoints::param_name(u.param), !required, shown});
      // The blocking form shows a flag's request default, so that omitting it reads as what
      // is sent; the text must outlive the shape.
      const auto& flag = endpoints::param_info(u.param).default_flag;
      // A flag that defaults to true is shown as True here and as None in the awaitable signature.
      // Omitting it has the same effect in both, as assemble leaves the builder's default in
      // place.
      out.blocking_params.push_back({endpoints::param_name(u.param), !required,
                                     flag ? std::string_view(*flag ? "True" : "False") : shown});
    }
    // timeout_ms has to follow directly after the endpoint's parameters, and progress after it,
    // because assemble finds them by position at params.size() and params.size() + 1.
    out.awaitable_params.push_back({"timeout_ms", true, "None"});
    out.blocking_params.push_back({"timeout_ms", true, "None"});
    if (reports_progress(e)) {
      out.awaitable_params.push_back({"progress", true, "None"});
      out.blocking_params.push_back({"progress", true, "None"});
    }
    out.blocking = {out.qualname, out.blocking_params};
    out.awaitable = {out.async_qualname, out.awaitable_params};
    return out;
  }();
  return s;
}

// --- argument binding and the request -----------------------------------------------------

constexpr std::size_t kMaxParams = 32;
// The 2 stands for timeout_ms and progress. An endpoint with 30 parameters just fits into the 32
// slots, and one with 31 stops the build.
static_assert([] {
  for (const EndpointSpec& e : kEndpoints) {
    if (e.params.size() + 2 > kMaxParams) return false;
  }
  return true;
}());

// A pull cut into bands answers with rows: only list_call's texts never count.
static_assert([] {
  for (const EndpointSpec& e : kEndpoints) {
    if (reports_progress(e) && e.output != Output::Ticks) return false;
  }
  return true;
}());

// What one call was bound to. `progress` is the report for calls that run directly, while
// progress_arg is the caller's object for calls through the cache. The latter is borrowed and may
// be used just while the call's arguments are alive.
struct Assembled {
  RequestBuilder request;
  std::shared_ptr<ProgressReport> progress;
  PyObject* progress_arg = nullptr;  // as given (borrowed from the call's arguments)
};

// Binds the arguments, coerces them in declared order and fills the endpoint's builder. An
// omitted option keeps the builder's default, which is also the default a blocking signature
// shows for a flag.
PyResult<Assembled> assemble(const EndpointSpec& e, const Signature& sig, const FastArgs& a) {
  // The slots start as null, which is how an argument that was not given is recognised below. The
  // span covers just as many as the signature has parameters.
  std::array<PyObject*, kMaxParams> slots{};
  const std::span<PyObject*> bound(slots.data(), sig.params.size());
  if (!bind_args(sig, a, bound)) return raised();
  RequestBuilder builder(e);
  for (std::size_t i = 0; i < e.params.size(); ++i) {
    PyObject* o = bound[i];
    const endpoints::ParamUse& u = e.params[i];
    // None for an option means the same as leaving it out. For a required parameter it goes on to
    // the coercion, which decides about it like any other value.
    if (o == nullptr || (o == Py_None && u.presence != Presence::Required)) continue;
    auto value = coerce_endpoint_arg(u.param, o);
    if (!value) return raised();
    // Treated as an internal error and not as the caller's: coercions_match_builder has shown at
    // compile time that each coercion yields the kind the builder expects.
    if (auto s = builder.set(u.param, std::move(*value)); !s) {
      return std::unexpected(raise_panic(s.error().display()));
    }
  }
  if (PyObject* t = bound[e.params.size()]; t != nullptr && t != Py_None) {
    auto ms = arg::u64(t, "timeout_ms");
    if (!ms) return raised();
    builder.set_timeout_ms(*ms);
  }
  std::shared_ptr<ProgressReport> progress;
  PyObject* progress_arg = nullptr;
  // The slot after timeout_ms exists under the same condition in shape, so reading it without this
  // test would reach past the bound arguments.
  if (reports_progress(e)) {
    progress_arg = bound[e.params.size() + 1];
    auto p = progress_from_arg(progress_arg);
    if (!p) return raised();
    progress = std::move(*p);
  }
  return Assembled{std::move(builder), std::move(progress), progress_arg};
}

client::ClientPtr view_client(PyObject* self) {
  return value_of<MarketDataViewValue>(self).core->historical();
}

// The cache the view's calls of the endpoint go through, or nullptr.
PyObject* view_cache(PyObject* self, const EndpointSpec& e) {
  return caches_by_day(e) ? value_of<MarketDataViewValue>(self).cache.get() : nullptr;
}

// --- results ------------------------------------------------------------------------------

PyStatus check_form(const EndpointSpec& e, Form form) {
  // The compile-time check covers the forms in the documentation rows, but a caller of the two
  // functions below chooses the form freely, so it is tested again at run time.
  if (form_fits(e, form)) return {};
  return std::unexpected(
      raise_panic(fmt::format("{} cannot answer in the requested result form", e.name)));
}

PyResult<Ref> rows_to_python(decode::AnyDecoded&& decoded, Form form) {
  if (form == Form::PlainList) return rows_to_pylist(std::move(decoded));
  return create_typed_list(std::move(decoded));
}

PyResult<Ref> texts_to_python(const EndpointSpec& e, std::vector<std::string>&& texts) {
  return create_string_list_object({std::move(texts), std::string(e.text_column)});
}

template <std::size_t I>
PyObject* blocking_method(PyObject* self, FastArgs a) {
  constexpr const EndpointSpec& e = kEndpoints[I];
  auto call = assemble(e, shape<I>().blocking, a);
  if (!call) return nullptr;
  if (PyObject* cache = view_cache(self, e)) {
    // Passes the caller's own progress object and not the report made from it. The `true` marks
    // the blocking variant; awaitable_method makes the same call with `false`.
    return hand_over(cached_call(cache, value_of<MarketDataViewValue>(self).core, call->request,
                                 CachedRun::List, true, nullptr, call->progress_arg));
  }
  return hand_over(call_endpoint_blocking(view_client(self), std::move(call->request),
                                          endpoint_docs::find(e.name)->form,
                                          std::move(call->progress)));
}

template <std::size_t I>
PyObject* awaitable_method(PyObject* self, FastArgs a) {
  constexpr const EndpointSpec& e = kEndpoints[I];
  // Binds by the awaitable shape, so errors in the arguments are raised by the call itself and not
  // later through the awaitable.
  auto call = assemble(e, shape<I>().awaitable, a);
  if (!call) return nullptr;
  if (PyObject* cache = view_cache(self, e)) {
    return hand_over(cached_call(cache, value_of<MarketDataViewValue>(self).core, call->request,
                                 CachedRun::List, false, nullptr, call->progress_arg));
  }
  return hand_over(call_endpoint_awaitable(view_client(self), std::move(call->request),
                                           endpoint_docs::find(e.name)->form,
                                           std::move(call->progress)));
}

template <std::size_t I>
void add_methods(std::vector<MethodSpec>& out) {
  const Shape& s = shape<I>();
  out.push_back(method<&blocking_method<I>>(s.name, s.blocking, s.doc));
  out.push_back(method<&awaitable_method<I>>(s.async_name, s.awaitable, s.async_doc));
}

// The request a call of the endpoint binds from its arguments, made without a client: the
// binding and coercion of the arguments, with their errors.
template <std::size_t I>
PyResult<RequestBuilder> bind_call(const FastArgs& a) {
  // Accepts timeout_ms and progress too, since it binds by the blocking signature. The progress
  // report is dropped with `call`, and the request alone is returned.
  auto call = assemble(kEndpoints[I], shape<I>().blocking, a);
  if (!call) return raised();
  return std::move(call->request);
}

template <std::size_t... I>
PyResult<RequestBuilder> bind_call_of(std::size_t index, const FastArgs& a,
                                      std::index_sequence<I...>) {
  using Bind = PyResult<RequestBuilder> (*)(const FastArgs&);
  // Turns an index known at run time into a template argument: entry i is bind_call<i>. Nothing
  // here tests the range, so `index` has to be below the endpoint count, as bind_market_data_call
  // makes sure.
  static constexpr Bind binds[] = {&bind_call<I>...};
  return binds[index](a);
}

// `check_market_data_call(endpoint, /, *args, **kwargs)`: the normalised parameters of the
// request when `MarketDataView.<endpoint>(*args, **kwargs)` would pass its own checks, else the
// exception that call would raise before sending anything (the binding and coercion of the
// arguments, then the required dates of a rows endpoint and the normalisation of the request);
// then the grammar of what the service takes (endpoints::check_grammar), which the method itself
// leaves to the service: the command and the backfill refuse such a request before the login.
PyObject* check_market_data_call(PyObject*, FastArgs a) {
  auto request = bind_market_data_call("check_market_data_call", a);
  if (!request) return nullptr;
  auto prepared = prepare_checked(*request);
  if (!prepared) return nullptr;
  if (auto ok = endpoints::check_grammar(*request, *prepared); !ok) {
    raise(std::move(ok).error());
    return nullptr;
  }
  // Uses the prepared values and not the bound ones, so the dict shows defaults and normalised
  // texts.
  return hand_over(request_parameters(request->endpoint(), prepared->values));
}

template <std::size_t... I>
std::vector<MethodSpec> all_methods(std::index_sequence<I...>) {
  std::vector<MethodSpec> out;
  // Two entries per endpoint, the blocking method and then its `_async` companion.
  out.reserve(2 * sizeof...(I));
  (add_methods<I>(out), ...);
  return out;
}

}  // namespace

PyResult<RequestBuilder> bind_market_data_call(std::string_view function, const FastArgs& a) {
  // nargs counts positional arguments alone, so passing `endpoint` by keyword ends here as well.
  if (a.nargs < 1) {
    raise_error(PyExc_TypeError,
                fmt::format("{}() missing required argument 'endpoint'", function));
    return raised();
  }
  auto name = arg::text(a.args[0], "endpoint");
  if (!name) return raised();
  const std::size_t index = endpoints::endpoint_index(*name);
  // endpoint_index answers an unknown name with the endpoint count, which is one past the last
  // valid index.
  if (index == kEndpointCount) {
    raise(invalid_parameter_error(fmt::format("unknown endpoint `{}`", *name)));
    return raised();
  }
  // Drops the endpoint's name from the front. In the fastcall layout keyword values follow the
  // positional ones: with 3 positional and 1 keyword argument the keyword's value is args[3].
  // Afterwards nargs is 2 and the same value is found at position 2 of the shifted array, so
  // kwnames still fits.
  const FastArgs rest{a.args + 1, a.nargs - 1, a.kwnames};
  return bind_call_of(index, rest, std::make_index_sequence<kEndpointCount>{});
}

std::vector<MethodSpec> market_data_methods() {
  return all_methods(std::make_index_sequence<kEndpointCount>{});
}

PyStatus publish_check_market_data_call(PyObject* module) {
  static const MethodSpec spec{
      "check_market_data_call", tramp::as_cfunction(&tramp::fastcall<&check_market_data_call>),
      METH_FASTCALL | METH_KEYWORDS, "",
      "The request's parameters, normalised as the request sends them (a dict of the names "
      "given or defaulted), when MarketDataView.<endpoint>(*args, **kwargs) passes the checks "
      "the call makes before sending anything, else the exception it would raise; needs no "
      "client (velqor.dask judges a pull's arguments with it before anything is scheduled, "
      "velqor.Cache keys its entries by what it gives)."};
  return publish_function(module, spec);
}

ResultForm view_result_form(const EndpointSpec& endpoint) {
  return endpoint_docs::find(endpoint.name)->form;
}

PyResult<Ref> call_endpoint_blocking(client::ClientPtr client, RequestBuilder request,
                                     ResultForm form, std::shared_ptr<ProgressReport> progress) {
  const EndpointSpec& e = request.endpoint();
  // Both checks come before the request is handed over, so a wrong form or a call from inside a
  // handler fails without anything being sent.
  if (auto s = check_form(e, form); !s) return raised();
  if (auto s = refuse_inside_handler(); !s) return raised();
  if (e.output == Output::Strings) {
    auto texts =
        run_blocking([&] { return client::list_call(std::move(client), std::move(request)); });
    if (!texts) return raised();
    return texts_to_python(e, std::move(*texts));
  }
  // Has to happen before the request is moved into the call. The text branch above needs no such
  // step, as the static_assert on reports_progress rules out progress for endpoints that answer
  // with texts.
  if (progress) request.set_progress(progress->counts());
  auto rows = run_blocking(
      [&] { return client::buffered_call(std::move(client), std::move(request)); },
      ReportingWait<WaitOnCall>{progress.get(), {}});
  // Closes the report before looking at the rows, so it is told of failures as well as successes.
  // If finishing itself fails, that ends the call and fetched rows are not returned.
  if (progress) {
    if (auto s = progress->finish(rows.has_value()); !s) return raised();
  }
  if (!rows) return raised();
  return rows_to_python(std::move(*rows), form);
}

PyResult<Ref> call_endpoint_awaitable(client::ClientPtr client, RequestBuilder request,
                                      ResultForm form, std::shared_ptr<ProgressReport> progress) {
  const EndpointSpec& e = request.endpoint();
  if (auto s = check_form(e, form); !s) return raised();
  // Started here, on the calling thread: inside a chunk handler the pull's permits go along.
  auto held = handler_held_permits();
  if (e.output == Output::Strings) {
    return run_awaitable(
        [client = std::move(client), request = std::move(request),
         held = std::move(held)]() mutable {
          // Moves its captures out, which is why the lambda is mutable and why it can do its work
          // just once.
          return client::list_call(std::move(client), std::move(request), std::move(held));
        },
        [ep = &e](std::vector<std::string>&& texts) {
          return texts_to_python(*ep, std::move(texts));
        });
  }
  if (progress) request.set_progress(progress->counts());
  // The fetch and the conversion are separate functions: the first yields decoded rows, the second
  // turns them into the form chosen at the call. The report goes along as an argument, since this
  // function returns before the pull is done and cannot finish it as the blocking variant does.
  return run_awaitable(
      [client = std::move(client), request = std::move(request), held = std::move(held)]() mutable {
        return client::buffered_call(std::move(client), std::move(request), std::move(held));
      },
      [form](decode::AnyDecoded&& rows) { return rows_to_python(std::move(rows), form); },
      kConvertFailed, {}, std::move(progress));
}

}  // namespace velqor::py
