// mpegidx index: a stream's index, written once or while the stream grows.
// Returns the exit status or throws ToolError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vz::tool {

struct IndexOptions {
  std::string stream;
  std::string output;  // empty: next to the stream, named by the library
  std::optional<uint16_t> pid;
  bool all_frames = false;
  bool follow = false;
  bool flush = false;
  bool quiet = false;
  double idle_timeout_s = 10.0;
  unsigned poll_ms = 200;
};
int RunIndex(const IndexOptions &options);

}  // namespace vz::tool
