// Where the login finds the store of certificate authorities: each distribution's layout, laid out
// in a folder, and SSL_CERT_FILE and SSL_CERT_DIR in place of what a layout gives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/auth/ca_store.hpp"

namespace velqor::auth {
namespace {

namespace fs = std::filesystem;

// Lays out a pretend system root in the temporary folder for find_ca_store, which takes that root
// as its second argument. The helpers take absolute paths as a distribution would have them and
// put the root in front. The settings are handed over in a CaStoreEnvironment, so each test says
// itself which of them are set.
class CaStoreLayouts : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so the next test starts without this one's tree. remove_all
  // takes a path that does not exist as nothing to do, so a test that lays out no file is fine.
  ~CaStoreLayouts() override { fs::remove_all(root); }
  // A file with a certificate's worth of bytes (the store is not parsed here), or an empty one.
  void file(const std::string& path, bool empty = false) const {
    // An ofstream makes no folders, so the parents come first. The strings are joined with +
    // because the path operator / would drop the root when its right side is absolute.
    fs::create_directories(fs::path(root + path).parent_path());
    // The stream is opened even when nothing is written to it, which leaves a file of zero bytes.
    std::ofstream(root + path) << (empty ? "" : "-----BEGIN CERTIFICATE-----\n");
  }
  void link(const std::string& path, const std::string& target) const {
    fs::create_directories(fs::path(root + path).parent_path());
    // The target is stored as given, so a relative one is resolved from the link's own folder:
    // from /etc/pki/tls/certs, ../../ca-trust leads to /etc/pki/ca-trust, still under the root. An
    // absolute target would lead out to the machine's real files. create_symlink throws if
    // something already stands at the path.
    fs::create_symlink(target, root + path);
  }

  // The process id keeps test programs that run at the same time apart. Tests of one process share
  // the folder, so each has to leave it removed.
  const std::string root = ::testing::TempDir() + "ca-store-" + std::to_string(getpid());
};

// The file and the folders are chosen apart from each other: a row may yield only one of them, and
// in the mixed rows each is the first present in its own order.
TEST_F(CaStoreLayouts, TheFirstFileAndFolderPresentOfEachDistribution) {
  const struct {
    std::string distribution;
    std::vector<std::string> files, hashed;  // hashed: certificates by hash in their folder
    // Each pair is the link's path, then its target.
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
      // A Debian system with Fedora's tools installed beside (or a root copied over another):
      // each kind's first in the distributions' order, whatever else is there.
      {"Debian's and Fedora's both",
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/certs/ca-certificates.crt",
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       {"/etc/pki/ca-trust/extracted/pem/directory-hash/5ad8a5d6.0",
        "/etc/ssl/certs/9d66eef0.0"},
       {}, "/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"},
      {"Fedora's and openSUSE's both, no Debian's",
       {"/etc/ssl/ca-bundle.pem", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       {"/var/lib/ca-certificates/pem/3513523f.1",
        "/etc/pki/ca-trust/extracted/pem/directory-hash/5ad8a5d6.0"},
       {}, "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
       "/etc/pki/ca-trust/extracted/pem/directory-hash"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distribution);
    // The rows share one root. Without this, the Debian files of the first row would still be
    // there and would be found in place of the Fedora ones.
    fs::remove_all(root);
    // Only the row that expects no file gets its bundle written empty: a bundle of zero bytes must
    // be passed over as if it were absent, while the folder is still found.
    for (const auto& f : c.files) file(f, c.file.empty());
    for (const auto& f : c.hashed) file(f);
    // The openSUSE row makes /etc/ssl/certs itself a link, so no file of that row may be written
    // under that path before.
    for (const auto& [path, target] : c.links) link(path, target);
    const auto store = find_ca_store({}, root);
    ASSERT_TRUE(store.has_value()) << store.error();
    // An unset value becomes "" to match a row that expects none. The path found is the one looked
    // up, not what a link leads to: Fedora's bundle is expected at
    // /etc/pki/tls/certs/ca-bundle.crt, though that is a link into ca-trust.
    EXPECT_EQ(store->file.value_or(""), c.file.empty() ? "" : root + c.file);
    EXPECT_EQ(store->dirs.value_or(""), c.dirs.empty() ? "" : root + c.dirs);
  }
}

// Each setting replaces its own kind alone: with only SSL_CERT_FILE set, the folders still come
// from the layout, and the other way round.
TEST_F(CaStoreLayouts, TheEnvironmentStandsInForTheLayoutsFileAndFolders) {
  file("/etc/ssl/certs/ca-certificates.crt");
  file("/etc/ssl/certs/9d66eef0.0");
  file("/mine/bundle.pem");
  file("/mine/hashed/0a1b2c3d.0");
  // Settings are used as written, without the root put in front, so these paths carry it already.
  const std::string mine = root + "/mine";
  const struct {
    std::string what;
    CaStoreEnvironment environment;
    std::string file, dirs;  // absolute; empty for none
  } cases[] = {
      {"SSL_CERT_FILE", {mine + "/bundle.pem", {}}, mine + "/bundle.pem",
       root + "/etc/ssl/certs"},
      {"SSL_CERT_DIR, a list with a folder that is not there", {{}, "/nowhere:" + mine + "/hashed"},
       root + "/etc/ssl/certs/ca-certificates.crt", "/nowhere:" + mine + "/hashed"},
      {"both", {mine + "/bundle.pem", mine + "/hashed"}, mine + "/bundle.pem", mine + "/hashed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto store = find_ca_store(c.environment, root);
    ASSERT_TRUE(store.has_value()) << store.error();
    EXPECT_EQ(store->file.value_or(""), c.file);
    // A list comes back whole: /nowhere stays in it although it does not exist, as the other
    // folder holds a certificate by its hash name.
    EXPECT_EQ(store->dirs.value_or(""), c.dirs);
    // The two flags are kept apart because describe and check_ca_file word their text by where
    // each form came from.
    EXPECT_EQ(store->file_from_environment, c.environment.cert_file.has_value());
    EXPECT_EQ(store->dirs_from_environment, c.environment.cert_dir.has_value());
  }
}

// A setting that names what cannot serve is told as such, naming the setting and what it holds,
// though the system's own store is there to stand in: the program set it for a reason.
TEST_F(CaStoreLayouts, ASettingThatCannotServeIsNamedNeverPassedOver) {
  file("/etc/ssl/certs/ca-certificates.crt");
  file("/etc/ssl/certs/9d66eef0.0");
  file("/mine/bundle.pem");
  file("/mine/empty.pem", true);
  file("/mine/hashed/0a1b2c3d.0");
  file("/mine/plain/ca.pem");  // certificates, but none by its hash name
  const std::string mine = root + "/mine";
  // Needs the folder "mine", which the file calls above have made. A plain open of a pipe for
  // reading blocks until a writer comes, so its kind has to be told without opening it that way.
  ASSERT_EQ(::mkfifo((mine + "/fifo").c_str(), 0600), 0);
  // Ends the message of each row where only the file setting is at fault; the row with both at
  // fault has one joint ending instead.
  const std::string file_mend =
      ": set SSL_CERT_FILE to a file of PEM certificates, or unset it to use the system's store";
  const std::string dir_mend =
      ": set SSL_CERT_DIR to folders of certificates by their hash names (joined by ':'), or "
      "unset it to use the system's store";
  // Shared by a folder that does not exist and one whose certificates lack hash names, whereas a
  // file that does not exist is told as such.
  const std::string no_hashes =
      "where no certificate is kept by its hash name (`openssl rehash FOLDER` makes the names)";
  const struct {
    std::string what;
    CaStoreEnvironment environment;
    // The whole message. For a list it gives the setting in full and then the entry at fault, as
    // with /dev/null after a good folder.
    std::string error;
  } cases[] = {
      {"a file that is not there", {mine + "/missing.pem", {}},
       "SSL_CERT_FILE names " + mine + "/missing.pem, which does not exist" + file_mend},
      {"a file under a file", {mine + "/bundle.pem/x", {}},
       "SSL_CERT_FILE names " + mine + "/bundle.pem/x, which does not exist" + file_mend},
      {"a folder", {mine + "/hashed", {}},
       "SSL_CERT_FILE names " + mine + "/hashed, which is a folder, not a file of certificates "
       "(SSL_CERT_DIR names folders)" + file_mend},
      {"a character device", {"/dev/null", {}},
       "SSL_CERT_FILE names /dev/null, which is a character device, not a file of "
       "certificates" + file_mend},
      {"a named pipe", {mine + "/fifo", {}},
       "SSL_CERT_FILE names " + mine + "/fifo, which is a named pipe, not a file of "
       "certificates" + file_mend},
      {"an empty file", {mine + "/empty.pem", {}},
       "SSL_CERT_FILE names " + mine + "/empty.pem, which is empty" + file_mend},
      {"a folder named by SSL_CERT_DIR that is a file", {{}, mine + "/bundle.pem"},
       "SSL_CERT_DIR names " + mine + "/bundle.pem, which is a file, not a folder "
       "(SSL_CERT_FILE names a file)" + dir_mend},
      {"a device in a list", {{}, mine + "/hashed:/dev/null"},
       "SSL_CERT_DIR names " + mine + "/hashed:/dev/null, of which /dev/null is a character "
       "device, not a folder" + dir_mend},
      {"a folder that is not there", {{}, mine + "/missing"},
       "SSL_CERT_DIR names " + mine + "/missing, " + no_hashes + dir_mend},
      {"a folder of certificates without their hash names", {{}, mine + "/plain"},
       "SSL_CERT_DIR names " + mine + "/plain, " + no_hashes + dir_mend},
      {"both", {"/dev/null", mine + "/bundle.pem"},
       "SSL_CERT_FILE names /dev/null, which is a character device, not a file of certificates, "
       "and SSL_CERT_DIR names " + mine + "/bundle.pem, which is a file, not a folder "
       "(SSL_CERT_FILE names a file): set SSL_CERT_FILE to a file of PEM certificates and "
       "SSL_CERT_DIR to folders of certificates by their hash names (joined by ':'), or unset "
       "them to use the system's store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto store = find_ca_store(c.environment, root);
    ASSERT_FALSE(store.has_value());
    // Compared in full, so a change of wording in the store code has to be made in this table too.
    EXPECT_EQ(store.error(), c.error);
  }
}

// The bundle file is read as the TLS library reads it: one of no certificate is told naming it
// and where it came from; a store of folders alone has nothing to read.
TEST_F(CaStoreLayouts, ABundleOfNoCertificateIsToldByWhereItCameFrom) {
  file("/etc/ssl/certs/ca-certificates.crt");  // a PEM line and no certificate
  const auto store = find_ca_store({}, root);
  ASSERT_TRUE(store.has_value()) << store.error();
  // find_ca_store has accepted this bundle because it is not empty; its content is first judged
  // here.
  const auto system = check_ca_file(*store);
  ASSERT_FALSE(system.has_value());
  // Only the start and the end of the message are compared, which leaves the reason in the
  // parentheses open.
  const std::string start = "the system's bundle " + root +
                            "/etc/ssl/certs/ca-certificates.crt holds no certificate the TLS "
                            "library can read (";
  EXPECT_EQ(system.error().substr(0, start.size()), start) << system.error();
  EXPECT_TRUE(system.error().ends_with("or set SSL_CERT_FILE to a file of PEM certificates"))
      << system.error();

  // The same file, now named by the setting: the message must blame SSL_CERT_FILE and not the
  // system's bundle.
  const auto given = find_ca_store({root + "/etc/ssl/certs/ca-certificates.crt", {}}, root);
  ASSERT_TRUE(given.has_value()) << given.error();
  const auto named = check_ca_file(*given);
  ASSERT_FALSE(named.has_value());
  EXPECT_TRUE(named.error().starts_with("SSL_CERT_FILE names " + root +
                                        "/etc/ssl/certs/ca-certificates.crt, which holds no "
                                        "certificate the TLS library can read ("))
      << named.error();
  EXPECT_TRUE(check_ca_file({{}, "/etc/ssl/certs", false, false}).has_value());
}

TEST_F(CaStoreLayouts, AStoreIsDescribedByWhereEachFormCameFrom) {
  // The values are the file, the folders, then whether each came from the environment. Here the
  // file did and the folders did not, so one is told by its setting and the other as the system's.
  // No such paths need exist.
  EXPECT_EQ(describe({"/a.pem", "/d", true, false}),
            "SSL_CERT_FILE=/a.pem and the system's folder /d");
  EXPECT_EQ(describe({"/a.pem", {}, false, false}), "the system's bundle /a.pem");
  EXPECT_EQ(describe({{}, "/d:/e", false, true}), "SSL_CERT_DIR=/d:/e");
}

TEST_F(CaStoreLayouts, NoStoreNamesEveryPlaceLookedAt) {
  file("/etc/ssl/certs/README");  // the folder is there, with no certificate by hash
  const auto store = find_ca_store({}, root);
  ASSERT_FALSE(store.has_value());
  // Walks the lists the store code itself gives out, so a place added there must turn up in the
  // message as well. A search for part of the text finds a place with or without the root in
  // front.
  for (const auto places : {ca_bundle_files(), ca_folders()}) {
    for (const auto place : places) EXPECT_NE(store.error().find(place), std::string::npos);
  }
  EXPECT_NE(store.error().find("set SSL_CERT_FILE"), std::string::npos) << store.error();
}

}  // namespace
}  // namespace velqor::auth
