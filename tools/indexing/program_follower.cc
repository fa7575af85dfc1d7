/*
 * Feeds table packets to the program table and, when a PMT or PAT section was taken anew, checks
 * whether the followed program still lists the current video PID; if not, its first video stream
 * becomes current().
 */
#include "indexing/program_follower.h"

namespace vz::tool {

bool ProgramFollower::OnTablePacket(const uint8_t *packet) {
  table_.OnPacket(packet);
  // Tables repeat: only one taken anew can move the video.
  if (table_.pmt_changes() == changes_seen_ && table_.pat_sections_taken() == pat_sections_seen_)
    return false;
  changes_seen_ = table_.pmt_changes();
  pat_sections_seen_ = table_.pat_sections_taken();
  return Check();
}

bool ProgramFollower::Check() {
  // A new PAT may move the PMT itself, and Watches() lets its packets through by pmt_pid_, so this
  // is refreshed before the PMT is looked up.
  for (const ts::PatProgram &program : table_.programs()) {
    if (program.program_number == current_.program_number) pmt_pid_ = program.pmt_pid;
  }
  const ts::Pmt *pmt = table_.FindPmt(current_.program_number);
  if (pmt == nullptr) return false;
  std::optional<ts::StreamChoice> video;
  for (const ts::PmtStream &stream : pmt->streams) {
    // The program still carries the video being indexed: nothing moved.
    if (stream.pid == current_.pid) return false;
    const ts::StreamTypeInfo info = ts::DescribeStreamType(stream.stream_type);
    // The first video stream is just a candidate: the loop goes on, since the current PID may be
    // listed after it.
    if (!video && info.kind == ts::StreamKind::kVideo) {
      video = ts::StreamChoice{stream.pid, stream.stream_type, info.codec, current_.program_number};
    }
  }
  if (!video) return false;
  current_ = *video;
  return true;
}

}  // namespace vz::tool
