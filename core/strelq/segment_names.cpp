#include "core/strelq/segment_names.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <string_view>

namespace velqor::strelq {
namespace {
constexpr std::string_view kSegmentPrefix = "segment-";
constexpr std::string_view kSegmentSuffix = ".arrows";
}  // namespace

std::string segment_name(std::uint64_t sequence, std::uint64_t first_ns) {
  const auto secs = static_cast<std::time_t>(first_ns / 1'000'000'000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}{:010}-{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z{}", kSegmentPrefix, sequence,
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, first_ns % 1'000'000'000, kSegmentSuffix);
}

std::optional<std::uint64_t> segment_sequence(const std::string& name) {
  if (!name.starts_with(kSegmentPrefix) || !name.ends_with(kSegmentSuffix)) return std::nullopt;
  const std::string digits = name.substr(kSegmentPrefix.size(), 10);
  if (digits.size() != 10 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) {
    return std::nullopt;
  }
  return std::stoull(digits);
}

std::string staged_segment_name(const std::string& segment) {
  return fmt::format(".{}.part", segment);
}

bool is_staged_segment_name(const std::string& name) {
  return name.size() > 6 && name.starts_with('.') && name.ends_with(".part") &&
         segment_sequence(name.substr(1, name.size() - 6)).has_value();
}

}  // namespace velqor::strelq
