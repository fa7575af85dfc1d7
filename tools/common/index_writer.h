// The index library's writer behind a small class. Closing marks the index
// finished, so only Finish() closes; an abandoned writer is never closed.
#pragma once

#include <cstdint>
#include <string>

#include "vz_mpeg_system_index.h"
#include "vz_platform.h"

namespace vz::tool {

class IndexWriter {
 public:
  // Creates the index file (emptying one that has the name, under the
  // writers' lock); throws ToolError.
  IndexWriter(const std::string &path, bool flush);
  IndexWriter(const IndexWriter &) = delete;
  IndexWriter &operator=(const IndexWriter &) = delete;
  // Without Finish() the index stays unfinished (see Abandon()).
  ~IndexWriter();

  void PrepareStream(uint32_t pid);
  VZStatus Add(uint64_t pts, uint64_t position, uint32_t tag, uint64_t base_increment);
  void SetFirstPts(uint64_t pts);
  void SetLastPts(uint64_t pts);
  // Closes the handle: the index is finished.
  void Finish();
  // Releases the handle without the finished mark. For an index that must
  // not look finished but may stay on disk, the handle is kept for the
  // rest of the process instead, since closing would set the mark.
  void Abandon();
  // Empties the file and begins a new index in it, never finished, for the
  // same readers: they find the index re-created. Throws ToolError.
  void Restart();

  const std::string &path() const { return path_; }

 private:
  void Check(VZStatus status, const char *what) const;
  void Create();

  std::string path_;
  bool flush_;
  VZFile file_ = 0;
  // The same file, for what the platform does not do: emptying it in place.
  int truncating_fd_ = -1;
  VZMpegSystemIndex *handle_ = nullptr;
};

}  // namespace vz::tool
