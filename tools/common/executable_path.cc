/*
 * Asks Linux through `/proc/self/exe`, and adds the closing NUL itself because readlink writes
 * none.
 */
#include "common/executable_path.h"

#include <limits.h>
#include <unistd.h>

#include <filesystem>

namespace vz::tool {

std::optional<std::string> ExecutableDirectory() {
  char path[PATH_MAX];
  const ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
  if (size <= 0) return std::nullopt;
  path[size] = '\0';
  return std::filesystem::path(path).parent_path().string();
}

}  // namespace vz::tool
