// Reads bits and Exp-Golomb codes from raw (unescaped) bytes, keeping the
// bit position, which a rewrite needs. Reading past the end sets failed()
// and yields zeros.
#pragma once

#include <cstddef>
#include <cstdint>

#include "video/bit_reader.h"

namespace vz::tool {

class RbspReader {
 public:
  RbspReader(const uint8_t *data, size_t size) : data_(data), size_bits_(size * kBitsPerByte) {}

  uint32_t ReadBit() {
    if (position_ >= size_bits_) {
      failed_ = true;
      return 0;
    }
    const uint8_t byte = data_[position_ / kBitsPerByte];
    const uint32_t bit = (byte >> (kBitsPerByte - 1 - position_ % kBitsPerByte)) & 1u;
    ++position_;
    return bit;
  }
  // At most 32 bits.
  uint32_t ReadBits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | ReadBit();
    return value;
  }
  // ue(v); codes of more than 31 leading zeros fail.
  uint32_t ReadUe() {
    int leading_zeros = 0;
    while (ReadBit() == 0) {
      if (failed_ || ++leading_zeros > kMaxUeLeadingZeros) {
        failed_ = true;
        return 0;
      }
    }
    if (leading_zeros == 0) return 0;
    return ((1u << leading_zeros) - 1u) + ReadBits(leading_zeros);
  }
  int64_t ReadSe() { return ts::BitReader::SignedFromUe(ReadUe()); }
  void SkipBits(size_t count) {
    if (count > size_bits_ - position_) {
      position_ = size_bits_;
      failed_ = true;
      return;
    }
    position_ += count;
  }

  size_t position() const { return position_; }  // in bits
  bool failed() const { return failed_; }

 private:
  static constexpr size_t kBitsPerByte = 8;
  static constexpr int kMaxUeLeadingZeros = 31;

  const uint8_t *data_;
  size_t size_bits_;
  size_t position_ = 0;
  bool failed_ = false;
};

}  // namespace vz::tool
