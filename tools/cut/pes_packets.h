// PES packets a cut holds back before writing them: their input packets as
// records, a packet that repeats the one before, a PES made for a tail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ts/pes.h"
#include "ts/ts_constants.h"

namespace vz::tool {

// Packets held back are stored as M2TS-sized records (prefix, then the
// packet; a zero prefix for 188-byte input), since the input's packet size
// may change after lost sync while they wait.
inline constexpr size_t kRecordSize = ts::kM2tsPacketSize;
inline constexpr size_t kRecordPrefix = ts::kM2tsPrefixSize;

// The M2TS prefix of a packet read with packet_size (188 or 192); for 188
// the packet itself, which the output then ignores.
inline const uint8_t *InputPrefix(const uint8_t *packet, size_t packet_size) {
  return packet - (packet_size - ts::kTsPacketSize);
}

// packet: the sync byte of a packet read with packet_size (188 or 192).
inline void StoreRecord(std::vector<uint8_t> &records, const uint8_t *packet, size_t packet_size) {
  if (packet_size == ts::kM2tsPacketSize) {
    records.insert(records.end(), packet - ts::kM2tsPrefixSize, packet + ts::kTsPacketSize);
    return;
  }
  records.insert(records.end(), kRecordPrefix, 0);
  records.insert(records.end(), packet, packet + ts::kTsPacketSize);
}

// The last packet of a PID, to tell a repeated packet from a new one.
struct PacketRepeats {
  bool have = false;
  std::array<uint8_t, ts::kTsPacketSize> last{};

  // A packet that repeats the one before (same counter, same bytes) carries
  // nothing new; counters are numbered afresh on output, so it must go.
  bool IsRepeat(const uint8_t *packet) {
    const bool repeat = have && (packet[3] & ts::kPayloadBit) != 0 &&
                        std::memcmp(packet, last.data(), ts::kTsPacketSize) == 0;
    std::memcpy(last.data(), packet, ts::kTsPacketSize);
    have = true;
    return repeat;
  }
};

// A PES of stream_id without timestamps around es[0..size), which carries
// on the access unit before it (a length of 0 when it does not fit).
inline std::vector<uint8_t> MakeUntimedPes(uint8_t stream_id, const uint8_t *es, size_t size) {
  constexpr uint8_t kMarkerBits = 0x80;
  std::vector<uint8_t> pes = {0, 0, 1, stream_id, 0, 0, kMarkerBits, 0, 0};
  pes.insert(pes.end(), es, es + size);
  const size_t length = pes.size() - ts::kPesShortHeaderSize;
  if (length <= ts::kMaxPesLength) ts::PutPesLength(pes.data(), length);
  return pes;
}

}  // namespace vz::tool
