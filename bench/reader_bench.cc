// Reading realistic indexes through the library: stepping, seeking by PTS
// and by milliseconds, and walking a whole index, each against reading the
// bytes the operation needs with one pread each, in the same process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_common.h"
#include "vz_mpeg_system_index.h"
#include "vz_platform_posix.h"

namespace {

using namespace vzbench;
using namespace vzbench::layout;

constexpr uint32_t kPid = 0x100;
// Ten seconds on the 90 kHz PTS clock, so the timeline does not start at zero and an absolute PTS
// differs from a time since the first entry.
constexpr uint64_t kFirstPts = 900000;
// Has to stay a power of two, because BM_Seek wraps its counter with a mask of kTargetCount - 1.
constexpr size_t kTargetCount = 1024;

// Describes an evenly spaced recording, so the PTS and position of entry i follow from i alone. In
// the table below step_ticks times per_second is 90000, one second of PTS, and bytes_per_entry
// times per_second is 1000000, so the recordings differ in length and entry density but not in
// byte rate.
struct Recording {
  const char *name;
  uint64_t seconds;
  uint64_t per_second;
  uint64_t step_ticks;
  uint64_t bytes_per_entry;
};

constexpr Recording kRecordings[] = {
    {"1h_2eps", 3600, 2, 45000, 500000},
    {"6h_2eps", 6 * 3600, 2, 45000, 500000},
    {"1h_50eps", 3600, 50, 1800, 20000},
    {"6h_50eps", 6 * 3600, 50, 1800, 20000},
};

// One decoded record of the section table. start and last are offsets to which base is added to
// get a PTS, and block is the file position of the section's coarse and fine records.
struct SectionView {
  uint64_t start = 0;
  uint64_t last = 0;
  uint64_t base = 0;
  uint32_t block = 0;
  uint32_t coarse_count = 0;
  uint32_t fine_count = 0;
};

// Parses section records until the first absent one; returns their number.
uint32_t ParseSectionTable(const uint8_t *table, SectionView *out) {
  // The loop stops at kMaxSections even when no absent record is met, so table must hold that many
  // records and out needs room for as many views.
  uint32_t n = 0;
  for (; n < kMaxSections; ++n) {
    const uint8_t *r = table + uint64_t{n} * kSectionRecordSize;
    if (r[0] == 0) {
      break;
    }
    out[n].start = GetBe64(r + kSectionStartField);
    out[n].last = GetBe64(r + kSectionLastField);
    out[n].base = GetBe64(r + kSectionBaseField);
    out[n].block = GetBe32(r + kSectionBlockField);
    out[n].coarse_count = GetBe32(r + kSectionCoarseCountField);
    out[n].fine_count = GetBe32(r + kSectionFineCountField);
  }
  return n;
}

// The coarse part takes a fixed size however many of its records are in use, so the length to read
// depends on fine_count alone. The fine records start at kCoarseBlockSize.
uint64_t BlockSize(const SectionView &s) {
  return kCoarseBlockSize + uint64_t{s.fine_count} * kFineRecordSize;
}

// An index written once per process with the library, and what the
// baselines need to know about it.
struct Index {
  const Recording *recording = nullptr;
  // Set last, when the index has been written and checked. An empty path in the cache of GetIndex
  // marks a build that failed.
  std::string path;
  uint64_t entries = 0;
  uint32_t section_table = 0;
  std::vector<SectionView> sections;
  std::vector<uint64_t> first_entry;  // index of each section's first entry
  uint64_t Pts(uint64_t i) const { return kFirstPts + i * recording->step_ticks; }
  uint64_t Position(uint64_t i) const { return i * recording->bytes_per_entry; }
  // There are 90 PTS ticks in a millisecond, and n entries span n - 1 steps. For 1h_2eps that is
  // 7199 * 45000 / 90 = 3599500 ms, half a second short of the hour.
  uint64_t DurationMs() const { return (entries - 1) * recording->step_ticks / 90; }
};

bool WriteRecording(const Recording &r, const std::string &path, uint64_t entries) {
  return WriteEvenIndex(path, kPid, kFirstPts, r.step_ticks, r.bytes_per_entry, entries);
}

// Builds the index for a recording on first use and hands out the same one afterwards. The cache
// keeps ownership, and its key is the address of the recording, so callers must pass the entries
// of kRecordings and not copies.
const Index *GetIndex(const Recording &r) {
  static std::map<const Recording *, std::unique_ptr<Index>> made;
  auto &slot = made[&r];
  if (slot) {
    return slot->path.empty() ? nullptr : slot.get();
  }
  // An empty Index goes into the slot before the build starts. If a later step fails, the next
  // call finds it and returns null at once instead of writing the file again.
  slot = std::make_unique<Index>();
  auto index = std::make_unique<Index>();
  index->recording = &r;
  index->entries = r.seconds * r.per_second;
  const std::string path = Scratch().File(std::string(r.name) + ".idx");
  if (!WriteRecording(r, path, index->entries)) {
    return nullptr;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> head(kStreamTableEnd);
  std::vector<uint8_t> table(kSectionTableSize);
  bool ok =
      fd >= 0 && ::pread(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size());
  // The position of the section table comes from the stream table, which was read with the header.
  // If that read failed, ok is already false and the value goes unused.
  index->section_table = GetBe32(&head[kHeaderSize + kStreamTableField]);
  ok = ok && ::pread(fd, table.data(), table.size(), index->section_table) ==
                 static_cast<ssize_t>(table.size());
  if (fd >= 0) {
    ::close(fd);
  }
  if (!ok) {
    return nullptr;
  }
  SectionView views[kMaxSections];
  const uint32_t n = ParseSectionTable(table.data(), views);
  uint64_t first = 0;
  // first_entry is a running sum of the fine counts: sections of 1000, 1000 and 500 entries start
  // at entries 0, 1000 and 2000. BM_Next uses it to turn a section into the PTS and position
  // expected there.
  for (uint32_t s = 0; s < n; ++s) {
    index->sections.push_back(views[s]);
    index->first_entry.push_back(first);
    first += views[s].fine_count;
  }
  // Each entry has one fine record, so a sum that differs from the number written means the table
  // was not read as expected, and the baselines could not be compared with the library.
  if (first != index->entries) {
    return nullptr;
  }
  index->path = path;
  slot = std::move(index);
  return slot.get();
}

// The baseline seek: the section table and one section's coarse and fine
// records, each in one pread, searched in place the way the index is laid
// out (section by PTS range, then coarse key, then fine offset).
class RawSeeker {
 public:
  explicit RawSeeker(const Index &index)
      : table_position_(index.section_table), table_(kSectionTableSize) {
    fd_ = RawOpen(index.path, O_RDONLY);
    // The buffer is sized once for the largest section, so Seek can read whichever one it chooses
    // without allocating in the timed loop.
    uint64_t largest = 0;
    for (const SectionView &s : index.sections) {
      largest = std::max(largest, BlockSize(s));
    }
    block_.resize(largest);
  }
  ~RawSeeker() { RawClose(fd_); }
  RawSeeker(const RawSeeker &) = delete;
  RawSeeker &operator=(const RawSeeker &) = delete;

  bool ok() const { return fd_ >= 0; }

  // Position of the entry found; relative targets are on the continuous
  // timeline. ms_from_first turns target into milliseconds after the first entry.
  bool Seek(uint64_t target, bool relative, uint64_t first_pts, bool ms_from_first,
            uint64_t *position) {
    // The table is read and parsed again for each seek, so a seek costs two preads: this one and
    // the chosen section's records.
    if (!RawPread(fd_, table_.data(), table_.size(), table_position_)) {
      return false;
    }
    const uint32_t n = ParseSectionTable(table_.data(), sections_);
    if (n == 0) {
      return false;
    }
    // Milliseconds become ticks, then move from the first entry to the timeline that starts at the
    // first section's base. With first_pts 900000 and a base of 900000, 2000 ms gives 180000; with
    // a base of 0 it gives 1080000.
    if (ms_from_first) {
      target = target * 90 + (first_pts - sections_[0].base);
    }
    const uint32_t s = relative ? ChooseRelative(n, target) : ChooseAbsolute(n, target);
    const SectionView &section = sections_[s];
    if (!RawPread(fd_, block_.data(), BlockSize(section), section.block)) {
      return false;
    }
    // The search inside a section works on offsets from its base. A relative target is one
    // already; an absolute PTS has the base taken off first.
    return FindInSection(section, relative ? target : target - section.base, position);
  }

 private:
  // Takes the first section that ends at or after the target, so a target in a gap goes to the
  // later section, unlike in ChooseAbsolute. The loop leaves out the final section, which also
  // takes targets past the end. n must be at least 1.
  uint32_t ChooseRelative(uint32_t n, uint64_t target) const {
    for (uint32_t j = 0; j + 1 < n; ++j) {
      if (sections_[j].last >= target) {
        return j;
      }
    }
    return n - 1;
  }

  // Chooses by absolute PTS with a binary search, which relies on the sections lying in rising PTS
  // order. Targets before the first section or after the last are settled beforehand and go to
  // that section.
  uint32_t ChooseAbsolute(uint32_t n, uint64_t target) const {
    const auto start = [&](uint32_t j) { return sections_[j].base + sections_[j].start; };
    const auto end = [&](uint32_t j) { return sections_[j].base + sections_[j].last; };
    if (target <= start(0)) {
      return 0;
    }
    if (target > end(n - 1)) {
      return n - 1;
    }
    // First section ending at or after the target.
    uint32_t lo = 0;
    uint32_t hi = n - 1;
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (end(mid) < target) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    // If the target lies before section lo, it is in a gap and lo is at least 1, because targets
    // up to start(0) have already returned. With sections 0 to 100 and 200 to 300, target 140 is
    // 40 from the first and 60 from the second and takes the first; 150 is a tie and takes the
    // second.
    if (target >= start(lo)) {
      return lo;
    }
    // Between two sections: the nearer one, the later on a tie.
    return target - end(lo - 1) < start(lo) - target ? lo - 1 : lo;
  }

  // Finds the entry nearest to rel and gives its stream position. The high bits of rel name a
  // coarse bucket and the low kKeyShift bits are the offset that the bucket's fine records are
  // sorted by. Returns false for a section without records.
  bool FindInSection(const SectionView &section, uint64_t rel, uint64_t *position) const {
    const uint8_t *coarse = block_.data();
    const uint8_t *fine = block_.data() + kCoarseBlockSize;
    // Limiting the count to kMaxCoarse keeps a larger value in the file from sending the coarse
    // lookups beyond their part of the block.
    const uint32_t nc = std::min(section.coarse_count, kMaxCoarse);
    if (nc == 0 || section.fine_count == 0) {
      return false;
    }
    const auto key_at = [&](uint32_t c) { return GetBe32(coarse + c * kCoarseRecordSize); };
    const auto first_at = [&](uint32_t c) {
      return GetBe32(coarse + c * kCoarseRecordSize + kCoarseFirstFineField);
    };
    const auto count_at = [&](uint32_t c) {
      return GetBe32(coarse + c * kCoarseRecordSize + kCoarseFineCountField);
    };
    const auto offset_at = [&](uint32_t f) { return GetBe32(fine + f * kFineRecordSize); };
    const auto key = static_cast<uint32_t>(rel >> kKeyShift);
    const auto offset = static_cast<uint32_t>(rel & ((uint64_t{1} << kKeyShift) - 1));
    uint32_t c = 0;
    // Leaves c at the first bucket whose key is not below the target's, or at nc when every key is
    // smaller. Both cases after it depend on this.
    while (c < nc && key_at(c) < key) {
      ++c;
    }
    uint32_t f = 0;
    if (c < nc && key_at(c) == key) {
      // Binary search for the first record in the bucket whose offset is at or after the target.
      // If there is none, lo ends one past the bucket, and the clamp to last brings it back.
      uint32_t lo = first_at(c);
      uint32_t hi = lo + count_at(c);
      const uint32_t last = hi - 1;
      const uint32_t first = lo;
      while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (offset_at(mid) < offset) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      f = std::min(lo, last);
      // The record before may be nearer. With offsets 100 and 200, target 140 lands on 200 but
      // moves back, as 40 is less than 60; target 150 is a tie and stays on 200. The test f >
      // first comes first, so the step back cannot leave the bucket. The larger value is on the
      // left of each unsigned subtraction.
      if (f > first &&
          offset - offset_at(f - 1) <
              (offset_at(f) > offset ? offset_at(f) - offset : offset - offset_at(f))) {
        f -= 1;
      }
    } else {
      // No bucket with the key: the nearer neighbouring bucket, the later on
      // a tie; its first entry when it lies after the target, else its last.
      uint32_t e = c;
      // Distance is measured in keys here, not in exact offsets. With buckets 3 and 7, key 4 takes
      // the last entry of bucket 3, while key 5 is a tie and takes the first entry of bucket 7.
      if (c == nc) {
        e = nc - 1;
      } else if (c > 0 && key - key_at(c - 1) < key_at(c) - key) {
        e = c - 1;
      }
      f = key < key_at(e) ? first_at(e) : first_at(e) + count_at(e) - 1;
    }
    *position = GetBe64(fine + f * kFineRecordSize + 4);
    return true;
  }

  uint32_t table_position_;
  int fd_ = -1;
  std::vector<uint8_t> table_;
  std::vector<uint8_t> block_;
  // Refilled by every Seek and read by the two section choices, so they must run after the table
  // has been parsed.
  SectionView sections_[kMaxSections];
};

// Holds a library handle with the stream kPid selected, and closes it when it goes out of scope. A
// null handle after construction means that the open or the selection failed, so callers test it
// before using the reader.
struct Reader {
  VZMpegSystemIndex *handle = nullptr;
  explicit Reader(const Index &index) {
    if (VZMpegSystemIndex_load_file(&handle, index.path.c_str()) != VZ_OK ||
        VZMpegSystemIndex_select_stream_pid(handle, kPid) != VZ_OK) {
      handle = nullptr;
    }
  }
  ~Reader() {
    if (handle != nullptr) {
      VZMpegSystemIndex_close(handle);
    }
  }
  Reader(const Reader &) = delete;
  Reader &operator=(const Reader &) = delete;

  // The tag is fetched because the call returns it, then dropped: seeks are judged by PTS and
  // position.
  bool Current(uint64_t *pts, uint64_t *position) const {
    uint32_t tag = 0;
    return VZMpegSystemIndex_get_current_entry(handle, pts, position, &tag) == VZ_OK;
  }
};

// Spread over the recording by a golden-ratio sequence: consecutive seeks
// land far apart, as when a viewer jumps around.
double Spread(size_t k) {
  // The fraction stays below 1, so scaled targets do not pass the last entry. The first three
  // values are about 0.618, 0.236 and 0.854.
  const double phi = 0.6180339887498949;
  const double x = static_cast<double>(k + 1) * phi;
  return x - std::floor(x);
}

// kSeek passes a hint of 0, kSeekHint passes the position of the entry sought, and kSeekMs seeks
// by time since the first entry.
enum class Kind { kSeek, kSeekHint, kSeekMs };

// The two vectors run in parallel, one pair per seek. Both are empty when the baseline search
// failed.
struct SeekTargets {
  std::vector<uint64_t> target;    // PTS, or ms for seek_ms
  std::vector<uint64_t> expected;  // position the baseline search finds
};

const char *KindName(Kind kind) {
  switch (kind) {
    case Kind::kSeek:
      return "seek";
    case Kind::kSeekHint:
      return "seek_hint";
    case Kind::kSeekMs:
      return "seek_ms";
  }
  return "";
}

// Runs the baseline search once for each target to record the position that the library is then
// checked against. Millisecond targets use the relative timeline, PTS targets the absolute one.
// One failed search drops the whole set, which BM_Seek notices by its size.
SeekTargets MakeTargets(const Index &index, Kind kind, RawSeeker &raw) {
  SeekTargets t;
  const uint64_t span = index.Pts(index.entries - 1) - index.Pts(0);
  for (size_t k = 0; k < kTargetCount; ++k) {
    uint64_t target = 0;
    if (kind == Kind::kSeekMs) {
      target = static_cast<uint64_t>(Spread(k) * static_cast<double>(index.DurationMs()));
    } else {
      target = index.Pts(0) + static_cast<uint64_t>(Spread(k) * static_cast<double>(span));
    }
    uint64_t position = 0;
    if (!raw.Seek(target, kind == Kind::kSeekMs, index.Pts(0), kind == Kind::kSeekMs, &position)) {
      return {};
    }
    t.target.push_back(target);
    t.expected.push_back(position);
  }
  return t;
}

bool LibrarySeek(const Reader &reader, Kind kind, uint64_t target, uint64_t hint) {
  switch (kind) {
    case Kind::kSeek:
      return VZMpegSystemIndex_seek(reader.handle, target, 0) == VZ_OK;
    case Kind::kSeekHint:
      return VZMpegSystemIndex_seek(reader.handle, target, hint) == VZ_OK;
    case Kind::kSeekMs:
      return VZMpegSystemIndex_seek_ms(reader.handle, target) == VZ_OK;
  }
  return false;
}

// Times one side of one kind of seek. Index, targets and expected positions are prepared before
// the meter starts, and both sides work through the same targets in the same order, so the two
// results can be set against each other.
void BM_Seek(benchmark::State &state, const Recording *recording, Kind kind, Side side) {
  const Recording &r = *recording;
  const std::string case_name = std::string("reader/") + KindName(kind) + "/" + r.name;
  const Index *index = GetIndex(r);
  if (index == nullptr) {
    state.SkipWithError("cannot write the index");
    return;
  }
  RawSeeker raw(*index);
  // Kept across calls, so the baseline search that makes the targets runs once per recording and
  // kind, and both sides share the result.
  static std::map<std::pair<const Recording *, Kind>, SeekTargets> made;
  auto found = made.find({&r, kind});
  if (found == made.end()) {
    found = made.emplace(std::make_pair(&r, kind), MakeTargets(*index, kind, raw)).first;
  }
  const SeekTargets &t = found->second;
  if (!raw.ok() || t.target.size() != kTargetCount) {
    state.SkipWithError("baseline seek failed");
    return;
  }
  // Masking replaces a division in the timed loop: with 1024 targets the mask is 1023, so seek
  // number 1025 uses target 1.
  const size_t mask = kTargetCount - 1;
  // Hints name the entry's own position (never 0, which means no hint).
  const auto hint = [&](size_t k) { return std::max<uint64_t>(t.expected[k], 1); };
  Reader reader(*index);
  if (reader.handle == nullptr) {
    state.SkipWithError("cannot open the index");
    return;
  }
  CaseRow &row = Results().Row(case_name);
  // The comparison with the baseline runs before the meter starts and is skipped once its row has
  // a result, since the benchmark library may call this function several times for one case.
  if (side == Side::kLibrary && row.checks.count("agree") == 0) {
    size_t agree = 0;
    for (size_t k = 0; k < kTargetCount; ++k) {
      uint64_t pts = 0;
      uint64_t position = 0;
      agree += LibrarySeek(reader, kind, t.target[k], hint(k)) && reader.Current(&pts, &position) &&
                       position == t.expected[k]
                   ? 1
                   : 0;
    }
    row.checks["agree"] = {
        agree == kTargetCount,
        Format("%.0f of %.0f targets land on the entry the baseline search finds",
               static_cast<double>(agree), static_cast<double>(kTargetCount))};
  }
  size_t k = 0;
  bool ok = true;
  Meter meter;
  meter.Begin();
  if (side == Side::kLibrary) {
    for (auto _ : state) {
      uint64_t pts = 0;
      uint64_t position = 0;
      const size_t i = k++ & mask;
      // Reading the current entry is part of the timed work, because the baseline seek also ends
      // with the position in hand.
      ok = LibrarySeek(reader, kind, t.target[i], hint(i)) && reader.Current(&pts, &position);
      benchmark::DoNotOptimize(position);
      if (!ok) {
        break;
      }
    }
  } else {
    for (auto _ : state) {
      uint64_t position = 0;
      const size_t i = k++ & mask;
      ok = raw.Seek(t.target[i], kind == Kind::kSeekMs, index->Pts(0), kind == Kind::kSeekMs,
                    &position);
      benchmark::DoNotOptimize(position);
      if (!ok) {
        break;
      }
    }
  }
  meter.End();
  if (!ok) {
    state.SkipWithError("seek failed");
    return;
  }
  Report(state, case_name, side, "seek", meter);
}

// Stepping inside one section (the middle one), where the library has every
// record in memory; the cursor is put back at the section's start, untimed,
// before it would cross into the next.
void BM_Next(benchmark::State &state, const Recording *recording, Side side) {
  const Recording &r = *recording;
  const std::string case_name = std::string("reader/next/") + r.name;
  const Index *index = GetIndex(r);
  if (index == nullptr) {
    state.SkipWithError("cannot write the index");
    return;
  }
  const size_t middle = index->sections.size() / 2;
  const SectionView &section = index->sections[middle];
  const uint64_t e0 = index->first_entry[middle];
  // From the section's first entry, fine_count - 1 steps reach its last. A section of 1000 entries
  // gives a cycle of 999 steps, and one more would cross into the next section.
  const uint64_t steps = section.fine_count - 1;
  Meter meter;
  bool ok = true;
  if (side == Side::kLibrary) {
    Reader reader(*index);
    uint64_t pts = 0;
    uint64_t position = 0;
    // The PTS of the section's first entry is an exact target, and the position check proves that
    // the cursor stands there before stepping is timed.
    ok = reader.handle != nullptr &&
         VZMpegSystemIndex_seek(reader.handle, index->Pts(e0), 0) == VZ_OK &&
         reader.Current(&pts, &position) && position == index->Position(e0);
    uint64_t in_cycle = 0;
    meter.Begin();
    for (auto _ : state) {
      uint32_t tag = 0;
      // ok is tested first, so after a failed open or a failed seek back the loop ends without
      // another call into the library.
      if (!ok || VZMpegSystemIndex_get_next_entry(reader.handle, &pts, &position, &tag) != VZ_OK) {
        ok = false;
        break;
      }
      benchmark::DoNotOptimize(pts);
      if (++in_cycle == steps) {
        // The last PTS of the cycle must be that of the section's last entry, which shows that no
        // step skipped or repeated one. The result of the seek back is seen at the next step or
        // after the loop.
        meter.Untimed(state, [&] {
          ok = pts == index->Pts(e0 + steps) &&
               VZMpegSystemIndex_seek(reader.handle, index->Pts(e0), 0) == VZ_OK;
          in_cycle = 0;
        });
      }
    }
    meter.End();
  } else {
    // The section is read in one go before the meter starts, so the baseline steps decode records
    // from memory, as the library is expected to.
    std::vector<uint8_t> block(BlockSize(section));
    const int fd = RawOpen(index->path, O_RDONLY);
    ok = RawPread(fd, block.data(), block.size(), section.block);
    RawClose(fd);
    const uint8_t *coarse = block.data();
    const uint8_t *fine = block.data() + kCoarseBlockSize;
    const uint32_t nc = std::min(section.coarse_count, kMaxCoarse);
    uint32_t f = 0;
    uint32_t c = 0;
    // next_coarse_first is the fine index at which the cursor enters the next bucket. After the
    // last bucket it is ~0u, which f does not reach, so that bucket runs to the end of the
    // section.
    uint32_t next_coarse_first =
        nc > 1 ? GetBe32(coarse + kCoarseRecordSize + kCoarseFirstFineField) : ~0u;
    meter.Begin();
    for (auto _ : state) {
      // The increment comes before the decoding, so the first step gives record 1, like the
      // library's step from the first entry. At the end the bucket state is reset together with f,
      // otherwise the keys would no longer match the records.
      if (++f == section.fine_count) {
        f = 0;
        c = 0;
        next_coarse_first =
            nc > 1 ? GetBe32(coarse + kCoarseRecordSize + kCoarseFirstFineField) : ~0u;
      }
      // A loop and not a single test, because a bucket without fine records begins where the next
      // one does and must be passed in the same step.
      while (f >= next_coarse_first) {
        ++c;
        next_coarse_first =
            c + 1 < nc ? GetBe32(coarse + (c + 1) * kCoarseRecordSize + kCoarseFirstFineField)
                       : ~0u;
      }
      const uint8_t *record = fine + uint64_t{f} * kFineRecordSize;
      // A PTS is stored in three parts: the section's base, the bucket's key shifted up, and the
      // record's own 32-bit offset. The position follows at byte 4 and the tag at byte 12.
      const uint64_t pts = section.base +
                           (uint64_t{GetBe32(coarse + c * kCoarseRecordSize)} << kKeyShift) +
                           GetBe32(record);
      const uint64_t position = GetBe64(record + 4);
      const uint32_t tag = GetBe32(record + 12);
      benchmark::DoNotOptimize(pts);
      benchmark::DoNotOptimize(position);
      benchmark::DoNotOptimize(tag);
    }
    meter.End();
  }
  if (!ok) {
    state.SkipWithError("stepping failed");
    return;
  }
  const Measurement m = Report(state, case_name, side, "step", meter);
  if (side == Side::kLibrary) {
    // The test is for exactly zero, so even one system call charged to the whole run fails it.
    Results().Row(case_name).checks["syscalls"] = {
        m.system_calls_per_op == 0,
        Format("%.4f syscalls per step inside a section (expected 0)", m.system_calls_per_op)};
  }
}

// Open + select + every entry in order, against one pread per table and per
// section's records.
void BM_Walk(benchmark::State &state, const Recording *recording, Side side) {
  const Recording &r = *recording;
  const std::string case_name = std::string("reader/walk/") + r.name;
  const Index *index = GetIndex(r);
  if (index == nullptr) {
    state.SkipWithError("cannot write the index");
    return;
  }
  // The buffers are made once, outside walk, so the baseline does not allocate them again on every
  // pass.
  std::vector<uint8_t> head(kStreamTableEnd);
  std::vector<uint8_t> table(kSectionTableSize);
  uint64_t largest = 0;
  for (const SectionView &s : index->sections) {
    largest = std::max(largest, BlockSize(s));
  }
  std::vector<uint8_t> block(largest);
  bool ok = true;
  uint64_t sum = 0;
  // Does one full pass for the chosen side and returns the number of entries seen, or 0 if the
  // library fails part way. It adds to sum without clearing it, so callers set sum to 0 first.
  const auto walk = [&]() -> uint64_t {
    uint64_t count = 0;
    if (side == Side::kLibrary) {
      VZMpegSystemIndex *h = nullptr;
      if (VZMpegSystemIndex_load_file(&h, index->path.c_str()) != VZ_OK) {
        return 0;
      }
      VZStatus status = VZMpegSystemIndex_select_stream_pid(h, 0);
      uint64_t pts = 0;
      uint64_t position = 0;
      uint32_t tag = 0;
      while (status == VZ_OK &&
             (status = VZMpegSystemIndex_get_next_entry(h, &pts, &position, &tag)) == VZ_OK) {
        sum += pts + position + tag;
        ++count;
      }
      VZMpegSystemIndex_close(h);
      // Running out of entries is the one good way to end. Another status gives 0, which cannot
      // match the expected count.
      return status == VZ_NO_MORE_ENTRIES ? count : 0;
    }
    const int fd = RawOpen(index->path, O_RDONLY);
    if (!RawPread(fd, head.data(), head.size(), 0)) {
      RawClose(fd);
      return 0;
    }
    // The table position is taken from the file again and not from the cached Index, so the
    // baseline pays for finding the table on every walk, as the opening of a file requires.
    const uint32_t table_position = GetBe32(&head[kHeaderSize + kStreamTableField]);
    SectionView sections[kMaxSections];
    uint32_t n = 0;
    if (RawPread(fd, table.data(), table.size(), table_position)) {
      n = ParseSectionTable(table.data(), sections);
    }
    for (uint32_t s = 0; s < n; ++s) {
      const SectionView &section = sections[s];
      // Stopping here leaves a count that is too small, which the caller's comparison with
      // index->entries rejects.
      if (!RawPread(fd, block.data(), BlockSize(section), section.block)) {
        break;
      }
      const uint8_t *coarse = block.data();
      const uint8_t *fine = block.data() + kCoarseBlockSize;
      const uint32_t nc = std::min(section.coarse_count, kMaxCoarse);
      // Buckets in order give the entries in order. Each names a run of fine records: a first of
      // 10 and a count of 5 cover records 10 to 14.
      for (uint32_t c = 0; c < nc; ++c) {
        const uint8_t *cr = coarse + c * kCoarseRecordSize;
        const uint64_t key_pts = section.base + (uint64_t{GetBe32(cr)} << kKeyShift);
        const uint32_t first = GetBe32(cr + kCoarseFirstFineField);
        const uint32_t end = first + GetBe32(cr + kCoarseFineCountField);
        for (uint32_t f = first; f < end; ++f) {
          const uint8_t *record = fine + uint64_t{f} * kFineRecordSize;
          // Adds PTS, position and tag just as the library branch does. The sum may wrap, but
          // unsigned wrapping is the same on both sides, so the totals still compare.
          sum += key_pts + GetBe32(record) + GetBe64(record + 4) + GetBe32(record + 12);
          ++count;
        }
      }
    }
    RawClose(fd);
    return count;
  };
  // Both sides must see the same entries for the comparison to mean anything.
  static std::map<const Recording *, uint64_t> checksums;
  sum = 0;
  ok = walk() == index->entries;
  // The side that runs first for a recording stores its sum, and later runs must match it. This
  // catches wrong values that a correct count would hide.
  auto known = checksums.find(&r);
  if (known == checksums.end()) {
    checksums[&r] = sum;
  } else if (known->second != sum) {
    ok = false;
  }
  Meter meter;
  meter.Begin();
  for (auto _ : state) {
    sum = 0;
    // Inside the timed loop the count alone is checked; the values were compared in the untimed
    // pass above.
    if (!ok || walk() != index->entries) {
      ok = false;
      break;
    }
    benchmark::DoNotOptimize(sum);
  }
  meter.End();
  if (!ok) {
    state.SkipWithError("walk failed or disagreed with the other side");
    return;
  }
  const Measurement m = Report(state, case_name, side, "walk", meter);
  // One operation is a whole walk, so the time is divided by the entries and the system calls by
  // the sections to compare recordings of different size.
  state.counters["ns_per_entry"] = m.ns_per_op / static_cast<double>(index->entries);
  state.counters["entries"] = static_cast<double>(index->entries);
  state.counters["sections"] = static_cast<double>(index->sections.size());
  state.counters["syscalls_per_section"] =
      m.system_calls_per_op / static_cast<double>(index->sections.size());
}

// Registers both sides of each case for every recording. The address of r stays valid because
// kRecordings lives as long as the program, and it is also the key under which indexes, targets
// and checksums are cached. The registered names end in the side, while the benchmark functions
// leave it out of case_name, so both sides report under one case.
void RegisterAll() {
  for (const Recording &r : kRecordings) {
    const std::string tail = std::string("/") + r.name + "/";
    for (const Side side : {Side::kBaseline, Side::kLibrary}) {
      benchmark::RegisterBenchmark(("reader/next" + tail + SideName(side)).c_str(), BM_Next, &r,
                                   side);
    }
    for (const Kind kind : {Kind::kSeek, Kind::kSeekHint, Kind::kSeekMs}) {
      for (const Side side : {Side::kBaseline, Side::kLibrary}) {
        benchmark::RegisterBenchmark(
            (std::string("reader/") + KindName(kind) + tail + SideName(side)).c_str(), BM_Seek, &r,
            kind, side)
            ->Unit(benchmark::kMicrosecond);
      }
    }
    for (const Side side : {Side::kBaseline, Side::kLibrary}) {
      benchmark::RegisterBenchmark(("reader/walk" + tail + SideName(side)).c_str(), BM_Walk, &r,
                                   side)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Registration has to come first, since the run covers the benchmarks known when it starts.
  RegisterAll();
  return RunAndSummarize(argc, argv, "reader_bench");
}
