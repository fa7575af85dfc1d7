// Picks the stream to index from the program tables: the first supported
// video stream of the first program that has one, or the PID asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ts/packet.h"
#include "ts/program_table.h"
#include "ts/stream_type.h"

namespace vz::ts {

struct StreamChoice {
  uint16_t pid = 0;
  uint8_t stream_type = 0;
  VideoCodec codec = VideoCodec::kNone;
  uint16_t program_number = 0;
};

struct Selection {
  std::optional<StreamChoice> choice;
  std::string error;  // why there is no choice
};

Selection SelectVideoStream(const ProgramTable &table, std::optional<uint16_t> wanted_pid);
// Whether more tables could still change the choice: false once every
// program up to the one chosen has its PMT in (or all tables are in); with
// a PID asked for, only once a PMT lists it.
bool SelectionSettled(const ProgramTable &table, std::optional<uint16_t> wanted_pid);
// "0x100 (H.264 video, stream_type 0x1B), 0x101 (...)" over all programs.
std::string ListStreams(const ProgramTable &table);

// Reads the program tables from the start of a stream: a PacketReader sink.
class StreamProbe {
 public:
  explicit StreamProbe(std::optional<uint16_t> wanted_pid = std::nullopt)
      : wanted_pid_(wanted_pid) {}
  // Once settled, later table versions are not taken: the choice is made
  // from the tables in force at the start.
  void OnPacket(const uint8_t *packet, uint64_t /*position*/) {
    if (settled_) return;
    const uint64_t changes = table_.pmt_changes();
    table_.OnPacket(packet);
    if (table_.pmt_changes() != changes || PacketPid(packet) == kPatPid)
      settled_ = SelectionSettled(table_, wanted_pid_);
  }
  void OnSyncFound(uint64_t /*position*/, size_t /*packet_size*/, uint64_t /*skipped*/) {}
  void OnSyncLost(uint64_t /*position*/) {}
  bool done() const { return settled_; }
  const ProgramTable &table() const { return table_; }

 private:
  std::optional<uint16_t> wanted_pid_;
  ProgramTable table_;
  bool settled_ = false;
};

}  // namespace vz::ts
