/*
 * Translates between the library-wide Error and the streaming layer's StrelqError, one function
 * for each direction. Both keep the message text but not every distinction, so a round trip can
 * end in another alternative: a Tls error becomes ConnectionRefused and returns as a Stream error.
 * The dispatcher prefix is shared by both directions, which lets a dispatcher failure survive the
 * trip as a Disconnected stream error.
 */
#include "core/strelq/strelq_error.hpp"

#include <fmt/format.h>

#include "core/util/overloaded.hpp"

namespace velqor::strelq {
namespace {
constexpr std::string_view kDispatcherPrefix = "dispatcher failed: ";
}

StrelqError from_core_error(const Error& e) {
  using K = StrelqError::Kind;
  // The named lambdas win over the generic last one by overload resolution, so that one takes just
  // the alternatives without a lambda of their own, and uses the whole error's display text.
  return std::visit(
      overloaded{
          [](const Error::Auth& a) { return StrelqError{K::Auth, a.message}; },
          [](const Error::Stream& s) {
            switch (s.kind) {
              case StreamErrorKind::ConnectionRefused:
                return StrelqError{K::ConnectionRefused, s.message};
              case StreamErrorKind::Timeout:
                return StrelqError{K::Timeout, s.message};
              case StreamErrorKind::ProtocolError:
                return StrelqError{K::Protocol, s.message};
              case StreamErrorKind::Disconnected:
                // The prefix alone tells a dispatcher failure from a lost connection: "dispatcher
                // failed: boom" gives Dispatcher with "boom", while "boom" stays Disconnected.
                if (s.message.starts_with(kDispatcherPrefix)) {
                  return StrelqError{K::Dispatcher, s.message.substr(kDispatcherPrefix.size())};
                }
                return StrelqError{K::Disconnected, s.message};
              case StreamErrorKind::TooManyRequests:
                return StrelqError{K::TooManyRequests, s.message};
              case StreamErrorKind::ReentrantDrain:
                return StrelqError{K::ReentrantDrain, s.message};
            }
            return StrelqError{K::Protocol, s.message};
          },
          [](const Error::Config& c) { return StrelqError{K::Config, c.message}; },
          [](const Error::Io& io) { return StrelqError{K::Io, io.text}; },
          [](const Error::Tls& t) { return StrelqError{K::ConnectionRefused, t.text}; },
          [](const Error::Timeout& t) {
            // A duration_ms of 1500 reads "deadline exceeded after 1500ms"; converted back, it is
            // a Stream error of kind Timeout.
            return StrelqError{K::Timeout,
                               fmt::format("deadline exceeded after {}ms", t.duration_ms)};
          },
          [&e](const auto&) { return StrelqError{K::Protocol, e.display()}; },
      },
      e.variant());
}

Error into_core_error(StrelqError e) {
  using K = StrelqError::Kind;
  // Moves the message out of `e`, so it may run once per call and nothing may read e.message
  // afterwards.
  auto stream = [&](StreamErrorKind k) -> Error { return Error::Stream{k, std::move(e.message)}; };
  switch (e.kind) {
    case K::ConnectionRefused:
      return stream(StreamErrorKind::ConnectionRefused);
    case K::Timeout:
      return stream(StreamErrorKind::Timeout);
    case K::Protocol:
      return stream(StreamErrorKind::ProtocolError);
    case K::Disconnected:
      return stream(StreamErrorKind::Disconnected);
    case K::TooManyRequests:
      return stream(StreamErrorKind::TooManyRequests);
    case K::Auth:
      return Error::auth(AuthErrorKind::InvalidCredentials, std::move(e.message));
    case K::Config:
      // The message is needed twice here, so it is copied, not moved.
      return Error::Config{ConfigErrorKind{ConfigErrorKind::InvalidValue{"strelq", e.message}},
                           e.message, nullptr};
    case K::Dispatcher:
      return Error::Stream{StreamErrorKind::Disconnected,
                           fmt::format("{}{}", kDispatcherPrefix, e.message)};
    case K::ReentrantDrain:
      return stream(StreamErrorKind::ReentrantDrain);
    case K::Io:
      // The text is all that from_core_error kept of an Io error, hence the 0.
      return Error::Io{0, std::move(e.message)};
  }
  return stream(StreamErrorKind::ProtocolError);
}

}  // namespace velqor::strelq
