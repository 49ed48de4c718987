// Module entry: multi-phase initialisation with one exec slot. The body installs the
// process-wide services, then publishes every class, the `util` submodule, the exceptions and
// the module functions in one fixed order, which is also the order of `__all__`. A group whose
// classes are not part of the module yet has its place in the order and publishes nothing.
#include <Python.h>

#include <span>

#include "binding/fault.hpp"
#include "binding/gil.hpp"
#include "binding/html.hpp"
#include "binding/module.hpp"
#include "client.hpp"
#include "clients.hpp"
#include "core/async/foreign_caller.hpp"
#include "core/auth/kaevel.hpp"
#include "core/strelq/recorder.hpp"
#include "core/strelq/session.hpp"
#include "core/util/exit_edge.hpp"
#include "core/util/version.hpp"
#include "feed/bench_flood.hpp"
#include "feed/record_batch_stream.hpp"
#include "feed/recording.hpp"
#include "feed/stream_events.hpp"
#include "feed/stream_view.hpp"
#include "feed/streaming_session.hpp"
#include "flatfiles/flatfile_methods.hpp"
#include "historical/builders.hpp"
#include "historical/cached_calls.hpp"
#include "historical/chunk_stream.hpp"
#include "historical/market_data_methods.hpp"
#include "historical/market_data_view.hpp"
#include "rows/decode_response_bytes.hpp"
#include "rows/endpoint_rows.hpp"
#include "rows/parquet_file.hpp"
#include "rows/tick_lists.hpp"
#include "rows/write_target_hooks.hpp"
#include "runtime/guards.hpp"
#include "runtime/loop_way.hpp"
#include "runtime/progress.hpp"
#include "runtime/shared_jobs.hpp"
#include "services/errors.hpp"
#include "services/logging_bridge.hpp"
#include "values/config.hpp"
#include "values/credentials.hpp"
#include "values/fluent.hpp"
#include "values/util_module.hpp"

namespace velqor::py {
namespace {

using Step = PyStatus (*)(PyObject* module);

template <TypeCell& (*Cell)()>
PyStatus publish_class_step(PyObject* module) {
  return publish_class(module, Cell());
}

// `velqor.__version__`: the distribution's version, the project version the build passes in (which
// the wheel's metadata reads too). An attribute, as a module's version is, not a name of `__all__`.
PyStatus publish_version(PyObject* module) {
  Ref version = to_str(kVersion);
  if (!version || PyObject_SetAttrString(module, "__version__", version.get()) < 0) {
    return raised();
  }
  return {};
}

PyStatus publish_split_date_range(PyObject* module) {
  return publish_function(module, split_date_range_function());
}

PyStatus publish_blocked_strelq_methods(PyObject* module) {
  return publish_function(module, blocked_strelq_methods_function());
}

// The submodules written in Python (velqor.dask) are source files in the folder
// "velqor-modules" beside the extension. A `__path__` naming that folder makes the module a
// package to the import system, so `import velqor.dask` finds them there, and only when asked:
// `import velqor` imports none of them. A module made without a file (embedded) has none.
PyStatus publish_submodule_path(PyObject* module) {
  Ref file = Ref::steal(PyModule_GetFilenameObject(module));
  if (!file) {
    PyErr_Clear();
    return {};
  }
  Ref os_path = Ref::steal(PyImport_ImportModule("os.path"));
  if (!os_path) return raised();
  Ref dir = Ref::steal(PyObject_CallMethod(os_path.get(), "dirname", "O", file.get()));
  if (!dir) return raised();
  Ref folder =
      Ref::steal(PyObject_CallMethod(os_path.get(), "join", "Os", dir.get(), "velqor-modules"));
  if (!folder) return raised();
  Ref path = Ref::steal(PyList_New(0));
  if (!path || PyList_Append(path.get(), folder.get()) < 0) return raised();
  if (PyObject_SetAttrString(module, "__path__", path.get()) < 0) return raised();
  return {};
}

// velqor.Cache is Python source too (the package velqor-modules/_cache, DESIGN.md "A cache of
// pulls"), published here so that `velqor.Cache` is the module's own name. Its module imports
// nothing beyond the standard library until a cache is used (pyarrow then), and it reads the
// module's exceptions, so it comes after them. A module made without a file has no such folder,
// and no Cache.
PyStatus publish_cache_class(PyObject* module) {
  if (PyObject_HasAttrString(module, "__path__") == 0) return {};
  Ref source = Ref::steal(PyImport_ImportModule("velqor._cache"));
  if (!source) return raised();
  Ref cache = Ref::steal(PyObject_GetAttrString(source.get(), "Cache"));
  if (!cache) return raised();
  return publish(module, "Cache", cache.get());
}

constexpr Param kViewHistoryParams[] = {{"view"}};
constexpr Signature kViewHistorySig{"view_history", kViewHistoryParams};

// _hooks.view_history(view): the historical calls (a MarketDataView) of the client whose stream
// view `view` is, which the splice pulls its history with (DESIGN.md "History to the live edge").
PyObject* view_history(PyObject*, FastArgs a) {
  Bound<1> b{};
  if (!bind_args(kViewHistorySig, a, b)) return nullptr;
  auto type = stream_view_type().get();
  if (!type) return nullptr;
  if (Py_TYPE(b[0]) != *type) {
    PyErr_SetString(PyExc_TypeError, "view_history: a StreamView is needed");
    return nullptr;
  }
  return hand_over(create_market_data_view(value_of<StreamViewValue>(b[0]).core));
}

PyStatus publish_view_history(PyObject* module) {
  return publish_function(module, function<&view_history>(
      "view_history", kViewHistorySig,
      "Private: the historical calls of the client of a stream view."));
}

// The entries velqor.dask, velqor.Cache and the command line call, which are no part of the module's surface:
// published on a private submodule of their own, velqor._hooks (an attribute of the module and in
// the table of loaded modules), so that neither `__all__`, nor a star import, nor the reference
// has them.
PyStatus register_hooks_module(PyObject* module) {
  Ref hooks = Ref::steal(PyModule_New("velqor._hooks"));
  if (!hooks) return raised();
  if (PyModule_SetDocString(hooks.get(), "What velqor.dask, velqor.Cache and the command line "
                                         "call of the extension; private.") < 0) {
    return raised();
  }
  for (Step step : {&publish_endpoint_rows, &publish_check_market_data_call,
                    &publish_write_parquet, &publish_cache_hooks, &publish_progress_sink,
                    &publish_each, &publish_html_table, &publish_write_target_hooks,
                    &publish_history_events, &publish_stream_splice, &publish_view_history}) {
    if (auto s = step(hooks.get()); !s) return s;
  }
  if (auto s = enter_loaded_module("velqor._hooks", hooks.get()); !s) return s;
  if (PyObject_SetAttrString(module, "_hooks", hooks.get()) < 0) return raised();
  return {};
}

// In publishing order.
constexpr Step kSteps[] = {
    &publish_version,
    // The client-facing classes.
    &publish_class_step<&credentials_type>,
    &publish_class_step<&config_type>,
    &publish_class_step<&client_type>,
    &publish_class_step<&market_data_view_type>,
    &publish_class_step<&stream_view_type>,
    &register_record_batch_stream,
    &register_recording_classes,
    // Registration operations of the other groups.
    &publish_class_step<&async_client_type>,
    &publish_class_step<&streaming_client_type>,
    &publish_class_step<&market_data_client_type>,
    &publish_class_step<&streaming_session_type>,
    &register_value_classes,  // Contract, Subscription, SecType, __fluent_api__, __fluent_classes__
    &register_flat_files_namespace,
    &register_flat_file_row_list,
    &register_progress_class,
    &register_stream_event_classes,
    &register_tick_classes,
    &register_builder_classes,
    &register_value_enums,
    &register_util_module,
    &publish_submodule_path,
    &register_exceptions,
    &publish_cache_class,
    // Module functions.
    &publish_decode_response_bytes,
    &register_hooks_module,
    &publish_split_date_range,
    &publish_recording_functions,
    &publish_blocked_strelq_methods,
    &register_bench_functions,
};

// What the recordings' wait at exit leaves of the exit's own: a recording given up is warned of
// while the exit still waits for its action, so the warning is out before the process ends.
constexpr auto kRecordingWarningTime = std::chrono::milliseconds(250);

// At exit every live feed session is told to stop (STOP goes to its server) and given what is
// left of the exit's wait to end; its dispatcher delivers nothing more and ends. No feed starts
// from then on.
void stop_feed_sessions(std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  (void)strelq::shutdown_all_sessions(budget);
  // Their dispatchers deliver nothing more: every recording's open segment is ended whole, or,
  // on a disk that cannot keep up, given up at what it holds whole, with a warning.
  strelq::stop_all_recordings(deadline - kRecordingWarningTime);
}

constexpr const char* kTlsCleanedUp =
    "velqor cannot use the TLS library (OpenSSL) of this process: it was cleaned up "
    "(OPENSSL_cleanup) before velqor was imported, and cannot be set up again; import velqor "
    "before the TLS library is cleaned up, or in a process of its own";

PyStatus module_body(PyObject* module) {
  if (!gil::serves_this_interpreter()) return raised();
  if (!velqor::detail::tls_library_usable()) {
    PyErr_SetString(PyExc_ImportError, kTlsCleanedUp);
    return raised();
  }
  // OpenSSL (1.1 and later) installs its default provider itself on first use; the HTTP and TLS
  // libraries' process-wide set-up runs here, in the process that imports the module, rather
  // than at the first login, which may be a forked child's.
  auth::kaevel::init_http_library();
  if (!install_py_logging_bridge()) return raised();
  if (!gil::install_exit_hook()) return raised();
  if (auto s = prepare_chunk_streams(); !s) return s;
  gil::set_exit_action(&stop_feed_sessions);
  gil::set_exit_hook_start(&detail::watch_loops_at_exit);
  // The blocking pool delivers the awaitables' outcomes, out-of-memory errors among them.
  runtime::set_blocking_thread_start(&gil::prepare_library_thread);
  for (Step step : kSteps) {
    if (auto s = step(module); !s) return s;
  }
  return {};
}

int velqor_exec(PyObject* module) {
  gil::Entry entry;
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError,
                    "velqor_exec: the object is not an instance of the module type");
    return -1;
  }
  if (boundary([&] { return module_body(module) ? 0 : -1; }) == 0) return 0;
  // A failure that could not even be turned into a Python exception.
  if (!PyErr_Occurred()) Py_FatalError("velqor: an internal fault escaped to the interpreter");
  return -1;
}

PyModuleDef_Slot velqor_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(velqor_exec)},
    {0, nullptr},
};

PyModuleDef velqor_module = {
    PyModuleDef_HEAD_INIT,
    "velqor",
    "Native client library for the Quorvin market-data services: historical data (DRAVOQ), the "
    "real-time feed (STRELQ) and flat files.",
    0,
    nullptr,
    velqor_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace velqor::py

PyMODINIT_FUNC PyInit_velqor(void) { return PyModuleDef_Init(&velqor::py::velqor_module); }
