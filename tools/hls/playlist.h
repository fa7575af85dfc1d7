// HLS media and I-frame playlists (RFC 8216) whose segments are byte ranges
// of one transport-stream recording, cut at its keyframes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vz::hls {

// EXT-X-MAP with a byte range needs version 6 in a media playlist.
inline constexpr int kPlaylistVersion = 6;
inline constexpr double kDefaultTargetS = 6.0;
// The target duration leaves this factor above the longest keyframe
// interval known when it is fixed, since it can never change afterwards.
inline constexpr double kTargetHeadroom = 1.5;

// One keyframe of the recording, as the index gives it.
struct Keyframe {
  uint64_t relative_pts = 0;  // on the continuous timeline
  uint64_t base = 0;          // pts - relative_pts: changes at a new section
  uint64_t position = 0;      // byte position of its first packet
  uint64_t size = 0;          // bytes holding the whole picture (0: unknown)
  // An H.264 picture after a recovery-point SEI: pictures after it may
  // refer to those before, which some decoders do not start from.
  bool recovery_point = false;
  size_t stream = 0;  // which of Recording::streams holds it
};

// The PAT and PMT packets that every segment needs in front.
struct ProgramMap {
  std::string uri;                 // relative to the playlist
  std::optional<uint64_t> offset;  // a byte range of uri; nullopt: all of uri
  uint64_t length = 0;
};

// One video stream of the index: the recording's video until a new PMT
// version moves it to another PID.
struct VideoStream {
  uint16_t pid = 0;
  ProgramMap map;  // the program tables in force for it
};

struct Recording {
  // In stream order; from every video stream of the index, one after the
  // other, on one timeline.
  std::vector<Keyframe> keyframes;
  bool finished = false;     // the index is closed: nothing follows
  uint64_t stream_size = 0;  // bytes of the stream now
  // With finished: where the last keyframe's segment ends on the timeline
  // (last PTS plus one frame).
  uint64_t end_relative_pts = 0;
  std::string media_uri;             // the stream, relative to the playlist
  std::vector<VideoStream> streams;  // at least one
};

struct PlaylistOptions {
  double target_s = kDefaultTargetS;
  // The target duration fixed when the playlist was first made; nullopt:
  // fix it now.
  std::optional<uint64_t> fixed_target_duration;
};

struct Playlist {
  std::string text;
  uint64_t target_duration = 0;
  uint64_t segments = 0;
  // Segments longer than the target duration (ended at their keyframe all
  // the same): one line each.
  std::vector<std::string> warnings;
};

// Segments of about target_s seconds, each starting at a keyframe (the first
// at byte 0) and ending where the next starts. An unfinished recording
// lists only segments whose end keyframe is indexed.
Playlist MediaPlaylist(const Recording &recording, const PlaylistOptions &options);
// A segment as keyframes of the recording: [first, end), end ==
// keyframes.size() for the end of a finished recording.
struct SegmentSpan {
  size_t first = 0;
  size_t end = 0;
  uint64_t ticks = 0;  // its duration on the continuous timeline
  bool jump = false;   // the timestamps' base changes at its start
  bool moved = false;  // the video moves to another PID at its start
};

// The segments MediaPlaylist lists, in order; the same for the same
// recording and options, and a growing recording only adds to the end.
std::vector<SegmentSpan> MediaSegments(const Recording &recording, const PlaylistOptions &options);

// The segments of MediaSegments as URIs of their own, "SEQ.ts" followed by
// uri_suffix (a query, say), for a server that makes each segment as a
// clean stream on the continuous timeline: no byte ranges, no map, and a
// discontinuity only where the video moves to another PID (its demuxer
// must learn the new program).
Playlist SegmentPlaylist(const Recording &recording, const PlaylistOptions &options,
                         const std::string &uri_suffix);

// One byte range per keyframe covering that picture's packets.
Playlist IFramePlaylist(const Recording &recording, const PlaylistOptions &options);

// The target duration a playlist would fix now.
uint64_t ChooseTargetDuration(const Recording &recording, double target_s);

// EXT-X-TARGETDURATION of an earlier EVENT playlist (the only kind that
// may still grow), to keep it; nullopt for anything else.
std::optional<uint64_t> EventTargetDuration(const std::string &playlist_text);

}  // namespace vz::hls
