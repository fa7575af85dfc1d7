/*
 * Gives read-only access to one regular file through a single descriptor, held from construction
 * to destruction. Read(), Rewind() and Seek() share the descriptor's position, while ReadAt()
 * leaves it alone. Size() and Identity() ask the open descriptor, so renaming the file does not
 * affect them.
 */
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

const char *KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO or pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  return "another kind of file";
}

}  // namespace

StreamFile::StreamFile(const std::string &path) : path_(path) {
  // Without blocking, so that a FIFO is turned away rather than waited on.
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0) throw ToolError(path + ": cannot open: " + SystemError());
  // Closes the descriptor before throwing, because the destructor does not run for a constructor
  // that throws. The reason is built before the call, so errno is read before close() can change
  // it.
  auto refuse = [&](const std::string &why) {
    close(fd_);
    fd_ = -1;
    throw ToolError(path + ": " + why);
  };
  struct stat info {};
  if (fstat(fd_, &info) != 0) refuse("cannot stat: " + SystemError());
  // A pipe, FIFO or device has no size to follow nor bytes to read twice.
  if (!S_ISREG(info.st_mode)) {
    refuse(std::string("not a transport stream (not a regular file but ") + KindOf(info.st_mode) +
           "; save it to a file first)");
  }
  // Clears O_NONBLOCK, which was wanted only for the open; F_SETFL leaves the access mode as it
  // is.
  if (fcntl(fd_, F_SETFL, 0) != 0) refuse("cannot open: " + SystemError());
  // The whole file is read once from start to end.
  posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

StreamFile::~StreamFile() {
  if (fd_ >= 0) close(fd_);
}

// May return fewer bytes than asked, so a short count alone does not mean the end. A read
// interrupted by a signal before any data arrives is tried again.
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
    // Continues after a short read: if 100 of 188 bytes arrive, the next call asks for 88 at
    // offset + 100.
    const ssize_t count = pread(fd_, buffer + done, size - done, static_cast<off_t>(offset + done));
    if (count < 0 && errno == EINTR) continue;
    // End of file and a read error both give false, and the buffer may then be partly filled.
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

// Asked afresh on each call, so growth of the file shows.
uint64_t StreamFile::Size() const {
  struct stat info {};
  if (fstat(fd_, &info) != 0) throw ToolError(path_ + ": cannot stat: " + SystemError());
  return static_cast<uint64_t>(info.st_size);
}

std::pair<uint64_t, uint64_t> StreamFile::Identity() const {
  struct stat info {};
  if (fstat(fd_, &info) != 0) throw ToolError(path_ + ": cannot stat: " + SystemError());
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

}  // namespace vz::tool
