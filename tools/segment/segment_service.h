// Answers a recording's segments: cut from the index's keyframe ranges,
// converted where the browser cannot play the program's codecs, kept in a
// cache bounded in bytes, and the next ones made ahead of the player.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "hls/playlist.h"
#include "segment/codecs.h"
#include "segment/segment_cache.h"
#include "segment/transcoder.h"

namespace vz::tool {

// What a request's segment is cut from, as the catalog read it.
struct SegmentSource {
  std::string name;         // the recording, for the cache
  std::string stream_path;  // resolved inside the served folder
  uint64_t stream_inode = 0;
  uint16_t video_pid = 0;
  hls::Recording recording;
  hls::PlaylistOptions options;  // with the target fixed at the first playlist
};

// The codecs of the recording's program (audio types as its frames say).
// Throws ToolError when the stream cannot be read.
ProgramCodecs RecordingCodecs(const SegmentSource &source);

struct SegmentServiceOptions {
  uint64_t cache_bytes = uint64_t{512} << 20;
  unsigned transcode_slots = 0;  // 0: one per core
  bool transcode = true;         // false: always passed through
};

class SegmentService {
 public:
  explicit SegmentService(const SegmentServiceOptions &options);

  // Why segments cannot be transcoded, for the page; empty when they can.
  const std::string &missing() const { return missing_; }
  // What segments of source become for a browser playing `playable`;
  // nullopt (a player that did not say) plays everything.
  Conversion ConversionFor(const SegmentSource &source,
                           const std::optional<std::set<std::string>> &playable) const;
  // The same for one segment: H.264 with recovery points in it is
  // transcoded for a browser, whose decoder starts at them after a seek
  // and fails on the pictures that follow (Chromium).
  Conversion ConversionAt(const SegmentSource &source, const hls::SegmentSpan &span,
                          const std::optional<std::set<std::string>> &playable) const;

  // The same in words for the page: what is passed through or transcoded,
  // and why. Throws ToolError when the stream cannot be read.
  std::string Handling(const SegmentSource &source,
                       const std::optional<std::set<std::string>> &playable) const;

  // Segment `sequence` of the segment playlist. Throws std::out_of_range
  // for a segment not (yet) listed, ToolError when it cannot be made.
  SegmentBytes Segment(const SegmentSource &source, size_t sequence,
                       const std::optional<std::set<std::string>> &playable);

 private:
  SegmentBytes Make(const SegmentSource &source, const std::vector<hls::SegmentSpan> &spans,
                    size_t sequence, Conversion conversion, bool keep_leading, bool ahead);

  std::string missing_;
  std::unique_ptr<Transcoder> transcoder_;
  SegmentCache cache_;
};

}  // namespace vz::tool
