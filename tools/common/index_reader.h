// The index library's reader behind a small class that closes the handle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vz_mpeg_system_index.h"

namespace vz::tool {

class IndexReader {
 public:
  // Opens an index; throws ToolError naming the file and what is wrong.
  explicit IndexReader(const std::string &path);
  IndexReader(const IndexReader &) = delete;
  IndexReader &operator=(const IndexReader &) = delete;
  ~IndexReader();

  // pid 0: the first stream. Throws when the index has no such stream.
  void Select(uint32_t pid);
  // VZ_OK, or the library's status, which the caller turns into behaviour.
  VZStatus TrySelect(uint32_t pid);
  VZMpegSystemIndexInfo Info();
  // get_next_entry, then the extended current entry on VZ_OK.
  VZStatus Next(VZMpegSystemIndexEntry &entry);
  // mode 0: the plain seek; otherwise a VZ_SEEK_ mode.
  void Seek(uint64_t target_pts, uint64_t hint, uint32_t mode = 0);
  void SeekMs(uint64_t ms, uint32_t mode = 0);
  VZMpegSystemIndexEntry Current();

  const std::string &path() const { return path_; }

 private:
  void Check(VZStatus status, const std::string &what) const;

  std::string path_;
  VZMpegSystemIndex *handle_ = nullptr;
};

// The PIDs an index holds, read with a reader of its own.
std::vector<uint32_t> IndexPids(const VZMpegSystemIndexInfo &info);
std::string PidList(const std::vector<uint32_t> &pids);

}  // namespace vz::tool
