#include "core/flatfiles/convert.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

#include "core/async/blocking_job.hpp"
#include "core/flatfiles/decoded.hpp"
#include "core/flatfiles/temp_file.hpp"
#include "core/flatfiles/writer.hpp"
#include "core/util/fault_points.hpp"

namespace velqor::flatfiles {
namespace {

// A failure of the output's own writes, told by the caller's path (the blob's are told as they
// are: they are no failure to write).
Status told_by(const std::filesystem::path& target, Status s) {
  if (s) return s;
  return std::unexpected(naming_target(target, std::move(s.error())));
}

class WriterConsumer final : public BlockConsumer {
 public:
  WriterConsumer(FlatFileWriter*& writer, const std::stop_token& stop, ProgressCounts* counts,
                 const std::filesystem::path& target)
      : writer_(writer), stop_(stop), counts_(counts), target_(target) {}
  Status block(const IndexEntry& entry, const RowBuffer& rows) override {
    if (stop_.stop_requested()) return std::unexpected(stopped_error());
    for (std::size_t i = 0; i < rows.rows(); ++i) {
      if (Status s = writer_->write_row(entry, rows.row(i)); !s) return told_by(target_, s);
    }
    if (counts_ != nullptr) counts_->add_rows(rows.rows());
    return {};
  }

 private:
  FlatFileWriter*& writer_;
  const std::stop_token& stop_;
  ProgressCounts* counts_;
  const std::filesystem::path& target_;
};

}  // namespace

Error stopped_error() { return Error::Io{ECANCELED, "the call was cancelled"}; }

Result<ConversionOutput> conversion_output(const std::filesystem::path& destination) {
  auto where = resolve_write_target(destination, MissingFolder::Make);
  if (!where) return std::unexpected(target_error(where.error()));
  ConversionOutput out{destination, std::move(*where), {}};
  if (out.where.way == WriteTarget::Way::InPlace) {
    auto fd = open_in_place(destination);
    if (!fd) return std::unexpected(target_error(fd.error()));
    out.in_place = std::move(*fd);
  }
  return out;
}

Status decode_file(const std::filesystem::path& source, FlatFileSecType sec_type,
                   const std::filesystem::path& destination, FlatFileFormat format,
                   std::stop_token stop, ProgressCounts* counts) {
  auto output = conversion_output(destination);
  if (!output) return std::unexpected(std::move(output.error()));
  auto staged = stage_decoded_file(source, sec_type, *output, format, std::move(stop), counts);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return staged->publish();
}

Result<StagedFile> stage_decoded_file(const std::filesystem::path& source,
                                      FlatFileSecType sec_type, ConversionOutput& output,
                                      FlatFileFormat format, std::stop_token stop,
                                      ProgressCounts* counts) {
  auto blob = read_blob_file(source);
  if (!blob) return std::unexpected(std::move(blob.error()));

  const bool in_place = output.where.way == WriteTarget::Way::InPlace;
  TempFileGuard guard;
  int fd = -1;
  std::unique_ptr<FlatFileWriter> writer;
  FlatFileWriter* current = nullptr;
  // The output exists only once the header and its sections were found sound.
  auto open_output = [&](const FlatFileHeader& header) -> Status {
    if (in_place) {
      fd = output.in_place.release();
    } else {
      auto file = create_exclusive([&](std::string_view random) {
        return with_suffix(output.where.path, fmt::format(".{}.tmp", random));
      });
      if (!file) return std::unexpected(naming_target(output.target, std::move(file.error())));
      fd = file->fd;
      guard = std::move(file->guard);
    }
    // The tests hold the conversion here, its temporary file made, until its call (cancelled)
    // waits for it.
    fault_points::hold(fault_points::Point::ConvertOutput, async::this_job_awaited());
    writer = make_writer(format, BufferedFile(fd), sec_type, header.columns,
                         header.price_type_column);
    current = writer.get();
    return told_by(output.target, writer->write_header());
  };
  WriterConsumer consumer(current, stop, counts, output.target);
  Status status = walk_blob(*blob, sec_type, open_output, consumer);
  if (status && stop.stop_requested()) status = std::unexpected(stopped_error());
  if (status && !in_place) {
    if (const int err = apply_target_attributes(fd, output.where); err != 0) {
      status = told_by(output.target, std::unexpected(Error::io(err)));
    }
  }
  if (status) status = told_by(output.target, writer->finish());
  writer.reset();  // closes the file before it is synced, renamed or removed
  if (status && stop.stop_requested()) status = std::unexpected(stopped_error());
  // A device or a pipe has nothing to sync.
  if (status && !in_place) status = told_by(output.target, sync_file(guard.path()));
  if (!status) return std::unexpected(std::move(status.error()));
  if (in_place) return StagedFile::written_in_place(output.target);
  return StagedFile(std::move(guard), output.target, output.where);
}

}  // namespace velqor::flatfiles
