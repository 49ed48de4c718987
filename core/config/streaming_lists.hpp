// The list settings of the two socket services (the streaming feed and the flat files), each held
// as comma-separated text: a server list ("host:port" entries) and the accepted server-key pins
// (hex SHA-256 digests of the SubjectPublicKeyInfo; any one of them passes, so a key can rotate
// without a release).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.hpp"

namespace velqor::config {

using SpkiPin = std::array<std::uint8_t, 32>;

// The entries of a comma-separated list, each trimmed; an all-blank text has no entries.
std::vector<std::string_view> split_list(std::string_view text);
// 64 hexadecimal digits (either case).
std::optional<SpkiPin> parse_spki_pin(std::string_view hex);
// "host:port" with a port from 1 to 65535; "[v6-address]:port" for an IPv6 literal.
std::optional<StreamingHost> parse_host_port(std::string_view entry);

// The first entry of a list that does not parse, as the validation error of the setting `key`;
// nothing when all do. A pin list must also hold at least one entry.
std::optional<Error> check_host_list(std::string_view key, std::string_view text);
std::optional<Error> check_pin_list(std::string_view key, std::string_view text);
// The entries of a host list that parse, in order (validation refuses the others first).
std::vector<StreamingHost> parse_host_list(std::string_view text);
// The pins of a pin list that parse, in order.
std::vector<SpkiPin> parse_pin_list(std::string_view text);
// The pin list in lower case without blanks, as validation stores it.
std::string normalise_pin_list(std::string_view text);

}  // namespace velqor::config
