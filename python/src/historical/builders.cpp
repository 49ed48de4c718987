/*
 * Builds one Python class per endpoint of the core's table, and one factory method for each. A
 * factory converts the required arguments into a `BuilderValue`; setters change its request in
 * place and return the same object, and runs read it. Templates over the endpoint index `I` and
 * parameter index `P` tie each callback to its table row. Setters hold the borrow word alone while
 * runs share it, blocking ones to their end and awaitable ones just while they are set up. Where
 * the endpoint is cached by day and the builder has a cache, runs go through `cached_call`.
 */
#include "historical/builders.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/module.hpp"
#include "core/client/core_client.hpp"
#include "core/client/dravoq_calls.hpp"
#include "core/dravoq/endpoints/endpoint_table.hpp"
#include "historical/cached_calls.hpp"
#include "historical/chunk_stream.hpp"
#include "historical/endpoint_docs.hpp"
#include "historical/market_data_methods.hpp"
#include "historical/market_data_view.hpp"
#include "historical/parquet_stream.hpp"
#include "rows/parquet_file.hpp"

namespace velqor::py {
namespace {

using endpoints::EndpointSpec;
using endpoints::kEndpointCount;
using endpoints::kEndpoints;
using endpoints::Output;
using endpoints::Presence;
using endpoints::RequestBuilder;

// --- the object -----------------------------------------------------------------------------

// The borrow state as one atomic word: 0 free, -1 held by a setter, n > 0 held by n runs. A run
// of `list` or `stream` keeps its share while it waits without the interpreter lock, so the
// state must hold up against other threads.
class AtomicBorrow {
 public:
  AtomicBorrow() = default;
  // Only a new object is ever moved (into its Python instance): it starts free.
  AtomicBorrow(AtomicBorrow&&) noexcept {}

  // The swap succeeds from 0 alone, so a setter is refused both while another setter holds the
  // word (-1) and while runs do (say 2). It does not wait: the caller raises instead.
  bool take_exclusive() {
    std::int64_t free = 0;
    return state_.compare_exchange_strong(free, -1);
  }
  // A plain store is enough: while the word is -1 both take methods refuse, so no other holder can
  // have changed it.
  void give_exclusive() { state_.store(0); }
  bool take_shared() {
    // A failed exchange reloads `v`, so the test for a setter is made again on each turn. With two
    // runs active the word goes from 2 to 3; if a setter got in first, `v` comes back as -1 and
    // the run is refused.
    std::int64_t v = state_.load();
    do {
      if (v < 0) return false;
    } while (!state_.compare_exchange_weak(v, v + 1));
    return true;
  }
  // Must pair with one successful `take_shared`. The last run to leave takes the word from 1 to 0,
  // which is what lets a setter in again.
  void give_shared() { state_.fetch_sub(1); }

 private:
  std::atomic<std::int64_t> state_{0};
};

// What a builder instance owns. The shared pointer keeps the client core alive for as long as the
// builder exists, even when the view that made it is gone; `cache` is a counted reference for the
// same reason.
struct BuilderValue {
  std::shared_ptr<client::CoreClient> core;
  RequestBuilder request;
  AtomicBorrow borrow;
  // The velqor.Cache of the view that made it (`cached(cache)`), or none.
  Ref cache;
};

// The cache a run of the builder goes through, or nullptr.
PyObject* run_cache(const BuilderValue& v) {
  // The pointer is borrowed from `v.cache`, so it is good while the builder lives. An endpoint
  // that is not cached by day gives nullptr even when the view had a cache, and its runs then go
  // straight to the client.
  return caches_by_day(v.request.endpoint()) ? v.cache.get() : nullptr;
}

// One use of the builder, given back at the end of the scope: a setter's (exclusive) or a run's
// (shared); false when refused.
template <bool Exclusive>
class Use {
 public:
  // The pointer is kept only when the borrow was granted. A refused use therefore gives nothing
  // back when it ends, and the count of the real holders stays right.
  explicit Use(AtomicBorrow& b)
      : b_((Exclusive ? b.take_exclusive() : b.take_shared()) ? &b : nullptr) {}
  ~Use() {
    if (!b_) return;
    if constexpr (Exclusive) {
      b_->give_exclusive();
    } else {
      b_->give_shared();
    }
  }
  // Not copyable, since two copies would give the same borrow back twice.
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  explicit operator bool() const { return b_ != nullptr; }

 private:
  AtomicBorrow* b_;
};
using ExclusiveUse = Use<true>;
using SharedUse = Use<false>;

// --- documentation --------------------------------------------------------------------------

constexpr std::string_view kBulkFetchSentence =
    "Under `bulk_fetch = \"auto\"` a large history pull may fan out across concurrent "
    "sub-requests: every chunk is still delivered exactly once, but chunks from different "
    "sub-requests interleave in arrival order rather than the single-stream order "
    "(`bulk_fetch = \"off\"` restores it).";

// Starts with its own blank line, as `progress_sentence` does, so both can be appended directly to
// a finished sentence.
constexpr std::string_view kConvertHint =
    "\n\nChain `.to_polars()` / `.to_pandas()` / `.to_arrow()` / `.to_list()`\non the result to "
    "convert to the downstream representation.";

// Pulls of these endpoints may be cut into concurrent bands, so their chunks interleave.
constexpr bool bulk_fetches(const EndpointSpec& e) {
  return e.streamable && e.shard != endpoints::ShardRule::Never;
}

// The sentence on `progress` of a run that takes it.
std::string progress_sentence(bool takes) {
  // Empty for a run without the argument, so callers append the result without a test of their
  // own.
  return takes ? fmt::format("\n\n{}", kProgressDoc) : std::string();
}

std::string list_doc(const EndpointSpec& e) {
  return (e.output == Output::Strings
              ? fmt::format("Execute the request and return a typed `StringList` wrapper.{}",
                            kConvertHint)
              : fmt::format("Execute the request and return a typed list wrapper.{}",
                            kConvertHint)) +
         progress_sentence(reports_progress(e));
}

std::string list_async_doc(const EndpointSpec& e) {
  return std::string(e.output == Output::Strings
                         ? "Async companion to `list()` \u2014 awaitable yields the `StringList` "
                           "wrapper."
                         : "Async companion to `list()` \u2014 awaitable yields the typed list "
                           "wrapper.") +
         progress_sentence(reports_progress(e));
}

// The sentence on interleaved chunks is added just for endpoints that may be cut into bands.
// `progress` is described unconditionally here, because `kHandlerParam` gives it to every stream,
// whereas the list texts ask `reports_progress` first.
std::string stream_doc(const EndpointSpec& e) {
  std::string doc = fmt::format(
      "Stream chunks of `{}` rows into `handler` without materialising the full response in "
      "memory. `handler(chunk: list[Tick]) -> None` is called once per gRPC chunk; the chunk is "
      "freed before the stream's next chunk is fetched.",
      e.name);
  if (bulk_fetches(e)) doc += fmt::format(" {}", kBulkFetchSentence);
  doc +=
      " An exception raised by `handler` stops the stream, so no further chunk is fetched, and is "
      "raised from this call.";
  return doc + progress_sentence(true);
}

std::string stream_async_doc(const EndpointSpec& e) {
  std::string doc = fmt::format(
      "Async companion to `stream()` \u2014 awaitable yields `None` when the streamed response of "
      "`{}` rows finishes. `handler(chunk: list[Tick]) -> None` runs once per gRPC chunk, one call "
      "at a time, on a worker thread; a stream's next chunk is not fetched until its handler call "
      "returns.",
      e.name);
  if (bulk_fetches(e)) doc += fmt::format(" {}", kBulkFetchSentence);
  doc +=
      " Cancelling the awaitable drops the in-flight gRPC stream (RST_STREAM on the underlying h2 "
      "stream) and fetches no further chunks. A handler already running when cancellation lands "
      "runs to completion \u2014 Python is not interruptible mid-call \u2014 so one final "
      "`handler` call may finish after the awaitable is cancelled or its deadline expires.";
  return doc + progress_sentence(true);
}

std::string to_parquet_doc(const EndpointSpec& e) {
  std::string doc = fmt::format(
      "Write the response of `{}` to a Parquet file at `path` (a str or path-like object) as it "
      "arrives, one chunk at a time, and return the path. The file holds the rows of "
      "`list().to_arrow()` in the same order, in row groups of at most {} rows, and appears "
      "under its name only once it is whole: a failed, timed-out or interrupted write leaves no "
      "partial file and keeps an existing file at that path; a named pipe or a device there is "
      "written in place as the rows come, and a link at the file it names.",
      e.name, kParquetRowGroupRows);
  // The temporary file concerns only pulls that can arrive out of the single-stream order, so
  // other endpoints do not mention it.
  if (bulk_fetches(e)) {
    doc +=
        " A pull cut into bands under `bulk_fetch = \"auto\"` keeps its chunks in a temporary "
        "file beside `path` as they arrive, and writes them in that order once every band has "
        "ended.";
  }
  doc += " Needs pyarrow.";
  return doc + progress_sentence(true);
}

std::string to_parquet_async_doc(const EndpointSpec& e) {
  return fmt::format(
      "Async companion to `to_parquet()` \u2014 awaitable yields the path once the response of "
      "`{}` has been written. Cancelling the awaitable drops the in-flight gRPC stream and leaves "
      "no partial file.",
      e.name) +
         progress_sentence(true);
}

std::string factory_doc(const EndpointSpec& e) {
  return fmt::format(
      "Create a fluent builder for `{0}`: chain setters for the optional parameters and a "
      "timeout, then call `list()` (or `list_async()`) to run the request. The returned typed list "
      "offers the chainable conversions `to_list()`, `to_arrow()`, `to_pandas()` and "
      "`to_polars()`. See `{0}` for the full signature and `{0}_async` for the awaitable form.",
      e.name);
}

// --- the shape of one class -----------------------------------------------------------------

constexpr Param kValueParam[] = {{"value"}};
// In these three lists `progress` must stay last: `bound_progress` takes the last bound slot as
// the progress argument, and the chunk runs read slot 0 as the handler or path.
constexpr Param kHandlerParam[] = {{"handler"}, {"progress", true, "None"}};
constexpr Param kPathParam[] = {{"path"}, {"progress", true, "None"}};
constexpr Param kProgressParam[] = {{"progress", true, "None"}};

// Names and signatures of one builder class and its factory, built once; the signatures point
// into it.
struct Shape {
  std::string class_name;
  std::vector<std::string> setter_qualnames;  // one per parameter of the endpoint
  std::string timeout_qualname, stream_qualname, stream_async_qualname;
  std::string list_qualname, list_async_qualname;
  std::string to_parquet_qualname, to_parquet_async_qualname, stream_batches_qualname;
  std::string factory_name, factory_qualname;
  std::vector<Param> factory_params;
  Signature factory;
};

template <std::size_t I>
const Shape& shape() {
  // A function-local static is built on first use, once even when threads race for it, and then
  // lives to the end of the process. Signatures made from its strings rely on that lifetime.
  static const Shape s = [] {
    const EndpointSpec& e = kEndpoints[I];
    Shape out;
    out.class_name = std::string(e.builder_name());
    for (const auto& u : e.params) {
      // A name is stored for each parameter, including those that get no setter, so
      // `setter_qualnames[P]` and `e.params[P]` mean the same parameter.
      out.setter_qualnames.push_back(
          fmt::format("{}.{}", out.class_name, endpoints::param_name(u.param)));
      // Required parameters become the factory's arguments, in table order. Optional ones are left
      // to the setters.
      if (u.presence == Presence::Required) {
        out.factory_params.push_back({endpoints::param_name(u.param)});
      }
    }
    out.timeout_qualname = out.class_name + ".timeout_ms";
    out.stream_qualname = out.class_name + ".stream";
    out.stream_async_qualname = out.class_name + ".stream_async";
    out.list_qualname = out.class_name + ".list";
    out.list_async_qualname = out.class_name + ".list_async";
    out.to_parquet_qualname = out.class_name + ".to_parquet";
    out.to_parquet_async_qualname = out.class_name + ".to_parquet_async";
    out.stream_batches_qualname = out.class_name + "._stream_batches";
    out.factory_name = fmt::format("{}_builder", e.name);
    out.factory_qualname = "MarketDataView." + out.factory_name;
    // Set last because it refers to the two members before it: a parameter added to
    // `factory_params` afterwards could move the storage the signature points to.
    out.factory = {out.factory_qualname, out.factory_params};
    return out;
  }();
  return s;
}

template <std::size_t I>
TypeCell& builder_type();

// Returns a new reference to the same object, as a Python method's result must be one. This is
// what makes `builder.a(1).b(2)` work on a single builder.
PyObject* self_again(PyObject* self) { return Ref::borrow(self).release(); }

// --- setters --------------------------------------------------------------------------------

template <std::size_t I, std::size_t P>
PyObject* set_param(PyObject* self, FastArgs a) {
  constexpr const EndpointSpec& e = kEndpoints[I];
  Bound<1> bound{};
  if (!bind_args(Signature{shape<I>().setter_qualnames[P], kValueParam}, a, bound)) {
    return nullptr;
  }
  auto& v = value_of<BuilderValue>(self);
  ExclusiveUse use(v.borrow);
  if (!use) {
    BorrowFlag::raise_already_borrowed();
    return nullptr;
  }
  auto value = coerce_endpoint_arg(e.params[P].param, bound[0], "value");
  if (!value) return nullptr;
  // The value has already been converted for this very parameter, so a refusal by the request is
  // raised as a panic and not as an ordinary argument error.
  if (auto s = v.request.set(e.params[P].param, std::move(*value)); !s) {
    return hand_over(std::unexpected(raise_panic(s.error().display())));
  }
  return self_again(self);
}

// Follows the same order as `set_param`: bind, borrow, convert, store. The deadline lives in the
// request, so it applies to later runs of this builder until it is set again.
template <std::size_t I>
PyObject* set_timeout(PyObject* self, FastArgs a) {
  Bound<1> bound{};
  if (!bind_args(Signature{shape<I>().timeout_qualname, kValueParam}, a, bound)) return nullptr;
  auto& v = value_of<BuilderValue>(self);
  ExclusiveUse use(v.borrow);
  if (!use) {
    BorrowFlag::raise_already_borrowed();
    return nullptr;
  }
  auto ms = arg::u64(bound[0], "value");
  if (!ms) return nullptr;
  v.request.set_timeout_ms(*ms);
  return self_again(self);
}

// --- runs -----------------------------------------------------------------------------------

// What a run works on: its own copy of the request and a share of the client.
struct RunCopy {
  client::ClientPtr client;
  RequestBuilder request;
};

// The copy under a shared borrow; Raised ("Already mutably borrowed") while a setter holds it.
PyResult<RunCopy> copy_for_run(BuilderValue& v) {
  // The copy is complete before `use` ends, so no setter can change the request halfway through
  // it. Once this returns the builder is free again, and a later setter does not affect the run
  // that was started.
  SharedUse use(v.borrow);
  if (!use) return std::unexpected(BorrowFlag::raise_already_mutably_borrowed());
  return RunCopy{v.core->historical(), v.request};
}

// A builder's run answers with the endpoint's typed list, or its StringList.
constexpr ResultForm list_form(const EndpointSpec& e) {
  // Selected by the endpoint's output alone, so the blocking and the awaitable list of one
  // endpoint answer with the same kind of wrapper.
  return e.output == Output::Strings ? ResultForm::StringList : ResultForm::TypedList;
}

// The `progress` argument of a run, bound by the run's signature (its only parameter, or the
// one after the handler).
PyResult<std::shared_ptr<ProgressReport>> bound_progress(const Signature& sig, const FastArgs& a,
                                                         std::span<PyObject*> bound) {
  // `bound` needs one slot per parameter of `sig`. For a list run it has one slot, and the last is
  // slot 0; for a stream it has two, and the last is slot 1. The other slots are left for the
  // caller to read.
  if (!bind_args(sig, a, bound)) return raised();
  return progress_from_arg(bound.back());
}

// Runs the list on the calling thread. It gets `progress` in two forms: the converted report for a
// direct call, and the argument as Python passed it for a cached one. Both are null for an
// endpoint whose `list` takes no `progress`.
template <std::size_t I>
PyObject* list_blocking(PyObject* self, std::shared_ptr<ProgressReport> progress,
                        PyObject* progress_arg) {
  constexpr const EndpointSpec& e = kEndpoints[I];
  auto& v = value_of<BuilderValue>(self);
  // The share is held for the whole run: a setter meanwhile is refused.
  SharedUse use(v.borrow);
  // The share must be taken before the request is read for either path. Several runs can hold one
  // at once; only a setter in progress makes this fail.
  if (!use) return hand_over(std::unexpected(BorrowFlag::raise_already_mutably_borrowed()));
  if (PyObject* cache = run_cache(v)) {
    return hand_over(
        cached_call(cache, v.core, v.request, CachedRun::List, true, nullptr, progress_arg));
  }
  return hand_over(
      call_endpoint_blocking(v.core->historical(), v.request, list_form(e), std::move(progress)));
}

// Makes the awaitable form of the list. The direct path hands over its own copy of client and
// request, so nothing in the awaitable depends on the builder's later state.
template <std::size_t I>
PyObject* list_awaitable(PyObject* self, std::shared_ptr<ProgressReport> progress,
                         PyObject* progress_arg) {
  constexpr const EndpointSpec& e = kEndpoints[I];
  auto& v = value_of<BuilderValue>(self);
  if (PyObject* cache = run_cache(v)) {
    // Here the share covers just the call that makes the awaitable, so it is given back when this
    // function returns. In `list_blocking` it lasts until the result is there.
    SharedUse use(v.borrow);
    if (!use) return hand_over(std::unexpected(BorrowFlag::raise_already_mutably_borrowed()));
    return hand_over(
        cached_call(cache, v.core, v.request, CachedRun::List, false, nullptr, progress_arg));
  }
  auto run = copy_for_run(v);
  if (!run) return nullptr;
  return hand_over(call_endpoint_awaitable(std::move(run->client), std::move(run->request),
                                           list_form(e), std::move(progress)));
}

// Used where `reports_progress` is false: with no arguments to bind, both forms of `progress` are
// passed as null. `builder_spec` chooses between this pair and the reporting pair below at compile
// time.
template <std::size_t I>
PyObject* run_list(PyObject* self) {
  return list_blocking<I>(self, {}, nullptr);
}

template <std::size_t I>
PyObject* run_list_async(PyObject* self) {
  return list_awaitable<I>(self, {}, nullptr);
}

template <std::size_t I>
PyObject* run_list_reporting(PyObject* self, FastArgs a) {
  Bound<1> bound{};
  auto progress = bound_progress(Signature{shape<I>().list_qualname, kProgressParam}, a, bound);
  // The exception is already set by `bound_progress`, so nullptr alone tells the interpreter of
  // the failure. The borrow has not been touched at this point.
  if (!progress) return nullptr;
  return list_blocking<I>(self, std::move(*progress), bound[0]);
}

template <std::size_t I>
PyObject* run_list_async_reporting(PyObject* self, FastArgs a) {
  Bound<1> bound{};
  auto progress =
      bound_progress(Signature{shape<I>().list_async_qualname, kProgressParam}, a, bound);
  if (!progress) return nullptr;
  return list_awaitable<I>(self, std::move(*progress), bound[0]);
}

// Makes the consumer of a run from its argument: `stream`'s handler, or `to_parquet`'s file.
using MakeConsumer = PyResult<std::shared_ptr<ChunkConsumer>> (*)(
    PyObject* arg, const client::ClientPtr& client, const RequestBuilder& request);

// Ignores the client and the request; it takes them so that its type fits `MakeConsumer`, whose
// other makers use them.
PyResult<std::shared_ptr<ChunkConsumer>> handler_of(PyObject* handler, const client::ClientPtr&,
                                                    const RequestBuilder&) {
  return handler_consumer(handler);
}

// A chunk stream run on the calling thread, the builder's share held throughout; its signature
// is its argument, then `progress`. Through the builder's cache, the run `cached` of it.
PyObject* consume_blocking(PyObject* self, FastArgs a, const Signature& sig, MakeConsumer make,
                           CachedRun cached) {
  // Slot 0 is the handler or the path and slot 1 is `progress`. The cached call gets both as
  // Python passed them, along with `cached` to say which kind of run it is.
  Bound<2> bound{};
  auto progress = bound_progress(sig, a, bound);
  if (!progress) return nullptr;
  auto& v = value_of<BuilderValue>(self);
  SharedUse use(v.borrow);
  if (!use) return hand_over(std::unexpected(BorrowFlag::raise_already_mutably_borrowed()));
  if (PyObject* cache = run_cache(v)) {
    return hand_over(cached_call(cache, v.core, v.request, cached, true, bound[0], bound[1]));
  }
  const client::ClientPtr& client = v.core->historical();
  // Made after the share is held and the cache ruled out, so a refused or cached run never gets as
  // far as making a consumer here. If making it fails, the share is given back and no stream is
  // started.
  auto consumer = make(bound[0], client, v.request);
  if (!consumer) return nullptr;
  return hand_over(
      stream_blocking(client, v.request, std::move(*consumer), std::move(*progress)));
}

// A chunk stream's awaitable, on a copy of the request.
PyObject* consume_awaitable(PyObject* self, FastArgs a, const Signature& sig, MakeConsumer make,
                            CachedRun cached) {
  Bound<2> bound{};
  auto progress = bound_progress(sig, a, bound);
  if (!progress) return nullptr;
  auto& v = value_of<BuilderValue>(self);
  // As in `list_awaitable`, the cached path needs its own share, while the direct path gets one
  // inside `copy_for_run`. Taking a share ahead of both would not be refused, since shares add up,
  // but it would be redundant.
  if (PyObject* cache = run_cache(v)) {
    SharedUse use(v.borrow);
    if (!use) return hand_over(std::unexpected(BorrowFlag::raise_already_mutably_borrowed()));
    return hand_over(cached_call(cache, v.core, v.request, cached, false, bound[0], bound[1]));
  }
  auto run = copy_for_run(v);
  if (!run) return nullptr;
  // The consumer is made from the copy and not from the builder, so it sees exactly the request
  // the stream will run, whatever a setter does in the meantime. The moves come last because
  // `make` still reads both members.
  auto consumer = make(bound[0], run->client, run->request);
  if (!consumer) return nullptr;
  return hand_over(stream_awaitable(std::move(run->client), std::move(run->request),
                                    std::move(*consumer), std::move(*progress)));
}

template <std::size_t I>
PyObject* run_stream(PyObject* self, FastArgs a) {
  return consume_blocking(self, a, Signature{shape<I>().stream_qualname, kHandlerParam},
                          &handler_of, CachedRun::Stream);
}

template <std::size_t I>
PyObject* run_stream_async(PyObject* self, FastArgs a) {
  return consume_awaitable(self, a, Signature{shape<I>().stream_async_qualname, kHandlerParam},
                           &handler_of, CachedRun::Stream);
}

// Passes the request on, unlike `handler_of`, because the batch consumer is made for a particular
// request.
PyResult<std::shared_ptr<ChunkConsumer>> batches_of(PyObject* handler, const client::ClientPtr&,
                                                    const RequestBuilder& request) {
  return batch_consumer(handler, request);
}

// The `velqor` command's chunk stream of record batches (parquet_stream.hpp, batch_consumer);
// private, so not in the stubs. Through a cache, the cache's own stream of row lists.
template <std::size_t I>
PyObject* run_stream_batches(PyObject* self, FastArgs a) {
  return consume_blocking(self, a, Signature{shape<I>().stream_batches_qualname, kHandlerParam},
                          &batches_of, CachedRun::Stream);
}

// Shares the whole path with `stream`: the path takes the handler's slot, and `parquet_consumer`
// stands in for `handler_of`. Only the consumer and the `CachedRun` kind differ.
template <std::size_t I>
PyObject* run_to_parquet(PyObject* self, FastArgs a) {
  return consume_blocking(self, a, Signature{shape<I>().to_parquet_qualname, kPathParam},
                          &parquet_consumer, CachedRun::Parquet);
}

template <std::size_t I>
PyObject* run_to_parquet_async(PyObject* self, FastArgs a) {
  return consume_awaitable(self, a, Signature{shape<I>().to_parquet_async_qualname, kPathParam},
                           &parquet_consumer, CachedRun::Parquet);
}

// --- the class ------------------------------------------------------------------------------

// Whether the class has a setter for the parameter.
constexpr bool has_setter(const EndpointSpec& e, const endpoints::ParamUse& u) {
  // A required parameter has a setter in any case, so that the value given to the factory can be
  // replaced. Optional ones get theirs only when the endpoint's documentation row says `Every`.
  return u.presence == Presence::Required ||
         endpoint_docs::find(e.name)->builder_setters == endpoint_docs::Setters::Every;
}

// The class's methods in the usual order: the optional setters in the endpoint's order, then the
// required ones, `timeout_ms` and the runs; a text endpoint's setters (all of them required) are
// followed by `list`, `list_async`, `timeout_ms`.
constexpr std::vector<std::string_view> usual_methods(const EndpointSpec& e) {
  std::vector<std::string_view> out;
  // Two passes over the same parameters: optional first, then required. For parameters a
  // (required), b and c (both optional) the names come out as b, c, a, followed by the runs.
  for (const bool required : {false, true}) {
    for (const auto& u : e.params) {
      if (has_setter(e, u) && (u.presence == Presence::Required) == required) {
        out.push_back(endpoints::param_name(u.param));
      }
    }
  }
  if (e.output == Output::Strings) {
    out.insert(out.end(), {"list", "list_async", "timeout_ms"});
  } else {
    out.insert(out.end(), {"timeout_ms", "list", "list_async"});
    if (e.streamable) {
      out.insert(out.end(), {"stream", "stream_async", "to_parquet", "to_parquet_async"});
    }
  }
  return out;
}

// The order in which the class lists its methods: its documentation row's, else the usual one.
constexpr std::vector<std::string_view> method_order(const EndpointSpec& e) {
  // A row that lists methods decides their order and nothing else: the assertion below requires
  // the same set of names as `usual_methods`.
  const auto listed = endpoint_docs::find(e.name)->builder_methods;
  if (listed.empty()) return usual_methods(e);
  return {listed.begin(), listed.end()};
}

// Only the rows that list their methods are checked: the others list the usual ones by
// definition. (Checking those too takes clang past its limit of constant evaluation steps.)
static_assert(
    [] {
      for (const EndpointSpec& e : kEndpoints) {
        if (endpoint_docs::find(e.name)->builder_methods.empty()) continue;
        auto listed = method_order(e), methods = usual_methods(e);
        // Sorting takes the order out of the comparison but keeps repeats. A row listing `list`
        // twice and omitting `list_async` has the right length, yet still differs from the usual
        // names.
        std::sort(listed.begin(), listed.end());
        std::sort(methods.begin(), methods.end());
        if (listed != methods) return false;
      }
      return true;
    }(),
    "a builder's listed methods are not its methods, each once");

// Adds the method for one parameter, or nothing when the class has no setter for it. The Python
// name is the parameter's own; only the text shows `symbol` for the symbol list.
template <std::size_t I, std::size_t P>
void add_setter(std::vector<MethodSpec>& out) {
  constexpr const EndpointSpec& e = kEndpoints[I];
  constexpr endpoints::ParamUse u = e.params[P];
  if constexpr (!has_setter(e, u)) return;
  // The symbol list's setter is documented under the name of one symbol.
  const std::string_view shown =
      u.param == endpoints::Param::Symbols ? "symbol" : endpoints::param_name(u.param);
  out.push_back(method<&set_param<I, P>>(
      std::string(endpoints::param_name(u.param)),
      Signature{shape<I>().setter_qualnames[P], kValueParam},
      fmt::format(u.presence == Presence::Required
                      ? "Replace the required `{}` on the pending request."
                      : "Set `{}` on the pending request.",
                  shown)));
}

template <std::size_t I, std::size_t... P>
void add_setters(std::vector<MethodSpec>& out, std::index_sequence<P...>) {
  (add_setter<I, P>(out), ...);
}

// Assembles the class in two steps: `methods` collects the specs in code order, and the loop below
// moves them into `spec.methods` in documented order. The names collected here must match
// `usual_methods`, so a public method is added or removed in both places.
template <std::size_t I>
ClassSpec builder_spec() {
  constexpr const EndpointSpec& e = kEndpoints[I];
  const Shape& s = shape<I>();
  ClassSpec spec;
  spec.name = s.class_name;
  spec.doc = endpoint_doc(e);
  spec.basicsize = sizeof(Instance<BuilderValue>);
  spec.dealloc = &dealloc<BuilderValue>;
  std::vector<MethodSpec> methods;
  add_setters<I>(methods, std::make_index_sequence<e.params.size()>{});
  methods.push_back(method<&set_timeout<I>>("timeout_ms",
                                            Signature{s.timeout_qualname, kValueParam},
                                            "Apply a per-request deadline in milliseconds."));
  // Decided at compile time with the same test the list texts use, so the signature and the text
  // agree on whether `progress` exists.
  if constexpr (reports_progress(e)) {
    methods.push_back(method<&run_list_reporting<I>>(
        "list", Signature{s.list_qualname, kProgressParam}, list_doc(e)));
    methods.push_back(method<&run_list_async_reporting<I>>(
        "list_async", Signature{s.list_async_qualname, kProgressParam}, list_async_doc(e)));
  } else {
    methods.push_back(noargs_method<&run_list<I>>("list", list_doc(e)));
    methods.push_back(noargs_method<&run_list_async<I>>("list_async", list_async_doc(e)));
  }
  if constexpr (e.streamable) {
    methods.push_back(method<&run_stream<I>>("stream", Signature{s.stream_qualname, kHandlerParam},
                                             stream_doc(e)));
    methods.push_back(method<&run_stream_async<I>>(
        "stream_async", Signature{s.stream_async_qualname, kHandlerParam}, stream_async_doc(e)));
    methods.push_back(method<&run_to_parquet<I>>(
        "to_parquet", Signature{s.to_parquet_qualname, kPathParam}, to_parquet_doc(e)));
    methods.push_back(method<&run_to_parquet_async<I>>(
        "to_parquet_async", Signature{s.to_parquet_async_qualname, kPathParam},
        to_parquet_async_doc(e)));
  }
  // The class lists them in its order (checked above to name each of them once).
  for (std::string_view name : method_order(e)) {
    // The search result is used without a test, which is why every name in the order must be among
    // the methods collected above. A method that the order does not name would be left out of the
    // class.
    auto m = std::find_if(methods.begin(), methods.end(),
                          [&](const MethodSpec& x) { return x.name == name; });
    spec.methods.push_back(std::move(*m));
  }
  if constexpr (e.streamable) {
    // After the listed methods: private, and listed in none of the documentation's rows.
    spec.methods.push_back(method<&run_stream_batches<I>>(
        "_stream_batches", Signature{s.stream_batches_qualname, kHandlerParam},
        "The rows of each chunk as a pyarrow.RecordBatch, as the chunks arrive (the `velqor` "
        "command's)."));
  }
  return spec;
}

template <std::size_t I>
TypeCell& builder_type() {
  // One cell per endpoint. The factory and the registration both come through here, so the objects
  // a factory creates are of the class the module publishes.
  static TypeCell cell(&builder_spec<I>);
  return cell;
}

// --- the factories --------------------------------------------------------------------------

constexpr std::size_t kMaxRequired = 8;
// `factory` binds into an array of this fixed size. An endpoint with nine required parameters
// stops the build here instead of overrunning the array.
static_assert([] {
  for (const EndpointSpec& e : kEndpoints) {
    if (e.required_count() > kMaxRequired) return false;
  }
  return true;
}());

// Creates the builder for `view`. Argument i is converted for `e.params[i]`, so the pairing relies
// on required parameters standing first in the table: two arguments go to parameters 0 and 1. The
// first value that does not convert ends the call, and no object is created.
template <std::size_t I>
PyResult<Ref> make_builder(PyObject* view, std::span<PyObject* const> args) {
  constexpr const EndpointSpec& e = kEndpoints[I];
  std::vector<endpoints::ParamValue> required;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const endpoints::Param p = e.params[i].param;
    auto value = coerce_endpoint_arg(p, args[i]);
    if (!value) return raised();
    required.push_back(std::move(*value));
  }
  const MarketDataViewValue& v = value_of<MarketDataViewValue>(view);
  // The new builder shares the view's client core and takes a counted reference of its own to the
  // view's cache, or an empty one when the view has none. Its borrow starts free.
  return create_object(builder_type<I>(),
                       BuilderValue{v.core, RequestBuilder(e, std::move(required)), {},
                                    v.cache ? Ref::borrow(v.cache.get()) : Ref()});
}

template <std::size_t I>
PyObject* factory(PyObject* self, FastArgs a) {
  std::array<PyObject*, kMaxRequired> slots{};
  // Covers just the slots in use: with two required parameters, `make_builder` sees two arguments
  // and not the remaining six empty slots.
  const std::span<PyObject*> bound(slots.data(), shape<I>().factory_params.size());
  if (!bind_args(shape<I>().factory, a, bound)) return nullptr;
  return hand_over(make_builder<I>(self, bound));
}

// For endpoints with no required parameter: the empty argument list skips the conversion loop, and
// the builder starts with an empty set of required values.
template <std::size_t I>
PyObject* factory_without_arguments(PyObject* self) {
  return hand_over(make_builder<I>(self, {}));
}

template <std::size_t I>
void add_factory(std::vector<MethodSpec>& out) {
  constexpr const EndpointSpec& e = kEndpoints[I];
  const Shape& s = shape<I>();
  if constexpr (e.required_count() == 0) {
    out.push_back(noargs_method<&factory_without_arguments<I>>(s.factory_name, factory_doc(e)));
  } else {
    out.push_back(method<&factory<I>>(s.factory_name, s.factory, factory_doc(e)));
  }
}

// The comma fold runs from left to right, so the factories stand in the order of the endpoint
// table. The registration order below concerns the classes alone.
template <std::size_t... I>
std::vector<MethodSpec> all_factories(std::index_sequence<I...>) {
  std::vector<MethodSpec> out;
  (add_factory<I>(out), ...);
  return out;
}

// --- registration ---------------------------------------------------------------------------

// The order in which the module publishes the classes (and lists them in `__all__`).
constexpr std::string_view kRegistrationOrder[] = {
    "stock_list_symbols",
    "stock_list_dates",
    "stock_snapshot_ohlc",
    "stock_snapshot_trade",
    "stock_snapshot_quote",
    "stock_snapshot_market_value",
    "stock_history_eod",
    "stock_history_ohlc",
    "stock_history_trade",
    "stock_history_quote",
    "stock_history_trade_quote",
    "stock_at_time_trade",
    "stock_at_time_quote",
    "option_list_symbols",
    "option_list_dates",
    "option_list_expirations",
    "option_list_strikes",
    "option_list_contracts",
    "option_snapshot_ohlc",
    "option_snapshot_trade",
    "option_snapshot_quote",
    "option_snapshot_open_interest",
    "option_snapshot_market_value",
    "option_snapshot_greeks_implied_volatility",
    "option_snapshot_greeks_all",
    "option_snapshot_greeks_first_order",
    "option_snapshot_greeks_second_order",
    "option_snapshot_greeks_third_order",
    "option_history_eod",
    "option_history_ohlc",
    "option_history_trade",
    "option_history_quote",
    "option_history_trade_quote",
    "option_history_open_interest",
    "option_history_greeks_eod",
    "option_history_greeks_all",
    "option_history_trade_greeks_all",
    "option_history_greeks_first_order",
    "option_history_trade_greeks_first_order",
    "option_history_greeks_second_order",
    "option_history_trade_greeks_second_order",
    "option_history_greeks_third_order",
    "option_history_trade_greeks_third_order",
    "option_history_greeks_implied_volatility",
    "option_history_trade_greeks_implied_volatility",
    "option_at_time_trade",
    "option_at_time_quote",
    "index_list_symbols",
    "index_list_dates",
    "index_snapshot_ohlc",
    "index_snapshot_price",
    "index_snapshot_market_value",
    "index_history_eod",
    "index_history_ohlc",
    "index_history_price",
    "index_at_time_price",
    "calendar_open_today",
    "calendar_on_date",
    "calendar_year",
    "interest_rate_history_eod",
};

// Three conditions together make the list a reordering of the table: equal length, no name twice,
// and no unknown name. A name repeated in place of another keeps the length right but gives `seen`
// the value 2; a misspelt one leaves `known` false.
static_assert(
    [] {
      if (std::size(kRegistrationOrder) != kEndpointCount) return false;
      for (std::string_view name : kRegistrationOrder) {
        std::size_t seen = 0;
        for (std::string_view other : kRegistrationOrder) seen += other == name;
        // By name rather than by pointer: the sanitizers' builds refuse a pointer compared with
        // null in a constant expression.
        bool known = false;
        for (const EndpointSpec& e : kEndpoints) known = known || e.name == name;
        if (seen != 1 || !known) return false;
      }
      return true;
    }(),
    "every endpoint has exactly one place in the registration order");

using CellGetter = TypeCell& (*)();

// Entry i is the getter for endpoint i, so the array can be indexed with an endpoint's table
// position. It holds functions, not cells: a cell is made when its getter is first called.
template <std::size_t... I>
constexpr std::array<CellGetter, sizeof...(I)> cell_getters(std::index_sequence<I...>) {
  return {&builder_type<I>...};
}

}  // namespace

std::vector<MethodSpec> builder_factory_methods() {
  return all_factories(std::make_index_sequence<kEndpointCount>{});
}

PyStatus register_builder_classes(PyObject* module) {
  static constexpr auto cells = cell_getters(std::make_index_sequence<kEndpointCount>{});
  for (std::string_view name : kRegistrationOrder) {
    // The name is translated to its table index, because the publishing order differs from the
    // table's indexing. The first failure is returned at once; classes published before it are not
    // withdrawn here.
    if (auto s = publish_class(module, cells[endpoints::endpoint_index(name)]()); !s) return s;
  }
  return {};
}

}  // namespace velqor::py
