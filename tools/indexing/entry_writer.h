// Hands the indexer's entries to the library writer, keeping an entry on the
// current section when the library has no section left for a new time base.
#pragma once

#include <cstdint>

#include "common/index_writer.h"
#include "indexing/indexer.h"

namespace vz::tool {

class EntryWriter {
 public:
  explicit EntryWriter(IndexWriter &writer) : writer_(writer) {}

  // Indexer entry sink: whether the base increment was applied. Throws
  // ToolError when the entry cannot be stored.
  bool Write(const ts::IndexEntry &entry);
  uint64_t written() const { return written_; }

 private:
  void Written(uint64_t pts);

  IndexWriter &writer_;
  uint64_t written_ = 0;
  bool section_warning_ = false;
};

}  // namespace vz::tool
