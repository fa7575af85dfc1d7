/*
 * Derives an index file's name from a stream's name by cutting the extension, if there is one, and
 * appending the index extension.
 */
#include "vz_mpeg_system_index.h"
#include "vz_platform.h"

namespace {
constexpr char kIndexExtension[] = ".idx";
}

extern "C" VZStatus VZMpegSystemIndex_get_index_name(const char *stream_name, char *index_name) {
  if (stream_name == nullptr || index_name == nullptr) {
    return VZ_INVALID_POINTER;
  }
  const uint32_t length = VZasciiLength(stream_name);
  // Only a '.' inside the last path component starts an extension.
  uint32_t cut = length;
  // Starts at the terminator, so an empty name is handled too; i is signed to end at -1. For
  // "dir/movie.ts" cut becomes 9; for "a.b/c" the slash stops the scan and cut stays 5.
  for (int64_t i = length; i >= 0; --i) {
    const char c = stream_name[i];
    if (c == '.') {
      cut = static_cast<uint32_t>(i);
      break;
    }
    if (c == '/') {
      break;
    }
  }
  VZNCopyAscii(index_name, stream_name, cut);
  VZAppendAscii(index_name, kIndexExtension);
  return VZ_OK;
}
