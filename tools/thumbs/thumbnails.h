// Trick-play thumbnails of a recording: one picture per indexed keyframe,
// decoded by ffmpeg from the keyframe's own bytes at the index's positions,
// tiled into JPEG sprite sheets and listed as a WebVTT track whose cues
// name a sheet and the picture's place in it (#xywh=). Made on the first
// request and kept, within a bound of bytes, while the recording is the
// same.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hls/source.h"

namespace vz::tool {

inline constexpr char kThumbnailTrackSuffix[] = "-thumbnails.vtt";
// Sheet K of NAME is NAME-thumbnails-K.jpg.
inline constexpr char kThumbnailSheetInfix[] = "-thumbnails-";
inline constexpr char kThumbnailSheetSuffix[] = ".jpg";

// A request for NAME-thumbnails.vtt (no sheet) or NAME-thumbnails-K.jpg.
struct ThumbnailFile {
  std::string name;
  std::optional<size_t> sheet;  // from 1
};
std::optional<ThumbnailFile> ParseThumbnailFile(const std::string &file);

struct ThumbnailSet {
  std::string track;                // WebVTT
  std::vector<std::string> sheets;  // JPEG
  uint64_t inode = 0;
  size_t keyframes = 0;
  bool finished = false;
  std::chrono::steady_clock::time_point made;
  uint64_t bytes() const;
};

class Thumbnails {
 public:
  // The set for recording name (source loaded from stream_path now), made
  // when none is kept for what the recording is now. Throws ToolError when
  // ffmpeg is missing or cannot decode the keyframes.
  std::shared_ptr<const ThumbnailSet> Get(const std::string &name, const HlsSource &source,
                                          const std::string &stream_path);

 private:
  bool Current(const ThumbnailSet &set, const HlsSource &source) const;
  void Keep(const std::string &name, std::shared_ptr<const ThumbnailSet> set);

  std::mutex mutex_;   // the kept sets
  std::mutex making_;  // one set made at a time: decoding takes the cores
  std::map<std::string, std::shared_ptr<const ThumbnailSet>> kept_;
};

}  // namespace vz::tool
