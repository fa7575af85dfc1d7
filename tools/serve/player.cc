/*
 * Finds the hls.js script on disk and loads it whole into memory, or composes a message saying
 * where it looked. LoadPlayer tries the paths of PlayerCandidates in order and returns at the
 * first that yields text, so a result has either a script or a missing_message.
 */
#include "serve/player.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "common/executable_path.h"

// The installed data folder, relative to the installed server.
#ifndef MPEGIDX_SERVE_DATA_DIR
#define MPEGIDX_SERVE_DATA_DIR "../share/mpegidx"
#endif

namespace vz::tool {
namespace {

namespace fs = std::filesystem;

constexpr char kPlayerFile[] = "hls.min.js";

std::vector<std::string> PlayerCandidates() {
  // A variable set to nothing counts as unset, and one that names a bad path has no fallback.
  if (const char *path = std::getenv("MPEGIDX_HLS_JS"); path != nullptr && *path != '\0') {
    return {path};
  }
  std::vector<std::string> candidates;
  if (const std::optional<std::string> directory = ExecutableDirectory()) {
    // With the server in /usr/bin and the default folder this gives /usr/share/mpegidx/hls.min.js.
    candidates.push_back(
        (fs::path(*directory) / MPEGIDX_SERVE_DATA_DIR / kPlayerFile).lexically_normal().string());
    candidates.push_back((fs::path(*directory) / kPlayerFile).string());
  }
  return candidates;
}

}  // namespace

Player LoadPlayer() {
  Player player;
  std::string looked;
  for (const std::string &candidate : PlayerCandidates()) {
    std::ifstream in(candidate, std::ios::binary);
    looked += (looked.empty() ? "" : ", ") + candidate;
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    player.script = text.str();
    // A file that opens but is empty counts as missing, and the search goes on.
    if (!player.script.empty()) return player;
  }
  player.missing_message =
      "hls.js is missing (looked for " + looked +
      "), so the page cannot play; the playlists and streams are served all the same. Get it "
      "with scripts/fetch-hlsjs.sh in the source tree, then configure and build again (or set "
      "MPEGIDX_HLS_JS to a hls.min.js).";
  return player;
}

}  // namespace vz::tool
