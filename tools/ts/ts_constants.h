// Numbers of the MPEG transport stream syntax the parser relies on.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vz::ts {

inline constexpr size_t kTsPacketSize = 188;
// M2TS packets carry a 4-byte arrival timestamp before the 188-byte packet.
inline constexpr size_t kM2tsPrefixSize = 4;
inline constexpr size_t kM2tsPacketSize = kTsPacketSize + kM2tsPrefixSize;
inline constexpr size_t kMaxPacketSize = kM2tsPacketSize;
inline constexpr uint8_t kSyncByte = 0x47;
inline constexpr size_t kTsHeaderSize = 4;

inline constexpr uint16_t kPatPid = 0x0000;
inline constexpr uint16_t kNullPid = 0x1FFF;
inline constexpr uint16_t kMaxPid = 0x1FFF;

// PTS and DTS count a 90 kHz clock in 33 bits.
inline constexpr uint64_t kPtsBits = 33;
inline constexpr uint64_t kPtsModulus = uint64_t{1} << kPtsBits;
inline constexpr uint64_t kPtsMask = kPtsModulus - 1;
inline constexpr uint64_t kPtsClockHz = 90000;
inline constexpr uint64_t kPtsTicksPerMs = kPtsClockHz / 1000;

}  // namespace vz::ts
