/*
 * Looks at the program tables again after a change and, once the indexed PID has left the
 * program's PMT, switches to the first video stream listed there.
 */
#include "program_follower.h"

namespace vz::tool {

std::optional<ts::StreamChoice> ProgramFollower::Check() {
  // A new PAT may move the PMT itself, so OnPacket's packet filter is updated first.
  for (const ts::PatProgram &program : table_.programs()) {
    if (program.program_number == current_.program_number) pmt_pid_ = program.pmt_pid;
  }
  const ts::Pmt *pmt = table_.FindPmt(current_.program_number);
  if (pmt == nullptr) return std::nullopt;
  std::optional<ts::StreamChoice> video;
  for (const ts::PmtStream &stream : pmt->streams) {
    // The program still carries the video being indexed: nothing moved.
    if (stream.pid == current_.pid) return std::nullopt;
    const ts::StreamTypeInfo info = ts::DescribeStreamType(stream.stream_type);
    if (!video && info.kind == ts::StreamKind::kVideo) {
      video = ts::StreamChoice{stream.pid, stream.stream_type, info.codec, current_.program_number};
    }
  }
  // Without a video in the PMT current_ stays as it is, so a later version can still name a new
  // one.
  if (video) current_ = *video;
  return video;
}

}  // namespace vz::tool
