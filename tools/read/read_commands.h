// mpegidx info, dump and seek: an index read through the library's reader.
// Returns the exit status or throws ToolError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vz::tool {

struct InfoOptions {
  std::string index;
  bool json = false;
};
int RunInfo(const InfoOptions &options);

struct DumpOptions {
  std::string index;
  std::optional<uint32_t> pid;
  bool json = false;
  bool follow = false;
  unsigned poll_ms = 200;
};
int RunDump(const DumpOptions &options);

struct SeekOptions {
  std::string index;
  std::optional<uint64_t> ms;
  std::optional<std::string> time;
  std::optional<uint64_t> pts;
  bool relative = false;
  std::optional<uint64_t> near_byte;
  std::optional<uint32_t> pid;
  std::optional<uint32_t> mode;  // VZ_SEEK_NEAREST, ...; none: the plain seek
  bool json = false;
};
int RunSeek(const SeekOptions &options);

}  // namespace vz::tool
