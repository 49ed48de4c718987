// The system's store of certificate authorities, as the login trusts it: found at run time on
// each common layout, so that a TLS library built elsewhere (the portable wheel's) trusts what the
// system's own trusts (DESIGN.md, "Distribution").
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velqor::auth {

// The store's two forms, as the TLS library reads them: a bundle file of PEM certificates, and
// folders of certificates by subject hash (several joined by ':'); either may be absent. Each
// knows whether the environment named it, so that a text can say where it came from.
struct CaStore {
  std::optional<std::string> file;
  std::optional<std::string> dirs;
  bool file_from_environment = false;
  bool dirs_from_environment = false;
};

// Where the store is looked for: the bundle files and the folders that Debian and Ubuntu,
// Fedora and RHEL, openSUSE and Arch ship, the first one present of each kind taken.
std::span<const std::string_view> ca_bundle_files();
std::span<const std::string_view> ca_folders();

// What SSL_CERT_FILE and SSL_CERT_DIR say (absent: not set, or set empty).
struct CaStoreEnvironment {
  std::optional<std::string> cert_file;
  std::optional<std::string> cert_dir;
};

// The process's own, read as the TLS library reads them (not in a set-user-ID process).
CaStoreEnvironment ca_store_environment();

// The store: as the TLS library does with its own defaults, SSL_CERT_FILE stands for the bundle
// file and SSL_CERT_DIR for the folders, each in place of what the layouts give; a layout's file
// counts when it is a readable file that is not empty, a layout's folder when it holds a
// certificate by its hash name. `root` is prepended to the layouts' paths (the tests lay them out
// in a folder). A setting that names what cannot serve (a missing file, a folder, a device, a
// file given as a folder, folders that keep no certificate by its hash) is refused with a text
// that names the setting, what it holds and how to mend it, never passed over for the layouts';
// neither form found: a text that names everything looked for.
std::expected<CaStore, std::string> find_ca_store(const CaStoreEnvironment& environment,
                                                  std::string_view root = "");

// The store's bundle file read as the TLS library reads it for a connection, so that a file of
// no certificates (a garbage file, a key) is told before anything is sent, naming the file and
// where it came from; a store without a file passes.
std::expected<void, std::string> check_ca_file(const CaStore& store);

// The store as a text names it: "SSL_CERT_FILE=/x and the system's folder /etc/ssl/certs".
std::string describe(const CaStore& store);

}  // namespace velqor::auth
