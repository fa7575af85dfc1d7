// What keeps a browser (hls.js over Media Source Extensions) from playing a
// recording's byte-range playlist, for `mpegidx hls` to say that such a
// recording needs `mpegidx serve`'s segments instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ts/program_table.h"

namespace vz::hls {

// pat_packet: the 188-byte packet of a PAT section (or null); video_pid:
// the indexed stream. One line for each obstacle; none when hls.js plays it.
std::vector<std::string> BrowserObstacles(const ts::ProgramTable &table, const uint8_t *pat_packet,
                                          uint16_t video_pid);

}  // namespace vz::hls
