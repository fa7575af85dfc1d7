// mpegidx cut: new recordings from time ranges of a recording, cut at its
// keyframes, with their index.
#include "cut/cut_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/beside.h"
#include "common/command_files.h"
#include "common/index_lock.h"
#include "common/index_writer.h"
#include "common/replacement.h"
#include "common/signals.h"
#include "common/stream_file.h"
#include "common/time_text.h"
#include "common/tool_error.h"
#include "cut/output.h"
#include "cut/plan.h"
#include "cut/program.h"
#include "cut/range.h"
#include "cut/stretch.h"
#include "cut/timeline.h"
#include "cut/window.h"
#include "indexing/entry_writer.h"
#include "indexing/indexer.h"
#include "ts/timeline.h"

namespace vz::tool {
namespace {

// Plans the whole cut first, then writes the new stream and its index together under temporary
// names and commits both at the end. For each planned span, ReadWindow passes the input to a
// RangeCutter of its own, and what that keeps goes to the one CutOutput. The indexer given to that
// output hands its entries through EntryWriter to the IndexWriter. Output, indexer and writer last
// across all stretches, so they are finished once, in that order, after the loop.
constexpr char kCutSuffix[] = "-cut";

// "rec/a.ts" -> "rec/a-cut.ts"; "rec/a" -> "rec/a-cut".
std::string DefaultCutName(const std::string &stream) {
  const size_t slash = stream.rfind('/');
  const size_t dot = stream.rfind('.');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  // A dot counts as an extension only after the name's first character: "rec.d/a" becomes
  // "rec.d/a-cut" and ".ts" becomes ".ts-cut", while "a.b.ts" becomes "a.b-cut.ts".
  if (dot == std::string::npos || dot <= name_start) return stream + kCutSuffix;
  return stream.substr(0, dot) + kCutSuffix + stream.substr(dot);
}

struct CutFiles {
  std::string stream;
  std::string index;
};

// The cut and its index may replace neither the stream, nor the stream's
// own index, nor each other.
CutFiles OutputNames(const CutOptions &options) {
  CutFiles files;
  files.stream = options.output.empty() ? DefaultCutName(options.stream) : options.output;
  // Derived from the cut's final name, so an output name given by the user moves the index with
  // it.
  files.index = IndexBeside(files.stream);
  CommandFiles check;
  check.Input("the stream it is cut from", options.stream);
  check.Input("the index of the stream it is cut from", IndexBeside(options.stream));
  check.Output("the cut", files.stream);
  check.Output("the cut's index", files.index);
  check.Check();
  return files;
}

}  // namespace

int RunCut(const CutOptions &options) {
  InstallStopSignals();
  std::vector<std::pair<bool, std::string>> given;
  for (const CutBound &bound : options.bounds) given.emplace_back(bound.is_to, bound.time);
  const std::vector<TimeRange> ranges = PairRanges(given);
  const CutFiles files = OutputNames(options);
  // Another process writing the index under the cut's name is told at once;
  // the name stays locked until the rename.
  IndexNameLock name_lock(files.index);
  StreamFile file(options.stream);
  const CutProgram program = ReadCutProgram(file, options.pid);
  if (!program.pmt_warning.empty()) Warn(options.stream + ": " + program.pmt_warning);
  const CutTimeline timeline = LoadCutTimeline(file, program.video, options.quiet);
  const std::vector<KeyframeSpan> spans = PlanCut(timeline, ranges);

  const size_t packet_size = program.packet_size;
  const uint64_t file_end = file.Size();

  Replacement temp_stream(files.stream);
  Replacement temp_index(files.index);
  IndexWriter writer(temp_index.path(), false);
  writer.PrepareStream(program.video.pid);
  EntryWriter entries(writer);
  // Both callbacks hold references, so entries and files must outlive the indexer; being declared
  // before it, they do.
  ts::Indexer indexer(
      {program.video.pid, program.video.codec, false},
      [&entries](const ts::IndexEntry &entry) { return entries.Write(entry); },
      [&files](uint64_t position, const std::string &message) {
        // Positions here count bytes of the cut, so the warning names the cut; the cutter's
        // warnings below name the input.
        Warn(files.stream + ": at byte " + std::to_string(position) + ": " + message);
      });
  indexer.OnSyncFound(0, packet_size, 0);
  CutOutput output(temp_stream.fd(), files.stream, packet_size, indexer);

  output.StartWithTables(program.pmt_pid, program.pat, program.pmt);
  output.SetPcrPid(program.output_pcr_pid);
  uint64_t output_ms = 0;
  std::optional<Stretch> previous;
  for (const KeyframeSpan &span : spans) {
    Stretch stretch = PlanStretch(file, timeline, span, program.video.pid, file_end);
    if (previous) {
      output.BeginStretch();
      // The offset must be set before the cutter is built from these bounds. previous was stored
      // after its own offset was set, so each join builds on the one before; the first stretch
      // keeps its planned offset.
      stretch.bounds.pts_offset = JoinOffset(stretch, *previous);
      stretch.bounds.joined = true;
    }
    // H.264 has no mark that a picture starts afresh short of an IDR one:
    // each stretch, the first too, starts with one.
    if (program.video.codec == ts::VideoCodec::kH264) output.SpliceH264(program.video.pid);
    RangeCutter cutter(program, stretch.bounds, output,
                       [&](const std::string &message) { Warn(options.stream + ": " + message); });
    ReadWindow(file, stretch.bounds.window_begin, stretch.bounds.window_end, cutter);
    cutter.Finish();
    // Each stretch is rounded down to whole milliseconds: at 90 ticks each, three stretches of
    // 90089 ticks add up to 3000 ms, not 3002.
    output_ms += stretch.duration / ts::kPtsTicksPerMs;
    previous = stretch;
  }
  // The indexer may finish only after the last output has been flushed, and the last PTS must
  // reach the writer before it finishes.
  output.Flush();
  indexer.Finish();
  if (const std::optional<uint64_t> last = indexer.WriterLastPts()) writer.SetLastPts(*last);
  writer.Finish();
  // The last look at a stop request comes before the first commit, while neither final name has
  // been touched.
  if (StopRequested()) throw ToolError(options.stream + ": interrupted; nothing written");
  name_lock.Take();
  temp_stream.Commit();
  try {
    temp_index.Commit();
  } catch (const ToolError &) {
    // A cut without its index is not left behind either.
    unlink(files.stream.c_str());
    // Rethrows the same error, so its message and exit status are kept.
    throw;
  }
  if (!options.quiet) {
    std::fprintf(stderr, "mpegidx: %s: %zu range%s, %s -> %s (%llu entries in %s)\n",
                 options.stream.c_str(), spans.size(), spans.size() == 1 ? "" : "s",
                 FormatMs(output_ms).c_str(), files.stream.c_str(),
                 static_cast<unsigned long long>(entries.written()), files.index.c_str());
  }
  return kExitOk;
}

}  // namespace vz::tool
