/*
 * Writes one index through the library: the constructor opens the file twice and creates a handle,
 * PrepareStream() and Add() fill it, and Finish() closes it. A writer destroyed before Finish()
 * gives up its handle without closing it. Restart() empties the file and creates a fresh handle
 * over the same open file. Failures become ToolError, except in Add(), which hands the status
 * back.
 */
#include "common/index_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/tool_error.h"

namespace vz::tool {
namespace {

// Writers left open on purpose stay reachable until the process ends (a
// leak checker at exit sees them); the list is never destroyed for that.
std::vector<VZMpegSystemIndex *> &AbandonedWriters() {
  static auto *writers = new std::vector<VZMpegSystemIndex *>();
  return *writers;
}

}  // namespace

IndexWriter::IndexWriter(const std::string &path, bool flush) : path_(path), flush_(flush) {
  file_ = VZOpenFile(path.c_str(), VZ_OPEN_WRITE);
  if (file_ == 0) {
    throw ToolError(path + ": cannot create the index: " + DescribeStatus(VZ_OPEN_FAILED));
  }
  // Without O_CREAT this relies on the open above having made the file. O_NOFOLLOW refuses a
  // symbolic link as the last part of the path.
  truncating_fd_ = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (truncating_fd_ < 0) {
    // Saved first, since closing the file may overwrite errno.
    const int error = errno;
    VZCloseFile(file_);
    throw ToolError(path + ": cannot create the index: " + std::strerror(error));
  }
  try {
    Create();
  } catch (const ToolError &) {
    // The destructor does not run when a constructor throws, so both opens are undone here.
    close(truncating_fd_);
    VZCloseFile(file_);
    throw;
  }
}

IndexWriter::~IndexWriter() {
  Abandon();
  if (truncating_fd_ >= 0) close(truncating_fd_);
  // An abandoned handle still writes through file_, which stays open.
}

void IndexWriter::Create() {
  VZMpegSystemIndex *handle = nullptr;
  const VZStatus status = VZMpegSystemIndex_create(&handle, file_, flush_ ? 1 : 0);
  if (status != VZ_OK)
    throw ToolError(path_ + ": cannot create the index: " + DescribeStatus(status));
  handle_ = handle;
}

void IndexWriter::Check(VZStatus status, const char *what) const {
  if (status != VZ_OK) throw ToolError(path_ + ": " + what + ": " + DescribeStatus(status));
}

void IndexWriter::PrepareStream(uint32_t pid) {
  Check(VZMpegSystemIndex_prepare_stream_pid(handle_, pid), "cannot add the stream");
}

VZStatus IndexWriter::Add(uint64_t pts, uint64_t position, uint32_t tag, uint64_t base_increment) {
  return VZMpegSystemIndex_add_next_entry(handle_, pts, position, tag, base_increment);
}

void IndexWriter::SetFirstPts(uint64_t pts) {
  Check(VZMpegSystemIndex_set_first_last_pts(handle_, pts, 0, 1), "cannot store the first PTS");
}

void IndexWriter::SetLastPts(uint64_t pts) {
  Check(VZMpegSystemIndex_set_first_last_pts(handle_, 0, pts, 0), "cannot store the last PTS");
}

void IndexWriter::Finish() {
  // On failure this throws with handle_ still set, so the destructor goes on to abandon the
  // handle.
  Check(VZMpegSystemIndex_close(handle_), "cannot finish the index");
  handle_ = nullptr;
  VZCloseFile(file_);
  file_ = 0;
}

void IndexWriter::Abandon() {
  // Null after Finish() or an earlier Abandon(), which makes a repeated call harmless.
  if (handle_ == nullptr) return;
  AbandonedWriters().push_back(handle_);
  handle_ = nullptr;
}

void IndexWriter::Restart() {
  Abandon();
  if (ftruncate(truncating_fd_, 0) != 0) {
    throw ToolError(path_ + ": cannot empty the index: " + std::strerror(errno));
  }
  // Emptying through the other descriptor does not move the position of file_, so it is set back
  // to the start before Create().
  Check(VZSeekFile(file_, 0, VZ_SEEK_START), "cannot rewrite the index");
  Create();
}

}  // namespace vz::tool
