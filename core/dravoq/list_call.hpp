// The seven list endpoints (symbols, dates, expirations, strikes): one stream under one permit,
// no sharding, the endpoint's text column as the result. Includes asio: only for .cpp files.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

#include "core/dravoq/client.hpp"
#include "core/dravoq/endpoints/request_builder.hpp"
#include "core/error/error.hpp"

namespace velqor::dravoq {

// The texts of the result column in response order; the builder's timeout_ms (absent: the
// configured request timeout; zero: none) bounds the whole call.
asio::awaitable<Result<std::vector<std::string>>> list_call(const DravoqClient& client,
                                                            endpoints::RequestBuilder request,
                                                            std::vector<const void*> held = {});

}  // namespace velqor::dravoq
