/*
 * Rewrites the 33-bit, 90 kHz time fields in PES and TS packet headers, leaving sizes and
 * neighbouring bits alone. The PES functions check the start code and ask ParsePesHeader which
 * fields exist before they write; the PCR functions read the adaptation field directly and expect
 * a whole packet. No state is kept between calls.
 */
#include "cut/timestamps.h"

#include <cstring>

#include "ts/packet.h"
#include "ts/pes.h"
#include "ts/ts_constants.h"

namespace vz::tool {
namespace {

constexpr size_t kPtsDtsFlagsOffset = 7;
constexpr uint8_t kPtsFlag = 0x80;
constexpr uint8_t kDtsFlag = 0x40;
constexpr uint8_t kPcrFlag = 0x10;
constexpr size_t kPcrOffset = ts::kTsHeaderSize + 2;  // after the length and flags bytes
constexpr size_t kPcrBaseBytes = 5;                   // 33 bits, then 6 reserved, 9 extension
constexpr size_t kMinPcrFieldLength = 7;

void WriteTimestamp(uint8_t *field, uint64_t value) {
  // The 4-bit prefix and the marker bits stay as they were.
  field[0] = static_cast<uint8_t>((field[0] & 0xF1) | (((value >> 30) & 0x07) << 1));
  field[1] = static_cast<uint8_t>(value >> 22);
  field[2] = static_cast<uint8_t>((((value >> 15) & 0x7F) << 1) | (field[2] & 0x01));
  field[3] = static_cast<uint8_t>(value >> 7);
  field[4] = static_cast<uint8_t>(((value & 0x7F) << 1) | (field[4] & 0x01));
}

// The mask makes the sum wrap, so a delta of 2^33 - 90000 moves a field back one second: 180000
// becomes 90000.
void ShiftField(uint8_t *field, uint64_t delta) {
  WriteTimestamp(field, (ts::ReadTimestamp(field) + delta) & ts::kPtsMask);
}

}  // namespace

bool ShiftPesTimestamps(uint8_t *pes, size_t size, uint64_t delta) {
  if (size < ts::kPesFixedHeaderSize || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return false;
  const ts::PesHeader header = ts::ParsePesHeader(pes, size);
  if (!header.valid) return false;
  const uint8_t flags = pes[kPtsDtsFlagsOffset];
  // With the PTS flag clear there is nothing to move, which is success; a flagged PTS that the
  // parser did not report is a failure.
  if (!header.has_pts) return (flags & kPtsFlag) == 0;
  if (delta == 0) return true;
  ShiftField(pes + ts::kPesFixedHeaderSize, delta);
  if (header.has_dts && (flags & kDtsFlag) != 0) {
    ShiftField(pes + ts::kPesFixedHeaderSize + ts::kPesTimestampSize, delta);
  }
  return true;
}

void SetPesDts(uint8_t *pes, size_t size, uint64_t dts) {
  if (size < ts::kPesFixedHeaderSize || pes[0] != 0 || pes[1] != 0 || pes[2] != 1) return;
  const ts::PesHeader header = ts::ParsePesHeader(pes, size);
  // A PES without a DTS stays as it is: adding the field would change the header's length.
  if (header.valid && header.has_dts && (pes[kPtsDtsFlagsOffset] & kDtsFlag) != 0) {
    WriteTimestamp(pes + ts::kPesFixedHeaderSize + ts::kPesTimestampSize, dts & ts::kPtsMask);
  }
}

std::optional<uint64_t> PcrBase(const uint8_t *packet) {
  if ((packet[3] & ts::kAdaptationFieldBit) == 0) return std::nullopt;
  const size_t length = packet[ts::kTsHeaderSize];
  // The length is tested first: with a length of 0, the next byte is no flags byte.
  if (length < kMinPcrFieldLength || (packet[ts::kTsHeaderSize + 1] & kPcrFlag) == 0)
    return std::nullopt;
  const uint8_t *field = packet + kPcrOffset;
  uint64_t base = 0;
  for (size_t i = 0; i < kPcrBaseBytes; ++i) base = (base << 8) | field[i];
  // Five bytes hold 40 bits; the 7 below the base are reserved bits and the extension's top bit.
  return base >> 7;
}

void ShiftPcr(uint8_t *packet, uint64_t delta) {
  const std::optional<uint64_t> pcr = delta == 0 ? std::nullopt : PcrBase(packet);
  if (!pcr) return;
  uint8_t *field = packet + kPcrOffset;
  // The extension stays as it is, since delta is in whole 90 kHz ticks.
  const uint64_t low_bits = field[4] & 0x7F;
  const uint64_t base = (*pcr + delta) & ts::kPtsMask;
  field[0] = static_cast<uint8_t>(base >> 25);
  field[1] = static_cast<uint8_t>(base >> 17);
  field[2] = static_cast<uint8_t>(base >> 9);
  field[3] = static_cast<uint8_t>(base >> 1);
  field[4] = static_cast<uint8_t>(((base & 0x01) << 7) | low_bits);
}

// source must carry a PCR, as nothing here checks for one, and must not overlap out, which is
// overwritten first.
void MakePcrPacket(const uint8_t *source, uint16_t pid, uint8_t *out) {
  constexpr size_t kPcrFieldSize = 6;  // 33-bit base, 6 reserved bits, 9-bit extension
  std::memset(out, 0xFF, ts::kTsPacketSize);
  out[0] = ts::kSyncByte;
  out[1] = static_cast<uint8_t>((pid >> 8) & 0x1F);  // no unit start, no error flag
  out[2] = static_cast<uint8_t>(pid);
  out[3] = static_cast<uint8_t>(ts::kAdaptationFieldBit | (source[3] & ts::kContinuityMask));
  // 188 - 4 - 1 = 183: the adaptation field fills the packet, and the 0xFF bytes after the PCR are
  // its stuffing.
  out[ts::kTsHeaderSize] = static_cast<uint8_t>(ts::kTsPacketSize - ts::kTsHeaderSize - 1);
  out[ts::kTsHeaderSize + 1] = kPcrFlag;
  std::memcpy(out + kPcrOffset, source + kPcrOffset, kPcrFieldSize);
}

}  // namespace vz::tool
