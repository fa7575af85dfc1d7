#include "common/stream_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/tool_error.h"

namespace vz::tool {
namespace {

std::string SystemError() { return std::strerror(errno); }

}  // namespace

StreamFile::StreamFile(const std::string &path) : path_(path) {
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw ToolError(path + ": cannot open: " + SystemError());
  struct stat info {};
  if (fstat(fd_, &info) != 0 || S_ISDIR(info.st_mode)) {
    close(fd_);
    fd_ = -1;
    throw ToolError(path + ": not a transport stream (not a file)");
  }
  // The whole file is read once from start to end.
  posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

StreamFile::~StreamFile() {
  if (fd_ >= 0) close(fd_);
}

size_t StreamFile::Read(uint8_t *buffer, size_t size) {
  while (true) {
    const ssize_t count = read(fd_, buffer, size);
    if (count >= 0) return static_cast<size_t>(count);
    if (errno != EINTR) throw ToolError(path_ + ": read failed: " + SystemError());
  }
}

bool StreamFile::ReadAt(uint64_t offset, uint8_t *buffer, size_t size) const {
  size_t done = 0;
  while (done < size) {
    const ssize_t count = pread(fd_, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<size_t>(count);
  }
  return true;
}

void StreamFile::Rewind() {
  if (lseek(fd_, 0, SEEK_SET) != 0) throw ToolError(path_ + ": cannot seek: " + SystemError());
}

void StreamFile::Seek(uint64_t offset) {
  if (lseek(fd_, static_cast<off_t>(offset), SEEK_SET) != static_cast<off_t>(offset))
    throw ToolError(path_ + ": cannot seek: " + SystemError());
}

uint64_t StreamFile::Size() const {
  struct stat info {};
  if (fstat(fd_, &info) != 0) throw ToolError(path_ + ": cannot stat: " + SystemError());
  return static_cast<uint64_t>(info.st_size);
}

}  // namespace vz::tool
