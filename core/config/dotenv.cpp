#include "core/config/dotenv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/util/secret.hpp"
#include "core/util/text.hpp"

namespace velqor::config {
namespace {

constexpr std::string_view kExport = "export ";

FileReadError read_error(int code) {
  return {code, fmt::format("{} (os error {})", std::strerror(code), code)};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

void detail::WipeDelete::operator()(std::string* s) const noexcept {
  wipe(*s);
  delete s;
}

std::vector<DotEnvEntry> parse_dotenv(std::string_view text) {
  std::vector<DotEnvEntry> entries;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);

    line = text::trim(line);  // also drops the carriage return of a CRLF ending
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with(kExport)) line = text::trim(line.substr(kExport.size()));
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = text::trim(line.substr(0, eq));
    if (key.empty()) continue;
    std::string_view value = text::trim(line.substr(eq + 1));
    // Matching outer quotes are dropped; nothing inside is interpreted.
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    auto same_key = [key](const DotEnvEntry& e) { return e.key == key; };
    if (auto it = std::find_if(entries.begin(), entries.end(), same_key); it != entries.end()) {
      it->value = value;
    } else {
      entries.push_back({key, value});
    }
  }
  return entries;
}

std::optional<std::string_view> find_dotenv_value(std::span<const DotEnvEntry> entries,
                                                  std::string_view key) {
  for (const DotEnvEntry& e : entries) {
    if (e.key == key) {
      if (text::trim(e.value).empty()) return std::nullopt;
      return e.value;
    }
  }
  return std::nullopt;
}

std::expected<SecretText, FileReadError> read_secret_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(read_error(errno));
  struct stat st {};
  std::size_t hint = 0;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) hint = static_cast<std::size_t>(st.st_size);

  SecretText text(new std::string());
  text->reserve(hint + 1);
  char chunk[4096];
  struct ChunkWipe {
    char* p;
    std::size_t n;
    ~ChunkWipe() { ::explicit_bzero(p, n); }
  } chunk_wipe{chunk, sizeof chunk};

  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(read_error(errno));
    }
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    // Grow by hand so that the outgrown buffer is wiped rather than freed with the text in it.
    if (text->size() + len > text->capacity()) {
      SecretText bigger(new std::string());
      bigger->reserve(std::max(text->capacity() * 2, text->size() + len));
      bigger->append(*text);
      text = std::move(bigger);
    }
    text->append(chunk, len);
  }
  if (!text::is_valid_utf8(*text)) {
    return std::unexpected(FileReadError{EILSEQ, "file is not valid UTF-8"});
  }
  return text;
}

DotEnvFile::DotEnvFile(SecretText text) : text_(std::move(text)), entries_(parse_dotenv(*text_)) {}

DotEnvFile DotEnvFile::from_text(std::string_view text) {
  return DotEnvFile(SecretText(new std::string(text)));
}

Result<DotEnvFile> DotEnvFile::read(const std::filesystem::path& path) {
  auto text = read_secret_file(path);
  if (!text) {
    FileReadError& e = text.error();
    return std::unexpected(
        Error::config_io(fmt::format("failed to read .env file {}: {}", path.string(), e.cause),
                         ".env file unreadable", e.code, e.cause));
  }
  return DotEnvFile(std::move(*text));
}

}  // namespace velqor::config
