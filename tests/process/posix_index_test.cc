// Writers and readers on real files: a follower in another process, a round
// trip through create_file's carry-over, one writer per index, and names that
// are no index files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vz_mpeg_system_index.h"

namespace {

// Checks the index library against real files by comparing lists of Entry values: a test builds
// the entries it expects, gives them to a writer through AddAll, and reads them back with
// StepUntilNotOk or ReadAll. Where the writer must live in another process, WriterProcess forks it
// and lets it go on one batch per Step, so the test knows which entries were added before it
// reads. Each test declares its TempIndex first, so the folder outlives the handles and child
// processes that use it.
constexpr uint64_t T = uint64_t{1} << 19;

struct Entry {
  uint64_t pts, position;
  uint32_t tag;
  // Input for the writer only. Readers do not hand it back, so an entry read has 0 here;
  // operator== leaves it out, or the first entry after a timeline restart would never match.
  uint64_t increment;
  bool operator==(const Entry &o) const {
    return pts == o.pts && position == o.position && tag == o.tag;
  }
};

std::ostream &operator<<(std::ostream &out, const Entry &e) {
  return out << "{" << e.pts << ", " << e.position << ", " << e.tag << "}";
}

// A fresh folder under $TMPDIR (or the system's temporary folder) for one
// index, removed with its files when the test ends.
class TempIndex {
 public:
  TempIndex() {
    // mkdtemp overwrites the six X's in place, so it needs this writable string and not a
    // constant.
    std::string pattern = (std::filesystem::temp_directory_path() / "vzidx-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::abort();
    }
    dir_ = pattern;
  }
  // A copy's destructor would remove the folder while the other object still used it.
  TempIndex(const TempIndex &) = delete;
  TempIndex &operator=(const TempIndex &) = delete;
  ~TempIndex() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string name() const { return (dir_ / "rec.idx").string(); }

 private:
  std::filesystem::path dir_;
};

// Entries 3600 ticks and 188 bytes apart, with the increment on the first one only. Batch(900000,
// 0, 3) gives PTS 900000, 903600, 907200, positions 0, 188, 376 and tags 0, 1, 2. To continue a
// batch of n, pass its first PTS plus n * 3600 and its first position plus n * 188.
std::vector<Entry> Batch(uint64_t first_pts, uint64_t first_position, size_t count,
                         uint64_t increment = 0) {
  std::vector<Entry> entries;
  for (size_t i = 0; i < count; ++i) {
    entries.push_back({first_pts + i * 3600, first_position + i * 188,
                       static_cast<uint32_t>(first_position + i), i == 0 ? increment : 0});
  }
  return entries;
}

// Stops at the first entry refused and returns its status; the entries before it stay added.
VZStatus AddAll(VZMpegSystemIndex *writer, const std::vector<Entry> &entries) {
  for (const Entry &e : entries) {
    const VZStatus status =
        VZMpegSystemIndex_add_next_entry(writer, e.pts, e.position, e.tag, e.increment);
    if (status != VZ_OK) {
      return status;
    }
  }
  return VZ_OK;
}

// Goes on from the reader's current entry, so a second call after VZ_PENDING returns only what was
// appended since. *end gets the status that stopped the walk, which is never VZ_OK.
std::vector<Entry> StepUntilNotOk(VZMpegSystemIndex *reader, VZStatus *end) {
  std::vector<Entry> entries;
  Entry e = {};
  while ((*end = VZMpegSystemIndex_get_next_entry(reader, &e.pts, &e.position, &e.tag)) == VZ_OK) {
    entries.push_back(e);
  }
  return entries;
}

// A writer in a child process, driven one step at a time through pipes.
class WriterProcess {
 public:
  WriterProcess(const std::string &name, std::vector<std::vector<Entry>> batches)
      : batches_(std::move(batches)) {
    int to_child[2];
    int to_parent[2];
    if (pipe(to_child) != 0 || pipe(to_parent) != 0) {
      std::abort();
    }
    // The child gets its own copy of batches_ with the fork, so the pipes carry only one-byte
    // commands and replies.
    pid_ = fork();
    if (pid_ == 0) {
      // If the child kept this write end, its read would never see end of file after the parent
      // closed its own, and the destructor would wait forever.
      close(to_child[1]);
      close(to_parent[0]);
      // _exit ends the child here: it must not return into the test body, nor run the exit
      // handlers and flush the stdio buffers it inherited.
      _exit(Run(name, to_child[0], to_parent[1]));
    }
    // With the child's ends closed here, a child that dies gives Step an end of file instead of a
    // read that blocks.
    close(to_child[0]);
    close(to_parent[1]);
    command_ = to_child[1];
    reply_ = to_parent[0];
  }
  ~WriterProcess() {
    // Closing comes before waitpid: a child waiting for a command then reads end of file and
    // exits, even with batches left. After the destructor the process is gone and reaped.
    close(command_);
    close(reply_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // Ends the writer as a crash would: no close, no finished mark.
  void Kill() { kill(pid_, SIGKILL); }
  // Asks for the next batch (or, after the last, the close) and waits for it.
  bool Step() {
    const char go = 'g';
    char done = 0;
    // Blocks until the child answers. 'd' is sent after the library calls have returned VZ_OK, so
    // true means the whole batch was added; 'f' or end of file gives false.
    return write(command_, &go, 1) == 1 && read(reply_, &done, 1) == 1 && done == 'd';
  }

 private:
  // Runs in the child. The index is created before the first command is read, but the constructor
  // does not wait for that, so a test must make one Step before it counts on the file being there.
  int Run(const std::string &name, int command, int reply) {
    VZMpegSystemIndex *writer = nullptr;
    if (VZMpegSystemIndex_create_file(&writer, name.c_str(), 0) != VZ_OK ||
        VZMpegSystemIndex_prepare_stream_pid(writer, 0x100) != VZ_OK) {
      return 1;
    }
    // One turn more than there are batches: with two batches, b = 0 and 1 add them and b = 2
    // closes the index.
    for (size_t b = 0; b <= batches_.size(); ++b) {
      char go = 0;
      if (read(command, &go, 1) != 1) {
        return 2;
      }
      const VZStatus status =
          b < batches_.size() ? AddAll(writer, batches_[b]) : VZMpegSystemIndex_close(writer);
      const char done = status == VZ_OK ? 'd' : 'f';
      if (write(reply, &done, 1) != 1) {
        return 3;
      }
    }
    return 0;
  }

  std::vector<std::vector<Entry>> batches_;
  pid_t pid_ = -1;
  int command_ = -1;
  int reply_ = -1;
};

TEST(FollowAcrossProcesses, ReaderSeesEachAppendOnceAndTheEnd) {
  const TempIndex temp;
  const std::string name = temp.name();
  const std::vector<Entry> first = Batch(900000, 0, 3);
  const std::vector<Entry> same_section = Batch(900000 + 3 * 3600, 3 * 188, 4);
  // A timeline restart opens a new section; the relative timeline goes on.
  const std::vector<Entry> new_section = Batch(1000, 7 * 188, 3, 1000 - (900000 + 8 * 3600));
  // The jump of 20 * T is wider than the 16 buckets one section takes, so these entries cannot
  // stay in the section before them.
  const std::vector<Entry> later = Batch(1000 + 3 * 3600 + 20 * T, 10 * 188, 2);
  WriterProcess writer(name, {first, same_section, new_section, later});

  ASSERT_TRUE(writer.Step());
  VZMpegSystemIndex *reader = nullptr;
  ASSERT_EQ(VZMpegSystemIndex_load_file(&reader, name.c_str()), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_select_stream_pid(reader, 0x100), VZ_OK);
  VZStatus end = VZ_OK;
  EXPECT_EQ(StepUntilNotOk(reader, &end), first);
  EXPECT_EQ(end, VZ_PENDING);
  // Reading again with nothing appended must neither repeat an entry nor turn pending into an end.
  EXPECT_EQ(StepUntilNotOk(reader, &end), std::vector<Entry>{});
  EXPECT_EQ(end, VZ_PENDING);

  ASSERT_TRUE(writer.Step());
  EXPECT_EQ(StepUntilNotOk(reader, &end), same_section);
  EXPECT_EQ(end, VZ_PENDING);

  ASSERT_TRUE(writer.Step());
  EXPECT_EQ(StepUntilNotOk(reader, &end), new_section);
  EXPECT_EQ(end, VZ_PENDING);

  // A seek made after the writer went on ends on its latest records.
  ASSERT_TRUE(writer.Step());
  // A day lies far past the last entry, which is about two minutes into the relative timeline, so
  // the seek has to settle on the newest record.
  ASSERT_EQ(VZMpegSystemIndex_seek_ms(reader, 24 * 3600 * 1000ull), VZ_OK);
  uint64_t pts = 0, position = 0;
  uint32_t tag = 0;
  ASSERT_EQ(VZMpegSystemIndex_get_current_entry(reader, &pts, &position, &tag), VZ_OK);
  EXPECT_EQ((Entry{pts, position, tag, 0}), later.back());
  ASSERT_EQ(VZMpegSystemIndex_get_previous_entry(reader, &pts, &position, &tag), VZ_OK);
  EXPECT_EQ((Entry{pts, position, tag, 0}), later.front());
  // The step back left the reader on later.front(), so only later.back() is still ahead.
  EXPECT_EQ(StepUntilNotOk(reader, &end), std::vector<Entry>{later.back()});
  EXPECT_EQ(end, VZ_PENDING);

  ASSERT_TRUE(writer.Step());  // close
  EXPECT_EQ(VZMpegSystemIndex_get_next_entry(reader, &pts, &position, &tag), VZ_NO_MORE_ENTRIES);
  EXPECT_EQ(VZMpegSystemIndex_close(reader), VZ_OK);
}

TEST(CarryOverRoundTrip, NewIndexHoldsTheOldEntriesThenTheNewOnesShifted) {
  const TempIndex temp;
  const std::string name = temp.name();
  // Several sections: a rollover after 16 buckets and two timeline restarts.
  std::vector<Entry> old;
  for (uint64_t k = 0; k < 20; ++k) {
    old.push_back({90000 + k * T, k * 1000, static_cast<uint32_t>(k), 0});
  }
  uint64_t last_rel = 90000 + 19 * T;
  // The unsigned subtraction wraps and stands for a negative increment. The relative PTS is the
  // PTS minus the base, so 5000 lands at last_rel + 3600 and the timeline moves on although the
  // PTS falls.
  old.push_back({5000, 20000, 20, 5000 - (last_rel + 3600)});
  old.push_back({5000 + T, 21000, 21, 0});
  last_rel += 3600 + T;
  old.push_back({77, 22000, 22, 77 - (last_rel + 3600)});
  {
    VZMpegSystemIndex *writer = nullptr;
    ASSERT_EQ(VZMpegSystemIndex_create_file(&writer, name.c_str(), 1), VZ_OK);
    ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer, 0x100), VZ_OK);
    ASSERT_EQ(AddAll(writer, old), VZ_OK);
    ASSERT_EQ(VZMpegSystemIndex_set_first_last_pts(writer, old[0].pts, 0, 1), VZ_OK);
    ASSERT_EQ(VZMpegSystemIndex_close(writer), VZ_OK);
  }
  const std::vector<Entry> added = {{100, 5, 100, 0}, {200, 6, 101, 0}};
  {
    VZMpegSystemIndex *writer = nullptr;
    ASSERT_EQ(VZMpegSystemIndex_create_file(&writer, name.c_str(), 0), VZ_OK);
    ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(writer, 0x100), VZ_OK);
    uint64_t offset = 0;
    // The carry comes after prepare_stream_pid and before the first add, so the old entries
    // precede the new ones.
    ASSERT_EQ(VZMpegSystemIndex_load_partial_index(writer, &offset), VZ_OK);
    // One past the last old position: 22000 gives 22001.
    EXPECT_EQ(offset, old.back().position + 1);
    ASSERT_EQ(AddAll(writer, added), VZ_OK);
    ASSERT_EQ(VZMpegSystemIndex_close(writer), VZ_OK);
  }
  std::vector<Entry> expected = old;
  for (Entry e : added) {
    // The writer shifts the positions itself: 5 and 6 were passed to it, and 22006 and 22007 must
    // be read.
    e.position += old.back().position + 1;
    expected.push_back(e);
  }
  VZMpegSystemIndex *reader = nullptr;
  ASSERT_EQ(VZMpegSystemIndex_load_file(&reader, name.c_str()), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_select_stream_pid(reader, 0), VZ_OK);
  VZStatus end = VZ_OK;
  EXPECT_EQ(StepUntilNotOk(reader, &end), expected);
  EXPECT_EQ(end, VZ_NO_MORE_ENTRIES);
  // The relative timeline of the carried entries is the one they had.
  ASSERT_EQ(VZMpegSystemIndex_seek(reader, 90000 + 10 * T, 0), VZ_OK);
  VZMpegSystemIndexEntry entry = {};
  ASSERT_EQ(VZMpegSystemIndex_get_current_entry_extended(reader, &entry), VZ_OK);
  EXPECT_EQ(entry.pts, 90000 + 10 * T);
  EXPECT_EQ(VZMpegSystemIndex_close(reader), VZ_OK);
}

// An index that cannot be loaded or selected gives an empty list, which fails a comparison with
// entries. The end status is dropped, so open and closed indexes compare alike.
std::vector<Entry> ReadAll(const std::string &name) {
  VZMpegSystemIndex *reader = nullptr;
  if (VZMpegSystemIndex_load_file(&reader, name.c_str()) != VZ_OK) return {};
  VZStatus end = VZ_OK;
  std::vector<Entry> entries;
  if (VZMpegSystemIndex_select_stream_pid(reader, 0) == VZ_OK)
    entries = StepUntilNotOk(reader, &end);
  VZMpegSystemIndex_close(reader);
  return entries;
}

std::vector<Entry> Joined(std::vector<Entry> a, const std::vector<Entry> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A second create_file on the name: refused, with handle_out untouched.
void ExpectSecondWriterRefused(const std::string &name) {
  // A marker that is never dereferenced; starting from null would not show whether the call had
  // stored null.
  VZMpegSystemIndex *second = reinterpret_cast<VZMpegSystemIndex *>(0x1);
  EXPECT_EQ(VZMpegSystemIndex_create_file(&second, name.c_str(), 0), VZ_OPEN_FAILED);
  EXPECT_EQ(second, reinterpret_cast<VZMpegSystemIndex *>(0x1));
}

// A new writer on the name, keeping the entries that are there.
void TakeOverAndCarry(const std::string &name) {
  VZMpegSystemIndex *next = nullptr;
  ASSERT_EQ(VZMpegSystemIndex_create_file(&next, name.c_str(), 0), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(next, 0x100), VZ_OK);
  uint64_t offset = 0;
  EXPECT_EQ(VZMpegSystemIndex_load_partial_index(next, &offset), VZ_OK);
  EXPECT_EQ(VZMpegSystemIndex_close(next), VZ_OK);
}

TEST(OneWriterPerIndex, ASecondWriterInTheProcessIsRefusedAndTheFirstLosesNothing) {
  const TempIndex temp;
  const std::string name = temp.name();
  const std::vector<Entry> before = Batch(90000, 0, 150);
  const std::vector<Entry> after = Batch(90000 + 150 * 3600, 150 * 188, 50);
  VZMpegSystemIndex *first = nullptr;
  ASSERT_EQ(VZMpegSystemIndex_create_file(&first, name.c_str(), 0), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_prepare_stream_pid(first, 0x100), VZ_OK);
  ASSERT_EQ(AddAll(first, before), VZ_OK);

  // Tried between two batches of the first writer, so any harm a refused call did to the file
  // would show in the reads below.
  ExpectSecondWriterRefused(name);
  EXPECT_EQ(ReadAll(name), before) << "readers are not kept out";
  ASSERT_EQ(AddAll(first, after), VZ_OK);
  ASSERT_EQ(VZMpegSystemIndex_close(first), VZ_OK);
  EXPECT_EQ(ReadAll(name), Joined(before, after));

  // Closed, the name is free; the new writer carries what the first wrote.
  TakeOverAndCarry(name);
  EXPECT_EQ(ReadAll(name), Joined(before, after));
}

TEST(OneWriterPerIndex, AWriterInAnotherProcessKeepsTheIndexUntilItCloses) {
  const TempIndex temp;
  const std::string name = temp.name();
  const std::vector<Entry> before = Batch(90000, 0, 150);
  const std::vector<Entry> after = Batch(90000 + 150 * 3600, 150 * 188, 50);
  {
    WriterProcess writer(name, {before, after});
    // Without this step the child might not have created the index yet, and the call below could
    // become its writer.
    ASSERT_TRUE(writer.Step());
    ExpectSecondWriterRefused(name);
    EXPECT_EQ(ReadAll(name), before);
    ASSERT_TRUE(writer.Step());
    ASSERT_TRUE(writer.Step());  // close
  }
  EXPECT_EQ(ReadAll(name), Joined(before, after));
  TakeOverAndCarry(name);
  EXPECT_EQ(ReadAll(name), Joined(before, after));
}

TEST(OneWriterPerIndex, AWriterThatDiedLeavesTheIndexToTheNext) {
  const TempIndex temp;
  const std::string name = temp.name();
  const std::vector<Entry> written = Batch(90000, 0, 150);
  {
    // The second batch is never asked for; it keeps the child waiting for a command, with the
    // index open, when it is killed.
    WriterProcess writer(name, {written, Batch(90000 + 150 * 3600, 150 * 188, 50)});
    ASSERT_TRUE(writer.Step());
    ExpectSecondWriterRefused(name);
    writer.Kill();
  }
  // The block above has ended, so the destructor has reaped the killed writer; kill alone does not
  // wait for the process to be gone.
  TakeOverAndCarry(name);
  EXPECT_EQ(ReadAll(name), written);
}

// A FIFO, a directory or a device as the index name: VZ_OPEN_FAILED at once
// for readers and writers. Each call runs in a child that an alarm ends,
// should the call block.
TEST(IndexNames, NoIndexFileIsRefusedAtOnce) {
  const TempIndex temp;
  const std::string name = temp.name();
  const std::string dir = name.substr(0, name.rfind('/'));
  const std::string fifo = dir + "/fifo.idx";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string directory = dir + "/directory.idx";
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
  for (const std::string &path : {fifo, directory, std::string("/dev/null")}) {
    for (const bool writer : {false, true}) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // Opening a FIFO can block until its other end is opened. SIGALRM then ends the child,
        // which the parent reports as blocked.
        alarm(10);
        VZMpegSystemIndex *handle = nullptr;
        const VZStatus status = writer ? VZMpegSystemIndex_create_file(&handle, path.c_str(), 0)
                                       : VZMpegSystemIndex_load_file(&handle, path.c_str());
        // The verdict travels as the exit status, since a failure recorded in the child would not
        // reach the parent's test results.
        _exit(status == VZ_OPEN_FAILED && handle == nullptr ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << path << (writer ? " create_file" : " load_file")
          << (WIFSIGNALED(status) ? ": blocked" : ": not VZ_OPEN_FAILED");
    }
  }
  struct stat info;
  // create_file must not have put a regular file in the FIFO's place.
  EXPECT_EQ(stat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO is left as it was";
}

}  // namespace
