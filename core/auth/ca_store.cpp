#include "core/auth/ca_store.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velqor::auth {
namespace {

// The first one present of each kind is taken, so the order is the distributions' own: the
// bundle that Debian and Ubuntu make (Arch and Gentoo link it), Fedora's and RHEL's two,
// openSUSE's, Arch's own, and the one Alpine and the BSDs keep.
constexpr std::array<std::string_view, 6> kBundleFiles = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/ca-bundle.pem",
    "/etc/ca-certificates/extracted/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
// Folders of certificates by hash: Debian's, Ubuntu's and Arch's (openSUSE links it), Fedora's
// and RHEL's, openSUSE's own.
constexpr std::array<std::string_view, 3> kFolders = {
    "/etc/ssl/certs",
    "/etc/pki/ca-trust/extracted/pem/directory-hash",
    "/var/lib/ca-certificates/pem",
};

bool readable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
         ::access(path.c_str(), R_OK) == 0;
}

// The name the TLS library looks a certificate up by in a folder: eight hex digits of the
// subject's hash, a dot, a sequence number.
bool hash_name(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (i < 8 ? !hex : i > 8 && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool folder_of_hashes(const std::string& path) {
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  const std::unique_ptr<DIR, Closer> dir(::opendir(path.c_str()));
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (hash_name(entry->d_name)) return true;
  }
  return false;
}

// SSL_CERT_DIR, like the TLS library's own folders, is a list joined by ':' (a layout's folder
// is a list of one).
bool any_folder_of_hashes(const std::string& list) {
  std::string_view dirs = list;
  while (true) {
    const std::size_t colon = dirs.find(':');
    if (!dirs.substr(0, colon).empty() && folder_of_hashes(std::string(dirs.substr(0, colon)))) {
      return true;
    }
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

// What the environment names when it names anything, else the first of the layout's that serves.
std::optional<std::string> chosen(const std::optional<std::string>& given,
                                  std::span<const std::string_view> layout, std::string_view root,
                                  bool (*serves)(const std::string&)) {
  if (given) return serves(*given) ? given : std::nullopt;
  for (const std::string_view place : layout) {
    std::string path = fmt::format("{}{}", root, place);
    if (serves(path)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> non_empty(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::span<const std::string_view> ca_bundle_files() { return kBundleFiles; }
std::span<const std::string_view> ca_folders() { return kFolders; }

CaStoreEnvironment ca_store_environment() {
  return {non_empty(::secure_getenv("SSL_CERT_FILE")), non_empty(::secure_getenv("SSL_CERT_DIR"))};
}

std::expected<CaStore, std::string> find_ca_store(const CaStoreEnvironment& environment,
                                                  std::string_view root) {
  const CaStore store{chosen(environment.cert_file, kBundleFiles, root, &readable_file),
                      chosen(environment.cert_dir, kFolders, root, &any_folder_of_hashes)};
  if (store.file || store.dirs) return store;
  const std::string files =
      environment.cert_file
          ? fmt::format("SSL_CERT_FILE names {}, which is no readable file of certificates",
                        *environment.cert_file)
          : fmt::format("none of the bundle files {} is there",
                        fmt::join(kBundleFiles, ", "));
  const std::string folders =
      environment.cert_dir
          ? fmt::format("SSL_CERT_DIR names {}, where no certificate is kept by its hash",
                        *environment.cert_dir)
          : fmt::format("none of the folders {} keeps certificates by their hash",
                        fmt::join(kFolders, ", "));
  return std::unexpected(fmt::format(
      "no store of certificate authorities to verify the server with: {}, and {}; install the "
      "system's certificate authorities (the package ca-certificates on most distributions), "
      "or set SSL_CERT_FILE to a file of PEM certificates or SSL_CERT_DIR to a folder of them",
      files, folders));
}

}  // namespace velqor::auth
