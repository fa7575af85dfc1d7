// Appending entries through the library, against the pwrites an append
// cannot avoid, both measured in this process on real files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench_common.h"
#include "vz_mpeg_system_index.h"
#include "vz_platform_posix.h"

namespace {

using namespace vzbench;
using namespace vzbench::layout;

constexpr uint32_t kPid = 0x100;
constexpr uint64_t kFirstPts = 900000;

struct Workload {
  const char *name;
  uint64_t step_ticks;
  uint64_t bytes_per_entry;
  // A file holds at most 256 sections; rotating well before keeps every
  // append on the paths a live recording takes.
  uint64_t entries_per_file;
  // Where the fine-only path dominates, its cost is checked, not just shown.
  bool check_fine_only;
};

// 50 entries a second: nearly every append stays in its 2^19-tick coarse record.
constexpr Workload kCommon = {"common", 1800, 20000, 1000000, true};
// 2 entries a second: a new coarse record every ~12 entries, a section every ~186.
constexpr Workload kMixed = {"mixed", 45000, 500000, 40000, false};

struct Entry {
  uint64_t pts;
  uint64_t position;
  uint32_t tag;
};

Entry EntryAt(const Workload &w, uint64_t i) {
  return {kFirstPts + i * w.step_ticks, i * w.bytes_per_entry, static_cast<uint32_t>(i * 7)};
}

enum Path : int { kFineOnly, kNewCoarse, kNewSection, kPathCount };
constexpr const char *kPathNames[kPathCount] = {"fine_only", "new_coarse", "new_section"};
// pwrites each path needs: fine record + section fine count + coarse fine
// count + section last; a new coarse record adds itself and the section's
// coarse count; a new section adds its record and its zeroed coarse block.
constexpr uint32_t kNeededWrites[kPathCount] = {4, 6, 8};

// Which records an append touches, from the PTS alone (no base changes here).
class PathModel {
 public:
  Path Next(uint64_t relative_pts) {
    const auto key = static_cast<uint32_t>(relative_pts >> kKeyShift);
    if (has_key_ && key == key_) {
      return kFineOnly;
    }
    has_key_ = true;
    key_ = key;
    if (coarse_count_ == 0 || coarse_count_ == kMaxCoarse) {
      coarse_count_ = 1;
      return kNewSection;
    }
    ++coarse_count_;
    return kNewCoarse;
  }

 private:
  bool has_key_ = false;
  uint32_t key_ = 0;
  uint32_t coarse_count_ = 0;
};

// The baseline: the same bytes at the same offsets, one pwrite per record or
// field an append changes (the zeroed coarse block of a new section in one),
// each followed by fdatasync when flushing.
class RawWriter {
 public:
  bool Open(const std::string &path, bool flush) {
    flush_ = flush;
    fd_ = RawOpen(path, O_RDWR | O_CREAT | O_TRUNC);
    if (fd_ < 0) {
      return false;
    }
    std::vector<uint8_t> head(kStreamTableEnd + kSectionTableSize, 0);
    PutBe32(&head[0], kMagic);
    PutBe32(&head[4], kVersion);
    head[8] = flush ? 1 : 0;
    uint8_t *stream = &head[kHeaderSize];
    stream[0] = 1;
    PutBe32(stream + 1, kPid);
    PutBe32(stream + kStreamTableField, static_cast<uint32_t>(kStreamTableEnd));
    next_section_record_ = kStreamTableEnd;
    append_end_ = kStreamTableEnd + kSectionTableSize;
    model_ = PathModel();
    return Write(head.data(), head.size(), 0);
  }

  bool Append(const Entry &e, Path *path_out) {
    const uint64_t rel = e.pts;
    const Path path = model_.Next(rel);
    *path_out = path;
    if (path == kNewSection) {
      uint8_t record[kSectionRecordSize] = {};
      record[0] = 1;
      PutBe64(record + kSectionStartField, rel);
      PutBe32(record + kSectionBlockField, static_cast<uint32_t>(append_end_));
      const uint8_t block[kCoarseBlockSize] = {};
      if (!Write(record, sizeof record, next_section_record_) ||
          !Write(block, sizeof block, append_end_)) {
        return false;
      }
      section_record_ = next_section_record_;
      next_section_record_ += kSectionRecordSize;
      next_coarse_record_ = append_end_;
      append_end_ += kCoarseBlockSize;
      coarse_count_ = 0;
      fine_count_ = 0;
    }
    if (path != kFineOnly) {
      uint8_t coarse[kCoarseRecordSize] = {};
      PutBe32(coarse, static_cast<uint32_t>(rel >> kKeyShift));
      PutBe32(coarse + kCoarseFirstFineField, fine_count_);
      if (!Write(coarse, sizeof coarse, next_coarse_record_) ||
          !WriteBe32(coarse_count_ + 1, section_record_ + kSectionCoarseCountField)) {
        return false;
      }
      coarse_record_ = next_coarse_record_;
      next_coarse_record_ += kCoarseRecordSize;
      coarse_count_ += 1;
      fine_in_coarse_ = 0;
    }
    uint8_t fine[kFineRecordSize];
    PutBe32(fine, static_cast<uint32_t>(rel & ((uint64_t{1} << kKeyShift) - 1)));
    PutBe64(fine + 4, e.position);
    PutBe32(fine + 12, e.tag);
    uint8_t last[8];
    PutBe64(last, rel);
    if (!Write(fine, sizeof fine, append_end_) ||
        !WriteBe32(fine_count_ + 1, section_record_ + kSectionFineCountField) ||
        !WriteBe32(fine_in_coarse_ + 1, coarse_record_ + kCoarseFineCountField) ||
        !Write(last, sizeof last, section_record_ + kSectionLastField)) {
      return false;
    }
    append_end_ += kFineRecordSize;
    fine_count_ += 1;
    fine_in_coarse_ += 1;
    return true;
  }

  bool Close() {
    const uint8_t finished = 1;
    const bool ok = Write(&finished, 1, kFinishedOffset);
    RawClose(fd_);
    fd_ = -1;
    return ok;
  }

 private:
  bool Write(const uint8_t *bytes, size_t size, uint64_t offset) {
    const bool ok = RawPwrite(fd_, bytes, size, offset);
    if (flush_) {
      RawFdatasync(fd_);
    }
    return ok;
  }
  bool WriteBe32(uint32_t value, uint64_t offset) {
    uint8_t bytes[4];
    PutBe32(bytes, value);
    return Write(bytes, sizeof bytes, offset);
  }

  int fd_ = -1;
  bool flush_ = false;
  PathModel model_;
  uint64_t section_record_ = 0;
  uint64_t next_section_record_ = 0;
  uint64_t coarse_record_ = 0;
  uint64_t next_coarse_record_ = 0;
  uint64_t append_end_ = 0;
  uint32_t coarse_count_ = 0;
  uint32_t fine_count_ = 0;
  uint32_t fine_in_coarse_ = 0;
};

// The library side, with the same path model so both report per path.
class LibraryWriter {
 public:
  bool Open(const std::string &path, bool flush) {
    model_ = PathModel();
    return VZMpegSystemIndex_create_file(&handle_, path.c_str(), flush ? 1 : 0) == VZ_OK &&
           VZMpegSystemIndex_prepare_stream_pid(handle_, kPid) == VZ_OK;
  }
  bool Append(const Entry &e, Path *path_out) {
    *path_out = model_.Next(e.pts);
    return VZMpegSystemIndex_add_next_entry(handle_, e.pts, e.position, e.tag, 0) == VZ_OK;
  }
  bool Close() {
    const bool ok = VZMpegSystemIndex_close(handle_) == VZ_OK;
    handle_ = nullptr;
    return ok;
  }

 private:
  VZMpegSystemIndex *handle_ = nullptr;
  PathModel model_;
};

std::string NewFileName(const char *stem) {
  static uint64_t serial = 0;
  return Scratch().File(std::string(stem) + "-" + std::to_string(serial++) + ".idx");
}

std::vector<uint8_t> ReadWhole(const std::string &path) {
  std::vector<uint8_t> bytes;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    uint8_t chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    std::fclose(f);
  }
  return bytes;
}

// A baseline that wrote other bytes would compare nothing: both writers
// produce a few sections of each workload and the files must be identical.
bool BaselineWritesTheLibrarysBytes(std::string *why) {
  static int verdict = -1;
  static std::string reason;
  if (verdict < 0) {
    verdict = 1;
    for (const Workload *w : {&kCommon, &kMixed}) {
      const uint64_t entries = w == &kCommon ? 5000 : 800;
      const std::string raw_path = NewFileName("check-raw");
      const std::string lib_path = NewFileName("check-lib");
      RawWriter raw;
      LibraryWriter lib;
      bool ok = raw.Open(raw_path, false) && lib.Open(lib_path, false);
      for (uint64_t i = 0; ok && i < entries; ++i) {
        Path p;
        ok = raw.Append(EntryAt(*w, i), &p) && lib.Append(EntryAt(*w, i), &p);
      }
      ok = raw.Close() && lib.Close() && ok;
      if (!ok || ReadWhole(raw_path) != ReadWhole(lib_path)) {
        verdict = 0;
        reason = std::string(w->name) + ": baseline and library files differ";
      }
      std::remove(raw_path.c_str());
      std::remove(lib_path.c_str());
    }
  }
  *why = reason;
  return verdict == 1;
}

// Filled by the baseline runs (another instantiation of BM_Append), read by the library's.
std::map<std::string, std::array<double, kPathCount>> g_baseline_path_ns;

template <typename Writer>
void BM_Append(benchmark::State &state, const Workload *workload, bool flush, Side side) {
  const Workload &w = *workload;
  const std::string case_name =
      std::string("writer/") + w.name + (flush ? "/flush_on" : "/flush_off");
  std::string why;
  if (!BaselineWritesTheLibrarysBytes(&why)) {
    state.SkipWithError(why.c_str());
    Results().Row(case_name).checks["bytes"] = {false, why};
    return;
  }
  Writer writer;
  std::string path = NewFileName(SideName(side));
  if (!writer.Open(path, flush)) {
    state.SkipWithError("cannot create the index");
    return;
  }
  std::array<uint64_t, kPathCount> calls = {};
  std::array<uint64_t, kPathCount> appends = {};
  // Per path, to show what one append of each kind stalls the recorder for.
  std::array<std::chrono::steady_clock::duration, kPathCount> nanoseconds = {};
  uint64_t in_file = 0;
  bool failed = false;
  Meter meter;
  meter.Begin();
  for (auto _ : state) {
    if (in_file == w.entries_per_file) {
      meter.Untimed(state, [&] {
        failed = !writer.Close();
        std::remove(path.c_str());
        path = NewFileName(SideName(side));
        failed = !writer.Open(path, flush) || failed;
        in_file = 0;
      });
    }
    Path p = kFineOnly;
    const uint64_t before = SystemCalls();
    const auto started = std::chrono::steady_clock::now();
    if (failed || !writer.Append(EntryAt(w, in_file), &p)) {
      failed = true;
      state.SkipWithError("append failed");
      break;
    }
    nanoseconds[p] += std::chrono::steady_clock::now() - started;
    calls[p] += SystemCalls() - before;
    appends[p] += 1;
    ++in_file;
  }
  meter.End();
  writer.Close();
  std::remove(path.c_str());
  if (failed) {
    return;
  }
  Report(state, case_name, side, "entry", meter);
  CaseRow &row = Results().Row(case_name);
  const uint32_t per_write = flush ? 2 : 1;
  for (int p = 0; p < kPathCount; ++p) {
    if (appends[p] == 0) {
      continue;
    }
    const double per_append = static_cast<double>(calls[p]) / static_cast<double>(appends[p]);
    state.counters[std::string("sys_") + kPathNames[p]] = per_append;
    state.counters[std::string("n_") + kPathNames[p]] = static_cast<double>(appends[p]);
    const double ns =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(nanoseconds[p]).count()) /
        static_cast<double>(appends[p]);
    state.counters[std::string("ns_") + kPathNames[p]] = ns;
    if (side != Side::kLibrary) {
      g_baseline_path_ns[case_name][p] = ns;
      continue;
    }
    const double needed = kNeededWrites[p] * per_write;
    const std::string text =
        Format("%.3f syscalls per append, the writes need %.0f; ", per_append, needed) +
        Format("%.1f us per append, baseline %.1f us", ns / 1000,
               g_baseline_path_ns[case_name][p] / 1000) +
        " (" + kPathNames[p] + ")";
    if (p == kFineOnly && w.check_fine_only) {
      row.checks[kPathNames[p]] = {per_append <= needed, text};
    } else if (per_append > needed) {
      row.notes[kPathNames[p]] = text;
    }
  }
}

// Opening a recording: create + prepare_stream_pid + close, against one
// pwrite of the header and the tables plus the finished byte.
void BM_Create(benchmark::State &state, bool flush, Side side) {
  const std::string case_name = std::string("writer/create/") + (flush ? "flush_on" : "flush_off");
  const std::string path = NewFileName("create");
  const std::vector<uint8_t> head(kStreamTableEnd + kSectionTableSize, 0);
  Meter meter;
  meter.Begin();
  for (auto _ : state) {
    if (side == Side::kLibrary) {
      const VZFile file = VZOpenFile(path.c_str(), VZ_OPEN_WRITE);
      VZMpegSystemIndex *handle = nullptr;
      const bool ok = file != 0 &&
                      VZMpegSystemIndex_create(&handle, file, flush ? 1 : 0) == VZ_OK &&
                      VZMpegSystemIndex_prepare_stream_pid(handle, kPid) == VZ_OK &&
                      VZMpegSystemIndex_close(handle) == VZ_OK;
      VZCloseFile(file);
      if (!ok) {
        state.SkipWithError("create failed");
        break;
      }
    } else {
      const int fd = RawOpen(path, O_RDWR | O_CREAT | O_TRUNC);
      const uint8_t finished = 1;
      bool ok = RawPwrite(fd, head.data(), head.size(), 0);
      if (flush) {
        RawFdatasync(fd);
      }
      ok = RawPwrite(fd, &finished, 1, kFinishedOffset) && ok;
      if (flush) {
        RawFdatasync(fd);
      }
      RawClose(fd);
      if (!ok) {
        state.SkipWithError("create failed");
        break;
      }
    }
  }
  meter.End();
  std::remove(path.c_str());
  Report(state, case_name, side, "index", meter);
}

void RegisterAll() {
  // fdatasync costs 0.1-2 ms on this shared disk: flushing cases run a fixed, small count.
  constexpr int64_t kFlushedCommonEntries = 100;
  // Opens two sections at 2 entries a second (one every ~186 entries).
  constexpr int64_t kFlushedMixedEntries = 187;
  for (const Workload *w : {&kCommon, &kMixed}) {
    for (const bool flush : {false, true}) {
      const std::string stem =
          std::string("writer/") + w->name + (flush ? "/flush_on" : "/flush_off");
      benchmark::internal::Benchmark *b[2] = {
          benchmark::RegisterBenchmark((stem + "/baseline").c_str(), BM_Append<RawWriter>, w, flush,
                                       Side::kBaseline),
          benchmark::RegisterBenchmark((stem + "/library").c_str(), BM_Append<LibraryWriter>, w,
                                       flush, Side::kLibrary)};
      for (auto *one : b) {
        one->Unit(benchmark::kMicrosecond);
        if (flush) {
          one->Iterations(w == &kCommon ? kFlushedCommonEntries : kFlushedMixedEntries);
        }
      }
    }
  }
  for (const bool flush : {false, true}) {
    const std::string stem = std::string("writer/create/") + (flush ? "flush_on" : "flush_off");
    for (const Side side : {Side::kBaseline, Side::kLibrary}) {
      auto *b = benchmark::RegisterBenchmark((stem + "/" + SideName(side)).c_str(), BM_Create,
                                             flush, side);
      b->Unit(benchmark::kMicrosecond);
      if (flush) {
        b->Iterations(2);
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  RegisterAll();
  return RunAndSummarize(argc, argv, "writer_bench");
}
