/*
 * Runs a list endpoint as a single stream and returns the strings of its text column. list_call
 * settles the time limit and runs list_call_body under it. The body normalises the request,
 * fetches the table and extracts the column; an error at either of the first two steps ends the
 * call.
 */
#include "core/dravoq/list_call.hpp"

#include "core/dravoq/deadline.hpp"
#include "core/dravoq/decode/headers.hpp"
#include "core/dravoq/single_stream.hpp"
#include "core/dravoq/stream/collect.hpp"

namespace velqor::dravoq {
namespace {

asio::awaitable<Result<std::vector<std::string>>> list_call_body(const DravoqClient& client,
                                                                 endpoints::RequestBuilder request,
                                                                 std::vector<const void*> held) {
  const endpoints::EndpointSpec& endpoint = request.endpoint();
  auto prepared = endpoints::prepare(request);
  if (!prepared) co_return std::unexpected(std::move(prepared).error());

  const auto start = begin_request(endpoint);
  auto table = co_await fetch_single_stream<decode::DataTable>(
      client, endpoint, prepared->params, held, start,
      [](grpc::DeadlineStream s) { return collect_response_stream(std::move(s)); });
  if (!table) co_return std::unexpected(std::move(table).error());

  std::vector<std::string> texts;
  for (auto& t : decode::extract_text_column(*table, endpoint.text_column)) {
    // Cells without text are dropped, so the result can be shorter than the column and a position
    // in it need not be a row number.
    if (t) texts.push_back(std::move(*t));
  }
  co_return texts;
}

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> list_call(const DravoqClient& client,
                                                            endpoints::RequestBuilder request,
                                                            std::vector<const void*> held) {
  // Resolved before the next statement moves request into the body.
  const auto timeout =
      resolve_request_timeout(request.timeout_ms(), client.config().market_data.request_timeout_secs);
  co_return co_await run_with_deadline<std::vector<std::string>>(
      timeout, list_call_body(client, std::move(request), std::move(held)));
}

}  // namespace velqor::dravoq
