/*
 * Turns the library's C++ errors into Python exceptions. An Error is first reduced to a
 * PendingException, which holds a class number, a message and an optional retry hint; to_exception
 * later builds the Python object from it and raise makes that object the pending exception. The
 * class numbers index both the table of names, bases and docs and the process-wide cells that hold
 * the created classes. Classes are created on first use, a base before its subclass, and
 * register_exceptions walks the whole table to publish them in a module. Whatever creates a class
 * or an exception object needs the interpreter lock.
 */
#include "services/errors.hpp"

#include <array>
#include <string_view>
#include <variant>

#include "binding/module.hpp"
#include "core/async/runtime.hpp"
#include "core/util/overloaded.hpp"

namespace velqor::py {
namespace {

// Sizes both the table and the cells, so it has to equal the number of ExcClass values used as
// indexes. Too many rows do not compile, but a missing row would leave an entry with an empty
// name.
constexpr std::size_t kClassCount = 13;

// One row of the table. A row carries no class number of its own: its position is the number, so
// the rows must stand in the order of the ExcClass values.
struct ClassRow {
  std::string_view name;
  std::optional<ExcClass> base;  // none: Exception
  const char* doc;               // what help() and the type information show
};

// In publishing order; a base always precedes its subclasses.
constexpr std::array<ClassRow, kClassCount> kClasses = {{
    {"QuorvinError", std::nullopt,
     "The base of the errors of the services, the connections and the settings; raised as "
     "itself for any other status of the service."},
    {"AuthenticationError", ExcClass::QuorvinError,
     "The login service answered with an error of its own, the login's TLS check failed or its "
     "connection dropped once its request had gone, or the historical service refused the "
     "session."},
    {"InvalidCredentialsError", ExcClass::AuthenticationError,
     "The login refused the key or the e-mail and password, or a credentials or .env file gives "
     "none that can be sent."},
    {"SubscriptionError", ExcClass::QuorvinError,
     "The account's plan does not cover the request."},
    {"RateLimitError", ExcClass::QuorvinError,
     "Too many requests, or the feed refused one more connection; retry_after holds the "
     "server's hint in seconds, or None."},
    {"InvalidParameterError", ExcClass::QuorvinError,  // and ValueError
     "An argument checked before anything is sent, or a setting, was refused; also a "
     "ValueError."},
    {"SchemaMismatchError", ExcClass::QuorvinError,
     "The data of a historical response could not be decompressed or decoded, or a recording "
     "could not be read."},
    {"NetworkError", ExcClass::QuorvinError,
     "A connection could not be made, failed or dropped, or a call was made where no service "
     "can be reached (a forked child's use of its parent's client, the exit's edge)."},
    {"UnavailableError", ExcClass::QuorvinError,
     "The service is unavailable (after the retries)."},
    {"DeadlineExceededError", ExcClass::QuorvinError,
     "A call's deadline passed, or the login, the service or the feed's login timed out."},
    {"NotFoundError", ExcClass::QuorvinError, "The service has no data for the request."},
    {"StreamError", ExcClass::QuorvinError,
     "The protocol of the feed's login or of the flat-file servers broke, a download stopped "
     "short, or a reconnect or a pull cut into bands failed in part."},
    {"ConfigError", ExcClass::QuorvinError,
     "A client was made without usable credentials or environment, a credentials or .env file "
     "could not be read, or a flat file's data could not be decoded."},
}};

// Process-wide cells: the first creation wins and the classes serve every later import.
std::array<PyObject*, kClassCount> g_classes{};

// Makes a new class and returns an owned reference, or null with an exception set. The base is
// fetched through exception_class, which creates it if needed; the recursion ends at QuorvinError,
// whose row has no base.
PyObject* create_class(ExcClass cls) {
  const ClassRow& row = kClasses[static_cast<std::size_t>(cls)];
  // PyErr_NewExceptionWithDoc needs the dotted form: the part before the last dot becomes the
  // class's __module__.
  const std::string dotted = "velqor." + std::string(row.name);
  if (cls == ExcClass::InvalidParameterError) {
    PyObject* base = exception_class(ExcClass::QuorvinError);
    if (base == nullptr) return nullptr;
    // The table holds a single base per row, so the second one is added here. With this order the
    // lookup goes through QuorvinError, then ValueError, then Exception, and a handler for either
    // of the first two catches the error.
    Ref bases = Ref::steal(PyTuple_Pack(2, base, PyExc_ValueError));
    if (!bases) return nullptr;
    return PyErr_NewExceptionWithDoc(dotted.c_str(), row.doc, bases.get(), nullptr);
  }
  PyObject* base = row.base ? exception_class(*row.base) : PyExc_Exception;
  if (base == nullptr) return nullptr;
  PyObject* type = PyErr_NewExceptionWithDoc(dotted.c_str(), row.doc, base, nullptr);
  if (type == nullptr) {
    PyErr_Clear();
    raise_panic("Failed to initialize new exception type.");
    return nullptr;
  }
  // The default sits on the class, so an instance that was never given a hint, such as one made by
  // Python code, still reads None.
  if (cls == ExcClass::RateLimitError && PyObject_SetAttrString(type, "retry_after", Py_None) < 0) {
    Py_DECREF(type);
    return nullptr;
  }
  return type;
}

// Maps the standard gRPC status codes. Codes without a case of their own take the base class: 7
// (permission denied) gives SubscriptionError, while 13 (internal) gives plain QuorvinError.
ExcClass grpc_class(std::uint32_t code) {
  switch (code) {
    case 4:
      return ExcClass::DeadlineExceededError;
    case 5:
      return ExcClass::NotFoundError;
    case 7:
      return ExcClass::SubscriptionError;
    case 8:
      return ExcClass::RateLimitError;
    case 14:
      return ExcClass::UnavailableError;
    case 16:
      return ExcClass::AuthenticationError;
    default:
      return ExcClass::QuorvinError;
  }
}

ExcClass auth_class(AuthErrorKind k) {
  switch (k) {
    case AuthErrorKind::InvalidCredentials:
      return ExcClass::InvalidCredentialsError;
    case AuthErrorKind::NetworkError:
      return ExcClass::NetworkError;
    case AuthErrorKind::ServerError:
      return ExcClass::AuthenticationError;
    case AuthErrorKind::Timeout:
      return ExcClass::DeadlineExceededError;
  }
  // Reached only by a value outside the listed kinds; the switch has no default, so compilers that
  // check enum switches can report a newly added kind.
  return ExcClass::AuthenticationError;
}

// A refused connection and a dropped one share a class, so Python code tells them apart only by
// the message.
ExcClass stream_class(StreamErrorKind k) {
  switch (k) {
    case StreamErrorKind::ConnectionRefused:
    case StreamErrorKind::Disconnected:
      return ExcClass::NetworkError;
    case StreamErrorKind::Timeout:
      return ExcClass::DeadlineExceededError;
    case StreamErrorKind::ProtocolError:
    case StreamErrorKind::ReentrantDrain:
      return ExcClass::StreamError;
    case StreamErrorKind::TooManyRequests:
      return ExcClass::RateLimitError;
  }
  return ExcClass::StreamError;
}

// Values that were refused become InvalidParameterError, hence also a ValueError; failures to read
// or parse the configuration become ConfigError.
ExcClass config_class(const ConfigErrorKind& k) {
  return std::visit(
      overloaded{
          [](const ConfigErrorKind::OutOfRange&) { return ExcClass::InvalidParameterError; },
          [](const ConfigErrorKind::MissingField&) { return ExcClass::InvalidParameterError; },
          [](const ConfigErrorKind::InvalidValue&) { return ExcClass::InvalidParameterError; },
          [](const ConfigErrorKind::Io&) { return ExcClass::ConfigError; },
          [](const ConfigErrorKind::TomlParse&) { return ExcClass::ConfigError; },
          [](const ConfigErrorKind::Internal&) { return ExcClass::ConfigError; },
      },
      k.v);
}

// Picks the class by the error's alternative, and looks further into the code or kind for Grpc,
// Auth, Stream and Config. The visitor has no catch-all, so a new alternative must be given a
// class here before this compiles.
ExcClass class_of(const Error& error) {
  return std::visit(overloaded{
                        [](const Error::Transport&) { return ExcClass::NetworkError; },
                        [](const Error::Grpc& e) { return grpc_class(e.code); },
                        [](const Error::Decompress&) { return ExcClass::SchemaMismatchError; },
                        [](const Error::Decode&) { return ExcClass::SchemaMismatchError; },
                        [](const Error::Auth& e) { return auth_class(e.kind); },
                        [](const Error::Stream& e) { return stream_class(e.kind); },
                        [](const Error::Config& e) { return config_class(e.kind); },
                        [](const Error::Http&) { return ExcClass::NetworkError; },
                        [](const Error::Io&) { return ExcClass::NetworkError; },
                        [](const Error::Tls&) { return ExcClass::NetworkError; },
                        [](const Error::Timeout&) { return ExcClass::DeadlineExceededError; },
                        [](const Error::FlatFilesUnavailable&) { return ExcClass::StreamError; },
                        [](const Error::PartialReconnect&) { return ExcClass::StreamError; },
                        [](const Error::PartialShardFetch&) { return ExcClass::StreamError; },
                        [](const Error::HandlerReentrancy&) { return ExcClass::QuorvinError; },
                    },
                    error.variant());
}

}  // namespace

// Returns a borrowed reference; the cell keeps the class alive. After a failed creation the cell
// stays null with an exception set, so a later call tries again.
PyObject* exception_class(ExcClass cls) {
  PyObject*& cell = g_classes[static_cast<std::size_t>(cls)];
  if (cell == nullptr) cell = create_class(cls);
  return cell;
}

// Makes no Python object itself. A rate limit that came from the stream side has no Grpc part, so
// its hint stays empty and ends up as None.
PendingException error_to_pyerr(Error error) {
  PendingException out{class_of(error), error.display(), std::nullopt};
  if (out.cls == ExcClass::RateLimitError) {
    if (const auto* g = error.get<Error::Grpc>(); g && g->retry_after) {
      // Whole seconds and the remainder are converted separately: 2,500,000,000 ns gives 2 + 0.5 =
      // 2.5 seconds.
      const auto ns = g->retry_after->count();
      out.retry_after =
          static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
    }
  }
  return out;
}

PendingException invalid_parameter_error(std::string message) {
  return {ExcClass::InvalidParameterError, std::move(message), std::nullopt};
}

// Builds the exception object without raising it. On failure the Python error that prevented it is
// left set.
PyResult<Ref> to_exception(const PendingException& e) {
  PyObject* cls = exception_class(e.cls);
  if (cls == nullptr) {
    if (e.cls != ExcClass::InvalidParameterError) return raised();
    PyErr_Clear();
    cls = PyExc_ValueError;
  }
  Ref message = to_str(e.message);
  if (!message) return raised();
  Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(cls, message.get(), nullptr));
  if (!exc) return raised();
  if (e.cls == ExcClass::RateLimitError) {
    Ref retry =
        e.retry_after ? Ref::steal(PyFloat_FromDouble(*e.retry_after)) : Ref::borrow(Py_None);
    // Without it the attribute keeps its class value, None.
    if (!retry || PyObject_SetAttrString(exc.get(), "retry_after", retry.get()) < 0) PyErr_Clear();
  }
  return exc;
}

// An exception is pending on return either way: the requested one, or the error that stopped it
// from being built.
Raised raise(const PendingException& e) {
  auto exc = to_exception(e);
  if (exc) restore_exception(std::move(*exc));
  return Raised{};
}

// Running out of memory and the exit's edge are settled before `type` is looked at, so they raise
// the same exception for every caller. For the other kinds a null `type` means a panic.
Raised raise_abnormal_end(const async::AbnormalEnd& end, PyObject* type) {
  if (end.kind == async::AbnormalEnd::Kind::OutOfMemory) {
    PyErr_NoMemory();
    return Raised{};
  }
  if (end.kind == async::AbnormalEnd::Kind::PastExitEdge) return raise(runtime::past_exit_edge());
  if (type == nullptr) return raise_panic(async::describe(end));
  return raise_error(type, async::describe(end));
}

PyStatus register_exceptions(PyObject* module) {
  for (std::size_t i = 0; i < kClassCount; ++i) {
    PyObject* cls = exception_class(static_cast<ExcClass>(i));
    if (cls == nullptr) return raised();
    if (auto s = publish(module, kClasses[i].name, cls); !s) return s;
  }
  // The last two names are aliases of the same class objects, whose cells the loop has already
  // filled. The module's TimeoutError is therefore DeadlineExceededError and does not derive from
  // Python's built-in TimeoutError.
  if (auto s = publish(module, "NoDataFoundError", exception_class(ExcClass::NotFoundError)); !s) {
    return s;
  }
  return publish(module, "TimeoutError", exception_class(ExcClass::DeadlineExceededError));
}

}  // namespace velqor::py
