// Watches the program tables while a program's video is indexed and tells
// when a new PMT version moves the program's video to another PID.
#pragma once

#include <cstdint>
#include <optional>

#include "packet.h"
#include "program_table.h"
#include "stream_selection.h"

namespace vz::tool {

class ProgramFollower {
 public:
  explicit ProgramFollower(const ts::StreamChoice &choice) : current_(choice) {}

  // Every packet of the stream; returns the program's new video stream
  // when this packet completed a PMT version that moved it.
  std::optional<ts::StreamChoice> OnPacket(const uint8_t *packet) {
    const uint16_t pid = ts::PacketPid(packet);
    if (pid != ts::kPatPid && pid != pmt_pid_) return std::nullopt;
    table_.OnPacket(packet);
    if (table_.pmt_changes() == changes_seen_ && pid == pmt_pid_) return std::nullopt;
    changes_seen_ = table_.pmt_changes();
    return Check();
  }
  const ts::StreamChoice &current() const { return current_; }

 private:
  std::optional<ts::StreamChoice> Check();

  ts::StreamChoice current_;
  ts::ProgramTable table_;
  uint16_t pmt_pid_ = ts::kNullPid;  // of the program, once the PAT is in
  uint64_t changes_seen_ = 0;
};

}  // namespace vz::tool
