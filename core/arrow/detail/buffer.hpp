// One buffer of an exported array: exactly the bytes asked for, on a 64-byte boundary as the C
// data interface recommends, freed by its owner with no other state to consult.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace velqor::arrow::detail {

inline constexpr std::size_t kBufferAlign = 64;

class Buffer {
 public:
  Buffer() noexcept = default;
  // Throws std::bad_alloc.
  explicit Buffer(std::size_t size)
      : data_(static_cast<std::byte*>(::operator new(size, std::align_val_t{kBufferAlign}))),
        size_(size) {}
  Buffer(Buffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      free();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~Buffer() { free(); }

  bool allocated() const noexcept { return data_ != nullptr; }
  std::byte* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  template <class T>
  T* as() const noexcept {
    return reinterpret_cast<T*>(data_);
  }

 private:
  void free() noexcept {
    if (data_ != nullptr) ::operator delete(data_, size_, std::align_val_t{kBufferAlign});
  }

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace velqor::arrow::detail
