// The subcommands of mpegidx. Each returns the exit status or throws
// ToolError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  bool json = false;
};
int RunSeek(const SeekOptions &options);

// One --from or --to, in command-line order.
struct CutBound {
  bool is_to = false;
  std::string time;
};

struct CutOptions {
  std::string stream;
  std::vector<CutBound> bounds;  // --from, --to, --from, ...; the last --to may be left out
  std::string output;            // empty: the stream's name with -cut before the extension
  std::optional<uint16_t> pid;
  bool quiet = false;
};
int RunCut(const CutOptions &options);

}  // namespace vz::tool
