// mpegidx hls: HLS playlists of byte ranges of a recording, from its index.
// Returns the exit status or throws ToolError.
#pragma once

#include <string>

namespace vz::tool {

struct HlsOptions {
  std::string index;
  std::string stream;   // empty: beside the index, same name with .ts
  std::string output;   // empty: the index's name with .m3u8
  std::string iframes;  // empty: no I-frame playlist
  double target_duration_s = 6.0;
  bool quiet = false;
};
int RunHls(const HlsOptions &options);

}  // namespace vz::tool
