#include "historical/cached_calls.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "historical/chunk_stream.hpp"
#include "historical/endpoint_progress.hpp"
#include "historical/market_data_methods.hpp"
#include "historical/parquet_stream.hpp"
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

// A Parquet file the cache's Python code writes through (parquet_sink), in a slot that the
// program's call which made it can empty.
using SinkSlot = std::shared_ptr<std::unique_ptr<ParquetFile>>;

// The files the cache's code made on this thread for the program's cached call under way. A
// thread the program ends inside that call (a pthread_exit in a progress callable or a handler)
// leaves the cache's Python frames as they were, and with them the references to its files: an
// unnamed temporary would keep its two descriptors (its own and its writer's) and its space for
// the process's life. The call's frame lets them go as the thread unwinds through it, as the
// client's own write gives up its file (DESIGN.md "A thread the program ends").
// The files it reads back are the same (read_back: a stretch staged by the client's own write,
// which pyarrow reads through a descriptor of ours): the call's frame closes what is still open.
struct ReadSlot {
  int fd = -1;
  ReadSlot() = default;
  ReadSlot(const ReadSlot&) = delete;
  ReadSlot& operator=(const ReadSlot&) = delete;
  ~ReadSlot() { close_fd(); }
  void close_fd() noexcept {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
};

struct CallFiles {
  std::vector<std::weak_ptr<std::unique_ptr<ParquetFile>>> written;
  std::vector<std::weak_ptr<ReadSlot>> read;
};

thread_local CallFiles* t_call_sinks = nullptr;

class CallSinks {
 public:
  CallSinks() noexcept : outer_(std::exchange(t_call_sinks, &made_)) {}
  ~CallSinks() {
    t_call_sinks = outer_;
    if (returned_) return;
    for (const auto& made : made_.written) {
      if (SinkSlot slot = made.lock()) slot->reset();
    }
    for (const auto& made : made_.read) {
      if (auto slot = made.lock()) slot->close_fd();
    }
  }
  CallSinks(const CallSinks&) = delete;
  CallSinks& operator=(const CallSinks&) = delete;
  // The call returned (with its outcome): its files are the cache's code's to finish.
  void returned() noexcept { returned_ = true; }

 private:
  CallFiles made_;
  CallFiles* outer_;
  bool returned_ = false;
};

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
      MarketDataViewValue{value_of<MarketDataViewValue>(self).core, std::move(cache),
                          Ref::borrow(value_of<MarketDataViewValue>(self).client.get())}));
}

// The request of a cached pull as the call bound it, and the client it runs on (none for a read
// of held days alone: velqor.dask's partitions): what the cache's Python code asks of the call,
// its key, whether the client cuts a stretch of its days into bands, and the client's own call of
// a stretch of it (or of the whole), so that no request is ever made again from its parameters.
struct RequestValue {
  std::shared_ptr<client::CoreClient> core;
  endpoints::RequestBuilder request;
};

// A strike written as a plain decimal number in its shortest form ("450.0" and "0450" as "450",
// ".5" as "0.5"); any other text as it is.
std::string shortest_decimal(std::string_view text) {
  const std::size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view part = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  const auto digits = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if ((whole.empty() && part.empty()) || !digits(whole) || !digits(part)) return std::string(text);
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  while (!part.empty() && part.back() == '0') part.remove_suffix(1);
  std::string out(whole.empty() ? std::string_view("0") : whole);
  if (!part.empty()) out.append(".").append(part);
  return out;
}

// The request's parameters as its key reads them: the call's own checks and normalisation
// (prepare_checked, with the call's exceptions), then a time of day written as a clock reads it
// ("09:30" as "09:30:00.000", as the service reads it too; a bare count of milliseconds the
// client sends as it is, for the service to judge) and a strike's decimal in its shortest form.
PyObject* request_key(PyObject* self) {
  const endpoints::RequestBuilder& request = value_of<RequestValue>(self).request;
  auto prepared = prepare_checked(request);
  if (!prepared) return nullptr;
  auto& values = prepared->values;
  using endpoints::Param;
  for (Param p : {Param::StartTime, Param::EndTime}) {
    auto* text = std::get_if<std::string>(&values[static_cast<std::size_t>(p)]);
    if (text != nullptr && text->find(':') != std::string::npos) {
      *text = endpoints::normalize_time_of_day(*text);
    }
  }
  if (auto* text = std::get_if<std::string>(&values[static_cast<std::size_t>(Param::Strike)])) {
    *text = shortest_decimal(*text);
  }
  return hand_over(request_parameters(request.endpoint(), values));
}

// The request with its dates those of a stretch (YYYYMMDD texts; `first` alone for a call made
// with `date=`), or as the call made it where `first` is None.
PyResult<endpoints::RequestBuilder> stretch_of(const endpoints::RequestBuilder& given,
                                               PyObject* first, PyObject* last) {
  endpoints::RequestBuilder request = given;
  if (first == nullptr || first == Py_None) return request;
  auto from = arg::text(first, "first");
  if (!from) return raised();
  using endpoints::Param;
  Status set;
  if (std::holds_alternative<std::string>(request.get(Param::Date))) {
    set = request.set(Param::Date, std::string(*from));
  } else {
    auto to = last == nullptr || last == Py_None ? from : arg::text(last, "last");
    if (!to) return raised();
    set = request.set(Param::StartDate, std::string(*from));
    if (set) set = request.set(Param::EndDate, std::string(*to));
  }
  if (!set) return std::unexpected(raise(std::move(set.error())));
  return request;
}

constexpr Param kBandedParams[] = {{"first"}, {"last"}};
constexpr Signature kBandedSig{"_CachedRequest.banded", kBandedParams};

PyObject* request_banded(PyObject* self, FastArgs a) {
  Bound<2> given{};
  if (!bind_args(kBandedSig, a, given)) return nullptr;
  const RequestValue& r = value_of<RequestValue>(self);
  auto request = stretch_of(r.request, given[0], given[1]);
  if (!request) return nullptr;
  const bool banded = r.core && r.core->historical() &&
                      client::cuts_into_bands(*r.core->historical(), *request);
  return PyBool_FromLong(banded ? 1 : 0);
}

constexpr Param kFetchParams[] = {{"form"},
                                  {"first", false, "None"},
                                  {"last", false, "None"},
                                  {"target", false, "None"},
                                  {"progress", false, "None"},
                                  {"blocking", false, "True"},
                                  {"options", false, "None"}};
constexpr Signature kFetchSig{"_CachedRequest.fetch", kFetchParams};

PyObject* request_fetch(PyObject* self, FastArgs a) {
  Bound<std::size(kFetchParams)> given{};
  if (!bind_args(kFetchSig, a, given)) return nullptr;
  auto form = arg::text(given[0], "form");
  if (!form) return nullptr;
  const RequestValue& r = value_of<RequestValue>(self);
  if (!r.core) {
    raise_error(PyExc_RuntimeError, "this request of the cache has no client to fetch with");
    return nullptr;
  }
  auto request = stretch_of(r.request, given[1], given[2]);
  if (!request) return nullptr;
  const endpoints::EndpointSpec& e = request->endpoint();
  PyObject* target = given[3] != nullptr ? given[3] : Py_None;
  // The list of an endpoint whose method takes no progress= reports none, as that method does.
  PyObject* progress_arg = given[4] != nullptr ? given[4] : Py_None;
  if (*form == "list" && !reports_progress(e)) progress_arg = Py_None;
  auto progress = progress_from_arg(progress_arg);
  if (!progress) return nullptr;
  bool blocking = true;
  if (given[5] != nullptr) {
    auto flag = arg::boolean(given[5], "blocking");
    if (!flag) return nullptr;
    blocking = *flag;
  }
  const client::ClientPtr& client = r.core->historical();
  if (*form == "list") {
    return hand_over(blocking ? call_endpoint_blocking(client, std::move(*request),
                                                       view_result_form(e), std::move(*progress))
                              : call_endpoint_awaitable(client, std::move(*request),
                                                        view_result_form(e), std::move(*progress)));
  }
  std::shared_ptr<ChunkConsumer> consumer;
  if (*form == "stream") {
    consumer = handler_consumer(target);
  } else if (*form == "to_parquet") {
    PyObject* options = given[6] != nullptr && given[6] != Py_None ? given[6] : nullptr;
    auto made = parquet_consumer(target, client, *request, options);
    if (!made) return nullptr;
    consumer = std::move(*made);
  } else {
    raise_error(PyExc_ValueError,
                fmt::format("form must be 'list', 'stream' or 'to_parquet', not '{}'", *form));
    return nullptr;
  }
  return hand_over(blocking ? stream_blocking(client, std::move(*request), std::move(consumer),
                                              std::move(*progress))
                            : stream_awaitable(client, std::move(*request), std::move(consumer),
                                               std::move(*progress)));
}

ClassSpec request_spec() {
  ClassSpec spec;
  spec.name = "_CachedRequest";
  spec.doc = "Private: the request of a cached pull, as its call bound it.";
  spec.basicsize = sizeof(Instance<RequestValue>);
  spec.dealloc = &dealloc<RequestValue>;
  spec.methods = {
      noargs_method<&request_key>(
          "key",
          "The request's parameters as the cache keys it (a dict by name, in the endpoint's "
          "order): the call's own checks and normalisation, its exceptions, then the times of "
          "day and a strike's decimal written one way."),
      method<&request_banded>(
          "banded", kBandedSig,
          "Whether the call's request, its dates the stretch's (YYYYMMDD texts; `first` alone "
          "for a call made with `date=`), is cut into bands by the client's settings (False "
          "without a client)."),
      method<&request_fetch>(
          "fetch", kFetchSig,
          "The client's own call of the request in `form` ('list', 'stream' to the handler "
          "`target', 'to_parquet' to the path `target`), its dates the stretch's (as `banded` "
          "takes them; None: as the call made them), with `progress` as that call takes it: its "
          "result, or its awaitable where `blocking` is false. `options`: a Parquet file's "
          "ParquetWriter keyword arguments (a dict), or None."),
  };
  return spec;
}

TypeCell& request_type() {
  static TypeCell cell(&request_spec);
  return cell;
}

}  // namespace

PyResult<Ref> cached_call(PyObject* cache, const std::shared_ptr<client::CoreClient>& core,
                          const endpoints::RequestBuilder& request, CachedRun run, bool blocking,
                          PyObject* target, PyObject* progress) {
  if (blocking) {
    if (auto s = refuse_inside_handler(); !s) return raised();
  }
  Ref module = Ref::steal(PyImport_ImportModule(kCacheModule));
  if (!module) return raised();
  Ref pull = Ref::steal(PyObject_GetAttrString(module.get(), "_pull"));
  if (!pull) return raised();
  const endpoints::EndpointSpec& e = request.endpoint();
  Ref endpoint = to_str(e.name);
  Ref how = to_str(run_name(run));
  if (!endpoint || !how) return raised();
  auto held = create_object(request_type(), RequestValue{core, request});
  if (!held) return raised();
  CallSinks sinks;
  Ref out = Ref::steal(PyObject_CallFunctionObjArgs(
      pull.get(), cache, held->get(), endpoint.get(), how.get(), blocking ? Py_True : Py_False,
      target != nullptr ? target : Py_None, progress != nullptr ? progress : Py_None, nullptr));
  sinks.returned();
  if (!out) return raised();
  // The cache's own calls, its reads and its fetches made no turn where a cancellation of the
  // program's could end the thread (gil::CancelTurn): the pull's own comes as it returns.
  if (blocking) gil::owe_turn();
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

// --- whether the merge puts an endpoint's rows in contract order --------------------------------

constexpr Param kOrderedParams[] = {{"endpoint"}};
constexpr Signature kOrderedSig{"contract_ordered", kOrderedParams};

PyObject* contract_ordered(PyObject*, FastArgs a) {
  Bound<1> given{};
  if (!bind_args(kOrderedSig, a, given)) return nullptr;
  const endpoints::EndpointSpec* e = rows_endpoint(given[0], "contract_ordered");
  if (e == nullptr) return nullptr;
  // The merge's own rule (shard::kContractOrder, its kind's), over rows that carry contracts: a
  // stock endpoint's rows, of one contract each, keep their places under it.
  return PyBool_FromLong(decode::kind_spec(e->tick).contract_tail && e->contract_columns);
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

// --- a request of a pull made without a client -------------------------------------------------

// `cached_request(endpoint, /, *args, **kwargs)`: the request `MarketDataView.<endpoint>(*args,
// **kwargs)` binds, with no client (velqor.dask's reads of held days alone): its key and bands
// (never banded) as a cached call's, and no fetch.
PyObject* cached_request(PyObject*, FastArgs a) {
  auto request = bind_market_data_call("cached_request", a);
  if (!request) return nullptr;
  return hand_over(create_object(request_type(), RequestValue{nullptr, std::move(*request)}));
}

// --- a Parquet file written a batch at a time ----------------------------------------------------

// The library's own Parquet file (rows/parquet_file.hpp) for the cache's Python code: its batches
// one at a time, then on the disk and published under its name as every file the library writes
// (`stage()` then `publish()`), or abandoned.
struct SinkValue {
  SinkSlot file;  // never null; empty once let go
};

ParquetFile* sink_file(PyObject* self) {
  ParquetFile* file = value_of<SinkValue>(self).file->get();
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
  value_of<SinkValue>(self).file->reset();
  Py_RETURN_NONE;
}

PyObject* sink_fileno(PyObject* self) {
  ParquetFile* file = sink_file(self);
  if (file == nullptr) return nullptr;
  return PyLong_FromLong(file->fd());
}

PyObject* sink_abandon(PyObject* self) {
  value_of<SinkValue>(self).file->reset();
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
      noargs_method<&sink_fileno>("fileno",
                                  "The file's descriptor, its own (staged: whole and on the "
                                  "disk), to read, not to close."),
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

constexpr Param kSinkParams[] = {{"path"}, {"options", false, "None"}, {"streamed", false, "False"}};
constexpr Signature kSinkSig{"parquet_sink", kSinkParams};

PyObject* parquet_sink(PyObject*, FastArgs a) {
  Bound<3> given{};
  if (!bind_args(kSinkSig, a, given)) return nullptr;
  bool streamed = false;
  if (given[2] != nullptr) {
    auto flag = arg::boolean(given[2], "streamed");
    if (!flag) return nullptr;
    streamed = *flag;
  }
  auto file = ParquetFile::open(given[0], streamed ? kParquetStreamGroupRows : kParquetRowGroupRows,
                                true, given[1]);
  if (!file) return nullptr;
  auto slot = std::make_shared<std::unique_ptr<ParquetFile>>(std::move(*file));
  if (t_call_sinks != nullptr) t_call_sinks->written.push_back(slot);
  return hand_over(create_object(sink_type(), SinkValue{std::move(slot)}));
}

// A file the cache's Python code reads back, by a descriptor of ours that its reader (pyarrow,
// through a file object that does not own it) uses: closed by close(), by the object's release,
// or by the program's call as a thread end unwinds it (CallSinks).
struct ReadBackValue {
  std::shared_ptr<ReadSlot> slot;  // never null
};

PyObject* read_back_fileno(PyObject* self) {
  const int fd = value_of<ReadBackValue>(self).slot->fd;
  if (fd < 0) {
    (void)raise_error(PyExc_ValueError, "the file read back was already closed");
    return nullptr;
  }
  return PyLong_FromLong(fd);
}

PyObject* read_back_close(PyObject* self) {
  value_of<ReadBackValue>(self).slot->close_fd();
  Py_RETURN_NONE;
}

ClassSpec read_back_spec() {
  ClassSpec spec;
  spec.name = "_ReadBack";
  spec.doc = "Private: a file opened for reading whose descriptor a cached call closes if its "
             "thread ends in it.";
  spec.basicsize = sizeof(Instance<ReadBackValue>);
  spec.dealloc = &dealloc<ReadBackValue>;
  spec.methods = {
      noargs_method<&read_back_fileno>("fileno",
                                       "The descriptor, to read through, not to close."),
      noargs_method<&read_back_close>("close", "Closes the descriptor (again: nothing)."),
  };
  return spec;
}

TypeCell& read_back_type() {
  static TypeCell cell(&read_back_spec);
  return cell;
}

constexpr Param kReadBackParams[] = {{"path"}};
constexpr Signature kReadBackSig{"read_back", kReadBackParams};

PyObject* read_back(PyObject*, FastArgs a) {
  Bound<1> given{};
  if (!bind_args(kReadBackSig, a, given)) return nullptr;
  auto path = path_bytes(given[0]);
  if (!path) return nullptr;
  auto slot = std::make_shared<ReadSlot>();
  slot->fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (slot->fd < 0) return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, given[0]);
  // Registered before the object is made: a thread end in what follows finds it.
  if (t_call_sinks != nullptr) t_call_sinks->read.push_back(slot);
  return hand_over(create_object(read_back_type(), ReadBackValue{std::move(slot)}));
}

}  // namespace

PyStatus publish_cache_hooks(PyObject* module) {
  // The classes are made here, at import, as every class of the module is.
  if (auto t = request_type().get(); !t) return raised();
  if (auto t = sink_type().get(); !t) return raised();
  if (auto t = read_back_type().get(); !t) return raised();
  // One static each, not an array: a static array's destructor is registered without its
  // object, so it would run at exit (binding/static_destructors.cpp drops only the others).
  static const MethodSpec endpoints_spec = function<&cached_endpoints>(
      "cached_endpoints", kEndpointsSig,
      "Private: the endpoints whose pulls a velqor.Cache keeps by day, in the endpoint "
      "table's order.");
  static const MethodSpec ordered_spec = function<&contract_ordered>(
      "contract_ordered", kOrderedSig,
      "Private: whether the client's merge of bands puts the rows of the endpoint in contract "
      "order (the rule of contract_order, for that endpoint's rows).");
  static const MethodSpec order_spec = function<&contract_order>(
      "contract_order", kOrderSig,
      "Private: the order the client's merge of bands gives the rows of the typed list "
      "`rows`, taken as joined in band order: for each place, the index of the row it takes, "
      "as native 64-bit integers (bytes).");
  static const MethodSpec rows_spec = function<&rows_from_arrow_hook>(
      "rows_from_arrow", kRowsSig,
      "Private: the typed list of the endpoint's rows in `data` (anything `from_arrow` "
      "reads), as `from_arrow` makes it; `rows`: the count the cache's index holds.");
  static const MethodSpec request_spec_{
      "cached_request", tramp::as_cfunction(&tramp::fastcall<&cached_request>),
      METH_FASTCALL | METH_KEYWORDS, "",
      "Private: the request MarketDataView.<endpoint>(*args, **kwargs) binds (its binding's "
      "exceptions), as a cached call's, without a client: its key() and banded(), never "
      "banded."};
  static const MethodSpec sink_spec_ = function<&parquet_sink>(
      "parquet_sink", kSinkSig,
      "Private: the library's Parquet file at `path` (made with its folders), written a "
      "pyarrow.RecordBatch at a time under a hidden temporary name and published whole; "
      "`options`: ParquetWriter's keyword arguments, or None; `streamed`: its row groups those "
      "of a builder's to_parquet (a stream's), not a list's.");
  static const MethodSpec read_back_spec_ = function<&read_back>(
      "read_back", kReadBackSig,
      "Private: `path` opened for reading, as an object whose fileno() a reader uses and whose "
      "close() closes it; made in a cached call, the call closes it if the thread ends in it.");
  for (const MethodSpec* spec : {&endpoints_spec, &ordered_spec, &order_spec, &rows_spec,
                                 &request_spec_, &sink_spec_, &read_back_spec_}) {
    if (auto s = publish_function(module, *spec); !s) return s;
  }
  return {};
}

}  // namespace velqor::py
