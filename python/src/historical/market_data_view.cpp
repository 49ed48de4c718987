#include "historical/market_data_view.hpp"

#include <fmt/format.h>

#include <string>

#include "binding/args.hpp"
#include "binding/html.hpp"
#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "historical/builders.hpp"
#include "historical/cached_calls.hpp"
#include "historical/market_data_methods.hpp"
#include "values/client_value.hpp"

namespace velqor::py {
namespace {

// The service the view's calls go to, as the client's display writes it (an address only).
std::string service_address(const MarketDataViewValue& v) {
  const config::Config& c = v.core->settings();
  return fmt::format("{}:{}{}", c.market_data.host, c.market_data.port,
                     c.market_data.tls ? "" : " (no TLS)");
}

// The cache a cached view's row-history calls go through, as its repr writes it; empty for none.
PyResult<std::string> cache_text(const MarketDataViewValue& v) {
  if (!v.cache) return std::string();
  Ref text = Ref::steal(PyObject_Repr(v.cache.get()));
  if (!text) return raised();
  auto utf8 = arg::text(text.get(), "repr");
  if (!utf8) return raised();
  return std::string(*utf8);
}

// Whether the Client the view came from was closed: the view shows it (it is no longer the
// client's live view, though its calls go on through its own core client).
bool client_closed_of(const MarketDataViewValue& v) {
  return v.client && client_value_closed(v.client.get());
}

PyObject* view_repr(PyObject* self) {
  const auto& v = value_of<MarketDataViewValue>(self);
  auto cache = cache_text(v);
  if (!cache) return nullptr;
  return to_str(fmt::format("MarketDataView({}, {} endpoints{}{}{})", service_address(v),
                            endpoints::kEndpointCount, cache->empty() ? "" : ", cache=",
                            *cache, client_closed_of(v) ? ", client closed" : ""))
      .release();
}

// The view in a notebook: the service it asks, its endpoints and the cache it reads through.
PyObject* view_repr_html(PyObject* self) { return market_data_view_html(self, "MarketDataView"); }

}  // namespace

PyObject* market_data_view_html(PyObject* view, std::string_view title) {
  const auto& v = value_of<MarketDataViewValue>(view);
  auto cache = cache_text(v);
  if (!cache) return nullptr;
  const bool closed = client_closed_of(v);
  HtmlTable t{closed ? fmt::format("{} (client closed)", title) : std::string(title), {"", ""}, {},
              {}};
  t.rows = {{"service", service_address(v)},
            {"endpoints", fmt::format("{}, each a method, its _async form and its _builder",
                                      endpoints::kEndpointCount)}};
  if (!cache->empty()) t.rows.push_back({"cache", *cache});
  if (closed) {
    t.rows.push_back({"state", "its Client was closed; the view's calls still run on the "
                               "connection it holds until it goes"});
  }
  return to_str(html_table(t)).release();
}

namespace {

ClassSpec market_data_view_spec() {
  ClassSpec spec;
  spec.name = "MarketDataView";
  spec.module = "";  // reports "builtins"
  spec.doc =
      "User-facing market-data sub-namespace returned by\n`client.market_data`.\n\n"
      "It shares the client's core client, so taking one sends no authentication request and "
      "changes no streaming state. Every market-data endpoint method (blocking, `_async` and "
      "`_builder`) is generated onto this view from one endpoint table.";
  spec.basicsize = sizeof(Instance<MarketDataViewValue>);
  spec.dealloc = &dealloc<MarketDataViewValue>;
  spec.slots = {slot(Py_tp_repr, &tramp::unary<view_repr>)};
  spec.methods = market_data_methods();
  spec.methods.push_back(noargs_method<&view_repr_html>(
      "_repr_html_",
      "The view as a notebook shows it: the service it asks, its endpoints and the cache it "
      "reads through."));
  for (auto& m : builder_factory_methods()) spec.methods.push_back(std::move(m));
  spec.methods.push_back(cached_view_method());
  return spec;
}

}  // namespace

TypeCell& market_data_view_type() {
  static TypeCell cell(&market_data_view_spec);
  return cell;
}

PyResult<Ref> create_market_data_view(std::shared_ptr<client::CoreClient> core, Ref client) {
  return create_object(market_data_view_type(),
                       MarketDataViewValue{std::move(core), {}, std::move(client)});
}

}  // namespace velqor::py
