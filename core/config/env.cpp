#include "core/config/env.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "core/config/keys.hpp"
#include "core/config/validate.hpp"
#include "core/observability/log.hpp"
#include "core/util/text.hpp"

namespace velqor::config {
namespace {

// Where an override pass takes its values from; the two passes differ only in this.
struct Source {
  std::string_view origin;         // "env var" or ".env value", as error details name it
  std::string_view malformed_msg;  // warning message of a skipped value
  std::optional<std::string> (*lookup)(const void* ctx, std::string_view name);
  const void* ctx;
};

std::optional<std::string> lookup_env(const void*, std::string_view name) {
  return read_env_var(name);
}

std::optional<std::string> lookup_dotenv(const void* ctx, std::string_view name) {
  const auto* file = static_cast<const DotEnvFile*>(ctx);
  auto value = file->find(name);
  if (!value) return std::nullopt;
  return std::string(text::trim(*value));
}

std::optional<std::uint64_t> parse_environment(const Key& key, std::string_view text) {
  const std::string_view t = text::trim(text);
  for (std::size_t i = 0; i < key.names.size(); ++i) {
    if (text::iequals_ascii(t, key.names[i])) return i;
  }
  return std::nullopt;
}

// "market-data environment; expected "PROD" or "STAGE"" from the key name and its names.
std::string environment_expectation(const Key& key) {
  std::string what(key.name.substr(0, key.name.rfind("_environment")));
  std::replace(what.begin(), what.end(), '_', '-');
  std::string expected;
  for (std::size_t i = 0; i < key.names.size(); ++i) {
    if (i > 0) expected += i + 1 == key.names.size() ? " or " : ", ";
    expected += fmt::format("\"{}\"", key.names[i]);
  }
  return fmt::format("{} environment; expected {}", what, expected);
}

Status apply_key(Config& c, const Key& key, const Source& src) {
  std::optional<std::string> value = src.lookup(src.ctx, key.env);
  auto warn = [&] {
    VELQOR_LOG(obs::Level::Warn, kEnvLogTarget, src.malformed_msg, {"env", key.env},
               {"value", *value});
  };
  switch (key.env_format) {
    case EnvFormat::None:
      return {};
    case EnvFormat::Text:
      if (value) key.set(c, std::string_view(*value));
      return {};
    case EnvFormat::Port:
      if (!value) return {};
      if (auto port = parse_port(*value)) {
        key.set(c, std::uint64_t{*port});
      } else {
        warn();
      }
      return {};
    case EnvFormat::Bool:
      if (!value) return {};
      if (*value == "1" || text::iequals_ascii(*value, "true")) {
        key.set(c, true);
      } else if (*value == "0" || text::iequals_ascii(*value, "false")) {
        key.set(c, false);
      } else {
        warn();
      }
      return {};
    case EnvFormat::Whole:
      if (!value) return {};
      if (auto n = parse_whole(*value)) {
        key.set(c, *n);
      } else {
        warn();
      }
      return {};
    case EnvFormat::HttpUrl:
      if (!value) return {};
      if (value->starts_with("http://") || value->starts_with("https://")) {
        key.set(c, std::string_view(*value));
      } else {
        warn();
      }
      return {};
    case EnvFormat::Environment: {
      // Applied even when absent, so that the hosts follow the overrides stored above.
      Value env = key.get(c);
      if (value) {
        auto parsed = parse_environment(key, *value);
        if (!parsed) {
          return std::unexpected(Error::invalid_value(
              key.env, fmt::format("{} {}={} is not a {}", src.origin, key.env,
                                   text::quoted(*value), environment_expectation(key))));
        }
        env = *parsed;
      }
      key.set(c, env);
      return {};
    }
  }
  return {};
}

Status apply_overrides(Config& c, const Source& src) {
  for (std::uint8_t step = 1; step <= kLastEnvStep; ++step) {
    for (const Key& key : keys()) {
      if (key.env_step != step) continue;
      if (Status s = apply_key(c, key, src); !s) return s;
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> read_env_var(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return std::nullopt;
  const std::string_view v(raw);
  if (!text::is_valid_utf8(v)) return std::nullopt;
  const std::string_view t = text::trim(v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::string_view digits = text::trim(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(ch - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint64_t> parse_whole(std::string_view text) {
  std::string_view digits = text::trim(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(ch - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Status apply_env_overrides(Config& config) {
  return apply_overrides(
      config,
      {"env var", "ignoring malformed env var; keeping hardcoded default", lookup_env, nullptr});
}

Status apply_dotenv_overrides(Config& config, const DotEnvFile& dotenv) {
  return apply_overrides(config,
                         {".env value", "ignoring malformed .env value; keeping hardcoded default",
                          lookup_dotenv, &dotenv});
}

Result<Config> Config::production_from_env() {
  Config c = production();
  if (Status s = apply_env_overrides(c); !s) return std::unexpected(std::move(s.error()));
  return validate(std::move(c));
}

Result<Config> Config::stage_from_env() {
  auto c = production_from_env();
  if (!c) return c;
  return switch_market_data_environment(std::move(*c), MarketDataEnvironment::STAGE);
}

Result<Config> Config::dev_from_env() {
  auto c = production_from_env();
  if (!c) return c;
  return switch_streaming_environment(std::move(*c), StreamingEnvironment::DEV);
}

Result<Config> Config::from_dotenv(const std::filesystem::path& path) {
  Config c = production();
  auto file = DotEnvFile::read(path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (Status s = apply_dotenv_overrides(c, *file); !s) return std::unexpected(std::move(s.error()));
  return validate(std::move(c));
}

}  // namespace velqor::config
