// Reads bits and Exp-Golomb codes from a NAL unit's bytes, dropping the
// emulation-prevention bytes (00 00 03) on the way. Reading past the end
// sets failed() and yields zeros, so parsers need no length checks of
// their own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vz::ts {

class BitReader {
 public:
  BitReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  uint32_t ReadBit();
  uint32_t ReadBits(int count);  // count <= 32
  // ue(v); codes longer than 32 bits fail.
  uint32_t ReadUe();
  void SkipBits(int count);
  bool failed() const { return failed_; }

 private:
  bool LoadByte();

  const uint8_t *data_;
  size_t size_;
  size_t next_ = 0;   // next byte to load
  int zeros_ = 0;     // zero bytes just loaded, for emulation prevention
  uint8_t byte_ = 0;  // current byte
  int bits_left_ = 0;
  bool failed_ = false;
};

}  // namespace vz::ts
