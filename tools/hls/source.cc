#include "hls/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/index_reader.h"
#include "common/tool_error.h"
#include "indexing/tag.h"
#include "ts/timeline.h"

namespace vz::tool {
namespace {

std::vector<VZMpegSystemIndexEntry> ReadEntries(IndexReader &reader) {
  std::vector<VZMpegSystemIndexEntry> entries;
  VZMpegSystemIndexEntry entry{};
  while (true) {
    const VZStatus status = reader.Next(entry);
    if (status == VZ_OK) {
      entries.push_back(entry);
      continue;
    }
    if (status == VZ_NO_MORE_ENTRIES || status == VZ_PENDING) break;
    if (status == VZ_ERROR && entries.empty()) break;  // no entries yet
    throw ToolError(reader.path() + ": cannot read entry " + std::to_string(entries.size() + 1) +
                    ": " + DescribeStatus(status));
  }
  return entries;
}

// Keyframes only; an index of another writer whose tags say nothing about
// random access is taken whole.
std::vector<hls::Keyframe> Keyframes(const std::vector<VZMpegSystemIndexEntry> &entries,
                                     size_t packet_size, size_t stream) {
  bool tagged = false;
  for (const VZMpegSystemIndexEntry &entry : entries) {
    tagged = tagged || (entry.tag & ts::kTagRandomAccessBit) != 0;
  }
  std::vector<hls::Keyframe> keys;
  for (const VZMpegSystemIndexEntry &entry : entries) {
    if (tagged && (entry.tag & ts::kTagRandomAccessBit) == 0) continue;
    const ts::TagFields fields = ts::DecodeTag(entry.tag);
    const uint64_t size =
        fields.packets >= ts::kTagPacketsMax ? 0 : uint64_t{fields.packets} * packet_size;
    keys.push_back({entry.relative_pts, entry.pts - entry.relative_pts, entry.position, size,
                    fields.rap == ts::RapKind::kRecoveryPoint, stream});
  }
  return keys;
}

// A stream cut shorter than its index (bytes it tells of are gone): only
// the keyframes still in the stream count, and a finished recording ends at
// the last of them, so that no segment reaches beyond the stream's end.
void FitToStream(hls::Recording &recording) {
  std::vector<hls::Keyframe> &keys = recording.keyframes;
  const auto beyond = std::find_if(keys.begin(), keys.end(), [&](const hls::Keyframe &key) {
    return key.position > recording.stream_size;
  });
  if (beyond == keys.end()) return;
  keys.erase(beyond, keys.end());
  if (!recording.finished || keys.empty()) return;
  recording.end_relative_pts = keys.back().relative_pts;
  recording.stream_size = keys.back().position;
  keys.pop_back();
}

// One video stream of the index as read.
struct IndexedVideo {
  uint16_t pid = 0;
  std::vector<VZMpegSystemIndexEntry> entries;
  uint64_t last_pts = 0;  // relative, as stored
};

// Every stream of the index, in the order the indexer followed the video.
std::vector<IndexedVideo> ReadIndex(IndexReader &reader, VZMpegSystemIndexInfo &first_info) {
  reader.Select(0);
  first_info = reader.Info();
  std::vector<IndexedVideo> videos;
  for (uint32_t i = 0; i < first_info.stream_count && i < 32; ++i) {
    IndexedVideo video;
    video.pid = static_cast<uint16_t>(first_info.pids[i]);
    if (i > 0) reader.Select(first_info.pids[i]);
    video.last_pts = reader.Info().last_pts;
    video.entries = ReadEntries(reader);
    videos.push_back(std::move(video));
  }
  return videos;
}

uint64_t KeyPts(const hls::Keyframe &key) { return (key.relative_pts + key.base) & ts::kPtsMask; }

// Each video stream of the index has a timeline of its own, anchored at its
// first PTS. One that goes on from the stream before on the same clock (its
// first keyframe shortly after the last picture before) keeps that
// distance; one on another clock starts a frame after it. Moves the keys of
// `next` onto the timeline of those before and returns where they end.
uint64_t JoinTimeline(uint64_t previous_end, uint64_t previous_last_pts, uint64_t frame_ticks,
                      std::vector<hls::Keyframe> &next) {
  const int64_t delta = ts::PtsDelta(KeyPts(next.front()), previous_last_pts);
  const uint64_t step = delta > 0 && static_cast<uint64_t>(delta) <= ts::kMaxForwardStep
                            ? static_cast<uint64_t>(delta)
                            : frame_ticks;
  const uint64_t shift = previous_end + step - next.front().relative_pts;
  for (hls::Keyframe &key : next) {
    key.relative_pts += shift;
    key.base -= shift;
  }
  return shift;
}

class StreamReader {
 public:
  explicit StreamReader(const std::string &path) : path_(path) {
    // Not blocked on a pipe: Stat refuses it. Reads of a file ignore it.
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) throw ToolError(path + ": cannot open the stream: " + std::strerror(errno));
  }
  StreamReader(const StreamReader &) = delete;
  StreamReader &operator=(const StreamReader &) = delete;
  ~StreamReader() { close(fd_); }

  size_t Read(uint8_t *buffer, size_t size) {
    while (true) {
      const ssize_t count = pread(fd_, buffer, size, static_cast<off_t>(offset_));
      if (count > 0) offset_ += static_cast<uint64_t>(count);
      if (count >= 0) return static_cast<size_t>(count);
      if (errno != EINTR) throw ToolError(path_ + ": read failed: " + std::strerror(errno));
    }
  }
  struct stat Stat() const {
    struct stat info {};
    if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
      throw ToolError(path_ + ": not a transport stream (not a regular file)");
    }
    return info;
  }
  // The program tables and frame duration of video_pid from byte offset on.
  hls::StreamStart ScanFrom(uint64_t offset, uint16_t video_pid) {
    offset_ = offset;
    hls::StreamStart start = hls::ScanStreamStart(
        [&](uint8_t *buffer, size_t size) { return Read(buffer, size); }, video_pid);
    if (start.program && start.program->adjacent_offset) *start.program->adjacent_offset += offset;
    return start;
  }

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t offset_ = 0;
};

// The video streams after the first, each with the program tables in force
// for it (looked for from its first keyframe on) and its keys on the
// timeline of those before. One whose PAT and PMT are not next to each
// other there (it would need a program file of its own) ends the recording
// before it.
void AddLaterStreams(StreamReader &stream, const std::vector<IndexedVideo> &videos,
                     const hls::StreamStart &first, hls::Recording &recording) {
  uint64_t frame_ticks = first.frame_ticks == 0 ? ts::kDefaultFrameDuration : first.frame_ticks;
  uint64_t last_relative =
      recording.keyframes.empty()
          ? 0
          : std::max(videos.front().last_pts, recording.keyframes.back().relative_pts);
  for (size_t i = 1; i < videos.size(); ++i) {
    std::vector<hls::Keyframe> keys =
        Keyframes(videos[i].entries, first.packet_size, recording.streams.size());
    if (keys.empty()) continue;
    const hls::StreamStart start = stream.ScanFrom(keys.front().position, videos[i].pid);
    if (!start.program || !start.program->adjacent_offset) {
      if (recording.finished) recording.stream_size = keys.front().position;
      break;
    }
    uint64_t shift = 0;
    if (!recording.keyframes.empty()) {
      const uint64_t last_pts = (last_relative + recording.keyframes.back().base) & ts::kPtsMask;
      shift = JoinTimeline(last_relative, last_pts, frame_ticks, keys);
    }
    if (start.frame_ticks != 0) frame_ticks = start.frame_ticks;
    last_relative = std::max(videos[i].last_pts + shift, keys.back().relative_pts);
    recording.streams.push_back(
        {videos[i].pid,
         {recording.media_uri, start.program->adjacent_offset, hls::kProgramPacketsSize}});
    recording.keyframes.insert(recording.keyframes.end(), keys.begin(), keys.end());
    recording.end_relative_pts = last_relative + frame_ticks;
  }
}

}  // namespace

HlsSource LoadHlsSource(const HlsSourceNames &names) {
  IndexReader reader(names.index);
  VZMpegSystemIndexInfo info{};
  const std::vector<IndexedVideo> videos = ReadIndex(reader, info);
  const uint32_t pid = videos.empty() ? 0 : videos.front().pid;

  // The stream is looked at after the index: every indexed entry's bytes
  // are then in the file.
  StreamReader stream(names.stream);
  const struct stat stream_info = stream.Stat();
  const hls::StreamStart start = stream.ScanFrom(0, static_cast<uint16_t>(pid));
  if (start.packet_size == ts::kM2tsPacketSize) {
    throw HlsSourceError(
        names.stream +
            ": an M2TS stream (192-byte packets): HLS segments are 188-byte transport "
            "streams; remux it to .ts first (ffmpeg -i IN -c copy -f mpegts OUT.ts)",
        HlsRefusal::kUnsupported);
  }
  if (start.packet_size == 0) {
    throw HlsSourceError(names.stream + ": not a transport stream (no packets found yet)",
                         HlsRefusal::kNotYet);
  }
  if (!start.program) {
    char text[48];
    std::snprintf(text, sizeof text, "0x%X", pid);
    throw HlsSourceError(names.stream + ": no PAT and PMT for the indexed PID " + text +
                             " in the first 64 MiB (or not yet written)",
                         HlsRefusal::kNotYet);
  }

  HlsSource source;
  hls::Recording &recording = source.recording;
  recording.finished = info.finished != 0;
  recording.stream_size = static_cast<uint64_t>(stream_info.st_size);
  recording.media_uri = names.media_uri;
  hls::VideoStream first{static_cast<uint16_t>(pid), {}};
  if (start.program->adjacent_offset) {
    first.map = {names.media_uri, start.program->adjacent_offset, hls::kProgramPacketsSize};
  } else {
    first.map = {names.init_uri, std::nullopt, hls::kProgramPacketsSize};
    source.init_bytes = start.program->bytes;
  }
  recording.streams.push_back(first);
  if (!videos.empty())
    recording.keyframes = Keyframes(videos.front().entries, start.packet_size, 0);
  recording.end_relative_pts = info.last_pts + start.frame_ticks;
  AddLaterStreams(stream, videos, start, recording);
  FitToStream(recording);
  source.stream_inode = static_cast<uint64_t>(stream_info.st_ino);
  source.video_pid = static_cast<uint16_t>(pid);
  source.browser_obstacles = start.browser_obstacles;
  return source;
}

std::array<uint8_t, hls::kProgramPacketsSize> ReadProgramPackets(const HlsSource &source,
                                                                 const std::string &stream,
                                                                 size_t video_stream) {
  const hls::ProgramMap &map = source.recording.streams.at(video_stream).map;
  if (video_stream == 0 && source.init_bytes) return *source.init_bytes;
  std::array<uint8_t, hls::kProgramPacketsSize> packets{};
  const int fd = open(stream.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  const ssize_t count = fd < 0 ? -1
                               : pread(fd, packets.data(), packets.size(),
                                       static_cast<off_t>(map.offset.value_or(0)));
  if (fd >= 0) close(fd);
  if (count != static_cast<ssize_t>(packets.size())) {
    throw ToolError(stream + ": cannot read the program tables");
  }
  return packets;
}

std::string PercentEncode(const std::string &text, bool keep_slashes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    const bool plain =
        std::isalnum(c) != 0 || std::strchr("-._~", c) != nullptr || (keep_slashes && c == '/');
    if (plain && c != 0) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string RelativeUri(const std::string &target, const std::string &from_directory) {
  namespace fs = std::filesystem;
  const fs::path absolute_target = fs::weakly_canonical(fs::absolute(target));
  const fs::path absolute_from = fs::weakly_canonical(fs::absolute(from_directory));
  return PercentEncode(absolute_target.lexically_relative(absolute_from).generic_string(), true);
}

}  // namespace vz::tool
