// Big-endian fixed-width coding: every multi-byte field of the file passes here.
#pragma once

#include <cstdint>

namespace vz {

// Shifts rather than a memory copy fix the byte order on any host: 0x12DEAD34 is stored as 12 DE
// AD 34.
inline void PutBe32(uint8_t *dst, uint32_t value) {
  dst[0] = static_cast<uint8_t>(value >> 24);
  dst[1] = static_cast<uint8_t>(value >> 16);
  dst[2] = static_cast<uint8_t>(value >> 8);
  dst[3] = static_cast<uint8_t>(value);
}

inline void PutBe64(uint8_t *dst, uint64_t value) {
  PutBe32(dst, static_cast<uint32_t>(value >> 32));
  PutBe32(dst + 4, static_cast<uint32_t>(value));
}

inline uint32_t GetBe32(const uint8_t *src) {
  // Each byte is widened first: a bare uint8_t promotes to signed int, where src[0] << 24 could
  // reach the sign bit.
  return (uint32_t{src[0]} << 24) | (uint32_t{src[1]} << 16) | (uint32_t{src[2]} << 8) |
         uint32_t{src[3]};
}

inline uint64_t GetBe64(const uint8_t *src) {
  return (uint64_t{GetBe32(src)} << 32) | GetBe32(src + 4);
}

}  // namespace vz
