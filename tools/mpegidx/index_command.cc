// mpegidx index: probe the program tables, then index the chosen video PID
// from the start of the file, writing through the index library.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "entry_writer.h"
#include "index_writer.h"
#include "indexer.h"
#include "packet_pump.h"
#include "progress.h"
#include "signals.h"
#include "stream_file.h"
#include "stream_selection.h"
#include "temp_index.h"
#include "tool_error.h"
#include "vz_mpeg_system_index.h"

namespace vz::tool {
namespace {

// The program tables are expected within this much of the start.
constexpr uint64_t kProbeLimit = uint64_t{64} << 20;
// A stream with no packet grid this far in is not a transport stream.
constexpr uint64_t kSyncSearchLimit = uint64_t{1} << 20;

std::string Hex(uint64_t value) {
  // Room enough: "0x", 16 digits and the terminator take 19 characters.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

void Warn(const std::string &message) {
  std::fprintf(stderr, "mpegidx: warning: %s\n", message.c_str());
}

// Waits at the end of a stream that is still being written.
class GrowthWaiter {
 public:
  // The idle time runs from construction until the first growth seen. ProbeStream() and the
  // indexing loop share one waiter, so the limit is not started anew between them.
  GrowthWaiter(const StreamFile &file, double idle_timeout_s, unsigned poll_ms)
      : file_(file),
        idle_limit_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(idle_timeout_s))),
        poll_ms_(poll_ms),
        idle_since_(std::chrono::steady_clock::now()) {}

  // True once the file has grown past `consumed`; false when it stopped
  // growing for the idle time or a stop signal came.
  bool Wait(uint64_t consumed) {
    while (!StopRequested()) {
      // Size is checked before the idle limit, so data that has already arrived is read even when
      // the limit has passed.
      const uint64_t size = file_.Size();
      if (size > consumed) {
        idle_since_ = std::chrono::steady_clock::now();
        return true;
      }
      // Reading cannot go on from a position past the end, and what was indexed may no longer be
      // in the file.
      if (size < consumed) {
        Warn(file_.path() + ": the file shrank while being followed; stopping");
        return false;
      }
      // With a limit of 10 s and a poll of 200 ms, this gives up after about 50 polls without
      // growth.
      if (std::chrono::steady_clock::now() - idle_since_ >= idle_limit_) return false;
      SleepMs(poll_ms_);
    }
    return false;
  }

 private:
  const StreamFile &file_;
  std::chrono::steady_clock::duration idle_limit_;
  unsigned poll_ms_;
  std::chrono::steady_clock::time_point idle_since_;
};

// Pumps packets into the probe until it has what it needs, a limit is reached or the data ends,
// then selects the video stream. Leaves the file read part way, so the caller must rewind. Throws
// when no stream can be chosen.
ts::StreamChoice ProbeStream(StreamFile &file, const IndexOptions &options, GrowthWaiter &waiter) {
  ts::StreamProbe probe(options.pid);
  ts::PacketPump pump;
  uint64_t bytes_read = 0;
  auto read = [&](uint8_t *buffer, size_t size) {
    const size_t count = file.Read(buffer, size);
    bytes_read += count;
    return count;
  };
  // Gives up early on a file of another kind, instead of reading it up to kProbeLimit.
  auto hopeless = [&] { return pump.reader().packets() == 0 && bytes_read >= kSyncSearchLimit; };
  auto stop = [&] {
    return probe.done() || bytes_read >= kProbeLimit || hopeless() || StopRequested();
  };
  while (true) {
    pump.Pump(read, probe, stop);
    // Pump() also returns when the data runs out. Asking stop() again tells the two apart: only
    // when it is false and the file is being followed is there a reason to wait for more.
    if (stop() || !options.follow || !waiter.Wait(bytes_read)) break;
  }
  if (StopRequested()) throw ToolError(file.path() + ": interrupted");
  if (!probe.done()) pump.Finish(probe);
  // Checked before the packet count, which is 0 for an empty file too, so that the message names
  // the real cause.
  if (bytes_read == 0) throw ToolError(file.path() + ": not a transport stream (empty file)");
  if (pump.reader().packets() == 0) {
    throw ToolError(file.path() +
                    ": not a transport stream (no sync bytes 188 or 192 bytes apart in the first " +
                    std::to_string(bytes_read) + " bytes)");
  }
  const ts::Selection selection = ts::SelectVideoStream(probe.table(), options.pid);
  if (!selection.choice) throw ToolError(file.path() + ": " + selection.error);
  return *selection.choice;
}

// Warnings about an empty result or a damaged stream are printed even when quiet; that option
// silences just the closing line.
void ReportSummary(const IndexOptions &options, const ts::StreamChoice &choice,
                   const ts::IndexerStats &stats, uint64_t entries, const std::string &index) {
  if (entries == 0) {
    Warn(options.stream + ": no " +
         std::string(options.all_frames ? "frame with a PTS" : "random-access point") +
         " found on PID " + Hex(choice.pid));
  }
  if (stats.continuity_errors > 0 || stats.transport_errors > 0 || stats.sync_losses > 0) {
    Warn(options.stream + ": damaged stream: " + std::to_string(stats.sync_losses) +
         " sync losses, " + std::to_string(stats.continuity_errors) + " lost-packet gaps, " +
         std::to_string(stats.transport_errors) + " packets flagged in error");
  }
  if (options.quiet) return;
  std::fprintf(stderr, "mpegidx: %s: %llu entries for PID %s (%s) from %llu packets -> %s\n",
               options.stream.c_str(), static_cast<unsigned long long>(entries),
               Hex(choice.pid).c_str(), ts::DescribeStreamType(choice.stream_type).name,
               static_cast<unsigned long long>(stats.packets), index.c_str());
}

}  // namespace

// Reads the stream twice: once to choose the video PID, then from the start to index it, so that
// entries before the tables were complete are not missed. When following, it alternates between
// pumping and waiting for growth.
int RunIndex(const IndexOptions &options) {
  InstallStopSignals();
  StreamFile file(options.stream);
  GrowthWaiter waiter(file, options.idle_timeout_s, options.poll_ms);
  const ts::StreamChoice choice = ProbeStream(file, options, waiter);
  file.Rewind();

  const std::string index_path =
      options.output.empty() ? DefaultIndexName(options.stream) : options.output;
  if (index_path == options.stream)
    throw ToolError(index_path + ": the index would replace the stream");
  // Followers must see a growing index under its own name; otherwise the
  // index appears only once finished.
  std::unique_ptr<TempIndex> temp;
  if (!options.follow) temp = std::make_unique<TempIndex>(index_path);
  IndexWriter writer(temp ? temp->path() : index_path, options.flush);
  writer.PrepareStream(choice.pid);

  EntryWriter entries(writer);
  ts::Indexer indexer(
      {choice.pid, choice.codec, options.all_frames},
      [&entries](const ts::IndexEntry &entry) { return entries.Write(entry); },
      [&options](uint64_t position, const std::string &message) {
        Warn(options.stream + ": at byte " + std::to_string(position) + ": " + message);
      });
  ts::PacketPump pump;
  Progress progress(file.Size(), options.quiet || options.follow);
  // Counts from 0 after the rewind. Wait() compares it with the file size, so it must equal the
  // position read up to.
  uint64_t bytes_read = 0;
  auto read = [&](uint8_t *buffer, size_t size) {
    const size_t count = file.Read(buffer, size);
    bytes_read += count;
    progress.Update(bytes_read);
    return count;
  };
  while (true) {
    // Ends at the end of the data or at a stop signal. The same pump and indexer are used after
    // each wait, so indexing goes on where it left off.
    pump.Pump(read, indexer, [] { return StopRequested(); });
    if (!options.follow || StopRequested()) break;
    // Readers see the duration so far.
    if (const std::optional<uint64_t> last = indexer.WriterLastPts()) writer.SetLastPts(*last);
    // Idle time, a shrunken file and a stop signal all end the loop, and the index is then
    // completed with what was read.
    if (!waiter.Wait(bytes_read)) break;
  }
  progress.Clear();
  // The writer is dropped unclosed and the temporary file removed.
  if (StopRequested() && !options.follow)
    throw ToolError(options.stream + ": interrupted; no index written");
  // When following, an interrupt is a normal way to end and comes here too. The pump is finished
  // before the indexer, since it may still have packets to deliver to it.
  const uint64_t trailing = pump.Finish(indexer);
  indexer.Finish();
  if (trailing > 0) {
    Warn(options.stream + ": truncated: the last " + std::to_string(trailing) +
         " bytes are not a whole packet");
  }
  // Set once more after Finish(), as the last packets may have moved the final PTS; there is none
  // when no PTS was found.
  if (const std::optional<uint64_t> last = indexer.WriterLastPts()) writer.SetLastPts(*last);
  writer.Finish();
  // Comes after the writer has finished, so the index gets its final name complete. When following
  // there is no temporary file and nothing to commit.
  if (temp) temp->Commit();
  ReportSummary(options, choice, indexer.stats(), entries.written(), index_path);
  return kExitOk;
}

}  // namespace vz::tool
