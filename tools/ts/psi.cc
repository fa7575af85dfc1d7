/*
 * Decodes PAT and PMT sections into plain structs and answers small questions about section sizes
 * and descriptors. Both parsers first pass through BodyEnd, which checks the header and yields the
 * offset where the CRC begins; their loops then stay below that offset. The CRC value itself is
 * not checked here, which lets a caller parse a section that failed it and judge the result by
 * Pmt::whole.
 */
#include "ts/psi.h"

#include <algorithm>

namespace vz::ts {
namespace {

// Long-form section header: table_id, length, id, version, numbers.
constexpr size_t kLongHeaderSize = 8;
constexpr uint8_t kSectionSyntaxBit = 0x80;
constexpr uint8_t kCurrentNextBit = 0x01;
constexpr int kVersionShift = 1;
constexpr uint8_t kVersionMask = 0x1F;
constexpr uint8_t kPidHighMask = 0x1F;
constexpr uint8_t kLength12HighMask = 0x0F;
constexpr size_t kPatEntrySize = 4;
constexpr size_t kPmtFixedSize = 4;  // PCR_PID and program_info_length
constexpr size_t kDescriptorHeaderSize = 2;

uint16_t Read16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// The top three bits of the first byte are not part of the PID: E1 00 gives 0x100.
uint16_t ReadPid(const uint8_t *p) {
  return static_cast<uint16_t>(((p[0] & kPidHighMask) << 8) | p[1]);
}
size_t ReadLength12(const uint8_t *p) {
  return static_cast<size_t>(((p[0] & kLength12HighMask) << 8) | p[1]);
}

// Checks the long-form header; returns the end of the table body (before
// the CRC) or 0 when the section does not qualify.
size_t BodyEnd(const uint8_t *section, size_t size, uint8_t table_id) {
  if (size < kLongHeaderSize + kSectionCrcSize) return 0;
  if (section[0] != table_id || (section[1] & kSectionSyntaxBit) == 0) return 0;
  // A table announced for later use is refused, so callers see only tables in force.
  if ((section[5] & kCurrentNextBit) == 0) return 0;
  // The size must match exactly; trailing bytes disqualify a section as much as missing ones.
  if (SectionSize(section) != size) return 0;
  // At least 8 after the size check above, so 0 is free to mean failure.
  return size - kSectionCrcSize;
}

uint8_t VersionOf(const uint8_t *section) {
  return static_cast<uint8_t>((section[5] >> kVersionShift) & kVersionMask);
}

}  // namespace

// Needs three readable bytes. For 00 B0 0D the length field is 13 and the section 16 bytes; its
// PAT body then ends at 12, which leaves room for one 4-byte entry after the 8-byte header.
size_t SectionSize(const uint8_t *header) { return kSectionHeaderSize + ReadLength12(header + 1); }

bool StartsWholeSection(const uint8_t *payload, size_t size) {
  if (size < kPointerFieldSize) return false;
  const size_t start = kPointerFieldSize + payload[0];
  // SectionSize reads the three header bytes, so they must lie inside the payload first.
  if (start + kSectionHeaderSize > size) return false;
  return start + SectionSize(payload + start) <= size;
}

std::optional<Pat> ParsePat(const uint8_t *section, size_t size) {
  const size_t end = BodyEnd(section, size, kPatTableId);
  if (end == 0) return std::nullopt;
  Pat pat;
  pat.transport_stream_id = Read16(section + 3);
  pat.version = VersionOf(section);
  pat.section_number = section[6];
  pat.last_section_number = section[7];
  for (size_t at = kLongHeaderSize; at + kPatEntrySize <= end; at += kPatEntrySize) {
    const uint16_t number = Read16(section + at);
    if (number == 0) continue;
    pat.programs.push_back({number, ReadPid(section + at + 2)});
  }
  return pat;
}

std::optional<Pmt> ParsePmt(const uint8_t *section, size_t size) {
  const size_t end = BodyEnd(section, size, kPmtTableId);
  // The fixed PMT fields are read below without further checks, so they must fit before the CRC.
  if (end == 0 || kLongHeaderSize + kPmtFixedSize > end) return std::nullopt;
  Pmt pmt;
  pmt.program_number = Read16(section + 3);
  pmt.version = VersionOf(section);
  pmt.pcr_pid = ReadPid(section + kLongHeaderSize);
  size_t at = kLongHeaderSize + kPmtFixedSize + ReadLength12(section + kLongHeaderSize + 2);
  // program_info may claim more bytes than there are: no streams then.
  pmt.stream_loop_offset = std::min(at, end);
  while (at + kPmtStreamHeaderSize <= end) {
    const uint8_t type = section[at];
    const uint16_t pid = ReadPid(section + at + 1);
    const size_t entry_size = kPmtStreamHeaderSize + ReadLength12(section + at + 3);
    // Streams already read are kept; whole then comes out false because at stops short of end.
    if (at + entry_size > end) break;  // a stream whose descriptors overrun is not trusted
    pmt.streams.push_back({type, pid, at, entry_size});
    at += entry_size;
  }
  // In a 23-byte section end is 19: with no program_info, one stream with 2 descriptor bytes runs
  // from 12 to 19 and the PMT is whole. Leftover bytes or an overlong program_info make it false.
  pmt.whole = at == end;
  pmt.section.assign(section, section + size);
  return pmt;
}

bool HasDescriptor(const uint8_t *descriptors, size_t size, uint8_t tag) {
  // The condition keeps both header bytes in range, and the step reads the length only after it
  // held. A length that overruns simply ends the loop.
  for (size_t at = 0; at + kDescriptorHeaderSize <= size;
       at += kDescriptorHeaderSize + descriptors[at + 1]) {
    if (descriptors[at] == tag) return true;
  }
  return false;
}

}  // namespace vz::ts
