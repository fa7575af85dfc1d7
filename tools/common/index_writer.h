// The index library's writer behind a small class. Closing marks the index
// finished, so only Finish() closes; an abandoned writer is never closed.
#pragma once

#include <cstdint>
#include <string>

#include "vz_mpeg_system_index.h"

namespace vz::tool {

// The index's name beside a stream, as the library names it
// (`rec/a.ts` -> `rec/a.idx`); throws ToolError.
std::string DefaultIndexName(const std::string &stream);

class IndexWriter {
 public:
  // Creates the index file; throws ToolError.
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

  const std::string &path() const { return path_; }

 private:
  void Check(VZStatus status, const char *what) const;

  std::string path_;
  VZMpegSystemIndex *handle_ = nullptr;
};

}  // namespace vz::tool
