// The page's player script (hls.js), found once at the server's start.
#pragma once

#include <string>

namespace vz::tool {

struct Player {
  std::string script;  // empty: not found
  std::string missing_message;
};

// MPEGIDX_HLS_JS alone when set; else the installed share/mpegidx, or
// beside the server in the build tree.
Player LoadPlayer();

}  // namespace vz::tool
