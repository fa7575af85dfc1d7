#include "segment/segment.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/tool_error.h"
#include "cut/output.h"
#include "cut/plan.h"
#include "cut/range.h"
#include "cut/stretch.h"
#include "cut/window.h"
#include "indexing/indexer.h"
#include "ts/packet.h"
#include "ts/timeline.h"
#include "ts/ts_constants.h"

namespace vz::tool {
namespace {

CutTimeline TimelineOf(const hls::Recording &recording) {
  CutTimeline timeline;
  timeline.keyframes.reserve(recording.keyframes.size());
  for (const hls::Keyframe &key : recording.keyframes) {
    timeline.keyframes.push_back(
        {(key.relative_pts + key.base) & ts::kPtsMask, key.relative_pts, key.position});
  }
  timeline.end_relative = recording.end_relative_pts;
  return timeline;
}

// A file in memory for CutOutput, which writes to a descriptor.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("mpegidx-segment", MFD_CLOEXEC)) {
    if (fd_ < 0) throw ToolError(std::string("cannot make a segment: ") + std::strerror(errno));
  }
  MemoryFile(const MemoryFile &) = delete;
  MemoryFile &operator=(const MemoryFile &) = delete;
  ~MemoryFile() { close(fd_); }
  int fd() const { return fd_; }
  std::string Contents(uint64_t size) const {
    std::string bytes(size, '\0');
    size_t have = 0;
    while (have < bytes.size()) {
      const ssize_t count =
          pread(fd_, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) throw ToolError("cannot read a segment back");
      have += static_cast<size_t>(count);
    }
    return bytes;
  }

 private:
  int fd_;
};

// Packets flagged in error are taken as the indexer takes them, when their
// header reads: their bytes are the best there are, and a picture without
// them would not decode at all. The flag itself is cleared, since players
// drop such packets or stop at them.
class TakeFlagged {
 public:
  explicit TakeFlagged(RangeCutter &cutter) : cutter_(cutter) {}
  void OnPacket(const uint8_t *packet, uint64_t position) {
    if ((packet[1] & kTransportErrorBit) == 0 || ts::ParsePacket(packet).malformed) {
      cutter_.OnPacket(packet, position);
      return;
    }
    std::copy(packet, packet + ts::kTsPacketSize, copy_.begin());
    copy_[1] &= static_cast<uint8_t>(~kTransportErrorBit);
    cutter_.OnPacket(copy_.data(), position);
  }
  void OnSyncFound(uint64_t position, size_t packet_size, uint64_t skipped) {
    cutter_.OnSyncFound(position, packet_size, skipped);
  }
  void OnSyncLost(uint64_t position) { cutter_.OnSyncLost(position); }

 private:
  static constexpr uint8_t kTransportErrorBit = 0x80;
  RangeCutter &cutter_;
  std::array<uint8_t, ts::kTsPacketSize> copy_{};
};

// Pictures shown before the keyframe and decoded after it stay, with the
// audio of their time, and the keyframe keeps its decode time: played on
// from the segment before, they decode.
void KeepLeadingPictures(StreamFile &file, uint16_t video_pid, RangeBounds &bounds) {
  const std::vector<PictureTime> pictures =
      ScanPictureTimes(file, video_pid, bounds.start, bounds.leading_limit);
  if (pictures.empty()) return;
  bounds.key_dts = pictures.front().decode;
  for (const PictureTime &picture : pictures) {
    if (ts::PtsDelta(picture.pts, bounds.first_pts) < 0) bounds.first_pts = picture.pts;
  }
  bounds.leading_limit = bounds.start;
}

// The earliest presentation among the pictures of the keyframe interval
// from `start`, and whether one comes before the keyframe.
struct FirstShown {
  uint64_t pts = 0;
  bool leading = false;
};
FirstShown EarliestPicture(StreamFile &file, uint16_t video_pid, uint64_t start, uint64_t end) {
  const std::vector<PictureTime> pictures = ScanPictureTimes(file, video_pid, start, end);
  FirstShown first;
  if (pictures.empty()) return first;
  first.pts = pictures.front().pts;
  for (const PictureTime &picture : pictures) {
    if (ts::PtsDelta(picture.pts, first.pts) < 0) {
      first.pts = picture.pts;
      first.leading = true;
    }
  }
  return first;
}

}  // namespace

uint64_t SegmentPtsOffset(const hls::Recording &recording, size_t keyframe) {
  const hls::Keyframe &first = recording.keyframes.front();
  const hls::Keyframe &key = recording.keyframes[keyframe];
  const uint64_t first_pts = (first.relative_pts + first.base) & ts::kPtsMask;
  const uint64_t origin = first_pts < kLatestKeptStart ? first_pts : kWrapSafeStart;
  const uint64_t wanted = origin + (key.relative_pts - first.relative_pts);
  return (wanted - (key.relative_pts + key.base)) & ts::kPtsMask;
}

std::string CutSegment(StreamFile &file, const hls::Recording &recording, const CutProgram &program,
                       const hls::SegmentSpan &span, bool keep_leading) {
  const CutTimeline timeline = TimelineOf(recording);
  if (span.first >= span.end || span.end > timeline.keyframes.size()) {
    throw ToolError("no such segment");
  }
  const uint64_t file_end = file.Size();
  Stretch stretch =
      PlanStretch(file, timeline, {span.first, span.end}, program.video.pid, file_end);
  stretch.bounds.pts_offset = SegmentPtsOffset(recording, span.first);
  // The first keyframe of a video stream has nothing before it on its PID.
  if (keep_leading && span.first > 0 && !span.moved) {
    KeepLeadingPictures(file, program.video.pid, stretch.bounds);
  }

  // The output is not indexed: the indexer only watches it go by.
  ts::Indexer indexer(
      {program.video.pid, program.video.codec, false}, [](const ts::IndexEntry &) { return true; },
      nullptr);
  indexer.OnSyncFound(0, ts::kTsPacketSize, 0);
  MemoryFile memory;
  CutOutput output(memory.fd(), file.path(), ts::kTsPacketSize, indexer);
  output.StartWithTables(program.pmt_pid, program.pat, program.pmt);
  RangeCutter cutter(program, stretch.bounds, output, [](const std::string &) {});
  TakeFlagged sink(cutter);
  ReadWindow(file, stretch.bounds.window_begin, stretch.bounds.window_end, sink);
  cutter.Finish();
  output.Flush();
  return memory.Contents(output.position());
}

WidenedSegment CutWidenedSegment(StreamFile &file, const hls::Recording &recording,
                                 const CutProgram &program, const hls::SegmentSpan &span) {
  const std::vector<hls::Keyframe> &keys = recording.keyframes;
  WidenedSegment widened;
  // Across a time-base jump the interval before is another timeline; across
  // a move of the video, another PID.
  const bool after_jump = span.first == 0 || span.first >= keys.size() ||
                          keys[span.first - 1].base != keys[span.first].base ||
                          keys[span.first - 1].stream != keys[span.first].stream;
  if (after_jump) {
    widened.bytes = CutSegment(file, recording, program, span, false);
    return widened;
  }
  const uint64_t interval_end =
      span.first + 1 < keys.size() ? keys[span.first + 1].position : file.Size();
  const FirstShown first =
      EarliestPicture(file, program.video.pid, keys[span.first].position, interval_end);
  if (!first.leading) {
    widened.bytes = CutSegment(file, recording, program, span, false);
    return widened;
  }
  hls::SegmentSpan wide = span;
  wide.first = span.first - 1;
  widened.bytes = CutSegment(file, recording, program, wide, false);
  widened.from_ticks = (first.pts + SegmentPtsOffset(recording, wide.first)) & ts::kPtsMask;
  return widened;
}

}  // namespace vz::tool
