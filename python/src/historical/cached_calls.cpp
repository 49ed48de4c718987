#include "historical/cached_calls.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/gil.hpp"
#include "binding/module.hpp"
#include "core/client/dravoq_calls.hpp"
#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "core/dravoq/endpoints/normalise.hpp"
#include "core/dravoq/shard/merge.hpp"
#include "historical/market_data_methods.hpp"
#include "historical/market_data_view.hpp"
#include "rows/arrow_export.hpp"
#include "rows/endpoint_rows.hpp"
#include "rows/parquet_file.hpp"
#include "rows/tick_lists.hpp"
#include "rows/tick_value.hpp"
#include "runtime/guards.hpp"
#include "services/errors.hpp"

namespace velqor::py {
namespace {

constexpr const char* kCacheModule = "velqor._cache";

std::string_view run_name(CachedRun run) {
  switch (run) {
    case CachedRun::List:
      return "list";
    case CachedRun::Stream:
      return "stream";
    case CachedRun::Parquet:
      return "to_parquet";
  }
  return "list";
}

constexpr Param kCachedParams[] = {{"cache"}};
constexpr Signature kCachedSig{"MarketDataView.cached", kCachedParams};

// A view of the same client whose row-history calls go through the cache: a velqor.Cache, or a
// path that becomes one (what velqor._cache._as_cache takes).
PyObject* view_cached(PyObject* self, FastArgs a) {
  Bound<1> given{};
  if (!bind_args(kCachedSig, a, given)) return nullptr;
  Ref module = Ref::steal(PyImport_ImportModule(kCacheModule));
  if (!module) return nullptr;
  Ref cache = Ref::steal(PyObject_CallMethod(module.get(), "_as_cache", "O", given[0]));
  if (!cache) return nullptr;
  return hand_over(create_object(
      market_data_view_type(),
      MarketDataViewValue{value_of<MarketDataViewValue>(self).core, std::move(cache)}));
}

// What a cached pull asks of the client's planner for each stretch of days it sends: whether the
// client cuts that request into bands (and so gives its rows in the merge's order). The request as
// the call made it, its dates replaced by the stretch's.
struct BandsValue {
  std::shared_ptr<client::CoreClient> core;
  endpoints::RequestBuilder request;
};

constexpr Param kBandedParams[] = {{"first"}, {"last"}};
constexpr Signature kBandedSig{"_CachedBands.banded", kBandedParams};

PyObject* bands_banded(PyObject* self, FastArgs a) {
  Bound<2> given{};
  if (!bind_args(kBandedSig, a, given)) return nullptr;
  auto first = arg::text(given[0], "first");
  if (!first) return nullptr;
  std::string from(*first);
  auto last = arg::text(given[1], "last");
  if (!last) return nullptr;
  const BandsValue& b = value_of<BandsValue>(self);
  endpoints::RequestBuilder request = b.request;
  using endpoints::Param;
  const bool date_form = std::holds_alternative<std::string>(request.get(Param::Date));
  Status set = date_form ? request.set(Param::Date, from) : request.set(Param::StartDate, from);
  if (set && !date_form) set = request.set(Param::EndDate, std::string(*last));
  if (!set) {
    raise(std::move(set.error()));
    return nullptr;
  }
  const bool banded =
      b.core->historical() && client::cuts_into_bands(*b.core->historical(), request);
  return PyBool_FromLong(banded ? 1 : 0);
}

ClassSpec bands_spec() {
  ClassSpec spec;
  spec.name = "_CachedBands";
  spec.doc = "Private: whether the client cuts a stretch of a cached pull into bands.";
  spec.basicsize = sizeof(Instance<BandsValue>);
  spec.dealloc = &dealloc<BandsValue>;
  spec.methods = {method<&bands_banded>(
      "banded", kBandedSig,
      "Whether the call's request, its dates the stretch's (YYYYMMDD texts; `first` alone "
      "for a call made with `date=`), is cut into bands by the client's settings.")};
  return spec;
}

TypeCell& bands_type() {
  static TypeCell cell(&bands_spec);
  return cell;
}

}  // namespace

PyResult<Ref> cached_call(PyObject* cache, const std::shared_ptr<client::CoreClient>& core,
                          const endpoints::RequestBuilder& request, CachedRun run, bool blocking,
                          PyObject* target, PyObject* progress) {
  if (blocking) {
    if (auto s = refuse_inside_handler(); !s) return raised();
  }
  const endpoints::EndpointSpec& e = request.endpoint();
  std::array<endpoints::ParamValue, endpoints::kParamCount> values{};
  for (const endpoints::ParamUse& u : e.params) {
    values[static_cast<std::size_t>(u.param)] = request.get(u.param);
  }
  auto params = request_parameters(e, values);
  if (!params) return raised();
  Ref timeout = request.timeout_ms()
                    ? Ref::steal(PyLong_FromUnsignedLongLong(*request.timeout_ms()))
                    : Ref::borrow(Py_None);
  if (!timeout) return raised();
  auto view = create_market_data_view(core);
  if (!view) return raised();
  Ref module = Ref::steal(PyImport_ImportModule(kCacheModule));
  if (!module) return raised();
  Ref pull = Ref::steal(PyObject_GetAttrString(module.get(), "_pull"));
  if (!pull) return raised();
  Ref endpoint = to_str(e.name);
  Ref how = to_str(run_name(run));
  if (!endpoint || !how) return raised();
  // A pull of option chains comes back in contract order when the client cuts it into bands: the
  // cache asks, for the whole request and for each stretch it sends, whether the client would.
  auto bands = create_object(bands_type(), BandsValue{core, request});
  if (!bands) return raised();
  Ref out = Ref::steal(PyObject_CallFunctionObjArgs(
      pull.get(), cache, view->get(), endpoint.get(), params->get(), timeout.get(), how.get(),
      blocking ? Py_True : Py_False, target != nullptr ? target : Py_None,
      progress != nullptr ? progress : Py_None, bands->get(), nullptr));
  if (!out) return raised();
  // The cache's own calls, its reads and its fetches made no turn where a cancellation of the
  // program's could end the thread (gil::CancelTurn): the pull's own comes last.
  if (blocking) gil::cancellation_turn();
  return out;
}

MethodSpec cached_view_method() {
  return method<&view_cached>(
      "cached", kCachedSig,
      "A view of the same client whose pulls of the row-history endpoints go through `cache` (a "
      "`velqor.Cache`, or the path of its folder): the days the cache holds are read from it, "
      "the others asked of the service, as few requests as the days allow, and kept once they "
      "are over. Every method, builder and result is the view's own; the other endpoints' calls "
      "are the client's, unchanged.");
}

namespace {

constexpr Signature kEndpointsSig{"cached_endpoints", {}};

PyObject* cached_endpoints(PyObject*, FastArgs a) {
  Bound<0> b;
  if (!bind_args(kEndpointsSig, a, b)) return nullptr;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const endpoints::EndpointSpec& e : endpoints::kEndpoints) {
    if (!caches_by_day(e)) continue;
    Ref name = to_str(e.name);
    if (!name || PyList_Append(list.get(), name.get()) < 0) return nullptr;
  }
  return list.release();
}

// --- the merge's contract order of a list's rows -----------------------------------------------

constexpr Param kOrderParams[] = {{"rows"}};
constexpr Signature kOrderSig{"contract_order", kOrderParams};

template <class R>
PyObject* order_of(const decode::DecodedTicks<R>& list) {
  const std::vector<std::size_t> from = shard::contract_order<R>(list.rows);
  std::vector<std::int64_t> places(from.begin(), from.end());
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(places.data()),
                                   static_cast<Py_ssize_t>(places.size() * sizeof(std::int64_t)));
}

template <std::size_t... I>
PyObject* order_of_any(PyObject* list, std::index_sequence<I...>) {
  PyObject* out = nullptr;
  bool found = false;
  bool failed = false;
  const auto try_kind = [&]<std::size_t K>() {
    if (found || failed) return;
    auto rows = typed_list_value<row_at<K>>(list);
    if (!rows) {
      failed = true;
    } else if (*rows != nullptr) {
      found = true;
      out = order_of(**rows);
    }
  };
  (try_kind.template operator()<I>(), ...);
  if (!found && !failed) {
    raise_error(PyExc_TypeError, fmt::format("contract_order takes a typed list of ticks, not "
                                             "'{}'",
                                             type_qualname(list)));
  }
  return out;
}

PyObject* contract_order(PyObject*, FastArgs a) {
  Bound<1> given{};
  if (!bind_args(kOrderSig, a, given)) return nullptr;
  return order_of_any(given[0], std::make_index_sequence<decode::kTickKindCount>{});
}

// --- a list made from a cache's files -----------------------------------------------------------

constexpr Param kRowsParams[] = {{"endpoint"}, {"data"}, {"rows"}};
constexpr Signature kRowsSig{"rows_from_arrow", kRowsParams};

// The endpoint's typed list of `data`, as its list's from_arrow makes it: holding the data until
// its rows are first asked for. `rows`, the count the index holds, is a hint.
PyObject* rows_from_arrow_hook(PyObject*, FastArgs a) {
  Bound<3> given{};
  if (!bind_args(kRowsSig, a, given)) return nullptr;
  const endpoints::EndpointSpec* e = rows_endpoint(given[0], "rows_from_arrow");
  if (e == nullptr) return nullptr;
  auto rows = arg::u64(given[2], "rows");
  if (!rows) return nullptr;
  auto data = tick_data_from_arrow(e->tick, given[1],
                                   fmt::format("the cached rows of {}", e->name),
                                   static_cast<std::size_t>(*rows));
  if (!data) return nullptr;
  return hand_over(create_typed_list(std::move(*data)));
}

// --- a time of day as the client reads one -----------------------------------------------------

constexpr Param kTimeParams[] = {{"text"}};
constexpr Signature kTimeSig{"normalize_time_of_day", kTimeParams};

PyObject* time_of_day(PyObject*, FastArgs a) {
  Bound<1> given{};
  if (!bind_args(kTimeSig, a, given)) return nullptr;
  auto text = arg::text(given[0], "text");
  if (!text) return nullptr;
  return to_str(endpoints::normalize_time_of_day(*text)).release();
}

// --- a Parquet file written a batch at a time ----------------------------------------------------

// The library's own Parquet file (rows/parquet_file.hpp) for the cache's Python code: its batches
// one at a time, then on the disk and published under its name as every file the library writes
// (`stage()` then `publish()`), or abandoned.
struct SinkValue {
  std::unique_ptr<ParquetFile> file;
};

ParquetFile* sink_file(PyObject* self) {
  ParquetFile* file = value_of<SinkValue>(self).file.get();
  if (file == nullptr) raise_error(PyExc_ValueError, "the Parquet file was already let go");
  return file;
}

constexpr Param kSinkWriteParams[] = {{"batch"}};
constexpr Signature kSinkWriteSig{"_ParquetSink.write", kSinkWriteParams};

PyObject* sink_write(PyObject* self, FastArgs a) {
  Bound<1> given{};
  if (!bind_args(kSinkWriteSig, a, given)) return nullptr;
  ParquetFile* file = sink_file(self);
  if (file == nullptr || !file->write(Ref::borrow(given[0]))) return nullptr;
  Py_RETURN_NONE;
}

PyObject* sink_stage(PyObject* self) {
  ParquetFile* file = sink_file(self);
  if (file == nullptr) return nullptr;
  return hand_over(file->stage());
}

PyObject* sink_publish(PyObject* self) {
  ParquetFile* file = sink_file(self);
  if (file == nullptr || !file->publish()) return nullptr;
  value_of<SinkValue>(self).file.reset();
  Py_RETURN_NONE;
}

PyObject* sink_abandon(PyObject* self) {
  value_of<SinkValue>(self).file.reset();
  Py_RETURN_NONE;
}

ClassSpec sink_spec() {
  ClassSpec spec;
  spec.name = "_ParquetSink";
  spec.doc = "Private: a Parquet file written a batch at a time and published whole.";
  spec.basicsize = sizeof(Instance<SinkValue>);
  spec.dealloc = &dealloc<SinkValue>;
  spec.methods = {
      method<&sink_write>("write", kSinkWriteSig,
                          "Appends a pyarrow.RecordBatch (the first one's schema is the file's)."),
      noargs_method<&sink_stage>("stage",
                                 "Writes what waits, closes the file and syncs it, not yet under "
                                 "its name; the name as a str."),
      noargs_method<&sink_publish>("publish",
                                   "Once staged: the file takes its name, and its folder is "
                                   "synced."),
      noargs_method<&sink_abandon>("abandon",
                                   "Gives the file up: nothing of it is left under any name."),
  };
  return spec;
}

TypeCell& sink_type() {
  static TypeCell cell(&sink_spec);
  return cell;
}

constexpr Param kSinkParams[] = {{"path"}, {"options", false, "None"}};
constexpr Signature kSinkSig{"parquet_sink", kSinkParams};

PyObject* parquet_sink(PyObject*, FastArgs a) {
  Bound<2> given{};
  if (!bind_args(kSinkSig, a, given)) return nullptr;
  auto file = ParquetFile::open(given[0], kParquetRowGroupRows, true, given[1]);
  if (!file) return nullptr;
  return hand_over(create_object(sink_type(), SinkValue{std::move(*file)}));
}

}  // namespace

PyStatus publish_cache_hooks(PyObject* module) {
  // The classes are made here, at import, as every class of the module is.
  if (auto t = bands_type().get(); !t) return raised();
  if (auto t = sink_type().get(); !t) return raised();
  // One static each, not an array: a static array's destructor is registered without its
  // object, so it would run at exit (binding/static_destructors.cpp drops only the others).
  static const MethodSpec endpoints_spec = function<&cached_endpoints>(
      "cached_endpoints", kEndpointsSig,
      "Private: the endpoints whose pulls a velqor.Cache keeps by day, in the endpoint "
      "table's order.");
  static const MethodSpec order_spec = function<&contract_order>(
      "contract_order", kOrderSig,
      "Private: the order the client's merge of bands gives the rows of the typed list "
      "`rows`, taken as joined in band order: for each place, the index of the row it takes, "
      "as native 64-bit integers (bytes).");
  static const MethodSpec rows_spec = function<&rows_from_arrow_hook>(
      "rows_from_arrow", kRowsSig,
      "Private: the typed list of the endpoint's rows in `data` (anything `from_arrow` "
      "reads), as `from_arrow` makes it; `rows`: the count the cache's index holds.");
  static const MethodSpec time_spec = function<&time_of_day>(
      "normalize_time_of_day", kTimeSig,
      "Private: a time of day as the client reads one (HH:MM:SS.mmm), or the text unchanged "
      "where it reads none.");
  static const MethodSpec sink_spec_ = function<&parquet_sink>(
      "parquet_sink", kSinkSig,
      "Private: the library's Parquet file at `path` (made with its folders), written a "
      "pyarrow.RecordBatch at a time under a hidden temporary name and published whole; "
      "`options`: ParquetWriter's keyword arguments, or None.");
  for (const MethodSpec* spec : {&endpoints_spec, &order_spec, &rows_spec, &time_spec,
                                 &sink_spec_}) {
    if (auto s = publish_function(module, *spec); !s) return s;
  }
  return {};
}

}  // namespace velqor::py
