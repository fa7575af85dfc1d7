/*
 * Turns a NAL unit's prefix into raw bytes and back: UnescapeUnit notes where it dropped escape
 * bytes, SeamAfter picks the raw cut, EscapedOffset maps it back into the unit, and AppendEscaped
 * escapes the rewritten bytes.
 */
#include "splice/nal_escape.h"

#include <algorithm>

namespace vz::tool {
namespace {

constexpr uint8_t kEscapeByte = 0x03;
constexpr uint8_t kLargestEscapedByte = 0x03;
constexpr int kZerosBeforeEscape = 2;

}  // namespace

size_t UnescapedPrefix::EscapedOffset(size_t index) const {
  // An escape recorded at index itself counts, as it lies before that byte: 00 00 03 01 gives
  // escapes {2}, so raw byte 2 lies at 3.
  const auto before = std::upper_bound(escapes.begin(), escapes.end(), index) - escapes.begin();
  return index + static_cast<size_t>(before);
}

UnescapedPrefix UnescapeUnit(const uint8_t *unit, size_t size, size_t max_rbsp) {
  UnescapedPrefix prefix;
  prefix.rbsp.reserve(std::min(size, max_rbsp));
  int zeros = 0;
  size_t next = 0;
  while (next < size && prefix.rbsp.size() < max_rbsp) {
    if (zeros >= kZerosBeforeEscape && unit[next] == kEscapeByte) {
      prefix.escapes.push_back(prefix.rbsp.size());
      zeros = 0;
      ++next;
      continue;
    }
    const uint8_t byte = unit[next++];
    zeros = byte == 0 ? zeros + 1 : 0;
    prefix.rbsp.push_back(byte);
  }
  // An escape byte ending the unit belongs to the prefix too.
  if (next < size && zeros >= kZerosBeforeEscape && unit[next] == kEscapeByte && next + 1 == size)
    ++next;
  prefix.whole = next == size;
  return prefix;
}

void AppendEscaped(const uint8_t *rbsp, size_t size, std::vector<uint8_t> &out) {
  int zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    if (zeros >= kZerosBeforeEscape && rbsp[i] <= kLargestEscapedByte) {
      out.push_back(kEscapeByte);
      // The escape byte breaks the run, so raw 00 00 00 00 01 becomes 00 00 03 00 00 03 01.
      zeros = 0;
    }
    out.push_back(rbsp[i]);
    zeros = rbsp[i] == 0 ? zeros + 1 : 0;
  }
  if (zeros >= kZerosBeforeEscape) out.push_back(kEscapeByte);
}

size_t SeamAfter(const UnescapedPrefix &prefix, size_t first_untouched) {
  for (size_t i = first_untouched; i < prefix.rbsp.size(); ++i) {
    // A length, not an index, so 0 can only mean none was found.
    if (prefix.rbsp[i] != 0) return i + 1;
  }
  return 0;
}

}  // namespace vz::tool
