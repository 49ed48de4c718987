// The generic request builder over the endpoint table, and the steps from a filled builder to
// request bytes: required-date checks, normalisation into the request template, QueryInfo and
// encoding. (The shard planner reads a prepared request; it lies above this.)
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/dravoq/endpoints/endpoint.hpp"
#include "core/error/error.hpp"
#include "core/proto/request.hpp"
#include "core/util/progress.hpp"

namespace velqor::endpoints {

// One parameter value as the builder holds it; monostate is "absent".
using ParamValue =
    std::variant<std::monostate, std::string, std::vector<std::string>, double, std::int32_t, bool>;

// Holds an endpoint's parameters exactly as the caller gave them: nothing is checked or
// rewritten until the call runs (check_required_dates, then prepare).
class RequestBuilder {
 public:
  // Every defaulted parameter holds its default; required and optional ones start absent.
  explicit RequestBuilder(const EndpointSpec& endpoint);
  // The required parameters in constructor order.
  RequestBuilder(const EndpointSpec& endpoint, std::vector<ParamValue> required);
  // nullptr-free lookup by endpoint name; an unknown name is an invalid-parameter error.
  static Result<RequestBuilder> for_endpoint(std::string_view name);

  const EndpointSpec& endpoint() const { return *endpoint_; }

  // Stores the value in place of the previous one. Fails when the endpoint has no parameter of
  // that name or the value is of another kind. monostate makes an optional parameter absent
  // and gives a defaulted one its default back.
  Status set(std::string_view name, ParamValue value);
  Status set(Param param, ParamValue value);
  const ParamValue& get(Param param) const { return values_[static_cast<std::size_t>(param)]; }

  // Milliseconds, kept exactly as given (any 64-bit value); 0 means no deadline.
  void set_timeout_ms(std::uint64_t ms) { timeout_ms_ = ms; }
  std::optional<std::uint64_t> timeout_ms() const { return timeout_ms_; }

  // Where the call counts what it has received (bytes, rows, bands), for a caller that reports
  // on it; none by default. Like the deadline, a matter of the call, not of the request sent.
  void set_progress(std::shared_ptr<ProgressCounts> counts) { progress_ = std::move(counts); }
  ProgressCounts* progress() const { return progress_.get(); }
  // For a task of the call that may outlive its body (a band).
  const std::shared_ptr<ProgressCounts>& shared_progress() const { return progress_; }

  // The first step of every call of an endpoint with required dates: start_date before
  // end_date, or date; the first failure is returned.
  Status check_required_dates() const;

 private:
  const EndpointSpec* endpoint_;
  std::array<ParamValue, kParamCount> values_{};
  std::optional<std::uint64_t> timeout_ms_;
  std::shared_ptr<ProgressCounts> progress_;
};

// A call's normalised request: the parameter message every attempt and band copies, and the
// normalised value of each parameter of the endpoint (monostate where absent), which the shard
// planner reads.
struct PreparedRequest {
  const EndpointSpec* endpoint = nullptr;
  proto::ParamMessage params;
  std::array<ParamValue, kParamCount> values{};

  const ParamValue& value(Param p) const { return values[static_cast<std::size_t>(p)]; }
};

// Normalises the builder's values (dates, time of day, strike, right, symbol lists) and builds
// the request template. Only a bad right or a symbol list that names no symbol (or several
// where one is required) fails.
Result<PreparedRequest> prepare(const RequestBuilder& builder);

// A prepared request held to the grammar of what the service takes (days of the calendar, times
// of the day, symbols, ranges that do not end before they start); the first fault is returned.
// The library's own calls send these texts as given, for the service to judge; the command and
// the backfill ask this before they log in (`_hooks.check_market_data_call`).
Status check_grammar(const RequestBuilder& builder, const PreparedRequest& prepared);

// The QueryInfo of one attempt: the client's type and query parameters, the version text and
// the session token (also when empty).
proto::QueryInfo build_query_info(std::string session_uuid, std::string_view client_type,
                                  const std::map<std::string, std::string>& query_parameters);
// A copy of the template with the attempt's token in place of the template's.
proto::QueryInfo query_info_with_token(const proto::QueryInfo& tmpl, std::string session_uuid);
// The query parameters every client sends.
std::map<std::string, std::string> default_query_parameters();

// The request message of one attempt (without the gRPC prefix, which the channel adds).
std::vector<std::uint8_t> encode_request_message(const proto::QueryInfo& query_info,
                                                 const proto::ParamMessage& params);

}  // namespace velqor::endpoints
