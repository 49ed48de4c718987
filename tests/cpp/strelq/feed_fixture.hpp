// Sessions against the local fake feed (testing/strelq_fake.py) over TLS on 127.0.0.1, with the
// test certificates' key pinned. Events are collected by draining on the test's own thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/strelq/session.hpp"
#include "tests/cpp/support/cert_dir.hpp"
#include "tests/cpp/support/fake_server.hpp"

namespace velqor::strelq::test {

inline std::string read_text(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Certificates made once per test process, removed when it exits.
inline const std::string& cert_dir() {
  static const velqor::testing::CertDir dir("velqor_strelq_certs_");
  return dir.path();
}

class Feed {
 public:
  // `cert` and `key` name files of cert_dir(): server, other or renewed; `more` are further
  // arguments of the fake (--rcvbuf 4096, say).
  explicit Feed(int listeners = 2, const std::string& cert = "server",
                const std::string& key = "server", const std::vector<std::string>& more = {})
      : fake_("testing.strelq_fake", args(listeners, cert, key, more)) {
    const nlohmann::json reply = cmd({{"cmd", "ports"}});
    for (const auto& p : reply["ports"]) ports_.push_back(p.get<std::uint16_t>());
  }
  nlohmann::json cmd(const nlohmann::json& c) {
    return nlohmann::json::parse(fake_.command(c.dump()));
  }
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  std::string hosts() const {
    std::string out;
    for (auto p : ports_)
      out += (out.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(p);
    return out;
  }
  // Frames the clients sent, of one code (all codes when negative), as hex payloads.
  std::vector<std::string> received(int code = -1) {
    std::vector<std::string> out;
    const nlohmann::json reply = cmd({{"cmd", "received"}});
    for (const auto& f : reply["frames"]) {
      if (code < 0 || f["code"].get<int>() == code) out.push_back(f["hex"].get<std::string>());
    }
    return out;
  }
  bool wait_frames(int code, int count, double timeout = 10) {
    return cmd(
        {{"cmd", "wait_frames"}, {"code", code}, {"count", count}, {"timeout", timeout}})["ok"];
  }
  bool wait_logins(int count, double timeout = 10) {
    return cmd({{"cmd", "wait_logins"}, {"count", count}, {"timeout", timeout}})["ok"];
  }
  void send(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (auto b : bytes) {
      hex += kHex[b >> 4];
      hex += kHex[b & 0xF];
    }
    cmd({{"cmd", "send"}, {"frames", {{{"hex", hex}}}}});
  }

 private:
  static std::vector<std::string> args(int listeners, const std::string& cert,
                                       const std::string& key,
                                       const std::vector<std::string>& more) {
    std::vector<std::string> out = {"--cert",      cert_dir() + "/" + cert + ".pem",
                                    "--key",       cert_dir() + "/" + key + ".key",
                                    "--listeners", std::to_string(listeners)};
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }

  velqor::testing::FakeServer fake_;
  std::vector<std::uint16_t> ports_;
};

// A configuration that reaches the fake quickly: its hosts, the test key's pin, short waits.
inline config::Config feed_config(const std::string& hosts,
                                  const std::string& pin_file = "server") {
  config::Config c = config::Config::production();
  c.streaming_hosts_override = hosts;
  c.rederive_hosts();
  c.streaming.spki_pins = read_text(cert_dir() + "/" + pin_file + ".spki");
  c.streaming.timeout_ms = 3000;
  c.streaming.connect_timeout_ms = 1000;
  c.streaming.ring_size = 4096;
  c.streaming.wait_mode = config::WaitMode::Park;
  c.streaming.park_interval_us = 200;
  c.reconnect.wait_ms = 1;
  c.reconnect.wait_max_ms = 20;
  c.reconnect.wait_server_restart_ms = 1;
  c.reconnect.wait_rate_limited_ms = 1;
  c.reconnect.jitter = config::ReconnectJitter::None;
  c.reconnect.replay_pace_ms = 0;
  return c;
}

inline std::shared_ptr<const auth::Credentials> user() {
  return std::make_shared<const auth::Credentials>(
      auth::Credentials::email_password("user@example.com", "pw"));
}

// Everything a session delivered, drained on the calling thread.
class Collected {
 public:
  explicit Collected(std::shared_ptr<Session> s) : session_(std::move(s)) {}
  // The next event of alternative E after those already looked at, draining as needed; nothing
  // when the ring ends or time runs out first.
  template <class E>
  std::optional<E> until(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      for (; cursor_ < events_.size(); ++cursor_) {
        if (const auto* e = std::get_if<E>(&events_[cursor_])) {
          ++cursor_;
          return *e;
        }
      }
      if (ended_ || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      const auto r = session_->drain_for([&](const StreamEvent& e) { events_.push_back(e); },
                                         std::chrono::milliseconds(20));
      ended_ = r.status == DrainStatus::Ended || r.status == DrainStatus::EndedAbnormally;
    }
  }
  // Class names of the events collected, in order, with Ping left out.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (!std::holds_alternative<events::Ping>(e)) out.emplace_back(event_class_name(e));
    }
    return out;
  }
  const std::vector<StreamEvent>& events() const { return events_; }
  bool ended() const { return ended_; }

 private:
  std::shared_ptr<Session> session_;
  std::vector<StreamEvent> events_;
  std::size_t cursor_ = 0;
  bool ended_ = false;
};

}  // namespace velqor::strelq::test
