/*
 * Splits comma-separated setting text and turns the entries into servers or pins. The check
 * functions report the first bad entry as an Error; the list parsers use the same entry parsers
 * but drop what those refuse, so run the check first if no entry may be lost.
 */
#include "core/config/streaming_lists.hpp"

#include <fmt/format.h>

#include "core/config/env.hpp"
#include "core/util/text.hpp"

namespace velqor::config {

// The returned views point into the caller's text, which must outlive them. Blank text gives no
// entries, but "a,,b" gives three, the middle one empty.
std::vector<std::string_view> split_list(std::string_view text) {
  std::vector<std::string_view> out;
  if (text::trim(text).empty()) return out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // Without a further comma the count is huge, and substr cuts it to the rest of the text.
    out.push_back(text::trim(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Expects exactly 64 digits in either case, already trimmed.
std::optional<SpkiPin> parse_spki_pin(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  SpkiPin pin{};
  for (std::size_t i = 0; i < pin.size(); ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    pin[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return pin;
}

std::optional<StreamingHost> parse_host_port(std::string_view entry) {
  // The last colon separates the port, so "[::1]:443" gives host "::1" and port 443.
  const std::size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text::trim(entry.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 literal needs its brackets
  }
  const auto port = parse_port(entry.substr(colon + 1));
  if (host.empty() || !port) return std::nullopt;
  return StreamingHost{std::string(host), *port};
}

// An empty list passes here, unlike in check_pin_list.
std::optional<Error> check_host_list(std::string_view key, std::string_view text) {
  for (const std::string_view entry : split_list(text)) {
    if (!parse_host_port(entry)) {
      return Error::invalid_value(
          key, fmt::format("entry {} is not host:port with a port from 1 to 65535",
                                         text::quoted(entry)));
    }
  }
  return std::nullopt;
}

std::optional<Error> check_pin_list(std::string_view key, std::string_view text) {
  const auto entries = split_list(text);
  // Tested separately, since the loop below would accept an empty list.
  if (entries.empty()) {
    return Error::invalid_value(key,
                                "at least one pin (a hex SHA-256 digest) is required");
  }
  for (const std::string_view entry : entries) {
    if (!parse_spki_pin(entry)) {
      return Error::invalid_value(
          key,
          fmt::format("pin {} is not a SHA-256 digest in hex (64 hexadecimal digits)",
                      text::quoted(entry)));
    }
  }
  return std::nullopt;
}

std::vector<StreamingHost> parse_host_list(std::string_view text) {
  std::vector<StreamingHost> out;
  for (const std::string_view entry : split_list(text)) {
    if (auto h = parse_host_port(entry)) out.push_back(std::move(*h));
  }
  return out;
}

std::vector<SpkiPin> parse_pin_list(std::string_view text) {
  std::vector<SpkiPin> out;
  for (const std::string_view entry : split_list(text)) {
    if (auto pin = parse_spki_pin(entry)) out.push_back(*pin);
  }
  return out;
}

// Gives lists that differ only in case or in spaces around entries the same text: "AB, cd" becomes
// "ab,cd". Digits are not checked here.
std::string normalise_pin_list(std::string_view text) {
  std::string normal;
  for (const std::string_view pin : split_list(text)) {
    if (!normal.empty()) normal += ',';
    normal += text::lower_ascii(pin);
  }
  return normal;
}

}  // namespace velqor::config
