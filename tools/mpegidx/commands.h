// The subcommands of mpegidx. Each returns the exit status or throws
// ToolError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "serve_options.h"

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
  std::optional<uint32_t> mode;  // VZ_SEEK_NEAREST, ...; none: the plain seek
  bool json = false;
};
int RunSeek(const SeekOptions &options);

struct HlsOptions {
  std::string index;
  std::string stream;   // empty: beside the index, same name with .ts
  std::string output;   // empty: the index's name with .m3u8
  std::string iframes;  // empty: no I-frame playlist
  double target_duration_s = 6.0;
  bool quiet = false;
};
int RunHls(const HlsOptions &options);

// Hands the options to the server executable (execv, the same process);
// returns only by throwing ToolError when that cannot be.
[[noreturn]] void RunServe(const ServeOptions &options);

struct VerifyOptions {
  std::string index;
  std::string stream;  // empty: the one beside the index, if any
  bool json = false;
};
// 0 when everything holds, 1 when something does not.
int RunVerify(const VerifyOptions &options);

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
