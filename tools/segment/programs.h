// The programs a recording's PAT lists, with their codecs, for the page:
// which one is indexed, and what the others hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "segment/codecs.h"

namespace vz::tool {

// How far into a stream the program tables are looked for.
inline constexpr uint64_t kProgramsReadLimit = uint64_t{4} << 20;

struct ListedProgram {
  uint16_t number = 0;   // as the PAT numbers it
  bool has_pmt = false;  // its PMT was found within the limit
  PmtCodecs codecs;      // its first video stream and the rest
};

// The programs of a stream of 188-byte packets, in PAT order; none when
// no PAT is found. Throws ToolError when the stream cannot be read.
std::vector<ListedProgram> ReadPrograms(const std::string &stream_path);

}  // namespace vz::tool
