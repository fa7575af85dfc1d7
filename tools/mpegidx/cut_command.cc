// mpegidx cut: new recordings from time ranges of a recording, cut at its
// keyframes, with their index.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "cut_output.h"
#include "cut_plan.h"
#include "cut_program.h"
#include "cut_range.h"
#include "cut_timeline.h"
#include "cut_window.h"
#include "entry_format.h"
#include "entry_writer.h"
#include "index_writer.h"
#include "indexer.h"
#include "signals.h"
#include "stream_file.h"
#include "temp_index.h"
#include "timeline.h"
#include "tool_error.h"

namespace vz::tool {
namespace {

// Audio and subtitles are multiplexed at most this far (in presentation
// time) ahead of or behind the video they go with.
constexpr uint64_t kMuxSpread = 2 * ts::kPtsClockHz;
constexpr char kCutSuffix[] = "-cut";

void Warn(const std::string &message) {
  std::fprintf(stderr, "mpegidx: warning: %s\n", message.c_str());
}

// "rec/a.ts" -> "rec/a-cut.ts"; "rec/a" -> "rec/a-cut".
std::string DefaultCutName(const std::string &stream) {
  const size_t slash = stream.rfind('/');
  const size_t dot = stream.rfind('.');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  // A dot counts as the start of an extension only inside the file name and not as its first
  // character: "rec.d/a" gives "rec.d/a-cut" and ".ts" gives ".ts-cut".
  if (dot == std::string::npos || dot <= name_start) return stream + kCutSuffix;
  return stream.substr(0, dot) + kCutSuffix + stream.substr(dot);
}

// Compares device and inode, so links and other spellings of a path are recognized. False when
// either file cannot be examined, as with an output that does not exist yet.
bool SameFile(const std::string &a, const std::string &b) {
  struct stat sa {};
  struct stat sb {};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The last keyframe at or before `relative`, or the first.
size_t KeyframeAtOrBefore(const std::vector<Keyframe> &keys, uint64_t relative) {
  // Needs keyframes in ascending time. With keys at 0, 100 and 200, 150 gives index 1 and 250
  // gives index 2.
  size_t at = 0;
  while (at + 1 < keys.size() && keys[at + 1].relative_pts <= relative) ++at;
  return at;
}

// The first keyframe at or after `relative`; keys.size() when none.
size_t KeyframeAtOrAfter(const std::vector<Keyframe> &keys, uint64_t relative) {
  // With keys at 0, 100 and 200, 150 gives index 2 and 250 gives 3, which callers must not use as
  // an index.
  size_t at = 0;
  while (at < keys.size() && keys[at].relative_pts < relative) ++at;
  return at;
}

// Turns a span of keyframes into byte positions. span.end is exclusive: it is the keyframe the
// range stops before, or keys.size() when the range runs to the end of the file. The window
// reaches beyond the range on both sides, by kMuxSpread rounded outward to a keyframe.
RangeBounds BoundsOf(const CutTimeline &timeline, const KeyframeSpan &span, uint64_t file_end) {
  const std::vector<Keyframe> &keys = timeline.keyframes;
  const Keyframe &first = keys[span.first];
  const bool to_end = span.end >= keys.size();
  const uint64_t end_relative = to_end ? timeline.end_relative : keys[span.end].relative_pts;
  RangeBounds bounds;
  bounds.start = first.position;
  bounds.end = to_end ? file_end : keys[span.end].position;
  bounds.to_file_end = to_end;
  bounds.first_pts = first.pts;
  // Where the first keyframe's interval ends, which is also how far RunCut() scans for its leading
  // pictures.
  bounds.leading_limit = span.first + 1 < keys.size() ? keys[span.first + 1].position : file_end;
  // Before the first keyframe the window opens at the start of the file.
  bounds.window_begin = 0;
  // Testing the sum first keeps the subtraction below from wrapping. With the first key of the
  // file at 0 s and a spread of 2 s, a range from 1 s opens the window at byte 0, and one from 5 s
  // at the last keyframe not after 3 s.
  if (first.relative_pts >= keys.front().relative_pts + kMuxSpread) {
    bounds.window_begin = keys[KeyframeAtOrBefore(keys, first.relative_pts - kMuxSpread)].position;
  }
  const size_t after_start = KeyframeAtOrAfter(keys, first.relative_pts + kMuxSpread);
  // A range shorter than the spread would put this past its own end, hence the limit;
  // near_end_begin is held at the range's start likewise.
  bounds.near_start_end =
      after_start < keys.size() ? std::min(keys[after_start].position, bounds.end) : bounds.end;
  const size_t before_end =
      end_relative >= kMuxSpread ? KeyframeAtOrBefore(keys, end_relative - kMuxSpread) : 0;
  bounds.near_end_begin = std::max(keys[before_end].position, bounds.start);
  // Looks beyond the range's end, so that late audio and subtitles for its last pictures are still
  // in the window.
  const size_t after_end = KeyframeAtOrAfter(keys, end_relative + kMuxSpread);
  bounds.window_end = after_end < keys.size() ? keys[after_end].position : file_end;
  return bounds;
}

// The times of a stretch that its joins need, from the pictures of its first
// and last keyframe intervals (in decode order).
struct StretchTimes {
  uint64_t key_dts = 0;  // the keyframe's DTS once its leading pictures are gone
  uint64_t end_pts = 0;  // where the last picture's presentation ends
  uint64_t last_dts = 0;
  uint64_t frame = ts::kDefaultFrameDuration;
};

// Returns the smallest positive decode step, starting from `smallest`, where 0 means none found
// yet; this lets TimesOf() chain two lists. Repeated or backward decode times are passed over.
uint64_t SmallestStep(const std::vector<PictureTime> &times, uint64_t smallest) {
  for (size_t i = 1; i < times.size(); ++i) {
    const int64_t step = ts::PtsDelta(times[i].decode, times[i - 1].decode);
    if (step > 0 && (smallest == 0 || static_cast<uint64_t>(step) < smallest)) smallest = step;
  }
  return smallest;
}

// Derives the frame duration, the keyframe's decode time and the end of presentation from the two
// scanned intervals. Either list may be empty; times are PTS values that wrap, so they are
// compared through PtsDelta().
StretchTimes TimesOf(const std::vector<PictureTime> &first, const std::vector<PictureTime> &last,
                     uint64_t key_pts) {
  StretchTimes times;
  const uint64_t step = SmallestStep(last, SmallestStep(first, 0));
  if (step != 0) times.frame = step;
  times.key_dts = first.empty() ? key_pts : first.front().decode;
  for (size_t i = 1; i < first.size(); ++i) {
    // Pictures presented before the keyframe are its leading pictures; the first one that is not
    // ends the search.
    if (ts::PtsDelta(first[i].pts, key_pts) < 0) continue;
    // Dropped leading pictures leave their decode slots to the keyframe.
    if (i > 1) {
      // With the key decoded at 0, leading pictures at 3600 and 7200 and the next picture at
      // 10800, the key moves to 7200, one frame before that picture. It may not be decoded after
      // its own presentation, so key_pts is the limit.
      const uint64_t later = (first[i].decode - times.frame) & ts::kPtsMask;
      times.key_dts = ts::PtsDelta(key_pts, later) >= 0 ? later : key_pts;
    }
    break;
  }
  const std::vector<PictureTime> &tail = last.empty() ? first : last;
  // With no picture times at all, the stretch is taken to be one frame long.
  if (tail.empty()) {
    times.end_pts = (key_pts + times.frame) & ts::kPtsMask;
    times.last_dts = times.key_dts;
    return times;
  }
  // The list is in decode order, so the last picture need not be the last shown. For PTS 3600,
  // 14400, 7200, 10800 and a frame of 3600, `ahead` is 10800 and the end 18000.
  int64_t ahead = 0;
  for (const PictureTime &picture : tail) {
    ahead = std::max(ahead, ts::PtsDelta(picture.pts, tail.front().pts));
  }
  times.end_pts = (tail.front().pts + static_cast<uint64_t>(ahead) + times.frame) & ts::kPtsMask;
  times.last_dts = tail.back().decode;
  return times;
}

struct CutFiles {
  std::string stream;
  std::string index;
};

CutFiles OutputNames(const CutOptions &options) {
  CutFiles files;
  files.stream = options.output.empty() ? DefaultCutName(options.stream) : options.output;
  files.index = DefaultIndexName(files.stream);
  // Refused before anything is opened for writing. The text comparison also works where SameFile()
  // cannot examine the path.
  if (files.stream == options.stream || SameFile(files.stream, options.stream)) {
    throw ToolError(files.stream + ": the cut would replace the stream it is cut from", kExitUsage);
  }
  if (files.index == options.stream || SameFile(files.index, options.stream)) {
    throw ToolError(files.index + ": the cut's index would replace the stream it is cut from",
                    kExitUsage);
  }
  return files;
}

// An open file descriptor that closes itself.
class OutputFd {
 public:
  explicit OutputFd(const std::string &path) : path_(path) {
    // Without O_CREAT the file must exist already, so the temporary file has to be made first.
    fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw ToolError(path + ": cannot open: " + std::strerror(errno));
  }
  OutputFd(const OutputFd &) = delete;
  OutputFd &operator=(const OutputFd &) = delete;
  ~OutputFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  void Close() {
    // The descriptor is given up before closing, so the destructor does not close it again when
    // this throws. Errors that show up only at close are reported here, while the destructor drops
    // them.
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0) throw ToolError(path_ + ": write failed: " + std::strerror(errno));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace

// Plans the ranges, copies them one after another into a temporary stream with the output indexed
// on the way, and puts stream and index in place at the end. An exception before the commits
// leaves the final names untouched.
int RunCut(const CutOptions &options) {
  InstallStopSignals();
  std::vector<std::pair<bool, std::string>> given;
  for (const CutBound &bound : options.bounds) given.emplace_back(bound.is_to, bound.time);
  const std::vector<TimeRange> ranges = PairRanges(given);
  const CutFiles files = OutputNames(options);
  StreamFile file(options.stream);
  const CutProgram program = ReadCutProgram(file, options.pid);
  const CutTimeline timeline = LoadCutTimeline(file, program.video, options.quiet);
  const std::vector<KeyframeSpan> spans = PlanCut(timeline, ranges);

  // The packet size, from the grid the program probe found.
  const size_t packet_size = [&] {
    // Pumps from the start of the file again until a packet was counted; the size must be known
    // before the indexer and the output are set up.
    ts::StreamProbe probe;
    ts::PacketPump pump;
    file.Rewind();
    pump.Pump([&](uint8_t *b, size_t n) { return file.Read(b, n); }, probe,
              [&] { return pump.reader().packets() > 0; });
    return pump.reader().packet_size();
  }();
  const uint64_t file_end = file.Size();

  TempIndex temp_stream(files.stream);
  TempIndex temp_index(files.index);
  IndexWriter writer(temp_index.path(), false);
  writer.PrepareStream(program.video.pid);
  EntryWriter entries(writer);
  ts::Indexer indexer(
      {program.video.pid, program.video.codec, false},
      [&entries](const ts::IndexEntry &entry) { return entries.Write(entry); },
      [&files](uint64_t position, const std::string &message) {
        Warn(files.stream + ": at byte " + std::to_string(position) + ": " + message);
      });
  // No pump searches this output for sync, so the indexer is told the grid directly: it starts at
  // byte 0.
  indexer.OnSyncFound(0, packet_size, 0);
  OutputFd fd(temp_stream.path());
  CutOutput output(fd.get(), files.stream, packet_size, indexer);

  output.StartWithTables(program.pmt_pid, program.pat, program.pmt);
  uint64_t offset = 0;
  uint64_t output_ms = 0;
  bool have_end = false;
  uint64_t previous_end = 0;
  uint64_t previous_dts = 0;
  for (const KeyframeSpan &span : spans) {
    RangeBounds bounds = BoundsOf(timeline, span, file_end);
    // The last keyframe inside the span, as span.end is exclusive; its interval holds the last
    // pictures of the stretch.
    const uint64_t last_gop = timeline.keyframes[span.end - 1].position;
    const StretchTimes times =
        TimesOf(ScanPictureTimes(file, program.video.pid, bounds.start, bounds.leading_limit),
                ScanPictureTimes(file, program.video.pid, last_gop, bounds.end), bounds.first_pts);
    bounds.end_pts = times.end_pts;
    bounds.key_dts = times.key_dts;
    if (have_end) {
      output.BeginStretch();
      // Presentation goes on where the stretch before ended; decoding must
      // go on after its last picture too.
      offset = (previous_end - bounds.first_pts) & ts::kPtsMask;
      // `room` is the decode time between the last picture written and this keyframe. With a frame
      // of 3600 and room of 1000, the offset grows by 2600; a negative room adds more than a
      // frame. Presentation then has a small gap, but decode times keep rising.
      const int64_t room = ts::PtsDelta((times.key_dts + offset) & ts::kPtsMask, previous_dts);
      if (room < static_cast<int64_t>(times.frame))
        offset = (offset + times.frame - room) & ts::kPtsMask;
    }
    bounds.pts_offset = offset;
    RangeCutter cutter(program, bounds, output,
                       [&](const std::string &message) { Warn(options.stream + ": " + message); });
    ReadWindow(file, bounds.window_begin, bounds.window_end, cutter);
    cutter.Finish();
    // Kept in output time, with the offset applied, because the next stretch is joined to what was
    // written and not to the source.
    previous_end = (bounds.end_pts + offset) & ts::kPtsMask;
    previous_dts = (times.last_dts + offset) & ts::kPtsMask;
    have_end = true;
    // Adds up source durations, so gaps made at the joins are not counted.
    output_ms +=
        static_cast<uint64_t>(ts::PtsDelta(bounds.end_pts, bounds.first_pts)) / ts::kPtsTicksPerMs;
  }
  output.Flush();
  // Closed before the commits, so that a write error stops the cut while the old files are still
  // in place.
  fd.Close();
  indexer.Finish();
  if (const std::optional<uint64_t> last = indexer.WriterLastPts()) writer.SetLastPts(*last);
  writer.Finish();
  // The last point at which a stop signal can discard the cut; after it both files are committed,
  // the stream before the index that describes it.
  if (StopRequested()) throw ToolError(options.stream + ": interrupted; nothing written");
  temp_stream.Commit();
  temp_index.Commit();
  if (!options.quiet) {
    std::fprintf(stderr, "mpegidx: %s: %zu range%s, %s -> %s (%llu entries in %s)\n",
                 options.stream.c_str(), spans.size(), spans.size() == 1 ? "" : "s",
                 FormatMs(output_ms).c_str(), files.stream.c_str(),
                 static_cast<unsigned long long>(entries.written()), files.index.c_str());
  }
  return kExitOk;
}

}  // namespace vz::tool
