/*
 * Feeds a stream's packets to a ProgramTable until it is complete, the file ends or the limit is
 * reached, then gives each listed program the codecs of its PMT, if found.
 */
#include "segment/programs.h"

#include "common/stream_file.h"
#include "ts/program_table.h"
#include "ts/ts_constants.h"

namespace vz::tool {
namespace {

// Fills buffer but at the end of the file; returns how much it holds.
size_t ReadFull(StreamFile &file, std::vector<uint8_t> &buffer) {
  size_t filled = 0;
  while (filled < buffer.size()) {
    const size_t count = file.Read(buffer.data() + filled, buffer.size() - filled);
    // Short reads are retried, so a count below the buffer's size tells ReadPrograms that the file
    // has ended.
    if (count == 0) break;
    filled += count;
  }
  return filled;
}

}  // namespace

std::vector<ListedProgram> ReadPrograms(const std::string &stream_path) {
  StreamFile file(stream_path);
  ts::ProgramTable table;
  constexpr size_t kPacketsRead = 512;
  std::vector<uint8_t> buffer(kPacketsRead * ts::kTsPacketSize);
  // The limit is tested before each read: 43 full buffers make 4139008 bytes, still below 4194304,
  // so a 44th may be read.
  for (uint64_t read = 0; read < kProgramsReadLimit && !table.complete();) {
    const size_t count = ReadFull(file, buffer);
    for (size_t at = 0; at + ts::kTsPacketSize <= count; at += ts::kTsPacketSize) {
      if (buffer[at] == ts::kSyncByte) table.OnPacket(buffer.data() + at);
    }
    if (count < buffer.size()) break;
    read += count;
  }
  std::vector<ListedProgram> programs;
  for (const ts::PatProgram &listed : table.programs()) {
    ListedProgram program;
    program.number = listed.program_number;
    if (const ts::Pmt *pmt = table.FindPmt(listed.program_number)) {
      program.has_pmt = true;
      program.codecs = CodecsOfPmt(pmt->section, std::nullopt);
    }
    programs.push_back(program);
  }
  return programs;
}

}  // namespace vz::tool
