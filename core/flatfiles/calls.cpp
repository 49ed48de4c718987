#include "core/flatfiles/calls.hpp"

#include <unistd.h>

#include <asio/error.hpp>
#include <fmt/format.h>

#include <memory>
#include <stop_token>
#include <system_error>

#include "core/async/executor.hpp"
#include "core/async/run_blocking.hpp"
#include "core/flatfiles/convert.hpp"
#include "core/flatfiles/output_path.hpp"
#include "core/flatfiles/request.hpp"
#include "core/flatfiles/temp_file.hpp"

namespace velqor::flatfiles {
namespace {

Error panicked(std::string_view what) {
  return Error::internal(fmt::format("flatfiles: decode task panicked: {}", what));
}

// Runs `job` (given the stop token) on the blocking pool; a job that throws gives the panicked
// error. A cancelled caller waits for the job, which watches the token, to end: a conversion
// makes its output's temporary file, which must be gone before the call's error is reported.
template <class T, class Job>
asio::awaitable<Result<T>> on_blocking_pool(Job job) {
  try {
    auto task = async::run_blocking_to_end(runtime::blocking_pool(), std::move(job));
    auto result = co_await std::move(task);
    co_return result;
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(panicked(e.what()));
  } catch (const std::exception& e) {
    co_return std::unexpected(panicked(e.what()));
  }
}

// The blob's name, reserved (created empty, owner-only) before the download: the download's
// rename replaces it; the guard removes it on every way out.
Result<TempFileGuard> reserve_blob(
    const std::function<std::filesystem::path(std::string_view)>& name_for) {
  auto file = create_exclusive(name_for);
  if (!file) return std::unexpected(std::move(file.error()));
  ::close(file->fd);
  return std::move(file->guard);
}

}  // namespace

asio::awaitable<Result<FlatFileRows>> flatfile_request_decoded(
    std::shared_ptr<const auth::Credentials> credentials, config::Config config,
    FlatFileSecType sec_type, FlatFileReqType req_type, std::string date, DownloadHooks hooks,
    std::shared_ptr<ProgressCounts> progress) {
  if (Status s = validate_request(sec_type, req_type, date); !s) {
    co_return std::unexpected(std::move(s.error()));
  }
  auto blob = reserve_blob([&](std::string_view random) {
    return rows_blob_path(sec_type, req_type, date, random);
  });
  if (!blob) co_return std::unexpected(std::move(blob.error()));
  // The request is a named local and the awaitable too: GCC 12 destroys a braced temporary
  // argument of a coroutine call inside a co_await twice.
  DownloadRequest request{sec_type, req_type, date, blob->path(), progress};
  auto pull = download(std::move(credentials), PullSettings::from_config(config),
                       std::move(request), std::move(hooks));
  auto downloaded = co_await std::move(pull);
  if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
  auto decode = on_blocking_pool<FlatFileRows>(
      [path = blob->path(), sec_type](std::stop_token stop) {
        return decode_rows(path, sec_type, std::move(stop));
      });
  auto rows = co_await std::move(decode);
  if (rows && progress) progress->add_rows(rows->size());
  co_return rows;
}

asio::awaitable<Result<StagedFile>> flatfile_request_to_path(
    std::shared_ptr<const auth::Credentials> credentials, config::Config config,
    FlatFileSecType sec_type, FlatFileReqType req_type, std::string date,
    std::filesystem::path path, FlatFileFormat format, DownloadHooks hooks,
    std::shared_ptr<ProgressCounts> progress) {
  if (Status s = validate_request(sec_type, req_type, date); !s) {
    co_return std::unexpected(std::move(s.error()));
  }
  if (auto checked = check_output_path(path, format); !checked) {
    co_return std::unexpected(Error::invalid_value("path", checked.error()));
  }
  // Made (or opened, for a target written in place) before the download, so that a path the
  // write cannot take is told before anything is fetched.
  auto output = conversion_output(flatfile_target_path(path, format));
  if (!output) co_return std::unexpected(std::move(output.error()));
  auto out = std::make_shared<ConversionOutput>(std::move(*output));
  // The blob lies beside the file it becomes, on the same disk; a target written in place has no
  // folder of its own to use (a device's is the system's), and its blob goes where a row
  // request's does.
  auto blob = reserve_blob([&](std::string_view random) {
    return out->where.way == WriteTarget::Way::InPlace
               ? rows_blob_path(sec_type, req_type, date, random)
               : conversion_blob_path(out->where.path, format, random);
  });
  if (!blob) co_return std::unexpected(naming_target(out->target, std::move(blob.error())));
  DownloadRequest request{sec_type, req_type, std::move(date), blob->path(), progress,
                          out->target};
  auto pull = download(std::move(credentials), PullSettings::from_config(config),
                       std::move(request), std::move(hooks));
  auto downloaded = co_await std::move(pull);
  if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
  auto conversion = on_blocking_pool<StagedFile>(
      [source = blob->path(), sec_type, out, format, progress](std::stop_token stop) {
        return stage_decoded_file(source, sec_type, *out, format, std::move(stop),
                                  progress.get());
      });
  auto converted = co_await std::move(conversion);
  co_return converted;
}

}  // namespace velqor::flatfiles
