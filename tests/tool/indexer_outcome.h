// Runs the indexer over a built stream, read in chunks of a given size, and
// keeps what it said: entries, statistics, warnings.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "indexer.h"
#include "packet_pump.h"
#include "ts_builder.h"

namespace vz::ts::test {

struct Outcome {
  std::vector<IndexEntry> entries;
  IndexerStats stats;
  std::vector<std::string> warnings;
};

inline Outcome Index(const Bytes &stream, VideoCodec codec, bool all_frames = false,
                     size_t chunk = 4096) {
  Outcome run;
  Indexer indexer(
      {kVideoPid, codec, all_frames},
      [&](const IndexEntry &entry) {
        run.entries.push_back(entry);
        return true;
      },
      [&](uint64_t, const std::string &message) { run.warnings.push_back(message); });
  PacketPump pump(8192);
  size_t at = 0;
  pump.Pump(
      [&](uint8_t *buffer, size_t size) {
        const size_t count = std::min({size, chunk, stream.size() - at});
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), count, buffer);
        at += count;
        return count;
      },
      indexer);
  pump.Finish(indexer);
  indexer.Finish();
  run.stats = indexer.stats();
  return run;
}

}  // namespace vz::ts::test
