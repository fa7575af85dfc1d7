// Any bytes as an index file: every reader call returns, walks end, and
// nothing outlives the handle.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/memory_platform.h"
#include "vz_mpeg_system_index.h"

namespace {

void Check(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Big-endian, from the bytes there are.
uint64_t TakeBytes(const uint8_t *data, size_t size, size_t at, size_t count) {
  uint64_t value = 0;
  for (size_t i = 0; i < count && at + i < size; ++i) {
    value = (value << 8) | data[at + i];
  }
  return value;
}

uint64_t Take64(const uint8_t *data, size_t size, size_t at) {
  return TakeBytes(data, size, at, 8);
}

// The PID fields of the first two stream records (the table starts after the
// 10-byte header; a record is present u8, PID u32, position u32, two u64).
constexpr size_t kFirstPidAt = 10 + 1;
constexpr size_t kSecondPidAt = 10 + 25 + 1;

bool SameAsCurrent(VZMpegSystemIndex *reader, uint64_t pts, uint64_t position, uint32_t tag) {
  uint64_t p = 0, q = 0;
  uint32_t t = 0;
  return VZMpegSystemIndex_get_current_entry(reader, &p, &q, &t) == VZ_OK && p == pts &&
         q == position && t == tag;
}

// Steps are bounded by what the file can hold; more means a loop.
template <typename Step>
void Walk(VZMpegSystemIndex *reader, size_t limit, Step step) {
  uint64_t pts = 0, position = 0;
  uint32_t tag = 0;
  size_t steps = 0;
  while (step(reader, &pts, &position, &tag) == VZ_OK) {
    Check(SameAsCurrent(reader, pts, position, tag), "step and current entry agree");
    Check(++steps <= limit, "walk ends");
  }
}

bool SameEntry(const VZMpegSystemIndexEntry &a, const VZMpegSystemIndexEntry &b) {
  return a.pts == b.pts && a.relative_pts == b.relative_pts && a.position == b.position &&
         a.tag == b.tag;
}

// The forward walk step by step, each entry as get_current_entry_extended
// reports it, and the status that ended it.
VZStatus StepAll(VZMpegSystemIndex *reader, size_t limit,
                 std::vector<VZMpegSystemIndexEntry> *entries) {
  uint64_t pts = 0, position = 0;
  uint32_t tag = 0;
  for (;;) {
    const VZStatus status = VZMpegSystemIndex_get_next_entry(reader, &pts, &position, &tag);
    if (status != VZ_OK) {
      return status;
    }
    Check(SameAsCurrent(reader, pts, position, tag), "step and current entry agree");
    VZMpegSystemIndexEntry entry = {};
    Check(VZMpegSystemIndex_get_current_entry_extended(reader, &entry) == VZ_OK,
          "a step names an entry");
    entries->push_back(entry);
    Check(entries->size() <= limit, "walk ends");
  }
}

// The same walk in batches of `batch` entries.
VZStatus BulkAll(VZMpegSystemIndex *reader, size_t limit, uint32_t batch,
                 std::vector<VZMpegSystemIndexEntry> *entries) {
  std::vector<VZMpegSystemIndexEntry> buffer(batch);
  for (;;) {
    uint32_t count = 0;
    const VZStatus status =
        VZMpegSystemIndex_get_next_entries(reader, buffer.data(), batch, &count);
    Check(count <= batch, "a batch fills no more than it has room for");
    Check(status != VZ_OK || count == batch, "a batch short of its size says why");
    entries->insert(entries->end(), buffer.begin(), buffer.begin() + count);
    Check(entries->size() <= limit, "walk in batches ends");
    if (status != VZ_OK) {
      return status;
    }
  }
}

void Drive(VZMpegSystemIndex *reader, const uint8_t *data, size_t size, uint32_t pid) {
  VZMpegSystemIndexInfo info;
  (void)VZMpegSystemIndex_get_info(reader, &info);
  // Each of at most 256 sections reports no more records than the file holds
  // (damaged sections may share a block, so the same records may recur).
  const size_t limit = 256 * (size / 16 + 1);
  std::vector<VZMpegSystemIndexEntry> stepped;
  const VZStatus stepped_end = StepAll(reader, limit, &stepped);
  // Batches read what steps read, entry for entry, and end alike.
  if (VZMpegSystemIndex_select_stream_pid(reader, pid) == VZ_OK) {
    const auto batch = static_cast<uint32_t>(1 + TakeBytes(data, size, 9, 1) % 64);
    std::vector<VZMpegSystemIndexEntry> bulk;
    const VZStatus bulk_end = BulkAll(reader, limit, batch, &bulk);
    Check(bulk_end == stepped_end, "batches end as steps do");
    Check(bulk.size() == stepped.size() &&
              std::equal(bulk.begin(), bulk.end(), stepped.begin(), SameEntry),
          "batches read the entries steps read");
  }
  Walk(reader, limit, VZMpegSystemIndex_get_previous_entry);
  // Targets and hints taken from the input itself, so they land near what it
  // holds. A seek loads and searches whole sections, by far the dearest call,
  // so each target gets one seek, its kind of hint chosen by the input too.
  for (size_t at = 0; at + 8 <= size && at < 8 * 24; at += 24) {
    const uint64_t target = Take64(data, size, (at * 7 + 810) % size);
    const uint64_t hint = Take64(data, size, at + 16);
    const uint64_t hints[] = {0, hint, hint | VZ_SEEK_RELATIVE, VZ_SEEK_RELATIVE};
    const uint64_t choice = target ^ (hint >> 8);
    const uint64_t chosen = hints[choice % 4];
    // Mode 0 is the plain seek; 1 to 3 the seek modes, and 4 a mode that
    // must be refused.
    const auto mode = static_cast<uint32_t>((choice >> 2) % 5);
    const VZStatus status = mode == 0
                                ? VZMpegSystemIndex_seek(reader, target, chosen)
                                : VZMpegSystemIndex_seek_with_mode(reader, target, chosen, mode);
    Check(mode != 4 || status == VZ_ERROR, "an unknown seek mode is refused");
    if (status == VZ_OK) {
      uint64_t pts = 0, position = 0;
      uint32_t tag = 0;
      Check(VZMpegSystemIndex_get_current_entry(reader, &pts, &position, &tag) == VZ_OK,
            "a successful seek names an entry");
      for (int i = 0; i < 4; ++i) {
        if (VZMpegSystemIndex_get_next_entry(reader, &pts, &position, &tag) != VZ_OK) break;
        Check(SameAsCurrent(reader, pts, position, tag), "step and current entry agree");
      }
    }
    const uint64_t ms = target % (24 * 3600 * 1000ull);
    if (mode == 0 || mode == 4) {
      (void)VZMpegSystemIndex_seek_ms(reader, ms);
    } else if (VZMpegSystemIndex_seek_ms_with_mode(reader, ms, mode) == VZ_OK) {
      uint64_t pts = 0, position = 0;
      uint32_t tag = 0;
      Check(VZMpegSystemIndex_get_current_entry(reader, &pts, &position, &tag) == VZ_OK,
            "a successful seek by time names an entry");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  vz::test::ResetPlatform();
  vz::test::FileBytes("fuzz.idx").assign(reinterpret_cast<const char *>(data), size);
  VZMpegSystemIndex *reader = nullptr;
  if (VZMpegSystemIndex_load_file(&reader, "fuzz.idx") == VZ_OK) {
    if (VZMpegSystemIndex_select_stream_pid(reader, 0) == VZ_OK) {
      Drive(reader, data, size, 0);
    }
    // A second stream by its PID, unless that PID selects the first one again.
    const auto first_pid = static_cast<uint32_t>(TakeBytes(data, size, kFirstPidAt, 4));
    const auto second_pid = static_cast<uint32_t>(TakeBytes(data, size, kSecondPidAt, 4));
    if (second_pid != 0 && second_pid != first_pid &&
        VZMpegSystemIndex_select_stream_pid(reader, second_pid) == VZ_OK) {
      Drive(reader, data, size, second_pid);
    }
    Check(VZMpegSystemIndex_close(reader) == VZ_OK, "close of a reader succeeds");
  }
  Check(vz::test::LiveAllocationCount() == 0, "no memory outlives the handle");
  Check(vz::test::OpenHandleCount() == 0, "no file outlives the handle");
  Check(vz::test::LargestAllocation() <= size * 2 + 65536, "allocations backed by the file");
  return 0;
}
