/*
 * Connects Python's Client class to the core client: it turns arguments, the environment or a file
 * into credentials and settings, logs in, and serves the queries and views of the open connection.
 * The constructors meet in build_client, which readies the runtime, connects and returns a shared
 * core that is then placed in a Python object. That core pointer, guarded by the inner mutex, is
 * the open state: close_client moves it out, and an empty pointer means closed. Failures travel as
 * a pending Python exception beside a null pointer or an error result, so callers return at once
 * without raising again. The helpers after the class description also serve wrapper types that
 * hold a Client object.
 */
#include "client.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>

#include "binding/args.hpp"
#include "binding/html.hpp"
#include "core/auth/kaevel.hpp"
#include "core/config/validate.hpp"
#include "core/util/text.hpp"
#include "feed/feed_wait.hpp"
#include "feed/stream_control.hpp"
#include "feed/stream_view.hpp"
#include "feed/streaming_session.hpp"
#include "flatfiles/flatfile_methods.hpp"
#include "historical/market_data_view.hpp"
#include "runtime/awaitable.hpp"
#include "runtime/blocking.hpp"
#include "runtime/guards.hpp"
#include "services/errors.hpp"
#include "services/logging_bridge.hpp"
#include "values/credentials.hpp"

namespace velqor::py {
namespace {

using client::CoreClient;
using CorePtr = std::shared_ptr<CoreClient>;
using OptText = std::optional<std::string_view>;


constexpr std::string_view kNoAuthentication =
    "no authentication argument given — pass api_key=..., the email=... and password=... pair, "
    "or credentials=...";
constexpr std::string_view kConflictingAuthentication =
    "conflicting authentication arguments — pass exactly one of api_key, the email/password "
    "pair, or credentials";
constexpr std::string_view kHalfGivenAuthentication =
    "email/password authentication needs both email= and password=";

// Position is the key: subscription_info pairs entry i with tier i of the login, so the order must
// follow the core's tiers and the array must be at least as long as they are.
constexpr std::array<std::string_view, 4> kAssetClasses = {"stock", "options", "indices",
                                                           "interest_rate"};

// The returned Raised goes into std::unexpected, so a check can raise and return its error in one
// statement.
Raised raise_config_error(std::string message) {
  return raise(PendingException{ExcClass::ConfigError, std::move(message), {}});
}

ClientValue& client_of(PyObject* self) { return value_of<ClientValue>(self); }

// A null slot is an argument left out; None counts the same, so credentials=None beside an api_key
// is no conflict.
bool given(PyObject* o) { return o != nullptr && o != Py_None; }

// Exactly one source of credentials; the checks run before anything else is looked at.
PyResult<auth::Credentials> choose_credentials(const auth::Credentials* credentials,
                                               OptText api_key, OptText email, OptText password) {
  // Without an e-mail, the sources present are counted. An api_key with a password gives 2, a
  // conflict; a password alone gives 1 and falls through to the half-given message. Presence alone
  // is tested here, not whether a text is empty.
  if (!email) {
    const int count = (credentials != nullptr) + api_key.has_value() + password.has_value();
    if (count >= 2)
      return std::unexpected(raise_config_error(std::string(kConflictingAuthentication)));
    if (count == 0) return std::unexpected(raise_config_error(std::string(kNoAuthentication)));
    if (api_key) return auth::Credentials::api_key(*api_key);
    if (password) return std::unexpected(raise_config_error(std::string(kHalfGivenAuthentication)));
    // The count is 1 here and neither text is present, so the one source is the credentials object
    // and the pointer is not null.
    return *credentials;
  }
  // Conflicts are looked for before a missing password: email with api_key and no password is
  // reported as a conflict, not as half a pair.
  if (credentials != nullptr || api_key) {
    return std::unexpected(raise_config_error(std::string(kConflictingAuthentication)));
  }
  if (!password) return std::unexpected(raise_config_error(std::string(kHalfGivenAuthentication)));
  return auth::Credentials::email_password(*email, *password);
}

// "PROD", " stage ", "dev": trimmed and upper-cased before it is compared.
std::string selection_word(std::string_view text) {
  std::string word(text::trim(text));
  for (char& c : word) {
    // Plain ASCII arithmetic, independent of the locale. Other bytes stay as they are, so a word
    // containing them matches none of the environment names.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return word;
}

// An error in core means its exception is already pending, so null is returned without raising.
// The object is made in the type passed in, which lets a Python subclass calling the constructor
// get an instance of itself.
PyObject* wrap_new(PyTypeObject* type, PyResult<CorePtr> core) {
  if (!core) return nullptr;
  // The callback slot is shared because stream views hold it too. Inner contains the mutex and
  // sits behind a pointer, so the value can be moved into the Python object while the mutex keeps
  // its address.
  ClientValue value{std::make_shared<CallbackSlot>(), std::make_unique<ClientValue::Inner>()};
  value.inner->core = std::move(*core);
  auto obj = create_in(type, std::move(value));
  return hand_over(std::move(obj));
}

// For the static constructors, which receive no class: they produce a plain Client even when
// called through a subclass.
PyObject* wrap_client(PyResult<CorePtr> core) {
  auto type = client_type().get_or_panic();
  if (!type) return nullptr;
  return wrap_new(*type, std::move(core));
}

// --- constructors -------------------------------------------------------------------------

constexpr Param kNewParams[] = {{"credentials", false, "None"},  {"config", false, "None"},
                                {"api_key", true, "None"},       {"email", true, "None"},
                                {"password", true, "None"},      {"market_data_type", true, "None"},
                                {"streaming_type", true, "None"}};
// The order of the parameters is a contract with client_new, which reads slots 0 and 1 by number
// and slots 2 to 6 in a loop.
constexpr Signature kNewSig{"Client", kNewParams};

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<7> b;
  if (!bind_args(kNewSig, args, kwargs, b)) return nullptr;
  // Stays null when the argument is omitted or None, which choose_credentials reads as absent.
  const auth::Credentials* credentials = nullptr;
  if (given(b[0])) {
    auto c = credentials_arg(b[0], "credentials");
    if (!c) return nullptr;
    credentials = *c;
  }
  auto config = optional_config_arg(b[1], "config");
  if (!config) return nullptr;
  // Holds slots 2 to 6 in the order of kTextNames: 0 to 2 are the authentication texts, 3 and 4
  // the environment selections. A new text parameter must be added to both lists at the same
  // position.
  OptText texts[5];
  static constexpr std::string_view kTextNames[] = {"api_key", "email", "password",
                                                    "market_data_type", "streaming_type"};
  for (std::size_t i = 0; i < 5; ++i) {
    auto t = optional_text_arg(b[2 + i], kTextNames[i]);
    if (!t) return nullptr;
    texts[i] = *t;
  }
  // Authentication is settled before the settings are resolved, so a missing or conflicting
  // credential is reported ahead of an unknown environment name.
  auto chosen = choose_credentials(credentials, texts[0], texts[1], texts[2]);
  if (!chosen) return nullptr;
  auto cfg = resolve_client_config(*config, texts[3], texts[4]);
  if (!cfg) return nullptr;
  return wrap_new(type, build_client(std::move(*chosen), std::move(*cfg)));
}

constexpr Param kFromEnvParams[] = {{"config", false, "None"},
                                    {"market_data_type", true, "None"},
                                    {"streaming_type", true, "None"}};
constexpr Signature kFromEnvSig{"Client.from_env", kFromEnvParams};
constexpr Param kFromFileParams[] = {{"path"}, {"config", false, "None"}};
constexpr Signature kFromFileSig{"Client.from_file", kFromFileParams};
constexpr Param kFromDotenvParams[] = {{"path"},
                                       {"config", false, "None"},
                                       {"market_data_type", true, "None"},
                                       {"streaming_type", true, "None"}};
constexpr Signature kFromDotenvSig{"Client.from_dotenv", kFromDotenvParams};

// Arguments are checked before the environment is read, and credentials before settings; the
// connection is attempted last, once everything else has succeeded.
PyObject* from_env(PyObject*, FastArgs a) {
  Bound<3> b;
  if (!bind_args(kFromEnvSig, a, b)) return nullptr;
  auto config = optional_config_arg(b[0], "config");
  if (!config) return nullptr;
  auto md = optional_text_arg(b[1], "market_data_type");
  if (!md) return nullptr;
  auto st = optional_text_arg(b[2], "streaming_type");
  if (!st) return nullptr;
  auto credentials = auth::Credentials::from_env();
  // The core reports failure as a value, not as a Python exception; raise makes it the pending one
  // before null is returned.
  if (!credentials) {
    raise(std::move(credentials.error()));
    return nullptr;
  }
  auto cfg = resolve_client_config(*config, *md, *st);
  if (!cfg) return nullptr;
  return wrap_client(build_client(std::move(*credentials), std::move(*cfg)));
}

// The file supplies credentials alone. Settings come from the config argument or else from the
// environment, as file_setup resolves them.
PyObject* from_file(PyObject*, FastArgs a) {
  auto setup = file_setup(kFromFileSig, a);
  if (!setup) return nullptr;
  return wrap_client(build_client(std::move(setup->credentials), std::move(setup->config)));
}

// The one path may be read twice, once for the credentials and once for the settings. The second
// read is skipped when a config is passed.
PyObject* from_dotenv(PyObject*, FastArgs a) {
  Bound<4> b;
  if (!bind_args(kFromDotenvSig, a, b)) return nullptr;
  auto path = arg::text(b[0], "path");
  if (!path) return nullptr;
  auto config = optional_config_arg(b[1], "config");
  if (!config) return nullptr;
  auto md = optional_text_arg(b[2], "market_data_type");
  if (!md) return nullptr;
  auto st = optional_text_arg(b[3], "streaming_type");
  if (!st) return nullptr;
  const std::filesystem::path file{std::string(*path)};
  auto credentials = auth::Credentials::from_dotenv(file);
  if (!credentials) {
    raise(std::move(credentials.error()));
    return nullptr;
  }
  // A starting value that is never used as a result: both branches below either assign cfg or
  // return.
  PyResult<config::Config> cfg = raised();
  // An explicit configuration is taken whole, and the two selections are then ignored, though
  // their types were already checked above.
  if (*config != nullptr) {
    cfg = snapshot(**config);
  } else {
    auto from_file = config::Config::from_dotenv(file);
    if (!from_file) {
      raise(std::move(from_file.error()));
      return nullptr;
    }
    // The selections are applied over the file's values: with streaming_type="dev" and no
    // market_data_type, the streaming environment is switched and the market-data switch is not
    // run.
    cfg = apply_environment_selections(std::move(*from_file), *md, *st);
  }
  if (!cfg) return nullptr;
  return wrap_client(build_client(std::move(*credentials), std::move(*cfg)));
}

// --- lifetime -----------------------------------------------------------------------------

PyObject* close(PyObject* self) {
  // A second close finds no core and succeeds, so calling this repeatedly returns None each time.
  if (!close_client(self)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* enter(PyObject* self) { return Ref::borrow(self).release(); }

constexpr Signature kExitSig{"Client.__exit__", kExitParams};
constexpr Signature kAexitSig{"Client.__aexit__", kExitParams};

// The three exception arguments are bound to check the call's shape and are not read. If the close
// itself raises, as after Ctrl-C in the drain, that exception leaves the with block instead of
// False.
PyObject* exit(PyObject* self, FastArgs a) {
  Bound<3> b;
  if (!bind_args(kExitSig, a, b)) return nullptr;
  if (!close_client(self)) return nullptr;
  Py_RETURN_FALSE;
}

// The connection was made when the client was constructed, so there is nothing to wait for and the
// awaitable is ready at once.
PyObject* aenter(PyObject* self) {
  auto future = ready_awaitable(Ref::borrow(self));
  return hand_over(std::move(future));
}

PyObject* aexit(PyObject* self, FastArgs a) {
  Bound<3> b;
  if (!bind_args(kAexitSig, a, b)) return nullptr;
  // The borrowed reference becomes one the task owns, so the client outlives the with block's own
  // reference until the close has run.
  auto future = close_awaitable(Ref::borrow(self), Py_False);
  return hand_over(std::move(future));
}

}  // namespace

// The mutex is needed because close_client may be moving the pointer out on another thread. The
// answer can be outdated on return: an open client may be closed right after.
bool client_closed(PyObject* client) {
  ClientValue::Inner& inner = *client_of(client).inner;
  std::lock_guard lock(inner.mutex);
  return !inner.core;
}

namespace {

PyObject* client_repr(PyObject* self) {
  CorePtr core;
  {
    ClientValue::Inner& inner = *client_of(self).inner;
    std::lock_guard lock(inner.mutex);
    // Copied under the mutex and used after it: the copy keeps the core alive if another thread
    // closes the client while the text is built, and the lock is not held during formatting.
    core = inner.core;
  }
  if (!core) return to_str("Client(closed)").release();
  return to_str(fmt::format("Client(market_data=connected, streaming={})",
                            core->is_streaming() ? "connected" : "none"))
      .release();
}

// A client in a notebook: each service's hosts and the client's state there, as its repr says
// it; the settings it shows are addresses only, never a credential.
PyObject* client_repr_html(PyObject* self) {
  CorePtr core;
  {
    ClientValue::Inner& inner = *client_of(self).inner;
    std::lock_guard lock(inner.mutex);
    core = inner.core;
  }
  if (!core) return to_str(html_table({"Client (closed)", {}, {}, {}})).release();
  HtmlTable t{"Client", {"service", "hosts", "state"}, {}, {}};
  // Without the historical part the table keeps its header and gets no rows.
  if (core && core->historical()) {
    const config::Config& c = core->settings();
    std::string feed_hosts;
    for (const auto& h : c.streaming.hosts) {
      // The separator goes before each entry but the first: two hosts a and b on ports 1 and 2
      // give "a:1, b:2".
      feed_hosts += fmt::format("{}{}:{}", feed_hosts.empty() ? "" : ", ", h.host, h.port);
    }
    std::string feed_state = core->is_streaming() ? "connected" : "none";
    // The address is added only while streaming, so a feed that is not running reads "none" even
    // if an address is known.
    if (auto at = core->last_connected_addr(); at && core->is_streaming()) {
      feed_state += " to " + *at;
    }
    t.rows = {{"market data",
               fmt::format("{}:{}{}", c.market_data.host, c.market_data.port,
                           c.market_data.tls ? "" : " (no TLS)"),
               "connected"},
              {"streaming", feed_hosts, feed_state},
              {"flat files", c.flatfiles.servers, "per download"}};
  }
  return to_str(html_table(t)).release();
}

// --- session queries and views ------------------------------------------------------------

PyObject* session_uuid(PyObject* self) {
  auto core = ensure_client_open(self);
  if (!core) return nullptr;
  // Refused before the wait begins, so a call made inside a handler does not block there.
  if (!refuse_inside_handler()) return nullptr;
  auto id = run_blocking([&] { return (*core)->session_uuid(); });
  if (!id) return nullptr;
  return to_str(*id).release();
}

// Answered from the tiers the core already holds, so there is no blocking wait and no handler
// check.
PyObject* subscription_info(PyObject* self) {
  auto core = ensure_client_open(self);
  if (!core) return nullptr;
  const CoreClient::Tiers& tiers = (*core)->tiers();
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < tiers.size(); ++i) {
    // A tier that is absent, or whose number lies past the end of the plan table, becomes
    // "Unknown". The size test must stay ahead of the lookup, or a new tier number would read
    // outside the table.
    const std::string_view label =
        tiers[i] && *tiers[i] < auth::kTierPlans.size() ? auth::kTierPlans[*tiers[i]] : "Unknown";
    Ref name = to_str(kAssetClasses[i]);
    Ref plan = to_str(label);
    if (!name || !plan) return nullptr;
    Ref pair = Ref::steal(PyTuple_Pack(2, name.get(), plan.get()));
    // PyList_Append takes a reference of its own, and pair gives its own up at the end of the
    // pass. On failure list is released too, so no partial list is returned.
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
  }
  return list.release();
}

// What velqor.dask counts one account's requests in flight by, in every process that pulls for
// it: the account's name (a digest, DESIGN.md "Dask") and the permits of this client's pool.
PyObject* request_limit(PyObject* self) {
  auto core = ensure_client_open(self);
  if (!core) return nullptr;
  Ref account = to_str((*core)->account());
  Ref permits = Ref::steal(PyLong_FromSize_t((*core)->request_permits()));
  if (!account || !permits) return nullptr;
  // PyTuple_Pack adds its own references to both items; if it fails, its null is returned with the
  // exception already set.
  return PyTuple_Pack(2, account.get(), permits.get());
}

// The view is given the core and a reference to this Client, so holding the view keeps the Python
// object alive as well.
PyObject* market_data(PyObject* self) {
  auto core = ensure_client_open(self);
  if (!core) return nullptr;
  auto view = create_market_data_view(std::move(*core), Ref::borrow(self));
  return hand_over(std::move(view));
}

PyObject* stream(PyObject* self) {
  auto core = ensure_client_open(self);
  if (!core) return nullptr;
  // The view shares the client's callback slot, not the client object. close_client empties that
  // same slot, so the callable is dropped even while a view is still held.
  auto view = create_stream_view(std::move(*core), client_of(self).callbacks);
  return hand_over(std::move(view));
}

constexpr Param kCallbackParams[] = {{"callback"}};
constexpr Signature kStreamingSig{"Client.streaming", kCallbackParams};

PyObject* streaming(PyObject* self, FastArgs a) {
  Bound<1> b;
  if (!bind_args(kStreamingSig, a, b)) return nullptr;
  return hand_over(
      create_streaming_session(Ref::borrow(self), SessionOwner::Client, Ref::borrow(b[0])));
}

// The type's description: construction and repr are slots, the rest are named methods and
// properties. The instance size and the dealloc must name the same value type, or the wrong layout
// would be destroyed.
ClassSpec client_spec() {
  ClassSpec spec;
  spec.name = "Client";
  spec.module = "";  // reports "builtins"
  spec.text_signature = kNewSig.text("Client");
  spec.basicsize = sizeof(Instance<ClientValue>);
  spec.dealloc = &dealloc<ClientValue>;
  spec.slots = {slot(Py_tp_new, &tramp::new_<client_new>),
                slot(Py_tp_repr, &tramp::unary<client_repr>)};
  spec.methods = {
      static_method<&from_env>(
          "from_env", kFromEnvSig,
          "Connect with the API key in QUORVIN_API_KEY (no file fallback); an unset or empty "
          "variable raises InvalidParameterError before anything is sent."),
      static_method<&from_file>(
          "from_file", kFromFileSig,
          "Connect with the e-mail and password of a two-line credentials file (line 1 the "
          "e-mail, line 2 the password)."),
      static_method<&from_dotenv>(
          "from_dotenv", kFromDotenvSig,
          "Connect with the credentials of a .env file; without `config` the settings come from "
          "the same file, and the two selections override its environments."),
      noargs_method<&close>("close", "Deterministically close the client."),
      noargs_method<&client_repr_html>(
          "_repr_html_",
          "The client as a notebook shows it: each service's hosts and the client's state there "
          "(no credential)."),
      noargs_method<&enter>("__enter__", "Context-manager entry: returns the client."),
      method<&exit>("__exit__", kExitSig,
                    "Closes the client and returns False, so an exception in the body propagates."),
      noargs_method<&aenter>("__aenter__",
                             "Async context-manager entry: an awaitable of the client."),
      method<&aexit>("__aexit__", kAexitSig,
                     "Closes the client on a blocking worker (never on the event loop) and "
                     "resolves to False."),
      method<&streaming>("streaming", kStreamingSig,
                         "A StreamingSession: `with client.streaming(callback) as s:` starts "
                         "streaming on entry and stops and drains on exit; other attributes "
                         "reach the stream view, then the client."),
      noargs_method<&session_uuid>(
          "session_uuid",
          "Current market-data session UUID. Reads through the shared session\n"
          "token so the returned value reflects any mid-session refresh."),
      noargs_method<&subscription_info>(
          "subscription_info",
          "The subscription plan of each asset class as the login reported it: four (asset "
          "class, plan) pairs, for stock, options, indices and interest_rate in this order."),
      noargs_method<&request_limit>(
          "_request_limit",
          "(account, permits): the name of the account this client logged in to (a digest that "
          "shows no e-mail or key) and the requests in flight its pool allows."),
  };
  // The flat-file methods are defined elsewhere and added after the literal list, so their names
  // must not repeat one given above.
  for (MethodSpec& m : flatfile_to_path_methods()) spec.methods.push_back(std::move(m));
  spec.properties = {
      {"market_data", &tramp::get<market_data>, nullptr,
       "Market-data sub-namespace: `client.market_data.stock_history_eod(...)`."},
      {"stream", &tramp::get<stream>, nullptr,
       "Real-time streaming sub-namespace: statistics and subscriptions of the feed."},
      flat_files_property(),
  };
  return spec;
}

}  // namespace

// The function-local static is initialised once, also when threads race to the first call, so
// callers share one cell. It gets the function rather than a finished description.
TypeCell& client_type() {
  static TypeCell cell(&client_spec);
  return cell;
}

// The cast failure is raised first and the parameter's name added second, since the note needs a
// pending exception to attach to. The result is a pointer, not a copy; callers that keep the
// credentials copy them.
PyResult<const auth::Credentials*> credentials_arg(PyObject* o, std::string_view param) {
  auto c = downcast_credentials(o);
  if (!c) {
    raise_cast_failure(c.error(), credentials_type());
    add_param_note(param);
    return raised();
  }
  return *c;
}

// Success with a null pointer means the argument was not given, so callers test twice: the result
// for an error, then the pointer for absence.
PyResult<ConfigBox*> optional_config_arg(PyObject* o, std::string_view param) {
  if (!given(o)) return nullptr;
  return config_arg(o, param);
}

PyResult<ConfigBox*> config_arg(PyObject* o, std::string_view param) {
  auto c = downcast_config(o);
  if (!c) {
    raise_cast_failure(c.error(), config_type());
    add_param_note(param);
    return raised();
  }
  return *c;
}

// Two layers with different meanings: an error result is a pending exception, an empty optional
// inside a good result is an argument left out or None.
PyResult<OptText> optional_text_arg(PyObject* o, std::string_view param) {
  if (!given(o)) return OptText{};
  auto t = arg::text(o, param);
  if (!t) return raised();
  return OptText{*t};
}

// Both arguments are required here, so None goes to the casts instead of counting as absent.
// Credentials and settings are copied out, so the setup does not depend on the two Python objects
// afterwards.
PyResult<ClientSetup> given_setup(PyObject* creds, PyObject* config) {
  auto credentials = credentials_arg(creds, "creds");
  if (!credentials) return raised();
  auto box = config_arg(config, "config");
  if (!box) return raised();
  return ClientSetup{**credentials, snapshot(**box)};
}

// The signature passed in must have the path first and the config second. The file is read after
// both have passed their type checks.
PyResult<ClientSetup> file_setup(const Signature& sig, const FastArgs& a) {
  Bound<2> b;
  if (!bind_args(sig, a, b)) return raised();
  auto path = arg::text(b[0], "path");
  if (!path) return raised();
  auto config = optional_config_arg(b[1], "config");
  if (!config) return raised();
  auto credentials = auth::Credentials::from_file(std::filesystem::path(std::string(*path)));
  if (!credentials) return std::unexpected(raise(std::move(credentials.error())));
  auto cfg = resolve_client_config(*config, std::nullopt, std::nullopt);
  if (!cfg) return raised();
  return ClientSetup{std::move(*credentials), std::move(*cfg)};
}

// Puts the core in a full Client object first and stores that in the wrapper, so the wrapper's
// calls can go through an ordinary client.
PyResult<Ref> create_wrapper(PyTypeObject* type, CorePtr core) {
  auto client = create_client_object(std::move(core));
  if (!client) return raised();
  return create_in(type, WrappedClient{std::move(*client)});
}

// Expects a signature with the credentials first and the config second. Arguments are converted
// before the connection is attempted, so a wrong type costs no login.
PyObject* new_wrapper(PyTypeObject* type, const Signature& sig, PyObject* args, PyObject* kwargs) {
  Bound<2> b;
  if (!bind_args(sig, args, kwargs, b)) return nullptr;
  auto setup = given_setup(b[0], b[1]);
  if (!setup) return nullptr;
  auto core = build_client(std::move(setup->credentials), std::move(setup->config));
  if (!core) return nullptr;
  return hand_over(create_wrapper(type, std::move(*core)));
}

// The wrapper type is looked up after the connection; if that fails, the local core is the share
// released on return.
PyObject* wrapper_from_file(TypeCell& cell, const Signature& sig, const FastArgs& a) {
  auto setup = file_setup(sig, a);
  if (!setup) return nullptr;
  auto core = build_client(std::move(setup->credentials), std::move(setup->config));
  if (!core) return nullptr;
  auto type = cell.get_or_panic();
  if (!type) return nullptr;
  return hand_over(create_wrapper(*type, std::move(*core)));
}

// Works on its own copy: if the streaming selection fails after the market-data one succeeded, the
// caller gets an error and no half-switched settings. An absent selection leaves its part alone. "
// stage " selects STAGE, and the error messages quote the text as given, not the normalised word.
PyResult<config::Config> apply_environment_selections(config::Config config,
                                                      OptText market_data_type,
                                                      OptText streaming_type) {
  if (market_data_type) {
    const std::string word = selection_word(*market_data_type);
    config::MarketDataEnvironment env;
    if (word == "PROD") {
      env = config::MarketDataEnvironment::PROD;
    } else if (word == "STAGE") {
      env = config::MarketDataEnvironment::STAGE;
    } else {
      return std::unexpected(raise_config_error(
          fmt::format("market_data_type must be \"PROD\" or \"STAGE\" (case-insensitive); got {}",
                      text::quoted(*market_data_type))));
    }
    // The settings are moved into the switch and taken back from its result. After a failure
    // config is moved-from, so the function must return there.
    auto switched = config::switch_market_data_environment(std::move(config), env);
    if (!switched) return std::unexpected(raise(std::move(switched.error())));
    config = std::move(*switched);
  }
  if (streaming_type) {
    const std::string word = selection_word(*streaming_type);
    config::StreamingEnvironment env;
    if (word == "PROD") {
      env = config::StreamingEnvironment::PROD;
    } else if (word == "STAGE") {
      // DEV exists for streaming alone; the same word as market_data_type is refused above.
      env = config::StreamingEnvironment::STAGE;
    } else if (word == "DEV") {
      env = config::StreamingEnvironment::DEV;
    } else {
      return std::unexpected(raise_config_error(fmt::format(
          "streaming_type must be \"PROD\", \"STAGE\" or \"DEV\" (case-insensitive); got {}",
          text::quoted(*streaming_type))));
    }
    auto switched = config::switch_streaming_environment(std::move(config), env);
    if (!switched) return std::unexpected(raise(std::move(switched.error())));
    config = std::move(*switched);
  }
  return config;
}

PyResult<config::Config> resolve_client_config(ConfigBox* config, OptText market_data_type,
                                               OptText streaming_type) {
  // An explicit configuration wins: the selections are not even looked at.
  if (config != nullptr) return snapshot(*config);
  // A construction: reading the environment may log.
  if (auto s = refresh_log_levels(); !s) return std::unexpected(s.error());
  auto from_env = config::Config::production_from_env();
  if (!from_env) return std::unexpected(raise(std::move(from_env.error())));
  return apply_environment_selections(std::move(*from_env), market_data_type, streaming_type);
}

// Must succeed before blocking work is started, since that work needs the runtime's threads.
PyStatus size_runtime(const config::Config& config) {
  // A construction logs: a level set just before must count.
  if (auto s = refresh_log_levels(); !s) return s;
  // Empty means success; a value says how starting the runtime failed.
  std::optional<async::AbnormalEnd> failed;
  {
    gil::Release unlocked;  // starting the runtime's threads must not wait on the lock's holder
    failed = detail::ensure_runtime(config.worker_threads);
  }
  // Raised after the block above has ended, because setting a Python exception needs the
  // interpreter's lock that was released there.
  if (failed) return std::unexpected(detail::raise_no_runtime(*failed));
  return {};
}

// The common end of the constructors. The handler check comes before the connect, so a client
// constructed inside a handler is refused without logging in.
PyResult<CorePtr> build_client(auth::Credentials credentials, config::Config config) {
  if (auto s = size_runtime(config); !s) return raised();
  if (auto s = refuse_inside_handler(); !s) return raised();
  // Copied before the original is moved into the connect call below; the core client keeps this
  // copy for streaming. Reversing the two steps would copy emptied credentials.
  auto streaming_credentials = std::make_shared<const auth::Credentials>(credentials);
  // The lambda moves from the captured locals, so it can be run just once: a second run would
  // connect with moved-from values.
  auto connected =
      run_blocking([&] { return client::connect_call(std::move(credentials), std::move(config)); });
  if (!connected) return raised();
  return std::make_shared<CoreClient>(std::move(*connected), std::move(streaming_credentials));
}

// The counterpart of wrap_new for C++ callers: it takes a core that already exists, uses the
// Client type itself and returns an owned reference instead of a raw pointer.
PyResult<Ref> create_client_object(CorePtr core) {
  ClientValue value{std::make_shared<CallbackSlot>(), std::make_unique<ClientValue::Inner>()};
  value.inner->core = std::move(core);
  return create_object(client_type(), std::move(value));
}

// Closes in a fixed order: take the core, stop the feed, wait for the callback, drop the callable,
// warn, release the core. A Ctrl-C on the way is set aside and raised at the end, so the later
// steps still run.
PyStatus close_client(PyObject* client) {
  ClientValue& value = client_of(client);
  CorePtr core;
  {
    std::lock_guard lock(value.inner->mutex);
    // Taking the pointer under the mutex makes one caller the closer. A concurrent or later call
    // finds it empty and returns success at once, without waiting for the first one's drain.
    core = std::move(value.inner->core);
  }
  if (!core) return {};
  // The delivery thread cannot wait for the callback it is running itself.
  const auto& streaming = core->streaming();
  const bool on_delivery_thread = core->is_delivery_thread();
  // The close is a stop until its callback is gone: a reconnect of a kept view meanwhile starts
  // nothing.
  const strelq::StreamingState::StopTurn turn = streaming->begin_stop();
  PyStatus stopped = stop_for_close(streaming, turn);
  // Starts as true so that a skipped wait, as on the delivery thread, counts as drained and gives
  // no timeout warning.
  PyResult<bool> drained = true;
  if (stopped && !on_delivery_thread) drained = drain_wait(streaming, kCloseDrain);
  // Ctrl-C in the wait: the client is closed all the same.
  Ref interrupted = stopped && drained ? Ref() : take_exception();
  Ref dropped;
  {
    std::lock_guard lock(value.callbacks->mutex);
    // Moved out under the mutex and released after it: dropping the last reference may run Python
    // code, which could come back for the same mutex and deadlock.
    dropped = std::move(value.callbacks->callable);
  }
  dropped.reset();
  // The order of the test matters: drained may hold an error instead of a bool, and then
  // interrupted is set, so *drained is not read.
  PyStatus warned = interrupted || *drained
                        ? PyStatus{}
                        : warn_drain_timed_out(fmt::format(
                              "client close drain timed out after {}ms; the streaming consumer "
                              "callback may still be firing.",
                              kCloseDrain.count()));
  core.reset();  // the last owner tears the core client down here, with the lock held
  // An interrupt takes precedence and no timeout warning is issued beside it. Otherwise a warning
  // that became an exception is returned below, with the client already closed.
  if (interrupted) {
    restore_exception(std::move(interrupted));
    return raised();
  }
  return warned;
}

// Both objects are owned by the task, so they live until it has run. The result is cloned because
// the closure keeps its own reference; __aexit__ passes False to let the body's exception
// propagate.
PyResult<Ref> close_awaitable(Ref client, PyObject* result) {
  return run_on_blocking_pool(
      [client = std::move(client), result = Ref::borrow(result)]() -> PyResult<Ref> {
        if (!close_client(client.get())) return raised();
        return result.clone();
      },
      "client close task failed");
}

}  // namespace velqor::py
