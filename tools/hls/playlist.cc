#include "hls/playlist.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "ts/ts_constants.h"

namespace vz::hls {
namespace {

// A segment may run this much past the target: frame timestamps are whole
// ticks, so 6 s of 29.97 fps frames need not add up to 6 s exactly.
constexpr uint64_t kToleranceTicks = ts::kPtsClockHz / 100;

// The keyframes and, for a finished recording, one more cut point at the
// end of the stream.
struct CutPoint {
  uint64_t relative_pts = 0;
  uint64_t position = 0;
  bool jump = false;   // a discontinuity for the player starts here
  bool moved = false;  // with jump: the video moves to another PID here
  size_t stream = 0;   // the video stream from here on
};

// A step of the PTS base that is a whole number of 2^33 wraps keeps the
// media timestamps continuous: no discontinuity for the player.
bool IsJump(const Keyframe &previous, const Keyframe &next) {
  return ((next.base - previous.base) & ts::kPtsMask) != 0;
}

std::vector<CutPoint> CutPoints(const Recording &recording) {
  std::vector<CutPoint> points;
  points.reserve(recording.keyframes.size() + 1);
  for (size_t i = 0; i < recording.keyframes.size(); ++i) {
    const Keyframe &key = recording.keyframes[i];
    const bool moved = i > 0 && recording.keyframes[i - 1].stream != key.stream;
    const bool jump = moved || (i > 0 && IsJump(recording.keyframes[i - 1], key));
    // A damaged index must not make time or bytes run backwards.
    const uint64_t relative_pts =
        points.empty() ? key.relative_pts : std::max(key.relative_pts, points.back().relative_pts);
    const uint64_t position =
        points.empty() ? key.position : std::max(key.position, points.back().position);
    points.push_back({relative_pts, position, jump, moved, key.stream});
  }
  if (recording.finished && !points.empty()) {
    const uint64_t end = std::max(recording.end_relative_pts, points.back().relative_pts);
    points.push_back({end, std::max(recording.stream_size, points.back().position), false, false,
                      points.back().stream});
  }
  return points;
}

uint64_t Ticks(double seconds) {
  return static_cast<uint64_t>(std::llround(seconds * ts::kPtsClockHz));
}

double Seconds(uint64_t ticks) { return static_cast<double>(ticks) / ts::kPtsClockHz; }

uint64_t RoundedSeconds(uint64_t ticks) { return (ticks + ts::kPtsClockHz / 2) / ts::kPtsClockHz; }

struct Segment {
  size_t first = 0;  // cut point where it starts
  size_t end = 0;    // cut point where it ends (the next one's start)
};

// Greedy segments of at most `limit` ticks (one keyframe interval when a
// single interval is longer), never across a jump; one that reaches the
// limit (within the tolerance) ends there. A segment is only made once its
// end is settled: later keyframes could still lengthen the last one of a
// growing recording, so that one waits, unless it has reached the limit.
std::vector<Segment> Segments(const std::vector<CutPoint> &points, bool finished, uint64_t limit) {
  std::vector<Segment> segments;
  if (points.size() < 2) return segments;
  const size_t last = points.size() - 1;
  size_t first = 0;
  while (first < last) {
    size_t end = first + 1;
    bool settled = true;
    while (!points[end].jump) {
      const uint64_t span = points[end].relative_pts - points[first].relative_pts;
      if (span + kToleranceTicks >= limit) break;  // full, or one interval beyond the target
      if (end == last) {
        settled = finished;  // growing: the next keyframe decides
        break;
      }
      const size_t next = end + 1;
      if (points[next].relative_pts - points[first].relative_pts > limit + kToleranceTicks) break;
      end = next;
    }
    if (!settled) break;
    segments.push_back({first, end});
    first = end;
  }
  return segments;
}

std::string Header(uint64_t target_duration, bool finished, bool iframes) {
  std::ostringstream out;
  out << "#EXTM3U\n#EXT-X-VERSION:" << kPlaylistVersion << '\n'
      << "#EXT-X-TARGETDURATION:" << target_duration << '\n'
      << "#EXT-X-MEDIA-SEQUENCE:0\n"
      << "#EXT-X-PLAYLIST-TYPE:" << (finished ? "VOD" : "EVENT") << '\n';
  if (iframes) out << "#EXT-X-I-FRAMES-ONLY\n";
  out << "#EXT-X-INDEPENDENT-SEGMENTS\n";
  return out.str();
}

std::string MapLine(const ProgramMap &map) {
  std::string line = "#EXT-X-MAP:URI=\"" + map.uri + "\"";
  if (map.offset) {
    line += ",BYTERANGE=\"" + std::to_string(map.length) + "@" + std::to_string(*map.offset) + "\"";
  }
  return line + '\n';
}

// The map of the video stream in force at a cut point.
std::string MapLine(const Recording &recording, const CutPoint &point) {
  return MapLine(recording.streams.at(point.stream).map);
}

std::string FirstMapLine(const Recording &recording, const std::vector<CutPoint> &points) {
  return MapLine(recording.streams.at(points.empty() ? 0 : points.front().stream).map);
}

std::string SegmentLines(uint64_t ticks, uint64_t offset, uint64_t length, const std::string &uri) {
  char text[96];
  std::snprintf(text, sizeof text, "#EXTINF:%.5f,\n#EXT-X-BYTERANGE:%" PRIu64 "@%" PRIu64 "\n",
                Seconds(ticks), length, offset);
  return text + uri + '\n';
}

std::string LongSegmentWarning(uint64_t at_ticks, uint64_t ticks, uint64_t target_duration) {
  char text[160];
  std::snprintf(text, sizeof text,
                "the segment at %.3f s lasts %.3f s, beyond the target duration of %" PRIu64
                " s fixed earlier (a keyframe interval longer than any before)",
                Seconds(at_ticks), Seconds(ticks), target_duration);
  return text;
}

void WarnIfLong(Playlist &playlist, uint64_t at_ticks, uint64_t ticks) {
  if (RoundedSeconds(ticks) > playlist.target_duration) {
    playlist.warnings.push_back(LongSegmentWarning(at_ticks, ticks, playlist.target_duration));
  }
}

uint64_t TargetDurationFor(const Recording &recording, const PlaylistOptions &options) {
  return options.fixed_target_duration.value_or(ChooseTargetDuration(recording, options.target_s));
}

// Where relative times of warnings count from.
uint64_t Origin(const std::vector<CutPoint> &points) {
  return points.empty() ? 0 : points.front().relative_pts;
}

}  // namespace

uint64_t ChooseTargetDuration(const Recording &recording, double target_s) {
  const std::vector<CutPoint> points = CutPoints(recording);
  uint64_t longest = 0;
  for (size_t i = 1; i < points.size(); ++i) {
    if (!points[i].jump) {
      longest = std::max(longest, points[i].relative_pts - points[i - 1].relative_pts);
    }
  }
  const auto target = static_cast<uint64_t>(std::ceil(std::max(target_s, 1.0)));
  const auto interval = static_cast<uint64_t>(std::ceil(Seconds(longest) * kTargetHeadroom - 1e-9));
  return std::max(target, interval);
}

std::vector<SegmentSpan> MediaSegments(const Recording &recording, const PlaylistOptions &options) {
  const std::vector<CutPoint> points = CutPoints(recording);
  const uint64_t limit =
      std::min(Ticks(options.target_s), TargetDurationFor(recording, options) * ts::kPtsClockHz);
  std::vector<SegmentSpan> spans;
  for (const Segment &segment : Segments(points, recording.finished, limit)) {
    spans.push_back({segment.first, segment.end,
                     points[segment.end].relative_pts - points[segment.first].relative_pts,
                     points[segment.first].jump, points[segment.first].moved});
  }
  return spans;
}

Playlist MediaPlaylist(const Recording &recording, const PlaylistOptions &options) {
  Playlist playlist;
  playlist.target_duration = TargetDurationFor(recording, options);
  const std::vector<CutPoint> points = CutPoints(recording);
  std::string text = Header(playlist.target_duration, recording.finished, false);
  text += FirstMapLine(recording, points);
  for (const SegmentSpan &segment : MediaSegments(recording, options)) {
    const CutPoint &start = points[segment.first];
    const CutPoint &end = points[segment.end];
    if (start.jump) text += "#EXT-X-DISCONTINUITY\n" + MapLine(recording, start);
    // The first segment also carries what precedes the first keyframe.
    const uint64_t offset = segment.first == 0 ? 0 : start.position;
    WarnIfLong(playlist, start.relative_pts - Origin(points), segment.ticks);
    text += SegmentLines(segment.ticks, offset, end.position - offset, recording.media_uri);
    ++playlist.segments;
  }
  if (recording.finished) text += "#EXT-X-ENDLIST\n";
  playlist.text = std::move(text);
  return playlist;
}

Playlist SegmentPlaylist(const Recording &recording, const PlaylistOptions &options,
                         const std::string &uri_suffix) {
  Playlist playlist;
  playlist.target_duration = TargetDurationFor(recording, options);
  const std::vector<CutPoint> points = CutPoints(recording);
  std::string text = Header(playlist.target_duration, recording.finished, false);
  for (const SegmentSpan &segment : MediaSegments(recording, options)) {
    WarnIfLong(playlist, points[segment.first].relative_pts - Origin(points), segment.ticks);
    if (segment.moved) text += "#EXT-X-DISCONTINUITY\n";
    char line[48];
    std::snprintf(line, sizeof line, "#EXTINF:%.5f,\n", Seconds(segment.ticks));
    text += line + std::to_string(playlist.segments) + ".ts" + uri_suffix + '\n';
    ++playlist.segments;
  }
  if (recording.finished) text += "#EXT-X-ENDLIST\n";
  playlist.text = std::move(text);
  return playlist;
}

Playlist IFramePlaylist(const Recording &recording, const PlaylistOptions &options) {
  Playlist playlist;
  playlist.target_duration = TargetDurationFor(recording, options);
  const std::vector<CutPoint> points = CutPoints(recording);
  std::string text = Header(playlist.target_duration, recording.finished, true);
  text += FirstMapLine(recording, points);
  // Each keyframe is listed once the next cut point tells its duration.
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    const uint64_t picture_size = recording.keyframes[i].size;
    const uint64_t position = points[i].position;
    const uint64_t ticks = points[i + 1].relative_pts - points[i].relative_pts;
    const uint64_t until_next = points[i + 1].position - position;
    uint64_t length = picture_size == 0 ? until_next : std::min(picture_size, until_next);
    length = std::min(length, recording.stream_size - std::min(recording.stream_size, position));
    if (points[i].jump) text += "#EXT-X-DISCONTINUITY\n" + MapLine(recording, points[i]);
    WarnIfLong(playlist, points[i].relative_pts - Origin(points), ticks);
    text += SegmentLines(ticks, position, length, recording.media_uri);
    ++playlist.segments;
  }
  if (recording.finished) text += "#EXT-X-ENDLIST\n";
  playlist.text = std::move(text);
  return playlist;
}

std::optional<uint64_t> EventTargetDuration(const std::string &playlist_text) {
  static constexpr char kTargetTag[] = "#EXT-X-TARGETDURATION:";
  static constexpr char kEventTag[] = "#EXT-X-PLAYLIST-TYPE:EVENT";
  if (playlist_text.rfind("#EXTM3U", 0) != 0) return std::nullopt;
  if (playlist_text.find(kEventTag) == std::string::npos) return std::nullopt;
  const size_t at = playlist_text.find(kTargetTag);
  if (at == std::string::npos) return std::nullopt;
  uint64_t value = 0;
  size_t digits = 0;
  for (size_t i = at + sizeof kTargetTag - 1;
       i < playlist_text.size() && playlist_text[i] >= '0' && playlist_text[i] <= '9'; ++i) {
    if (++digits > 6) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(playlist_text[i] - '0');
  }
  if (digits == 0 || value == 0) return std::nullopt;
  return value;
}

}  // namespace vz::hls
