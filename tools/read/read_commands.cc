// mpegidx info, dump and seek: read an index through the library's reader.
#include "read/read_commands.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/index_reader.h"
#include "common/signals.h"
#include "common/time_text.h"
#include "common/tool_error.h"
#include "indexing/tag.h"
#include "read/entry_format.h"
#include "ts/ts_constants.h"

namespace vz::tool {
namespace {

// Info() supplies info and Walk the figures below it; first and last mean something once
// have_first is set.
struct StreamSummary {
  uint32_t pid = 0;
  VZMpegSystemIndexInfo info{};
  uint64_t entries = 0;
  uint64_t sections = 0;
  bool have_first = false;
  VZMpegSystemIndexEntry first{};
  VZMpegSystemIndexEntry last{};
};

// Walks every entry of the selected stream. A section is a stretch of
// entries sharing one PTS base (pts - relative_pts); the reader does not
// report sections, but each base change is one.
void Walk(IndexReader &reader, StreamSummary &summary) {
  VZMpegSystemIndexEntry entry{};
  uint64_t base = 0;
  while (true) {
    const VZStatus status = reader.Next(entry);
    // An index still being written ends in VZ_PENDING, so its summary covers the entries stored so
    // far.
    if (status == VZ_NO_MORE_ENTRIES || status == VZ_PENDING) break;
    // Left to CheckReadable, which tells a stream that is still empty from a damaged one by its
    // first PTS.
    if (status == VZ_ERROR && summary.entries == 0) break;  // no entries yet
    // After the first entry a failed read is an error. The number counts from one: with five
    // entries read, the message names entry 6.
    if (status != VZ_OK) {
      throw ToolError(reader.path() + ": cannot read entry " + std::to_string(summary.entries + 1) +
                      ": " + DescribeStatus(status));
    }
    // The subtraction may wrap without harm, as bases are compared for equality and nothing else.
    const uint64_t entry_base = entry.pts - entry.relative_pts;
    // The first entry opens a section even if its base is 0, the value base starts with. Bases
    // 500, 500, 800 make two sections.
    if (summary.entries == 0 || entry_base != base) ++summary.sections;
    base = entry_base;
    if (!summary.have_first) summary.first = entry;
    summary.have_first = true;
    summary.last = entry;
    ++summary.entries;
  }
}

// An entry must exist once the writer stored a first PTS; a table that
// yields none was cut short or damaged.
void CheckReadable(const std::string &path, const StreamSummary &summary) {
  // Needs the count from Walk, or a count left at 0 by a caller that read no entry.
  if (summary.entries > 0 || summary.info.first_pts == 0) return;
  throw ToolError(path + ": damaged or truncated index: stream " + std::to_string(summary.pid) +
                  " has a first PTS but no entry can be read");
}

// A writer that stopped before it stored a last PTS leaves none (0): the
// duration is then that of the entries, not a difference that wrapped.
void TakeDurationFromEntries(StreamSummary &summary) {
  if (summary.info.last_pts != 0 || summary.entries == 0) return;
  const uint64_t first = summary.first.relative_pts;
  const uint64_t last = summary.last.relative_pts;
  // Relative values 9000 and 909000 give 900000 ticks, or 10000 ms at 90 ticks each. A last entry
  // not later than the first gives 0 where the subtraction would wrap.
  summary.info.duration_ms = last > first ? (last - first) / ts::kPtsTicksPerMs : 0;
}

nlohmann::json SummaryJson(const StreamSummary &summary) {
  nlohmann::json stream = {{"pid", summary.pid},
                           {"first_pts", summary.info.first_pts},
                           {"last_pts", summary.info.last_pts},
                           {"duration_ms", summary.info.duration_ms},
                           {"duration", FormatMs(summary.info.duration_ms)},
                           {"entries", summary.entries},
                           {"sections", summary.sections}};
  // Without entries these keys are absent, not null. Both entries are timed from the first one,
  // whose time_ms is therefore 0.
  if (summary.have_first) {
    stream["codec"] = ts::CodecName(DecodeTag(summary.first.tag).codec);
    stream["first_entry"] = EntryJson(summary.first, summary.first.relative_pts);
    stream["last_entry"] = EntryJson(summary.last, summary.first.relative_pts);
  }
  return stream;
}

void PrintSummaryText(const StreamSummary &summary) {
  std::printf("stream 0x%X (%u):\n", summary.pid, summary.pid);
  if (summary.have_first) {
    std::printf("  codec:       %s\n", ts::CodecName(DecodeTag(summary.first.tag).codec));
  }
  // uint64_t is unsigned long on some platforms and unsigned long long on others; the casts make
  // the arguments fit %llu on both.
  std::printf("  first PTS:   %llu\n", static_cast<unsigned long long>(summary.info.first_pts));
  std::printf("  last PTS:    %llu (relative)\n",
              static_cast<unsigned long long>(summary.info.last_pts));
  std::printf("  duration:    %s (%llu ms)\n", FormatMs(summary.info.duration_ms).c_str(),
              static_cast<unsigned long long>(summary.info.duration_ms));
  std::printf("  entries:     %llu\n", static_cast<unsigned long long>(summary.entries));
  std::printf("  sections:    %llu\n", static_cast<unsigned long long>(summary.sections));
}

// The relative PTS of the stream's first entry: times count from there.
uint64_t FirstRelative(const std::string &path, uint32_t pid) {
  // A reader of its own leaves the caller's position in the index alone.
  IndexReader reader(path);
  reader.Select(pid);
  VZMpegSystemIndexEntry entry{};
  return reader.Next(entry) == VZ_OK ? entry.relative_pts : 0;
}

void PrintEntry(const VZMpegSystemIndexEntry &entry, uint64_t origin, bool json) {
  if (json) {
    // dump() without an indent writes no line breaks, so a listing is one JSON object per line.
    std::cout << EntryJson(entry, origin).dump() << '\n';
  } else {
    std::cout << EntryLine(entry, origin) << '\n';
  }
}

}  // namespace

int RunInfo(const InfoOptions &options) {
  IndexReader reader(options.index);
  reader.Select(0);
  // Taken before the loop selects other streams; the version, the finished mark and the list of
  // streams printed below come from this copy.
  const VZMpegSystemIndexInfo overview = reader.Info();
  const std::vector<uint32_t> pids = IndexPids(overview);
  std::vector<StreamSummary> summaries;
  // Every stream is read and checked before anything is printed, so a damaged one ends the command
  // with an error and no partial report.
  for (const uint32_t pid : pids) {
    reader.Select(pid);
    StreamSummary summary;
    summary.pid = pid;
    summary.info = reader.Info();
    Walk(reader, summary);
    CheckReadable(options.index, summary);
    // Must follow Walk, whose first and last entries it uses, and comes before the summary is
    // stored for printing.
    TakeDurationFromEntries(summary);
    summaries.push_back(summary);
  }
  if (options.json) {
    nlohmann::json out = {{"file", options.index},
                          {"version", overview.version},
                          {"finished", overview.finished != 0},
                          {"pids", pids},
                          {"streams", nlohmann::json::array()}};
    for (const StreamSummary &summary : summaries) out["streams"].push_back(SummaryJson(summary));
    // The first stream's figures also at the top, for one-stream indexes.
    if (!summaries.empty()) {
      // Copied from the finished stream object, so the figures at the top cannot differ from those
      // under "streams".
      for (const char *key : {"first_pts", "last_pts", "duration_ms", "entries", "sections"}) {
        out[key] = out["streams"][0][key];
      }
    }
    // File names need not be UTF-8; JSON must be.
    std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return kExitOk;
  }
  std::printf("index:       %s\n", options.index.c_str());
  std::printf("version:     %u\n", overview.version);
  std::printf("finished:    %s\n",
              overview.finished != 0 ? "yes" : "no (still being written, or the writer stopped)");
  std::printf("streams:     %s\n", PidList(pids).c_str());
  for (const StreamSummary &summary : summaries) PrintSummaryText(summary);
  return kExitOk;
}

// Opens the index and selects the stream; a follower waits a while for
// a writer that has not yet added the stream.
std::unique_ptr<IndexReader> OpenSelected(const DumpOptions &options, uint32_t pid) {
  // Counted in requested sleeps, not by the clock: at a poll of 200 ms, 50 sleeps pass before the
  // last attempt.
  constexpr unsigned kStartWaitMs = 10000;
  unsigned waited = 0;
  while (true) {
    try {
      auto reader = std::make_unique<IndexReader>(options.index);
      reader->Select(pid);
      return reader;
    } catch (const ToolError &) {
      // Rethrows the error of the latest attempt, so the user learns why the index could not be
      // opened or the stream not selected. Without follow the first failure ends it.
      if (!options.follow || waited >= kStartWaitMs || StopRequested()) throw;
    }
    SleepMs(options.poll_ms);
    waited += options.poll_ms;
  }
}

int RunDump(const DumpOptions &options) {
  // From here on an interrupt sets the flag the waits look at, so a followed dump ends through the
  // flush and kExitOk below.
  InstallStopSignals();
  const uint32_t pid = options.pid.value_or(0);
  std::unique_ptr<IndexReader> reader = OpenSelected(options, pid);
  if (!options.json) std::cout << EntryHeaderLine() << '\n';
  bool have_origin = false;
  uint64_t origin = 0;
  uint64_t count = 0;
  VZMpegSystemIndexEntry entry{};
  while (true) {
    const VZStatus status = reader->Next(entry);
    if (status == VZ_OK) {
      // Set once and kept for the whole dump, also across the waits, so times keep counting from
      // the first row.
      if (!have_origin) origin = entry.relative_pts;
      have_origin = true;
      PrintEntry(entry, origin, options.json);
      ++count;
      continue;
    }
    // VZ_ERROR before the first entry: the stream has none (yet).
    const bool empty = (status == VZ_ERROR || status == VZ_NO_MORE_ENTRIES) && count == 0;
    // With entries printed, the end of the table is the normal way out, also when following.
    if (status == VZ_NO_MORE_ENTRIES && !empty) break;
    // VZ_PENDING passes: it means more may come, and the lines below either wait or stop. Any
    // other status after the first entry is a failed read.
    if (status != VZ_PENDING && !empty) {
      throw ToolError(options.index + ": cannot read entry " + std::to_string(count + 1) + ": " +
                      DescribeStatus(status));
    }
    // An empty stream is checked for damage when no more can come or nobody waits for it. A
    // follower that got VZ_ERROR skips this, as the writer may not have stored an entry yet.
    if (empty && (!options.follow || status == VZ_NO_MORE_ENTRIES)) {
      StreamSummary summary;
      summary.info = reader->Info();
      // Names the stream for the error message: the one asked for, else the first listed, else 0
      // in an index without streams. The entry count stays 0, so the first PTS alone decides.
      summary.pid = pid != 0 || summary.info.stream_count == 0 ? pid : summary.info.pids[0];
      CheckReadable(options.index, summary);
      if (status == VZ_NO_MORE_ENTRIES) break;
    }
    if (!options.follow || StopRequested()) break;
    // Rows already found must reach a pipe before the sleep, or its reader would lag behind the
    // index.
    std::cout.flush();
    SleepMs(options.poll_ms);
    if (empty) {
      // Only a fresh load tells whether the writer has finished meanwhile.
      reader = OpenSelected(options, pid);
      // A finished index whose first read still fails will gain no entries, so the wait is over.
      // While the writer is active the read is not tried.
      if (reader->Info().finished != 0 && reader->Next(entry) == VZ_ERROR) break;
      // The probe above may have taken the first entry, so the stream is selected again before the
      // loop reads on.
      reader->Select(pid);
    }
  }
  std::cout.flush();
  return kExitOk;
}

int RunSeek(const SeekOptions &options) {
  const uint32_t pid = options.pid.value_or(0);
  IndexReader reader(options.index);
  reader.Select(pid);
  // With neither ms nor time given, pts is dereferenced below, so the caller must have set it. If
  // both are given, ms wins.
  if (options.ms || options.time) {
    uint64_t ms = 0;
    if (options.ms) {
      ms = *options.ms;
    } else {
      const std::optional<uint64_t> parsed = ParseTimeMs(*options.time);
      if (!parsed) {
        // Bad input on the command line, hence the usage status in place of ToolError's default.
        throw ToolError("--time " + *options.time + ": not a time (" + kTimeSyntax + ")",
                        kExitUsage);
      }
      ms = *parsed;
    }
    reader.SeekMs(ms, options.mode.value_or(0));
  } else {
    // One 64-bit argument carries both the relative flag and the byte position to search near,
    // joined by OR.
    uint64_t hint = options.relative ? VZ_SEEK_RELATIVE : 0;
    if (options.near_byte) hint |= *options.near_byte;
    reader.Seek(*options.pts, hint, options.mode.value_or(0));
  }
  const VZMpegSystemIndexEntry entry = reader.Current();
  // The seek may land far into the stream, so the origin is read separately; the entry's own
  // relative PTS would make its time 0. Nothing is printed before this point, so a failed seek
  // leaves stdout empty.
  const uint64_t origin = FirstRelative(options.index, pid);
  if (!options.json) std::cout << EntryHeaderLine() << '\n';
  PrintEntry(entry, origin, options.json);
  return kExitOk;
}

}  // namespace vz::tool
