// The exception hierarchy of the module and the one mapping of a core Error to it.
//
// error_to_pyerr builds no Python object: it may run on any thread without the interpreter
// lock (a runtime worker, a completion callback). The exception object is made when the
// PendingException is raised or turned into an instance, with the lock held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "binding/fault.hpp"
#include "binding/ref.hpp"
#include "core/async/call.hpp"
#include "core/error/error.hpp"

namespace velqor::py {

enum class ExcClass : std::uint8_t {
  QuorvinError,
  AuthenticationError,
  InvalidCredentialsError,
  SubscriptionError,
  RateLimitError,
  InvalidParameterError,
  SchemaMismatchError,
  NetworkError,
  UnavailableError,
  DeadlineExceededError,
  NotFoundError,
  StreamError,
  ConfigError,
};

// An exception not yet built: its class, its message and, for RateLimitError, the retry hint.
struct PendingException {
  ExcClass cls;
  std::string message;
  std::optional<double> retry_after;  // seconds; RateLimitError only
};

// The class and the display text of a core error (consumed).
PendingException error_to_pyerr(Error error);
PendingException invalid_parameter_error(std::string message);

// The class object (created on first use, cached for the process). nullptr with an error set
// when it cannot be created.
PyObject* exception_class(ExcClass cls);

// The exception instance; InvalidParameterError falls back to ValueError when its class cannot
// be created.
PyResult<Ref> to_exception(const PendingException& e);
// Sets it as the pending Python exception.
Raised raise(const PendingException& e);
// Shorthand for the common case.
inline Raised raise(Error error) { return raise(error_to_pyerr(std::move(error))); }

// How a call ended that yielded no outcome: MemoryError when it ran out of memory, else `type`
// (nullptr: the panic exception) with async::describe's text.
Raised raise_abnormal_end(const async::AbnormalEnd& end, PyObject* type);

// Publishes the fifteen names (thirteen classes and two aliases) in their order.
PyStatus register_exceptions(PyObject* module);

}  // namespace velqor::py
