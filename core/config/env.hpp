// Environment variables and .env keys that redirect a Config without code: hosts, ports, the
// Kaevel URL, the client type, the console key, the request time-out and the two environments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "core/config/dotenv.hpp"
#include "core/error/error.hpp"

namespace velqor::config {

inline constexpr std::string_view kEnvLogTarget = "velqor::config::env";

// The variable's value trimmed of Unicode white space; nothing when it is unset, not UTF-8 or
// empty after trimming.
std::optional<std::string> read_env_var(std::string_view name);

// A value that would be stored but is malformed (a port, the URL) is skipped with one warning
// event; an unknown environment name stops the pass with a Config error naming the variable.
// The record is left partly updated on error; callers discard it.
Status apply_env_overrides(Config& config);
Status apply_dotenv_overrides(Config& config, const DotEnvFile& dotenv);

// A port number: optional "+", then decimal digits only, 1 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);
// A whole number: optional "+", then decimal digits only, 0 to 2^64 - 1.
std::optional<std::uint64_t> parse_whole(std::string_view text);

}  // namespace velqor::config
