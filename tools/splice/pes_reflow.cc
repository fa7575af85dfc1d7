#include "splice/pes_reflow.h"

#include <algorithm>
#include <cstring>

#include "ts/packet.h"
#include "ts/ts_constants.h"

namespace vz::tool {
namespace {

constexpr size_t kBodySize = ts::kTsPacketSize - ts::kTsHeaderSize;
constexpr size_t kAdaptationStart = ts::kTsHeaderSize;  // the length byte
constexpr uint8_t kStuffingByte = 0xFF;
constexpr uint8_t kNoFlags = 0;
constexpr uint8_t kFieldControlMask = ts::kAdaptationFieldBit | ts::kPayloadBit;

// adaptation_field flags and what each adds after them.
constexpr uint8_t kPcrFlag = 0x10;
constexpr uint8_t kOpcrFlag = 0x08;
constexpr uint8_t kSpliceFlag = 0x04;
constexpr uint8_t kPrivateDataFlag = 0x02;
constexpr uint8_t kExtensionFlag = 0x01;
constexpr size_t kClockReferenceSize = 6;

bool HasAdaptation(const uint8_t *packet) { return (packet[3] & ts::kAdaptationFieldBit) != 0; }

size_t AdaptationLength(const uint8_t *packet) {
  return HasAdaptation(packet) ? packet[kAdaptationStart] : 0;
}

// The adaptation field's bytes after its length byte that are not
// stuffing: flags and the fields they announce; none when no flag is set.
size_t MeaningfulAdaptation(const uint8_t *packet) {
  const size_t length = AdaptationLength(packet);
  if (length == 0) return 0;
  const uint8_t *field = packet + kAdaptationStart + 1;
  const uint8_t flags = field[0];
  if (flags == kNoFlags) return 0;
  size_t used = 1;
  if (flags & kPcrFlag) used += kClockReferenceSize;
  if (flags & kOpcrFlag) used += kClockReferenceSize;
  if (flags & kSpliceFlag) used += 1;
  if ((flags & kPrivateDataFlag) && used < length) used += 1 + field[used];
  if ((flags & kExtensionFlag) && used < length) used += 1 + field[used];
  return std::min(used, length);
}

// The payload room of the packet as it is.
size_t PayloadRoom(const uint8_t *packet) {
  const size_t taken = HasAdaptation(packet) ? 1 + AdaptationLength(packet) : 0;
  return taken < kBodySize ? kBodySize - taken : 0;
}

// Makes the packet carry `payload` bytes at its end, the adaptation field
// keeping its meaningful bytes and stuffed to fill the rest.
uint8_t *ResizePayload(uint8_t *packet, size_t payload) {
  const size_t kept = MeaningfulAdaptation(packet);
  const size_t field = kBodySize - payload;  // length byte included
  uint8_t *body = packet + kAdaptationStart;
  packet[3] = static_cast<uint8_t>(packet[3] & ~kFieldControlMask);
  if (payload > 0) packet[3] |= ts::kPayloadBit;
  if (field > 0) {
    packet[3] |= ts::kAdaptationFieldBit;
    body[0] = static_cast<uint8_t>(field - 1);
    size_t filled = 1 + kept;
    if (field > 1 && kept == 0) {
      body[1] = kNoFlags;
      filled = 2;
    }
    std::memset(body + filled, kStuffingByte, field - filled);
  }
  return body + field;
}

}  // namespace

std::vector<uint8_t> ReflowPes(const std::vector<uint8_t *> &packets, const uint8_t *pes,
                               size_t size) {
  size_t at = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    uint8_t *packet = packets[i];
    const bool last = i + 1 == packets.size();
    const size_t room = PayloadRoom(packet);
    const size_t left = size - at;
    if (!last && left >= room) {
      std::memcpy(packet + ts::kTsPacketSize - room, pes + at, room);
      at += room;
      continue;
    }
    // The end of the PES: the last packet may give up its stuffing.
    const size_t kept = MeaningfulAdaptation(packet);
    const size_t most = last ? kBodySize - (kept > 0 ? 1 + kept : 0) : room;
    const size_t take = std::min(left, most);
    uint8_t *payload = ResizePayload(packet, take);
    std::memcpy(payload, pes + at, take);
    at += take;
  }
  std::vector<uint8_t> extra;
  while (at < size && !packets.empty()) {
    uint8_t packet[ts::kTsPacketSize];
    const uint16_t pid = ts::PacketPid(packets.back());
    packet[0] = ts::kSyncByte;
    packet[1] = static_cast<uint8_t>(pid >> 8);
    packet[2] = static_cast<uint8_t>(pid);
    packet[3] = ts::kPayloadBit;
    const size_t take = std::min(size - at, kBodySize);
    uint8_t *payload = ResizePayload(packet, take);
    std::memcpy(payload, pes + at, take);
    at += take;
    extra.insert(extra.end(), packet, packet + ts::kTsPacketSize);
  }
  return extra;
}

}  // namespace vz::tool
