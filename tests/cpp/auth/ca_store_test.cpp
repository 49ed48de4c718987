// Where the login finds the store of certificate authorities: each distribution's layout, laid out
// in a folder, and SSL_CERT_FILE and SSL_CERT_DIR in place of what a layout gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/auth/ca_store.hpp"

namespace velqor::auth {
namespace {

namespace fs = std::filesystem;

class CaStoreLayouts : public ::testing::Test {
 protected:
  ~CaStoreLayouts() override { fs::remove_all(root); }
  // A file with a certificate's worth of bytes (the store is not parsed here), or an empty one.
  void file(const std::string& path, bool empty = false) const {
    fs::create_directories(fs::path(root + path).parent_path());
    std::ofstream(root + path) << (empty ? "" : "-----BEGIN CERTIFICATE-----\n");
  }
  void link(const std::string& path, const std::string& target) const {
    fs::create_directories(fs::path(root + path).parent_path());
    fs::create_symlink(target, root + path);
  }

  const std::string root = ::testing::TempDir() + "ca-store-" + std::to_string(getpid());
};

TEST_F(CaStoreLayouts, TheFirstFileAndFolderPresentOfEachDistribution) {
  const struct {
    std::string distribution;
    std::vector<std::string> files, hashed;  // hashed: certificates by hash in their folder
    std::vector<std::pair<std::string, std::string>> links;
    std::string file, dirs;  // what is found (under the root), empty for none
  } cases[] = {
      {"Debian and Ubuntu", {"/etc/ssl/certs/ca-certificates.crt"}, {"/etc/ssl/certs/9d66eef0.0"},
       {}, "/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"},
      {"Fedora and RHEL",
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       {"/etc/pki/ca-trust/extracted/pem/directory-hash/5ad8a5d6.0"},
       {{"/etc/pki/tls/certs/ca-bundle.crt", "../../ca-trust/extracted/pem/tls-ca-bundle.pem"}},
       "/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/ca-trust/extracted/pem/directory-hash"},
      {"openSUSE", {"/var/lib/ca-certificates/ca-bundle.pem"},
       {"/var/lib/ca-certificates/pem/3513523f.1"},
       {{"/etc/ssl/ca-bundle.pem", "../../var/lib/ca-certificates/ca-bundle.pem"},
        {"/etc/ssl/certs", "../../var/lib/ca-certificates/pem"}},
       "/etc/ssl/ca-bundle.pem", "/etc/ssl/certs"},
      {"Arch", {"/etc/ca-certificates/extracted/tls-ca-bundle.pem"}, {"/etc/ssl/certs/1001acf7.0"},
       {}, "/etc/ca-certificates/extracted/tls-ca-bundle.pem", "/etc/ssl/certs"},
      {"a bundle alone, its folder holding no certificate by hash",
       {"/etc/ssl/cert.pem", "/etc/ssl/certs/README"}, {}, {}, "/etc/ssl/cert.pem", ""},
      {"a folder alone, the bundle empty", {"/etc/ssl/certs/ca-certificates.crt"},
       {"/etc/ssl/certs/9d66eef0.0"}, {}, "", "/etc/ssl/certs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distribution);
    fs::remove_all(root);
    for (const auto& f : c.files) file(f, c.file.empty());
    for (const auto& f : c.hashed) file(f);
    for (const auto& [path, target] : c.links) link(path, target);
    const auto store = find_ca_store({}, root);
    ASSERT_TRUE(store.has_value()) << store.error();
    EXPECT_EQ(store->file.value_or(""), c.file.empty() ? "" : root + c.file);
    EXPECT_EQ(store->dirs.value_or(""), c.dirs.empty() ? "" : root + c.dirs);
  }
}

TEST_F(CaStoreLayouts, TheEnvironmentStandsInForTheLayoutsFileAndFolders) {
  file("/etc/ssl/certs/ca-certificates.crt");
  file("/etc/ssl/certs/9d66eef0.0");
  file("/mine/bundle.pem");
  file("/mine/hashed/0a1b2c3d.0");
  const std::string mine = root + "/mine";
  const struct {
    std::string what;
    CaStoreEnvironment environment;
    std::string file, dirs;  // absolute; empty for none
  } cases[] = {
      {"SSL_CERT_FILE", {mine + "/bundle.pem", {}}, mine + "/bundle.pem",
       root + "/etc/ssl/certs"},
      {"SSL_CERT_DIR, a list", {{}, "/nowhere:" + mine + "/hashed"},
       root + "/etc/ssl/certs/ca-certificates.crt", "/nowhere:" + mine + "/hashed"},
      {"both, naming nothing usable but the folder", {mine + "/none.pem", mine + "/hashed"}, "",
       mine + "/hashed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto store = find_ca_store(c.environment, root);
    ASSERT_TRUE(store.has_value()) << store.error();
    EXPECT_EQ(store->file.value_or(""), c.file);
    EXPECT_EQ(store->dirs.value_or(""), c.dirs);
  }
}

TEST_F(CaStoreLayouts, NoStoreNamesEveryPlaceLookedAt) {
  file("/etc/ssl/certs/README");  // the folder is there, with no certificate by hash
  const auto store = find_ca_store({}, root);
  ASSERT_FALSE(store.has_value());
  for (const auto places : {ca_bundle_files(), ca_folders()}) {
    for (const auto place : places) EXPECT_NE(store.error().find(place), std::string::npos);
  }
  EXPECT_NE(store.error().find("set SSL_CERT_FILE"), std::string::npos) << store.error();
}

}  // namespace
}  // namespace velqor::auth
