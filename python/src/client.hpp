// `Client`, the unified client: connected to the historical service when its constructor
// returns; it hands out the market-data view (`client.market_data`) and the streaming view
// (`client.stream`) and owns the teardown of both. The construction path and the close body are
// shared with `AsyncClient` and `MarketDataClient`, which wrap a Client.
//
// Object model: the Python Client holds a ClientValue (values/client_value.hpp). Views and calls
// in flight hold their own shared reference to the core client, so a view taken before close
// keeps working.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string_view>

#include "binding/types.hpp"
#include "core/auth/credentials.hpp"
#include "core/client/core_client.hpp"
#include "core/config/config.hpp"
#include "values/client_value.hpp"
#include "values/config.hpp"

namespace velqor::py {

TypeCell& client_type();

// What a client is built from.
struct ClientSetup {
  auth::Credentials credentials;
  config::Config config;
};
// `creds` and `config` as the wrapper classes take them (both required): copies of both.
PyResult<ClientSetup> given_setup(PyObject* creds, PyObject* config);
// `from_file(path, config=None)`: the credentials of the two-line file (read before the
// configuration is looked at), then a copy of `config` or, without one, the production settings
// with the environment overrides.
PyResult<ClientSetup> file_setup(const Signature& sig, const FastArgs& a);

// The payload of the classes that wrap one Client (AsyncClient, MarketDataClient).
struct WrappedClient {
  Ref client;  // never replaced
};
// A new object of `type` wrapping a new Client over `core`.
PyResult<Ref> create_wrapper(PyTypeObject* type, std::shared_ptr<client::CoreClient> core);
// The constructor `(creds, config)` and `from_file(path, config=None)` of such a class: a
// connected Client inside an object of `type` (the class called) or of `cell`'s class.
PyObject* new_wrapper(PyTypeObject* type, const Signature& sig, PyObject* args, PyObject* kwargs);
PyObject* wrapper_from_file(TypeCell& cell, const Signature& sig, const FastArgs& a);

// The conversions of the constructors' common arguments; None counts as not given.
PyResult<const auth::Credentials*> credentials_arg(PyObject* o, std::string_view param);
PyResult<ConfigBox*> config_arg(PyObject* o, std::string_view param);
PyResult<ConfigBox*> optional_config_arg(PyObject* o, std::string_view param);
PyResult<std::optional<std::string_view>> optional_text_arg(PyObject* o, std::string_view param);

// The configuration of a new client: a copy of `config`, or (without one) the production
// settings with the environment overrides, validated, with the environment selections applied.
PyResult<config::Config> resolve_client_config(ConfigBox* config,
                                               std::optional<std::string_view> market_data_type,
                                               std::optional<std::string_view> streaming_type);
// Switches the environments ("PROD"/"STAGE" and "PROD"/"STAGE"/"DEV", trimmed, any case).
PyResult<config::Config> apply_environment_selections(
    config::Config config, std::optional<std::string_view> market_data_type,
    std::optional<std::string_view> streaming_type);
// Sizes the runtime from the settings (unless one runs), refuses a user handler's thread, then
// logs in and connects with the lock released, answering Ctrl-C.
PyResult<std::shared_ptr<client::CoreClient>> build_client(auth::Credentials credentials,
                                                           config::Config config);
// Creates the runtime from the settings unless one runs; the panic exception on failure.
PyStatus size_runtime(const config::Config& config);

PyResult<Ref> create_client_object(std::shared_ptr<client::CoreClient> core);
// Whether `client` (a Client) was closed.
bool client_closed(PyObject* client);
// The body of every close: stops streaming, waits for the drain with the lock released, drops
// the stored callback and marks the client closed. Idempotent.
PyStatus close_client(PyObject* client);
// An awaitable that runs close_client of `client` on a blocking-pool thread (never on the event
// loop's) and resolves to `result` (False or None).
PyResult<Ref> close_awaitable(Ref client, PyObject* result);

}  // namespace velqor::py
