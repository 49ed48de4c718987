#include "core/flatfiles/decoded.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <limits>

#include "core/flatfiles/request.hpp"
#include "core/kovra/fit/fit_reader.hpp"
#include "core/util/text.hpp"

namespace velqor::flatfiles {
namespace {

// Big-endian fixed-width reads from a span, failing with the short read.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes, std::size_t pos = 0)
      : bytes_(bytes), pos_(pos) {}
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return bytes_.size() - pos_; }

  template <class T>
  Result<T> read() {
    using U = std::make_unsigned_t<T>;
    if (left() < sizeof(T)) return std::unexpected(short_read());
    U v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = static_cast<U>((v << 8) | bytes_[pos_ + i]);
    pos_ += sizeof(T);
    return static_cast<T>(v);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_;
};

std::string_view sec_name(FlatFileSecType t) { return sec_type_row(t).name; }

}  // namespace

Error short_read() { return Error::Io{kIoUnexpectedEof, "failed to fill whole buffer"}; }

Result<FlatFileHeader> parse_header(std::span<const std::uint8_t> blob) {
  Reader r(blob);
  auto count = r.read<std::int32_t>();
  if (!count) return std::unexpected(count.error());
  if (static_cast<std::uint32_t>(*count) > 4096) {
    return std::unexpected(
        Error::internal(fmt::format("flatfiles: fmt_count {} out of plausible range", *count)));
  }
  FlatFileHeader h;
  h.columns.reserve(static_cast<std::size_t>(*count));
  for (std::int32_t i = 0; i < *count; ++i) {
    auto code = r.read<std::int32_t>();
    if (!code) return std::unexpected(code.error());
    h.columns.push_back({column_kind(*code), *code});
  }
  auto index_len = r.read<std::int64_t>();
  if (!index_len) return std::unexpected(index_len.error());
  auto data_len = r.read<std::int64_t>();
  if (!data_len) return std::unexpected(data_len.error());
  if (*index_len < 0 || *data_len < 0) {
    return std::unexpected(
        Error::internal(fmt::format("flatfiles: negative section length(s) \u2014 index={}, data={}",
                                    *index_len, *data_len)));
  }
  h.index_byte_len = *index_len;
  h.data_byte_len = *data_len;
  h.index_offset = 20 + 4 * h.columns.size();
  for (std::size_t i = 0; i < h.columns.size(); ++i) {
    if (h.columns[i].kind == kPriceTypeKind) {
      h.price_type_column = i;
      break;
    }
  }
  return h;
}

Result<BlobSections> check_blob(std::span<const std::uint8_t> blob, const FlatFileHeader& h) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::size_t>::max();
  const auto index_len = static_cast<std::uint64_t>(h.index_byte_len);
  const auto data_len = static_cast<std::uint64_t>(h.data_byte_len);
  if (index_len > kMax - h.index_offset) {
    return std::unexpected(Error::internal(
        fmt::format("flatfiles: header lengths overflow usize (index_offset={}, index_byte_len={})",
                    h.index_offset, index_len)));
  }
  const std::size_t data_start = h.index_offset + index_len;
  if (data_len > kMax - data_start) {
    return std::unexpected(Error::internal(
        fmt::format("flatfiles: header lengths overflow usize (data_start={}, data_byte_len={})",
                    data_start, data_len)));
  }
  const std::size_t total = data_start + data_len;
  if (blob.size() < total) {
    return std::unexpected(Error::internal(
        fmt::format("flatfiles: blob truncated \u2014 header expected {} bytes total, got {}", total,
                    blob.size())));
  }
  return BlobSections{blob.subspan(h.index_offset, index_len), blob.subspan(data_start, data_len)};
}

Result<std::optional<IndexEntry>> IndexCursor::next() {
  if (pos_ >= index_.size()) return std::nullopt;
  auto to_end = [this] { pos_ = index_.size(); };
  Reader r(index_, pos_);
  auto len = r.read<std::uint16_t>();
  if (!len) {
    to_end();
    return std::unexpected(len.error());
  }
  if (*len == 0) {
    pos_ = r.pos();
    return std::unexpected(short_read());
  }
  if (r.left() < *len) {
    to_end();
    return std::unexpected(short_read());
  }
  const std::span<const std::uint8_t> entry = index_.subspan(r.pos(), *len);
  pos_ = r.pos() + *len;

  const std::size_t root_len = entry[0];
  if (root_len > entry.size() - 1) return std::unexpected(short_read());
  const std::string_view root(reinterpret_cast<const char*>(entry.data() + 1), root_len);
  if (!text::is_valid_utf8(root)) {
    const std::vector<unsigned> bytes(entry.begin() + 1, entry.begin() + 1 + root_len);
    return std::unexpected(Error::codec(fmt::format("flatfiles {}: non-UTF-8 root bytes [{}]",
                                                    sec_name(sec_type_), fmt::join(bytes, ", "))));
  }
  IndexEntry out;
  out.root = std::string(root);
  Reader e(entry, 1 + root_len);
  std::size_t expected_len = 0;
  if (sec_type_ == FlatFileSecType::Option) {
    auto expiration = e.read<std::int32_t>();
    if (!expiration) return std::unexpected(expiration.error());
    if (!is_valid_yyyymmdd(*expiration)) {
      return std::unexpected(Error::codec(
          fmt::format("flatfiles OPTION: invalid expiration YYYYMMDD {}", *expiration)));
    }
    auto right = e.read<std::uint8_t>();
    if (!right) return std::unexpected(right.error());
    if (*right != 'C' && *right != 'P') {
      return std::unexpected(Error::codec(fmt::format(
          "flatfiles OPTION: invalid right byte {} (expected b'C' or b'P')", *right)));
    }
    auto strike = e.read<std::int32_t>();
    if (!strike) return std::unexpected(strike.error());
    auto date = e.read<std::int32_t>();
    if (!date) return std::unexpected(date.error());
    if (!is_valid_yyyymmdd(*date)) {
      return std::unexpected(
          Error::codec(fmt::format("flatfiles OPTION: invalid trading-date YYYYMMDD {}", *date)));
    }
    out.expiration = *expiration;
    out.right = static_cast<char>(*right);
    out.strike = *strike;
    expected_len = root_len + 14;
  } else {
    auto date = e.read<std::int32_t>();
    if (!date) return std::unexpected(date.error());
    if (!is_valid_yyyymmdd(*date)) {
      return std::unexpected(Error::codec(fmt::format("flatfiles {}: invalid trading-date YYYYMMDD {}",
                                                      sec_name(sec_type_), *date)));
    }
    expected_len = root_len + 5;
  }
  if (*len != expected_len) {
    return std::unexpected(Error::codec(fmt::format(
        "flatfiles INDEX: entry framed {} bytes but decoded {}", *len, expected_len)));
  }

  Reader tail(index_, pos_);
  if (tail.left() < 4) {
    to_end();
    return std::unexpected(short_read());
  }
  tail = Reader(index_, pos_ + 4);
  auto start = tail.read<std::int64_t>();
  if (!start) {
    to_end();
    return std::unexpected(start.error());
  }
  auto end = tail.read<std::int64_t>();
  if (!end) {
    to_end();
    return std::unexpected(end.error());
  }
  pos_ = tail.pos();
  if (*start < 0 || *end < 0) {
    return std::unexpected(Error::codec(
        fmt::format("flatfiles INDEX: negative block offsets start={} end={}", *start, *end)));
  }
  if (*start > *end) {
    return std::unexpected(Error::codec(
        fmt::format("flatfiles INDEX: block_start={} after block_end={}", *start, *end)));
  }
  out.block_start = *start;
  out.block_end = *end;
  return out;
}

Status check_block_bounds(const IndexEntry& entry, std::int64_t data_byte_len) {
  if (entry.block_end > data_byte_len || entry.block_end < entry.block_start) {
    return std::unexpected(Error::internal(
        fmt::format("flatfiles: INDEX block bounds [{}, {}) escape DATA section ({} bytes)",
                    entry.block_start, entry.block_end, data_byte_len)));
  }
  return {};
}

Status decode_fit_block(std::span<const std::uint8_t> block, RowBuffer& rows) {
  rows.clear();
  if (block.empty()) return {};
  const std::size_t width = rows.width();
  if (width == 0) {
    return std::unexpected(Error::internal("flatfiles: zero-column header with non-empty data"));
  }
  std::vector<std::int32_t> previous(width, 0), current(width, 0);
  bool have_previous = false;
  fit::FitReader reader(block);
  while (reader.position() < block.size()) {
    std::fill(current.begin(), current.end(), 0);
    const std::size_t n = reader.read_fit_values(current.data(), width);
    if (!reader.complete()) {
      return std::unexpected(Error::codec("flatfiles: FIT block truncated mid-row"));
    }
    if (n > width) {
      return std::unexpected(Error::codec("flatfiles: FIT row wider than header column count"));
    }
    if (n == 0 || reader.skip_row()) continue;
    if (have_previous) {
      for (std::size_t i = 0; i < n; ++i) {
        current[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(current[i]) +
                                               static_cast<std::uint32_t>(previous[i]));
      }
      for (std::size_t i = n; i < width; ++i) current[i] = previous[i];
    }
    previous.swap(current);
    have_previous = true;
    rows.push(previous);
  }
  return {};
}

Status walk_blob(std::span<const std::uint8_t> blob, FlatFileSecType sec_type,
                 const std::function<Status(const FlatFileHeader&)>& on_header,
                 BlockConsumer& consumer) {
  auto header = parse_header(blob);
  if (!header) return std::unexpected(std::move(header.error()));
  auto sections = check_blob(blob, *header);
  if (!sections) return std::unexpected(std::move(sections.error()));
  if (on_header) {
    if (Status s = on_header(*header); !s) return s;
  }
  IndexCursor cursor(sections->index, sec_type);
  RowBuffer rows(header->columns.size());
  while (true) {
    auto entry = cursor.next();
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!*entry) return {};
    const IndexEntry& e = **entry;
    if (Status s = check_block_bounds(e, header->data_byte_len); !s) return s;
    const auto block = sections->data.subspan(static_cast<std::size_t>(e.block_start),
                                              static_cast<std::size_t>(e.block_end - e.block_start));
    if (Status s = decode_fit_block(block, rows); !s) return s;
    if (Status s = consumer.block(e, rows); !s) return s;
  }
}

Result<std::vector<std::uint8_t>> read_blob_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::io(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::io(errno));
  std::vector<std::uint8_t> out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (true) {
    if (done == out.size()) out.resize(out.size() + 65536);  // the file grew meanwhile
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::io(errno));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace velqor::flatfiles
