// The POSIX platform on real files: the shared contract, plus what only a real
// file system shows (system calls made, other processes, threads, errno).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform_contract.h"
#include "vz_platform_posix.h"

namespace vz::test::contract {

namespace {
// SetUpFiles fills this in and PathOf builds on it, so paths are only meaningful after the setup
// has run.
std::filesystem::path g_dir;
}

Statuses PlatformStatuses() {
  // The values are matched to the members of Statuses by position, so their order must follow that
  // struct.
  return {VZ_POSIX_BAD_HANDLE, VZ_POSIX_BAD_ORIGIN, VZ_POSIX_NOT_WRITABLE, VZ_POSIX_BAD_ARGUMENT};
}

void SetUpFiles() {
  // mkdtemp replaces the X characters in place, which needs a writable string; g_dir takes the
  // name only afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "vzplatform-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
  g_dir = pattern;
}

void TearDownFiles() {
  // With an error_code, remove_all reports a failure here instead of throwing out of the teardown.
  std::error_code ignored;
  std::filesystem::remove_all(g_dir, ignored);
}

std::string PathOf(const std::string &name) { return (g_dir / name).string(); }

namespace {

// Adds nothing to the fixture; it gives the POSIX tests a suite name of their own on the same
// setup.
class PosixPlatform : public PlatformContract {};

// Goes around the VZ calls, so a test sees what the file holds and not what a handle may have
// buffered. A file that can't be opened reads as empty.
std::string ReadDirectly(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes the system call counter before and after a step and compares the difference, so what
// earlier steps cost doesn't matter.
TEST_F(PosixPlatform, SystemCallsPerOperation) {
  const std::string data = Pattern(16384);
  MakeFile("sc", data);
  VZFile reader = VZOpenFile(PathOf("sc").c_str(), VZ_OPEN_READ);
  ASSERT_NE(reader, 0u);

  uint64_t before = VZPosixSystemCallCount();
  // The offset 2^40 lies far beyond the 16384 bytes of the file. A seek from the start doesn't
  // compare with the size, which would cost a system call.
  for (uint64_t offset : {uint64_t{0}, uint64_t{4096}, uint64_t{1} << 40, uint64_t{5}}) {
    ASSERT_EQ(VZSeekFile(reader, offset, VZ_SEEK_START), VZ_OK);
  }
  EXPECT_EQ(VZPosixSystemCallCount(), before) << "a seek from the start stays in the process";

  ASSERT_EQ(VZSeekFile(reader, 4096, VZ_SEEK_START), VZ_OK);
  before = VZPosixSystemCallCount();
  std::string fields;
  // Field sizes run from 1 to 16 and start over, 136 bytes a cycle. Thirty cycles give 4080 bytes,
  // then 1 to 5 and a last field cut to 1 byte: 486 reads that may cost two system calls at most.
  for (uint32_t size = 1; fields.size() < 4096; size = size % 16 + 1) {
    char field[16];
    const uint32_t wanted = std::min<uint32_t>(size, 4096 - static_cast<uint32_t>(fields.size()));
    uint32_t count = 0;
    ASSERT_EQ(VZReadFile(reader, field, wanted, &count), VZ_OK);
    ASSERT_EQ(count, wanted);
    fields.append(field, count);
  }
  const uint64_t field_calls = VZPosixSystemCallCount() - before;
  EXPECT_GE(field_calls, 1u);
  EXPECT_LE(field_calls, 2u) << "field-by-field reads of 4 KiB";
  EXPECT_TRUE(fields == data.substr(4096, 4096));

  before = VZPosixSystemCallCount();
  // The end can't come from remembered state, because another handle or process may have grown the
  // file. Hence exactly one call, neither zero nor two.
  ASSERT_EQ(VZSeekFile(reader, 0, VZ_SEEK_END), VZ_OK);
  EXPECT_EQ(VZPosixSystemCallCount() - before, 1u) << "a seek from the end asks the size once";
  before = VZPosixSystemCallCount();
  VZFlushFile(reader);
  EXPECT_EQ(VZPosixSystemCallCount(), before) << "nothing to make durable on a read handle";
  VZCloseFile(reader);

  VZFile writer = VZOpenFile(PathOf("w").c_str(), VZ_OPEN_WRITE);
  ASSERT_NE(writer, 0u);
  before = VZPosixSystemCallCount();
  WriteAll(writer, "0123456789");
  EXPECT_EQ(VZPosixSystemCallCount() - before, 1u);
  // Read while the writer is still open and before its flush, so the bytes can't have been waiting
  // in a write buffer.
  EXPECT_EQ(ReadDirectly(PathOf("w")), "0123456789") << "written bytes reach the file at once";
  before = VZPosixSystemCallCount();
  VZFlushFile(writer);
  EXPECT_EQ(VZPosixSystemCallCount() - before, 1u);
  VZCloseFile(writer);
}

TEST_F(PosixPlatform, ReaderSeesBytesAnotherProcessAppended) {
  VZFile writer = VZOpenFile(PathOf("grow").c_str(), VZ_OPEN_WRITE);
  ASSERT_NE(writer, 0u);
  WriteAll(writer, "head");
  VZFile reader = VZOpenFile(PathOf("grow").c_str(), VZ_OPEN_READ);
  ASSERT_NE(reader, 0u);
  // Takes the reader to the end first, so that it has already met the old end of file when the
  // child appends.
  ASSERT_EQ(ReadRest(reader), "head");

  const pid_t child = fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  if (child == 0) {
    // The child appends through its copy of the writer handle, then leaves
    // without running the parent's exit handlers.
    uint32_t count = 0;
    // The child is a copy of the test process, so a failed assertion there would not reach the
    // parent. It reports through its exit status instead.
    const bool ok = VZSeekFile(writer, 0, VZ_SEEK_END) == VZ_OK &&
                    VZWriteFile(writer, "+child", 6, &count) == VZ_OK && count == 6;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The reader already stood at 4. The seek is still made, because it is after a seek that a
  // reader must see new bytes.
  ASSERT_EQ(VZSeekFile(reader, 4, VZ_SEEK_START), VZ_OK);
  EXPECT_EQ(ReadRest(reader), "+child");
  VZCloseFile(reader);
  VZCloseFile(writer);
}

TEST_F(PosixPlatform, ConcurrentOpenAndClose) {
  MakeFile("shared", "shared-bytes");
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop goes on changing it while the threads run. Failures
    // go into an atomic counter that is checked after the joins.
    threads.emplace_back([t, &failures] {
      // Each thread writes a file of its own, as a second writer on the same path would be
      // refused. The shared file is only read.
      const std::string own = PathOf("own" + std::to_string(t));
      const std::string shared = PathOf("shared");
      for (int round = 0; round < kRounds; ++round) {
        // The seeds don't overlap between threads: thread 0 uses 0 to 299, thread 1 uses 300 to
        // 599. Sizes stay within 1 to 50, so the 64-byte read below always has room for the whole
        // file.
        const std::string bytes = Pattern(static_cast<size_t>(round % 50 + 1),
                                          static_cast<uint32_t>(t * kRounds + round));
        VZFile writer = VZOpenFile(own.c_str(), VZ_OPEN_WRITE);
        VZFile reader = VZOpenFile(shared.c_str(), VZ_OPEN_READ);
        uint32_t count = 0;
        char back[64];
        // Exactly the length of "shared-bytes", so the read fills it without needing a terminator.
        char shared_back[12];
        bool ok = writer != 0 && reader != 0 && writer != reader;
        ok = ok && VZWriteFile(writer, bytes.data(), static_cast<uint32_t>(bytes.size()), &count) ==
                       VZ_OK;
        ok = ok && VZSeekFile(writer, 0, VZ_SEEK_START) == VZ_OK;
        ok = ok && VZReadFile(writer, back, sizeof back, &count) == VZ_OK &&
             std::string(back, count) == bytes;
        ok = ok && VZReadFile(reader, shared_back, sizeof shared_back, &count) == VZ_OK &&
             std::string(shared_back, count) == "shared-bytes";
        // The closes stand outside the chain of ok, so a round that failed half-way still gives
        // back its handles.
        VZCloseFile(writer);
        VZCloseFile(reader);
        // Other threads reuse the slots at once; the old values must stay dead.
        ok = ok && VZReadFile(writer, back, 1, &count) == VZ_POSIX_BAD_HANDLE &&
             VZSeekFile(reader, 0, VZ_SEEK_START) == VZ_POSIX_BAD_HANDLE;
        if (!ok) failures.fetch_add(1);
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// More open/close cycles than there are handle slots: freed slots must be reused.
TEST_F(PosixPlatform, SlotsAreReused) {
  MakeFile("r", "x");
  const std::string path = PathOf("r");
  for (int i = 0; i < 70000; ++i) {
    VZFile file = VZOpenFile(path.c_str(), VZ_OPEN_READ);
    // ASSERT stops at the first failed cycle; the cycle number and errno tell whether slots or
    // something else ran out.
    ASSERT_NE(file, 0u) << "cycle " << i << ", errno " << VZPosixLastError();
    VZCloseFile(file);
  }
}

// Runs body in a child process, which an alarm ends should it block; the
// child's exit status, or -signal when a signal ended it.
template <typename Body>
int InChild(Body body, unsigned timeout_s = 10) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(timeout_s);
    // _exit skips the exit handlers and stream flushing the child inherited from the test process.
    // Only the low 8 bits of the result reach the parent, so bodies return small codes.
    _exit(body());
  }
  int status = 0;
  // The order of the tests matters: after a failed fork, child is -1, and waitpid would wait for
  // some other child. The value -1000 lies well away from the negated signal numbers, such as -14
  // for SIGALRM on Linux.
  if (child < 0 || waitpid(child, &status, 0) != child) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST_F(PosixPlatform, FailuresReportErrno) {
  EXPECT_EQ(VZOpenFile(PathOf("missing").c_str(), VZ_OPEN_READ), 0u);
  EXPECT_EQ(VZPosixLastError(), ENOENT);
  // The file is missing here too, yet the error is EINVAL and not ENOENT: the mode is judged
  // before the path.
  EXPECT_EQ(VZOpenFile(PathOf("missing").c_str(), 5), 0u);
  EXPECT_EQ(VZPosixLastError(), EINVAL);

  MakeFile("plain", "x");
  VZFile plain = VZOpenFile(PathOf("plain").c_str(), VZ_OPEN_READ);
  ASSERT_NE(plain, 0u);
  EXPECT_EQ(VZSeekFile(plain, 0, 1), VZ_POSIX_BAD_ORIGIN);
  // A refusal made without a system call leaves 0, so a caller can tell it from a failure of the
  // system.
  EXPECT_EQ(VZPosixLastError(), 0) << "no system call failed";
  VZCloseFile(plain);

  // A write the system refuses part-way: the file size limit (EFBIG), set in
  // a child so that it stays there.
  const std::string limited = PathOf("limited");
  EXPECT_EQ(InChild([&] {
              // By default SIGXFSZ would end the child at the limit. Ignored, it lets the write
              // fail with EFBIG.
              signal(SIGXFSZ, SIG_IGN);
              const rlimit limit = {2, 2};
              if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
              VZFile file = VZOpenFile(limited.c_str(), VZ_OPEN_WRITE);
              if (file == 0) return 11;
              // Starts at 7 so that the 2 must come from the call. With a limit of 2 bytes, "ab"
              // gets through and "c" fails. The codes 10 to 14 name the step that went wrong.
              uint32_t count = 7;
              if (VZWriteFile(file, "abc", 3, &count) != VZ_POSIX_IO_ERROR) return 12;
              if (VZPosixLastError() != EFBIG) return 13;
              return count == 2 ? 0 : 14;  // the bytes moved before the failure
            }),
            0);
  EXPECT_EQ(ReadDirectly(limited), "ab");
}

// Index names that are not regular files are refused at once, in both modes,
// and left as they are; nothing waits for a FIFO's other end.
TEST_F(PosixPlatform, OnlyRegularFilesOpen) {
  const std::string fifo = PathOf("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  const std::string directory = PathOf("directory");
  ASSERT_EQ(mkdir(directory.c_str(), 0755), 0) << std::strerror(errno);
  MakeFile("target", "bytes");
  const std::string link_to_fifo = PathOf("link-to-fifo");
  ASSERT_EQ(symlink(fifo.c_str(), link_to_fifo.c_str()), 0) << std::strerror(errno);
  const struct {
    std::string name;
    int error;
  } cases[] = {
      {fifo, ENXIO},
      {link_to_fifo, ENXIO},
      {directory, EISDIR},
      {"/dev/null", ENXIO},  // a character device, writable by anyone
  };
  for (const auto &c : cases) {
    for (const uint32_t mode : {VZ_OPEN_READ, VZ_OPEN_WRITE}) {
      // In a child, so that an open that waits on the FIFO costs ten seconds and not the whole
      // run. Result 1 means the name opened, 2 the wrong errno, and a negative one that a signal
      // ended the child.
      const int result = InChild([&] {
        if (VZOpenFile(c.name.c_str(), mode) != 0) return 1;
        return VZPosixLastError() == c.error ? 0 : 2;
      });
      EXPECT_EQ(result, 0) << c.name << " mode " << mode << (result < 0 ? ": blocked" : "");
    }
    struct stat info;
    // lstat doesn't follow links, so for link-to-fifo this checks the link itself and not the FIFO
    // behind it.
    ASSERT_EQ(lstat(c.name.c_str(), &info), 0) << c.name << " is still there";
  }
  EXPECT_EQ(ReadDirectly(PathOf("target")), "bytes");
  const std::string link_to_file = PathOf("link-to-file");
  ASSERT_EQ(symlink(PathOf("target").c_str(), link_to_file.c_str()), 0);
  VZFile through_link = VZOpenFile(link_to_file.c_str(), VZ_OPEN_READ);
  ASSERT_NE(through_link, 0u) << "a link to a regular file opens";
  EXPECT_EQ(ReadRest(through_link), "bytes");
  VZCloseFile(through_link);
}

TEST_F(PosixPlatform, OneWriterAtATimeInTheProcess) {
  const std::string path = PathOf("one");
  VZFile first = VZOpenFile(path.c_str(), VZ_OPEN_WRITE);
  ASSERT_NE(first, 0u);
  WriteAll(first, "first writer");

  // The second writer is refused even inside one process, which POSIX record locks alone wouldn't
  // do, as they never conflict within their own process.
  EXPECT_EQ(VZOpenFile(path.c_str(), VZ_OPEN_WRITE), 0u);
  EXPECT_EQ(VZPosixLastError(), EWOULDBLOCK);
  EXPECT_EQ(VZPosixHoldWriterLock(path.c_str()), 0u);
  EXPECT_EQ(VZPosixLastError(), EWOULDBLOCK);
  // An open for writing empties the file, so the lock has to be won before the truncation.
  EXPECT_EQ(ReadDirectly(path), "first writer") << "a refused writer empties nothing";

  VZFile reader = VZOpenFile(path.c_str(), VZ_OPEN_READ);
  ASSERT_NE(reader, 0u) << "readers take no lock";
  WriteAll(first, ", still writing");
  EXPECT_EQ(ReadRest(reader), "first writer, still writing");

  VZCloseFile(first);
  VZFile second = VZOpenFile(path.c_str(), VZ_OPEN_WRITE);
  ASSERT_NE(second, 0u) << "the lock ends with the handle";
  // Once the lock is free, the new writer does truncate, while the older reader is still open.
  EXPECT_EQ(ReadDirectly(path), "");
  VZCloseFile(second);
  VZCloseFile(reader);
}

TEST_F(PosixPlatform, OneWriterAtATimeAcrossProcesses) {
  const std::string path = PathOf("shared");
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Holds a writer until told to go, or until it is killed.
    VZFile file = VZOpenFile(path.c_str(), VZ_OPEN_WRITE);
    uint32_t count = 0;
    // The answer 'y' means the file is locked and already holds "held", so the parent's checks
    // can't run too early.
    const char state = file != 0 && VZWriteFile(file, "held", 4, &count) == VZ_OK ? 'y' : 'n';
    char go = 0;
    if (write(ready[1], &state, 1) != 1 || read(release[0], &go, 1) != 1) _exit(1);
    _exit(0);
  }
  // With its copy of the write end closed, the parent's read returns 0 if the child dies before
  // answering, instead of blocking.
  close(ready[1]);
  close(release[0]);
  char state = 0;
  ASSERT_EQ(read(ready[0], &state, 1), 1);
  ASSERT_EQ(state, 'y');

  EXPECT_EQ(VZOpenFile(path.c_str(), VZ_OPEN_WRITE), 0u);
  EXPECT_EQ(VZPosixLastError(), EWOULDBLOCK);
  EXPECT_EQ(ReadDirectly(path), "held");
  VZFile reader = VZOpenFile(path.c_str(), VZ_OPEN_READ);
  ASSERT_NE(reader, 0u);
  EXPECT_EQ(ReadRest(reader), "held");
  VZCloseFile(reader);

  // A writer that dies (no close) leaves the lock behind with its process.
  ASSERT_EQ(kill(holder, SIGKILL), 0);
  int status = 0;
  // Waiting comes before the next open: only once the holder has ended are its files closed and
  // its lock gone.
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  close(ready[0]);
  close(release[1]);
  VZFile writer = VZOpenFile(path.c_str(), VZ_OPEN_WRITE);
  ASSERT_NE(writer, 0u);
  // And this process's writer keeps one in another process out.
  EXPECT_EQ(InChild([&] {
              // The child inherits the parent's open writer through fork, and its own open must be
              // refused all the same.
              if (VZOpenFile(path.c_str(), VZ_OPEN_WRITE) != 0) return 1;
              return VZPosixLastError() == EWOULDBLOCK ? 0 : 2;
            }),
            0);
  VZCloseFile(writer);
}

TEST_F(PosixPlatform, HoldingTheWriterLockLeavesTheBytes) {
  const std::string path = PathOf("kept");
  // Unlike an open for writing, this call works on existing files only: a missing name gives
  // ENOENT, and the next line checks that no file appeared.
  EXPECT_EQ(VZPosixHoldWriterLock(path.c_str()), 0u);
  EXPECT_EQ(VZPosixLastError(), ENOENT);
  EXPECT_EQ(VZOpenFile(path.c_str(), VZ_OPEN_READ), 0u) << "nothing was created";

  MakeFile("kept", "old index");
  VZFile held = VZPosixHoldWriterLock(path.c_str());
  ASSERT_NE(held, 0u);
  EXPECT_EQ(ReadRest(held), "old index");
  uint32_t count = 0;
  // The handle keeps writers out but can't write itself; it reads like one opened for reading.
  EXPECT_EQ(VZWriteFile(held, "x", 1, &count), VZ_POSIX_NOT_WRITABLE);
  EXPECT_EQ(VZOpenFile(path.c_str(), VZ_OPEN_WRITE), 0u);
  EXPECT_EQ(VZPosixLastError(), EWOULDBLOCK);
  EXPECT_EQ(ReadDirectly(path), "old index");
  VZCloseFile(held);
  VZFile writer = VZOpenFile(path.c_str(), VZ_OPEN_WRITE);
  EXPECT_NE(writer, 0u);
  VZCloseFile(writer);
}

TEST_F(PosixPlatform, OffsetsAtTheLimit) {
  // The largest offset the system's signed type can hold. One more still fits in the uint64_t
  // argument, so the platform has to refuse it before converting.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  VZFile file = VZOpenFile(PathOf("f").c_str(), VZ_OPEN_WRITE);
  ASSERT_NE(file, 0u);
  uint64_t position = 0;
  ASSERT_EQ(VZSeekFile(file, kMax, VZ_SEEK_START), VZ_OK);
  EXPECT_EQ(VZSeekFile(file, kMax + 1, VZ_SEEK_START), VZ_POSIX_BAD_OFFSET);
  EXPECT_EQ(VZSeekFile(file, std::numeric_limits<uint64_t>::max(), VZ_SEEK_START),
            VZ_POSIX_BAD_OFFSET);
  ASSERT_EQ(VZGetCurrentPositionOfFile(file, &position), VZ_OK);
  EXPECT_EQ(position, kMax) << "a refused seek leaves the position";
  char byte;
  uint32_t count = 9;
  // Nothing can be stored at this offset, so a read finds the end of file: 0 bytes and VZ_OK. The
  // write below fails, since the file can't grow past the limit.
  EXPECT_EQ(VZReadFile(file, &byte, 1, &count), VZ_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(VZWriteFile(file, "x", 1, &count), VZ_POSIX_IO_ERROR);

  ASSERT_EQ(VZSeekFile(file, 0, VZ_SEEK_START), VZ_OK);
  WriteAll(file, "ab");
  // The file now has 2 bytes, so kMax - 1 from the end would be kMax + 1, one too far. With kMax -
  // 2 the sum is exactly kMax, which is still allowed.
  EXPECT_EQ(VZSeekFile(file, kMax - 1, VZ_SEEK_END), VZ_POSIX_BAD_OFFSET);
  ASSERT_EQ(VZSeekFile(file, kMax - 2, VZ_SEEK_END), VZ_OK);
  ASSERT_EQ(VZGetCurrentPositionOfFile(file, &position), VZ_OK);
  EXPECT_EQ(position, kMax);
  VZCloseFile(file);
}

}  // namespace
}  // namespace vz::test::contract
