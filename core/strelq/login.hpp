// The login exchange on a fresh connection: send CREDENTIALS, then read frames until METADATA
// (logged in), DISCONNECTED (refused with a reason), an error, or the deadline. Control frames
// that arrive first are kept and handed to the consumer after the login.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/auth/credentials.hpp"
#include "core/error/error.hpp"
#include "core/strelq/disconnect_reason.hpp"
#include "core/strelq/events.hpp"
#include "core/strelq/framing.hpp"

namespace velqor::strelq {

struct LoggedIn {
  std::string permissions;
};
struct Rejected {
  DisconnectReason reason;
};
using LoginOutcome = std::variant<LoggedIn, Rejected>;

// The control frames that came before METADATA, in arrival order, at most `capacity` of them
// (what the ring can take beside LoginSuccess): a server that floods the login cannot grow the
// list, the surplus is only counted.
class KeptEvents {
 public:
  explicit KeptEvents(std::size_t capacity) : capacity_(capacity) {}
  void keep(StreamEvent&& e) {
    if (events_.size() < capacity_) {
      events_.push_back(std::move(e));
    } else {
      ++surplus_;
    }
  }
  std::vector<StreamEvent>& events() { return events_; }
  std::uint64_t surplus() const { return surplus_; }

 private:
  std::size_t capacity_;
  std::vector<StreamEvent> events_;
  std::uint64_t surplus_ = 0;
};

// Reads frames until the server answers the credentials; `kept` collects Connected, Ping,
// ReconnectedServer and Restart. The deadline bounds the whole exchange, reads inside a frame
// included; the source's read timeout only paces the checks of the deadline and the shutdown.
Result<LoginOutcome> await_metadata(ByteSource& source, KeptEvents& kept,
                                    std::chrono::nanoseconds deadline,
                                    const std::atomic<bool>* shutdown);

// What a server that sent no METADATA did: "sent no login response", "answered with 3
// unrecognised frames but no METADATA", "answered with 1 frame but no METADATA (last: Quote)".
std::string describe_silence(std::size_t frames, std::optional<std::uint8_t> last_code);

// Sends the credentials (flushed; the payload buffer is wiped whatever happens).
Status send_credentials(ByteSink& sink, const auth::Credentials& credentials);
// Sends STOP, the end of the server's session (flushed).
Status send_stop(ByteSink& sink);

// The error of a login given up by its starter ("login aborted: client shutting down").
Error login_aborted();

// The error of a refused first login: reasons 0, 1 and 18 are bad credentials (with the
// URL-encoding hint logged), 12 is rate limiting, the rest a disconnect.
Error login_rejection_error(DisconnectReason reason);
// Logs the URL-encoding hint for the reasons that mean bad credentials.
void hint_credentials(DisconnectReason reason);

}  // namespace velqor::strelq
