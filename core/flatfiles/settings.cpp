/*
 * Turns the flat-file part of a validated Config into the settings one pull runs with; the server
 * list is parsed first because its hosts also join the names given to the pin verifier.
 */
#include "core/flatfiles/settings.hpp"

#include <algorithm>

#include "core/config/keys.hpp"
#include "core/grpc/pinned_verifier.hpp"

namespace velqor::flatfiles {

PullSettings PullSettings::from_config(const config::Config& c) {
  PullSettings s;
  s.servers = config::parse_host_list(c.flatfiles.servers);
  std::vector<std::string> names(std::begin(config::kFlatFilePinnedNames),
                                 std::end(config::kFlatFilePinnedNames));
  for (const auto& h : s.servers) names.push_back(h.host);
  s.verifier = grpc::PinnedVerifier::create(std::move(names),
                                            config::parse_pin_list(c.flatfiles.spki_pins));
  s.desk_version = c.flatfiles.desk_version;
  s.max_attempts = c.flatfiles.max_attempts;
  s.initial_backoff = c.flatfiles.initial_backoff.chrono();
  s.max_backoff = c.flatfiles.max_backoff.chrono();
  s.jitter = c.flatfiles.jitter;
  // A configured 0 becomes 1 here and for the read time-out, so neither can expire at once.
  s.connect_timeout = std::chrono::seconds(std::max<std::uint64_t>(c.flatfiles.connect_timeout_secs, 1));
  s.read_timeout = std::chrono::seconds(std::max<std::uint64_t>(c.flatfiles.read_timeout_secs, 1));
  return s;
}

}  // namespace velqor::flatfiles
