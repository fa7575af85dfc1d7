// Builds small transport streams byte by byte for the TS library's tests:
// packets, PSI sections, PES packets and elementary-stream access units.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace vz::ts::test {

using Bytes = std::vector<uint8_t>;

// The parts one after another.
Bytes Concat(std::initializer_list<Bytes> parts);

// A read function for PacketPump over `stream` whose reads return at most
// `chunk` bytes, as a file read in pieces would.
inline auto ChunkedReads(const Bytes &stream, size_t chunk) {
  return [&stream, chunk, at = size_t{0}](uint8_t *buffer, size_t size) mutable {
    const size_t count = std::min({size, chunk, stream.size() - at});
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), count, buffer);
    at += count;
    return count;
  };
}

inline constexpr uint16_t kPmtPid = 0x1000;
inline constexpr uint16_t kVideoPid = 0x100;
inline constexpr uint16_t kAudioPid = 0x101;
inline constexpr uint8_t kVideoStreamId = 0xE0;
inline constexpr uint8_t kAudioStreamId = 0xC0;

struct PacketFlags {
  bool unit_start = false;
  bool random_access = false;
  bool discontinuity = false;
  bool transport_error = false;
  bool scrambled = false;
  std::optional<uint64_t> pcr;  // 90 kHz base, in the adaptation field
};

// One 188-byte packet; a payload shorter than 184 bytes is padded with
// adaptation-field stuffing. payload.size() <= 184 (182 with flags set, 176
// with a PCR).
Bytes MakePacket(uint16_t pid, uint8_t continuity, const Bytes &payload, const PacketFlags &flags);

struct PesOptions {
  uint8_t stream_id = kVideoStreamId;
  bool has_pts = true;
  uint64_t pts = 0;
  bool has_dts = false;
  uint64_t dts = 0;
};
Bytes MakePes(const PesOptions &options, const Bytes &es);

struct Program {
  uint16_t number = 1;
  uint16_t pmt_pid = kPmtPid;
};
struct Stream {
  uint8_t type = 0x1B;
  uint16_t pid = kVideoPid;
};
// A section followed by its CRC.
Bytes MakePatSection(const std::vector<Program> &programs, uint8_t version = 0);
Bytes MakePmtSection(uint16_t program_number, const std::vector<Stream> &streams,
                     uint8_t version = 0);
// Sections in payload units of one PID, with pointer fields.
std::vector<Bytes> PacketizeSection(uint16_t pid, uint8_t &continuity, const Bytes &section);

struct PesPacketing {
  bool random_access = false;
  bool discontinuity = false;
  size_t first_payload = 184;         // PES bytes in the first packet
  const Bytes *interleave = nullptr;  // a packet of another PID after the first
  std::optional<uint64_t> pcr;        // in the first packet
};

// A stream under construction: packets of 188 bytes, plus their positions.
class StreamBuilder {
 public:
  void AddPacket(const Bytes &packet) { packets_.push_back(packet); }
  void AddPsi(const std::vector<Program> &programs, const std::vector<std::vector<Stream>> &pmts);
  // Splits a PES over packets of pid; returns the index of its first packet.
  size_t AddPes(uint16_t pid, const Bytes &pes, const PesPacketing &how = {});
  size_t packet_count() const { return packets_.size(); }
  // Byte position of a packet in Build(m2ts).
  uint64_t PositionOf(size_t packet_index, bool m2ts = false) const;
  // Garbage between packets, which a reader must skip.
  void AddGarbage(const Bytes &bytes) { garbage_.push_back({packets_.size(), bytes}); }
  uint64_t NextPosition(bool m2ts = false) const { return PositionOf(packets_.size(), m2ts); }
  // The stream; with m2ts each packet gets a 4-byte arrival-time prefix.
  Bytes Build(bool m2ts = false) const;
  uint8_t &continuity(uint16_t pid) { return continuity_[pid]; }

 private:
  struct Garbage {
    size_t before_packet;
    Bytes bytes;
  };
  std::vector<Bytes> packets_;
  std::vector<Garbage> garbage_;
  std::vector<uint8_t> continuity_ = std::vector<uint8_t>(0x2000, 0);
};

// Elementary-stream access units.
Bytes Ue(uint32_t value);  // not used alone: see the AU builders
enum class Pic { kI, kP, kB };
Bytes H264Au(bool idr, Pic slice, bool recovery_sei = false);
Bytes HevcAu(uint8_t nal_type, Pic slice, bool with_parameter_sets = true);
Bytes Mpeg2Au(Pic picture, bool sequence_header, bool gop_header);

}  // namespace vz::ts::test
