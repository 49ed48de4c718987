// Fills an Arrow C stream with a batch of synthetic rows of any tick kind, so that the Python
// tests can check the batches against pyarrow itself. Row values follow a formula of the row
// index and the field's position that the Python side computes too.
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/arrow/stream.hpp"
#include "core/arrow/tick_batch.hpp"
#include "core/dravoq/decode/tick_rows.hpp"

namespace {

using namespace velqor;
using decode::FieldSpec;
using decode::FieldType;

constexpr std::int32_t kRights[] = {0, 'C', 'P', 0xE9, 0x20AC, 0x1D11E};

template <class T>
void put(std::byte* at, T v) {
  std::memcpy(at, &v, sizeof v);
}

void fill_field(std::byte* row, const FieldSpec& f, std::int64_t i, std::int64_t k) {
  std::byte* at = row + f.offset;
  const bool tail = f.need == decode::Need::Exact;
  switch (f.type) {
    case FieldType::I32:
      put(at, static_cast<std::int32_t>((i * 7 + k * 13) % 2000 - 1000));
      break;
    case FieldType::Date:
      put(at,
          static_cast<std::int32_t>(tail ? (i % 3 == 0 ? 0 : 20240119 + i) : 20240101 + i % 28));
      break;
    case FieldType::OptI32:
      put(at, decode::OptI32{static_cast<std::int32_t>((i * 3 + k) % 10), (i + k) % 4 != 0});
      break;
    case FieldType::I64:
      put(at, (i + 1) * 3'000'000'007LL * (i % 2 == 1 ? -1 : 1) + k);
      break;
    case FieldType::F64:
      put(at, tail ? static_cast<double>(i) * 5.0 + 100.0
                   : static_cast<double>(i) * 0.25 + static_cast<double>(k) * 1.5 - 3.0);
      break;
    case FieldType::Right:
      put(at, kRights[(i + k) % 6]);
      break;
    case FieldType::Status:
      put(at, static_cast<decode::CalendarStatus>((i + k) % 4));
      break;
    case FieldType::Text:
      *reinterpret_cast<std::string*>(at) = "S" + std::to_string(i) + "\xC3\xA9";
      break;
  }
}

std::vector<std::string> split(const char* text) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ',') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

template <class R>
int fill_stream(std::int64_t n, columns::ColumnSet set, arrow::ArrowArrayStream* out,
                std::string& error) {
  decode::TickVec<R> rows(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    auto* row = reinterpret_cast<std::byte*>(&rows[static_cast<std::size_t>(i)]);
    std::int64_t k = 0;
    for (const FieldSpec& f : decode::RowTraits<R>::fields) fill_field(row, f, i, k++);
  }
  auto batch = arrow::tick_record_batch(std::span<const R>(rows.data(), rows.size()), set);
  if (!batch) {
    error = batch.error().message;
    return -1;
  }
  if (!arrow::export_stream(std::move(*batch), out)) {
    error = "out of memory";
    return -1;
  }
  return 0;
}

template <std::size_t... I>
int dispatch(std::size_t kind, std::int64_t n, columns::ColumnSet set, arrow::ArrowArrayStream* out,
             std::string& error, std::index_sequence<I...>) {
  int rc = -1;
  ((kind == I
        ? (rc = fill_stream<typename std::variant_alternative_t<I, decode::AnyRows>::value_type>(
               n, std::move(set), out, error),
           0)
        : 0),
   ...);
  return rc;
}

void copy_text(const std::string& s, char* buf, std::size_t cap) {
  if (cap == 0) return;
  const std::size_t n = s.size() < cap - 1 ? s.size() : cap - 1;
  std::memcpy(buf, s.data(), n);
  buf[n] = '\0';
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int velqor_fixture_kind_count() {
  return static_cast<int>(decode::kTickKindCount);
}

// "ClassName|name type need|name type need|..." with the table's codes of type and need.
__attribute__((visibility("default"))) int velqor_fixture_describe(int kind, char* buf,
                                                                   std::size_t cap) {
  if (kind < 0 || static_cast<std::size_t>(kind) >= decode::kTickKindCount) return -1;
  const decode::KindSpec& k = decode::kKindSpecs[static_cast<std::size_t>(kind)];
  std::string s(k.row_type);
  for (const FieldSpec& f : k.fields) {
    s += '|';
    s += f.column;
    s += ' ' + std::to_string(static_cast<int>(f.type)) + ' ' +
         std::to_string(static_cast<int>(f.need));
  }
  copy_text(s, buf, cap);
  return 0;
}

// Releases a C stream as a reader does, on the calling thread or on a new thread of its own (one
// the interpreter does not know: no thread state, no lock), and returns the reference count of
// the Python object at `object` as that thread reads it right after the release, before anything
// else can have run: what the release itself did to the object.
__attribute__((visibility("default"))) std::intptr_t velqor_fixture_release_and_count(
    arrow::ArrowArrayStream* stream, const void* object, int on_a_thread_of_its_own) {
  std::intptr_t seen = -1;
  const auto release = [&] {
    stream->release(stream);
    seen = *static_cast<const std::intptr_t*>(object);  // ob_refcnt, the object's first field
  };
  if (on_a_thread_of_its_own != 0) {
    std::thread(release).join();
  } else {
    release();
  }
  return seen;
}

// symbol_mode: 0 none, 1 `symbol` for every row, 2 per-row symbols "R<i>", 3 per-row symbols one
// fewer than the rows.
__attribute__((visibility("default"))) int velqor_fixture_stream(
    int kind, std::int64_t rows, const char* columns, int symbol_mode, const char* symbol,
    arrow::ArrowArrayStream* out, char* error, std::size_t error_cap) {
  if (kind < 0 || static_cast<std::size_t>(kind) >= decode::kTickKindCount) return -1;
  columns::ColumnSet set{split(columns), {}};
  if (symbol_mode == 1) set.symbols = {decode::SymbolColumn::Uniform{symbol}};
  if (symbol_mode >= 2) {
    decode::SymbolColumn::PerRow per_row;
    for (std::int64_t i = 0; i < rows - (symbol_mode == 3 ? 1 : 0); ++i) {
      per_row.symbols.push_back("R" + std::to_string(i));
    }
    set.symbols = {std::move(per_row)};
  }
  std::string message;
  const int rc = dispatch(static_cast<std::size_t>(kind), rows, std::move(set), out, message,
                          std::make_index_sequence<decode::kTickKindCount>{});
  copy_text(message, error, error_cap);
  return rc;
}
}
