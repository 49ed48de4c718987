// .env files: one KEY=VALUE per line, with an optional "export " prefix, "#" comments and
// matching outer quotes. Shared by the settings overrides and the credentials loader; the file
// text may hold secrets and is wiped when released.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"

namespace velqor::config {

// One parsed line; both texts are slices of the parsed text.
struct DotEnvEntry {
  std::string_view key;
  std::string_view value;
};

// Every KEY=VALUE line in file order; a later line with the same key replaces the value of the
// earlier one in place. Never fails: lines it cannot read are skipped.
std::vector<DotEnvEntry> parse_dotenv(std::string_view text);

// The value of `key` (exact match) when it is non-empty after trimming; else nothing.
std::optional<std::string_view> find_dotenv_value(std::span<const DotEnvEntry> entries,
                                                  std::string_view key);

namespace detail {
struct WipeDelete {
  void operator()(std::string* s) const noexcept;
};
}  // namespace detail

// A text that held secrets, on the heap so that views into it survive moves of the owner, and
// zeroed before its memory is released.
using SecretText = std::unique_ptr<std::string, detail::WipeDelete>;

struct FileReadError {
  int code;           // errno value
  std::string cause;  // "No such file or directory (os error 2)"
};

// Reads a whole file as UTF-8 text without leaving copies of it behind in released memory.
std::expected<SecretText, FileReadError> read_secret_file(const std::filesystem::path& path);

// A .env file's text and its entries.
class DotEnvFile {
 public:
  // The file, or a Config error of kind Io: "failed to read .env file {path}: {cause}",
  // message ".env file unreadable", the I/O error as source.
  static Result<DotEnvFile> read(const std::filesystem::path& path);
  static DotEnvFile from_text(std::string_view text);

  std::span<const DotEnvEntry> entries() const { return entries_; }
  std::optional<std::string_view> find(std::string_view key) const {
    return find_dotenv_value(entries_, key);
  }

 private:
  explicit DotEnvFile(SecretText text);
  SecretText text_;
  std::vector<DotEnvEntry> entries_;
};

}  // namespace velqor::config
