#include "core/flatfiles/output_path.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <optional>
#include <system_error>

#include "core/util/text.hpp"
#include "core/util/write_target.hpp"

namespace velqor::flatfiles {
namespace {

// The path's text split before its last component; trailing separators belong to neither part.
struct Parts {
  std::string_view directory;  // up to and including the last separator before the name
  std::string_view name;
};

// Nothing when the path has no last component: empty, only separators, "." or "..".
std::optional<Parts> split(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  const std::size_t slash = text.rfind('/');
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::string_view name = text.substr(start);
  if (name == "." || name == "..") return std::nullopt;
  return Parts{text.substr(0, start), name};
}

// Where the last extension of a name begins: a dot after the first character.
std::size_t extension_dot(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view::npos : dot;
}

}  // namespace

std::filesystem::path flatfile_output_path(const std::filesystem::path& path,
                                           FlatFileFormat format) {
  const auto parts = split(path.native());
  if (!parts) return path;
  std::string out(parts->directory);
  out += parts->name;
  if (extension_dot(parts->name) == std::string_view::npos) {
    out += '.';
    out += format_row(format).extension;
  }
  return out;
}

std::filesystem::path flatfile_target_path(const std::filesystem::path& path,
                                           FlatFileFormat format) {
  auto as_named = resolve_write_target(path, MissingFolder::Refuse);
  if (as_named && as_named->way == WriteTarget::Way::InPlace) return path;
  // What is there and refused as named (a block device, a socket, a link that leads nowhere or
  // in a loop) is refused under the name the caller gave, never written beside it; a folder
  // takes the extension rule as any name does ("out/" -> "out.csv").
  struct stat st {};
  if (!as_named && ::lstat(path.c_str(), &st) == 0 &&
      !(::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    return path;
  }
  return flatfile_output_path(path, format);
}

std::expected<void, std::string> check_output_path(const std::filesystem::path& path,
                                                   FlatFileFormat format) {
  auto refuse = [&] {
    return std::unexpected("path must name a file, got " + text::quoted(path.native()));
  };
  if (!split(path.native())) return refuse();
  std::error_code ec;
  if (std::filesystem::is_directory(flatfile_output_path(path, format), ec)) return refuse();
  return {};
}

std::filesystem::path conversion_blob_path(const std::filesystem::path& output,
                                           FlatFileFormat format, std::string_view random) {
  const auto parts = split(output.native());
  const std::string_view directory = parts ? parts->directory : std::string_view();
  std::string_view stem = parts ? parts->name : std::string_view(output.native());
  if (const std::size_t dot = extension_dot(stem); dot != std::string_view::npos) {
    stem = stem.substr(0, dot);
  }
  return fmt::format("{}{}.{}.{}.raw", directory, stem, format_row(format).extension, random);
}

std::filesystem::path rows_blob_path(FlatFileSecType sec_type, FlatFileReqType req_type,
                                     std::string_view date, std::string_view random) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir / fmt::format("velqor-flatfiles-{}-{}-{}-{}.raw", sec_type_row(sec_type).name,
                           req_code(req_type), date, random);
}

}  // namespace velqor::flatfiles
