// StreamingClient construction: copies of the credentials and of the validated settings, and an
// empty streaming state. No network request, no thread and no connection: those come with
// start_streaming.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "binding/args.hpp"
#include "client.hpp"
#include "clients.hpp"
#include "core/config/validate.hpp"
#include "errors.hpp"

namespace velqor::py {
namespace {

struct StreamingClientValue {
  struct State {
    auth::Credentials credentials;
    config::Config config;
  };
  std::unique_ptr<State> state;
};

constexpr Param kNewParams[] = {{"creds"}, {"config"}};
constexpr Signature kNewSig{"StreamingClient", kNewParams};
constexpr Param kFromFileParams[] = {{"path"}, {"config", false, "None"}};
constexpr Signature kFromFileSig{"StreamingClient.from_file", kFromFileParams};

// Validates the settings and sizes the runtime from them, as a Client construction does.
PyResult<Ref> build_streaming_client(PyTypeObject* type, ClientSetup setup) {
  auto validated = config::validate(std::move(setup.config));
  if (!validated) return std::unexpected(raise(std::move(validated.error())));
  if (auto s = size_runtime(*validated); !s) return raised();
  return create_in(type, StreamingClientValue{std::make_unique<StreamingClientValue::State>(
                             std::move(setup.credentials), std::move(*validated))});
}

PyObject* streaming_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Bound<2> b;
  if (!bind_args(kNewSig, args, kwargs, b)) return nullptr;
  auto setup = given_setup(b[0], b[1]);
  if (!setup) return nullptr;
  return hand_over(build_streaming_client(type, std::move(*setup)));
}

PyObject* from_file(PyObject*, FastArgs a) {
  auto setup = file_setup(kFromFileSig, a);
  if (!setup) return nullptr;
  auto type = streaming_client_type().get_or_panic();
  if (!type) return nullptr;
  return hand_over(build_streaming_client(*type, std::move(*setup)));
}

PyObject* streaming_repr(PyObject* self) {
  const auto& state = *value_of<StreamingClientValue>(self).state;
  return to_str(fmt::format("StreamingClient(streaming=none, hosts={})",
                            state.config.streaming.hosts.size()))
      .release();
}

ClassSpec streaming_client_spec() {
  ClassSpec spec;
  spec.name = "StreamingClient";
  spec.text_signature = kNewSig.text("StreamingClient");
  spec.doc =
      "Standalone streaming-only client.\n\n"
      "Opens only the streaming TLS transport, with no market-data channel and no Kaevel HTTP "
      "authentication; meant for a process beside another one that already holds the "
      "market-data session in the same environment. Constructing it makes no connection: "
      "streaming starts with start_streaming(callback), whose events arrive on the event-dispatch "
      "consumer thread.\n\n"
      "    creds = Credentials.from_file(\"creds.txt\")\n"
      "    client = StreamingClient(creds, Config.production())\n"
      "    client.start_streaming(lambda event: print(event.kind, event))\n"
      "    client.subscribe(Contract.stock(\"AAPL\").quote())\n"
      "    client.stop_streaming()";
  spec.basicsize = sizeof(Instance<StreamingClientValue>);
  spec.dealloc = &dealloc<StreamingClientValue>;
  spec.slots = {slot(Py_tp_new, &tramp::new_<streaming_new>),
                slot(Py_tp_repr, &tramp::unary<streaming_repr>)};
  spec.methods = {
      static_method<&from_file>(
          "from_file", kFromFileSig,
          "Convenience constructor from a two-line credentials file (line 1 the e-mail, line 2 "
          "the password); without `config` the production settings with the environment "
          "overrides."),
  };
  return spec;
}

}  // namespace

TypeCell& streaming_client_type() {
  static TypeCell cell(&streaming_client_spec);
  return cell;
}

}  // namespace velqor::py
