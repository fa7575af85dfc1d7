// The recordings of the served folder: which names may be served, and the
// playlists made from their indexes at each request.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hls/playlist.h"
#include "hls/source.h"
#include "segment/segment_service.h"

namespace vz::tool {

inline constexpr char kIndexSuffix[] = ".idx";
inline constexpr char kStreamSuffix[] = ".ts";
inline constexpr char kPlaylistSuffix[] = ".m3u8";
inline constexpr char kIFramesSuffix[] = "-iframes.m3u8";
inline constexpr char kInitSuffix[] = "-init.ts";
// NAME/segments.m3u8 lists NAME/0.ts, NAME/1.ts, ...: segments made by the
// server.
inline constexpr char kSegmentPlaylistName[] = "segments.m3u8";
// NAME/handling?plays=...: what serve does with the segments for a browser
// playing those codecs, in words for the page.
inline constexpr char kHandlingName[] = "handling";
// Segments of a recording still being made when first asked for are this
// short, so that a player starts soon after the recording does.
inline constexpr double kLiveTargetS = 2.0;

bool EndsWith(const std::string &text, const std::string &suffix);
// text without its last suffix.size() characters.
std::string Strip(const std::string &text, const std::string &suffix);
// A recording's name is one plain path component: not empty, no leading
// dot, no slash or backslash, no control character.
bool IsPlainName(const std::string &name);

// The target durations fixed at a recording's first playlist, kept while
// the same stream file is served.
struct FixedTargets {
  uint64_t inode = 0;
  std::optional<uint64_t> media;
  std::optional<uint64_t> iframes;
  std::optional<double> segment_target_s;
  std::optional<uint64_t> segments;
};

class Catalog {
 public:
  // directory: canonical, without a trailing slash.
  Catalog(std::string directory, double target_s);

  const std::string &directory() const { return directory_; }

  // The path of name inside the folder, when it is a regular file there
  // (symbolic links only when they stay inside).
  std::optional<std::string> Resolve(const std::string &name) const;
  // Recordings: NAME.ts with NAME.idx beside it, sorted.
  std::vector<std::string> Recordings() const;
  // Throws std::out_of_range when name is not a recording, HlsSourceError
  // or ToolError when it cannot be read.
  HlsSource Load(const std::string &name) const;
  hls::Playlist MakePlaylist(const std::string &name, bool iframes);
  // What the segments of the segment playlist are cut from (its target
  // fixed at its first request); throws as Load.
  SegmentSource LoadSegments(const std::string &name);
  // uri_suffix follows each segment's URI (the request's query).
  hls::Playlist MakeSegmentPlaylist(const std::string &name, const std::string &uri_suffix);

 private:
  // Under mutex_: the targets of name, forgotten when its stream file is
  // another one now.
  FixedTargets &FixedFor(const std::string &name, uint64_t inode);
  // Each long segment is told once, not at every request.
  void Warn(const std::string &name, const std::string &warning);

  std::string directory_;
  double target_s_;
  std::mutex mutex_;
  std::map<std::string, FixedTargets> targets_;
  std::set<std::string> warned_;
};

}  // namespace vz::tool
