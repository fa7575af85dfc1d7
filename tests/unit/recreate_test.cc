// A reader following an index that a new recorder re-creates under the same
// name. After every write of the new recorder the follower polls: whatever a
// call that read the file reports must be an entry of the file as it stands,
// and once the new recorder has closed, the follower must have reported the
// new file's entries from its first, in order, none skipped (or, after a
// carry-over it did not notice, the entries after the carried ones). Seeks
// then land on the new file's entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/index_helpers.h"
#include "support/memory_platform.h"
#include "vz_mpeg_system_index.h"

namespace vz::test {
namespace {

const std::string kName = "rec.idx";
const std::string kSnapshot = "snapshot.idx";
constexpr uint64_t kTick19 = uint64_t{1} << 19;

// `count` entries from `first_pts`, two per bucket, with a base change in the
// middle; positions and tags tell recordings apart.
std::vector<Entry> Recording(size_t count, uint64_t first_pts, uint64_t position_base) {
  std::vector<Entry> entries;
  for (size_t i = 0; i < count; ++i) {
    uint64_t pts = first_pts + i * (kTick19 / 2);
    uint64_t increment = 0;
    if (i == count / 2 && count > 4) {
      increment = 7000000;  // a splice: the relative timeline goes on
    }
    if (i >= count / 2 && count > 4) {
      pts += 7000000;
    }
    entries.push_back(
        {pts, position_base + 188 * i, static_cast<uint32_t>(position_base + i), increment});
  }
  return entries;
}

struct RecreateCase {
  const char *name;
  std::vector<Entry> old_entries;
  bool old_closed;  // false: its recorder died without closing
  std::vector<Entry> new_entries;
  bool carry;  // the new recorder carries the old entries over
};

std::ostream &operator<<(std::ostream &out, const RecreateCase &c) { return out << c.name; }

std::vector<RecreateCase> Cases() {
  return {
      {"NewFirstSectionShorter", Recording(60, 900000, 1000), true, Recording(5, 900000, 50000),
       false},
      {"NewFirstSectionLonger", Recording(8, 900000, 1000), true, Recording(70, 900000, 50000),
       false},
      // Same PTS, same layout: only positions and tags differ.
      {"SameTimesOtherPositions", Recording(20, 900000, 1000), true, Recording(40, 900000, 9000),
       false},
      {"OldRecorderDied", Recording(30, 900000, 1000), false, Recording(12, 3000000, 50000), false},
      {"OldRecorderDiedMidSection", Recording(3, 900000, 1000), false, Recording(50, 100000, 50000),
       false},
      {"CarriedOver", Recording(25, 900000, 1000), true, Recording(10, 900000 + 40 * kTick19, 0),
       true},
  };
}

// Every entry of the file as it stands, read by a fresh reader of a copy.
std::vector<Entry> EntriesNow() {
  FileBytes(kSnapshot) = FileBytes(kName);
  VZMpegSystemIndex *reader = nullptr;
  std::vector<Entry> entries;
  if (VZMpegSystemIndex_load_file(&reader, kSnapshot.c_str()) == VZ_OK) {
    if (VZMpegSystemIndex_select_stream_pid(reader, 0) == VZ_OK) {
      entries = ReadForward(reader);
    }
    VZMpegSystemIndex_close(reader);
  }
  return entries;
}

bool Holds(const std::vector<Entry> &entries, const Entry &e) {
  return std::find(entries.begin(), entries.end(), e) != entries.end();
}

class RecreateTest : public ::testing::TestWithParam<RecreateCase> {
 protected:
  void SetUp() override { ResetPlatform(); }
  void TearDown() override { SetWriteObserver(nullptr); }

  // One poll: steps forward until the follower is at the end for now.
  void Poll(bool closed) {
    for (int budget = 0; budget < 1000; ++budget) {
      const uint64_t reads = CallCount(Op::kRead);
      Entry e;
      const VZStatus status =
          VZMpegSystemIndex_get_next_entry(follower_.get(), &e.pts, &e.position, &e.tag);
      const bool read = CallCount(Op::kRead) != reads;
      const std::vector<Entry> now = read ? EntriesNow() : std::vector<Entry>{};
      if (status == VZ_OK) {
        if (read) {
          ASSERT_TRUE(Holds(now, e)) << "reported " << e << ", not in the file";
        }
        reported_.push_back(e);
        continue;
      }
      ASSERT_TRUE(status == VZ_PENDING || (status == VZ_NO_MORE_ENTRIES && closed))
          << "status " << status << " after " << reported_.size() << " entries";
      Entry current;
      if (read && VZMpegSystemIndex_get_current_entry(follower_.get(), &current.pts,
                                                      &current.position, &current.tag) == VZ_OK) {
        ASSERT_TRUE(Holds(now, current)) << "current entry " << current << ", not in the file";
      }
      return;
    }
    FAIL() << "the follower never reached the end";
  }

  Handle follower_;
  std::vector<Entry> reported_;
};

TEST_P(RecreateTest, TheFollowerReportsOnlyTheFileAsItStandsAndSkipsNothingNew) {
  const RecreateCase &c = GetParam();
  // The old recording, followed to its end.
  Handle old_writer;
  ASSERT_EQ(VZMpegSystemIndex_create_file(old_writer.out(), kName.c_str(), 0), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(old_writer.get(), 0x100), VZ_OK);
  for (const Entry &e : c.old_entries) {
    ASSERT_EQ(VZMpegSystemIndex_add_next_entry(old_writer.get(), e.pts, e.position, e.tag,
                                               e.base_increment),
              VZ_OK);
  }
  ASSERT_EQ(VZMpegSystemIndex_set_first_last_pts(old_writer.get(), c.old_entries[0].pts, 0, 1),
            VZ_OK);
  if (c.old_closed) {
    ASSERT_EQ(VZMpegSystemIndex_close(old_writer.release()), VZ_OK);
  }
  OpenReader(kName, &follower_);
  ASSERT_NO_FATAL_FAILURE(Poll(c.old_closed));
  ASSERT_EQ(reported_, c.old_entries);
  reported_.clear();

  if (!c.carry) {
    // A recorder that has just opened the file anew, before its first write.
    FileBytes(kName).clear();
    ASSERT_NO_FATAL_FAILURE(Poll(false));
    ASSERT_TRUE(reported_.empty());
  }
  // The new recording, with the follower polling after every write.
  bool closing = false;
  SetWriteObserver([&](uint64_t) {
    if (!HasFatalFailure()) {
      Poll(closing);
    }
  });
  Handle writer;
  ASSERT_EQ(VZMpegSystemIndex_create_file(writer.out(), kName.c_str(), 0), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer.get(), 0x100), VZ_OK);
  std::vector<Entry> file_entries;
  if (c.carry) {
    uint64_t offset = 0;
    ASSERT_EQ(VZMpegSystemIndex_load_partial_index(writer.get(), &offset), VZ_OK);
    ASSERT_EQ(offset, c.old_entries.back().position + 1);
    file_entries = c.old_entries;
  }
  const uint64_t offset = c.carry ? c.old_entries.back().position + 1 : 0;
  for (const Entry &e : c.new_entries) {
    ASSERT_EQ(
        VZMpegSystemIndex_add_next_entry(writer.get(), e.pts, e.position, e.tag, e.base_increment),
        VZ_OK);
    file_entries.push_back({e.pts, e.position + offset, e.tag, 0});
    if (!c.carry && file_entries.size() == 1) {
      ASSERT_EQ(VZMpegSystemIndex_set_first_last_pts(writer.get(), e.pts, 0, 1), VZ_OK);
    }
  }
  closing = true;
  ASSERT_EQ(VZMpegSystemIndex_close(writer.release()), VZ_OK);
  SetWriteObserver(nullptr);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(Poll(true));
  ASSERT_EQ(EntriesNow(), file_entries);

  const std::vector<Entry> after_carry(file_entries.begin() + (c.carry ? c.old_entries.size() : 0),
                                       file_entries.end());
  EXPECT_TRUE(reported_ == file_entries || (c.carry && reported_ == after_carry))
      << "reported " << reported_.size() << " entries of " << file_entries.size()
      << (reported_.empty() ? std::string()
                            : ", the first " + ::testing::PrintToString(reported_[0]));

  // Seeks land on the new file's entries and steps go on from there.
  ASSERT_EQ(VZMpegSystemIndex_seek_ms(follower_.get(), 0), VZ_OK);
  EXPECT_EQ(CurrentEntry(follower_.get()), file_entries.front());
  for (size_t i = 0; i < file_entries.size(); i += 7) {
    const Entry &want = file_entries[i];
    ASSERT_EQ(
        VZMpegSystemIndex_seek_with_mode(follower_.get(), want.pts, want.position, VZ_SEEK_NEAREST),
        VZ_OK);
    EXPECT_EQ(CurrentEntry(follower_.get()), want) << "seek to entry " << i;
    if (i + 1 < file_entries.size()) {
      Entry next;
      ASSERT_EQ(
          VZMpegSystemIndex_get_next_entry(follower_.get(), &next.pts, &next.position, &next.tag),
          VZ_OK);
      EXPECT_EQ(next, file_entries[i + 1]);
    }
  }
  follower_.Reset();
  if (!c.old_closed) {
    // The dead recorder's handle, released without touching the new file.
    old_writer.release();
  }
}

// The follower polled while the new file was still empty, so the new file's
// record of its stream was not there to take. The new recorder then writes
// another stream first, whose section table lies where the old file kept the
// follower's: the follower must not report that stream's entries as its own,
// and must find its own stream once the recorder adds it.
TEST(RecreateStreamsTest, AFollowerTakesItsStreamFromTheNewFileOnceItAppears) {
  ResetPlatform();
  const std::vector<Entry> old_entries = Recording(6, 900000, 1000);
  WriteIndex(kName, old_entries, 0x100);
  Handle follower;
  OpenReader(kName, &follower, 0x100);
  VZStatus end = VZ_OK;
  ASSERT_EQ(ReadForward(follower.get(), &end), old_entries);
  ASSERT_EQ(end, VZ_NO_MORE_ENTRIES);
  FileBytes(kName).clear();
  Entry e;
  ASSERT_EQ(VZMpegSystemIndex_get_next_entry(follower.get(), &e.pts, &e.position, &e.tag),
            VZ_PENDING);

  Handle writer;
  ASSERT_EQ(VZMpegSystemIndex_create_file(writer.out(), kName.c_str(), 0), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer.get(), 0x200), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_add_next_entry(writer.get(), 5000, 77, 7, 0), VZ_OK);
  EXPECT_EQ(VZMpegSystemIndex_get_next_entry(follower.get(), &e.pts, &e.position, &e.tag),
            VZ_PENDING)
      << "reported " << e << " of stream 0x200";
  EXPECT_EQ(VZMpegSystemIndex_seek_ms(follower.get(), 0), VZ_ERROR);

  const std::vector<Entry> new_entries = Recording(5, 3000000, 50000);
  ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer.get(), 0x100), VZ_OK);
  for (const Entry &n : new_entries) {
    ASSERT_EQ(
        VZMpegSystemIndex_add_next_entry(writer.get(), n.pts, n.position, n.tag, n.base_increment),
        VZ_OK);
  }
  ASSERT_EQ(VZMpegSystemIndex_close(writer.release()), VZ_OK);
  EXPECT_EQ(ReadForward(follower.get(), &end), new_entries);
  EXPECT_EQ(end, VZ_NO_MORE_ENTRIES);
  ASSERT_EQ(VZMpegSystemIndex_seek_ms(follower.get(), 0), VZ_OK);
  EXPECT_EQ(CurrentEntry(follower.get()), new_entries.front());
}

INSTANTIATE_TEST_SUITE_P(Cases, RecreateTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<RecreateCase> &p) {
                           return std::string(p.param.name);
                         });

}  // namespace
}  // namespace vz::test
