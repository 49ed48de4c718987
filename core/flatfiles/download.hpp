// One whole flat-file pull into a file: the request checked, then a ladder of attempts, each
// walking the server list until a login succeeds, sending the request and streaming the answer
// into a temporary file beside the destination, which becomes the destination by one rename when
// the end marker arrived. Transient failures are retried after a capped exponential backoff with
// full jitter. Includes asio: only for .cpp files.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/auth/credentials.hpp"
#include "core/dravoq/retry.hpp"
#include "core/error/error.hpp"
#include "core/flatfiles/dataset_table.hpp"
#include "core/flatfiles/settings.hpp"
#include "core/util/progress.hpp"

namespace velqor::flatfiles {

struct DownloadRequest {
  FlatFileSecType sec_type;
  FlatFileReqType req_type;
  std::string date;
  std::filesystem::path destination;
  // Counts the file's bytes as they arrive, when given.
  std::shared_ptr<ProgressCounts> progress = nullptr;
  // The caller's path a failure of the download's own files (a full disk) is told by, where the
  // blob is a step on the way to it; empty: told as it is.
  std::filesystem::path told_as = {};
};

// The waits of the ladder and the draws of its jitter; tests replace both so that a ladder runs
// at once and repeatably.
struct DownloadHooks {
  std::function<asio::awaitable<void>(std::chrono::nanoseconds)> sleep;  // default: a timer
  dravoq::JitterDraw draw = dravoq::random_up_to;
};

// The process-wide request id: 1 for the first request, one more for each later one.
std::int64_t next_request_id();

// Completes with the destination path, or the error of the last attempt (a permanent error ends
// the ladder at once; a bad dataset or date fails before anything is created or sent).
asio::awaitable<Result<std::filesystem::path>> download(
    std::shared_ptr<const auth::Credentials> credentials, PullSettings settings,
    DownloadRequest request, DownloadHooks hooks = {});

}  // namespace velqor::flatfiles
