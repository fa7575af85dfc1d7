// mpegidx cut: new recordings from time ranges of a recording.
// Returns the exit status or throws ToolError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vz::tool {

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
