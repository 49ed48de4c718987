// A file written through a 1 MiB buffer: bytes are copied in while they fit, a write that does
// not fit first empties the buffer, and one at least as large as the buffer goes straight to the
// file. Owns the descriptor.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"

namespace velqor::flatfiles {

class BufferedFile {
 public:
  static constexpr std::size_t kCapacity = 1 << 20;

  explicit BufferedFile(int fd, std::size_t capacity = kCapacity);
  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&&) = delete;
  // Writes out what the buffer holds (failures ignored) and closes the file.
  ~BufferedFile();

  Status write(std::string_view bytes);
  Status flush();
  // Flushes, then closes; the file is closed even when the flush fails.
  Status close();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::size_t capacity_;
  std::vector<char> buffer_;
};

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes.
Status write_all(int fd, std::string_view bytes);

}  // namespace velqor::flatfiles
