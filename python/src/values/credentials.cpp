/*
 * Exposes login credentials to Python as an opaque value: they can be made and handed on, but no
 * property gives them back. The constructor and the static factories read their arguments, call a
 * core loader and wrap what it returns, and a core error becomes a Python exception at that one
 * point. A second, unpublished class carries a copy to another process: its __reduce__ names the
 * factory call that rebuilds the same credentials there. C++ callers use the three functions at
 * the end to reach the type, create an instance or look inside one.
 */
#include "values/credentials.hpp"

#include <filesystem>
#include <string>
#include <variant>

#include "binding/args.hpp"
#include "services/errors.hpp"

namespace velqor::py {
namespace {

using auth::Credentials;

// As with every parameter list here, the position is the index into the bound arguments: email is
// b[0] and password is b[1].
constexpr Param kNewParams[] = {{"email"}, {"password"}};
constexpr Signature kNewSig{"Credentials", kNewParams};
constexpr Param kPathParams[] = {{"path"}};
constexpr Signature kFromFileSig{"Credentials.from_file", kPathParams};
constexpr Signature kFromDotenvSig{"Credentials.from_dotenv", kPathParams};
constexpr Signature kFromEnvOrFileSig{"Credentials.from_env_or_file", kPathParams};
constexpr Param kKeyParams[] = {{"api_key"}};
constexpr Signature kFromApiKeySig{"Credentials.from_api_key", kKeyParams};
// The e-mail comes first, although the key is the required part of such credentials.
// transfer_reduce packs its arguments in this same order, so the two must change together.
constexpr Param kKeyEmailParams[] = {{"email"}, {"api_key"}};
constexpr Signature kFromApiKeyWithEmailSig{"Credentials.from_api_key_with_email", kKeyEmailParams};
constexpr Signature kFromEnvSig{"Credentials.from_env", {}};

// Used by the constructor, which is told the class to create and must make an instance of exactly
// that type. The factories are static methods, receive no class and use the other overload.
PyObject* wrap(PyTypeObject* type, Credentials c) {
  auto obj = create_in(type, std::move(c));
  return obj ? obj->release() : nullptr;
}

// The single place where a failed load becomes a Python exception. The error is moved out, so c
// must not be used after the raise.
PyObject* wrap(Result<Credentials> c) {
  if (!c) {
    raise(std::move(c.error()));
    return nullptr;
  }
  auto obj = create_credentials_object(std::move(*c));
  return obj ? obj->release() : nullptr;
}

PyObject* credentials_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<2> b;
  // The constructor gets its arguments as a tuple and a dict, the calling convention of tp_new,
  // where the static methods get the fast-call form.
  if (!bind_args(kNewSig, args, kwargs, b)) return nullptr;
  auto email = arg::text(b[0], "email");
  if (!email) return nullptr;
  auto password = arg::text(b[1], "password");
  if (!password) return nullptr;
  return wrap(type, Credentials::email_password(*email, *password));
}

// The loaders that read a file: `path` must be a str (a path object is refused).
template <const Signature& Sig, Result<Credentials> (*Load)(const std::filesystem::path&)>
PyObject* path_loader(PyObject*, FastArgs a) {
  // The signature and the loader are both template parameters, so the three file-based factories
  // share this body and differ only in the name shown in argument errors and in the function
  // called.
  Bound<1> b;
  if (!bind_args(Sig, a, b)) return nullptr;
  auto path = arg::text(b[0], "path");
  if (!path) return nullptr;
  // The text is copied into a string before the path is built, so the path does not depend on the
  // Python argument.
  return wrap(Load(std::filesystem::path(std::string(*path))));
}

PyObject* from_api_key(PyObject*, FastArgs a) {
  Bound<1> b;
  if (!bind_args(kFromApiKeySig, a, b)) return nullptr;
  auto key = arg::text(b[0], "api_key");
  if (!key) return nullptr;
  // The key goes to the core as given; trimming it is left to the loader, so the rule is the same
  // for every caller.
  return wrap(Credentials::api_key(*key));
}

PyObject* from_api_key_with_email(PyObject*, FastArgs a) {
  Bound<2> b;
  if (!bind_args(kFromApiKeyWithEmailSig, a, b)) return nullptr;
  auto email = arg::text(b[0], "email");
  if (!email) return nullptr;
  auto key = arg::text(b[1], "api_key");
  if (!key) return nullptr;
  return wrap(Credentials::api_key_with_email(*email, *key));
}

PyObject* from_env(PyObject*, FastArgs a) {
  Bound<0> b;
  // There is nothing to bind, but the call is still needed to refuse arguments that were passed by
  // mistake.
  if (!bind_args(kFromEnvSig, a, b)) return nullptr;
  return wrap(Credentials::from_env());
}

// A constant text that never looks at the object. Credentials made from an API key alone print the
// same, so the repr does not tell which kind they are.
PyObject* credentials_repr(PyObject*) { return to_str("Credentials(email=<redacted>)").release(); }

// --- the form that crosses to a worker process ------------------------------------------------
//
// A Credentials is never pickled: a task graph, a log or a cache that pickled one would carry its
// secret wherever it went. velqor.dask carries an explicit Credentials to the worker processes of
// a cluster whose comms require encryption inside its worker plugin, as this form (DESIGN.md,
// "Dask"): an object with nothing to read, which pickles as the constructor call that makes the
// same credentials again, an ordinary Credentials on the other side, which does not pickle.
struct CredentialsTransfer {
  Credentials credentials;
};

// Declared ahead of its definition because the cell below needs its address, while the definition
// needs functions that come after the cell.
ClassSpec transfer_spec();
// At namespace scope, so that the import makes it: the class is not published, so no step of
// the import would touch a static of a function here, and its first use on whichever thread
// a worker plugin runs would.
TypeCell g_transfer_type(&transfer_spec);
TypeCell& transfer_type() { return g_transfer_type; }

PyObject* transfer(PyObject* self) {
  // Works on a copy, so the original object is left as it was and may be dropped before the
  // transfer object is pickled.
  auto obj = create_object(transfer_type(), CredentialsTransfer{value_of<Credentials>(self)});
  return obj ? obj->release() : nullptr;
}

// Returns the pair that pickle expects, a callable and its argument tuple. For an e-mail and a
// password that is (Credentials, (email, password)); for a key alone it is
// (Credentials.from_api_key, (key,)).
PyObject* transfer_reduce(PyObject* self) {
  auto type = credentials_type().get();
  if (!type) return nullptr;
  PyObject* cls = reinterpret_cast<PyObject*>(*type);
  const auto text = [](std::string_view t) { return to_str(t); };
  Ref make, args;
  const Credentials& c = value_of<CredentialsTransfer>(self).credentials;
  if (const auto* ep = std::get_if<Credentials::EmailPassword>(&c.value())) {
    make = Ref::borrow(cls);
    // expose() gives the plain secret, so from here on it is an ordinary str inside the result.
    // That result belongs only on the encrypted route described above.
    Ref email = text(ep->email), password = text(ep->password.expose());
    if (!email || !password) return nullptr;
    args = Ref::steal(PyTuple_Pack(2, email.get(), password.get()));
  } else {
    const auto& ak = std::get<Credentials::ApiKey>(c.value());
    // The factory is looked up by name, so these two strings must match the names registered in
    // credentials_spec. The one with an e-mail is chosen only when an e-mail is stored, because
    // the two take different numbers of arguments.
    make = Ref::steal(PyObject_GetAttrString(
        cls, ak.email ? "from_api_key_with_email" : "from_api_key"));
    Ref key = text(ak.api_key.expose());
    if (!make || !key) return nullptr;
    if (ak.email) {
      Ref email = text(*ak.email);
      if (!email) return nullptr;
      args = Ref::steal(PyTuple_Pack(2, email.get(), key.get()));
    } else {
      args = Ref::steal(PyTuple_Pack(1, key.get()));
    }
  }
  // Covers all three PyTuple_Pack calls above, each of which leaves an exception set when it
  // fails.
  if (!args) return nullptr;
  // PyTuple_Pack takes its own references, so the local Refs can release theirs on return.
  return PyTuple_Pack(2, make.get(), args.get());
}

PyObject* transfer_repr(PyObject*) { return to_str("<velqor credentials in transfer>").release(); }

ClassSpec transfer_spec() {
  ClassSpec spec;
  spec.name = "_CredentialsTransfer";
  spec.basicsize = sizeof(Instance<CredentialsTransfer>);
  spec.dealloc = &dealloc<CredentialsTransfer>;
  spec.slots = {slot(Py_tp_repr, &tramp::unary<transfer_repr>)};
  // The default __reduce_ex__ of object calls an overridden __reduce__, so this one method is
  // enough for every pickle protocol.
  spec.methods = {noargs_method<&transfer_reduce>(
      "__reduce__", "The constructor call that makes these credentials again, for pickle.")};
  return spec;
}

ClassSpec credentials_spec() {
  ClassSpec spec;
  spec.name = "Credentials";
  // Made from the same signature that credentials_new binds with, so the signature that help()
  // shows follows the parameters.
  spec.text_signature = kNewSig.text("Credentials");
  spec.basicsize = sizeof(Instance<Credentials>);
  spec.dealloc = &dealloc<Credentials>;
  spec.slots = {slot(Py_tp_new, &tramp::new_<credentials_new>),
                slot(Py_tp_repr, &tramp::unary<credentials_repr>)};
  // Each path_loader entry names its signature twice, once for binding and once for registration,
  // and pairs it with a loader. The three must belong together, or errors would name the wrong
  // factory.
  spec.methods = {
      static_method<&path_loader<kFromFileSig, &Credentials::from_file>>(
          "from_file", kFromFileSig,
          "Load credentials from a file (line 1 = email, line 2 = password)."),
      static_method<&from_api_key>(
          "from_api_key", kFromApiKeySig,
          "Credentials from an API key. The key is trimmed and held as secret material; the repr "
          "never exposes it."),
      static_method<&from_api_key_with_email>(
          "from_api_key_with_email", kFromApiKeyWithEmailSig,
          "Credentials from an API key with an e-mail. The e-mail is trimmed and lower-cased and "
          "dropped when empty; the key is trimmed and held as secret material."),
      static_method<&from_env>(
          "from_env", kFromEnvSig,
          "API-key credentials from QUORVIN_API_KEY only. Strict: an unset or whitespace-only "
          "value raises InvalidParameterError (a QuorvinError and ValueError subclass) instead of "
          "falling back, and there is no file fallback; see from_env_or_file for that."),
      static_method<&path_loader<kFromEnvOrFileSig, &Credentials::from_env_or_file>>(
          "from_env_or_file", kFromEnvOrFileSig,
          "An API key from QUORVIN_API_KEY when it is set and non-empty, otherwise the two-line "
          "credentials file at `path`."),
      static_method<&path_loader<kFromDotenvSig, &Credentials::from_dotenv>>(
          "from_dotenv", kFromDotenvSig,
          "Credentials from a .env file: one KEY=VALUE per line, optional `export` prefix, `#` "
          "comments and optional quotes. QUORVIN_API_KEY when it has a value, otherwise "
          "QUORVIN_EMAIL and QUORVIN_PASSWORD."),
      noargs_method<&transfer>(
          "_transfer",
          "These credentials in the one form that pickles, for velqor.dask's worker plugin on a "
          "cluster whose comms require encryption; nothing of them can be read from it."),
  };
  return spec;
}

}  // namespace

// Also used by transfer_reduce, so the class that is pickled by reference is the same one that the
// factories create.
TypeCell& credentials_type() {
  static TypeCell cell(&credentials_spec);
  return cell;
}

PyResult<Ref> create_credentials_object(Credentials value) {
  return create_object(credentials_type(), std::move(value));
}

// Gives a pointer into the object without taking a reference, so the caller must keep the object
// alive. A failure is passed on unraised, because only the caller knows which parameter to name.
std::expected<const Credentials*, CastFailure> downcast_credentials(PyObject* o) {
  auto r = downcast<Credentials>(o, credentials_type());
  if (!r) return std::unexpected(r.error());
  return *r;
}

}  // namespace velqor::py
