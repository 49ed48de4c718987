#include "core/auth/ca_store.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/util/fenced_tls.hpp"  // every TLS call below goes through its fenced form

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

// The first of the layout's places that serves.
std::optional<std::string> first_serving(std::span<const std::string_view> layout,
                                         std::string_view root,
                                         bool (*serves)(const std::string&)) {
  for (const std::string_view place : layout) {
    std::string path = fmt::format("{}{}", root, place);
    if (serves(path)) return path;
  }
  return std::nullopt;
}

std::string file_kind(mode_t mode) {
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

// Why a path given as a file of certificates cannot serve, or nothing: the clause after
// "SSL_CERT_FILE names PATH, which".
std::optional<std::string> unusable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return "does not exist";
    return fmt::format("cannot be read ({})", std::strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    return "is a folder, not a file of certificates (SSL_CERT_DIR names folders)";
  }
  if (!S_ISREG(st.st_mode)) {
    return fmt::format("is {}, not a file of certificates", file_kind(st.st_mode));
  }
  if (st.st_size == 0) return "is empty";
  if (::access(path.c_str(), R_OK) != 0) {
    return fmt::format("cannot be read ({})", std::strerror(errno));
  }
  return std::nullopt;
}

// Why a list of folders given for certificates by hash (joined by ':', as the TLS library reads
// its own) cannot serve, or nothing: the clause after "SSL_CERT_DIR names LIST,". An entry that
// is not there is passed over, as the TLS library passes it over, while another serves; one
// that is there and no folder is a mistake.
std::optional<std::string> unusable_folders(const std::string& list) {
  std::size_t entries = 0;
  std::vector<std::string> not_folders;  // "PATH is a file"
  std::string kind;                      // of the last of them
  bool hashes = false;
  std::string_view dirs = list;
  while (true) {
    const std::size_t colon = dirs.find(':');
    if (const std::string entry(dirs.substr(0, colon)); !entry.empty()) {
      ++entries;
      struct stat st {};
      if (::stat(entry.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        kind = S_ISREG(st.st_mode) ? "a file" : file_kind(st.st_mode);
        not_folders.push_back(fmt::format("{} is {}", entry, kind));
      } else if (!hashes) {
        hashes = folder_of_hashes(entry);
      }
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  if (!not_folders.empty()) {
    const char* hint = kind == "a file" ? " (SSL_CERT_FILE names a file)" : "";
    if (entries == 1) return fmt::format("which is {}, not a folder{}", kind, hint);
    return fmt::format("of which {}, not a folder{}", fmt::join(not_folders, " and "), hint);
  }
  if (!hashes) {
    return std::string("where no certificate is kept by its hash name (`openssl rehash FOLDER` "
                       "makes the names)");
  }
  return std::nullopt;
}

struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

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
  std::vector<std::string> faults, mends;
  CaStore store;
  if (environment.cert_file) {
    if (auto why = unusable_file(*environment.cert_file)) {
      faults.push_back(
          fmt::format("SSL_CERT_FILE names {}, which {}", *environment.cert_file, *why));
      mends.push_back("SSL_CERT_FILE to a file of PEM certificates");
    }
    store.file = environment.cert_file;
    store.file_from_environment = true;
  } else {
    store.file = first_serving(kBundleFiles, root, &readable_file);
  }
  if (environment.cert_dir) {
    if (auto why = unusable_folders(*environment.cert_dir)) {
      faults.push_back(fmt::format("SSL_CERT_DIR names {}, {}", *environment.cert_dir, *why));
      mends.push_back(
          "SSL_CERT_DIR to folders of certificates by their hash names (joined by ':')");
    }
    store.dirs = environment.cert_dir;
    store.dirs_from_environment = true;
  } else {
    store.dirs = first_serving(kFolders, root, &folder_of_hashes);
  }
  if (!faults.empty()) {
    return std::unexpected(fmt::format("{}: set {}, or unset {} to use the system's store",
                                       fmt::join(faults, ", and "), fmt::join(mends, " and "),
                                       faults.size() == 1 ? "it" : "them"));
  }
  if (store.file || store.dirs) return store;
  return std::unexpected(fmt::format(
      "no store of certificate authorities to verify the server with: none of the bundle files "
      "{} is there, and none of the folders {} keeps certificates by their hash; install the "
      "system's certificate authorities (the package ca-certificates on most distributions), "
      "or set SSL_CERT_FILE to a file of PEM certificates or SSL_CERT_DIR to a folder of them",
      fmt::join(kBundleFiles, ", "), fmt::join(kFolders, ", ")));
}

std::expected<void, std::string> check_ca_file(const CaStore& store) {
  if (!store.file) return {};
  const std::unique_ptr<X509_STORE, X509StoreFree> loaded(X509_STORE_new());
  X509_LOOKUP* lookup = loaded ? X509_STORE_add_lookup(loaded.get(), X509_LOOKUP_file()) : nullptr;
  ERR_clear_error();
  if (lookup != nullptr &&
      X509_LOOKUP_load_file(lookup, store.file->c_str(), X509_FILETYPE_PEM) > 0) {
    return {};
  }
  const char* reason = ERR_reason_error_string(ERR_get_error());
  ERR_clear_error();
  const std::string why = fmt::format("holds no certificate the TLS library can read ({})",
                                      reason != nullptr ? reason : "no reason given");
  if (store.file_from_environment) {
    return std::unexpected(fmt::format(
        "SSL_CERT_FILE names {}, which {}: set SSL_CERT_FILE to a file of PEM certificates, or "
        "unset it to use the system's store",
        *store.file, why));
  }
  return std::unexpected(fmt::format(
      "the system's bundle {} {}: install the system's certificate authorities again (the "
      "package ca-certificates on most distributions), or set SSL_CERT_FILE to a file of PEM "
      "certificates",
      *store.file, why));
}

std::string describe(const CaStore& store) {
  std::vector<std::string> parts;
  if (store.file) {
    parts.push_back(store.file_from_environment ? "SSL_CERT_FILE=" + *store.file
                                                : "the system's bundle " + *store.file);
  }
  if (store.dirs) {
    parts.push_back(store.dirs_from_environment ? "SSL_CERT_DIR=" + *store.dirs
                                                : "the system's folder " + *store.dirs);
  }
  return fmt::format("{}", fmt::join(parts, " and "));
}

}  // namespace velqor::auth
