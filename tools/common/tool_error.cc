/*
 * Turns library and platform statuses into text for error messages, and prints warnings to stderr.
 * DescribeStatus() starts from StatusName() and adds the system's reason for failed opens and I/O
 * errors.
 */
#include "common/tool_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vz_platform_posix.h"

namespace vz::tool {

void Warn(const std::string &message) {
  std::fprintf(stderr, "mpegidx: warning: %s\n", message.c_str());
}

std::string StatusName(VZStatus status) {
  const char *name = nullptr;
  if (VZMpegSystemIndex_get_status_name(status, &name) == VZ_OK) {
    return name;
  }
  // Not the library's own: a status of the POSIX platform, passed through.
  switch (status) {
    case VZ_POSIX_BAD_HANDLE:
      return "VZ_POSIX_BAD_HANDLE";
    case VZ_POSIX_BAD_ORIGIN:
      return "VZ_POSIX_BAD_ORIGIN";
    case VZ_POSIX_BAD_OFFSET:
      return "VZ_POSIX_BAD_OFFSET";
    case VZ_POSIX_NOT_WRITABLE:
      return "VZ_POSIX_NOT_WRITABLE";
    case VZ_POSIX_BAD_ARGUMENT:
      return "VZ_POSIX_BAD_ARGUMENT";
    case VZ_POSIX_IO_ERROR:
      return "VZ_POSIX_IO_ERROR";
    default:
      // A status neither side names still shows its number.
      return "status " + std::to_string(status);
  }
}

std::string DescribeStatus(VZStatus status) {
  std::string text = StatusName(status);
  // The platform's last error is read at the time of this call, so describe a failure before
  // making further platform calls. Zero adds no reason.
  const int error = VZPosixLastError();
  if (status == VZ_OPEN_FAILED && error != 0) {
    text += " (" + DescribeOpenError(error) + ")";
  } else if (status == VZ_POSIX_IO_ERROR && error != 0) {
    text += std::string(" (") + std::strerror(error) + ")";
  }
  return text;
}

std::string DescribeOpenError(int error) {
  switch (error) {
    case EWOULDBLOCK:
      return "another process is writing this index";
    case ENXIO:
    // Opening a folder for writing gives EISDIR; a FIFO without a reader gives ENXIO when opened
    // for writing without blocking.
    case EISDIR:
      return "not a regular file";
    default:
      return std::strerror(error);
  }
}

}  // namespace vz::tool
