// What both benchmark programs share: the file layout as the baselines see
// it, raw system calls that count themselves, temp files, a meter that leaves
// out untimed stretches, and the summary pairing each library case with the
// baseline measured just before it in the same process.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "vz_mpeg_system_index.h"
#include "vz_platform_posix.h"

namespace vzbench {

// Restated from the file's layout rather than taken from the library's
// sources, so that a baseline producing or parsing these bytes checks them.
namespace layout {
inline constexpr uint32_t kMagic = 0x12DEAD34;
inline constexpr uint32_t kVersion = 4;
inline constexpr uint64_t kFinishedOffset = 9;
inline constexpr uint64_t kHeaderSize = 10;
inline constexpr uint64_t kStreamRecordSize = 25;
inline constexpr uint64_t kStreamTableEnd = kHeaderSize + 32 * kStreamRecordSize;
inline constexpr uint64_t kStreamTableField = 5;
inline constexpr uint64_t kStreamFirstPtsField = 9;
inline constexpr uint64_t kSectionRecordSize = 37;
inline constexpr uint32_t kMaxSections = 256;
inline constexpr uint64_t kSectionTableSize = kMaxSections * kSectionRecordSize;
inline constexpr uint64_t kSectionStartField = 1;
inline constexpr uint64_t kSectionLastField = 9;
inline constexpr uint64_t kSectionBaseField = 17;
inline constexpr uint64_t kSectionBlockField = 25;
inline constexpr uint64_t kSectionCoarseCountField = 29;
inline constexpr uint64_t kSectionFineCountField = 33;
inline constexpr uint64_t kCoarseRecordSize = 12;
inline constexpr uint32_t kMaxCoarse = 16;
inline constexpr uint64_t kCoarseBlockSize = kMaxCoarse * kCoarseRecordSize;
inline constexpr uint64_t kCoarseFirstFineField = 4;
inline constexpr uint64_t kCoarseFineCountField = 8;
inline constexpr uint64_t kFineRecordSize = 16;
inline constexpr uint32_t kKeyShift = 19;
}  // namespace layout

inline void PutBe32(uint8_t *out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}
inline void PutBe64(uint8_t *out, uint64_t v) {
  PutBe32(out, static_cast<uint32_t>(v >> 32));
  PutBe32(out + 4, static_cast<uint32_t>(v));
}
inline uint32_t GetBe32(const uint8_t *in) {
  return (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) |
         uint32_t{in[3]};
}
inline uint64_t GetBe64(const uint8_t *in) {
  return (uint64_t{GetBe32(in)} << 32) | GetBe32(in + 4);
}

// Baselines bypass the platform; counting their calls here puts both sides
// on the same meter.
inline uint64_t g_raw_system_calls = 0;

inline uint64_t SystemCalls() { return VZPosixSystemCallCount() + g_raw_system_calls; }

inline int RawOpen(const std::string &path, int flags) {
  ++g_raw_system_calls;
  return ::open(path.c_str(), flags | O_CLOEXEC, 0644);
}
inline void RawClose(int fd) {
  ++g_raw_system_calls;
  ::close(fd);
}
inline bool RawPwrite(int fd, const void *bytes, size_t size, uint64_t offset) {
  ++g_raw_system_calls;
  return ::pwrite(fd, bytes, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}
inline bool RawPread(int fd, void *bytes, size_t size, uint64_t offset) {
  ++g_raw_system_calls;
  return ::pread(fd, bytes, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}
inline void RawFdatasync(int fd) {
  ++g_raw_system_calls;
  ::fdatasync(fd);
}

// Writes a finished index of one stream, by name through the library: entry
// i at PTS first_pts + i * step_ticks and position i * bytes_per_entry, tag i,
// with the first and last PTS stored.
inline bool WriteEvenIndex(const std::string &path, uint32_t pid, uint64_t first_pts,
                           uint64_t step_ticks, uint64_t bytes_per_entry, uint64_t entries) {
  VZMpegSystemIndex *w = nullptr;
  if (VZMpegSystemIndex_create_file(&w, path.c_str(), 0) != VZ_OK) {
    return false;
  }
  bool ok = VZMpegSystemIndex_prepare_stream_pid(w, pid) == VZ_OK;
  for (uint64_t i = 0; ok && i < entries; ++i) {
    ok = VZMpegSystemIndex_add_next_entry(w, first_pts + i * step_ticks, i * bytes_per_entry,
                                          static_cast<uint32_t>(i), 0) == VZ_OK;
    if (ok && i == 0) {
      ok = VZMpegSystemIndex_set_first_last_pts(w, first_pts, 0, 1) == VZ_OK;
    }
  }
  ok = ok && VZMpegSystemIndex_set_first_last_pts(w, 0, first_pts + (entries - 1) * step_ticks,
                                                  0) == VZ_OK;
  return VZMpegSystemIndex_close(w) == VZ_OK && ok;
}

// A private directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp");
    pattern += "/vzbench-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(2);
    }
    path_ = buffer.data();
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  std::string File(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline const TempDir &Scratch() {
  static const TempDir dir;
  return dir;
}

// Time and system calls of a benchmark loop, without the stretches spent
// on set-up inside it (reopening files, moving a cursor back).
class Meter {
 public:
  void Begin() {
    system_calls_at_start_ = SystemCalls();
    excluded_system_calls_ = 0;
    elapsed_ = Clock::duration::zero();
    started_ = Clock::now();
  }
  void End() {
    elapsed_ += Clock::now() - started_;
    system_calls_made_ = SystemCalls() - system_calls_at_start_ - excluded_system_calls_;
  }

  template <typename Fn>
  void Untimed(benchmark::State &state, Fn &&fn) {
    elapsed_ += Clock::now() - started_;
    state.PauseTiming();
    const uint64_t before = SystemCalls();
    fn();
    excluded_system_calls_ += SystemCalls() - before;
    state.ResumeTiming();
    started_ = Clock::now();
  }

  double Nanoseconds() const {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed_).count());
  }
  uint64_t SystemCallsMade() const { return system_calls_made_; }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point started_;
  Clock::duration elapsed_ = Clock::duration::zero();
  uint64_t system_calls_at_start_ = 0;
  uint64_t excluded_system_calls_ = 0;
  uint64_t system_calls_made_ = 0;
};

enum class Side { kBaseline, kLibrary };

struct Measurement {
  double ns_per_op = 0;
  double system_calls_per_op = 0;
};

struct Check {
  bool passed = false;
  std::string text;
};

struct CaseRow {
  std::string op;
  // As set by the last run of each side (estimation runs included).
  std::optional<Measurement> baseline;
  std::optional<Measurement> library;
  // The runs the reporter printed: one per repetition.
  std::vector<Measurement> baseline_reported;
  std::vector<Measurement> library_reported;
  // Keyed so that a later run of the same benchmark replaces its lines.
  std::map<std::string, Check> checks;
  std::map<std::string, std::string> notes;
};

class Summary {
 public:
  CaseRow &Row(const std::string &name) {
    auto found = rows_.find(name);
    if (found == rows_.end()) {
      order_.push_back(name);
      found = rows_.emplace(name, CaseRow{}).first;
    }
    return found->second;
  }

  // Returns the process exit status: 1 when a check failed.
  int Print(const char *title) const {
    if (order_.empty()) {
      return 0;
    }
    size_t repetitions = 0;
    for (const auto &[name, row] : rows_) {
      repetitions =
          std::max({repetitions, row.baseline_reported.size(), row.library_reported.size()});
    }
    std::printf("\n=== %s summary (ratio = library / baseline, same run%s) ===\n", title,
                repetitions > 1 ? "; medians of the repetitions" : "");
    std::printf("%-34s %-6s %12s %12s %8s %10s %10s\n", "case", "op", "library ns", "baseline ns",
                "ratio", "lib sys", "base sys");
    for (const std::string &name : order_) {
      const CaseRow &row = rows_.at(name);
      const std::optional<Measurement> library = Representative(row.library_reported, row.library);
      const std::optional<Measurement> baseline =
          Representative(row.baseline_reported, row.baseline);
      std::printf("%-34s %-6s ", name.c_str(), row.op.c_str());
      PrintNs(library);
      PrintNs(baseline);
      if (library && baseline && baseline->ns_per_op > 0) {
        std::printf("%7.2fx ", library->ns_per_op / baseline->ns_per_op);
      } else {
        std::printf("%8s ", "n/a");
      }
      PrintCalls(library);
      PrintCalls(baseline);
      std::printf("\n");
    }
    int failed = 0;
    bool heading = false;
    for (const std::string &name : order_) {
      for (const auto &[key, check] : rows_.at(name).checks) {
        if (!heading) {
          std::printf("checks:\n");
          heading = true;
        }
        std::printf("  %s %s: %s\n", check.passed ? "PASS" : "FAIL", name.c_str(),
                    check.text.c_str());
        failed += check.passed ? 0 : 1;
      }
    }
    heading = false;
    for (const std::string &name : order_) {
      for (const auto &[key, note] : rows_.at(name).notes) {
        if (!heading) {
          std::printf("notes:\n");
          heading = true;
        }
        std::printf("  %s: %s\n", name.c_str(), note.c_str());
      }
    }
    std::fflush(stdout);
    return failed == 0 ? 0 : 1;
  }

 private:
  // The median of the printed runs; the last run when the reporter saw none
  // (another output format was chosen).
  static std::optional<Measurement> Representative(std::vector<Measurement> runs,
                                                   const std::optional<Measurement> &last) {
    if (runs.empty()) {
      return last;
    }
    const auto median = [&](double Measurement::*field) {
      std::sort(runs.begin(), runs.end(),
                [&](const Measurement &a, const Measurement &b) { return a.*field < b.*field; });
      const size_t n = runs.size();
      return n % 2 == 1 ? runs[n / 2].*field : (runs[n / 2 - 1].*field + runs[n / 2].*field) / 2;
    };
    Measurement m;
    m.ns_per_op = median(&Measurement::ns_per_op);
    m.system_calls_per_op = median(&Measurement::system_calls_per_op);
    return m;
  }

  static void PrintNs(const std::optional<Measurement> &m) {
    if (m) {
      std::printf("%12.1f ", m->ns_per_op);
    } else {
      std::printf("%12s ", "n/a");
    }
  }
  static void PrintCalls(const std::optional<Measurement> &m) {
    if (m) {
      std::printf("%10.3f ", m->system_calls_per_op);
    } else {
      std::printf("%10s ", "n/a");
    }
  }

  std::vector<std::string> order_;
  std::map<std::string, CaseRow> rows_;
};

inline Summary &Results() {
  static Summary summary;
  return summary;
}

// Sets the counters every benchmark reports and files the run under its
// case. A library run takes its ratio from the baseline run of the same case,
// which is registered (and so run) just before it.
inline Measurement Report(benchmark::State &state, const std::string &case_name, Side side,
                          const char *op, const Meter &meter, double ops_per_iteration = 1) {
  const double ops = static_cast<double>(state.iterations()) * ops_per_iteration;
  Measurement m;
  if (ops > 0) {
    m.ns_per_op = meter.Nanoseconds() / ops;
    m.system_calls_per_op = static_cast<double>(meter.SystemCallsMade()) / ops;
  }
  state.counters["ns_per_op"] = m.ns_per_op;
  state.counters["syscalls_per_op"] = m.system_calls_per_op;
  CaseRow &row = Results().Row(case_name);
  row.op = op;
  if (side == Side::kBaseline) {
    row.baseline = m;
  } else {
    row.library = m;
    if (row.baseline && row.baseline->ns_per_op > 0) {
      state.counters["ratio"] = m.ns_per_op / row.baseline->ns_per_op;
      state.counters["base_ns_per_op"] = row.baseline->ns_per_op;
      state.counters["base_syscalls_per_op"] = row.baseline->system_calls_per_op;
    }
  }
  return m;
}

// The console output as usual, and each printed run (one per repetition,
// never an estimation run) filed with its case for the summary.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) {
        continue;
      }
      const std::string &name = run.run_name.function_name;
      const size_t slash = name.rfind('/');
      const auto ns = run.counters.find("ns_per_op");
      const auto calls = run.counters.find("syscalls_per_op");
      if (slash == std::string::npos || ns == run.counters.end() || calls == run.counters.end()) {
        continue;
      }
      const Measurement m = {ns->second.value, calls->second.value};
      CaseRow &row = Results().Row(name.substr(0, slash));
      const std::string side = name.substr(slash + 1);
      if (side == "baseline") {
        row.baseline_reported.push_back(m);
      } else if (side == "library") {
        row.library_reported.push_back(m);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

inline std::string Format(const char *format, double a, double b = 0, double c = 0) {
  char text[256];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

inline const char *SideName(Side side) { return side == Side::kBaseline ? "baseline" : "library"; }

// Runs the registered benchmarks with a short default minimum time (unless
// the command line sets one) and prints the summary.
inline int RunAndSummarize(int argc, char **argv, const char *title) {
  std::vector<std::string> storage(argv, argv + argc);
  bool has_min_time = false;
  bool console = true;
  bool tabular = false;
  bool color = ::isatty(STDOUT_FILENO) != 0;
  for (const std::string &arg : storage) {
    has_min_time = has_min_time || arg.rfind("--benchmark_min_time", 0) == 0;
    console = console &&
              (arg.rfind("--benchmark_format=", 0) != 0 || arg == "--benchmark_format=console");
    tabular = tabular || arg == "--benchmark_counters_tabular" ||
              arg == "--benchmark_counters_tabular=true";
    color = color && arg != "--benchmark_color=false";
  }
  if (!has_min_time) {
    storage.push_back("--benchmark_min_time=0.2");
  }
  std::vector<char *> args;
  for (std::string &arg : storage) {
    args.push_back(arg.data());
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
    return 1;
  }
  if (console) {
    CollectingReporter reporter(static_cast<benchmark::ConsoleReporter::OutputOptions>(
        (color ? benchmark::ConsoleReporter::OO_Color : 0) |
        (tabular ? benchmark::ConsoleReporter::OO_Tabular : 0)));
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return Results().Print(title);
}

}  // namespace vzbench
