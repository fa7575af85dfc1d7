/*
 * Picks the video stream to work on from a ProgramTable, or explains in words why there is none.
 * SelectionSettled tells whether more packets could still change the choice, and SelectVideoStream
 * then makes it or words the error. Both walk programs in PAT order and streams in PMT order and
 * share Choose as the test of what is usable, so they must keep agreeing. Neither changes the
 * table.
 */
#include "ts/stream_selection.h"

#include <cstdio>

namespace vz::ts {
namespace {

std::string PidText(uint16_t pid) {
  // The longest text, 0xFFFF, needs 7 bytes with its terminator.
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", pid);
  return text;
}

Selection Fail(std::string error) { return Selection{std::nullopt, std::move(error)}; }

std::optional<StreamChoice> Choose(uint16_t program_number, const PmtStream &stream) {
  const StreamTypeInfo info = DescribeStreamType(stream.stream_type);
  // Unsupported video is turned down here as well; SelectVideoStream tells it apart only to word
  // the error.
  if (info.kind != StreamKind::kVideo) return std::nullopt;
  return StreamChoice{stream.pid, stream.stream_type, info.codec, program_number};
}

}  // namespace

std::string ListStreams(const ProgramTable &table) {
  std::string list;
  for (const PatProgram &program : table.programs()) {
    const Pmt *pmt = table.FindPmt(program.program_number);
    // Programs whose PMT has not arrived are left out, so the list may be partial.
    if (pmt == nullptr) continue;
    for (const PmtStream &stream : pmt->streams) {
      if (!list.empty()) list += ", ";
      list += DescribePid(stream.pid, stream.stream_type);
    }
  }
  return list.empty() ? "none" : list;
}

// Without a wanted PID the first usable stream wins. The errors run from the most basic cause to
// the most specific: no PAT, no programs, no PMT, then no matching stream.
Selection SelectVideoStream(const ProgramTable &table, std::optional<uint16_t> wanted_pid) {
  if (!table.has_pat()) return Fail("no program association table (PAT) found");
  if (table.programs().empty()) return Fail("the PAT lists no programs");
  bool any_pmt = false;
  for (const PatProgram &program : table.programs()) {
    const Pmt *pmt = table.FindPmt(program.program_number);
    if (pmt == nullptr) continue;
    any_pmt = true;
    for (const PmtStream &stream : pmt->streams) {
      if (wanted_pid && stream.pid != *wanted_pid) continue;
      if (std::optional<StreamChoice> choice = Choose(program.program_number, stream)) {
        return Selection{choice, {}};
      }
      // Reached with a wanted PID only when this stream has it but is unusable, so the search ends
      // with the reason.
      if (wanted_pid) {
        const StreamTypeInfo info = DescribeStreamType(stream.stream_type);
        return Fail("PID " + DescribePid(stream.pid, stream.stream_type) +
                    (info.kind == StreamKind::kUnsupportedVideo
                         ? " is a video codec that cannot be indexed (MPEG-1/2, H.264, HEVC can)"
                         : " is not a video stream"));
      }
    }
  }
  if (!any_pmt) {
    // front() is valid because an empty program list returned earlier.
    return Fail("no program map table (PMT) found for program " +
                std::to_string(table.programs().front().program_number) + " (PMT PID " +
                PidText(table.programs().front().pmt_pid) + ")");
  }
  if (wanted_pid) {
    return Fail("unknown PID " + PidText(*wanted_pid) + "; PIDs found: " + ListStreams(table));
  }
  return Fail("no video stream that can be indexed among the PIDs found: " + ListStreams(table));
}

bool SelectionSettled(const ProgramTable &table, std::optional<uint16_t> wanted_pid) {
  if (!table.has_pat()) return false;
  // A PID asked for may be announced by a later PMT version only.
  if (table.complete() && !wanted_pid) return true;
  for (const PatProgram &program : table.programs()) {
    const Pmt *pmt = table.FindPmt(program.program_number);
    if (pmt == nullptr) {
      if (wanted_pid) continue;
      // An earlier program without its PMT could still supply the first usable stream, so a later
      // program must not settle the choice.
      return false;
    }
    for (const PmtStream &stream : pmt->streams) {
      // A wanted PID settles the matter once it is listed, whatever its type, since
      // SelectVideoStream then has either a choice or a definite error.
      if (wanted_pid ? stream.pid == *wanted_pid
                     : Choose(program.program_number, stream).has_value()) {
        return true;
      }
    }
  }
  // Reached only with a wanted PID that is not listed yet. It stays false however long the PID is
  // missing, so a caller that waits for true needs a limit of its own.
  return false;
}

}  // namespace vz::ts
