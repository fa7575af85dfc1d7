#include "common/replacement.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "common/tool_error.h"

namespace vz::tool {
namespace {

// Temporaries are FINAL.mpegidx-tmp-XXXXXX, FINAL cut short so that the
// whole stays within the longest name a folder takes.
constexpr char kTempMarker[] = ".mpegidx-tmp-";
constexpr size_t kRandomChars = 6;
constexpr size_t kTempExtra = sizeof kTempMarker - 1 + kRandomChars;
constexpr int kCreateAttempts = 100;
constexpr mode_t kNewFileMode = 0666;  // as any new file, less the umask

std::string SystemError() { return std::strerror(errno); }

struct NameParts {
  std::string folder;  // "." for a bare name
  std::string name;
};

NameParts Split(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string TempPrefix(const std::string &name) {
  return name.substr(0, std::min(name.size(), NAME_MAX - kTempExtra)) + kTempMarker;
}

// The writers' claim on a temporary: a lock of the open file itself (not
// the process), so that it lives exactly as long as the writer's
// descriptor, and no other descriptor of the process can drop it.
bool LockTemporary(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
#else
  return fcntl(fd, F_SETLK, &lock) == 0;
#endif
}

bool SameFile(int fd, const std::string &path) {
  struct stat open_info {};
  struct stat named_info {};
  return fstat(fd, &open_info) == 0 && lstat(path.c_str(), &named_info) == 0 &&
         open_info.st_dev == named_info.st_dev && open_info.st_ino == named_info.st_ino;
}

// A temporary whose lock can be taken has no writer any more.
void RemoveIfAbandoned(const std::string &path) {
  const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  struct stat info {};
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && LockTemporary(fd) && SameFile(fd, path)) {
    unlink(path.c_str());
  }
  close(fd);
}

void RemoveAbandonedTemporaries(const NameParts &parts) {
  const std::string prefix = TempPrefix(parts.name);
  DIR *folder = opendir(parts.folder.c_str());
  if (folder == nullptr) return;
  while (const dirent *entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.size() == prefix.size() + kRandomChars && name.compare(0, prefix.size(), prefix) == 0)
      RemoveIfAbandoned(parts.folder + "/" + name);
  }
  closedir(folder);
}

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

// That of the regular file the name holds, else that of a new file.
mode_t ModeFor(const std::string &final_path) {
  struct stat info {};
  if (lstat(final_path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return info.st_mode & 07777;
  return kNewFileMode & ~CurrentUmask();
}

std::string RandomChars() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  std::uniform_int_distribution<size_t> pick(0, sizeof kChars - 2);
  std::string text;
  for (size_t i = 0; i < kRandomChars; ++i) text += kChars[pick(device)];
  return text;
}

void SyncFolder(const std::string &folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw ToolError(folder + ": cannot open the folder to sync it: " + SystemError());
  const int result = fsync(fd);
  const int error = errno;
  close(fd);
  // Some file systems cannot sync a folder; they order the rename themselves.
  if (result != 0 && error != EINVAL && error != ENOTSUP) {
    throw ToolError(folder + ": cannot sync the folder: " + std::strerror(error));
  }
}

}  // namespace

Replacement::Replacement(const std::string &final_path) : final_path_(final_path) {
  const NameParts parts = Split(final_path);
  RemoveAbandonedTemporaries(parts);
  const size_t slash = final_path.find_last_of('/');
  const std::string prefix =
      final_path.substr(0, slash == std::string::npos ? 0 : slash + 1) + TempPrefix(parts.name);
  const mode_t mode = ModeFor(final_path);
  for (int attempt = 0; attempt < kCreateAttempts && fd_ < 0; ++attempt) {
    const std::string candidate = prefix + RandomChars();
    const int fd =
        open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw ToolError(final_path + ": cannot create a file beside it: " + SystemError());
    }
    // Another run may have taken it for abandoned before the lock: then
    // the name is gone or another's, and a new one is made.
    if (LockTemporary(fd) && SameFile(fd, candidate)) {
      fd_ = fd;
      path_ = candidate;
    } else {
      close(fd);
    }
  }
  if (fd_ < 0) throw ToolError(final_path + ": cannot create a file beside it");
  fchmod(fd_, mode);
}

Replacement::~Replacement() {
  if (!committed_) unlink(path_.c_str());
  if (fd_ >= 0) close(fd_);
}

void Replacement::Commit() {
  if (fsync(fd_) != 0) throw ToolError(path_ + ": cannot sync: " + SystemError());
  if (std::rename(path_.c_str(), final_path_.c_str()) != 0) {
    throw ToolError(final_path_ + ": cannot rename " + path_ + " to it: " + SystemError());
  }
  committed_ = true;
  SyncFolder(Split(final_path_).folder);
}

void ReplaceLinkAt(const std::string &path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return;
  Replacement empty(path);
  empty.Commit();
}

}  // namespace vz::tool
