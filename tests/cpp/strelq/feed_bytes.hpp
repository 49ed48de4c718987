// Byte builders for feed tests: frames, nibble-packed rows, contract messages, and an in-memory
// byte source scripted read by read (bytes, a timeout, the end).
#pragma once

#include <cerrno>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/strelq/framing.hpp"

namespace velqor::strelq::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes frame(std::uint8_t code, const Bytes& payload = {}) {
  Bytes out{static_cast<std::uint8_t>(payload.size()), code};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The values separated by 0xB and ended by 0xD, as the feed packs a row.
inline Bytes fit_row(const std::vector<std::int64_t>& values) {
  std::vector<int> nibbles;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) nibbles.push_back(0xB);
    if (values[i] < 0) nibbles.push_back(0xE);
    const std::string digits = std::to_string(values[i] < 0 ? -values[i] : values[i]);
    for (char c : digits) nibbles.push_back(c - '0');
  }
  nibbles.push_back(0xD);
  if (nibbles.size() % 2) nibbles.push_back(0);
  Bytes out;
  for (std::size_t i = 0; i < nibbles.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>((nibbles[i] << 4) | nibbles[i + 1]));
  }
  return out;
}

inline void put_be32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// A CONTRACT payload for a stock, index or rate root.
inline Bytes contract_payload(std::int32_t id, std::string_view root, std::uint8_t sec_type) {
  Bytes out;
  put_be32(out, static_cast<std::uint32_t>(id));
  out.push_back(static_cast<std::uint8_t>(root.size() + 3));
  out.push_back(static_cast<std::uint8_t>(root.size()));
  out.insert(out.end(), root.begin(), root.end());
  out.push_back(sec_type);
  return out;
}

// Each read returns the next scripted item: bytes (at most as many as asked; the rest stays
// for the next read), an error code, or — once the script is done — the end of the stream. A
// `holding` source says the next item's bytes are what it holds already, as a buffered stream
// says of what it read ahead.
class ScriptedSource final : public ByteSource {
 public:
  struct Err {
    int code;
  };
  using Item = std::variant<Bytes, Err>;
  explicit ScriptedSource(std::deque<Item> items, bool holding = false)
      : items_(std::move(items)), holding_(holding) {}

  std::span<const std::uint8_t> buffered() const override {
    if (!holding_ || items_.empty()) return {};
    const auto* b = std::get_if<Bytes>(&items_.front());
    return b ? std::span<const std::uint8_t>(*b) : std::span<const std::uint8_t>();
  }
  void consume(std::size_t n) override {
    ++consumed_;
    Bytes& b = std::get<Bytes>(items_.front());
    b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    if (b.empty()) items_.pop_front();
  }
  // Frames taken whole from what the source held.
  std::size_t consumed() const { return consumed_; }

  Result<std::size_t> read(std::span<std::uint8_t> into) override {
    ++reads_;
    if (items_.empty()) return 0;
    if (auto* e = std::get_if<Err>(&items_.front())) {
      const int code = e->code;
      items_.pop_front();
      if (code == kUnexpectedEofCode) return std::unexpected(Error::Io{code, "unexpected eof"});
      return std::unexpected(Error::io(code));
    }
    Bytes& b = std::get<Bytes>(items_.front());
    const std::size_t n = std::min(into.size(), b.size());
    std::copy(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n), into.begin());
    b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    if (b.empty()) items_.pop_front();
    return n;
  }
  std::size_t reads() const { return reads_; }
  bool done() const { return items_.empty(); }

 private:
  std::deque<Item> items_;
  bool holding_;
  std::size_t reads_ = 0, consumed_ = 0;
};

class MemorySink final : public ByteSink {
 public:
  Status write_all(std::span<const std::uint8_t> b) override {
    pending.insert(pending.end(), b.begin(), b.end());
    return {};
  }
  Status flush() override {
    flushed.insert(flushed.end(), pending.begin(), pending.end());
    pending.clear();
    ++flushes;
    return {};
  }
  Bytes pending, flushed;
  int flushes = 0;
};

}  // namespace velqor::strelq::test
