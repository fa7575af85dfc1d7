// A recording and its index, read into what the HLS playlists are made of.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/tool_error.h"
#include "hls/playlist.h"
#include "hls/program_packets.h"

namespace vz::tool {

struct HlsSourceNames {
  std::string index;
  std::string stream;
  std::string media_uri;  // the stream as the playlist names it
  std::string init_uri;   // the PAT/PMT file, used when the two are apart
};

struct HlsSource {
  hls::Recording recording;
  // The PAT and PMT packets, when the playlist names them by init_uri.
  std::optional<std::array<uint8_t, hls::kProgramPacketsSize>> init_bytes;
  uint64_t stream_inode = 0;
  uint16_t video_pid = 0;  // the indexed stream
  // Why a browser cannot play the byte-range playlists (none: it can).
  std::vector<std::string> browser_obstacles;
};

// Why a recording cannot be given as HLS, for a server's status code.
enum class HlsRefusal { kUnsupported, kNotYet };
class HlsSourceError : public ToolError {
 public:
  HlsSourceError(const std::string &message, HlsRefusal refusal)
      : ToolError(message), refusal_(refusal) {}
  HlsRefusal refusal() const { return refusal_; }

 private:
  HlsRefusal refusal_;
};

// Reads the index (every video stream of it, on one timeline) and the
// program tables of each from the stream. Throws
// HlsSourceError for an M2TS stream (kUnsupported) or a stream without the
// program tables of the indexed video (kNotYet), ToolError for an
// unreadable index or stream.
HlsSource LoadHlsSource(const HlsSourceNames &names);

// The PAT and PMT packets of the recording's program for one of its video
// streams: the first one's init_bytes, or read from the stream at the
// stream's map offset. Throws ToolError.
std::array<uint8_t, hls::kProgramPacketsSize> ReadProgramPackets(const HlsSource &source,
                                                                 const std::string &stream,
                                                                 size_t video_stream = 0);

// Percent-encodes all but letters, digits, "-._~" (and "/" when kept).
std::string PercentEncode(const std::string &text, bool keep_slashes);
// "a/b c.ts" seen from directory "a" -> "b%20c.ts".
std::string RelativeUri(const std::string &target, const std::string &from_directory);

}  // namespace vz::tool
