// libFuzzer target of the flat-file answer, from bytes to rows and files: the frames of a pull's
// answer are cut by the frame codec (header, length check) as the download reads them, judged by
// the download's classification, and the chunks up to the end marker make a blob; the blob is
// then decoded into rows (the Python row list's path) and written by the converter's writer of
// one format (to /dev/null). Any bytes give rows, a file or an error, never a crash or overrun.
//
// Input: one control byte (security type, output format, and whether the rest is the answer's
// frames or a blob as it is), then the bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/flatfiles/buffered_file.hpp"
#include "core/flatfiles/decoded.hpp"
#include "core/flatfiles/decoded_row.hpp"
#include "core/flatfiles/framing.hpp"
#include "core/flatfiles/request.hpp"
#include "core/flatfiles/writer.hpp"

namespace {

using namespace velqor;
using namespace velqor::flatfiles;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "flat-file invariant broken: %s\n", what);
  std::abort();
}

constexpr std::int64_t kRequestId = 7;

// The answer's frames as the download takes them; the blob once the end marker came, else
// nothing (an error, or bytes that ended first).
bool collect_blob(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& blob) {
  std::size_t pos = 0;
  std::uint64_t bytes = 0;
  while (true) {
    if (in.size() - pos < kFrameHeaderSize) return false;  // "early eof"
    HeaderBytes raw;
    std::memcpy(raw.data(), in.data() + pos, raw.size());
    pos += raw.size();
    const FrameHeader h = decode_header(raw);
    if (encode_header(h) != raw) broken("header does not round-trip");
    auto out = outgoing_header(h.code, h.request_id, h.payload_length);
    if (!out || *out != raw) broken("outgoing header differs");
    if (!check_incoming_length(h.payload_length)) {
      if (h.payload_length <= kMaxServerPayload) broken("refused a length within the bound");
      return false;
    }
    if (in.size() - pos < h.payload_length) return false;  // "early eof"
    FlatFileFrame frame{h.code, h.request_id,
                        {in.begin() + static_cast<std::ptrdiff_t>(pos),
                         in.begin() + static_cast<std::ptrdiff_t>(pos + h.payload_length)}};
    pos += h.payload_length;
    auto kind = classify_flatfile_response(frame, kRequestId, bytes);
    if (!kind) {
      if (kind.error().display().empty()) broken("classification error without a text");
      return false;
    }
    if (*kind == FlatFileResponse::End) return true;
    if (*kind == FlatFileResponse::Skip) continue;
    if (h.request_id != static_cast<std::uint64_t>(kRequestId)) broken("chunk of another id");
    blob.insert(blob.end(), frame.payload.begin(), frame.payload.end());
    bytes += frame.payload.size();
  }
}

class Counting final : public BlockConsumer {
 public:
  explicit Counting(std::size_t data_len) : data_len_(data_len) {}
  Status block(const IndexEntry& entry, const RowBuffer& rows) override {
    if (entry.block_start < 0 || entry.block_end < entry.block_start ||
        static_cast<std::uint64_t>(entry.block_end) > data_len_) {
      broken("block outside DATA");
    }
    if (entry.expiration.has_value() != entry.right.has_value()) broken("half an option entry");
    if (entry.right && *entry.right != 'C' && *entry.right != 'P') broken("right");
    if (rows.width() != width && width != SIZE_MAX) broken("row width changed");
    rows_ += rows.rows();
    return {};
  }
  std::size_t width = SIZE_MAX;
  std::size_t rows_ = 0;

 private:
  std::uint64_t data_len_;
};

void check_rows(const FlatFileRows& rows) {
  for (std::size_t c = 0; c < rows.columns().size(); ++c) {
    const std::size_t n = rows.columns()[c].kind == ValueKind::Integer ? rows.integers(c).size()
                                                                      : rows.floats(c).size();
    if (n != rows.size()) broken("column length differs from the row count");
  }
  if (rows.contract_indices().size() != rows.size()) broken("contract per row");
  for (std::uint32_t i : rows.contract_indices()) {
    if (i >= rows.contracts().size()) broken("row contract index");
  }
  if (!rows.empty()) {
    const FlatFileRow last = rows.row(rows.size() - 1);
    if (last.values.size() != rows.columns().size()) broken("row values");
  }
}

void read_blob(std::span<const std::uint8_t> blob, FlatFileSecType sec_type,
               FlatFileFormat format) {
  auto header = parse_header(blob);
  std::size_t data_len = 0;
  if (header) {
    if (header->columns.size() > 4096) broken("more columns than allowed");
    if (header->index_offset != 20 + 4 * header->columns.size()) broken("index offset");
    if (auto sections = check_blob(blob, *header)) {
      if (sections->index.size() != static_cast<std::uint64_t>(header->index_byte_len) ||
          sections->data.size() != static_cast<std::uint64_t>(header->data_byte_len)) {
        broken("section lengths");
      }
      data_len = sections->data.size();
    }
  }

  Counting counting(data_len);
  const Status walked = walk_blob(
      blob, sec_type,
      [&](const FlatFileHeader& h) {
        counting.width = h.columns.size();
        return Status{};
      },
      counting);
  auto rows = decode_rows_from_blob(blob, sec_type);
  if (rows) {
    if (!walked) broken("rows decoded from a blob the walk refused");
    if (rows->size() != counting.rows_) broken("row counts of the two readers differ");
    check_rows(*rows);
  } else if (rows.error().display().empty()) {
    broken("decode error without a text");
  }

  // The converter's writer over the same walk, into /dev/null.
  if (!walked) return;
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::unique_ptr<FlatFileWriter> writer;
  struct Rows final : BlockConsumer {
    FlatFileWriter** writer;
    Status block(const IndexEntry& entry, const RowBuffer& rows) override {
      for (std::size_t i = 0; i < rows.rows(); ++i) {
        if (Status s = (*writer)->write_row(entry, rows.row(i)); !s) return s;
      }
      return {};
    }
  } consumer;
  FlatFileWriter* current = nullptr;
  consumer.writer = &current;
  const Status written = walk_blob(
      blob, sec_type,
      [&](const FlatFileHeader& h) {
        writer = make_writer(format, BufferedFile(fd, 4096), sec_type, h.columns,
                             h.price_type_column);
        current = writer.get();
        return writer->write_header();
      },
      consumer);
  if (!writer) {
    ::close(fd);
    broken("the writer's walk failed before its header");
  }
  const Status finished = writer->finish();
  if (written && !finished) broken("writing to /dev/null failed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const auto sec_type = static_cast<FlatFileSecType>((control & 3) % 3);
  const auto format = static_cast<FlatFileFormat>((control >> 2) & 3);
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (control & 16) {
    read_blob(rest, sec_type, format);
    return 0;
  }
  std::vector<std::uint8_t> blob;
  if (collect_blob(rest, blob)) read_blob(blob, sec_type, format);
  return 0;
}
