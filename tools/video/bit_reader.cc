#include "video/bit_reader.h"

#include <cstring>

namespace vz::ts {
namespace {

constexpr uint8_t kEmulationPreventionByte = 0x03;
constexpr int kZerosBeforeEscape = 2;
constexpr int kMaxUeLeadingZeros = 31;
constexpr int kMaxReadBits = 32;
constexpr int kWordBytes = 8;
constexpr uint64_t kLowBytes = 0x0101'0101'0101'0101ull;
constexpr uint64_t kHighBits = 0x8080'8080'8080'8080ull;

}  // namespace

bool BitReader::FillWord() {
  if (zeros_ >= kZerosBeforeEscape || size_ - next_ < sizeof(uint64_t)) return false;
  const int room = (kCacheBits - cached_) / kBitsPerByte;
  uint64_t word = 0;
  std::memcpy(&word, data_ + next_, sizeof word);
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  const uint64_t taken =
      room >= kWordBytes ? ~uint64_t{0} : ~(~uint64_t{0} >> (room * kBitsPerByte));
  // A zero byte among those taken may begin an escape: the bytes go one by one.
  const uint64_t lanes = word | ~taken;
  if (((lanes - kLowBytes) & ~lanes & kHighBits) != 0) return false;
  cache_ |= (word & taken) >> cached_;
  cached_ += room * kBitsPerByte;
  next_ += static_cast<size_t>(room);
  zeros_ = 0;
  return true;
}

void BitReader::Fill() {
  if (FillWord()) return;
  while (cached_ <= kCacheBits - kBitsPerByte) {
    if (next_ < size_ && zeros_ >= kZerosBeforeEscape && data_[next_] == kEmulationPreventionByte) {
      ++next_;
      zeros_ = 0;
    }
    if (next_ >= size_) return;
    const uint8_t byte = data_[next_++];
    zeros_ = byte == 0 ? zeros_ + 1 : 0;
    cache_ |= uint64_t{byte} << (kCacheBits - kBitsPerByte - cached_);
    cached_ += kBitsPerByte;
  }
}

void BitReader::Drop(int count) {
  cache_ = count >= kCacheBits ? 0 : cache_ << count;
  cached_ -= count;
}

uint32_t BitReader::ReadBits(int count) {
  if (count <= 0) return 0;
  // A wider read keeps its last 32 bits, as shifting them in one by one would.
  for (int wide = count - kMaxReadBits; wide > 0; wide -= kMaxReadBits)
    ReadBits(wide < kMaxReadBits ? wide : kMaxReadBits);
  if (count > kMaxReadBits) count = kMaxReadBits;
  if (cached_ < count) Fill();
  // Bits past the end read as zeros, which is what the cache holds there.
  const auto value = static_cast<uint32_t>(cache_ >> (kCacheBits - count));
  if (cached_ < count) {
    failed_ = true;
    Drop(cached_);
  } else {
    Drop(count);
  }
  return value;
}

void BitReader::SkipBits(int count) {
  while (count > 0 && !failed_) {
    const int step = count < kMaxReadBits ? count : kMaxReadBits;
    ReadBits(step);
    count -= step;
  }
}

uint32_t BitReader::ReadUe() {
  if (failed_) {
    // After a failure a code ends at its first bit, whatever it is.
    ReadBits(1);
    return 0;
  }
  if (cached_ <= kMaxUeLeadingZeros) Fill();
  const int leading_zeros = cache_ == 0 ? kCacheBits : __builtin_clzll(cache_);
  if (leading_zeros > kMaxUeLeadingZeros || leading_zeros >= cached_) {
    // Too long, or no 1 bit before the end: the zeros read so far are gone.
    const int zeros_read = cached_ < kMaxUeLeadingZeros + 1 ? cached_ : kMaxUeLeadingZeros + 1;
    Drop(zeros_read);
    failed_ = true;
    return 0;
  }
  Drop(leading_zeros + 1);
  if (leading_zeros == 0) return 0;
  return ((1u << leading_zeros) - 1u) + ReadBits(leading_zeros);
}

}  // namespace vz::ts
