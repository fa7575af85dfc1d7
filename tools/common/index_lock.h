// Keeps other writers off an index name while mpegidx works on it: the lock
// libvzplatform's writers take, held on the file that has the name now.
#pragma once

#include <string>

#include "vz_platform.h"

namespace vz::tool {

class IndexNameLock {
 public:
  // Takes the lock when a file has the name (not a symbolic link, which is
  // replaced rather than written through); throws ToolError when another
  // process is writing it or the name is no regular file.
  explicit IndexNameLock(const std::string &path);
  IndexNameLock(const IndexNameLock &) = delete;
  IndexNameLock &operator=(const IndexNameLock &) = delete;
  ~IndexNameLock();

  // Takes the lock unless held, since a file may have got the name after
  // the constructor found none; throws as the constructor.
  void Take();
  // Lets a writer of this process have the name.
  void Release();

 private:
  std::string path_;
  VZFile file_ = 0;
};

}  // namespace vz::tool
