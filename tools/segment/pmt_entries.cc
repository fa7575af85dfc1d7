/*
 * Walks the stream loop of a PMT section and notes where each entry and its descriptors lie, so
 * that CorrectAudioTypes can patch a type in place.
 */
#include "segment/pmt_entries.h"

namespace vz::tool {
namespace {

constexpr size_t kLongHeaderSize = 8;
constexpr size_t kPmtFixedSize = 4;
constexpr size_t kStreamHeaderSize = 5;
constexpr size_t kCrcSize = 4;

// The top 4 bits are not part of the length: 0xF0 0x12 gives 18.
size_t Length12(const uint8_t *p) { return static_cast<size_t>(((p[0] & 0x0F) << 8) | p[1]); }

}  // namespace

std::vector<PmtEntry> PmtEntries(const std::vector<uint8_t> &pmt) {
  std::vector<PmtEntry> entries;
  if (pmt.size() < kLongHeaderSize + kPmtFixedSize + kCrcSize) return entries;
  const size_t body_end = pmt.size() - kCrcSize;
  size_t at = kLongHeaderSize + kPmtFixedSize + Length12(pmt.data() + kLongHeaderSize + 2);
  while (at + kStreamHeaderSize <= body_end) {
    PmtEntry entry;
    entry.stream_type = pmt[at];
    entry.pid = static_cast<uint16_t>(((pmt[at + 1] & 0x1F) << 8) | pmt[at + 2]);
    entry.offset = at;
    entry.descriptors = at + kStreamHeaderSize;
    entry.descriptors_size = Length12(pmt.data() + at + 3);
    // A length reaching into the CRC leaves the next entry's place unknown too, so the walk ends
    // here.
    if (entry.descriptors + entry.descriptors_size > body_end) break;
    entries.push_back(entry);
    at = entry.descriptors + entry.descriptors_size;
  }
  return entries;
}

}  // namespace vz::tool
