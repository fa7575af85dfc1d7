/*
 * Converts a segment by running ffmpeg on two in-memory files, one as its stdin and one as its
 * stdout. Convert fills the first, waits for a free slot, lets Arguments build the command line
 * and Run start and watch the process, then reads the second file back. Acquire and Release count
 * the slots under mutex_, so callers on several threads share one limit. Failures surface as
 * ToolError, and the slot is given back before they do.
 */
#include "segment/transcoder.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/tool_error.h"

extern char **environ;

namespace vz::tool {
namespace {

// A segment of a few seconds converts in well under this on any machine
// that can play it; one that does not is given up.
constexpr auto kConvertLimit = std::chrono::seconds(120);
// ffmpeg's end is noticed up to about this late, since Run polls for it.
constexpr auto kPollStep = std::chrono::milliseconds(5);

// Closes its descriptor when it goes out of scope. It cannot be copied, as two owners would close
// the same number twice, the second time perhaps after another thread has been given it.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {
    // The destructor does not run after a throw here, so -1 is never closed.
    if (fd_ < 0) throw ToolError(std::string("cannot transcode: ") + std::strerror(errno));
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  ~Descriptor() { close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

// write may take fewer bytes than offered, so the rest is offered again from `done`. A count of 0
// is an error too, since retrying it could go on without end.
void WriteAll(int fd, const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) throw ToolError("cannot transcode: the segment cannot be handed over");
    done += static_cast<size_t>(count);
  }
}

// The child writes through a duplicate that shares this descriptor's file offset, which is left at
// the end of the output. pread names its own offset and so starts at byte 0 without a seek.
std::string ReadAll(int fd) {
  struct stat info {};
  if (fstat(fd, &info) != 0) throw ToolError("cannot transcode: the output cannot be read");
  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t count =
        pread(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    have += static_cast<size_t>(count);
  }
  bytes.resize(have);
  return bytes;
}

// args[0] is the program itself, as Run takes both the path and argv from this list. The question
// mark in "0:a:0?" makes audio optional, so a segment with only video still converts, while one
// without video fails.
std::vector<std::string> Arguments(const std::string &ffmpeg, Conversion conversion,
                                   std::optional<uint64_t> from_ticks) {
  std::vector<std::string> args = {ffmpeg,  "-hide_banner", "-loglevel", "error",  "-copyts",
                                   "-f",    "mpegts",       "-i",        "pipe:0", "-map",
                                   "0:v:0", "-map",         "0:a:0?"};
  if (from_ticks) {
    // With -copyts an output -ss is on the input's own clock; a millisecond
    // early, so that rounding keeps the first picture.
    char seconds[32];
    constexpr double kTicksPerSecond = 90000.0;
    constexpr double kEarly = 0.001;
    // 900000 ticks are 10 s and give "9.999000"; 0 ticks would give -0.001 and are raised to 0.
    std::snprintf(seconds, sizeof seconds, "%.6f",
                  std::max(0.0, static_cast<double>(*from_ticks) / kTicksPerSecond - kEarly));
    args.insert(args.end(), {"-ss", seconds});
  }
  if (conversion == Conversion::kAll) {
    // Fast enough for live SD and HD on a few cores; yuv420p and the main
    // profile are what every browser decodes.
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt",
                             "yuv420p", "-profile:v", "main"});
  } else {
    args.insert(args.end(), {"-c:v", "copy"});
  }
  // Audio is encoded anew even when the video is copied. The two zero mux options keep the muxer
  // from adding its default delay to the kept timestamps.
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "160k", "-ac", "2", "-muxdelay", "0",
                           "-muxpreload", "0", "-f", "mpegts", "pipe:1"});
  return args;
}

// Runs ffmpeg with `input` as its stdin and `output` as its stdout; the
// exit status, or nullopt when it was stopped for taking too long.
std::optional<int> Run(const std::vector<std::string> &args, int input, int output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates made as 0 and 1 do not inherit close-on-exec, so they stay open in ffmpeg while
  // the memfd originals close.
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  std::vector<char *> argv;
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn has
  // returned.
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  // The server's threads block SIGINT and SIGTERM; ffmpeg takes them as
  // usual.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) {
    throw ToolError(args[0] + ": cannot run: " + std::strerror(spawned));
  }
  // Only the run counts towards the limit, not the wait for a slot. The steady clock keeps a
  // change of the system time from cutting it short.
  const auto deadline = std::chrono::steady_clock::now() + kConvertLimit;
  int status = 0;
  while (true) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) throw ToolError("cannot transcode: lost the ffmpeg process");
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      // A killed child must still be waited for, or it stays behind as a zombie.
      waitpid(child, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  // Death by a signal becomes -1, which Convert reports as a failed exit status; nullopt is left
  // to mean the time limit alone.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Folders can pass the X_OK test as well, hence the check for a regular file.
bool IsExecutable(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> FindFfmpeg() {
  if (const char *chosen = std::getenv("MPEGIDX_FFMPEG")) {
    // A set but unusable MPEGIDX_FFMPEG ends the search; the PATH is not tried instead.
    if (*chosen == '\0' || !IsExecutable(chosen)) return std::nullopt;
    return std::string(chosen);
  }
  const char *path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // For "/usr/bin:/bin" (13 characters) the first colon is at 8, so the next start is 9; the last
  // folder ends at 13, start becomes 14 and the loop stops.
  while (start <= folders.size()) {
    const size_t colon = std::min(folders.find(':', start), folders.size());
    const std::string folder = folders.substr(start, colon - start);
    // Empty and relative entries would depend on the working folder and are passed over.
    if (!folder.empty() && folder[0] == '/' && IsExecutable(folder + "/ffmpeg")) {
      return folder + "/ffmpeg";
    }
    start = colon + 1;
  }
  return std::nullopt;
}

// Zero slots count as one, as Acquire would otherwise wait for ever.
Transcoder::Transcoder(std::string ffmpeg, unsigned slots)
    : ffmpeg_(std::move(ffmpeg)), free_slots_(slots == 0 ? 1 : slots) {}

void Transcoder::Acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  freed_.wait(lock, [this] { return free_slots_ > 0; });
  --free_slots_;
}

void Transcoder::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++free_slots_;
  }
  freed_.notify_one();
}

std::string Transcoder::Convert(const std::string &segment, Conversion conversion,
                                std::optional<uint64_t> from_ticks) {
  // Returned unchanged without taking a slot; from_ticks has no effect here.
  if (conversion == Conversion::kNone) return segment;
  const Descriptor input(memfd_create("mpegidx-transcode-in", MFD_CLOEXEC));
  const Descriptor output(memfd_create("mpegidx-transcode-out", MFD_CLOEXEC));
  WriteAll(input.get(), segment);
  // Writing left the shared offset at the end, where ffmpeg would find no input.
  lseek(input.get(), 0, SEEK_SET);
  Acquire();
  std::optional<int> status;
  try {
    status = Run(Arguments(ffmpeg_, conversion, from_ticks), input.get(), output.get());
  } catch (...) {
    // Without this a failed start would lose its slot for good, and later conversions would in the
    // end all block in Acquire.
    Release();
    throw;
  }
  Release();
  if (!status) throw ToolError("ffmpeg took too long to transcode a segment");
  if (*status != 0) {
    throw ToolError("ffmpeg could not transcode a segment (exit status " + std::to_string(*status) +
                    ")");
  }
  return ReadAll(output.get());
}

}  // namespace vz::tool
