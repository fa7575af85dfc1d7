#include "common/temp_index.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/tool_error.h"

namespace vz::tool {
namespace {

constexpr char kTempSuffix[] = ".tmp-XXXXXX";
constexpr mode_t kFileMode = 0666;  // as a newly created file, less the umask

mode_t CurrentUmask() {
  const mode_t mask = umask(0);
  umask(mask);
  return mask;
}

}  // namespace

TempIndex::TempIndex(const std::string &final_path) : final_path_(final_path) {
  std::string pattern = final_path + kTempSuffix;
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    throw ToolError(final_path +
                    ": cannot create a file beside the index: " + std::strerror(errno));
  }
  // mkstemp makes the file private; the index should be as any new file.
  fchmod(fd, kFileMode & ~CurrentUmask());
  close(fd);
  path_ = name.data();
}

TempIndex::~TempIndex() {
  if (!committed_) unlink(path_.c_str());
}

void TempIndex::Commit() {
  if (std::rename(path_.c_str(), final_path_.c_str()) != 0) {
    throw ToolError(final_path_ + ": cannot rename " + path_ + " to it: " + std::strerror(errno));
  }
  committed_ = true;
}

}  // namespace vz::tool
