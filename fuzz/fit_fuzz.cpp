// libFuzzer target of the nibble-packed row reader: any bytes read as a sequence of rows whose
// cursor only moves forward, stays inside the data, and never writes past the caller's capacity.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/kovra/fit/fit_reader.hpp"

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "FIT reader invariant broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the capacity, so small arrays are tried too.
  const std::size_t capacity = size > 0 ? data[0] % 14 : 0;
  velqor::fit::FitReader reader({data, size});
  std::int32_t values[16];
  std::size_t last = 0;
  for (int rows = 0; rows <= static_cast<int>(size); ++rows) {
    for (auto& v : values) v = 0x5A5A5A5A;
    reader.read_fit_values(values, capacity);
    for (std::size_t i = capacity; i < 16; ++i) {
      if (values[i] != 0x5A5A5A5A) broken("stored past the capacity");
    }
    if (reader.position() > size) broken("position past the end");
    if (reader.position() < last) broken("position moved back");
    if (reader.position() == last) {
      if (last != size) broken("no progress before the end");
      break;
    }
    if (reader.complete() && reader.position() == 0) broken("complete row of no bytes");
    last = reader.position();
  }
  return 0;
}
