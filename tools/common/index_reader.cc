/*
 * Wraps one library handle for reading an index and turns failed statuses into ToolError messages
 * that begin with the path. The constructor opens the handle and the destructor closes it. The
 * selected stream and the current entry live in that handle, so selecting, seeking and stepping
 * affect what later calls return. TrySelect and Next hand statuses back for the caller to judge,
 * while the other calls throw.
 */
#include "common/index_reader.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "common/tool_error.h"

namespace vz::tool {
namespace {

// What VZ_ERROR means for a seek.
constexpr char kSeekFailed[] = "seek failed (no entries, or a section that cannot be loaded)";

}  // namespace

IndexReader::IndexReader(const std::string &path) : path_(path) {
  struct stat info {};
  // Looking at the file first gives a missing, non-regular or empty one a message of its own,
  // before the library's more general status.
  if (stat(path.c_str(), &info) != 0) {
    throw ToolError(path + ": cannot open the index: " + std::strerror(errno));
  }
  if (!S_ISREG(info.st_mode)) throw ToolError(path + ": not an index (not a regular file)");
  if (info.st_size == 0) throw ToolError(path + ": not an index (empty file)");
  const VZStatus status = VZMpegSystemIndex_load_file(&handle_, path.c_str());
  if (status == VZ_ERROR) {
    handle_ = nullptr;
    throw ToolError(path + ": not an index (bad magic number or version; VZ_ERROR)");
  }
  if (status != VZ_OK) {
    handle_ = nullptr;
    throw ToolError(path + ": cannot open the index: " + DescribeStatus(status));
  }
}

IndexReader::~IndexReader() {
  if (handle_ != nullptr) VZMpegSystemIndex_close(handle_);
}

void IndexReader::Check(VZStatus status, const std::string &what) const {
  if (status != VZ_OK) throw ToolError(path_ + ": " + what + ": " + DescribeStatus(status));
}

VZStatus IndexReader::TrySelect(uint32_t pid) {
  return VZMpegSystemIndex_select_stream_pid(handle_, pid);
}

void IndexReader::Select(uint32_t pid) {
  const VZStatus status = TrySelect(pid);
  if (status == VZ_OK) return;
  // VZ_ERROR is taken as a PID the index does not hold; other failures are reported as trouble
  // reading the table.
  if (status != VZ_ERROR) Check(status, "cannot read the stream table");
  if (pid == 0) throw ToolError(path_ + ": the index holds no stream (or is not a whole index)");
  // The PID list comes from a selection that works, if any does.
  std::string known = "none";
  // This selects a stream in place of the one asked for, so a caller that catches the error should
  // select again before reading on.
  if (TrySelect(0) == VZ_OK) known = PidList(IndexPids(Info()));
  char text[32];
  std::snprintf(text, sizeof text, "0x%X", pid);
  throw ToolError(path_ + ": unknown PID " + text + "; PIDs in the index: " + known);
}

VZMpegSystemIndexInfo IndexReader::Info() {
  VZMpegSystemIndexInfo info{};
  Check(VZMpegSystemIndex_get_info(handle_, &info), "cannot read the stream summary");
  return info;
}

VZStatus IndexReader::Next(VZMpegSystemIndexEntry &entry) {
  uint64_t pts = 0;
  uint64_t position = 0;
  uint32_t tag = 0;
  const VZStatus status = VZMpegSystemIndex_get_next_entry(handle_, &pts, &position, &tag);
  // The end of the entries comes back here as a status, with entry untouched; a failure to fetch
  // the details of an entry already reached throws instead.
  if (status != VZ_OK) return status;
  Check(VZMpegSystemIndex_get_current_entry_extended(handle_, &entry), "cannot read an entry");
  return VZ_OK;
}

void IndexReader::Seek(uint64_t target_pts, uint64_t hint, uint32_t mode) {
  Check(mode == 0 ? VZMpegSystemIndex_seek(handle_, target_pts, hint)
                  : VZMpegSystemIndex_seek_with_mode(handle_, target_pts, hint, mode),
        kSeekFailed);
}

void IndexReader::SeekMs(uint64_t ms, uint32_t mode) {
  Check(mode == 0 ? VZMpegSystemIndex_seek_ms(handle_, ms)
                  : VZMpegSystemIndex_seek_ms_with_mode(handle_, ms, mode),
        kSeekFailed);
}

VZMpegSystemIndexEntry IndexReader::Current() {
  VZMpegSystemIndexEntry entry{};
  Check(VZMpegSystemIndex_get_current_entry_extended(handle_, &entry), "cannot read the entry");
  return entry;
}

std::vector<uint32_t> IndexPids(const VZMpegSystemIndexInfo &info) {
  std::vector<uint32_t> pids;
  constexpr uint32_t kMaxStreams = static_cast<uint32_t>(std::size(VZMpegSystemIndexInfo{}.pids));
  // The count is capped at the size of the array, so a larger one cannot lead the loop past its
  // end.
  const uint32_t count = info.stream_count < kMaxStreams ? info.stream_count : kMaxStreams;
  for (uint32_t i = 0; i < count; ++i) pids.push_back(info.pids[i]);
  return pids;
}

std::string PidList(const std::vector<uint32_t> &pids) {
  std::string list;
  for (const uint32_t pid : pids) {
    char text[32];
    // Gives, for example, `0x100 (256), 0x101 (257)`.
    std::snprintf(text, sizeof text, "%s0x%X (%u)", list.empty() ? "" : ", ", pid, pid);
    list += text;
  }
  return list.empty() ? "none" : list;
}

}  // namespace vz::tool
