// Pulls against the local fake flat-file servers (testing/flatfile_fake.py) over TLS on
// 127.0.0.1 with the test certificate's key pinned, run on the process runtime; and blobs made by
// the shared Python builder (testing/flatfile_wire.py).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/auth/credentials.hpp"
#include "core/config/config.hpp"
#include "tests/cpp/support/cert_dir.hpp"
#include "tests/cpp/support/fake_server.hpp"

namespace velqor::flatfiles::test {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_text(const fs::path& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  const std::string s = read_text(path);
  return {s.begin(), s.end()};
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Runs a Python command in the source tree and returns its standard output.
inline std::string python(const std::string& args) {
  const std::string cmd = std::string("cd ") + VELQOR_SOURCE_DIR + " && " + VELQOR_PYTHON + " " + args;
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) throw std::runtime_error("python " + args + " failed");
  }
  return out;
}

// A blob of seeded synthetic rows from the shared builder.
inline fs::path synthetic_blob(const fs::path& out, std::string_view sec, std::string_view req,
                               int seed, int contracts = 4, int rows = 50) {
  python(fmt::format("-m testing.flatfile_wire synth {} {} {} {} {} {}", out.string(), sec, req,
                     seed, contracts, rows));
  return out;
}

// Certificates made once per test process, removed when it exits.
inline const std::string& cert_dir() {
  static const velqor::testing::CertDir dir("velqor_flatfile_certs_");
  return dir.path();
}

// A scratch directory of one test, removed with it.
class ScratchDir {
 public:
  ScratchDir() {
    path_ = fs::path(::testing::TempDir()) /
            fmt::format("velqor_ff_{}_{}", getpid(), counter()++);
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }
  // Every file name in the directory, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  fs::path path_;
};

class FlatFileFake {
 public:
  explicit FlatFileFake(int listeners = 4, const std::string& cert = "server")
      : fake_("testing.flatfile_fake", {"--cert", cert_dir() + "/" + cert + ".pem", "--key",
                                        cert_dir() + "/" + cert + ".key", "--listeners",
                                        std::to_string(listeners)}) {
    const nlohmann::json reply = cmd({{"cmd", "ports"}});
    for (const auto& p : reply["ports"]) ports_.push_back(p.get<std::uint16_t>());
    pin_ = reply["pin"].get<std::string>();
  }
  nlohmann::json cmd(const nlohmann::json& c) {
    return nlohmann::json::parse(fake_.command(c.dump()));
  }
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  const std::string& pin() const { return pin_; }
  std::string servers() const {
    std::string out;
    for (auto p : ports_) out += (out.empty() ? "" : ",") + fmt::format("127.0.0.1:{}", p);
    return out;
  }
  // The scripts of the next connections to one listener, then `fallback` for later ones.
  void script(int listener, const nlohmann::json& connections,
              const nlohmann::json& fallback = nlohmann::json::object()) {
    cmd({{"cmd", "script"}, {"listener", listener}, {"connections", connections},
         {"default", fallback}});
  }
  void blob(std::span<const std::uint8_t> bytes) { cmd({{"cmd", "blob"}, {"hex", to_hex(bytes)}}); }
  void blob_file(const fs::path& p) { cmd({{"cmd", "blob"}, {"path", p.string()}}); }
  std::vector<int> accepted() {
    std::vector<int> out;
    const nlohmann::json stats = cmd({{"cmd", "stats"}});
    for (const auto& n : stats["accepted"]) out.push_back(n.get<int>());
    return out;
  }
  // Frames the clients sent, in order.
  nlohmann::json received() { return cmd({{"cmd", "received"}})["frames"]; }

 private:
  velqor::testing::FakeServer fake_;
  std::vector<std::uint16_t> ports_;
  std::string pin_;
};

// A configuration that reaches the fake quickly and never waits out a real backoff.
inline config::Config fake_config(const FlatFileFake& fake) {
  config::Config c = config::Config::production();
  c.flatfiles.servers = fake.servers();
  c.flatfiles.spki_pins = fake.pin();
  c.flatfiles.connect_timeout_secs = 5;
  c.flatfiles.read_timeout_secs = 5;
  c.flatfiles.max_attempts = 1;
  c.flatfiles.jitter = false;
  return c;
}

inline std::shared_ptr<const auth::Credentials> user() {
  return std::make_shared<const auth::Credentials>(
      auth::Credentials::email_password("user@example.com", "pw"));
}

}  // namespace velqor::flatfiles::test
