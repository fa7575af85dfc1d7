/*
 * Spawns a process, optionally with its stdout on a pipe, and follows it through one pid that is
 * set to -1 once the child is reaped. Exited polls and Wait repeats that poll until a deadline,
 * then kills; both collect the piped output only after reaping. Scratch directories and numeric
 * environment settings are handled here too.
 */
#include "child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace vz::reliability {

Child::Child(const std::vector<std::string> &argv, bool capture_output) {
  std::vector<char *> args;
  for (const std::string &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (capture_output) {
    // Both ends close on exec; the dup2 copy on stdout does not inherit the flag, so it is the
    // child's only write end.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  }
  const int error = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (capture_output) {
    // While the parent held this end open, read in Drain would never see end of file.
    close(pipe_fds[1]);
    out_fd_ = pipe_fds[0];
  }
  if (error != 0) {
    pid_ = -1;
  }
}

Child::Child(Child &&other) noexcept
    : pid_(other.pid_),
      status_(other.status_),
      out_fd_(other.out_fd_),
      output_(std::move(other.output_)) {
  // Leaves the source's destructor nothing to kill, reap or close.
  other.pid_ = -1;
  other.out_fd_ = -1;
}

Child::~Child() {
  if (pid_ > 0) {
    Kill();
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_fd_ >= 0) {
    close(out_fd_);
  }
}

void Child::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
  }
}

void Child::Drain() {
  if (out_fd_ < 0) {
    return;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(out_fd_, buffer, sizeof buffer)) > 0) {
    output_.append(buffer, static_cast<size_t>(n));
  }
  close(out_fd_);
  out_fd_ = -1;
}

bool Child::Exited(int *status) {
  // WNOHANG makes waitpid return 0 while the child runs. Clearing pid_ after the reap keeps Kill
  // from signalling a reused pid.
  if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) {
    pid_ = -1;
    Drain();
  }
  *status = status_;
  return pid_ <= 0;
}

int Child::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (!Exited(&status)) {
    // Tested after the poll, so even a zero timeout notices a child that has already exited.
    if (std::chrono::steady_clock::now() > deadline) {
      Kill();
      waitpid(pid_, &status_, 0);
      pid_ = -1;
      Drain();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status;
}

ScratchDir::ScratchDir() {
  const char *base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/vz-reliability-XXXXXX";
  // mkdtemp overwrites the X characters in place, so pattern then holds the real name.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  if (DIR *dir = opendir(path_.c_str())) {
    while (const dirent *e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") {
        unlink(Path(name).c_str());
      }
    }
    closedir(dir);
  }
  rmdir(path_.c_str());
}

uint64_t EnvCount(const char *name, uint64_t fallback) {
  const char *value = std::getenv(name);
  if (value == nullptr || value[0] == '\0') {
    return fallback;
  }
  // Text without leading digits gives 0, not the fallback.
  return std::strtoull(value, nullptr, 10);
}

}  // namespace vz::reliability
