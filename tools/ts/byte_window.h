// A fixed buffer that is filled at its end and consumed at its front; the
// unconsumed tail moves to the front before the next fill, so a parser sees
// contiguous bytes across reads without the stream ever being held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vz::ts {

class ByteWindow {
 public:
  explicit ByteWindow(size_t capacity) : buffer_(capacity) {}

  // Room to read into; Commit() the bytes actually stored there.
  uint8_t *WritePointer() {
    Compact();
    return buffer_.data() + end_;
  }
  size_t WritableSize() const { return buffer_.size() - end_ + begin_; }
  void Commit(size_t count) { end_ += count; }

  // Appends a copy of data; returns how much fitted.
  size_t Append(const uint8_t *data, size_t size);

  const uint8_t *data() const { return buffer_.data() + begin_; }
  size_t size() const { return end_ - begin_; }
  // Stream offset of data()[0].
  uint64_t position() const { return position_; }
  void Consume(size_t count) {
    begin_ += count;
    position_ += count;
  }

 private:
  void Compact();

  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t position_ = 0;
};

inline void ByteWindow::Compact() {
  if (begin_ == 0) return;
  const size_t kept = end_ - begin_;
  if (kept > 0) std::memmove(buffer_.data(), buffer_.data() + begin_, kept);
  begin_ = 0;
  end_ = kept;
}

inline size_t ByteWindow::Append(const uint8_t *data, size_t size) {
  uint8_t *target = WritePointer();
  const size_t count = size < WritableSize() ? size : WritableSize();
  if (count > 0) std::memcpy(target, data, count);
  Commit(count);
  return count;
}

}  // namespace vz::ts
