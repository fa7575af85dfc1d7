// A writer process killed with SIGKILL at a random moment, many times. What
// it left on disk must read as a prefix of what it appended (at least every
// entry whose add had returned, at most one more), end with VZ_PENDING, and
// be carried whole by create_file. VZ_CRASH_TRIALS sets the number of trials
// and VZ_CRASH_SEED the first seed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "entry_sequence.h"
#include "support/index_helpers.h"
#include "vz_mpeg_system_index.h"

namespace vz::reliability {
namespace {

using test::Entry;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPid = 0x1E1;  // the helper's
// The helper's phases.
constexpr uint64_t kPrepared = 3;
constexpr uint64_t kClosed = 4;

struct Mode {
  const char *name;
  uint8_t flush;
  uint64_t pause_us;
  uint64_t count;
};

// Six trials in ten append as fast as they can, so kills land inside adds;
// three pause between adds; one flushes every write.
const Mode kModes[] = {
    {"fast", 0, 0, 30000},
    {"paused", 0, 20, 3000},
    {"flushed", 1, 0, 500},
};

const Mode &ModeOf(uint64_t trial) {
  const uint64_t slot = trial % 10;
  return slot < 6 ? kModes[0] : slot < 9 ? kModes[1] : kModes[2];
}

std::vector<Entry> Expected(uint64_t seed, uint64_t count) {
  EntrySequence sequence(seed, count);
  std::vector<Entry> entries;
  for (uint64_t i = 0; i < count; ++i) {
    const SequenceEntry e = sequence.Next();
    entries.push_back({e.pts, e.position, e.tag, e.base_increment});
  }
  return entries;
}

struct Progress {
  uint64_t phase = 0;
  uint64_t added = 0;
};

Progress ReadProgress(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  uint64_t words[2] = {0, 0};
  in.read(reinterpret_cast<char *>(words), sizeof words);
  return {words[0], words[1]};
}

// What one trial saw, for the summary.
struct Trial {
  std::string outcome;
  uint64_t read = 0;
  bool in_flight = false;  // one entry more than the adds that had returned
};

class CrashTest : public ::testing::Test {
 protected:
  // Runs the writer, kills it after `delay` (unless it finished), and checks
  // what is on disk. Returns the time the writer ran.
  Clock::duration RunTrial(uint64_t seed, const Mode &mode, Clock::duration delay, Trial *trial) {
    ScratchDir dir;
    const std::string index = dir.Path("rec.idx");
    const std::string progress = dir.Path("progress");
    std::ofstream(progress, std::ios::binary) << std::string(16, '\0');
    const Clock::time_point start = Clock::now();
    Child writer(
        {VZ_RELIABILITY_HELPER, "write", index, std::to_string(seed), std::to_string(mode.count),
         std::to_string(mode.flush), std::to_string(mode.pause_us), progress},
        true);
    EXPECT_TRUE(writer.started());
    int status = 0;
    while (!writer.Exited(&status) && Clock::now() - start < delay) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    writer.Kill();
    status = writer.Wait(std::chrono::seconds(60));
    const Clock::duration ran = Clock::now() - start;
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "seed " << seed << ": writer wait status " << status;
    Check(index, seed, mode, ReadProgress(progress), trial);
    return ran;
  }

  void Check(const std::string &index, uint64_t seed, const Mode &mode, const Progress &progress,
             Trial *trial) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", mode " + mode.name + ", phase " +
                 std::to_string(progress.phase) + ", adds returned " +
                 std::to_string(progress.added));
    const std::vector<Entry> all = Expected(seed, mode.count);
    std::vector<Entry> prefix;
    test::Handle reader;
    const VZStatus load = VZMpegSystemIndex_load_file(reader.out(), index.c_str());
    if (load == VZ_OPEN_FAILED) {
      EXPECT_LT(progress.phase, kPrepared) << "no file after prepare returned";
      trial->outcome = "no index file yet";
    } else {
      ASSERT_EQ(load, VZ_OK);
      const VZStatus select = VZMpegSystemIndex_select_stream_pid(reader.get(), kPid);
      if (select != VZ_OK) {
        EXPECT_EQ(select, VZ_ERROR);
        EXPECT_LT(progress.phase, kPrepared) << "no stream after prepare returned";
        trial->outcome = "no stream yet";
      } else {
        VZStatus end = VZ_OK;
        prefix = test::ReadForward(reader.get(), &end);
        CheckPrefix(prefix, end, all, progress, trial);
        CheckWalkBackAndSeeks(reader.get(), prefix, seed);
      }
    }
    reader.Reset();
    trial->read = prefix.size();
    CheckCarry(index, prefix);
  }

  void CheckPrefix(const std::vector<Entry> &prefix, VZStatus end, const std::vector<Entry> &all,
                   const Progress &progress, Trial *trial) {
    ASSERT_LE(prefix.size(), all.size());
    for (size_t i = 0; i < prefix.size(); ++i) {
      ASSERT_EQ(prefix[i], all[i]) << "entry " << i << " of " << prefix.size();
    }
    const uint64_t added = progress.phase >= kPrepared ? progress.added : 0;
    EXPECT_GE(prefix.size(), added) << "an entry whose add returned is missing";
    EXPECT_LE(prefix.size(), added + 1) << "more than the add in flight";
    trial->in_flight = prefix.size() == added + 1;
    if (progress.phase == kClosed) {
      EXPECT_EQ(end, VZ_NO_MORE_ENTRIES);
      trial->outcome = "finished before the kill";
    } else if (prefix.size() == all.size()) {
      // Killed while closing: the finished byte may or may not be there.
      EXPECT_TRUE(end == VZ_PENDING || end == VZ_NO_MORE_ENTRIES) << "end " << end;
      trial->outcome = "killed after the last add";
    } else if (prefix.empty()) {
      EXPECT_TRUE(end == VZ_PENDING || end == VZ_ERROR) << "end " << end;
      trial->outcome = "killed before the first entry";
    } else {
      EXPECT_EQ(end, VZ_PENDING);
      trial->outcome = "killed among the adds";
    }
  }

  // Partial records at the end must not disturb stepping back or seeking.
  void CheckWalkBackAndSeeks(VZMpegSystemIndex *reader, const std::vector<Entry> &prefix,
                             uint64_t seed) {
    if (prefix.empty()) {
      return;
    }
    std::vector<Entry> back = test::ReadBackward(reader);
    back.insert(back.begin(), prefix.back());
    EXPECT_TRUE(std::equal(back.begin(), back.end(), prefix.rbegin(), prefix.rend()))
        << "walking back gave " << back.size() << " entries of " << prefix.size();
    std::mt19937_64 pick(seed);
    for (int i = 0; i < 4; ++i) {
      const Entry &target = i == 0 ? prefix.back() : prefix[pick() % prefix.size()];
      ASSERT_EQ(VZMpegSystemIndex_seek(reader, target.pts, target.position), VZ_OK);
      EXPECT_EQ(test::CurrentEntry(reader), target) << "seek to " << target;
    }
  }

  // Recreating the index by name keeps exactly what was there; a new entry
  // follows with its position shifted by the returned offset.
  void CheckCarry(const std::string &index, const std::vector<Entry> &prefix) {
    test::Handle writer;
    ASSERT_EQ(VZMpegSystemIndex_create_file(writer.out(), index.c_str(), 0), VZ_OK);
    ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer.get(), kPid), VZ_OK);
    uint64_t offset = 0;
    const VZStatus carried = VZMpegSystemIndex_load_partial_index(writer.get(), &offset);
    std::vector<Entry> expected = prefix;
    Entry next = {90000, 7, 0xFEED, 0};
    if (prefix.empty()) {
      EXPECT_EQ(carried, VZ_ERROR);
    } else {
      EXPECT_EQ(carried, VZ_OK);
      EXPECT_EQ(offset, prefix.back().position + 1);
      next.pts = prefix.back().pts + 3000;
    }
    ASSERT_EQ(VZMpegSystemIndex_add_next_entry(writer.get(), next.pts, next.position, next.tag, 0),
              VZ_OK);
    next.position += carried == VZ_OK ? offset : 0;
    expected.push_back(next);
    ASSERT_EQ(VZMpegSystemIndex_close(writer.release()), VZ_OK);
    VZStatus end = VZ_OK;
    EXPECT_EQ(test::ReadAllEntries(index, kPid, &end), expected);
    EXPECT_EQ(end, VZ_NO_MORE_ENTRIES);
  }
};

TEST_F(CrashTest, KilledWritersLeaveAnExactPrefixThatReadsAndCarries) {
  const uint64_t trials = EnvCount("VZ_CRASH_TRIALS", 100);
  const uint64_t first_seed = EnvCount("VZ_CRASH_SEED", 1000);
  std::mt19937_64 random(first_seed);

  // A writer left to finish gives each mode's running time; kills are then
  // spread over 1.1 times that.
  std::map<std::string, Clock::duration> full;
  for (const Mode &mode : kModes) {
    Trial trial;
    full[mode.name] = RunTrial(first_seed + 999999, mode, std::chrono::hours(1), &trial);
    EXPECT_EQ(trial.outcome, "finished before the kill") << mode.name;
    EXPECT_EQ(trial.read, mode.count) << mode.name;
  }
  std::map<std::string, uint64_t> outcomes;
  uint64_t in_flight = 0;
  uint64_t total_read = 0;
  for (uint64_t t = 0; t < trials && !HasFatalFailure(); ++t) {
    const Mode &mode = ModeOf(t);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(full[mode.name]);
    const auto delay = std::chrono::microseconds(
        static_cast<int64_t>(random() % static_cast<uint64_t>(span.count() * 11 / 10 + 1)));
    Trial trial;
    RunTrial(first_seed + t, mode, delay, &trial);
    ++outcomes[std::string(mode.name) + ": " + trial.outcome];
    in_flight += trial.in_flight ? 1 : 0;
    total_read += trial.read;
  }
  std::printf(
      "[ figures  ] crash: %llu trials, %llu entries read back in all, %llu with the "
      "add in flight already complete\n",
      static_cast<unsigned long long>(trials), static_cast<unsigned long long>(total_read),
      static_cast<unsigned long long>(in_flight));
  for (const auto &[name, seconds] : full) {
    std::printf("[ figures  ] crash: a %s writer runs %.3f s to the end\n", name.c_str(),
                std::chrono::duration<double>(seconds).count());
  }
  for (const auto &[outcome, n] : outcomes) {
    std::printf("[ figures  ] crash: %5llu  %s\n", static_cast<unsigned long long>(n),
                outcome.c_str());
  }
}

}  // namespace
}  // namespace vz::reliability
