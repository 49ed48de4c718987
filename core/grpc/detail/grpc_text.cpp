/*
 * Turns the trailer block of a gRPC response into a status, without shared state.
 * parse_status_headers walks the headers once, passing the message through percent_decode and the
 * binary details through base64_decode; its first error ends the walk. The HTTP status mapping
 * stands apart, for responses refused before their trailers are parsed.
 */
#include "core/grpc/detail/grpc_text.hpp"

#include <fmt/format.h>

#include "core/util/text.hpp"

namespace velqor::grpc::detail {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text: a trailing "%4" fails this test and is copied
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Steps over the two digits, so decoded output is not decoded again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view s) {
  std::size_t end = s.size();
  std::size_t pad = 0;
  // At most two are stripped; in "A===" the third stays and is refused below as byte 0x3d at
  // offset 1.
  while (end > 0 && s[end - 1] == '=' && pad < 2) {
    --end;
    ++pad;
  }
  if (pad > 0 && s.size() % 4 != 0) return std::unexpected(fmt::format("invalid base64 padding"));
  std::string out;
  out.reserve(end * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const int v = b64_value(static_cast<unsigned char>(s[i]));
    if (v < 0) {
      return std::unexpected(fmt::format("invalid base64 byte 0x{:02x} at offset {}",
                                         static_cast<unsigned char>(s[i]), i));
    }
    // `bits` counts the low bits of `acc` not yet written; older ones shift out harmlessly.
    // "TWE=": T and W (19, 22) make 1238, and 1238 >> 4 is 77, 'M'; E completes 'a' and leaves two
    // bits, which are dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // A lone last character carries six bits, too few for a byte.
  if (end % 4 == 1) return std::unexpected(std::string("invalid base64 length"));
  return out;
}

// Compares the exact text, so an empty status gives 2.
std::uint32_t http_status_to_grpc_code(std::string_view status) {
  if (status == "400") return 13;  // INTERNAL
  if (status == "401") return 16;  // UNAUTHENTICATED
  if (status == "403") return 7;   // PERMISSION_DENIED
  if (status == "404") return 12;  // UNIMPLEMENTED
  if (status == "429" || status == "502" || status == "503" || status == "504") return 14;
  return 2;  // UNKNOWN
}

std::expected<GrpcStatus, ChannelError> parse_status_headers(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  GrpcStatus st;
  bool have_code = false;
  for (const auto& [name, value] : headers) {
    if (name.empty() || name[0] == ':') continue;
    if (name == "grpc-status") {
      std::uint32_t code = 0;
      // Nine digits at most keep `code` below the 32-bit limit.
      bool ok = !value.empty() && value.size() <= 9;
      for (const char c : value) {
        if (c < '0' || c > '9') ok = false;
        if (ok) code = code * 10 + static_cast<std::uint32_t>(c - '0');
      }
      if (!ok) {
        return std::unexpected(ChannelError{ChannelError::RpcFailed{
            RpcFailure{13, fmt::format("malformed grpc-status {}", text::quoted(value)), {}, {}}}});
      }
      // If the header repeats, the last value wins.
      st.code = code;
      have_code = true;
    } else if (name == "grpc-message") {
      st.message = percent_decode(value);
    } else if (name == "grpc-status-details-bin") {
      auto details = base64_decode(value);
      if (!details) return std::unexpected(undecodable_status_error(details.error()));
      st.details = std::move(*details);
    } else {
      st.metadata.emplace_back(name, value);
    }
  }
  // Checked only after the loop, as the status may follow the other headers.
  if (!have_code) {
    return std::unexpected(ChannelError{
        ChannelError::RpcFailed{RpcFailure{13, "trailers carry no grpc-status", {}, {}}}});
  }
  return st;
}

}  // namespace velqor::grpc::detail
