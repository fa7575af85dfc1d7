// A NAL unit's escaped bytes and its raw bytes (RBSP): 00 00 03 in the
// unit stands for 00 00 in the raw bytes. An edit rewrites the raw bytes of
// a prefix and escapes them again, so it must know where each raw byte lay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vz::tool {

struct UnescapedPrefix {
  std::vector<uint8_t> rbsp;
  // The raw indexes before which an escape byte was dropped, in order.
  std::vector<size_t> escapes;
  bool whole = false;  // the prefix is the whole unit

  // Where raw byte `index` lies in the escaped unit.
  size_t EscapedOffset(size_t index) const;
};

// The raw bytes of unit[0..size), at most max_rbsp of them.
UnescapedPrefix UnescapeUnit(const uint8_t *unit, size_t size, size_t max_rbsp);

// Appends rbsp escaped: an escape byte wherever two zeros would be followed
// by a byte of 3 or less, and after two zeros at the end, where the bytes
// that follow are not known.
void AppendEscaped(const uint8_t *rbsp, size_t size, std::vector<uint8_t> &out);

// The raw length of a prefix that can be rewritten and re-escaped while the
// escaped unit after it stays as it is: it ends with a nonzero byte at or
// after `first_untouched`, so no 00 00 pattern can span the seam. 0 when
// the prefix holds no such byte.
size_t SeamAfter(const UnescapedPrefix &prefix, size_t first_untouched);

}  // namespace vz::tool
