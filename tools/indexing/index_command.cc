// mpegidx index: probe the program tables, then index the chosen video PID
// from the start of the file, writing through the index library.
#include "indexing/index_command.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/beside.h"
#include "common/command_files.h"
#include "common/index_lock.h"
#include "common/index_writer.h"
#include "common/progress.h"
#include "common/replacement.h"
#include "common/signals.h"
#include "common/stream_file.h"
#include "common/tool_error.h"
#include "indexing/entry_writer.h"
#include "indexing/indexer.h"
#include "indexing/program_follower.h"
#include "indexing/recording_watch.h"
#include "ts/hex_text.h"
#include "ts/packet_pump.h"
#include "ts/stream_selection.h"
#include "vz_mpeg_system_index.h"

namespace vz::tool {
namespace {

// The program tables are expected within this much of the start.
constexpr uint64_t kProbeLimit = uint64_t{64} << 20;
// A stream with no packet grid this far in is not a transport stream.
constexpr uint64_t kSyncSearchLimit = uint64_t{1} << 20;

bool CallsForNewIndex(RecordingChange change) {
  return change != RecordingChange::kNone && change != RecordingChange::kDeleted;
}

// Waits at the end of a stream that is still being written, and notices
// when it changes under its name (with a watch: when following).
class GrowthWaiter {
 public:
  GrowthWaiter(const StreamFile &file, const IndexOptions &options, RecordingWatch *watch)
      : file_(file),
        idle_limit_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options.idle_timeout_s))),
        poll_ms_(options.poll_ms),
        watch_(watch),
        idle_since_(std::chrono::steady_clock::now()) {}

  // True once the file has grown past `consumed`; false when it stopped
  // growing for the idle time, changed (see change()) or a stop signal came.
  bool Wait(uint64_t consumed) {
    while (!StopRequested()) {
      if (watch_ != nullptr) {
        change_ = watch_->Check(consumed);
        if (change_ != RecordingChange::kNone) return false;
      }
      // A file shorter than what was read is a change the watch tells.
      if (file_.Size() > consumed) {
        idle_since_ = std::chrono::steady_clock::now();
        return true;
      }
      if (std::chrono::steady_clock::now() - idle_since_ >= idle_limit_) return false;
      SleepMs(poll_ms_);
    }
    return false;
  }

  // While bytes are read: a look at the file every so often.
  void Glance(uint64_t consumed) {
    if (watch_ == nullptr || change_ != RecordingChange::kNone) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_glance_ < kGlanceInterval) return;
    last_glance_ = now;
    const RecordingChange change = watch_->Check(consumed);
    // A deleted file is read to its end, as it was written.
    if (CallsForNewIndex(change)) change_ = change;
  }

  RecordingChange change() const { return change_; }

 private:
  static constexpr std::chrono::seconds kGlanceInterval{1};

  const StreamFile &file_;
  std::chrono::steady_clock::duration idle_limit_;
  unsigned poll_ms_;
  RecordingWatch *watch_;
  std::chrono::steady_clock::time_point idle_since_;
  std::chrono::steady_clock::time_point last_glance_{};
  RecordingChange change_ = RecordingChange::kNone;
};

// A PMT taken although no copy passed its CRC is said once.
void WarnOfFailedCrc(const StreamFile &file, const ts::ProgramTable &table,
                     uint16_t program_number) {
  const std::string warning = table.FailedCrcWarning(program_number);
  if (!warning.empty()) Warn(file.path() + ": " + warning);
}

// The video stream to index; none when the followed file changed (see
// waiter.change()) before the tables were read.
std::optional<ts::StreamChoice> ProbeStream(StreamFile &file, const IndexOptions &options,
                                            GrowthWaiter &waiter, RecordingWatch &watch) {
  ts::StreamProbe probe(options.pid);
  ts::PacketPump pump;
  uint64_t bytes_read = 0;
  auto read = [&](uint8_t *buffer, size_t size) {
    const size_t count = file.Read(buffer, size);
    watch.Saw(buffer, count, bytes_read);
    bytes_read += count;
    waiter.Glance(bytes_read);
    return count;
  };
  auto hopeless = [&] { return pump.reader().packets() == 0 && bytes_read >= kSyncSearchLimit; };
  // A PID asked for may appear in a later PMT version: then the tables
  // are read on past the usual limit, to the end if need be.
  auto past_limit = [&] {
    return bytes_read >= kProbeLimit && !(options.pid && probe.table().complete());
  };
  auto changed = [&] { return CallsForNewIndex(waiter.change()); };
  auto stop = [&] {
    return probe.done() || past_limit() || hopeless() || StopRequested() || changed();
  };
  while (true) {
    pump.Pump(read, probe, stop);
    if (stop() || !options.follow || !waiter.Wait(bytes_read)) break;
  }
  if (StopRequested()) throw ToolError(file.path() + ": interrupted");
  if (changed()) return std::nullopt;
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
  return selection.choice;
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
         " found on PID " + ts::HexText(streams.front().pid));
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
    pids += ts::HexText(choice.pid) + " (" + ts::DescribeStreamType(choice.stream_type).name + ")";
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
    const std::string from = ts::HexText(indexer_->options().pid);
    EndStream();
    bool known = false;
    for (const ts::StreamChoice &stream : streams_) known = known || stream.pid == to.pid;
    const std::string where = options_.stream + ": at byte " + std::to_string(position) +
                              ": the video of program " + std::to_string(to.program_number) +
                              " moved from PID " + from + " to PID " + ts::HexText(to.pid);
    if (known) {
      Warn(where +
           ", which the index already holds; the index can only grow its last stream, "
           "so indexing ends here (index the rest with --pid " +
           ts::HexText(to.pid) + " into another index)");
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

// Stores the last PTS every few seconds, so that readers (and a killed
// run's index) have the duration up to the last entries.
class LastPtsClock {
 public:
  void Tick(IndexRun &run) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kInterval) return;
    last_ = now;
    run.StoreLastPts();
  }

 private:
  static constexpr std::chrono::seconds kInterval{2};
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// How one pass over the file ended.
enum class PassEnd {
  kDone,         // the file is read (or the run stopped): finish the index
  kFileChanged,  // a new index of the file now under the name is due
};

// One pass over the file into the writer, from the start.
PassEnd IndexFile(const IndexOptions &options, StreamFile &file, const ts::StreamChoice &choice,
                  IndexWriter &writer, GrowthWaiter &waiter, RecordingWatch &watch,
                  const std::string &index_path) {
  IndexRun run(options, choice, writer);
  ts::PacketPump pump;
  Progress progress(file.Size(), options.quiet || options.follow);
  LastPtsClock last_pts;
  uint64_t bytes_read = 0;
  auto read = [&](uint8_t *buffer, size_t size) {
    const size_t count = file.Read(buffer, size);
    watch.Saw(buffer, count, bytes_read);
    bytes_read += count;
    progress.Update(bytes_read);
    if (options.follow) {
      waiter.Glance(bytes_read);
      last_pts.Tick(run);
    }
    return count;
  };
  auto changed = [&] { return CallsForNewIndex(waiter.change()); };
  while (true) {
    pump.Pump(read, run, [&] { return StopRequested() || run.ended() || changed(); });
    if (!options.follow || StopRequested() || run.ended() || changed()) break;
    run.StoreLastPts();  // readers see the duration so far
    if (!waiter.Wait(bytes_read)) break;
  }
  progress.Clear();
  if (changed()) return PassEnd::kFileChanged;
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
  ReportSummary(options, run.streams(), run.totals(), index_path);
  return PassEnd::kDone;
}

// The index appears once finished; the name stays locked until the rename
// so that no writer starts on the file about to be replaced.
int IndexWhole(const IndexOptions &options, StreamFile &file, const std::string &index_path,
               IndexNameLock &name_lock) {
  RecordingWatch watch(file);
  GrowthWaiter waiter(file, options, nullptr);
  const ts::StreamChoice choice = *ProbeStream(file, options, waiter, watch);
  file.Rewind();
  Replacement temp(index_path);
  IndexWriter writer(temp.path(), options.flush);
  IndexFile(options, file, choice, writer, waiter, watch, index_path);
  name_lock.Take();
  temp.Commit();
  return kExitOk;
}

// Followers see the growing index under its own name. When the recording
// changes under its name, the index is begun anew in place, for the file
// the name holds now; readers find the index re-created.
int IndexFollowing(const IndexOptions &options, std::unique_ptr<StreamFile> file,
                   const std::string &index_path, IndexNameLock &name_lock) {
  std::unique_ptr<IndexWriter> writer;
  while (true) {
    RecordingWatch watch(*file);
    GrowthWaiter waiter(*file, options, &watch);
    std::optional<ts::StreamChoice> choice = ProbeStream(*file, options, waiter, watch);
    if (choice) {
      file->Rewind();
      if (!writer) {
        name_lock.Release();
        ReplaceLinkAt(index_path);
        writer = std::make_unique<IndexWriter>(index_path, options.flush);
      }
      if (IndexFile(options, *file, *choice, *writer, waiter, watch, index_path) ==
          PassEnd::kDone) {
        if (waiter.change() != RecordingChange::kDeleted) return kExitOk;
        std::fprintf(stderr, "mpegidx: %s: %s; %s holds what was read of it\n",
                     options.stream.c_str(), DescribeChange(waiter.change()), index_path.c_str());
        return kExitError;
      }
    }
    const std::string anew = writer ? " (" + index_path + " begins anew)" : "";
    std::fprintf(stderr, "mpegidx: %s: %s; indexing the file it names now from its start%s\n",
                 options.stream.c_str(), DescribeChange(waiter.change()), anew.c_str());
    if (writer) writer->Restart();
    file = std::make_unique<StreamFile>(options.stream);
  }
}

}  // namespace

int RunIndex(const IndexOptions &options) {
  InstallStopSignals();
  auto file = std::make_unique<StreamFile>(options.stream);
  const std::string index_path =
      options.output.empty() ? IndexBeside(options.stream) : options.output;
  CommandFiles files;
  files.Input("the stream", options.stream);
  files.Output("the index", index_path);
  files.Check();
  // Another process writing the index is told at once, before a probe that
  // may wait for a growing stream.
  IndexNameLock name_lock(index_path);
  if (options.follow) return IndexFollowing(options, std::move(file), index_path, name_lock);
  return IndexWhole(options, *file, index_path, name_lock);
}

}  // namespace vz::tool
