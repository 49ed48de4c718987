#include "values/credentials.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <span>
#include <string>

#include "binding/args.hpp"
#include "core/auth/sealed_credentials.hpp"
#include "services/errors.hpp"

namespace velqor::py {
namespace {

using auth::Credentials;

constexpr Param kNewParams[] = {{"email"}, {"password"}};
constexpr Signature kNewSig{"Credentials", kNewParams};
constexpr Param kPathParams[] = {{"path"}};
constexpr Signature kFromFileSig{"Credentials.from_file", kPathParams};
constexpr Signature kFromDotenvSig{"Credentials.from_dotenv", kPathParams};
constexpr Signature kFromEnvOrFileSig{"Credentials.from_env_or_file", kPathParams};
constexpr Param kKeyParams[] = {{"api_key"}};
constexpr Signature kFromApiKeySig{"Credentials.from_api_key", kKeyParams};
constexpr Param kKeyEmailParams[] = {{"email"}, {"api_key"}};
constexpr Signature kFromApiKeyWithEmailSig{"Credentials.from_api_key_with_email", kKeyEmailParams};
constexpr Signature kFromEnvSig{"Credentials.from_env", {}};
constexpr Param kSealForParams[] = {{"public_key"}};
constexpr Signature kSealForSig{"Credentials._seal_for", kSealForParams};
constexpr Signature kOpeningKeySig{"Credentials._opening_key", {}};
constexpr Param kOpenSealedParams[] = {{"box"}};
constexpr Signature kOpenSealedSig{"Credentials._open_sealed", kOpenSealedParams};

PyObject* wrap(PyTypeObject* type, Credentials c) {
  auto obj = create_in(type, std::move(c));
  return obj ? obj->release() : nullptr;
}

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
  Bound<1> b;
  if (!bind_args(Sig, a, b)) return nullptr;
  auto path = arg::text(b[0], "path");
  if (!path) return nullptr;
  return wrap(Load(std::filesystem::path(std::string(*path))));
}

PyObject* from_api_key(PyObject*, FastArgs a) {
  Bound<1> b;
  if (!bind_args(kFromApiKeySig, a, b)) return nullptr;
  auto key = arg::text(b[0], "api_key");
  if (!key) return nullptr;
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
  if (!bind_args(kFromEnvSig, a, b)) return nullptr;
  return wrap(Credentials::from_env());
}

// The key pair that opens credentials sealed for this process, made on first use. A forked
// child makes its own rather than share its parent's. Held under the interpreter's lock; never
// released, so no release runs at exit after the TLS library's clean-up.
struct OpeningKey {
  pid_t pid = 0;
  SealKeyPair* pair = nullptr;
};
OpeningKey g_opening_key;

PyResult<const SealKeyPair*> opening_key() {
  if (g_opening_key.pair == nullptr || g_opening_key.pid != getpid()) {
    auto pair = SealKeyPair::generate();
    if (!pair) {
      raise_error(PyExc_RuntimeError, "the TLS library could not make a key");
      return raised();
    }
    delete g_opening_key.pair;  // a parent's, in a forked child
    g_opening_key.pair = new SealKeyPair(std::move(*pair));
    g_opening_key.pid = getpid();
  }
  return g_opening_key.pair;
}

PyResult<std::span<const std::uint8_t>> bytes_arg(PyObject* o, std::string_view param,
                                                  std::string_view qualname) {
  if (!PyBytes_Check(o)) {
    raise_error(PyExc_TypeError, fmt::format("{}() argument '{}' must be bytes", qualname, param));
    return raised();
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(o, &data, &size) < 0) return raised();
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data),
                                       static_cast<std::size_t>(size));
}

PyObject* to_bytes(std::span<const std::uint8_t> b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                   static_cast<Py_ssize_t>(b.size()));
}

PyObject* seal_for(PyObject* self, FastArgs a) {
  Bound<1> b;
  if (!bind_args(kSealForSig, a, b)) return nullptr;
  auto key = bytes_arg(b[0], "public_key", kSealForSig.qualname);
  if (!key) return nullptr;
  auto box = auth::seal_credentials(value_of<Credentials>(self), *key);
  if (!box) {
    raise(std::move(box.error()));
    return nullptr;
  }
  return to_bytes(*box);
}

PyObject* opening_key_of_process(PyObject*, FastArgs a) {
  Bound<0> b;
  if (!bind_args(kOpeningKeySig, a, b)) return nullptr;
  auto key = opening_key();
  if (!key) return nullptr;
  return to_bytes((*key)->public_key());
}

PyObject* open_sealed(PyObject*, FastArgs a) {
  Bound<1> b;
  if (!bind_args(kOpenSealedSig, a, b)) return nullptr;
  auto box = bytes_arg(b[0], "box", kOpenSealedSig.qualname);
  if (!box) return nullptr;
  auto key = opening_key();
  if (!key) return nullptr;
  return wrap(auth::open_sealed_credentials(**key, *box));
}

PyObject* credentials_repr(PyObject*) { return to_str("Credentials(email=<redacted>)").release(); }

ClassSpec credentials_spec() {
  ClassSpec spec;
  spec.name = "Credentials";
  spec.text_signature = kNewSig.text("Credentials");
  spec.basicsize = sizeof(Instance<Credentials>);
  spec.dealloc = &dealloc<Credentials>;
  spec.slots = {slot(Py_tp_new, &tramp::new_<credentials_new>),
                slot(Py_tp_repr, &tramp::unary<credentials_repr>)};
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
      method<&seal_for>(
          "_seal_for", kSealForSig,
          "These credentials sealed for the process whose _opening_key() is `public_key`: bytes "
          "that only that process opens (velqor.dask carries them to its worker processes)."),
      static_method<&opening_key_of_process>(
          "_opening_key", kOpeningKeySig,
          "The public key of this process's key pair for sealed credentials, made on first use."),
      static_method<&open_sealed>(
          "_open_sealed", kOpenSealedSig,
          "The credentials of a box sealed for this process; InvalidParameterError when it was "
          "sealed for another key, was changed, or is not a box of sealed credentials."),
  };
  return spec;
}

}  // namespace

TypeCell& credentials_type() {
  static TypeCell cell(&credentials_spec);
  return cell;
}

PyResult<Ref> create_credentials_object(Credentials value) {
  return create_object(credentials_type(), std::move(value));
}

std::expected<const Credentials*, CastFailure> downcast_credentials(PyObject* o) {
  auto r = downcast<Credentials>(o, credentials_type());
  if (!r) return std::unexpected(r.error());
  return *r;
}

}  // namespace velqor::py
