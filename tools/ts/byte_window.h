// A fixed buffer that is filled at its end and consumed at its front; the
// unconsumed tail moves to the front before the next fill, so a parser sees
// contiguous bytes across reads without the stream ever being held whole.
// A byte is kept at an address equal to its file offset modulo a cache
// line: the kernel then copies a read from the page cache line for line,
// where a copy between differently aligned lines costs up to a quarter more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vz::ts {

class ByteWindow {
 public:
  // first_offset: the file offset of the first byte to come, when it is not
  // 0 (only where bytes sit depends on it).
  explicit ByteWindow(size_t capacity, uint64_t first_offset = 0)
      : buffer_(capacity + kAlignment), first_offset_(first_offset) {}

  // Room to read into; Commit() the bytes actually stored there.
  uint8_t *WritePointer() {
    Compact();
    return buffer_.data() + end_;
  }
  // What fits once the unconsumed bytes have moved to the front.
  size_t WritableSize() const { return buffer_.size() - kAlignment - (end_ - begin_); }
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
  static constexpr size_t kAlignment = 64;

  void Compact();

  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t position_ = 0;
  uint64_t first_offset_;
};

inline void ByteWindow::Compact() {
  const auto base = reinterpret_cast<uintptr_t>(buffer_.data());
  const size_t front = static_cast<size_t>((first_offset_ + position_ - base) % kAlignment);
  if (begin_ == front) return;
  const size_t kept = end_ - begin_;
  if (kept > 0) std::memmove(buffer_.data() + front, buffer_.data() + begin_, kept);
  begin_ = front;
  end_ = front + kept;
}

inline size_t ByteWindow::Append(const uint8_t *data, size_t size) {
  uint8_t *target = WritePointer();
  const size_t count = size < WritableSize() ? size : WritableSize();
  if (count > 0) std::memcpy(target, data, count);
  Commit(count);
  return count;
}

}  // namespace vz::ts
