#include "video/bit_reader.h"

namespace vz::ts {
namespace {

constexpr uint8_t kEmulationPreventionByte = 0x03;
constexpr int kZerosBeforeEscape = 2;
constexpr int kBitsPerByte = 8;
constexpr int kMaxUeLeadingZeros = 31;

}  // namespace

bool BitReader::LoadByte() {
  if (next_ < size_ && zeros_ >= kZerosBeforeEscape && data_[next_] == kEmulationPreventionByte) {
    ++next_;
    zeros_ = 0;
  }
  if (next_ >= size_) {
    failed_ = true;
    return false;
  }
  byte_ = data_[next_++];
  zeros_ = byte_ == 0 ? zeros_ + 1 : 0;
  bits_left_ = kBitsPerByte;
  return true;
}

uint32_t BitReader::ReadBit() {
  if (bits_left_ == 0 && !LoadByte()) return 0;
  --bits_left_;
  return (byte_ >> bits_left_) & 1u;
}

uint32_t BitReader::ReadBits(int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 1) | ReadBit();
  return value;
}

void BitReader::SkipBits(int count) {
  for (int i = 0; i < count && !failed_; ++i) ReadBit();
}

uint32_t BitReader::ReadUe() {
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

}  // namespace vz::ts
