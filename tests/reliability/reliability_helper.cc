// The processes of the crash and follower tests, on the shipped shared
// library and our POSIX platform.
//
//   reliability_helper write INDEX SEED COUNT FLUSH PAUSE_US PROGRESS
//     Recreates INDEX by name and appends the COUNT entries of SEED's
//     sequence, sleeping PAUSE_US after each; then closes. PROGRESS (16 bytes,
//     made by the caller) receives the phase reached and the number of adds
//     that returned VZ_OK, for a caller that kills this process.
//   reliability_helper follow INDEX SEED COUNT TIMEOUT_S
//     Waits for INDEX, follows it to its end and checks every entry against
//     SEED's sequence; prints one line of figures.
// Exit status 0 when all went as it should; a message on stderr otherwise.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "entry_sequence.h"
#include "vz_mpeg_system_index.h"

namespace {

using vz::reliability::EntrySequence;
using vz::reliability::SequenceEntry;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPid = 0x1E1;

// Phases in the progress file, in the order the writer reaches them.
enum Phase : uint64_t { kStarted = 1, kCreated = 2, kPrepared = 3, kClosed = 4 };

int Fail(const char *what, VZStatus status) {
  std::fprintf(stderr, "reliability_helper: %s: status %d\n", what, static_cast<int>(status));
  return 2;
}

uint64_t Number(const char *text) { return std::strtoull(text, nullptr, 10); }

class Progress {
 public:
  explicit Progress(const char *path) {
    const int fd = open(path, O_RDWR);
    if (fd >= 0) {
      void *map = mmap(nullptr, 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      close(fd);
      if (map != MAP_FAILED) {
        words_ = static_cast<uint64_t *>(map);
      }
    }
  }
  bool ok() const { return words_ != nullptr; }
  void Set(uint64_t phase, uint64_t added) {
    __atomic_store_n(&words_[1], added, __ATOMIC_RELEASE);
    __atomic_store_n(&words_[0], phase, __ATOMIC_RELEASE);
  }

 private:
  uint64_t *words_ = nullptr;
};

int Write(char **argv) {
  const char *index = argv[0];
  EntrySequence sequence(Number(argv[1]), Number(argv[2]));
  const uint64_t count = Number(argv[2]);
  const auto flush = static_cast<uint8_t>(Number(argv[3]));
  const uint64_t pause_us = Number(argv[4]);
  Progress progress(argv[5]);
  if (!progress.ok()) {
    return Fail("progress file", 0);
  }
  progress.Set(kStarted, 0);
  VZMpegSystemIndex *writer = nullptr;
  VZStatus status = VZMpegSystemIndex_create_file(&writer, index, flush);
  if (status != VZ_OK) {
    return Fail("create_file", status);
  }
  progress.Set(kCreated, 0);
  if ((status = VZMpegSystemIndex_prepare_stream_pid(writer, kPid)) != VZ_OK) {
    return Fail("prepare_stream_pid", status);
  }
  progress.Set(kPrepared, 0);
  const Clock::time_point start = Clock::now();
  for (uint64_t i = 0; i < count; ++i) {
    const SequenceEntry e = sequence.Next();
    status = VZMpegSystemIndex_add_next_entry(writer, e.pts, e.position, e.tag, e.base_increment);
    if (status != VZ_OK) {
      return Fail("add_next_entry", status);
    }
    progress.Set(kPrepared, i + 1);
    if (i == 0 && (status = VZMpegSystemIndex_set_first_last_pts(writer, e.pts, 0, 1)) != VZ_OK) {
      return Fail("set first PTS", status);
    }
    if (i % 64 == 63 &&
        (status = VZMpegSystemIndex_set_first_last_pts(writer, 0, e.pts, 0)) != VZ_OK) {
      return Fail("set last PTS", status);
    }
    if (pause_us != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if ((status = VZMpegSystemIndex_close(writer)) != VZ_OK) {
    return Fail("close", status);
  }
  progress.Set(kClosed, count);
  std::printf("write: entries %" PRIu64 " seconds %.3f entries/s %.0f\n", count, seconds,
              seconds > 0 ? static_cast<double>(count) / seconds : 0.0);
  return 0;
}

bool Same(const SequenceEntry &e, uint64_t pts, uint64_t position, uint32_t tag) {
  return e.pts == pts && e.position == position && e.tag == tag;
}

int Follow(char **argv) {
  const char *index = argv[0];
  EntrySequence sequence(Number(argv[1]), Number(argv[2]));
  const uint64_t count = Number(argv[2]);
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(Number(argv[3]));
  const auto nap = [] { std::this_thread::sleep_for(std::chrono::microseconds(100)); };

  // The writer may not have created the file, or prepared its stream, yet.
  VZMpegSystemIndex *reader = nullptr;
  VZStatus status;
  while ((status = VZMpegSystemIndex_load_file(&reader, index)) != VZ_OK) {
    if (status != VZ_OPEN_FAILED || Clock::now() > deadline) {
      return Fail("load_file", status);
    }
    nap();
  }
  while ((status = VZMpegSystemIndex_select_stream_pid(reader, kPid)) != VZ_OK) {
    if (status != VZ_ERROR || Clock::now() > deadline) {
      return Fail("select_stream_pid", status);
    }
    nap();
  }
  uint64_t seen = 0;
  uint64_t pending = 0;
  Clock::time_point first_seen;
  for (;;) {
    uint64_t pts = 0;
    uint64_t position = 0;
    uint32_t tag = 0;
    status = VZMpegSystemIndex_get_next_entry(reader, &pts, &position, &tag);
    if (status == VZ_OK) {
      if (seen == 0) {
        first_seen = Clock::now();
      }
      if (seen == count) {
        std::fprintf(stderr, "follow: an entry beyond the %" PRIu64 " appended\n", count);
        return 1;
      }
      const SequenceEntry e = sequence.Next();
      if (!Same(e, pts, position, tag)) {
        std::fprintf(stderr,
                     "follow: entry %" PRIu64 " is {%" PRIu64 ", %" PRIu64 ", %" PRIu32
                     "}, appended {%" PRIu64 ", %" PRIu64 ", %" PRIu32 "}\n",
                     seen, pts, position, tag, e.pts, e.position, e.tag);
        return 1;
      }
      ++seen;
      continue;
    }
    if (status == VZ_NO_MORE_ENTRIES) {
      break;
    }
    // VZ_ERROR: the stream has no entries yet.
    if ((status != VZ_PENDING && !(status == VZ_ERROR && seen == 0)) || Clock::now() > deadline) {
      std::fprintf(stderr, "follow: status %d after %" PRIu64 " entries\n",
                   static_cast<int>(status), seen);
      return 1;
    }
    ++pending;
    nap();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - first_seen).count();
  VZMpegSystemIndex_close(reader);
  if (seen != count) {
    std::fprintf(stderr, "follow: %" PRIu64 " entries of %" PRIu64 "\n", seen, count);
    return 1;
  }
  std::printf("follow: entries %" PRIu64 " seconds %.3f entries/s %.0f pending %" PRIu64 "\n", seen,
              seconds, seconds > 0 ? static_cast<double>(seen) / seconds : 0.0, pending);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 8 && std::strcmp(argv[1], "write") == 0) {
    return Write(argv + 2);
  }
  if (argc == 6 && std::strcmp(argv[1], "follow") == 0) {
    return Follow(argv + 2);
  }
  std::fprintf(stderr,
               "usage: %s write INDEX SEED COUNT FLUSH PAUSE_US PROGRESS\n"
               "       %s follow INDEX SEED COUNT TIMEOUT_S\n",
               argv[0], argv[0]);
  return 64;
}
