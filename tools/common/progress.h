// A progress bar on stderr for long indexing runs, shown only on a terminal.
#pragma once

#include <chrono>
#include <cstdint>

namespace vz::tool {

// Files smaller than this index too fast for a bar to help.
inline constexpr uint64_t kProgressMinBytes = uint64_t{64} << 20;

class Progress {
 public:
  // Enabled when stderr is a terminal, total is large enough and not quiet.
  Progress(uint64_t total, bool quiet);
  ~Progress() { Clear(); }
  void Update(uint64_t done);
  void Clear();

 private:
  bool enabled_ = false;
  bool shown_ = false;
  uint64_t total_ = 0;
  int last_percent_ = -1;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace vz::tool
