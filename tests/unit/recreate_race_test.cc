// A follower while a new recorder re-creates the index it follows, with the
// file changing between the looks of one reader call (its reads, and taking
// the file's size), as it does when the recorder is another process. The new
// recorder's writes are recorded once and replayed from inside the follower's
// calls: the truncation, then each write, records split in two so that some
// are seen half-written. Every call must return the next entry of the new
// recording (one in the file as it stands), VZ_PENDING, or VZ_NO_MORE_ENTRIES
// where a finished index says so; once the recorder has closed, the follower
// must have reported the whole new recording, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/index_helpers.h"
#include "support/memory_platform.h"
#include "vz_mpeg_system_index.h"

namespace vz::test {
namespace {

const std::string kName = "rec.idx";
const std::string kNewName = "new.idx";
const std::string kSnapshot = "snapshot.idx";
constexpr uint64_t kTick19 = uint64_t{1} << 19;
constexpr uint64_t kFinishedByte = 9;
constexpr uint64_t kOldFirstPts = 900000;
constexpr uint64_t kLaterFirstPts = kOldFirstPts + 3 * kTick19;

// Looks of one call at the old end, with room to spare: the first change
// lands before each of them, and after the last.
constexpr uint64_t kLooksPerCall = 12;
// Looks after the first change that see the file change again, before the
// rest of the writes come at once, and how many writes each of them sees.
constexpr uint64_t kTailLooks = 16;
constexpr size_t kStepsPerLook[] = {1, 8, 64};
// Schedules drawn at random: at each look nothing, one step, or a burst.
constexpr uint64_t kRandomSeed = 0x5EC7105;
constexpr int kRandomRuns = 3000;
// Calls one poll may make before the test gives up on it.
constexpr int kCallBudget = 4000;

// Two entries per bucket: 32 fill a section.
std::vector<Entry> Recording(size_t count, uint64_t first_pts, uint64_t position_base) {
  std::vector<Entry> entries;
  for (size_t i = 0; i < count; ++i) {
    entries.push_back({first_pts + i * (kTick19 / 2), position_base + 188 * i,
                       static_cast<uint32_t>(position_base + i), 0});
  }
  return entries;
}

// One change of the file: a truncation to nothing, or bytes at an offset.
struct Step {
  bool truncate = false;
  uint64_t offset = 0;
  std::string bytes;
};

void Apply(const Step &step, std::string *file) {
  if (step.truncate) {
    file->clear();
    return;
  }
  if (file->size() < step.offset + step.bytes.size()) {
    file->resize(step.offset + step.bytes.size());
  }
  file->replace(step.offset, step.bytes.size(), step.bytes);
}

// Records are written whole by one call; a reader in another process may
// see the first half only. Fields of 8 bytes or fewer (the counts, the last
// PTS) are updated in place and come whole; empty records only reserve
// room, so only the size they give the file matters.
constexpr size_t kLargestWholeWrite = 8;

bool SplitsInTwo(const std::string &bytes) {
  return bytes.size() > kLargestWholeWrite && bytes.find_first_not_of('\0') != std::string::npos;
}

// The new recorder's writes, in order, from a run on a file of its own.
std::vector<Step> RecordNewRecorder(const std::vector<Entry> &entries) {
  SetTracing(true);
  ClearTrace();
  WriteIndex(kNewName, entries);
  SetTracing(false);
  std::vector<Step> steps;
  VZFile file = 0;
  for (const Call &call : Trace()) {
    if (call.op == Op::kOpen && call.bytes == kNewName) {
      file = call.file;
      steps.push_back({true, 0, {}});
    } else if (call.op == Op::kWrite && call.file == file && !call.bytes.empty()) {
      const size_t half = SplitsInTwo(call.bytes) ? call.bytes.size() / 2 : 0;
      if (half > 0) {
        steps.push_back({false, call.offset, call.bytes.substr(0, half)});
      }
      steps.push_back({false, call.offset + half, call.bytes.substr(half)});
    }
  }
  ClearTrace();
  return steps;
}

struct RaceCase {
  const char *name;
  size_t old_count;
  bool old_closed;  // false: its recorder died without closing
  size_t new_count;
  uint64_t new_first_pts;
};

std::ostream &operator<<(std::ostream &out, const RaceCase &c) { return out << c.name; }

// How many steps to apply before the follower's look `look` (1-based,
// counted from when the schedule starts).
using Schedule = std::function<size_t(uint64_t look)>;

class RecreateRaceTest : public ::testing::TestWithParam<RaceCase> {
 protected:
  void SetUp() override { ResetPlatform(); }
  void TearDown() override {
    SetReadObserver(nullptr);
    SetSeekObserver(nullptr);
  }

  void MakeRecordings();

  // One run: the follower follows the old recording to its end; then, with
  // `polled`, steps [0, first) are applied and the follower polls; then
  // `schedule` applies steps from inside the follower's calls, up to
  // `limit`; then the rest come, and a last poll. An empty result means the
  // run went as it should.
  std::string Run(bool polled, size_t first, const Schedule &schedule, size_t limit);

  // Steps the follower until it is at the end for now; an empty result when
  // every call returned what it may.
  std::string Poll();

  // Every entry of the file as it stands, read by a fresh reader of a copy.
  const std::vector<Entry> &EntriesNow();

  void BeforeLook();
  void ApplyNext() { Apply(steps_[applied_++], &FileBytes(kName)); }

  std::string old_bytes_;
  std::vector<Entry> old_entries_;
  bool old_closed_ = false;
  std::vector<Entry> new_entries_;
  std::vector<Step> steps_;

  Handle follower_;
  std::vector<Entry> reported_;
  size_t applied_ = 0;
  const Schedule *schedule_ = nullptr;  // set while it applies steps
  size_t limit_ = 0;
  uint64_t looks_ = 0;
  std::map<size_t, std::vector<Entry>> snapshots_;  // by steps applied
};

void RecreateRaceTest::MakeRecordings() {
  const RaceCase &c = GetParam();
  old_entries_ = Recording(c.old_count, kOldFirstPts, 1000);
  old_closed_ = c.old_closed;
  new_entries_ = Recording(c.new_count, c.new_first_pts, 50000);
  steps_ = RecordNewRecorder(new_entries_);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GT(steps_.size(), 1u);
  ASSERT_EQ(ReadAllEntries(kNewName), new_entries_);

  // The old recording; a recorder that died leaves it unfinished.
  Handle old_writer;
  ASSERT_EQ(VZMpegSystemIndex_create_file(old_writer.out(), kName.c_str(), 0), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(old_writer.get(), 0x100), VZ_OK);
  for (const Entry &e : old_entries_) {
    ASSERT_EQ(VZMpegSystemIndex_add_next_entry(old_writer.get(), e.pts, e.position, e.tag, 0),
              VZ_OK);
  }
  if (!c.old_closed) {
    old_bytes_ = FileBytes(kName);
  }
  ASSERT_EQ(VZMpegSystemIndex_close(old_writer.release()), VZ_OK);
  if (c.old_closed) {
    old_bytes_ = FileBytes(kName);
  }
  SetReadObserver([this](VZFile, uint64_t) { BeforeLook(); });
  SetSeekObserver([this](VZFile, uint64_t, uint32_t origin) {
    if (origin == VZ_SEEK_END) {
      BeforeLook();
    }
  });
}

void RecreateRaceTest::BeforeLook() {
  if (schedule_ == nullptr) {
    return;
  }
  const size_t count = (*schedule_)(++looks_);
  for (size_t i = 0; i < count && applied_ < limit_; ++i) {
    ApplyNext();
  }
}

const std::vector<Entry> &RecreateRaceTest::EntriesNow() {
  auto found = snapshots_.find(applied_);
  if (found != snapshots_.end()) {
    return found->second;
  }
  const Schedule *schedule = schedule_;
  schedule_ = nullptr;
  FileBytes(kSnapshot) = FileBytes(kName);
  std::vector<Entry> entries;
  VZMpegSystemIndex *reader = nullptr;
  if (VZMpegSystemIndex_load_file(&reader, kSnapshot.c_str()) == VZ_OK) {
    if (VZMpegSystemIndex_select_stream_pid(reader, 0) == VZ_OK) {
      entries = ReadForward(reader);
    }
    VZMpegSystemIndex_close(reader);
  }
  schedule_ = schedule;
  return snapshots_.emplace(applied_, std::move(entries)).first->second;
}

std::string RecreateRaceTest::Poll() {
  for (int call = 0; call < kCallBudget; ++call) {
    const uint64_t reads = CallCount(Op::kRead);
    Entry e;
    const VZStatus status =
        VZMpegSystemIndex_get_next_entry(follower_.get(), &e.pts, &e.position, &e.tag);
    const bool read = CallCount(Op::kRead) != reads;
    std::ostringstream why;
    if (status == VZ_OK) {
      if (reported_.size() >= new_entries_.size() || !(e == new_entries_[reported_.size()])) {
        why << "reported " << e << " after " << reported_.size() << " new entries";
        return why.str();
      }
      const std::vector<Entry> &now = EntriesNow();
      if (read && std::find(now.begin(), now.end(), e) == now.end()) {
        why << "reported " << e << ", not in the file";
        return why.str();
      }
      reported_.push_back(e);
      continue;
    }
    const std::string &bytes = FileBytes(kName);
    const bool finished_now = bytes.size() > kFinishedByte && bytes[kFinishedByte] != 0;
    // A follower that has not noticed the new file yet may still go by the
    // old one's finished byte.
    const bool may_end = finished_now || (old_closed_ && reported_.empty());
    if (status != VZ_PENDING && !(status == VZ_NO_MORE_ENTRIES && may_end)) {
      why << "status " << status << " after " << reported_.size() << " new entries";
      return why.str();
    }
    return {};
  }
  return "the follower never reached the end";
}

std::string RecreateRaceTest::Run(bool polled, size_t first, const Schedule &schedule,
                                  size_t limit) {
  FileBytes(kName) = old_bytes_;
  follower_.Reset();
  reported_.clear();
  applied_ = 0;
  snapshots_.clear();
  OpenReader(kName, &follower_);
  if (ReadForward(follower_.get()) != old_entries_) {
    return "the old recording was not followed to its end";
  }
  std::string why;
  if (polled) {
    while (applied_ < first) {
      ApplyNext();
    }
    if (!(why = Poll()).empty()) {
      return "polling between writes: " + why;
    }
  }
  looks_ = 0;
  limit_ = limit;
  schedule_ = &schedule;
  for (int poll = 0; poll < kCallBudget && applied_ < limit && why.empty(); ++poll) {
    why = Poll();
  }
  schedule_ = nullptr;
  if (why.empty()) {
    while (applied_ < steps_.size()) {
      ApplyNext();
    }
    why = Poll();
  }
  if (why.empty() && reported_ != new_entries_) {
    why = "reported " + std::to_string(reported_.size()) + " of " +
          std::to_string(new_entries_.size()) + " new entries";
  }
  follower_.Reset();
  return why;
}

std::string Failures(const std::vector<std::string> &failures, uint64_t runs) {
  std::string text = std::to_string(failures.size()) + " of " + std::to_string(runs) + " runs";
  for (size_t i = 0; i < failures.size() && i < 8; ++i) {
    text += "\n  " + failures[i];
  }
  return text;
}

// From every state of the new file the follower may have polled last (or
// straight from the old end, the file jumping to that state), the next
// write lands before each look of the follower's next call, and more writes
// before each look after it.
TEST_P(RecreateRaceTest, AWriteBeforeAnyLookOfACall) {
  ASSERT_NO_FATAL_FAILURE(MakeRecordings());
  std::vector<std::string> failures;
  uint64_t runs = 0;
  for (const size_t rate : kStepsPerLook) {
    for (const bool polled : {true, false}) {
      for (size_t first = 0; first < steps_.size(); ++first) {
        for (uint64_t at = 1; at <= kLooksPerCall; ++at) {
          const size_t upto = first + 1;
          const Schedule schedule = [&](uint64_t look) -> size_t {
            return look == at ? upto - applied_ : look > at ? rate : 0;
          };
          ++runs;
          const std::string why =
              Run(polled, first, schedule, std::min(steps_.size(), upto + rate * kTailLooks));
          if (!why.empty()) {
            failures.push_back((polled ? "polled after step " : "jumped to step ") +
                               std::to_string(first) + ", the next before look " +
                               std::to_string(at) + ", then " + std::to_string(rate) +
                               " a look: " + why);
          }
        }
      }
    }
  }
  EXPECT_TRUE(failures.empty()) << Failures(failures, runs);
}

TEST_P(RecreateRaceTest, WritesInBurstsBetweenAnyLooks) {
  ASSERT_NO_FATAL_FAILURE(MakeRecordings());
  std::mt19937_64 random(kRandomSeed);
  const Schedule schedule = [&](uint64_t) -> size_t {
    const uint64_t roll = random() % 100;
    if (roll < 50) {
      return 0;
    }
    if (roll < 75) {
      return 1;
    }
    return 1 + random() % (roll < 90 ? 8 : roll < 97 ? 64 : 400);
  };
  std::vector<std::string> failures;
  for (int run = 0; run < kRandomRuns; ++run) {
    const std::string why = Run(false, 0, schedule, steps_.size());
    if (!why.empty()) {
      failures.push_back("run " + std::to_string(run) + ": " + why);
    }
  }
  EXPECT_TRUE(failures.empty()) << Failures(failures, kRandomRuns);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecreateRaceTest,
    ::testing::Values(RaceCase{"OldFinishedNewShorter", 40, true, 6, kLaterFirstPts},
                      RaceCase{"OldFinishedNewLonger", 5, true, 40, kLaterFirstPts},
                      RaceCase{"OldDiedNewShorter", 40, false, 6, kLaterFirstPts},
                      RaceCase{"OldDiedNewLonger", 5, false, 40, kLaterFirstPts},
                      // Same times, same layout: only positions and tags tell
                      // the recordings apart.
                      RaceCase{"SameTimesNewShorter", 40, false, 6, kOldFirstPts},
                      RaceCase{"SameTimesNewLonger", 5, false, 40, kOldFirstPts}),
    [](const ::testing::TestParamInfo<RaceCase> &p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vz::test
