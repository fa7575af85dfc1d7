/*
 * Decodes records of an index file held in memory, and can overwrite single fields. The record
 * readers compute a record's start with the header's offset functions and fetch each field through
 * BeAt, whose bounds-checked at() does the throwing. Lookups chain: a Stream's section_table is
 * the table for ReadSection, and a Section's block is the block for ReadCoarse and ReadFine.
 */
#include "support/index_layout.h"

namespace vz::test::raw {

uint64_t BeAt(const std::string &bytes, uint64_t offset, uint64_t size) {
  uint64_t value = 0;
  for (uint64_t i = 0; i < size; ++i) {
    // The cast stops a signed char such as 0xFF from sign-extending over the bytes already
    // gathered.
    value = (value << 8) | static_cast<uint8_t>(bytes.at(offset + i));
  }
  return value;
}

uint32_t Be32At(const std::string &bytes, uint64_t offset) {
  return static_cast<uint32_t>(BeAt(bytes, offset, 4));
}

uint64_t Be64At(const std::string &bytes, uint64_t offset) { return BeAt(bytes, offset, 8); }

void PutBeAt(std::string &bytes, uint64_t offset, uint64_t size, uint64_t value) {
  for (uint64_t i = 0; i < size; ++i) {
    // For size 2 and value 0x1234 the shifts are 8 and 0, storing 0x12 then 0x34. Higher bits of
    // value are dropped.
    bytes.at(offset + i) = static_cast<char>(value >> (8 * (size - 1 - i)));
  }
}

// Record 1 starts at 10 + 25 = 35, so its PID is read at 36. The present byte is returned, not
// checked.
Stream ReadStream(const std::string &bytes, uint32_t n) {
  const uint64_t at = StreamAt(n);
  return {static_cast<uint8_t>(bytes.at(at)), Be32At(bytes, at + kStreamPid),
          Be32At(bytes, at + kStreamSectionTable), Be64At(bytes, at + kStreamFirstPts),
          Be64At(bytes, at + kStreamLastPts)};
}

Section ReadSection(const std::string &bytes, uint64_t table, uint32_t s) {
  const uint64_t at = SectionAt(table, s);
  return {static_cast<uint8_t>(bytes.at(at)),   Be64At(bytes, at + kSectionStart),
          Be64At(bytes, at + kSectionLast),     Be64At(bytes, at + kSectionBase),
          Be32At(bytes, at + kSectionBlock),    Be32At(bytes, at + kSectionCoarseCount),
          Be32At(bytes, at + kSectionFineCount)};
}

Coarse ReadCoarse(const std::string &bytes, uint64_t block, uint32_t k) {
  const uint64_t at = CoarseAt(block, k);
  return {Be32At(bytes, at), Be32At(bytes, at + kCoarseFirstFine),
          Be32At(bytes, at + kCoarseFineCount)};
}

// Fine record 2 starts at block + 192 + 2 * 16 = block + 224, past the 16 coarse records.
Fine ReadFine(const std::string &bytes, uint64_t block, uint32_t i) {
  const uint64_t at = FineAt(block, i);
  return {Be32At(bytes, at), Be64At(bytes, at + kFinePosition), Be32At(bytes, at + kFineTag)};
}

}  // namespace vz::test::raw
