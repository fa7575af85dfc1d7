// Child processes and scratch directories for the tests that kill and follow
// real writers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vz::reliability {

class Child {
 public:
  // Starts argv[0] with the rest as arguments. With capture_output its stdout
  // goes to a pipe, read by Wait; stderr stays the test's.
  Child(const std::vector<std::string> &argv, bool capture_output);
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  Child(Child &&other) noexcept;
  // A child still running is killed and reaped.
  ~Child();

  bool started() const { return pid_ > 0; }
  void Kill();
  // The wait status once the child exited; -1 when it had to be killed
  // after the timeout.
  int Wait(std::chrono::milliseconds timeout);
  // True when the child has exited (and is reaped); *status gets its status.
  bool Exited(int *status);
  const std::string &output() const { return output_; }

 private:
  void Drain();

  pid_t pid_ = -1;
  int status_ = -1;  // once reaped
  int out_fd_ = -1;
  std::string output_;
};

// A fresh directory under $TMPDIR (or /tmp), removed with its files by the
// destructor.
class ScratchDir {
 public:
  ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  ~ScratchDir();
  std::string Path(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A count from the environment, for the script's larger runs.
uint64_t EnvCount(const char *name, uint64_t fallback);

}  // namespace vz::reliability
