/*
 * Decides which subscribes and unsubscribes are acceptable and lays out their message codes and
 * payload bytes. A per-contract request is judged by the kPublished table, a full stream by
 * conditions of its own, and both refuse with a Config error. subscription_payload checks the
 * symbol itself, but neither payload builder asks whether the stream is published, so a caller
 * that wants that refusal runs the check first. No state is kept between calls; copies of a
 * per-contract Subscription share one immutable contract.
 */
#include "core/strelq/subscription.hpp"

#include <fmt/format.h>

#include "core/util/name_table.hpp"
#include "core/util/overloaded.hpp"

namespace velqor::strelq {
namespace {

// Row by security type + 1 (Unknown first), column by subscription kind.
constexpr bool kPublished[5][4] = {
    // quote trade  open_interest market_value
    {true, true, false, true},   // Unknown
    {true, true, false, true},   // Stock
    {true, true, true, true},    // Option
    {false, true, false, true},  // Index
    {true, true, false, true},   // Rate
};

Error config_refusal(std::string_view field, std::string detail, std::string_view message) {
  return Error::Config{
      ConfigErrorKind{ConfigErrorKind::InvalidValue{std::string(field), std::move(detail)}},
      std::string(message), nullptr};
}

// Big-endian whatever the host's byte order: 258 is written as 0, 0, 1, 2. The caller provides
// room for four bytes.
void put_u32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::string_view kind_name(SubscriptionKind k) {
  static constexpr std::string_view names[] = {"Quote", "Trade", "OpenInterest", "MarketValue"};
  return table_name(names, k, "Unknown");
}

std::string_view full_kind_name(FullStreamKind k) {
  return k == FullStreamKind::Trades ? "Trades" : "OpenInterest";
}

// The two enums number their kinds differently, so a cast will not do:
// FullStreamKind::OpenInterest is 1, which as a SubscriptionKind would be Trade.
SubscriptionKind list_kind(FullStreamKind k) {
  return k == FullStreamKind::Trades ? SubscriptionKind::Trade : SubscriptionKind::OpenInterest;
}

Subscription Subscription::per_contract(SubscriptionKind kind, Contract contract) {
  return {PerContract{kind, std::make_shared<const Contract>(std::move(contract))}};
}

std::string Subscription::debug() const {
  return std::visit(
      overloaded{
          [](const PerContract& p) {
            return fmt::format("({}, {})", kind_name(p.kind), contract_debug(*p.contract));
          },
          [](const FullStream& f) {
            return fmt::format("({}, {})", full_kind_name(f.kind), sec_type_display(f.sec_type));
          },
      },
      scope);
}

bool operator==(const Subscription& a, const Subscription& b) {
  // Settles mixed forms first, since the std::get calls below throw when b holds the other form. A
  // full Trades stream therefore never equals a per-contract Trade.
  if (a.scope.index() != b.scope.index()) return false;
  if (const auto* pa = std::get_if<Subscription::PerContract>(&a.scope)) {
    const auto& pb = std::get<Subscription::PerContract>(b.scope);
    // Contracts compare by value, so subscriptions made from separate allocations still match.
    // Both pointers must be non-null.
    return pa->kind == pb.kind && *pa->contract == *pb.contract;
  }
  const auto& fa = std::get<Subscription::FullStream>(a.scope);
  const auto& fb = std::get<Subscription::FullStream>(b.scope);
  return fa.kind == fb.kind && fa.sec_type == fb.sec_type;
}

std::uint8_t subscribe_code(SubscriptionKind k) {
  static constexpr std::uint8_t codes[] = {21, 22, 23, 25};
  // The codes are not consecutive (MarketValue takes 25, not 24), hence a table; the mask keeps
  // the index within its four entries.
  return codes[static_cast<std::size_t>(k) & 3];
}

std::uint8_t unsubscribe_code(SubscriptionKind k) {
  // Counts from the kind, not from the subscribe code: MarketValue is 3, so it subscribes with 25
  // and unsubscribes with 54.
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(k) + 51);
}

Status check_published(SubscriptionKind kind, SecType sec_type) {
  // The shift puts Unknown, -1, on row 0 and Option, 1, on row 2. A value below -1 wraps to a huge
  // size_t, so the one row < 5 test refuses both ends before the table is read.
  const auto row = static_cast<std::size_t>(static_cast<int>(sec_type) + 1);
  if (row < 5 && kPublished[row][static_cast<std::size_t>(kind)]) return {};
  const std::string_view type = sec_type_display(sec_type);
  // Within the table this is reached by OpenInterest on every type but Option and by Quote on
  // Index, which is why Index gets its own list of published streams.
  return std::unexpected(config_refusal(
      "Subscription::contract",
      fmt::format(
          "{} contracts have no {} stream upstream; the server accepts the subscribe and "
          "then never sends a tick. {} publishes {}.",
          type, kind_name(kind), type,
          sec_type == SecType::Index ? "trade and market_value" : "quote, trade and market_value"),
      "unsupported per-contract subscription"));
}

Status check_full_stream(FullStreamKind kind, SecType sec_type, bool unsubscribe) {
  constexpr std::string_view kField = "Subscription::full";
  constexpr std::string_view kMessage = "unsupported full-stream subscription";
  if (sec_type == SecType::Unknown) {
    return std::unexpected(config_refusal(
        kField,
        fmt::format("{} is not a security type the feed publishes, so there is no full-stream {} "
                    "broadcast to subscribe to or unsubscribe from.",
                    sec_type_display(sec_type), full_kind_name(kind)),
        kMessage));
  }
  // From here on only subscribes are judged: unsubscribing Index Trades passes, while subscribing
  // to it is refused below.
  if (unsubscribe) return {};
  const bool open_interest = kind == FullStreamKind::OpenInterest;
  // Stricter than kPublished for trades: Index and Rate have them per contract but not as a full
  // stream.
  const bool refused = open_interest ? sec_type != SecType::Option
                                     : (sec_type == SecType::Index || sec_type == SecType::Rate);
  if (!refused) return {};
  return std::unexpected(config_refusal(
      kField,
      fmt::format("{} has no full-stream {} broadcast upstream; the server accepts the subscribe "
                  "and then never sends a tick. {}",
                  sec_type_display(sec_type), full_kind_name(kind),
                  open_interest ? "Open interest is published only for options."
                                : "Full-stream Trades is published for Stock and Option; "
                                  "subscribe per-contract instead (for example "
                                  "Contract::index(\"VIX\").trade())."),
      kMessage));
}

Status check_symbol(const Contract& c) {
  constexpr std::string_view kField = "contract.symbol";
  if (c.symbol_text().empty()) {
    return std::unexpected(Error::missing_field(kField));
  }
  if (c.symbol_text().size() > kMaxSymbolBytes) {
    return std::unexpected(Error::invalid_value(
        kField, fmt::format("contract symbol too long: {} bytes (wire format caps the encoded "
                            "root at 16 bytes)",
                            c.symbol_text().size())));
  }
  return {};
}

Result<std::vector<std::uint8_t>> subscription_payload(std::uint32_t request_id,
                                                       const Contract& c) {
  if (Status s = check_symbol(c); !s) return std::unexpected(std::move(s.error()));
  // Sized to four, not merely reserved, because put_u32 writes through data(); the contract record
  // goes in behind the id.
  std::vector<std::uint8_t> out(4);
  out.reserve(4 + 3 + c.symbol_text().size() + 9);
  put_u32(out.data(), request_id);
  encode_contract(c, out);
  return out;
}

std::array<std::uint8_t, 5> full_stream_payload(std::uint32_t request_id, SecType sec_type) {
  std::array<std::uint8_t, 5> out{};
  put_u32(out.data(), request_id);
  // One byte in two's complement, so Option is sent as 1 and Unknown would be 0xff.
  out[4] = static_cast<std::uint8_t>(static_cast<std::int8_t>(sec_type));
  return out;
}

}  // namespace velqor::strelq
