// Walking a whole index with get_next_entries against get_next_entry, in the
// same run: entries per second of each and their ratio. The stepped walk is
// the baseline; the batches must read the same entries for the ratio to mean
// anything.
//   bulk_bench [--quick] [DIR]
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vz_mpeg_system_index.h"
#include "vz_platform.h"

namespace {

constexpr uint32_t kBatch = 1024;

bool WriteIndex(const std::string &path, uint64_t count) {
  VZMpegSystemIndex *w = nullptr;
  if (VZMpegSystemIndex_create_file(&w, path.c_str(), 0) != VZ_OK ||
      VZMpegSystemIndex_prepare_stream_pid(w, 0x100) != VZ_OK) {
    return false;
  }
  // Fifty entries a second: many entries to each section, as a walk meets them.
  for (uint64_t i = 0; i < count; ++i) {
    if (VZMpegSystemIndex_add_next_entry(w, 900000 + i * 1800, i * 20000, static_cast<uint32_t>(i),
                                         0) != VZ_OK) {
      return false;
    }
  }
  return VZMpegSystemIndex_close(w) == VZ_OK;
}

// One walk from selection to the end; the sum keeps the reads honest.
uint64_t Walk(const std::string &path, bool bulk, uint64_t *sum) {
  VZMpegSystemIndex *r = nullptr;
  if (VZMpegSystemIndex_load_file(&r, path.c_str()) != VZ_OK) {
    return 0;
  }
  uint64_t count = 0;
  VZStatus status = VZMpegSystemIndex_select_stream_pid(r, 0);
  if (bulk) {
    std::vector<VZMpegSystemIndexEntry> batch(kBatch);
    while (status == VZ_OK) {
      uint32_t filled = 0;
      status = VZMpegSystemIndex_get_next_entries(r, batch.data(), kBatch, &filled);
      for (uint32_t i = 0; i < filled; ++i) {
        *sum += batch[i].pts + batch[i].position + batch[i].tag;
      }
      count += filled;
    }
  } else {
    uint64_t pts = 0;
    uint64_t position = 0;
    uint32_t tag = 0;
    while (status == VZ_OK &&
           (status = VZMpegSystemIndex_get_next_entry(r, &pts, &position, &tag)) == VZ_OK) {
      *sum += pts + position + tag;
      ++count;
    }
  }
  VZMpegSystemIndex_close(r);
  return status == VZ_NO_MORE_ENTRIES ? count : 0;
}

struct Rate {
  double entries_per_second = 0;
  uint64_t sum = 0;
  bool ok = true;
};

// The best of several rounds, each at least `min_seconds` long.
Rate Measure(const std::string &path, bool bulk, uint64_t entries, double min_seconds, int rounds) {
  Rate best;
  for (int round = 0; round < rounds; ++round) {
    uint64_t walked = 0;
    uint64_t sum = 0;
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0;
    do {
      if (Walk(path, bulk, &sum) != entries) {
        best.ok = false;
        return best;
      }
      walked += entries;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < min_seconds);
    const double rate = static_cast<double>(walked) / elapsed;
    if (rate > best.entries_per_second) {
      best.entries_per_second = rate;
    }
    best.sum = sum / (walked / entries);
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  bool quick = false;
  std::string dir = "/tmp";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else {
      dir = argv[i];
    }
  }
  // 256 sections of 16 buckets hold about 1.1 M entries this close together.
  const uint64_t entries = quick ? 20000 : 1000000;
  // Of this process alone: several runs may share the folder.
  const std::string path = dir + "/vz_bulk_bench-" + std::to_string(getpid()) + ".idx";
  if (!WriteIndex(path, entries)) {
    std::fprintf(stderr, "bulk_bench: cannot write %s\n", path.c_str());
    return 1;
  }
  const double min_seconds = quick ? 0.01 : 0.5;
  const int rounds = quick ? 1 : 5;
  const Rate step = Measure(path, false, entries, min_seconds, rounds);
  const Rate bulk = Measure(path, true, entries, min_seconds, rounds);
  std::remove(path.c_str());
  if (!step.ok || !bulk.ok || step.sum != bulk.sum) {
    std::fprintf(stderr, "bulk_bench: the walks failed or read different entries\n");
    return 1;
  }
  std::printf("=== bulk_bench summary (%llu entries, batches of %u)\n",
              static_cast<unsigned long long>(entries), kBatch);
  std::printf("get_next_entry    %8.1f M entries/s  (baseline)\n", step.entries_per_second / 1e6);
  std::printf("get_next_entries  %8.1f M entries/s  %.2fx the baseline\n",
              bulk.entries_per_second / 1e6, bulk.entries_per_second / step.entries_per_second);
  return 0;
}
