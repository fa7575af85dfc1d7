// Errors that end a command (a one-line message and the exit status), and
// warnings that do not.
#pragma once

#include <stdexcept>
#include <string>

#include "vz_mpeg_system_index.h"

namespace vz::tool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;

class ToolError : public std::runtime_error {
 public:
  explicit ToolError(const std::string &message, int exit_code = kExitError)
      : std::runtime_error(message), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

// "mpegidx: warning: MESSAGE" on stderr.
void Warn(const std::string &message);

// "VZ_NO_MORE_ENTRIES", "VZ_POSIX_IO_ERROR", or "status N".
std::string StatusName(VZStatus status);
// The status name, with the system error behind a platform failure.
std::string DescribeStatus(VZStatus status);
// Why our platform refused to open a file, from its VZPosixLastError.
std::string DescribeOpenError(int error);

}  // namespace vz::tool
