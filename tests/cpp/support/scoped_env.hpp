// Test helpers for code that reads the process environment and files: a scope that sets or
// clears variables and restores them on exit, and a temporary file and folder removed on exit.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velqor::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Clears every variable named, so the test starts from a known environment.
  explicit ScopedEnv(std::initializer_list<std::string_view> cleared) {
    for (auto name : cleared) unset(name);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  void set(std::string_view name, std::string_view value) {
    remember(name);
    ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
  }
  void unset(std::string_view name) {
    remember(name);
    ::unsetenv(std::string(name).c_str());
  }

 private:
  void remember(std::string_view name) {
    std::string n(name);
    if (saved_.contains(n)) return;
    const char* old = std::getenv(n.c_str());
    saved_[n] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

class TempFile {
 public:
  explicit TempFile(std::string_view contents) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velqor-test-XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd >= 0) ::close(fd);
    path_ = tmpl;
    std::ofstream(path_, std::ios::binary) << contents;
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A fresh folder under the temporary directory, removed with all it holds on exit.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velqor-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace velqor::testing
