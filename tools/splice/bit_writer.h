// Writes bits and Exp-Golomb codes into bytes, most significant bit first:
// the raw bytes (RBSP) of a NAL unit, escaped apart (nal_escape.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vz::tool {

class BitWriter {
 public:
  static constexpr int kBitsPerByte = 8;

  void WriteBit(bool bit) {
    if (bits_ % kBitsPerByte == 0) bytes_.push_back(0);
    if (bit) bytes_.back() |= static_cast<uint8_t>(0x80u >> (bits_ % kBitsPerByte));
    ++bits_;
  }
  // The count (at most 64) low bits of value, the highest first.
  void WriteBits(uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) WriteBit(((value >> i) & 1u) != 0);
  }
  // ue(v): as many zeros as the value + 1 has bits after its first, then
  // the value + 1.
  void WriteUe(uint32_t value) {
    const uint64_t code = uint64_t{value} + 1;
    const int length = BitLength(code);
    WriteBits(0, length - 1);
    WriteBits(code, length);
  }
  // se(v): positive values on the odd codes, the others on the even.
  void WriteSe(int32_t value) {
    const int64_t wide = value;
    WriteUe(static_cast<uint32_t>(wide > 0 ? 2 * wide - 1 : -2 * wide));
  }
  // Ones up to the next byte boundary (cabac_alignment_one_bit).
  void AlignWithOnes() {
    while (bits_ % kBitsPerByte != 0) WriteBit(true);
  }
  // A stop bit and zeros up to the next byte boundary (rbsp_trailing_bits).
  void WriteTrailingBits() {
    WriteBit(true);
    while (bits_ % kBitsPerByte != 0) WriteBit(false);
  }

  size_t bit_count() const { return bits_; }
  const std::vector<uint8_t> &bytes() const { return bytes_; }
  std::vector<uint8_t> TakeBytes() { return std::move(bytes_); }

  // How many bits ue(v) takes for value.
  static int UeLength(uint32_t value) { return 2 * BitLength(uint64_t{value} + 1) - 1; }

 private:
  static int BitLength(uint64_t value) {
    int length = 0;
    for (; value != 0; value >>= 1) ++length;
    return length;
  }

  std::vector<uint8_t> bytes_;
  size_t bits_ = 0;
};

}  // namespace vz::tool
