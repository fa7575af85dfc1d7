/*
 * Derives the name of one file from that of another by swapping what follows the stem, the path
 * without its last extension. The index name comes from the library instead, and finding a stream
 * also looks at the disk; the other names are built from text alone.
 */
#include "common/beside.h"

#include <limits.h>
#include <sys/stat.h>

#include <vector>

#include "common/tool_error.h"
#include "vz_mpeg_system_index.h"

namespace vz::tool {
namespace {

constexpr size_t kIndexNameExtra = 5;  // room get_index_name needs beyond the name

// The name without the extension of its last component (a leading dot
// starts no extension: `.idx` is a whole name).
std::string Stem(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  const bool has_extension = dot != std::string::npos && dot > name_start;
  return has_extension ? path.substr(0, dot) : path;
}

bool IsRegularFile(const std::string &path) {
  // stat follows links, so a link to a regular file counts; a missing file and a folder do not.
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string IndexBeside(const std::string &stream) {
  std::vector<char> name(stream.size() + kIndexNameExtra + 1, '\0');
  const VZStatus status = VZMpegSystemIndex_get_index_name(stream.c_str(), name.data());
  if (status != VZ_OK) throw ToolError(stream + ": cannot name the index: " + StatusName(status));
  return name.data();
}

std::string StreamBeside(const std::string &index) {
  const std::string stem = Stem(index);
  for (const char *extension : {".ts", ".m2ts", ".mts", ".trp", ".tp"}) {
    if (IsRegularFile(stem + extension)) return stem + extension;
  }
  // Returned without a file of that name, so the caller may still fail to open it.
  return stem + ".ts";
}

std::string PlaylistBeside(const std::string &index) { return Stem(index) + ".m3u8"; }

std::string InitSegmentBeside(const std::string &playlist) {
  constexpr char kInitSuffix[] = "-init.ts";
  const size_t slash = playlist.find_last_of('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  std::string stem = Stem(playlist);
  // NAME_MAX limits the last component, so the folder part is added on top; sizeof counts the
  // closing NUL, hence the - 1.
  const size_t longest_stem = name_start + NAME_MAX - (sizeof kInitSuffix - 1);
  if (stem.size() > longest_stem) stem.resize(longest_stem);
  return stem + kInitSuffix;
}

}  // namespace vz::tool
