/*
 * Gathers the reasons a browser could not play a recording, as phrases for a message. The raw PAT
 * packet shows the order of its entries, the parsed table gives the number of programs, and the
 * stream types are then checked in the programs that carry the indexed video.
 */
#include "hls/browser_check.h"

#include <set>

#include "ts/packet.h"

namespace vz::hls {
namespace {

// Table id, section length, stream id, version and two section numbers: 1 + 2 + 2 + 1 + 1 + 1
// bytes.
constexpr size_t kPatEntriesStart = 8;

// The PAT's first entry is program 0 (the NIT), as DVB sends it.
bool ListsNitFirst(const uint8_t *pat_packet) {
  const ts::PacketView view = ts::ParsePacket(pat_packet);
  if (!view.payload_unit_start || view.payload_size < 1) return false;
  const size_t start = 1 + view.payload[0];
  // Only the entry's two program number bytes are read. With a pointer field of 0 the entry is at
  // payload byte 9, so 11 bytes are enough.
  if (start + kPatEntriesStart + 2 > view.payload_size) return false;
  const uint8_t *entry = view.payload + start + kPatEntriesStart;
  return entry[0] == 0 && entry[1] == 0;
}

// hls.js demuxes H.264 (and HEVC where the browser has it), AAC and MPEG
// audio; Chromium decodes no MP2 and no AC-3.
const char *Obstacle(uint8_t stream_type) {
  switch (stream_type) {
    case 0x01:
    case 0x02:
      return "MPEG-2 video (no browser decodes it)";
    case 0x24:
      return "HEVC video (most browsers do not decode it)";
    case 0x03:
    case 0x04:
      return "MPEG audio (Chromium decodes no MP2)";
    case 0x81:
    case 0x87:
      return "AC-3 or E-AC-3 audio (Chromium decodes neither)";
    case 0x06:
      return "private-data streams (DVB AC-3, E-AC-3, subtitles), which hls.js leaves out";
    // Types not listed above, H.264 (0x1B) and AAC (0x0F) among them, are not reported.
    default:
      return nullptr;
  }
}

}  // namespace

std::vector<std::string> BrowserObstacles(const ts::ProgramTable &table, const uint8_t *pat_packet,
                                          uint16_t video_pid) {
  std::vector<std::string> obstacles;
  if (pat_packet != nullptr && ListsNitFirst(pat_packet)) {
    obstacles.emplace_back("its PAT lists the NIT first, which hls.js takes for the program");
  }
  if (table.programs().size() > 1) {
    obstacles.push_back("it has " + std::to_string(table.programs().size()) +
                        " programs; hls.js plays the first PMT's streams only");
  }
  // Compares the texts, so streams of types 0x81 and 0x87 together give one line.
  std::set<std::string> said;
  for (const ts::PatProgram &program : table.programs()) {
    const ts::Pmt *pmt = table.FindPmt(program.program_number);
    if (pmt == nullptr) continue;
    bool indexed = false;
    for (const ts::PmtStream &stream : pmt->streams) indexed = indexed || stream.pid == video_pid;
    // Streams of programs without the indexed video add no lines.
    if (!indexed) continue;
    for (const ts::PmtStream &stream : pmt->streams) {
      const char *obstacle = Obstacle(stream.stream_type);
      if (obstacle != nullptr && said.insert(obstacle).second) obstacles.emplace_back(obstacle);
    }
  }
  return obstacles;
}

}  // namespace vz::hls
