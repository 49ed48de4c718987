#include "core/config/config.hpp"

#include <span>

#include "core/config/keys.hpp"
#include "core/config/streaming_lists.hpp"
#include "core/util/name_table.hpp"
#include "core/util/text.hpp"

namespace velqor::config {
namespace {

template <class E, std::size_t N>
std::optional<E> parse_name(std::string_view text, const std::string_view (&names)[N]) {
  const std::string_view t = text::trim(text);
  for (std::size_t i = 0; i < N; ++i) {
    if (text::iequals_ascii(t, names[i])) return static_cast<E>(i);
  }
  return std::nullopt;
}

std::span<const PresetServer> preset_servers(StreamingEnvironment env) {
  switch (env) {
    case StreamingEnvironment::STAGE:
      return kStageStreamingServers;
    case StreamingEnvironment::DEV:
      return kDevStreamingServers;
    case StreamingEnvironment::PROD:
      break;
  }
  return kProdStreamingServers;
}

std::string_view preset_market_data_host(MarketDataEnvironment env) {
  return env == MarketDataEnvironment::STAGE ? kStageMarketDataHost : kProdMarketDataHost;
}

}  // namespace

std::string_view name(MarketDataEnvironment env) {
  return table_name(kMarketDataEnvironmentNames, env, "UNKNOWN");
}
std::string_view name(StreamingEnvironment env) {
  return table_name(kStreamingEnvironmentNames, env, "UNKNOWN");
}

std::optional<MarketDataEnvironment> parse_market_data_environment(std::string_view text) {
  return parse_name<MarketDataEnvironment>(text, kMarketDataEnvironmentNames);
}
std::optional<StreamingEnvironment> parse_streaming_environment(std::string_view text) {
  return parse_name<StreamingEnvironment>(text, kStreamingEnvironmentNames);
}

Config Config::production() {
  Config c;
  for (const Key& k : keys()) {
    if (!k.derived && k.set) k.set(c, k.default_value);
  }
  c.rederive_hosts();
  return c;
}

void Config::set_market_data_environment(MarketDataEnvironment env) {
  market_data_environment = env;
  market_data.host = market_data_host_override ? *market_data_host_override
                                               : std::string(preset_market_data_host(env));
}

void Config::set_streaming_environment(StreamingEnvironment env) {
  streaming_environment = env;
  std::vector<StreamingHost> hosts;
  if (streaming_hosts_override) {
    // An entry that does not parse keeps its text with port 0; validation names it.
    for (const std::string_view entry : split_list(*streaming_hosts_override)) {
      auto parsed = parse_host_port(entry);
      hosts.push_back(parsed ? std::move(*parsed) : StreamingHost{std::string(entry), 0});
    }
  } else {
    for (const PresetServer& s : preset_servers(env))
      hosts.push_back({std::string(s.host), s.port});
  }
  // Overrides redirect the first server only; the others stay as fallbacks.
  if (!hosts.empty()) {
    if (streaming_host_override) hosts.front().host = *streaming_host_override;
    if (streaming_port_override) hosts.front().port = *streaming_port_override;
  }
  streaming.hosts = std::move(hosts);
}

void Config::set_market_data_host(std::string_view host) {
  market_data_host_override = std::string(host);
  rederive_hosts();
}

void Config::rederive_hosts() {
  set_market_data_environment(market_data_environment);
  set_streaming_environment(streaming_environment);
}

std::string_view cpp_type(KeyType type) {
  switch (type) {
    case KeyType::Bool:
      return "bool";
    case KeyType::U16:
      return "std::uint16_t";
    case KeyType::U32:
      return "std::uint32_t";
    case KeyType::U64:
      return "std::uint64_t";
    case KeyType::OptU16:
      return "std::optional<std::uint16_t>";
    case KeyType::OptU32:
      return "std::optional<std::uint32_t>";
    case KeyType::OptUsize:
      return "std::optional<std::size_t>";
    case KeyType::Text:
      return "std::string";
    case KeyType::OptText:
      return "std::optional<std::string>";
    case KeyType::Duration:
      return "Duration";
    case KeyType::Enum:
      return "enum";
    case KeyType::Policy:
      return "ReconnectPolicy";
    case KeyType::HostList:
      return "std::optional<std::string>";
    case KeyType::TextList:
      return "std::string";
  }
  return "";
}

}  // namespace velqor::config
