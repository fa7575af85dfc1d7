// Fuzz target for the mpegidx transport-stream library: arbitrary bytes go
// through the packet reader, PSI, PES, start-code scanning and the indexer,
// whole and in pieces. No index library is involved.
//
// Invariants checked on every input (a failure aborts):
//   - entries lie inside the input, in increasing position order, each at
//     a packet start that the reader reported;
//   - every PTS has 33 bits and relative PTS = PTS - sum of increments;
//   - the result does not depend on how the bytes are split into reads, nor
//     on whether the indexer copies payloads or keeps them by reference and
//     takes runs of packets in one step.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "indexing/indexer.h"
#include "memory_reads.h"
#include "ts/packet_pump.h"
#include "ts/stream_selection.h"

namespace {

using vz::ts::IndexEntry;

constexpr uint16_t kFallbackPid = 0x100;
constexpr size_t kCodecCount = 3;
constexpr size_t kMaxPieceSize = 4096;

void Require(bool condition, const char *what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

struct PacketStarts {
  std::set<uint64_t> positions;
};

// Records packet starts on the way to the indexer; with batch_ends, tells
// the indexer where the reader's batches end, so that it keeps payloads by
// reference instead of copying them, and lets it take runs of packets.
struct RecordingSink {
  vz::ts::Indexer &indexer;
  PacketStarts &starts;
  bool batch_ends;
  void OnPacket(const uint8_t *packet, uint64_t position) {
    starts.positions.insert(position);
    indexer.OnPacket(packet, position);
  }
  void OnSyncFound(uint64_t position, size_t size, uint64_t skipped) {
    indexer.OnSyncFound(position, size, skipped);
  }
  void OnSyncLost(uint64_t position) { indexer.OnSyncLost(position); }
  void OnBatchEnd() {
    if (batch_ends) indexer.OnBatchEnd();
  }
  // With batch_ends the indexer also takes runs of packets in one step.
  size_t TakePackets(const uint8_t *first, size_t count, size_t stride, uint64_t position) {
    if (!batch_ends) return 0;
    const size_t taken = indexer.TakePackets(first, count, stride, position);
    for (size_t k = 0; k < taken; ++k) starts.positions.insert(position + k * stride);
    return taken;
  }
};

template <class Sink>
void Feed(const uint8_t *data, size_t size, size_t piece, Sink &sink) {
  vz::ts::PacketPump pump(kMaxPieceSize);
  pump.Pump(vz::fuzz::MemoryReads(data, size, piece), sink);
  pump.Finish(sink);
}

std::vector<IndexEntry> Index(const uint8_t *data, size_t size,
                              const vz::ts::IndexerOptions &options, size_t piece,
                              PacketStarts &starts, bool batch_ends) {
  std::vector<IndexEntry> entries;
  vz::ts::Indexer indexer(options,
                          [&entries](const IndexEntry &entry) {
                            entries.push_back(entry);
                            return true;
                          },
                          {});
  RecordingSink sink{indexer, starts, batch_ends};
  Feed(data, size, piece, sink);
  indexer.Finish();
  return entries;
}

void CheckEntries(const std::vector<IndexEntry> &entries, size_t size, const PacketStarts &starts) {
  uint64_t base = 0;
  uint64_t previous = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const IndexEntry &entry = entries[i];
    Require(entry.position < size, "entry inside the input");
    Require(i == 0 || entry.position > previous, "positions increase");
    Require(starts.positions.count(entry.position) == 1, "entry at a packet start");
    Require(entry.pts <= vz::ts::kPtsMask, "33-bit PTS");
    base += entry.base_increment;
    Require(entry.pts - base == entry.relative_pts, "relative PTS = PTS - base");
    Require(vz::ts::DecodeTag(entry.tag).packets >= 1, "frame size of a packet or more");
    previous = entry.position;
  }
}

bool SameEntries(const std::vector<IndexEntry> &a, const std::vector<IndexEntry> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].pts != b[i].pts || a[i].position != b[i].position || a[i].tag != b[i].tag ||
        a[i].relative_pts != b[i].relative_pts || a[i].base_increment != b[i].base_increment) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vz::ts::StreamProbe probe;
  Feed(data, size, size == 0 ? 1 : size, probe);
  const vz::ts::Selection selection = vz::ts::SelectVideoStream(probe.table(), std::nullopt);
  Require(selection.choice.has_value() != !selection.error.empty(), "a choice or an error");

  vz::ts::IndexerOptions options;
  if (selection.choice) {
    options.pid = selection.choice->pid;
    options.codec = selection.choice->codec;
  } else {
    // Without tables, still drive the ES parsers over one PID.
    options.pid = kFallbackPid;
    options.codec = static_cast<vz::ts::VideoCodec>(1 + size % kCodecCount);
  }
  // Reads split at a size the input picks, to cross every boundary.
  const size_t piece = size == 0 ? 1 : 1 + data[0] % 251;
  for (const bool all_frames : {false, true}) {
    options.all_frames = all_frames;
    PacketStarts whole_starts;
    PacketStarts piece_starts;
    const std::vector<IndexEntry> whole =
        Index(data, size, options, kMaxPieceSize, whole_starts, false);
    const std::vector<IndexEntry> pieces = Index(data, size, options, piece, piece_starts, true);
    CheckEntries(whole, size, whole_starts);
    Require(SameEntries(whole, pieces), "same entries whatever the read sizes");
    Require(whole_starts.positions == piece_starts.positions,
            "same packets whatever the read sizes");
  }
  return 0;
}
