// Finds, near the start of a recording, the PAT and PMT packets of the
// program that carries a given video PID, so that every HLS segment can be
// given them, and the video's frame duration from its first timestamps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ts/ts_constants.h"

namespace vz::hls {

// How far into a recording the program tables are looked for.
inline constexpr uint64_t kProgramScanLimit = uint64_t{64} << 20;
// PES timestamps of the video read to tell its frame duration.
inline constexpr size_t kFrameTimestamps = 32;
// Once the tables are found, how far on a PAT directly followed by the PMT
// (and the timestamps) are still looked for: a playlist is made at every
// request of a server.
inline constexpr uint64_t kAdjacentScanLimit = uint64_t{4} << 20;
inline constexpr size_t kProgramPacketsSize = 2 * ts::kTsPacketSize;

struct ProgramPackets {
  // Where a PAT packet directly followed by the PMT packet sits, when the
  // recording has such a pair; each of the two holds its whole table.
  std::optional<uint64_t> adjacent_offset;
  // The two packets themselves (PAT first), for when they are apart.
  std::array<uint8_t, kProgramPacketsSize> bytes{};
};

struct StreamStart {
  size_t packet_size = 0;  // 0: no packet grid found
  uint16_t pmt_pid = 0;
  std::optional<ProgramPackets> program;  // nullopt: not (yet) in the file
  uint64_t frame_ticks = 0;               // 0: unknown
  // Why a browser cannot play the byte ranges (BrowserObstacles).
  std::vector<std::string> browser_obstacles;
};

// read(buffer, size) returns up to size bytes, 0 at the end. Reads until
// both are found, kProgramScanLimit, the end, or a 192-byte packet grid
// (whose packets HLS cannot carry).
StreamStart ScanStreamStart(const std::function<size_t(uint8_t *, size_t)> &read,
                            uint16_t video_pid);

}  // namespace vz::hls
