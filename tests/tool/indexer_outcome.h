// Runs the indexer over a built stream, read in chunks of a given size, and
// keeps what it said: entries, statistics, warnings.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "indexing/indexer.h"
#include "ts/packet_pump.h"
#include "ts_builder.h"

namespace vz::ts::test {

struct Outcome {
  std::vector<IndexEntry> entries;
  IndexerStats stats;
  std::vector<std::string> warnings;
};

// Hides the indexer's bulk form from the packet reader: every packet goes
// through OnPacket().
struct PacketByPacket {
  Indexer &indexer;
  void OnPacket(const uint8_t *packet, uint64_t position) { indexer.OnPacket(packet, position); }
  void OnSyncFound(uint64_t position, size_t size, uint64_t skipped) {
    indexer.OnSyncFound(position, size, skipped);
  }
  void OnSyncLost(uint64_t position) { indexer.OnSyncLost(position); }
  void OnBatchEnd() { indexer.OnBatchEnd(); }
};

template <bool kInBulk>
Outcome IndexOnce(const Bytes &stream, VideoCodec codec, bool all_frames, size_t chunk) {
  Outcome run;
  Indexer indexer(
      {kVideoPid, codec, all_frames},
      [&](const IndexEntry &entry) {
        run.entries.push_back(entry);
        return true;
      },
      [&](uint64_t, const std::string &message) { run.warnings.push_back(message); });
  PacketByPacket one_by_one{indexer};
  auto &sink = [&]() -> auto & {
    if constexpr (kInBulk)
      return indexer;
    else
      return one_by_one;
  }
  ();
  PacketPump pump(8192);
  pump.Pump(ChunkedReads(stream, chunk), sink);
  pump.Finish(sink);
  indexer.Finish();
  run.stats = indexer.stats();
  return run;
}

// The indexer as the tool runs it, checked against the same stream taken
// packet by packet: runs of packets taken in one step change nothing.
inline Outcome Index(const Bytes &stream, VideoCodec codec, bool all_frames = false,
                     size_t chunk = 4096) {
  Outcome run = IndexOnce<true>(stream, codec, all_frames, chunk);
  const Outcome single = IndexOnce<false>(stream, codec, all_frames, chunk);
  EXPECT_EQ(run.entries.size(), single.entries.size());
  for (size_t i = 0; i < run.entries.size() && i < single.entries.size(); ++i) {
    const IndexEntry &a = run.entries[i];
    const IndexEntry &b = single.entries[i];
    EXPECT_TRUE(a.pts == b.pts && a.position == b.position && a.tag == b.tag &&
                a.relative_pts == b.relative_pts && a.base_increment == b.base_increment)
        << "entry " << i << " differs when packets are taken one by one";
  }
  EXPECT_TRUE(run.stats == single.stats) << "statistics differ when packets are taken one by one";
  EXPECT_EQ(run.warnings, single.warnings);
  return run;
}

}  // namespace vz::ts::test
