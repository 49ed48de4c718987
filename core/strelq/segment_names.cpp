/*
 * Builds segment file names from a sequence number and a nanosecond time, and parses them back.
 * The two parsers differ in strictness: segment_sequence looks at the prefix, ten digits and
 * suffix, while segment_first_ns demands the full fixed-width shape and checks the date by
 * formatting it again with segment_name. A staged name wraps a segment name, so its test strips
 * the wrapping and asks segment_sequence.
 */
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
  // Zero padding fixes the offsets segment_first_ns reads: sequence 1 at 1'000'000'005 ns gives
  // "segment-0000000001-19700101T000001.000000005Z.arrows".
  return fmt::format("{}{:010}-{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z{}", kSegmentPrefix, sequence,
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, first_ns % 1'000'000'000, kSegmentSuffix);
}

std::optional<std::uint64_t> segment_sequence(const std::string& name) {
  if (!name.starts_with(kSegmentPrefix) || !name.ends_with(kSegmentSuffix)) return std::nullopt;
  const std::string digits = name.substr(kSegmentPrefix.size(), 10);
  // Ten digits always fit 64 bits, so stoull cannot throw here.
  if (digits.size() != 10 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) {
    return std::nullopt;
  }
  return std::stoull(digits);
}

std::optional<std::uint64_t> segment_first_ns(const std::string& name) {
  // "segment-" 10 digits "-" 8 digits "T" 6 digits "." 9 digits "Z.arrows"
  constexpr std::string_view kShape = "segment-0000000000-00000000T000000.000000000Z.arrows";
  if (name.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(name[i])) != 0;
    // A '0' in the shape stands for any digit; every other character must match exactly.
    if (kShape[i] == '0' ? !digit : name[i] != kShape[i]) return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t n) {
    return std::stoull(name.substr(at, n));
  };
  std::tm tm{};
  tm.tm_year = static_cast<int>(number(19, 4)) - 1900;
  tm.tm_mon = static_cast<int>(number(23, 2)) - 1;
  tm.tm_mday = static_cast<int>(number(25, 2));
  tm.tm_hour = static_cast<int>(number(28, 2));
  tm.tm_min = static_cast<int>(number(30, 2));
  tm.tm_sec = static_cast<int>(number(32, 2));
  const std::time_t secs = timegm(&tm);
  // timegm normalizes out-of-range fields, so month 13 of 2026 comes back as 20270101 and the 15
  // date and time characters differ. A negative time is refused before the unsigned cast.
  if (secs < 0 || segment_name(0, static_cast<std::uint64_t>(secs) * 1'000'000'000).substr(19, 15) !=
                      name.substr(19, 15)) {
    return std::nullopt;  // no time segment_name() writes (a 61st second, a 13th month)
  }
  return static_cast<std::uint64_t>(secs) * 1'000'000'000 + number(35, 9);
}

std::string staged_segment_name(const std::string& segment) {
  return fmt::format(".{}.part", segment);
}

bool is_staged_segment_name(const std::string& name) {
  // The length test comes first because size() - 6 would wrap for ".part"; 6 is the leading dot
  // plus ".part".
  return name.size() > 6 && name.starts_with('.') && name.ends_with(".part") &&
         segment_sequence(name.substr(1, name.size() - 6)).has_value();
}

}  // namespace velqor::strelq
