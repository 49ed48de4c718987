// Buffers that held a password, an API key, a credentials file or a .env file are overwritten
// with zero bytes before their memory goes back to the allocator.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velqor {

// Zeroes the used bytes, sets the length to zero, then zeroes the whole reserved capacity.
void wipe(std::string& s) noexcept;
// Zeroes the bytes (a buffer of the caller's that held a secret).
void wipe(std::span<std::uint8_t> bytes) noexcept;

// An owned text that wipes itself when released or overwritten. It never prints itself.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view s) : value_(s) {}
  // A short text moves by copy out of the source's inline buffer, so the source is wiped too.
  explicit SecretString(std::string&& s) : value_(std::move(s)) { wipe(s); }
  SecretString(const SecretString& o) : value_(o.value_) {}
  SecretString(SecretString&& o) noexcept : value_(std::move(o.value_)) { wipe(o.value_); }
  SecretString& operator=(const SecretString& o) {
    if (this != &o) {
      wipe(value_);
      value_ = o.value_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      wipe(value_);
      value_ = std::move(o.value_);
      wipe(o.value_);
    }
    return *this;
  }
  ~SecretString() { wipe(value_); }

  std::string_view expose() const noexcept { return value_; }
  // The same bytes, for secrets that are binary payloads rather than text.
  std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(value_.data()), value_.size()};
  }
  std::size_t size() const noexcept { return value_.size(); }
  bool empty() const noexcept { return value_.empty(); }
  friend bool operator==(const SecretString& a, const SecretString& b) {
    return a.value_ == b.value_;
  }

 private:
  std::string value_;
};

}  // namespace velqor
