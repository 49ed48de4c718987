// Checks a whole Config before it is used: the first broken rule is reported as a Config error
// naming its key; a few fields are normalised on the way.
#pragma once

#include "core/config/config.hpp"
#include "core/error/error.hpp"

namespace velqor::config {

// The validated, normalised record, or the first rule it breaks.
Result<Config> validate(Config config);

// The environment setters followed by validation of the result.
Result<Config> switch_market_data_environment(Config config, MarketDataEnvironment env);
Result<Config> switch_streaming_environment(Config config, StreamingEnvironment env);

}  // namespace velqor::config
