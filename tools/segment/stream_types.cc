/*
 * Corrects the audio stream types in a program's PMT by what the frames themselves start with.
 * CorrectAudioTypes collects the MPEG audio and ADTS AAC entries by PID, then scans packets from
 * the given position until each PID has shown one usable PES start or the sniff limit is reached.
 * A type that differs is overwritten in the section through the offset noted for its PID.
 */
#include "segment/stream_types.h"

#include <algorithm>
#include <map>
#include <vector>

#include "segment/pmt_entries.h"
#include "ts/crc32.h"
#include "ts/packet.h"
#include "ts/pes.h"

namespace vz::tool {
namespace {

constexpr uint8_t kMpeg1Audio = 0x03;
constexpr uint8_t kMpeg2Audio = 0x04;
constexpr uint8_t kAdtsAac = 0x0F;
constexpr size_t kCrcSize = 4;

bool IsMpegAudioType(uint8_t type) { return type == kMpeg1Audio || type == kMpeg2Audio; }

// The stream type the frame at data says, or 0 when it is neither.
uint8_t TypeOfFrame(const uint8_t *data, size_t size, uint8_t labelled) {
  constexpr size_t kSyncSize = 2;
  if (size < kSyncSize || data[0] != 0xFF) return 0;
  // The mask ignores the ID and protection bits, so 0xF1 and 0xF9 both match; 0xFD leaves 0xF4 and
  // goes on to the layer test, where its layer bits are 2.
  if ((data[1] & 0xF6) == 0xF0) return kAdtsAac;  // ADTS: sync, layer 00
  const uint8_t layer = (data[1] >> 1) & 0x3;
  if ((data[1] & 0xE0) == 0xE0 && layer != 0) {
    // Either MPEG label is accepted as it stands; an AAC one becomes 0x04.
    return IsMpegAudioType(labelled) ? labelled : kMpeg2Audio;
  }
  return 0;
}

// The PMT's audio entries that may be mislabelled: offset of their type.
std::map<uint16_t, size_t> Suspects(const std::vector<uint8_t> &pmt) {
  std::map<uint16_t, size_t> suspects;
  for (const PmtEntry &entry : PmtEntries(pmt)) {
    if (IsMpegAudioType(entry.stream_type) || entry.stream_type == kAdtsAac) {
      suspects[entry.pid] = entry.offset;
    }
  }
  return suspects;
}

}  // namespace

void CorrectAudioTypes(StreamFile &file, uint64_t from, CutProgram &program) {
  std::map<uint16_t, size_t> suspects = Suspects(program.pmt);
  if (suspects.empty() || program.packet_size != ts::kTsPacketSize) return;
  // Read a little at a time: the first audio PES is usually near.
  constexpr size_t kChunkPackets = 348;
  std::vector<uint8_t> bytes(kChunkPackets * ts::kTsPacketSize);
  const uint64_t end = std::min(file.Size(), from + kAudioSniffLimit);
  bool changed = false;
  // A chunk is 348 whole packets, 65424 bytes, so the next offset stays on the packet grid.
  for (uint64_t offset = from; offset + ts::kTsPacketSize <= end && !suspects.empty();
       offset += bytes.size()) {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(end - offset, bytes.size()));
    if (!file.ReadAt(offset, bytes.data(), length)) return;
    for (size_t at = 0; at + ts::kTsPacketSize <= length && !suspects.empty();
         at += ts::kTsPacketSize) {
      const uint8_t *packet = bytes.data() + at;
      if (packet[0] != ts::kSyncByte) return;  // off the packet grid: left as labelled
      const auto suspect = suspects.find(ts::PacketPid(packet));
      if (suspect == suspects.end()) continue;
      const ts::PacketView view = ts::ParsePacket(packet);
      if (!view.payload_unit_start || !view.has_payload || view.transport_error) continue;
      const size_t header = ts::PesHeaderSize(view.payload, view.payload_size);
      // No frame byte follows the header in this packet, so the PID stays a suspect until a later
      // PES start.
      if (header == 0 || header >= view.payload_size) continue;
      uint8_t &type = program.pmt[suspect->second];
      const uint8_t said = TypeOfFrame(view.payload + header, view.payload_size - header, type);
      if (said != 0 && said != type) {
        type = said;
        changed = true;
      }
      // One look per PID, even when the frame was not recognised: a 0 from TypeOfFrame leaves the
      // label alone.
      suspects.erase(suspect);
    }
  }
  if (!changed) return;
  // This cannot underflow: a suspect was found, so PmtEntries saw a section of at least 16 bytes.
  const size_t body = program.pmt.size() - kCrcSize;
  const uint32_t crc = ts::Crc32Mpeg(program.pmt.data(), body);
  for (size_t i = 0; i < kCrcSize; ++i) {
    // High byte first: the shifts are 24, 16, 8 and 0.
    program.pmt[body + i] = static_cast<uint8_t>(crc >> (8 * (kCrcSize - 1 - i)));
  }
}

}  // namespace vz::tool
