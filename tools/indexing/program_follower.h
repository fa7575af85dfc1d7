// Watches the program tables while a program's video is indexed and tells
// when a new PMT version moves the program's video to another PID.
#pragma once

#include <cstdint>

#include "ts/packet.h"
#include "ts/program_table.h"
#include "ts/stream_selection.h"

namespace vz::tool {

class ProgramFollower {
 public:
  explicit ProgramFollower(const ts::StreamChoice &choice) : current_(choice) {}

  // Every packet of the stream; true when this packet completed a PMT
  // version that moved the program's video: current() is the new stream.
  // Returns a plain bool, since this runs for every packet.
  bool OnPacket(const uint8_t *packet) {
    const uint16_t pid = ts::PacketPid(packet);
    if (!Watches(pid)) return false;
    return OnTablePacket(packet);
  }
  // Whether OnPacket() needs the packets of this PID.
  bool Watches(uint16_t pid) const { return pid == ts::kPatPid || pid == pmt_pid_; }
  const ts::StreamChoice &current() const { return current_; }

 private:
  bool OnTablePacket(const uint8_t *packet);
  // Whether the tables in force move the video; if so, current() is updated.
  bool Check();

  ts::StreamChoice current_;
  ts::ProgramTable table_;
  uint16_t pmt_pid_ = ts::kNullPid;  // of the program, once the PAT is in
  uint64_t changes_seen_ = 0;
  uint64_t pat_sections_seen_ = 0;
};

}  // namespace vz::tool
