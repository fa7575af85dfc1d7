/*
 * Decodes PES headers, whether they lie whole in one payload or arrive in pieces. PesHeaderSize()
 * tells from the bytes at hand how long the header is, or 0 while that is still open, and
 * ParsePesHeader() decodes it once they are all there. PesHeaderCollector::Add() drives both,
 * going through its buffer only when the first payload does not hold the whole header.
 */
#include "ts/pes.h"

#include <algorithm>
#include <cstring>

namespace vz::ts {
namespace {

constexpr size_t kStreamIdOffset = 3;
constexpr size_t kFlagsOffset = 6;
constexpr size_t kPtsDtsFlagsOffset = 7;
constexpr size_t kHeaderDataLengthOffset = 8;
constexpr size_t kShortHeaderSize = 6;  // start code, stream_id, length
constexpr uint8_t kMarkerMask = 0xC0;
constexpr uint8_t kMarkerBits = 0x80;
constexpr uint8_t kPtsFlag = 0x80;
constexpr uint8_t kDtsFlag = 0x40;

// Streams whose PES header stops after PES_packet_length.
bool HasShortHeader(uint8_t stream_id) {
  constexpr uint8_t kProgramStreamMap = 0xBC;
  constexpr uint8_t kPaddingStream = 0xBE;
  constexpr uint8_t kPrivateStream2 = 0xBF;
  constexpr uint8_t kEcmStream = 0xF0;
  constexpr uint8_t kEmmStream = 0xF1;
  constexpr uint8_t kDsmccStream = 0xF2;
  constexpr uint8_t kTypeEStream = 0xF8;
  constexpr uint8_t kDirectoryStream = 0xFF;
  switch (stream_id) {
    case kProgramStreamMap:
    case kPaddingStream:
    case kPrivateStream2:
    case kEcmStream:
    case kEmmStream:
    case kDsmccStream:
    case kTypeEStream:
    case kDirectoryStream:
      return true;
    default:
      return false;
  }
}

bool HasStartCodePrefix(const uint8_t *data) {
  return data[0] == 0 && data[1] == 0 && data[2] == 1;
}

}  // namespace

// The shifts drop the marker bit that ends bytes 0, 2 and 4. For example, 21 00 05 BF 21 (hex)
// gives (2 << 15) + (191 << 7) + 16 = 90000.
uint64_t ReadTimestamp(const uint8_t *field) {
  constexpr int kTopShift = 30;
  constexpr int kMiddleHighShift = 22;
  constexpr int kMiddleLowShift = 15;
  constexpr int kLowHighShift = 7;
  constexpr uint8_t kTopBitsMask = 0x07;
  return (static_cast<uint64_t>((field[0] >> 1) & kTopBitsMask) << kTopShift) |
         (static_cast<uint64_t>(field[1]) << kMiddleHighShift) |
         (static_cast<uint64_t>(field[2] >> 1) << kMiddleLowShift) |
         (static_cast<uint64_t>(field[3]) << kLowHighShift) | static_cast<uint64_t>(field[4] >> 1);
}

size_t PesHeaderSize(const uint8_t *data, size_t size) {
  if (size <= kStreamIdOffset) return 0;
  // Any nonzero size lets the collector finish, and ParsePesHeader() then reports the header as
  // invalid.
  if (!HasStartCodePrefix(data)) return kShortHeaderSize;  // invalid: decided early
  if (HasShortHeader(data[kStreamIdOffset])) return kShortHeaderSize;
  if (size < kPesFixedHeaderSize) return 0;
  return kPesFixedHeaderSize + data[kHeaderDataLengthOffset];
}

PesHeader ParsePesHeader(const uint8_t *data, size_t size) {
  PesHeader header;
  if (size < kShortHeaderSize || !HasStartCodePrefix(data)) return header;
  header.valid = true;
  if (HasShortHeader(data[kStreamIdOffset])) {
    header.header_size = kShortHeaderSize;
    return header;
  }
  if (size < kPesFixedHeaderSize || (data[kFlagsOffset] & kMarkerMask) != kMarkerBits) {
    header.valid = false;
    return header;
  }
  const size_t data_length = data[kHeaderDataLengthOffset];
  header.header_size = kPesFixedHeaderSize + data_length;
  if (header.header_size > size) {
    header.valid = false;
    return header;
  }
  const uint8_t flags = data[kPtsDtsFlagsOffset];
  const uint8_t *fields = data + kPesFixedHeaderSize;
  // A flag whose field does not fit in data_length is ignored and the header stays valid. The DTS
  // follows the PTS, so it is read only when a PTS was.
  if ((flags & kPtsFlag) != 0 && data_length >= kPesTimestampSize) {
    header.has_pts = true;
    header.pts = ReadTimestamp(fields);
    if ((flags & kDtsFlag) != 0 && data_length >= 2 * kPesTimestampSize) {
      header.has_dts = true;
      header.dts = ReadTimestamp(fields + kPesTimestampSize);
    }
  }
  return header;
}

size_t PesHeaderCollector::Add(const uint8_t *data, size_t size) {
  if (filled_ == 0 && !done_) {
    // Most headers lie whole in the packet that starts the PES: read there.
    const size_t needed = PesHeaderSize(data, size);
    if (needed != 0 && needed <= size) {
      header_ = ParsePesHeader(data, needed);
      done_ = true;
      return needed;
    }
  }
  // The buffer fills in stages, as each length becomes known: 4 bytes, then 6 or 9, then 9 plus
  // the data length. With a data length of 10 and a first payload of 7 bytes, this call takes 7
  // and the next takes 2 and then 10, returning 12.
  size_t taken = 0;
  while (!done_) {
    size_t needed = PesHeaderSize(buffer_.data(), filled_);
    if (needed == 0) {
      // Not yet known: grow to the next point where it can be told.
      needed = filled_ <= kStreamIdOffset ? kStreamIdOffset + 1 : kPesFixedHeaderSize;
    } else if (filled_ >= needed) {
      header_ = ParsePesHeader(buffer_.data(), filled_);
      done_ = true;
      break;
    }
    if (taken == size) break;
    // Never copies past the needed size, so elementary-stream bytes stay with the caller and
    // filled_ cannot exceed the buffer, which fits the longest header (9 + 255).
    const size_t count = std::min(needed - filled_, size - taken);
    std::memcpy(buffer_.data() + filled_, data + taken, count);
    filled_ += count;
    taken += count;
  }
  return taken;
}

}  // namespace vz::ts
