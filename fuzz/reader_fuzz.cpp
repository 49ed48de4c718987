// libFuzzer target of the response reader: any input must either read into a well-formed
// ResponseData or DataTable, or fail cleanly with a failure text; never crash or overrun.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/dravoq/decode/protobuf_reader.hpp"
#include "core/dravoq/decode/quick_cell.hpp"
#include "core/util/text.hpp"

namespace {

using namespace velqor::decode;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "reader invariant broken: %s\n", what);
  std::abort();
}

// Reasons are matched by prefix because some end in an open value, such as the one after "invalid
// wire type: ". A failure reason the reader gains must be added to this list, or the target aborts
// on it.
void check_failure(const WireFailure& f) {
  static constexpr std::string_view kReasons[] = {
      "invalid varint",
      "invalid key value: ",
      "invalid wire type value: ",
      "invalid tag value: 0",
      "invalid wire type: ",
      "buffer underflow",
      "delimited length exceeded",
      "recursion limit reached",
      "unexpected end group tag",
      "invalid string value: data is not UTF-8 encoded",
  };
  bool known = false;
  for (auto r : kReasons) known = known || f.reason.starts_with(r);
  if (!known) broken("unknown failure reason");
  if (!f.text().starts_with("failed to decode Protobuf message: ")) broken("failure text");
}

// An empty view passes whatever its pointer, since a default one points nowhere; a view may end
// exactly at the buffer's end.
bool inside(std::string_view s, const std::vector<std::uint8_t>& buf) {
  const auto* b = reinterpret_cast<const char*>(buf.data());
  return s.empty() || (s.data() >= b && s.data() + s.size() <= b + buf.size());
}

// The input as one value's bytes: the shortcut cell reader gives what the cell reader gives,
// at the end of the buffer and with bytes after it (where the shortcut reads whole words).
void check_cell_shortcut(const std::uint8_t* data, std::size_t size) {
  // The limit leaves at least 56 of the 256 bytes as padding behind the value.
  if (size > 200) return;
  std::uint8_t padded[256];
  // 0x80 has the varint continuation bit set, so a varint that wrongly runs on into the padding
  // does not end there.
  std::memset(padded, 0x80, sizeof padded);
  if (size > 0) std::memcpy(padded, data, size);
  for (const std::uint8_t* buffer : {data, static_cast<const std::uint8_t*>(padded)}) {
    // In the first pass the readable bytes end with the value; in the second they reach the
    // array's end, though the value's own end stays at size.
    const std::uint8_t* end = buffer == data ? data + size : padded + sizeof padded;
    Cell want, got;
    const bool ok = quick_cell(buffer, buffer + size, end, want);
    if (quick_cell_fast(buffer, buffer + size, end, got) != ok) broken("cell shortcut verdict");
    // Cells are compared only when both readers accept; after a refusal their contents do not
    // matter.
    if (ok && (got.kind != want.kind || got.aux != want.aux || got.number != want.number)) {
      broken("cell shortcut value");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_cell_shortcut(data, size);
  ResponseData response;
  if (auto f = read_response_data({data, size}, response)) {
    check_failure(*f);
  } else if (response.compressed_data.size() > size) {
    broken("payload larger than the message");
  }

  DataTable table;
  if (auto f = read_data_table({data, data + size}, table)) {
    check_failure(*f);
    // A failure midway must leave neither rows nor headers behind.
    if (table.row_count() != 0 || !table.headers().empty()) broken("partial table survived");
    return 0;
  }
  for (auto h : table.headers()) {
    if (!inside(h, table.payload()) || !velqor::text::is_valid_utf8(h)) broken("header");
  }
  std::size_t cells = 0;
  for (std::size_t r = 0; r < table.row_count(); ++r) {
    for (const Cell& c : table.row(r)) {
      ++cells;
      // This relies on Null being the highest kind; a kind placed after it would abort here.
      if (static_cast<unsigned>(c.kind) > static_cast<unsigned>(CellKind::Null)) broken("kind");
      if (c.kind == CellKind::Text &&
          (!inside(c.text(), table.payload()) || !velqor::text::is_valid_utf8(c.text()))) {
        broken("text cell");
      }
      if (c.kind != CellKind::Text && !c.text().empty()) broken("stale text in a non-text cell");
    }
  }
  // A cell costs at least two bytes, so 9 bytes of input allow 4 cells, while a fifth gives 10 > 9
  // and aborts.
  if (cells * 2 > size) broken("more cells than the input can encode");
  return 0;
}
