// Reads bits and Exp-Golomb codes from a NAL unit's bytes, dropping the
// emulation-prevention bytes (00 00 03) on the way. Reading past the end
// sets failed() and yields zeros, so parsers need no length checks of
// their own.
//
// Unescaped bytes are loaded ahead into a 64-bit word, so that a read of
// several bits, or of a whole ue(v) code, is a shift rather than a loop
// over its bits; failed() is still set only by a read past the end.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vz::ts {

class BitReader {
 public:
  BitReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  uint32_t ReadBit() { return ReadBits(1); }
  uint32_t ReadBits(int count);  // of more than 32, the last 32
  // ue(v); codes longer than 32 bits fail.
  uint32_t ReadUe();
  // se(v), mapped from ue(v).
  int64_t ReadSe() { return SignedFromUe(ReadUe()); }
  // The se(v) value that ue(v) code stands for: 1, -1, 2, -2, ...
  static int64_t SignedFromUe(uint32_t code) {
    const int64_t value = code;
    return value % 2 == 1 ? (value + 1) / 2 : -(value / 2);
  }
  void SkipBits(int count);
  bool failed() const { return failed_; }

 private:
  static constexpr int kCacheBits = 64;
  static constexpr int kBitsPerByte = 8;

  // Loads bytes until the cache holds more than kCacheBits - 8 bits or the
  // data ends.
  void Fill();
  // Fill() for the bytes that fit at once when none of them is zero (no
  // escape then); false when they must go one by one.
  bool FillWord();
  // Drops count bits (at most the cached ones) from the cache's top.
  void Drop(int count);

  const uint8_t *data_;
  size_t size_;
  size_t next_ = 0;     // next byte to load
  int zeros_ = 0;       // zero bytes just loaded, for emulation prevention
  uint64_t cache_ = 0;  // the next bits from the top; zeros below them
  int cached_ = 0;      // how many
  bool failed_ = false;
};

}  // namespace vz::ts
