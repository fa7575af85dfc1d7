// PES header decoding: where the elementary-stream bytes start and the PTS
// and DTS. The header may arrive split over packets; PesHeaderCollector
// gathers its bytes in a small fixed buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vz::ts {

inline constexpr size_t kPesFixedHeaderSize = 9;
inline constexpr size_t kMaxPesHeaderDataLength = 255;
inline constexpr size_t kMaxPesHeaderSize = kPesFixedHeaderSize + kMaxPesHeaderDataLength;
inline constexpr size_t kPesTimestampSize = 5;
// packet_start_code_prefix, stream_id and PES_packet_length; the length
// counts the bytes after it, 0 leaving it open (video only).
inline constexpr size_t kPesStreamIdOffset = 3;
inline constexpr size_t kPesLengthOffset = 4;
inline constexpr size_t kPesShortHeaderSize = 6;
inline constexpr size_t kMaxPesLength = 0xFFFF;

inline size_t PesLengthOf(const uint8_t *pes) {
  return (static_cast<size_t>(pes[kPesLengthOffset]) << 8) | pes[kPesLengthOffset + 1];
}

inline void PutPesLength(uint8_t *pes, size_t length) {
  pes[kPesLengthOffset] = static_cast<uint8_t>(length >> 8);
  pes[kPesLengthOffset + 1] = static_cast<uint8_t>(length);
}

struct PesHeader {
  bool valid = false;  // starts with a packet start code prefix
  bool has_pts = false;
  bool has_dts = false;
  uint64_t pts = 0;        // 33 bits
  uint64_t dts = 0;        // 33 bits
  size_t header_size = 0;  // ES bytes start here
};

// Reads the 33-bit value of a 5-byte PTS or DTS field.
uint64_t ReadTimestamp(const uint8_t *field);

// Bytes the header needs, once data[0..size) shows it (0: not yet known).
size_t PesHeaderSize(const uint8_t *data, size_t size);
// data holds at least PesHeaderSize() bytes, or the header is invalid.
PesHeader ParsePesHeader(const uint8_t *data, size_t size);

class PesHeaderCollector {
 public:
  void Start() { filled_ = 0, done_ = false; }
  bool done() const { return done_; }
  // Takes header bytes from a payload; returns how many were header bytes.
  // Once done(), header() holds the result.
  size_t Add(const uint8_t *data, size_t size);
  const PesHeader &header() const { return header_; }

 private:
  std::array<uint8_t, kMaxPesHeaderSize> buffer_{};
  size_t filled_ = 0;
  bool done_ = false;
  PesHeader header_;
};

}  // namespace vz::ts
