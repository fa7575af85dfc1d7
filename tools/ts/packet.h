// A view of one 188-byte transport packet: header fields, adaptation-field
// flags and the payload. Parsing is inline because it runs once per packet.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ts/ts_constants.h"

namespace vz::ts {

inline constexpr uint8_t kTeiBit = 0x80;
inline constexpr uint8_t kPusiBit = 0x40;
inline constexpr uint8_t kPidHighMask = 0x1F;
inline constexpr uint8_t kScramblingMask = 0xC0;
inline constexpr uint8_t kAdaptationFieldBit = 0x20;
inline constexpr uint8_t kPayloadBit = 0x10;
inline constexpr uint8_t kContinuityMask = 0x0F;
inline constexpr uint8_t kContinuityModulus = 16;
inline constexpr uint8_t kDiscontinuityBit = 0x80;
inline constexpr uint8_t kRandomAccessBit = 0x40;

struct PacketView {
  uint16_t pid = 0;
  bool transport_error = false;
  bool payload_unit_start = false;
  bool scrambled = false;
  bool has_payload = false;
  bool discontinuity = false;
  bool random_access = false;
  // An adaptation field longer than the packet: the packet is damaged.
  bool malformed = false;
  uint8_t continuity_counter = 0;
  const uint8_t *payload = nullptr;
  size_t payload_size = 0;
};

inline uint16_t PacketPid(const uint8_t *packet) {
  return static_cast<uint16_t>(((packet[1] & kPidHighMask) << 8) | packet[2]);
}

// packet points at the sync byte of kTsPacketSize readable bytes.
inline PacketView ParsePacket(const uint8_t *packet) {
  PacketView view;
  view.transport_error = (packet[1] & kTeiBit) != 0;
  view.payload_unit_start = (packet[1] & kPusiBit) != 0;
  view.pid = PacketPid(packet);
  view.scrambled = (packet[3] & kScramblingMask) != 0;
  view.continuity_counter = packet[3] & kContinuityMask;
  const bool has_adaptation = (packet[3] & kAdaptationFieldBit) != 0;
  view.has_payload = (packet[3] & kPayloadBit) != 0;
  size_t offset = kTsHeaderSize;
  if (has_adaptation) {
    const size_t af_length = packet[kTsHeaderSize];
    if (af_length > 0) {
      const uint8_t flags = packet[kTsHeaderSize + 1];
      view.discontinuity = (flags & kDiscontinuityBit) != 0;
      view.random_access = (flags & kRandomAccessBit) != 0;
    }
    offset += 1 + af_length;
    if (offset > kTsPacketSize) {
      view.malformed = true;
      view.has_payload = false;
      return view;
    }
  }
  if (view.has_payload) {
    view.payload = packet + offset;
    view.payload_size = kTsPacketSize - offset;
  }
  return view;
}

}  // namespace vz::ts
