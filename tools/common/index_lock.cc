#include "common/index_lock.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/tool_error.h"
#include "vz_platform_posix.h"

namespace vz::tool {

IndexNameLock::IndexNameLock(const std::string &path) : path_(path) { Take(); }

IndexNameLock::~IndexNameLock() { Release(); }

void IndexNameLock::Take() {
  if (file_ != 0) return;
  // A link at the name is replaced, not written through: the file it points
  // to is none of our concern.
  struct stat info {};
  if (lstat(path_.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return;
  file_ = VZPosixHoldWriterLock(path_.c_str());
  if (file_ != 0) return;
  // No file yet, or one we may not read but may still replace: nothing to lock.
  const int error = VZPosixLastError();
  if (error != ENOENT && error != EACCES) throw ToolError(path_ + ": " + DescribeOpenError(error));
}

void IndexNameLock::Release() {
  if (file_ == 0) return;
  VZCloseFile(file_);
  file_ = 0;
}

}  // namespace vz::tool
