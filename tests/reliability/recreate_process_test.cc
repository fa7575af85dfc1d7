// A follower in this process while recorders in other processes re-create
// the index it follows: the old recorder finished, or was killed mid-write.
// The follower keeps polling past the old index's end; once the new recorder
// has closed, it must have reported exactly the new recording, from its first
// entry, in order.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "entry_sequence.h"
#include "vz_mpeg_system_index.h"

namespace vz::reliability {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPid = 0x1E1;   // the helper's PID
constexpr uint64_t kPrepared = 3;  // the helper's phase once its stream is prepared

struct Seen {
  uint64_t pts;
  uint64_t position;
  uint32_t tag;
  bool operator==(const Seen &other) const {
    return pts == other.pts && position == other.position && tag == other.tag;
  }
};

std::vector<Seen> Expected(uint64_t seed, uint64_t count) {
  EntrySequence sequence(seed, count);
  std::vector<Seen> entries;
  for (uint64_t i = 0; i < count; ++i) {
    const SequenceEntry e = sequence.Next();
    entries.push_back({e.pts, e.position, e.tag});
  }
  return entries;
}

uint64_t AddsDone(const std::string &progress, uint64_t *phase) {
  std::ifstream in(progress, std::ios::binary);
  uint64_t words[2] = {0, 0};
  in.read(reinterpret_cast<char *>(words), sizeof words);
  *phase = words[0];
  return words[1];
}

Child StartWriter(const std::string &index, uint64_t seed, uint64_t count, uint64_t pause_us,
                  const std::string &progress) {
  std::ofstream(progress, std::ios::binary) << std::string(16, '\0');
  return Child({VZ_RELIABILITY_HELPER, "write", index, std::to_string(seed), std::to_string(count),
                "0", std::to_string(pause_us), progress},
               true);
}

// Steps until the follower is at the end for now; appends what it reports.
VZStatus PollToEnd(VZMpegSystemIndex *reader, std::vector<Seen> *seen) {
  for (;;) {
    Seen e = {};
    const VZStatus status = VZMpegSystemIndex_get_next_entry(reader, &e.pts, &e.position, &e.tag);
    if (status != VZ_OK) {
      return status;
    }
    seen->push_back(e);
  }
}

class RecreateProcessTest : public ::testing::TestWithParam<bool> {};

TEST_P(RecreateProcessTest, TheFollowerGoesOnWithTheNewRecordingFromItsFirstEntry) {
  const bool old_killed = GetParam();
  ScratchDir dir;
  const std::string index = dir.Path("rec.idx");
  const std::vector<Seen> old_entries = Expected(11, 4000);
  const std::vector<Seen> new_entries = Expected(22, 1500);

  // The old recording.
  Child old_writer =
      StartWriter(index, 11, old_entries.size(), old_killed ? 100 : 0, dir.Path("old-progress"));
  ASSERT_TRUE(old_writer.started());
  if (old_killed) {
    uint64_t phase = 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    while ((AddsDone(dir.Path("old-progress"), &phase) < 300 || phase < kPrepared) &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    old_writer.Kill();
  }
  const int old_status = old_writer.Wait(std::chrono::seconds(60));
  EXPECT_TRUE(old_killed || (WIFEXITED(old_status) && WEXITSTATUS(old_status) == 0))
      << "old writer wait status " << old_status;

  VZMpegSystemIndex *reader = nullptr;
  ASSERT_EQ(VZMpegSystemIndex_load_file(&reader, index.c_str()), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_select_stream_pid(reader, kPid), VZ_OK);
  std::vector<Seen> seen;
  const VZStatus old_end = PollToEnd(reader, &seen);
  EXPECT_EQ(old_end, old_killed ? VZ_PENDING : VZ_NO_MORE_ENTRIES);
  ASSERT_GE(seen.size(), old_killed ? 300u : old_entries.size());
  ASSERT_TRUE(std::equal(seen.begin(), seen.end(), old_entries.begin()));
  seen.clear();

  // The new recording, slow enough for the follower to look in between.
  Child new_writer = StartWriter(index, 22, new_entries.size(), 200, dir.Path("new-progress"));
  ASSERT_TRUE(new_writer.started());
  int new_status = 0;
  uint64_t looks = 0;
  bool exited = false;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
  for (;;) {
    // Once the writer has exited, one more look sees all there is.
    exited = new_writer.Exited(&new_status);
    const size_t before = seen.size();
    const VZStatus status = PollToEnd(reader, &seen);
    ++looks;
    ASSERT_TRUE(status == VZ_PENDING || status == VZ_NO_MORE_ENTRIES)
        << "status " << status << " after " << seen.size() << " new entries";
    ASSERT_LE(seen.size(), new_entries.size());
    for (size_t i = before; i < seen.size(); ++i) {
      ASSERT_EQ(seen[i], new_entries[i]) << "new entry " << i << " of " << seen.size();
    }
    if (exited || Clock::now() > deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  EXPECT_TRUE(WIFEXITED(new_status) && WEXITSTATUS(new_status) == 0)
      << "new writer wait status " << new_status;
  EXPECT_EQ(seen.size(), new_entries.size()) << "after " << looks << " looks";
  // A seek by time lands on the new recording's first entry.
  ASSERT_EQ(VZMpegSystemIndex_seek_ms(reader, 0), VZ_OK);
  Seen first = {};
  ASSERT_EQ(VZMpegSystemIndex_get_current_entry(reader, &first.pts, &first.position, &first.tag),
            VZ_OK);
  EXPECT_EQ(first, new_entries.front());
  VZMpegSystemIndex_close(reader);
}

INSTANTIATE_TEST_SUITE_P(OldRecorder, RecreateProcessTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) {
                           return std::string(p.param ? "Killed" : "Finished");
                         });

}  // namespace
}  // namespace vz::reliability
