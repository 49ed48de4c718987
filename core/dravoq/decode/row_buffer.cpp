#include "core/dravoq/decode/row_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace velqor::decode::detail {
namespace {

std::size_t page_size() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Made at load, not by the first decode (on a runtime thread): a function-local static's guard is
// a lock, and a fork while another thread is inside its making leaves the child waiting on it for
// good.
[[maybe_unused]] const std::size_t g_page_size_at_load = page_size();

std::size_t mapped_length(std::size_t bytes) {
  const std::size_t page = page_size();
  return (bytes + page - 1) / page * page;
}

RowBlock heap_block(std::size_t bytes) {
  return {static_cast<std::byte*>(::operator new(bytes, std::align_val_t{kRowAlign})), bytes,
          false, SIZE_MAX};
}

RowBlock map_block(std::size_t bytes) {
  void* p = ::mmap(nullptr, mapped_length(bytes), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return {static_cast<std::byte*>(p), bytes, true, 0};
}

}  // namespace

void row_block_free(RowBlock block) noexcept {
  if (!block.data) return;
  if (block.mapped) {
    ::munmap(block.data, mapped_length(block.bytes));
  } else {
    ::operator delete(block.data, std::align_val_t{kRowAlign});
  }
}

void row_block_discard_front(RowBlock block, std::size_t from, std::size_t to) noexcept {
  if (!block.mapped) return;
  const std::size_t page = page_size();
  const std::size_t begin = from / page * page;
  const std::size_t end = to / page * page;
  if (end > begin) ::madvise(block.data + begin, end - begin, MADV_DONTNEED);
}

void row_block_prefault(RowBlock block, std::size_t from, std::size_t to) noexcept {
  if (!block.mapped) return;
  const std::size_t page = page_size();
  const std::size_t begin = from / page * page;
  const std::size_t end = std::min(mapped_length(to), mapped_length(block.bytes));
  // Only advice: a kernel without it leaves the pages to be faulted in as they are written.
  if (end > begin) (void)::madvise(block.data + begin, end - begin, MADV_POPULATE_WRITE);
}

RowBlock row_block_resize(RowBlock block, std::size_t bytes, std::size_t keep) {
  if (bytes == 0) {
    row_block_free(block);
    return {};
  }
  if (block.mapped) {
    // Pages move (or the mapping grows or shrinks in place): the rows are never copied.
    const std::size_t from = mapped_length(block.bytes);
    const std::size_t to = mapped_length(bytes);
    if (from != to) {
      void* p = ::mremap(block.data, from, to, MREMAP_MAYMOVE);
      if (p == MAP_FAILED) throw std::bad_alloc();
      block.data = static_cast<std::byte*>(p);
      // Pages given up and gained again later are fresh, zero pages; only the last page kept
      // may hold rows past the new size.
      block.zero_from = std::min(block.zero_from, to);
    }
    block.bytes = bytes;
    return block;
  }
  RowBlock fresh = bytes >= kMapThreshold ? map_block(bytes) : heap_block(bytes);
  if (keep > 0) std::memcpy(fresh.data, block.data, std::min(keep, bytes));
  if (fresh.mapped) fresh.zero_from = std::min(keep, bytes);
  row_block_free(block);
  return fresh;
}

}  // namespace velqor::decode::detail
