// Start codes (00 00 01) in elementary-stream bytes held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace vz::ts {

inline constexpr size_t kStartCodeSize = 3;  // 00 00 01

// Hands visit(at) each start code at es[at] (with at least one byte after
// it) in order, until visit returns an offset. memchr finds the zeros, so
// only bytes near start codes are looked at one by one.
template <class Visit>
std::optional<size_t> VisitStartCodes(const uint8_t *es, size_t size, Visit &&visit) {
  size_t at = 0;
  while (at + kStartCodeSize < size) {
    const void *zero = std::memchr(es + at, 0, size - at - kStartCodeSize);
    if (zero == nullptr) break;
    at = static_cast<size_t>(static_cast<const uint8_t *>(zero) - es);
    if (es[at + 1] != 0 || es[at + 2] != 1) {
      ++at;
      continue;
    }
    if (const std::optional<size_t> found = visit(at)) return found;
    at += kStartCodeSize;
  }
  return std::nullopt;
}

}  // namespace vz::ts
