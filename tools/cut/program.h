// The program a cut writes: its video (the indexed stream), every other
// stream of its program but other video, and a PAT and PMT that announce
// only them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/stream_file.h"
#include "ts/stream_selection.h"

namespace vz::tool {

enum class CutStreamKind : uint8_t {
  kAudio,  // split at frame boundaries where the frames are known
  kTimed,  // subtitles, teletext, streams not known: kept by whole PES packets
};

struct CutStream {
  uint16_t pid = 0;
  CutStreamKind kind = CutStreamKind::kAudio;
};

struct CutProgram {
  ts::StreamChoice video;
  size_t packet_size = 0;  // 188, or 192 for M2TS
  uint16_t pmt_pid = 0;
  uint16_t pcr_pid = 0;         // in the input
  uint16_t output_pcr_pid = 0;  // in the output: the video's when the input's is a stream left out
  std::vector<CutStream> streams;  // besides the video
  std::vector<uint8_t> pat;        // complete sections, CRC included
  std::vector<uint8_t> pmt;
  // Said once by the command: the PMT failed its CRC in every copy.
  std::string pmt_warning;
};

// Reads the program tables from the start of the stream (it is left at an
// unknown offset). Throws ToolError when there is no video to cut.
CutProgram ReadCutProgram(StreamFile &file, std::optional<uint16_t> wanted_pid);

// A PMT section holding only the streams kept (the video and `streams`),
// its PCR PID the video's where the input's is a stream left out; exposed
// for tests.
std::vector<uint8_t> FilterPmt(const uint8_t *section, size_t size, uint16_t video_pid,
                               std::vector<CutStream> &streams);

}  // namespace vz::tool
