// The in-memory platform: the shared contract, plus its fault injection,
// counters, tracing and write observer.
#include "memory_platform.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "platform_contract.h"

namespace vz::test::contract {

// The values are positional and must keep the field order of Statuses.
Statuses PlatformStatuses() {
  return {kTestBadHandle, kTestBadOrigin, kTestNotWritable, kTestBadArgument};
}
void SetUpFiles() { ResetPlatform(); }
// Checks for leaks instead of cleaning up: a contract test that leaves a handle open or a block
// live fails here.
void TearDownFiles() {
  EXPECT_EQ(OpenHandleCount(), 0u);
  EXPECT_EQ(LiveAllocationCount(), 0u);
}
std::string PathOf(const std::string &name) { return name; }

}  // namespace vz::test::contract

namespace vz::test {
namespace {

using contract::ReadRest;
using contract::WriteAll;

constexpr VZStatus kInjected = 4242;
constexpr VZStatus kNullResult = -1;  // VZOpenFile gave 0 or VZMalloc null

// Starts from all ones, so a call that reports success without storing a position gives a value no
// test expects.
uint64_t Position(VZFile file) {
  uint64_t position = ~uint64_t{0};
  EXPECT_EQ(VZGetCurrentPositionOfFile(file, &position), VZ_OK);
  return position;
}

// Gives each test a freshly reset platform with two open handles: reader_ at the start of ten
// known bytes, writer_ on a new, empty file. TearDown only checks the counters, so a test that
// forgets to close either handle fails.
class MemoryPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPlatform();
    FileBytes("f") = "0123456789";
    reader_ = VZOpenFile("f", VZ_OPEN_READ);
    writer_ = VZOpenFile("w", VZ_OPEN_WRITE);
    ASSERT_NE(reader_, 0u);
    ASSERT_NE(writer_, 0u);
  }
  // Every test closes what it opened and frees what it allocated.
  void TearDown() override {
    EXPECT_EQ(OpenHandleCount(), 0u);
    EXPECT_EQ(LiveAllocationCount(), 0u);
  }
  VZFile reader_ = 0;
  VZFile writer_ = 0;
};

// Wraps one operation so that a single loop can test them all. Each call must use op exactly once
// and return VZ_OK when no fault strikes, or the loop's count of calls goes wrong.
struct OpCase {
  const char *name;
  Op op;
  std::function<VZStatus(VZFile reader, VZFile writer)> call;
};

// Close and flush are left out because a fault does not make them fail;
// CloseAndFlushFaultsOnlyCount covers them.
const std::vector<OpCase> &OpCases() {
  static const std::vector<OpCase> cases = {
      {"open", Op::kOpen,
       [](VZFile, VZFile) {
         VZFile file = VZOpenFile("f", VZ_OPEN_READ);
         if (file == 0) return kNullResult;
         VZCloseFile(file);
         return VZ_OK;
       }},
      {"read", Op::kRead,
       [](VZFile reader, VZFile) {
         char byte;
         uint32_t count = 0;
         return VZReadFile(reader, &byte, 1, &count);
       }},
      {"write", Op::kWrite,
       [](VZFile, VZFile writer) {
         uint32_t count = 0;
         return VZWriteFile(writer, "x", 1, &count);
       }},
      {"seek", Op::kSeek,
       [](VZFile reader, VZFile) { return VZSeekFile(reader, 3, VZ_SEEK_START); }},
      {"position", Op::kPosition,
       [](VZFile reader, VZFile) {
         uint64_t position = 0;
         return VZGetCurrentPositionOfFile(reader, &position);
       }},
      {"malloc", Op::kMalloc,
       [](VZFile, VZFile) {
         void *block = VZMalloc(8);
         if (block == nullptr) return kNullResult;
         VZFree(block);
         return VZ_OK;
       }},
  };
  return cases;
}

// With nth 4, calls 1 to 3 succeed, call 4 fails and calls 5 and 6 succeed again, while FaultFired
// turns true at call 4 and stays so.
TEST_F(MemoryPlatform, FaultFiresAtExactlyTheNthCall) {
  for (const OpCase &c : OpCases()) {
    for (uint64_t nth : {1u, 4u}) {
      SCOPED_TRACE(testing::Message() << c.name << " nth " << nth);
      // The counter runs on across rounds and already includes the opens made in SetUp, so only
      // the difference is compared.
      const uint64_t calls_before = CallCount(c.op);
      ArmFault({.op = c.op, .nth = nth, .status = kInjected});
      // Open and malloc return a handle or a pointer and cannot pass the injected status on.
      const VZStatus failure = c.op == Op::kOpen || c.op == Op::kMalloc ? kNullResult : kInjected;
      for (uint64_t call = 1; call <= nth + 2; ++call) {
        VZFlushFile(writer_);  // calls of other ops do not advance the fault
        EXPECT_EQ(c.call(reader_, writer_), call == nth ? failure : VZ_OK) << "call " << call;
        EXPECT_EQ(FaultFired(), call >= nth) << "call " << call;
      }
      // The failed call is counted as well, hence nth + 2 and not nth + 1.
      EXPECT_EQ(CallCount(c.op) - calls_before, nth + 2);
      ClearFault();
    }
  }
  VZCloseFile(reader_);
  VZCloseFile(writer_);
}

// Write 1 stores "a", writes 2 to 5 fail, and after ClearFault "c" lands directly behind "a",
// since the failed writes did not move the position.
TEST_F(MemoryPlatform, PersistentFaultHitsEveryLaterCall) {
  ArmFault({.op = Op::kWrite, .nth = 2, .status = kInjected, .persistent = true});
  uint32_t count = 0;
  EXPECT_EQ(VZWriteFile(writer_, "a", 1, &count), VZ_OK);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(VZWriteFile(writer_, "b", 1, &count), kInjected);
  ClearFault();
  EXPECT_EQ(VZWriteFile(writer_, "c", 1, &count), VZ_OK);
  EXPECT_EQ(FileBytes("w"), "ac");
  VZCloseFile(reader_);
  VZCloseFile(writer_);
}

TEST_F(MemoryPlatform, FailedCallsMoveNothing) {
  WriteAll(writer_, "abc");
  ASSERT_EQ(VZSeekFile(reader_, 2, VZ_SEEK_START), VZ_OK);
  int observed = 0;
  SetWriteObserver([&](uint64_t) { ++observed; });

  // With nth left out, the fault strikes the next call of that op. Each ArmFault below replaces
  // the fault before it.
  ArmFault({.op = Op::kRead, .status = kInjected});
  // The marker bytes and the 99 show what a failed read touches: the count is set to 0, the buffer
  // is left alone.
  char buffer[4] = {'#', '#', '#', '#'};
  uint32_t count = 99;
  EXPECT_EQ(VZReadFile(reader_, buffer, 4, &count), kInjected);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(std::string(buffer, 4), "####");
  EXPECT_EQ(Position(reader_), 2u);

  ArmFault({.op = Op::kWrite, .status = kInjected});
  EXPECT_EQ(VZWriteFile(writer_, "xyz", 3, &count), kInjected);
  EXPECT_EQ(FileBytes("w"), "abc");
  EXPECT_EQ(Position(writer_), 3u);
  EXPECT_EQ(observed, 0);

  ArmFault({.op = Op::kSeek, .status = kInjected});
  EXPECT_EQ(VZSeekFile(reader_, 7, VZ_SEEK_START), kInjected);
  EXPECT_EQ(Position(reader_), 2u);

  // Opening for writing normally empties the file, so the fault has to take effect before the
  // truncation.
  ArmFault({.op = Op::kOpen, .status = kInjected});
  EXPECT_EQ(VZOpenFile("w", VZ_OPEN_WRITE), 0u);
  EXPECT_EQ(FileBytes("w"), "abc") << "a failed open must not truncate";
  EXPECT_EQ(OpenHandleCount(), 2u);
  VZCloseFile(reader_);
  VZCloseFile(writer_);
}

TEST_F(MemoryPlatform, ShortTransfersMoveFewerThanAsked) {
  // A short transfer moves the smaller of moved and size - 1, so that it stays below what was
  // asked: size 6 with moved 50 gives 5, and size 1 with moved 5 gives 0.
  struct Case {
    uint32_t size;
    uint32_t moved;
    uint32_t want;
  };
  const std::string original = "0123456789";
  for (const Case &c : {Case{6, 3, 3}, Case{6, 50, 5}, Case{6, 0, 0}, Case{1, 5, 0}}) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " moved " << c.moved);
    ASSERT_EQ(VZSeekFile(reader_, 2, VZ_SEEK_START), VZ_OK);
    ArmFault({.op = Op::kRead, .kind = FaultKind::kShort, .moved = c.moved});
    std::string buffer(c.size, '#');
    uint32_t count = 99;
    ASSERT_EQ(VZReadFile(reader_, buffer.data(), c.size, &count), VZ_OK);
    EXPECT_EQ(count, c.want);
    EXPECT_EQ(buffer.substr(0, count), original.substr(2, c.want));
    EXPECT_EQ(Position(reader_), 2u + c.want);

    // Restores the ten bytes, as the previous round changed them. Starting at 8 makes a write
    // overwrite two bytes and then extend the file.
    FileBytes("w") = original;
    ASSERT_EQ(VZSeekFile(writer_, 8, VZ_SEEK_START), VZ_OK);
    ArmFault({.op = Op::kWrite, .kind = FaultKind::kShort, .moved = c.moved});
    ASSERT_EQ(VZWriteFile(writer_, "abcdef", c.size, &count), VZ_OK);
    EXPECT_EQ(count, c.want);
    std::string want_file = original;
    // With 3 bytes moved the file grows to 11 bytes, "01234567abc"; with 0 moved it keeps its ten.
    want_file.resize(std::max<size_t>(10, 8 + c.want));
    want_file.replace(8, c.want, std::string("abcdef", c.want));
    EXPECT_EQ(FileBytes("w"), want_file);
    EXPECT_EQ(Position(writer_), 8u + c.want);
  }
  VZCloseFile(reader_);
  VZCloseFile(writer_);
}

// A fault on these two is marked as fired, but the call still does its work: the file stays
// writable after the flush, and the close really gives up the handle.
TEST_F(MemoryPlatform, CloseAndFlushFaultsOnlyCount) {
  ArmFault({.op = Op::kFlush, .status = kInjected});
  VZFlushFile(writer_);
  EXPECT_TRUE(FaultFired());
  WriteAll(writer_, "still writable");

  ArmFault({.op = Op::kClose, .status = kInjected});
  VZCloseFile(writer_);
  EXPECT_TRUE(FaultFired());
  EXPECT_EQ(OpenHandleCount(), 1u);
  EXPECT_EQ(VZSeekFile(writer_, 0, VZ_SEEK_START), kTestBadHandle);
  VZCloseFile(reader_);
  EXPECT_EQ(OpenHandleCount(), 0u);
}

TEST_F(MemoryPlatform, CountersTrackLiveBlocksAndHandles) {
  void *first = VZMalloc(16);
  ASSERT_NE(first, nullptr);
  // The zero-size request is the first call counted and must succeed with a live block of its own;
  // the request for 4 bytes is the second and is refused.
  ArmFault({.op = Op::kMalloc, .nth = 2});
  void *second = VZMalloc(0);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(VZMalloc(4), nullptr);
  EXPECT_EQ(LiveAllocationCount(), 2u) << "a refused block is not live";
  VZFree(first);
  EXPECT_EQ(LiveAllocationCount(), 1u);
  VZFree(second);
  EXPECT_EQ(LiveAllocationCount(), 0u);

  EXPECT_EQ(OpenHandleCount(), 2u);
  EXPECT_EQ(VZOpenFile("missing", VZ_OPEN_READ), 0u);
  EXPECT_EQ(OpenHandleCount(), 2u);
  // A second open of the same name counts as a handle of its own.
  VZFile again = VZOpenFile("f", VZ_OPEN_READ);
  EXPECT_EQ(OpenHandleCount(), 3u);
  for (VZFile file : {again, reader_, writer_}) VZCloseFile(file);
  VZCloseFile(again);  // twice: no effect
  EXPECT_EQ(OpenHandleCount(), 0u);
}

using MemoryPlatformDeathTest = MemoryPlatform;

// EXPECT_DEATH runs its block in a child process, so the parent's counters do not change and both
// handles still have to be closed here.
TEST_F(MemoryPlatformDeathTest, FreeingTwiceAborts) {
  EXPECT_DEATH(
      {
        void *block = VZMalloc(1);
        VZFree(block);
        VZFree(block);
      },
      "not a live VZMalloc block");
  VZCloseFile(reader_);
  VZCloseFile(writer_);
}

// Only reads and writes transfer bytes, so only they can be short. kCount is the number of ops,
// not an op, and is refused for any kind of fault.
TEST_F(MemoryPlatform, ArmFaultRejectsShortOnOtherOps) {
  for (Op op : {Op::kOpen, Op::kClose, Op::kSeek, Op::kFlush, Op::kPosition, Op::kMalloc}) {
    EXPECT_THROW(ArmFault({.op = op, .kind = FaultKind::kShort}), std::invalid_argument);
  }
  EXPECT_THROW(ArmFault({.op = Op::kCount}), std::invalid_argument);
  VZCloseFile(reader_);
  VZCloseFile(writer_);
}

// A reader inside the observer sees each write as soon as it is complete.
TEST_F(MemoryPlatform, ObserverFollowsWritesReentrantly) {
  std::vector<uint64_t> indices;
  std::string seen;
  VZFile follower = 0;
  // The follower is opened at the first write and kept. Seeking to seen.size() makes each run read
  // just the new bytes, through platform calls made while the write call is still under way.
  SetWriteObserver([&](uint64_t index) {
    indices.push_back(index);
    if (follower == 0) follower = VZOpenFile("w", VZ_OPEN_READ);
    ASSERT_NE(follower, 0u);
    ASSERT_EQ(VZSeekFile(follower, seen.size(), VZ_SEEK_START), VZ_OK);
    seen += ReadRest(follower);
  });
  uint32_t count = 0;
  WriteAll(writer_, "one");
  ArmFault({.op = Op::kWrite, .kind = FaultKind::kShort, .moved = 0});
  ASSERT_EQ(VZWriteFile(writer_, "two", 3, &count), VZ_OK);
  ASSERT_EQ(count, 0u);
  WriteAll(writer_, "three");
  ArmFault({.op = Op::kWrite, .status = kInjected});
  ASSERT_EQ(VZWriteFile(writer_, "four", 4, &count), kInjected);
  ClearFault();
  ArmFault({.op = Op::kWrite, .kind = FaultKind::kShort, .moved = 2});
  ASSERT_EQ(VZWriteFile(writer_, "five", 4, &count), VZ_OK);

  // Indices number all write calls, but the observer runs only when bytes were moved: call 2 moved
  // none and call 4 failed, so both use up a number without being reported. Call 5 stored just
  // "fi".
  EXPECT_EQ(indices, (std::vector<uint64_t>{1, 3, 5}));
  EXPECT_EQ(seen, "onethreefi");
  EXPECT_EQ(FileBytes("w"), seen);

  // An observer may drop itself while it runs.
  int calls = 0;
  // Replacing the observer from inside itself must not upset the call in progress; the write of
  // "y" then finds none set.
  SetWriteObserver([&](uint64_t) {
    ++calls;
    SetWriteObserver(nullptr);
  });
  WriteAll(writer_, "x");
  WriteAll(writer_, "y");
  EXPECT_EQ(calls, 1);
  for (VZFile file : {follower, reader_, writer_}) VZCloseFile(file);
}

TEST_F(MemoryPlatform, TraceRecordsFileCallsWhileOn) {
  WriteAll(writer_, "untraced");
  SetTracing(true);
  VZFile file = VZOpenFile("t", VZ_OPEN_WRITE);
  WriteAll(file, "ab");
  // The file holds two bytes at this point, so the next write starts beyond its end.
  ASSERT_EQ(VZSeekFile(file, 5, VZ_SEEK_START), VZ_OK);
  WriteAll(file, "c");
  VZFlushFile(file);
  // Leaves no row in the trace, which holds file calls only.
  VZFree(VZMalloc(4));
  EXPECT_EQ(ReadRest(file), "");
  VZCloseFile(file);
  SetTracing(false);
  WriteAll(writer_, "untraced");

  using Row = std::tuple<Op, VZFile, uint64_t, uint32_t, std::string>;
  std::vector<Row> rows;
  for (const Call &call : Trace()) {
    rows.emplace_back(call.op, call.file, call.offset, call.origin, call.bytes);
  }
  // The offset is where the call took place, or the target for a seek: "c" goes in at 5, so the
  // flush and the read are at 6. For an open, origin holds the mode and bytes holds the name.
  const std::vector<Row> want = {
      {Op::kOpen, file, 0, VZ_OPEN_WRITE, "t"},
      {Op::kWrite, file, 0, 0, "ab"},
      {Op::kSeek, file, 5, VZ_SEEK_START, ""},
      {Op::kWrite, file, 5, 0, "c"},
      {Op::kFlush, file, 6, 0, ""},
      {Op::kRead, file, 6, 0, ""},
      {Op::kClose, file, 0, 0, ""},
  };
  EXPECT_EQ(rows, want);
  // Turning tracing off keeps the recorded calls, so they have to be dropped separately.
  ClearTrace();
  EXPECT_TRUE(Trace().empty());
  VZCloseFile(reader_);
  VZCloseFile(writer_);
}

TEST_F(MemoryPlatform, NamedFilesBehaveAsOnPosix) {
  EXPECT_TRUE(FileExists("f"));
  FileBytes("f") += "ab";
  ASSERT_EQ(VZSeekFile(reader_, 8, VZ_SEEK_START), VZ_OK);
  EXPECT_EQ(ReadRest(reader_), "89ab") << "edits by name show through open handles";

  // Removal takes away the name alone: a new open fails, while reader_ still reaches all twelve
  // bytes, including the two added above.
  RemoveFile("f");
  EXPECT_FALSE(FileExists("f"));
  EXPECT_EQ(VZOpenFile("f", VZ_OPEN_READ), 0u);
  ASSERT_EQ(VZSeekFile(reader_, 0, VZ_SEEK_START), VZ_OK);
  EXPECT_EQ(ReadRest(reader_), "0123456789ab") << "a removed file lives on for open handles";
  VZCloseFile(reader_);
  VZCloseFile(writer_);
}

// The reset also closes reader_ and writer_, which is why this test does not close them.
TEST_F(MemoryPlatform, ResetDropsEverything) {
  SetTracing(true);
  WriteAll(writer_, "data");
  int observed = 0;
  SetWriteObserver([&](uint64_t) { ++observed; });
  // Persistent, so that a fault surviving the reset would still be there to hit the read further
  // down.
  ArmFault({.op = Op::kRead, .status = kInjected, .persistent = true});
  VZMalloc(32);  // left live on purpose: Reset frees it
  ResetPlatform();

  EXPECT_FALSE(FileExists("f"));
  EXPECT_FALSE(FileExists("w"));
  EXPECT_EQ(OpenHandleCount(), 0u);
  EXPECT_EQ(LiveAllocationCount(), 0u);
  EXPECT_TRUE(Trace().empty());
  EXPECT_FALSE(FaultFired());
  // This has to come before the calls below, which count again.
  for (int op = 0; op < static_cast<int>(Op::kCount); ++op) {
    EXPECT_EQ(CallCount(static_cast<Op>(op)), 0u) << "op " << op;
  }
  FileBytes("n") = "xy";
  // Opening for writing empties "n", so the read that follows finds nothing.
  VZFile file = VZOpenFile("n", VZ_OPEN_WRITE);
  ASSERT_NE(file, 0u);
  EXPECT_EQ(ReadRest(file), "") << "no fault left armed";
  WriteAll(file, "z");
  // "data" was written before the observer was set, so a count above 0 could only come from the
  // write of "z".
  EXPECT_EQ(observed, 0);
  EXPECT_TRUE(Trace().empty()) << "tracing is off again";
  VZCloseFile(file);
}

}  // namespace
}  // namespace vz::test
