// What reader operations cost a host: platform calls and time per seek,
// seek_ms, mode seek, walked entry and load + select + info, for 1 h and 6 h
// indexes at 2 and 50 entries/s, each against a floor measured in the same
// run: the bytes the operation needs read with one pread each and searched
// in memory. Built twice: on the naive host platform (one system call per
// platform call, counting its calls) and on libvzplatform (counting system
// calls). Ends with what create_file costs over an existing index.
//
//   host_bench_naive [--quick]     host_bench_posix [--quick]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.h"
#include "vz_mpeg_system_index.h"
#if defined(VZ_BENCH_NAIVE)
#include "naive_platform.h"
#endif

namespace {

using namespace vzbench;
using namespace vzbench::layout;
using Clock = std::chrono::steady_clock;

#if defined(VZ_BENCH_NAIVE)
constexpr char kPlatform[] = "naive host platform (one system call per platform call)";
constexpr char kCounted[] = "platform reads";
// Only reads are set against the floor's preads. The naive platform tallies opens, seeks and
// position queries separately, and they stay out of the table.
uint64_t Counted() { return VZNaiveGetCounts().reads; }
uint64_t BytesRead() { return VZNaiveGetCounts().bytes_read; }
#else
constexpr char kPlatform[] = "libvzplatform";
constexpr char kCounted[] = "system calls";
uint64_t Counted() { return VZPosixSystemCallCount(); }
uint64_t BytesRead() { return 0; }
#endif

constexpr uint32_t kPid = 0x100;
constexpr uint64_t kFirstPts = 900000;

struct Recording {
  const char *name;
  uint64_t seconds;
  uint64_t step_ticks;  // 90000 / entries per second
};

// An index gets seconds * 90000 / step_ticks entries: 7200 for the first row, 1080000 for the
// last. CreateOverExisting picks the last row by its index, 3, so the order matters.
constexpr Recording kRecordings[] = {
    {"1 h, 2/s", 3600, 45000},
    {"6 h, 2/s", 6 * 3600, 45000},
    {"1 h, 50/s", 3600, 1800},
    {"6 h, 50/s", 6 * 3600, 1800},
};

// One section record in host byte order. start and last are offsets from base in PTS ticks; block
// is the file position of the section's coarse table, with its fine records right behind.
struct SectionView {
  uint64_t start, last, base;
  uint32_t block, coarse_count, fine_count;
};

// Decodes records up to the first whose leading byte is zero, or all 256, and returns how many it
// found. table must hold kSectionTableSize bytes and out must have room for kMaxSections.
uint32_t ParseSections(const uint8_t *table, SectionView *out) {
  uint32_t n = 0;
  for (; n < kMaxSections; ++n) {
    const uint8_t *r = table + uint64_t{n} * kSectionRecordSize;
    if (r[0] == 0) {
      break;
    }
    out[n] = {GetBe64(r + kSectionStartField),       GetBe64(r + kSectionLastField),
              GetBe64(r + kSectionBaseField),        GetBe32(r + kSectionBlockField),
              GetBe32(r + kSectionCoarseCountField), GetBe32(r + kSectionFineCountField)};
  }
  return n;
}

// The floor: each operation's bytes with one pread each, searched in place.
class Floor {
 public:
  explicit Floor(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    table_.resize(kSectionTableSize);
    // Header and stream table together take 10 + 32 * 25 = 810 bytes. Only the first stream record
    // is decoded, which fits the single-stream indexes that WriteIndex makes.
    uint8_t head[kStreamTableEnd];
    if (::pread(fd_, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head)) {
      table_position_ = GetBe32(head + kHeaderSize + kStreamTableField);
      first_pts_ = GetBe64(head + kHeaderSize + kStreamFirstPtsField);
    }
    // Room for the coarse table and 2^24 / 16 = 1048576 fine records, allocated once so that no
    // timed operation has to allocate.
    block_.resize(kCoarseBlockSize + (uint64_t{1} << 24));
  }
  ~Floor() { ::close(fd_); }
  Floor(const Floor &) = delete;
  Floor &operator=(const Floor &) = delete;

  // Position of the entry found: section by range, then bucket, then offset.
  uint64_t Seek(uint64_t target, bool relative_from_first) {
    // The table is read again on each call, so a seek costs two preads: the section table, then
    // one section's block.
    ++preads_;
    ::pread(fd_, table_.data(), table_.size(), table_position_);
    SectionView sections[kMaxSections];
    const uint32_t n = ParseSections(table_.data(), sections);
    if (relative_from_first) {
      // Here the target arrives in milliseconds. At 90 ticks each it becomes an offset from the
      // first section's base, and the comparisons below leave the base out, which presumes that
      // the sections share one.
      target = target * 90 + first_pts_ - sections[0].base;
    }
    uint32_t s = 0;
    // Stops at the first section whose end is not below the target. The last section is not
    // passed, so a target beyond the recording stays there.
    while (s + 1 < n && (relative_from_first ? sections[s].last
                                             : sections[s].base + sections[s].last) < target) {
      ++s;
    }
    // Between two sections: the nearer, the later on a tie.
    const auto start = [&](uint32_t j) {
      return relative_from_first ? sections[j].start : sections[j].base + sections[j].start;
    };
    const auto end = [&](uint32_t j) {
      return relative_from_first ? sections[j].last : sections[j].base + sections[j].last;
    };
    // The loop has passed section s - 1, so its end lies below the target and the unsigned
    // subtraction can't wrap. With an end at 1000 and a start at 1100, 1049 goes back and 1050
    // stays. Millisecond targets keep the later section.
    if (!relative_from_first && s > 0 && target < start(s) &&
        target - end(s - 1) < start(s) - target) {
      s -= 1;
    }
    const SectionView &section = sections[s];
    const uint64_t rel = relative_from_first ? target : target - section.base;
    ++preads_;
    ::pread(fd_, block_.data(), kCoarseBlockSize + uint64_t{section.fine_count} * kFineRecordSize,
            section.block);
    const uint8_t *fine = block_.data() + kCoarseBlockSize;
    // The offset in the section splits into a bucket key and its low 19 bits. A bucket spans
    // 524288 ticks, so 1000000 gives key 1 and offset 475712.
    const auto key = static_cast<uint32_t>(rel >> kKeyShift);
    const auto offset = static_cast<uint32_t>(rel & ((uint64_t{1} << kKeyShift) - 1));
    uint32_t c = 0;
    const uint32_t nc = std::min(section.coarse_count, kMaxCoarse);
    while (c + 1 < nc && GetBe32(block_.data() + c * kCoarseRecordSize) < key) {
      ++c;
    }
    const uint8_t *coarse = block_.data() + c * kCoarseRecordSize;
    uint32_t lo = GetBe32(coarse + kCoarseFirstFineField);
    // hi is inclusive, so the bucket must hold at least one entry.
    uint32_t hi = lo + GetBe32(coarse + kCoarseFineCountField) - 1;
    // No bucket with the key: the end of the nearest bucket facing the target.
    if (GetBe32(coarse) != key) {
      // The search can stop on a smaller key only at the last bucket, whose last entry then
      // answers. A larger key means the target precedes this bucket, so its first entry does. The
      // position follows the 4-byte offset in a fine record.
      return GetBe64(fine + (GetBe32(coarse) < key ? hi : lo) * kFineRecordSize + 4);
    }
    // Ends on the first entry whose offset is not below the target, or on the bucket's last entry
    // when all are below it.
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (GetBe32(fine + mid * kFineRecordSize) < offset) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // The nearer of the first offset not below the target and the one before.
    const uint32_t first = GetBe32(coarse + kCoarseFirstFineField);
    const uint32_t at = GetBe32(fine + lo * kFineRecordSize);
    // An exact hit stays, and a tie goes to the later entry: between entries at 0 and 1800, offset
    // 899 takes the first and 900 the second. Testing lo > first keeps the look back inside this
    // bucket.
    if (lo > first && at > offset &&
        offset - GetBe32(fine + (lo - 1) * kFineRecordSize) < at - offset) {
      lo -= 1;
    }
    return GetBe64(fine + lo * kFineRecordSize + 4);
  }

  // Every entry in order; returns a sum of what was read.
  uint64_t Walk(uint64_t *entries) {
    ++preads_;
    ::pread(fd_, table_.data(), table_.size(), table_position_);
    SectionView sections[kMaxSections];
    const uint32_t n = ParseSections(table_.data(), sections);
    uint64_t sum = 0;
    *entries = 0;
    for (uint32_t s = 0; s < n; ++s) {
      ++preads_;
      ::pread(fd_, block_.data(),
              kCoarseBlockSize + uint64_t{sections[s].fine_count} * kFineRecordSize,
              sections[s].block);
      const uint8_t *coarse = block_.data();
      for (uint32_t c = 0; c < std::min(sections[s].coarse_count, kMaxCoarse); ++c) {
        const uint64_t key = GetBe32(coarse + c * kCoarseRecordSize);
        const uint32_t first = GetBe32(coarse + c * kCoarseRecordSize + kCoarseFirstFineField);
        const uint32_t count = GetBe32(coarse + c * kCoarseRecordSize + kCoarseFineCountField);
        for (uint32_t f = first; f < first + count; ++f) {
          const uint8_t *r = block_.data() + kCoarseBlockSize + f * kFineRecordSize;
          // Adds PTS, position and tag, so that each field of the record is used. The PTS is
          // rebuilt from three parts: key 2 and offset 5 give base + 1048581.
          sum +=
              sections[s].base + (key << kKeyShift) + GetBe32(r) + GetBe64(r + 4) + GetBe32(r + 12);
          ++*entries;
        }
      }
    }
    return sum;
  }

  // The summary's bytes: header and stream table, then the first section record.
  uint64_t Info() {
    uint8_t head[kStreamTableEnd];
    uint8_t first[kSectionRecordSize];
    preads_ += 2;
    ::pread(fd_, head, sizeof head, 0);
    // Taken from the bytes just read rather than from table_position_, because a fresh load has to
    // find the table before it can read the first section.
    const uint32_t table = GetBe32(head + kHeaderSize + kStreamTableField);
    ::pread(fd_, first, sizeof first, table);
    return GetBe64(head + kHeaderSize + kStreamFirstPtsField) - GetBe64(first + kSectionBaseField) +
           head[kFinishedOffset];
  }

  uint64_t preads() const { return preads_; }

 private:
  int fd_;
  uint32_t table_position_ = 0;
  uint64_t first_pts_ = 0;
  std::vector<uint8_t> table_;
  std::vector<uint8_t> block_;
  uint64_t preads_ = 0;
};

// At 20000 bytes per entry the longest recording needs positions wider than 32 bits: its last
// entry sits at 21599980000.
bool WriteIndex(const std::string &path, const Recording &r, uint64_t entries) {
  return WriteEvenIndex(path, kPid, kFirstPts, r.step_ticks, 20000, entries);
}

// Spread over the recording: consecutive seeks land far apart.
double Spread(size_t k) {
  // Fractional parts of multiples of the golden ratio's inverse fill [0, 1) evenly: about 0.618,
  // 0.236 and 0.854 for k = 1, 2, 3. They depend on k alone, so the library and the floor get the
  // same targets.
  const double x = static_cast<double>(k) * 0.6180339887498949;
  return x - std::floor(x);
}

struct Cost {
  double counted = 0;  // per operation
  double us = 0;
};

template <typename Op>
Cost Measure(size_t n, Op op) {
  const uint64_t before = Counted();
  const Clock::time_point start = Clock::now();
  for (size_t k = 0; k < n; ++k) {
    op(k);
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  return {static_cast<double>(Counted() - before) / static_cast<double>(n),
          us / static_cast<double>(n)};
}

// Works like Measure but counts the floor's own preads, which bypass the platform and its counter.
template <typename Op>
Cost MeasureFloor(Floor &floor, size_t n, Op op) {
  const uint64_t before = floor.preads();
  const Clock::time_point start = Clock::now();
  for (size_t k = 0; k < n; ++k) {
    op(k);
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  return {static_cast<double>(floor.preads() - before) / static_cast<double>(n),
          us / static_cast<double>(n)};
}

// Prints one table line; the columns must match the heading printed by main. A floor time of zero
// gives a ratio of 0.0 instead of a division by zero.
void Row(const char *index, const char *op, const Cost &lib, const Cost &floor) {
  std::printf("| %s | %s | %.3f | %.3f | %.3f | %.3f | %.1f |\n", index, op, lib.counted, lib.us,
              floor.counted, floor.us, floor.us > 0 ? lib.us / floor.us : 0.0);
}

// Results are added to a volatile so that the compiler can't drop the work being timed.
volatile uint64_t g_sink = 0;

// Fetches the entry so that a timed library seek ends with a position in hand, as Floor::Seek
// does.
void Current(VZMpegSystemIndex *reader) {
  uint64_t pts = 0;
  uint64_t position = 0;
  uint32_t tag = 0;
  VZMpegSystemIndex_get_current_entry(reader, &pts, &position, &tag);
  g_sink = g_sink + position;
}

// Returns false when the index can't be written or loaded, or when the walk yields the wrong
// number of entries. Seeks that disagree with the floor are only added to mismatches, which main
// judges at the end.
bool RunRecording(const Recording &r, size_t seeks, uint64_t *mismatches) {
  const uint64_t entries = r.seconds * 90000 / r.step_ticks;
  const std::string path = Scratch().File("host.idx");
  if (!WriteIndex(path, r, entries)) {
    std::fprintf(stderr, "%s: cannot write the index\n", r.name);
    return false;
  }
  Floor floor(path);
  VZMpegSystemIndex *reader = nullptr;
  if (VZMpegSystemIndex_load_file(&reader, path.c_str()) != VZ_OK ||
      VZMpegSystemIndex_select_stream_pid(reader, kPid) != VZ_OK) {
    return false;
  }
  // Distance from the first entry to the last, 7199 * 45000 ticks for the first recording. Spread
  // stays below 1, so the targets don't pass the last entry.
  const uint64_t span = (entries - 1) * r.step_ticks;
  const auto pts_at = [&](size_t k) {
    return kFirstPts + static_cast<uint64_t>(Spread(k) * static_cast<double>(span));
  };
  const auto ms_at = [&](size_t k) {
    return static_cast<uint64_t>(Spread(k) * static_cast<double>(span / 90));
  };
  // The plain seek lands where the floor's search does.
  for (size_t k = 0; k < seeks; ++k) {
    // Runs untimed over the same targets as the timed seeks. The preads made here stay out of the
    // results, since MeasureFloor takes differences.
    uint64_t pts = 0;
    uint64_t position = 0;
    uint32_t tag = 0;
    VZMpegSystemIndex_seek(reader, pts_at(k), 0);
    VZMpegSystemIndex_get_current_entry(reader, &pts, &position, &tag);
    *mismatches += position != floor.Seek(pts_at(k), false) ? 1 : 0;
  }

  const Cost seek_floor =
      MeasureFloor(floor, seeks, [&](size_t k) { g_sink = g_sink + floor.Seek(pts_at(k), false); });
  Row(r.name, "seek",
      Measure(seeks,
              [&](size_t k) {
                VZMpegSystemIndex_seek(reader, pts_at(k), 0);
                Current(reader);
              }),
      seek_floor);
  const Cost ms_floor =
      MeasureFloor(floor, seeks, [&](size_t k) { g_sink = g_sink + floor.Seek(ms_at(k), true); });
  Row(r.name, "seek_ms",
      Measure(seeks,
              [&](size_t k) {
                VZMpegSystemIndex_seek_ms(reader, ms_at(k));
                Current(reader);
              }),
      ms_floor);
  Row(r.name, "seek_with_mode nearest",
      Measure(seeks,
              [&](size_t k) {
                VZMpegSystemIndex_seek_with_mode(reader, pts_at(k), 0, VZ_SEEK_NEAREST);
                Current(reader);
              }),
      seek_floor);
  // The floor stands for the cost of reading and searching here, not for the entry VZ_SEEK_BEFORE
  // picks; only the plain seek is checked against it.
  Row(r.name, "seek_ms_with_mode before",
      Measure(seeks,
              [&](size_t k) {
                VZMpegSystemIndex_seek_ms_with_mode(reader, ms_at(k), VZ_SEEK_BEFORE);
                Current(reader);
              }),
      ms_floor);

  uint64_t walked = 0;
  // The whole walk is one operation, divided by its entries afterwards. Selecting the stream again
  // has to bring the reader back to the start after the seeks, or the count check at the end
  // fails.
  Cost walk = Measure(1, [&](size_t) {
    VZMpegSystemIndex_select_stream_pid(reader, kPid);
    uint64_t pts = 0;
    uint64_t position = 0;
    uint32_t tag = 0;
    while (VZMpegSystemIndex_get_next_entry(reader, &pts, &position, &tag) == VZ_OK) {
      ++walked;
    }
  });
  uint64_t floor_walked = 0;
  Cost walk_floor =
      MeasureFloor(floor, 1, [&](size_t) { g_sink = g_sink + floor.Walk(&floor_walked); });
  walk.counted /= static_cast<double>(walked);
  walk.us /= static_cast<double>(walked);
  walk_floor.counted /= static_cast<double>(floor_walked);
  walk_floor.us /= static_cast<double>(floor_walked);
  Row(r.name, "per walked entry", walk, walk_floor);
  VZMpegSystemIndex_close(reader);

  // Opened once outside the timing, so the row leaves out the cost of opening. Each round closes
  // only its index handle and the next one loads from the same file.
  const VZFile file = VZOpenFile(path.c_str(), VZ_OPEN_READ);
  const Cost info_floor =
      MeasureFloor(floor, seeks, [&](size_t) { g_sink = g_sink + floor.Info(); });
  Row(r.name, "load + select + info",
      Measure(seeks,
              [&](size_t) {
                VZMpegSystemIndex *h = nullptr;
                VZMpegSystemIndexInfo info;
                VZMpegSystemIndex_load(&h, file);
                VZMpegSystemIndex_select_stream_pid(h, kPid);
                VZMpegSystemIndex_get_info(h, &info);
                g_sink = g_sink + info.duration_ms;
                VZMpegSystemIndex_close(h);
              }),
      info_floor);
  VZCloseFile(file);
  if (walked != entries) {
    std::fprintf(stderr, "%s: walked %llu of %llu entries\n", r.name,
                 static_cast<unsigned long long>(walked), static_cast<unsigned long long>(entries));
    return false;
  }
  return true;
}

// create_file over an existing index: what reading the old one costs.
void CreateOverExisting() {
  const Recording &r = kRecordings[3];
  const uint64_t entries = r.seconds * 90000 / r.step_ticks;
  const std::string path = Scratch().File("carry.idx");
  if (!WriteIndex(path, r, entries)) {
    return;
  }
  const auto size = static_cast<double>(std::filesystem::file_size(path));
  // Sampled after WriteIndex, so that building the old index isn't charged to create_file.
  const uint64_t counted = Counted();
  const uint64_t bytes = BytesRead();
  const Clock::time_point start = Clock::now();
  VZMpegSystemIndex *w = nullptr;
  if (VZMpegSystemIndex_create_file(&w, path.c_str(), 0) != VZ_OK) {
    return;
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  VZMpegSystemIndex_close(w);
  std::printf("\ncreate_file over an existing %s index (%.0f bytes, %llu entries): %llu %s, ",
              r.name, size, static_cast<unsigned long long>(entries),
              static_cast<unsigned long long>(Counted() - counted), kCounted);
#if defined(VZ_BENCH_NAIVE)
  std::printf("%.2f times the file's bytes read, ",
              static_cast<double>(BytesRead() - bytes) / size);
#else
  (void)bytes;
#endif
  std::printf("%.1f ms\n", ms);
}

}  // namespace

int main(int argc, char **argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const size_t seeks = quick ? 50 : 2000;
  std::printf("Reader costs on the %s; %zu seeks of each kind per index.\n", kPlatform, seeks);
  std::printf("Floor: the bytes each operation needs, one pread each, searched in memory.\n\n");
  std::printf(
      "| index | operation | %s / op | us / op | floor preads / op | floor us / op | "
      "time / floor |\n|---|---|---|---|---|---|---|\n",
      kCounted);
  uint64_t mismatches = 0;
  bool ok = true;
  for (const Recording &r : kRecordings) {
    if (quick && r.seconds > 3600) {
      continue;
    }
    // The call stands before ok, so a failed recording doesn't keep the later ones from running.
    ok = RunRecording(r, seeks, &mismatches) && ok;
  }
  if (!quick) {
    CreateOverExisting();
  }
  if (mismatches != 0) {
    std::printf("seek landed elsewhere than the floor's search %llu times\n",
                static_cast<unsigned long long>(mismatches));
    ok = false;
  }
  return ok ? 0 : 1;
}
