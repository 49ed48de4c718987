/*
 * Collects small writes in memory and passes them to a file descriptor it owns, in order, when the
 * buffer would overflow or on flush, close or destruction.
 */
#include "core/flatfiles/buffered_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace velqor::flatfiles {

Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes, so each round resumes at done; EINTR just retries.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::io(errno));
    }
    if (n == 0) return std::unexpected(Error::Io{kIoWriteZero, "failed to write whole buffer"});
    done += static_cast<std::size_t>(n);
  }
  return {};
}

BufferedFile::BufferedFile(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
  buffer_.reserve(capacity_);
}

BufferedFile::BufferedFile(BufferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      capacity_(other.capacity_),
      buffer_(std::move(other.buffer_)) {}

BufferedFile::~BufferedFile() {
  if (fd_ < 0) return;
  (void)flush();
  ::close(fd_);
}

Status BufferedFile::write(std::string_view bytes) {
  // With capacity 8 and 5 bytes held, 4 more flush first.
  if (buffer_.size() + bytes.size() > capacity_) {
    if (Status s = flush(); !s) return s;
  }
  // Anything held was flushed above, so writing directly keeps the byte order.
  if (bytes.size() >= capacity_) return write_all(fd_, bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

Status BufferedFile::flush() {
  if (buffer_.empty()) return {};
  Status s = write_all(fd_, std::string_view(buffer_.data(), buffer_.size()));
  // Cleared even on failure, so a later flush won't repeat bytes already written.
  buffer_.clear();
  return s;
}

Status BufferedFile::close() {
  Status s = flush();
  // Closes even if the flush failed, and the flush error takes precedence.
  if (::close(std::exchange(fd_, -1)) != 0 && s) s = std::unexpected(Error::io(errno));
  return s;
}

}  // namespace velqor::flatfiles
