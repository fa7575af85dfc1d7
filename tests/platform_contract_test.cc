/*
 * Checks what callers may rely on from a platform layer: how file handles, seeks, reads, writes,
 * refusals, strings and memory behave. The tests learn the outcome through the VZ calls
 * themselves, and take two things from the platform under test: PathOf for file names and
 * PlatformStatuses for its error codes. The helpers before the unnamed namespace are shared with
 * platform-specific tests: MakeFile writes a file through WriteAll, ReadFileNamed reads it back
 * through ReadRest on a new handle, and Pattern supplies repeatable data.
 */
#include "platform_contract.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

namespace vz::test::contract {

// The same size and seed give the same bytes, so a test can compare without storing data. The top
// byte of x is taken because the low bits of such a generator repeat after a few steps.
std::string Pattern(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char &c : bytes) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// A failed ASSERT returns from this helper only; the calling test is marked as failed but runs on.
void WriteAll(VZFile file, std::string_view bytes) {
  uint32_t count = 0;
  ASSERT_EQ(VZWriteFile(file, bytes.data(), static_cast<uint32_t>(bytes.size()), &count), VZ_OK);
  ASSERT_EQ(count, bytes.size());
}

// Reads from the current position, not from the start, and takes a short read as the end. With
// exactly 8192 bytes left it makes three reads: 4096, 4096 and 0.
std::string ReadRest(VZFile file) {
  std::string all;
  char chunk[4096];
  for (;;) {
    uint32_t count = 0;
    EXPECT_EQ(VZReadFile(file, chunk, sizeof chunk, &count), VZ_OK);
    all.append(chunk, count);
    if (count < sizeof chunk) return all;
  }
}

std::string ReadFileNamed(const std::string &name) {
  VZFile file = VZOpenFile(PathOf(name).c_str(), VZ_OPEN_READ);
  // EXPECT rather than ASSERT, since ASSERT can't be used in a function that returns a value. A
  // failed open gives an empty string, hence the separate failure recorded here.
  EXPECT_NE(file, 0u) << name;
  if (file == 0) return {};
  std::string all = ReadRest(file);
  VZCloseFile(file);
  return all;
}

void MakeFile(const std::string &name, std::string_view bytes) {
  VZFile file = VZOpenFile(PathOf(name).c_str(), VZ_OPEN_WRITE);
  ASSERT_NE(file, 0u) << name;
  WriteAll(file, bytes);
  VZCloseFile(file);
}

namespace {

uint64_t Position(VZFile file) {
  // The start value is one that no test expects, so a call that reports VZ_OK without storing a
  // position still fails the comparison.
  uint64_t position = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(VZGetCurrentPositionOfFile(file, &position), VZ_OK);
  return position;
}

TEST_F(PlatformContract, OpenModes) {
  const std::string path = PathOf("a");
  EXPECT_EQ(VZOpenFile(path.c_str(), VZ_OPEN_READ), 0u) << "missing file";
  // The second open is the real check: had the first one created the file, this one would succeed.
  EXPECT_EQ(VZOpenFile(path.c_str(), VZ_OPEN_READ), 0u) << "a failed open must not create it";

  MakeFile("a", "hello");
  EXPECT_EQ(ReadFileNamed("a"), "hello");
  for (uint32_t mode : {2u, 3u, 0x80000000u, 0xffffffffu}) {
    EXPECT_EQ(VZOpenFile(path.c_str(), mode), 0u) << "mode " << mode;
  }
  EXPECT_EQ(ReadFileNamed("a"), "hello") << "a refused mode must not truncate";
  EXPECT_EQ(VZOpenFile(nullptr, VZ_OPEN_READ), 0u);
  EXPECT_EQ(VZOpenFile(nullptr, VZ_OPEN_WRITE), 0u);

  VZFile truncating = VZOpenFile(path.c_str(), VZ_OPEN_WRITE);
  ASSERT_NE(truncating, 0u);
  EXPECT_EQ(Position(truncating), 0u);
  EXPECT_EQ(ReadRest(truncating), "") << "a write handle reads back";
  // Read through a second handle while the writer is still open: the truncation happens at open
  // and not at close.
  EXPECT_EQ(ReadFileNamed("a"), "");
  VZCloseFile(truncating);
}

// Piece sizes straddle any read buffer a platform may keep.
TEST_F(PlatformContract, RoundTripsInPieces) {
  const std::string data = Pattern(300 * 1024 + 17);
  const std::vector<std::vector<uint32_t>> piece_cycles = {
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
      {65535, 1, 65537, 3},
      {7, 100000},
      {300 * 1024 + 17},
  };
  VZFile writer = VZOpenFile(PathOf("rt").c_str(), VZ_OPEN_WRITE);
  ASSERT_NE(writer, 0u);
  for (size_t done = 0, i = 0; done < data.size(); ++i) {
    // The last piece is cut to what is left. One cycle is 131076 bytes, so two cycles cover 262152
    // of the 307217, and the ninth write asks for 65535 but gets 45065.
    const size_t n = std::min<size_t>(piece_cycles[1][i % 4], data.size() - done);
    WriteAll(writer, std::string_view(data).substr(done, n));
    done += n;
    ASSERT_EQ(Position(writer), done);
  }
  VZFile reader = VZOpenFile(PathOf("rt").c_str(), VZ_OPEN_READ);
  ASSERT_NE(reader, 0u);
  for (VZFile file : {writer, reader}) {
    for (const auto &pieces : piece_cycles) {
      SCOPED_TRACE(testing::Message() << "file " << file << ", first piece " << pieces[0]);
      // The previous pass left the position at the end, so each pass has to go back to the start.
      // The writer handle takes its turn as well, since it must read like a reader.
      ASSERT_EQ(VZSeekFile(file, 0, VZ_SEEK_START), VZ_OK);
      std::string back;
      for (size_t i = 0;; ++i) {
        std::string piece(pieces[i % pieces.size()], '\0');
        uint32_t count = 0;
        ASSERT_EQ(VZReadFile(file, piece.data(), static_cast<uint32_t>(piece.size()), &count),
                  VZ_OK);
        back.append(piece, 0, count);
        ASSERT_EQ(Position(file), back.size());
        // Only a short read ends the loop. The single piece of 307217 bytes fills completely, so
        // that pass needs a second read, which returns 0.
        if (count < piece.size()) break;
      }
      // Comparing inside EXPECT_TRUE keeps a failure from printing 300 KiB twice.
      EXPECT_TRUE(back == data) << "read back " << back.size() << " of " << data.size();
    }
  }
  VZCloseFile(reader);
  VZCloseFile(writer);
}

TEST_F(PlatformContract, WriteBeyondEndLeavesZeroHole) {
  VZFile file = VZOpenFile(PathOf("hole").c_str(), VZ_OPEN_WRITE);
  ASSERT_NE(file, 0u);
  WriteAll(file, "ab");
  ASSERT_EQ(VZSeekFile(file, 10, VZ_SEEK_START), VZ_OK);
  EXPECT_EQ(Position(file), 10u);
  // Starts at 99 so that the call has to store the 0 itself.
  uint32_t count = 99;
  char byte;
  EXPECT_EQ(VZReadFile(file, &byte, 1, &count), VZ_OK);
  EXPECT_EQ(count, 0u) << "nothing to read beyond the end";
  WriteAll(file, "cd");
  EXPECT_EQ(Position(file), 12u);
  ASSERT_EQ(VZSeekFile(file, 0, VZ_SEEK_END), VZ_OK);
  EXPECT_EQ(Position(file), 12u);
  VZCloseFile(file);
  // The length 12 is given because the literal holds zeros: "ab" at 0 and 1, eight zero bytes at 2
  // to 9, "cd" at 10 and 11.
  EXPECT_EQ(ReadFileNamed("hole"), std::string("ab\0\0\0\0\0\0\0\0cd", 12));
}

TEST_F(PlatformContract, SeekFromEndAndShortReadAtEnd) {
  MakeFile("ten", "0123456789");
  VZFile file = VZOpenFile(PathOf("ten").c_str(), VZ_OPEN_READ);
  ASSERT_NE(file, 0u);
  ASSERT_EQ(VZSeekFile(file, 0, VZ_SEEK_END), VZ_OK);
  EXPECT_EQ(Position(file), 10u);
  ASSERT_EQ(VZSeekFile(file, 4, VZ_SEEK_START), VZ_OK);
  char buffer[16];
  uint32_t count = 0;
  // From position 4 only six bytes remain of the 16 asked for. A short count comes with VZ_OK, and
  // so does the 0 at the end: callers must look at the count, not the status, to find the end.
  ASSERT_EQ(VZReadFile(file, buffer, sizeof buffer, &count), VZ_OK);
  EXPECT_EQ(std::string(buffer, count), "456789");
  EXPECT_EQ(Position(file), 10u);
  ASSERT_EQ(VZReadFile(file, buffer, sizeof buffer, &count), VZ_OK);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(VZReadFile(file, buffer, 0, &count), VZ_OK);
  EXPECT_EQ(count, 0u);
  VZCloseFile(file);
}

// A reader that already read a region sees, after a seek, what a writer
// changed there and appended since.
TEST_F(PlatformContract, ReaderSeesOtherHandlesWritesAfterSeek) {
  VZFile writer = VZOpenFile(PathOf("grow").c_str(), VZ_OPEN_WRITE);
  ASSERT_NE(writer, 0u);
  WriteAll(writer, "first");
  VZFile reader = VZOpenFile(PathOf("grow").c_str(), VZ_OPEN_READ);
  ASSERT_NE(reader, 0u);
  // Only two bytes are asked for, but a buffering platform may fetch all of "first" here. The
  // later seek must not serve "rst" from that old copy.
  char two[2];
  uint32_t count = 0;
  ASSERT_EQ(VZReadFile(reader, two, 2, &count), VZ_OK);
  ASSERT_EQ(std::string(two, count), "fi");

  ASSERT_EQ(VZSeekFile(writer, 2, VZ_SEEK_START), VZ_OK);
  // Eight bytes from position 2 overwrite "rst" and grow the file from 5 to 10 bytes; "+tail" then
  // makes it 15.
  WriteAll(writer, "RST-more");
  ASSERT_EQ(VZSeekFile(reader, 2, VZ_SEEK_START), VZ_OK);
  EXPECT_EQ(ReadRest(reader), "RST-more");

  WriteAll(writer, "+tail");
  ASSERT_EQ(VZSeekFile(reader, 0, VZ_SEEK_END), VZ_OK);
  EXPECT_EQ(Position(reader), 15u);
  ASSERT_EQ(VZSeekFile(reader, 10, VZ_SEEK_START), VZ_OK);
  EXPECT_EQ(ReadRest(reader), "+tail");
  VZCloseFile(reader);
  VZCloseFile(writer);
}

TEST_F(PlatformContract, RefusalsLeaveFileAndPositionAlone) {
  const Statuses want = PlatformStatuses();
  MakeFile("r", "abc");
  VZFile reader = VZOpenFile(PathOf("r").c_str(), VZ_OPEN_READ);
  ASSERT_NE(reader, 0u);
  // Position 1 is neither the start nor the end, so a refused call that resets or advances the
  // position shows up below.
  ASSERT_EQ(VZSeekFile(reader, 1, VZ_SEEK_START), VZ_OK);

  uint32_t count = 0;
  EXPECT_EQ(VZWriteFile(reader, "x", 1, &count), want.not_writable);
  for (uint32_t origin : {1u, 3u, 0xffffffffu}) {
    EXPECT_EQ(VZSeekFile(reader, 0, origin), want.bad_origin) << "origin " << origin;
  }
  char byte = 0;
  EXPECT_EQ(VZReadFile(reader, &byte, 1, nullptr), want.bad_argument);
  EXPECT_EQ(VZReadFile(reader, nullptr, 1, &count), want.bad_argument);
  EXPECT_EQ(VZGetCurrentPositionOfFile(reader, nullptr), want.bad_argument);
  VZFile writer = VZOpenFile(PathOf("w").c_str(), VZ_OPEN_WRITE);
  ASSERT_NE(writer, 0u);
  EXPECT_EQ(VZWriteFile(writer, "x", 1, nullptr), want.bad_argument);
  EXPECT_EQ(VZWriteFile(writer, nullptr, 1, &count), want.bad_argument);
  VZCloseFile(writer);

  EXPECT_EQ(Position(reader), 1u);
  EXPECT_EQ(ReadRest(reader), "bc");
  VZCloseFile(reader);
  EXPECT_EQ(ReadFileNamed("r"), "abc");
  EXPECT_EQ(ReadFileNamed("w"), "");
}

TEST_F(PlatformContract, UnknownHandlesAreRefused) {
  const Statuses want = PlatformStatuses();
  MakeFile("f", "data");
  VZFile open = VZOpenFile(PathOf("f").c_str(), VZ_OPEN_READ);
  VZFile closed = VZOpenFile(PathOf("g").c_str(), VZ_OPEN_WRITE);
  ASSERT_NE(open, 0u);
  ASSERT_NE(closed, 0u);
  VZCloseFile(closed);
  // Slot reuse must not revive the closed handle.
  VZFile reopened = VZOpenFile(PathOf("f").c_str(), VZ_OPEN_READ);
  ASSERT_NE(reopened, 0u);
  EXPECT_NE(reopened, closed);

  // Besides zero, a closed handle and all ones, two values differ from a live handle in a single
  // bit. A lookup that ignored that bit would reach the open file.
  for (VZFile bad : {VZFile{0}, closed, VZFile{0xffffffffu}, open ^ 0x10000u, open ^ 0x80000000u}) {
    SCOPED_TRACE(testing::Message() << "handle " << bad);
    char byte;
    uint32_t count = 0;
    uint64_t position = 0;
    EXPECT_EQ(VZReadFile(bad, &byte, 1, &count), want.bad_handle);
    EXPECT_EQ(VZWriteFile(bad, "x", 1, &count), want.bad_handle);
    EXPECT_EQ(VZSeekFile(bad, 0, VZ_SEEK_START), want.bad_handle);
    EXPECT_EQ(VZSeekFile(bad, 0, VZ_SEEK_END), want.bad_handle);
    EXPECT_EQ(VZGetCurrentPositionOfFile(bad, &position), want.bad_handle);
    // These two calls have no status to compare. Whether they touched another file shows in the
    // reads after the loop.
    VZFlushFile(bad);
    VZCloseFile(bad);
  }
  EXPECT_EQ(ReadRest(open), "data") << "closing bad handles must not close others";
  EXPECT_EQ(ReadRest(reopened), "data");
  VZCloseFile(open);
  VZCloseFile(reopened);
}

TEST_F(PlatformContract, HandlesAreDistinctWhileOpenAndAfterClose) {
  MakeFile("h", "x");
  const std::string path = PathOf("h");
  std::set<VZFile> seen;
  std::vector<VZFile> batch;
  for (int round = 0; round < 50; ++round) {
    // A batch holds 20 handles open together, while seen keeps the values of all 50 rounds. A
    // value therefore may not return among these 1000 opens, even after its close.
    for (int i = 0; i < 20; ++i) batch.push_back(VZOpenFile(path.c_str(), VZ_OPEN_READ));
    for (VZFile file : batch) {
      ASSERT_NE(file, 0u);
      EXPECT_TRUE(seen.insert(file).second) << "handle " << file << " issued twice";
      VZCloseFile(file);
    }
    batch.clear();
  }
}

TEST_F(PlatformContract, StringFunctions) {
  EXPECT_EQ(VZasciiLength(""), 0u);
  EXPECT_EQ(VZasciiLength("abc"), 3u);

  struct CopyCase {
    const char *source;
    uint32_t n;
    const char *want;
  };
  // n counts characters without the terminator: n=3 writes "hel" and a zero, four bytes. n=200
  // into 16 bytes works because copying stops at the end of the source, with no zero padding as
  // strncpy would add.
  for (const CopyCase &c :
       {CopyCase{"hello", 3, "hel"}, CopyCase{"hello", 5, "hello"}, CopyCase{"hello", 200, "hello"},
        CopyCase{"hello", 0, ""}, CopyCase{"", 4, ""}}) {
    SCOPED_TRACE(testing::Message() << c.source << " n=" << c.n);
    char destination[16];
    std::memset(destination, '#', sizeof destination);
    VZNCopyAscii(destination, c.source, c.n);
    const size_t length = std::strlen(c.want);
    EXPECT_STREQ(destination, c.want);
    // Nothing past the terminator is written: callers size the buffer for it.
    for (size_t i = length + 1; i < sizeof destination; ++i) EXPECT_EQ(destination[i], '#') << i;
  }

  char joined[16] = "ab";
  VZAppendAscii(joined, "");
  EXPECT_STREQ(joined, "ab");
  VZAppendAscii(joined, "cd");
  VZAppendAscii(joined, "e");
  EXPECT_STREQ(joined, "abcde");
}

TEST_F(PlatformContract, MemoryFunctions) {
  void *a = VZMalloc(0);
  void *b = VZMalloc(0);
  EXPECT_NE(a, nullptr) << "null must mean no memory";
  EXPECT_NE(a, b);
  VZFree(a);
  VZFree(b);
  VZFree(nullptr);

  auto *block = static_cast<uint8_t *>(VZMalloc(64));
  ASSERT_NE(block, nullptr);
  VZMemset(block, 0x11, 64);
  VZMemset(block + 8, 0xee, 40);
  // A length of 0 must write nothing, so block[0] stays 0x11. The expected layout is 0x11 at 0 to
  // 7, 0xee at 8 to 47 and 0x11 from 48 on.
  VZMemset(block, 0x00, 0);
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(block[i], i >= 8 && i < 48 ? 0xee : 0x11) << i;
  VZFree(block);
}

}  // namespace
}  // namespace vz::test::contract
