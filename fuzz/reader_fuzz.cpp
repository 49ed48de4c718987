// libFuzzer target of the response reader: any input must either read into a well-formed
// ResponseData or DataTable, or fail cleanly with a failure text; never crash or overrun.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/dravoq/decode/protobuf_reader.hpp"
#include "core/util/text.hpp"

namespace {

using namespace velqor::decode;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "reader invariant broken: %s\n", what);
  std::abort();
}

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

bool inside(std::string_view s, const std::vector<std::uint8_t>& buf) {
  const auto* b = reinterpret_cast<const char*>(buf.data());
  return s.empty() || (s.data() >= b && s.data() + s.size() <= b + buf.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ResponseData response;
  if (auto f = read_response_data({data, size}, response)) {
    check_failure(*f);
  } else if (response.compressed_data.size() > size) {
    broken("payload larger than the message");
  }

  DataTable table;
  if (auto f = read_data_table({data, data + size}, table)) {
    check_failure(*f);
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
      if (static_cast<unsigned>(c.kind) > static_cast<unsigned>(CellKind::Null)) broken("kind");
      if (c.kind == CellKind::Text &&
          (!inside(c.text(), table.payload()) || !velqor::text::is_valid_utf8(c.text()))) {
        broken("text cell");
      }
      if (c.kind != CellKind::Text && !c.text().empty()) broken("stale text in a non-text cell");
    }
  }
  if (cells * 2 > size) broken("more cells than the input can encode");
  return 0;
}
