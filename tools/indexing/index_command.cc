// mpegidx index: probe the program tables, then index the chosen video PID
// from the start of the file, writing through the index library.
#include "indexing/index_command.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/index_lock.h"
#include "common/index_writer.h"
#include "common/progress.h"
#include "common/signals.h"
#include "common/stream_file.h"
#include "common/temp_index.h"
#include "common/tool_error.h"
#include "indexing/entry_writer.h"
#include "indexing/indexer.h"
#include "indexing/program_follower.h"
#include "ts/packet_pump.h"
#include "ts/stream_selection.h"
#include "vz_mpeg_system_index.h"

namespace vz::tool {
namespace {

// The program tables are expected within this much of the start.
constexpr uint64_t kProbeLimit = uint64_t{64} << 20;
// A stream with no packet grid this far in is not a transport stream.
constexpr uint64_t kSyncSearchLimit = uint64_t{1} << 20;

std::string Hex(uint64_t value) {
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
      const uint64_t size = file_.Size();
      if (size > consumed) {
        idle_since_ = std::chrono::steady_clock::now();
        return true;
      }
      if (size < consumed) {
        Warn(file_.path() + ": the file shrank while being followed; stopping");
        return false;
      }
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

// A PMT taken although no copy passed its CRC is said once.
void WarnOfFailedCrc(const StreamFile &file, const ts::ProgramTable &table,
                     uint16_t program_number) {
  const ts::Pmt *pmt = table.FindPmt(program_number);
  if (pmt == nullptr || !pmt->crc_failed) return;
  Warn(file.path() + ": the PMT on PID " + Hex(table.PmtPidOf(program_number).value_or(0)) +
       " fails its CRC in every copy; using a copy that parses whole");
}

ts::StreamChoice ProbeStream(StreamFile &file, const IndexOptions &options, GrowthWaiter &waiter) {
  ts::StreamProbe probe(options.pid);
  ts::PacketPump pump;
  uint64_t bytes_read = 0;
  auto read = [&](uint8_t *buffer, size_t size) {
    const size_t count = file.Read(buffer, size);
    bytes_read += count;
    return count;
  };
  auto hopeless = [&] { return pump.reader().packets() == 0 && bytes_read >= kSyncSearchLimit; };
  // A PID asked for may appear in a later PMT version: then the tables
  // are read on past the usual limit, to the end if need be.
  auto past_limit = [&] {
    return bytes_read >= kProbeLimit && !(options.pid && probe.table().complete());
  };
  auto stop = [&] { return probe.done() || past_limit() || hopeless() || StopRequested(); };
  while (true) {
    pump.Pump(read, probe, stop);
    if (stop() || !options.follow || !waiter.Wait(bytes_read)) break;
  }
  if (StopRequested()) throw ToolError(file.path() + ": interrupted");
  if (!probe.done()) pump.Finish(probe);
  if (bytes_read == 0) throw ToolError(file.path() + ": not a transport stream (empty file)");
  if (pump.reader().packets() == 0) {
    throw ToolError(file.path() +
                    ": not a transport stream (no sync bytes 188 or 192 bytes apart in the first " +
                    std::to_string(bytes_read) + " bytes)");
  }
  const ts::Selection selection = ts::SelectVideoStream(probe.table(), options.pid);
  if (!selection.choice) throw ToolError(file.path() + ": " + selection.error);
  WarnOfFailedCrc(file, probe.table(), selection.choice->program_number);
  return *selection.choice;
}

// What the indexed streams added up to.
struct RunTotals {
  uint64_t entries = 0;
  IndexerStats stats;

  void Add(const IndexerStats &more) {
    IndexerStats &s = stats;
    s.packets += more.packets;
    s.continuity_errors += more.continuity_errors;
    s.duplicates += more.duplicates;
    s.transport_errors += more.transport_errors;
    s.unreadable_packets += more.unreadable_packets;
    s.scrambled_packets += more.scrambled_packets;
    s.scrambled_pes_starts += more.scrambled_pes_starts;
    s.sync_losses += more.sync_losses;
  }
};

void ReportSummary(const IndexOptions &options, const std::vector<ts::StreamChoice> &streams,
                   const RunTotals &totals, const std::string &index) {
  const IndexerStats &stats = totals.stats;
  if (totals.entries == 0) {
    Warn(options.stream + ": no " +
         std::string(options.all_frames ? "frame with a PTS" : "random-access point") +
         " found on PID " + Hex(streams.front().pid));
  }
  if (stats.continuity_errors > 0 || stats.transport_errors > 0 || stats.sync_losses > 0 ||
      stats.unreadable_packets > 0) {
    Warn(options.stream + ": damaged stream: " + std::to_string(stats.sync_losses) +
         " sync losses, " + std::to_string(stats.continuity_errors) + " continuity breaks, " +
         std::to_string(stats.transport_errors) + " packets flagged in error, " +
         std::to_string(stats.unreadable_packets) +
         " unreadable packets dropped; the frames concerned are marked damaged");
  }
  if (stats.scrambled_packets > 0) {
    Warn(options.stream + ": " + std::to_string(stats.scrambled_packets) +
         " scrambled packets skipped, " + std::to_string(stats.scrambled_pes_starts) +
         " of them PES starts");
  }
  if (options.quiet) return;
  std::string pids;
  for (const ts::StreamChoice &choice : streams) {
    if (!pids.empty()) pids += ", then ";
    pids += Hex(choice.pid) + " (" + ts::DescribeStreamType(choice.stream_type).name + ")";
  }
  std::fprintf(stderr, "mpegidx: %s: %llu entries for PID %s from %llu packets -> %s\n",
               options.stream.c_str(), static_cast<unsigned long long>(totals.entries),
               pids.c_str(), static_cast<unsigned long long>(stats.packets), index.c_str());
}

// Indexes the chosen video PID; in a default run, follows the program's
// video when a new PMT version moves it, as a further stream of the index.
// The writer appends to its last stream only, so a move back to a PID the
// index already holds ends the run there.
class IndexRun {
 public:
  IndexRun(const IndexOptions &options, const ts::StreamChoice &choice, IndexWriter &writer)
      : options_(options), writer_(writer), follower_(choice) {
    StartStream(choice);
  }

  // PacketReader sink.
  void OnPacket(const uint8_t *packet, uint64_t position) {
    if (ended_) return;
    indexer_->OnPacket(packet, position);
    if (options_.pid) return;
    if (follower_.OnPacket(packet)) Move(follower_.current(), position);
  }
  size_t TakePackets(const uint8_t *first, size_t count, size_t stride, uint64_t position) {
    // The follower sees every packet of the PIDs it watches.
    if (ended_ || (!options_.pid && follower_.Watches(indexer_->options().pid))) return 0;
    return indexer_->TakePackets(first, count, stride, position);
  }
  void OnSyncFound(uint64_t position, size_t packet_size, uint64_t skipped) {
    if (!ended_) indexer_->OnSyncFound(position, packet_size, skipped);
  }
  void OnSyncLost(uint64_t position) {
    if (!ended_) indexer_->OnSyncLost(position);
  }
  void OnBatchEnd() {
    if (!ended_) indexer_->OnBatchEnd();
  }

  // Readers see the duration so far.
  void StoreLastPts() {
    if (const std::optional<uint64_t> last = indexer_->WriterLastPts()) writer_.SetLastPts(*last);
  }
  void Finish() {
    if (!ended_) EndStream();
  }
  bool ended() const { return ended_; }
  const std::vector<ts::StreamChoice> &streams() const { return streams_; }
  const RunTotals &totals() const { return totals_; }

 private:
  void StartStream(const ts::StreamChoice &choice) {
    writer_.PrepareStream(choice.pid);
    streams_.push_back(choice);
    entries_ = std::make_unique<EntryWriter>(writer_);
    indexer_ = std::make_unique<Indexer>(
        IndexerOptions{choice.pid, choice.codec, options_.all_frames},
        [this](const IndexEntry &entry) { return entries_->Write(entry); },
        [this](uint64_t position, const std::string &message) {
          Warn(options_.stream + ": at byte " + std::to_string(position) + ": " + message);
        });
  }
  void EndStream() {
    indexer_->Finish();
    StoreLastPts();
    totals_.entries += entries_->written();
    totals_.Add(indexer_->stats());
  }
  void Move(const ts::StreamChoice &to, uint64_t position) {
    const std::string from = Hex(indexer_->options().pid);
    EndStream();
    bool known = false;
    for (const ts::StreamChoice &stream : streams_) known = known || stream.pid == to.pid;
    const std::string where = options_.stream + ": at byte " + std::to_string(position) +
                              ": the video of program " + std::to_string(to.program_number) +
                              " moved from PID " + from + " to PID " + Hex(to.pid);
    if (known) {
      Warn(where +
           ", which the index already holds; the index can only grow its last stream, "
           "so indexing ends here (index the rest with --pid " +
           Hex(to.pid) + " into another index)");
      ended_ = true;
      return;
    }
    if (streams_.size() >= kMaxIndexStreams) {
      Warn(where + "; the index holds no more streams, so indexing ends here");
      ended_ = true;
      return;
    }
    Warn(where + "; indexing it as stream " + std::to_string(streams_.size() + 1) +
         " of the index");
    StartStream(to);
  }

  static constexpr size_t kMaxIndexStreams = 32;

  const IndexOptions &options_;
  IndexWriter &writer_;
  ProgramFollower follower_;
  std::vector<ts::StreamChoice> streams_;
  std::unique_ptr<EntryWriter> entries_;
  std::unique_ptr<Indexer> indexer_;
  RunTotals totals_;
  bool ended_ = false;
};

}  // namespace

int RunIndex(const IndexOptions &options) {
  InstallStopSignals();
  StreamFile file(options.stream);
  const std::string index_path =
      options.output.empty() ? DefaultIndexName(options.stream) : options.output;
  if (index_path == options.stream)
    throw ToolError(index_path + ": the index would replace the stream");
  // Another process writing the index is told at once, before a probe that
  // may wait for a growing stream.
  IndexNameLock name_lock(index_path);
  GrowthWaiter waiter(file, options.idle_timeout_s, options.poll_ms);
  const ts::StreamChoice choice = ProbeStream(file, options, waiter);
  file.Rewind();

  // Followers must see a growing index under its own name; otherwise the
  // index appears only once finished, and the name stays locked until the
  // rename so that no writer starts on the file about to be replaced.
  std::unique_ptr<TempIndex> temp;
  if (options.follow) {
    name_lock.Release();
  } else {
    temp = std::make_unique<TempIndex>(index_path);
  }
  IndexWriter writer(temp ? temp->path() : index_path, options.flush);
  IndexRun run(options, choice, writer);
  ts::PacketPump pump;
  Progress progress(file.Size(), options.quiet || options.follow);
  uint64_t bytes_read = 0;
  auto read = [&](uint8_t *buffer, size_t size) {
    const size_t count = file.Read(buffer, size);
    bytes_read += count;
    progress.Update(bytes_read);
    return count;
  };
  while (true) {
    pump.Pump(read, run, [&run] { return StopRequested() || run.ended(); });
    if (!options.follow || StopRequested() || run.ended()) break;
    run.StoreLastPts();  // readers see the duration so far
    if (!waiter.Wait(bytes_read)) break;
  }
  progress.Clear();
  // The writer is dropped unclosed and the temporary file removed.
  if (StopRequested() && !options.follow)
    throw ToolError(options.stream + ": interrupted; no index written");
  const uint64_t trailing = run.ended() ? 0 : pump.Finish(run);
  run.Finish();
  if (trailing > 0) {
    Warn(options.stream + ": truncated: the last " + std::to_string(trailing) +
         " bytes are not a whole packet");
  }
  writer.Finish();
  if (temp) {
    name_lock.Take();
    temp->Commit();
  }
  ReportSummary(options, run.streams(), run.totals(), index_path);
  return kExitOk;
}

}  // namespace vz::tool
